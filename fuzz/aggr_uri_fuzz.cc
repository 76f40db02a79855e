// Feeds one input to the reading of the aggr-uri setting: the option's value split into its list
// of addresses, then each address through the aggregator client's choice of socket kind and its
// reading of a UDP address. Nothing is sent and no name is looked up: a Unix socket client only
// keeps its path until the first write (which never comes here), and a UDP address is handed to
// the client only when its host is a loopback literal or empty (the loopback), so that the client
// opens its local socket without asking the resolver; other addresses are only split.
//
// Input layout: a flags byte, then the option's value. Flags 0x03 choose the network the
// addresses are used with: "auto" (as the agent does), "udp", "udp4" or "udp6".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "config/option_set.h"
#include "core/aggregator/client.h"
#include "core/runtime/loop.h"
#include "fuzz/fuzz_support.h"
#include "xnet/address.h"

namespace {

using qb::fuzz::check;

// Empty (the loopback of the family) or a loopback literal: the only destinations handed to the
// client, so that nothing but this host is ever named.
bool loopbackOrEmpty(const std::string& host) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  return host.empty() || (!ec && address.is_loopback());
}

qb::core::runtime::Task<void> useAddress(std::string network, std::string address) {
  const bool is_unix = network == "auto" && address.starts_with('/');
  if (!is_unix && address != "STA_test_dummy") {
    auto host_port = qb::xnet::SplitHostPort(address);
    if (!host_port || !loopbackOrEmpty(host_port->host)) {
      co_return;
    }
  }
  auto client = co_await qb::core::aggregator::NewClient(network, address);
  if (!client) {
    check(!client.error().message().empty());
    co_return;
  }
  check(!(*client)->Addr().empty());
  check((*client)->IsPacketOriented() == !is_unix);
  qb::Status closed = co_await (*client)->Close();
  (void)closed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  static const char* const kNetworks[] = {"auto", "udp", "udp4", "udp6"};
  const std::string network = kNetworks[data[0] & 0x03];
  std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);

  qb::config::StringSlice list;
  qb::Status set = list.Set(value);
  check(set.has_value() != list.empty());
  // The list written back reads the same.
  if (set) {
    for (const std::string& address : list) {
      check(!address.empty() && address.find(',') == std::string::npos);
    }
    qb::config::StringSlice again;
    check(again.Set(list.String()).has_value() && again == list);
  }
  size_t tried = 0;
  for (const std::string& address : list) {
    if (++tried > 8) {
      break;
    }
    qb::core::runtime::BlockOn(useAddress(network, address));
  }
  return 0;
}
