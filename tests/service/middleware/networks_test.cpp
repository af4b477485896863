/*
 * Checks which peer addresses a parsed network list admits and which list texts are refused. The
 * tests give ParseNetworks a comma-separated list of CIDR entries, stop if the outcome is not the
 * one they need, and then ask Contains about peers written as an address, mostly with a port. A
 * refused list must return an error that names both the fault and the setting.
 */
#include "service/middleware/networks.h"

#include <gtest/gtest.h>

namespace service::middleware {
namespace {

TEST(ServiceNetworks, DefaultListHoldsLoopbackAndPrivateRangesOnly) {
  auto nets = ParseNetworks(kDefaultServiceNetworks);
  ASSERT_TRUE(nets.ok()) << nets.error().text();
  struct Case { const char* peer; bool trusted; };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:40000", true}, {"127.255.0.9:1", true}, {"[::1]:40000", true}, {"::1", true},
           {"10.244.1.7:5000", true}, {"172.16.0.1:1", true}, {"172.31.255.255:1", true}, {"172.32.0.1:1", false},
           {"172.15.255.255:1", false}, {"192.168.1.1:1", true}, {"192.169.0.1:1", false},
           {"[fd12:3456::1]:80", true}, {"[fe80::1]:80", true}, {"[fec0::1]:80", false},
           {"8.8.8.8:53", false}, {"203.0.113.9:40000", false}, {"[2001:db8::1]:443", false},
           // IPv4 peers accepted on an IPv6 socket.
           {"[::ffff:10.1.2.3]:40000", true}, {"[::ffff:127.0.0.1]:1", true}, {"[::ffff:8.8.8.8]:1", false},
           // No or no usable peer address: never trusted.
           {"", false}, {":80", false}, {"localhost:80", false}, {"[::1:80", false}, {"10.0.0.1.5:80", false}}) {
    EXPECT_EQ(nets->Contains(c.peer), c.trusted) << c.peer;
  }
}

TEST(ServiceNetworks, NarrowedListsAndEntriesThatDoNotParse) {
  // Blanks around entries and the empty entry between two commas are skipped, not refused.
  auto pods = ParseNetworks(" 10.244.0.0/16 ,, fd00:10:244::/56, ::ffff:192.0.2.0/120 ");
  ASSERT_TRUE(pods.ok()) << pods.error().text();
  EXPECT_TRUE(pods->Contains("10.244.3.4:1"));
  EXPECT_FALSE(pods->Contains("10.245.3.4:1"));
  EXPECT_FALSE(pods->Contains("127.0.0.1:1"));
  EXPECT_TRUE(pods->Contains("[fd00:10:244:ff::1]:1"));
  EXPECT_FALSE(pods->Contains("[fd00:10:245::1]:1"));
  EXPECT_TRUE(pods->Contains("192.0.2.200:1"));  // the mapped network matches IPv4 peers
  auto host = ParseNetworks("127.0.0.1/32");
  ASSERT_TRUE(host.ok());
  EXPECT_TRUE(host->Contains("127.0.0.1:9"));
  EXPECT_FALSE(host->Contains("127.0.0.2:9"));
  auto all = ParseNetworks("0.0.0.0/0,::/0");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->Contains("198.51.100.1:1"));
  EXPECT_TRUE(all->Contains("[2001:db8::1]:1"));
  // An empty list is valid and admits not even loopback, so it does not fall back to the defaults.
  auto none = ParseNetworks("");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Contains("127.0.0.1:1"));

  // The last text pairs a good entry with a bad one: one bad entry fails the whole list.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::1/129", "10.0.0.0/-1", "10.0.0.0/8x", "10.0.0/8",
                          "pods/16", "10.0.0.0/", "127.0.0.0/8,10.0.0.0/99"}) {
    auto r = ParseNetworks(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().text().find("bad CIDR"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("auth.serviceNetworks"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace service::middleware
