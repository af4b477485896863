// Line protocol, address checks and the UDP writer's datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/config/config.h"
#include "service/db/influx/influx.h"

namespace service::db::influx {
namespace {

TEST(InfluxPoint, LineProtocolEscapes) {
  struct Case {
    Point p;
    std::string want;
  };
  const Case cases[] = {
      {{"cpu", {}, {{"value", 0.1}}, {}}, "cpu value=0.1"},
      {{"cpu load,x", {{"host name", "a,b=c"}, {"empty", ""}}, {{"v", int64_t{-3}}}, 1700000000000000000},
       R"(cpu\ load\,x,host\ name=a\,b\=c v=-3i 1700000000000000000)"},
      {{"m", {}, {{"text", std::string(R"(say "hi" \o/)")}, {"ok", true}, {"f=1", 2.0}}, {}},
       R"(m text="say \"hi\" \\o/",ok=true,f\=1=2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LineProtocol(c.p), c.want);
}

TEST(InfluxAddress, OnlyHttpAddressesThatParseAreAccepted) {
  for (const char* ok : {"http://127.0.0.1:8086", "https://influx.example:443", "http://[::1]:8086", "http://h"})
    EXPECT_FALSE(CheckAddress(ok)) << ok;
  const std::pair<const char*, const char*> bad[] = {
      {"ftp://h:1", "Unsupported protocol scheme: ftp, your address must start with http:// or https://"},
      {"http://a b:8086", "parse \"http://a b:8086\": invalid character \" \" in host name"},
      {"http://:8086", "parse \"http://:8086\": missing host"},
      {"http://h:80a", "parse \"http://h:80a\": invalid port \":80a\" after host"},
      {"127.0.0.1:8086", "parse \"127.0.0.1:8086\": missing scheme"},
  };
  for (const auto& [address, want] : bad) {
    EXPECT_EQ(CheckAddress(address).text(), want) << address;
    EXPECT_FALSE(HttpClient::New(address, "", "").ok());
  }
}

TEST(InfluxUdp, PointsArePackedIntoBoundedDatagrams) {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  timeval tv{5, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto udp = UdpClient::New("127.0.0.1", ntohs(addr.sin_port), 64);
  ASSERT_TRUE(udp.ok()) << udp.error().text();
  std::vector<Point> points;
  for (int i = 0; i < 6; ++i) points.push_back(Point{"m", {{"n", std::to_string(i)}}, {{"value", int64_t{i}}}, {}});
  points.push_back(Point{"long", {}, {{"text", std::string(100, 'x')}}, {}});  // longer than a datagram: alone
  ASSERT_FALSE((*udp)->Write(points));

  std::string all;
  int datagrams = 0;
  while (all.find("long") == std::string::npos) {
    char buf[2048];
    ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    ++datagrams;
    if (std::string_view(buf, n).find("long") == std::string_view::npos) {
      EXPECT_LE(n, 64);
    }
    all.append(buf, n);
  }
  ::close(rx);
  EXPECT_GT(datagrams, 2);
  for (const auto& p : points) EXPECT_NE(all.find(LineProtocol(p) + "\n"), std::string::npos);

  EXPECT_FALSE((*udp)->Close());
  EXPECT_FALSE((*udp)->Close());
  EXPECT_TRUE((*udp)->Write(points));
  EXPECT_EQ(UdpClient::New("localhost", 70000).error().text(), "dial udp localhost:70000: invalid port");
}

TEST(InfluxInit, OnlyTheExactModeUdpAddsTheUdpWriter) {
  for (const auto& [mode, udp] : std::vector<std::pair<std::string, bool>>{{"udp", true}, {"UDP", false}, {"http", false}}) {
    config::Reset();
    config::SetDefault("influx.enable", true);
    config::SetDefault("influx.host", "127.0.0.1");
    config::SetDefault("influx.port", 8086);
    config::SetDefault("influx.udpPort", 8089);
    config::SetDefault("influx.mode", mode);
    config::SetDefault("influx.db", "metrics");
    Client.reset();
    UDPClient.reset();
    Init();  // sends nothing: no server needs to listen
    ASSERT_NE(Client, nullptr);
    EXPECT_EQ(Client->address(), "http://127.0.0.1:8086");
    EXPECT_EQ(UDPClient != nullptr, udp) << mode;
    EXPECT_EQ(Mod, mode);
    EXPECT_EQ(DB, "metrics");
    Close();
  }
}

}  // namespace
}  // namespace service::db::influx
