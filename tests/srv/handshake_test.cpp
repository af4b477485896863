// The TLS handshake limit. A process of its own: the CA file an https
// exchange verifies against is read once per process, and sender_test sets it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>

#include "srv/raw_server.h"
#include "srv/send_loop.h"

namespace srv {
namespace {

using testing::RawRequest;
using testing::RawServer;

// An endpoint that takes the connection but never answers the TLS handshake
// costs its request the handshake limit (10 s), not the exchange limit, and
// holds up no other request meanwhile.
TEST(SendLoop, StalledTlsHandshakeEndsAtItsOwnLimit) {
  int port = 0;
  const int silent = testing::ListenOnLoopback(port);  // the kernel accepts; nobody answers
  RawServer other([](size_t, const RawRequest&) { return RawServer::Reply(200, "ok"); });
  SendLoop loop;
  std::promise<std::string> stalled;
  loop.Submit({"POST", "https://127.0.0.1:" + std::to_string(port) + "/", {}, {}, 60, "x"},
              [&](service::Result<HttpReply> reply) { stalled.set_value(reply ? "sent" : reply.error().text()); });
  auto meanwhile = loop.Send({"POST", other.Url(), {}, {}, 0, "y"});
  ASSERT_TRUE(meanwhile.ok()) << meanwhile.error().text();
  EXPECT_EQ(meanwhile->body, "ok");
  const std::string outcome = stalled.get_future().get();
  EXPECT_NE(outcome.find("TLS handshake timeout"), std::string::npos) << outcome;
  ::close(silent);
}

}  // namespace
}  // namespace srv
