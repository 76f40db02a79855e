/*
 * Routes each dial to one of two dialers by matching the destination host against four bypass
 * lists. AddFromString sorts the entries into those lists, through AddZone and AddHost for names.
 * Dial splits the address only to choose a dialer, then passes it on whole.
 */
#include "xnet/proxy/per_host.h"

#include <utility>

#include "xnet/address.h"

namespace qb::xnet::proxy {

PerHost::PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

void PerHost::AddFromString(std::string_view list) {
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view piece =
        TrimSpace(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (piece.find('/') != std::string_view::npos) {
      if (std::optional<IpNet> net = ParseCidr(piece)) {
        bypass_networks_.push_back(*net);
      }
    } else if (std::optional<IpAddr> ip = ParseIp(piece)) {
      bypass_ips_.push_back(*ip);
    } else if (piece.substr(0, 2) == "*.") {
      AddZone(piece.substr(1));
    } else if (!piece.empty()) {
      AddHost(piece);
    }
    if (comma == std::string_view::npos) {
      return;
    }
    // After a trailing comma start equals list.size(), which substr accepts; the empty piece is
    // then skipped.
    start = comma + 1;
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (!zone.empty() && zone.back() == '.') {
    zone.remove_suffix(1);
  }
  std::string z(zone);
  if (z.empty() || z.front() != '.') {
    z.insert(0, ".");
  }
  bypass_zones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  bypass_hosts_.emplace_back(host);
}

const std::shared_ptr<Dialer>& PerHost::dialerForRequest(std::string_view host) const {
  if (std::optional<IpAddr> ip = ParseIp(host)) {
    for (const IpNet& net : bypass_networks_) {
      if (net.Contains(*ip)) {
        return bypass_;
      }
    }
    for (const IpAddr& listed : bypass_ips_) {
      if (listed == *ip) {
        return bypass_;
      }
    }
    // An IP literal stops here: zones and host names are never tried for it.
    return def_;
  }
  for (std::string_view zone : bypass_zones_) {
    // With zone ".corp", "db.corp" matches by suffix and "corp" by the second test; "mycorp"
    // matches neither, because the dot is part of the suffix.
    if (host.ends_with(zone) || host == zone.substr(1)) {
      return bypass_;
    }
  }
  for (const std::string& listed : bypass_hosts_) {
    if (host == listed) {
      return bypass_;
    }
  }
  return def_;
}

Task<Result<std::unique_ptr<Conn>>> PerHost::Dial(std::string network, std::string address) {
  Result<HostPortText> split = SplitHostPortText(address);
  if (!split) {
    co_return Fail(split.error());
  }
  co_return co_await dialerForRequest(split->host)->Dial(std::move(network), std::move(address));
}

}  // namespace qb::xnet::proxy
