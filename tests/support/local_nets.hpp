#pragma once
// Hand-built network entries for tests of the code that reads them.
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "net/netif.hpp"

namespace dravon::testing {

// One adapter `name` that is up, with address ip/prefix and an optional
// gateway, turned into its entry the way the real listing does.
inline localNet entry(std::string name, std::string ip, unsigned prefix, bool usb = false,
                      std::optional<std::string> gw = std::nullopt) {
  adapterInfo a;
  a.name = std::move(name);
  a.up = true;
  a.addresses.push_back({boost::asio::ip::make_address(ip), prefix});
  if (gw) a.gateways.push_back(boost::asio::ip::make_address(*gw));
  auto nets = netsFromAdapters({a});
  EXPECT_EQ(nets.size(), 1u);
  nets.at(0).USB = usb;
  return nets.at(0);
}

}  // namespace dravon::testing
