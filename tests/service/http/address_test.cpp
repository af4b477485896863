/*
 * Checks that a host and port join into one address text and split back into the same parts, with
 * IPv6 hosts bracketed to keep their colons apart from the port's.
 */
#include "service/http/address.h"

#include <gtest/gtest.h>

namespace service::http {
namespace {

TEST(Address, JoinPutsIpv6InBracketsAndEmptyHostMeansEveryInterface) {
  struct Case { std::string host; int64_t port; std::string want; };
  for (const auto& c : std::vector<Case>{{"", 9000, ":9000"},
                                         {"127.0.0.1", 80, "127.0.0.1:80"},
                                         {"::1", 9010, "[::1]:9010"},
                                         {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
                                         {"gateway", 9000, "gateway:9000"}}) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want) << c.host;
  }
}

TEST(Address, SplitReadsWhatJoinWritesAndRejectsBadPorts) {
  for (std::string host : {"", "127.0.0.1", "::1", "localhost"}) {
    auto hp = SplitHostPort(JoinHostPort(host, 8080));
    ASSERT_TRUE(hp.ok()) << host;
    EXPECT_EQ(hp->host, host);
    EXPECT_EQ(hp->port, 8080);
  }
  // 70000 is above the largest port, 65535; in ::1:80 the host's own colons stand unbracketed, and
  // [::1:80 never closes its bracket.
  for (std::string bad : {"nohost", ":", ":-1", ":70000", ":9x", "::1:80", "[::1:80"}) {
    EXPECT_FALSE(SplitHostPort(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace service::http
