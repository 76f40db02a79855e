#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/runtime/task.h"
#include "xnet/conn.h"
#include "xnet/dialer.h"
#include "xnet/proxy/address.h"

namespace qb::xnet::proxy {

using core::runtime::Task;

// Sends each connection through one of two dialers by its destination: bypass for the listed
// networks, addresses, zones and hosts, def for the rest. Host names are compared as written
// (byte for byte, case-sensitive) and never resolved, so a name that resolves into a listed
// network still takes def.
//
// Filled once at start-up by AddFromString (or AddZone and AddHost), read-only afterwards; loop
// thread only, any number of dials at once. A destination that is not "host:port" fails with
// the address-splitting error; every other failure is the chosen dialer's.
class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass);

  // Reads a comma-separated list: "10.0.0.0/8" (a network; dropped silently when unreadable),
  // "10.1.2.3" or "::1" (an address), "*.corp" (a zone), anything else a host ("db1." is db1).
  void AddFromString(std::string_view list);
  // "*.corp.", ".corp" and "corp" all become the zone ".corp": the names under corp and corp
  // itself.
  void AddZone(std::string_view zone);
  // An exact host name; one trailing "." is dropped.
  void AddHost(std::string_view host);

  Task<Result<std::unique_ptr<Conn>>> Dial(std::string network, std::string address) override;

  // The dialer a connection to host (no port, no brackets) takes.
  const std::shared_ptr<Dialer>& dialerForRequest(std::string_view host) const;

  const std::shared_ptr<Dialer>& Default() const { return def_; }
  const std::shared_ptr<Dialer>& Bypass() const { return bypass_; }

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IpNet> bypass_networks_;
  std::vector<IpAddr> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

}  // namespace qb::xnet::proxy
