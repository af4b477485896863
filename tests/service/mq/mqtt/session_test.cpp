// The durable MQTT session against a broker stand-in the test drives: what it
// sends, when it acknowledges, and how it meets a faulty broker.
#include "service/mq/mqtt/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "service/mq/mqtt/client.h"
#include "service/mq/mqtt/fake_broker.h"
#include "service/mq/mqtt/packet.h"
#include "service/mq/testenv.h"

namespace service::mq::mqtt {
namespace {

ClientOptions Durable(int port) {
  ClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.client_id = "gateway-httpclient-test";
  o.durable = true;
  o.connect_timeout = std::chrono::seconds(5);
  return o;
}

// An id of 0 selects QoS 0: header 0x30 and no identifier in the body. Any other id gives header
// 0x32, QoS 1, with the two id bytes between topic and payload. Publish("data/a", "1", 1) has a
// body of 2 + 6 + 2 + 1 = 11 bytes.
std::string Publish(const std::string& topic, const std::string& payload, uint16_t id) {
  std::string body;
  PutString(body, topic);
  if (id != 0) PutU16(body, id);
  body += payload;
  return Encode(id != 0 ? 0x32 : 0x30, body);
}

// The PUBACK packet ids the client sent, in order.
std::vector<int> Acks(fake::ScriptedBroker& b) {
  std::vector<int> ids;
  for (const auto& p : b.Received()) {
    // Type 4 is PUBACK; its body starts with the packet id, high byte first, so 0x00 0x07 reads as
    // 7.
    if (p.type() == 4) ids.push_back(p.body[0] << 8 | p.body[1]);
  }
  return ids;
}

// Records the cause of a lost connection; the test fails when it comes twice.
struct Lost {
  std::promise<std::string> cause;
  std::atomic<int> calls{0};
  // The handler captures this, so a Lost must outlive the client that holds it; the tests declare
  // it before the client.
  LostHandler Handler() {
    return [this](const std::string& c) {
      // calls++ yields the old count, so just the first report fills the promise. A second
      // set_value would throw, while here a repeat merely raises the count that the tests compare.
      if (calls++ == 0) cause.set_value(c);
    };
  }
  std::string Wait() {
    // A promise hands out its future once, so call Wait once per Lost.
    auto f = cause.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "(not reported)";
    return f.get();
  }
};

TEST(Framer, SplitsAStreamInAnyChunkingAndBoundsIt) {
  const std::string stream =
      Publish("data/a", "1", 1) + Encode(0xd0, "") + Publish("data/b", std::string(300, 'x'), 0);
  // The stream is 13 + 2 + 311 = 326 bytes. Chunks of 1 cut inside headers and inside the two-byte
  // length of the last packet, chunks of 3 leave a final piece of 2, and the full size delivers
  // three packets in one Append.
  for (size_t chunk : {size_t{1}, size_t{3}, stream.size()}) {
    Framer in(1024);
    std::vector<std::pair<int, size_t>> got;  // type, body size
    for (size_t at = 0; at < stream.size(); at += chunk) {
      in.Append(stream.data() + at, std::min(chunk, stream.size() - at));
      RawPacket p;
      // Next has three outcomes: an error, false when more bytes are needed, and true with a
      // packet. One chunk may complete several packets, so the loop drains them before the next
      // Append.
      for (auto more = in.Next(p); more && *more; more = in.Next(p)) got.emplace_back(p.type(), p.body.size());
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, size_t>>{{3, 11}, {13, 0}, {3, 308}})) << "chunk " << chunk;
    EXPECT_EQ(in.buffered(), 0u);
  }
  // A large announced packet costs only the bytes that came.
  Framer in(size_t{128} << 20);
  // The length bytes 80 80 80 32 announce 50 * 128^3 = 104857600 bytes, below the 128 MiB limit,
  // so the framer must wait rather than refuse. It has been given 5 + 995 = 1000 bytes.
  const std::string head = std::string("\x30\x80\x80\x80\x32", 5) + std::string(995, 'x');  // 100 MiB
  in.Append(head.data(), head.size());
  RawPacket p;
  auto more = in.Next(p);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_EQ(in.buffered(), 1000u);
}

TEST(DurableSession, ConnectsWithAPersistentSessionAndNamesRefusals) {
  struct Case {
    uint8_t code;
    std::string error;  // empty: connects
  } cases[] = {
      {0, ""},
      {1, "unacceptable protocol version (1)"},
      {2, "client identifier rejected (2)"},
      {3, "server unavailable (3)"},
      {4, "bad user name or password (4)"},
      {5, "not authorized (5)"},
  };
  for (const auto& c : cases) {
    fake::ScriptedBroker broker(c.code);
    ClientOptions o = Durable(broker.port());
    o.username = "admin";
    o.password = "s3cret";
    auto client = MqttClient::Connect(o, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().text(), "connection refused: " + c.error);
      EXPECT_EQ(client.error().text().find("s3cret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(client) << client.error().text();
    auto connect = broker.Received().at(0);
    // Offset 7 holds the connect flags: two length bytes, the four of the protocol name and one
    // level byte come before it.
    EXPECT_EQ(connect.body[7] & 0x02, 0) << "clean session must be off";
    EXPECT_EQ(connect.body[7] & 0xc0, 0xc0) << "user name and password";
    ASSERT_FALSE((*client)->Subscribe("data/a", [](auto&, auto&) {}));
    // The broker records a packet before it answers, and Subscribe has returned with the outcome,
    // so the SUBSCRIBE is already there behind the CONNECT.
    auto sub = broker.Received().at(1);
    EXPECT_EQ(sub.type(), 8);
    EXPECT_EQ(sub.body.back(), 1) << "QoS 1";
    // A refused subscription, or one below QoS 1, would not be durable.
    broker.SetGrant(0x80);
    EXPECT_EQ((*client)->Subscribe("data/b", [](auto&, auto&) {}).text(),
              "subscription refused by the broker: data/b");
    broker.SetGrant(0);
    EXPECT_EQ((*client)->Subscribe("data/c", [](auto&, auto&) {}).text(),
              "the broker granted QoS 0 for data/c, not 1");
    // A refused subscription is an error of that call alone; the connection stays up.
    EXPECT_TRUE((*client)->IsConnected());
  }
}

// The acknowledgement of a message follows its handler's return, and a
// message that comes before its subscription waits for it, unacknowledged.
TEST(DurableSession, AcknowledgesOnlyAfterTheHandlerReturned) {
  fake::ScriptedBroker broker;
  auto client = MqttClient::Connect(Durable(broker.port()), nullptr);
  ASSERT_TRUE(client) << client.error().text();
  broker.Send(Publish("data/a", "early", 7));  // no subscription yet

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> seen;
  // The absence of an acknowledgement can only be seen by giving a premature one time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Acks(broker).empty());
  ASSERT_FALSE((*client)->Subscribe("data/a", [&](const std::string&, const std::string& payload) {
    std::unique_lock lock(mu);
    seen.push_back(payload);
    cv.notify_all();
    // The wait gives up the mutex, so the test can inspect seen while the handler is still
    // running. Once release is true it stays so, and the second message passes straight through.
    cv.wait(lock, [&] { return release; });
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty(); }));
  }
  broker.Send(Publish("data/a", "next", 8));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Acks(broker).empty()) << "acknowledged while the handler runs";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(broker.WaitFor(4));
  // WaitFor returns at the first PUBACK; the second may still be on its way.
  EXPECT_TRUE(testenv::Eventually([&] { return Acks(broker).size() == 2; }));
  EXPECT_EQ(Acks(broker), (std::vector<int>{7, 8}));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"early", "next"}));
}

TEST(DurableSession, WhatNoSubscriptionTakesIsDroppedAfterTheGrace) {
  fake::ScriptedBroker broker;
  ClientOptions o = Durable(broker.port());
  o.unrouted_grace = std::chrono::seconds(1);
  auto client = MqttClient::Connect(o, nullptr);
  ASSERT_TRUE(client) << client.error().text();
  broker.Send(Publish("data/gone", "x", 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // At 300 ms the one-second grace is still running, so the message must be held without a PUBACK.
  EXPECT_TRUE(Acks(broker).empty());
  // Acknowledged, so it no longer holds a place in the broker's window.
  ASSERT_TRUE(broker.WaitFor(4, std::chrono::seconds(5)));
  EXPECT_EQ(Acks(broker), std::vector<int>{3});
}

// A plain session (the default) asks for nothing to be kept: clean session,
// QoS 0, and a message that no subscription takes is gone.
TEST(PlainSession, CleanSessionQos0AndNothingHeldBack) {
  fake::ScriptedBroker broker;
  ClientOptions o = Durable(broker.port());
  o.durable = false;
  auto client = MqttClient::Connect(o, nullptr);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(broker.Received().at(0).body[7] & 0x02, 0x02) << "clean session";
  broker.Send(Publish("data/a", "early", 0));  // no subscription yet: dropped
  broker.Send(Publish("data/a", "early-qos1", 5));  // acknowledged and dropped, not held
  // The client gets both early messages in order, so the PUBACK for 5 shows that the QoS 0 one
  // before it was handled too. Without this wait the subscription might come first and take them.
  ASSERT_TRUE(broker.WaitFor(4));
  std::mutex mu;
  std::vector<std::string> seen;
  ASSERT_FALSE((*client)->Subscribe("data/a", [&](const std::string&, const std::string& payload) {
    std::lock_guard lock(mu);
    seen.push_back(payload);
  }));
  // Index 2 is the SUBSCRIBE, after CONNECT and the PUBACK awaited above; its last byte is the
  // requested QoS.
  EXPECT_EQ(broker.Received().at(2).body.back(), 0) << "QoS 0";  // granted 1: accepted too
  broker.Send(Publish("data/a", "live", 0));
  ASSERT_TRUE(testenv::Eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"live"});
  EXPECT_EQ(Acks(broker), std::vector<int>{5});
}

TEST(Session, BrokerFaultsEndTheConnectionWithAClearCause) {
  // One fault each: bytes to send, or silence, or a drop, and a part of the text that the reported
  // cause must contain.
  struct Case {
    const char* name;
    std::string bytes;  // sent after CONNACK; empty: the broker goes silent or away
    std::string cause;
    bool drop = false;
    std::chrono::seconds keep_alive{1};
  } cases[] = {
      {"remaining length of five bytes", std::string("\x30\xff\xff\xff\xff\x01", 6), "malformed remaining length"},
      {"oversized packet", Encode(0x30, std::string(1025, 'x')).substr(0, 8), "exceeds the limit of 1024 bytes"},
      {"QoS 2 publish", Encode(0x34, std::string("\x00\x01t\x00\x05x", 6)), "QoS 2"},
      {"reserved type", std::string("\xf0\x00", 2), "reserved packet type 15"},
      {"truncated topic", std::string("\x30\x02\x00\x05", 4), "truncated topic"},
      {"second CONNACK", std::string("\x20\x02\x00\x00", 4), "unexpected packet type 2"},
      {"QoS 1 without id", Encode(0x32, std::string("\x00\x01t", 3)), "without a packet identifier"},
      {"no PINGRESP", "", "no PINGRESP within 1s"},
      {"no PINGRESP within the ping timeout", "", "no PINGRESP within 1s", false, std::chrono::seconds(2)},
      {"broker closes", "", "connection closed by the broker", true},
  };
  for (bool durable : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (durable ? " (durable)" : " (plain)"));
    // Pings stay unanswered, so a case that sends nothing and does not drop ends by the ping
    // timeout.
    fake::ScriptedBroker broker(0, /*answer_pings=*/false);
    ClientOptions o = Durable(broker.port());
    o.durable = durable;
    o.keep_alive = c.keep_alive;
    // The case with a keep-alive of two seconds still expects "within 1s", which shows that the
    // limit comes from this option and not from keep_alive.
    o.ping_timeout = std::chrono::seconds(1);
    // The oversized case announces 1025 bytes but sends only 8 in all, so the client must refuse
    // on the announced length, without waiting for the body.
    o.max_packet_bytes = 1024;
    Lost lost;
    auto client = MqttClient::Connect(o, lost.Handler());
    ASSERT_TRUE(client) << client.error().text();
    ASSERT_FALSE((*client)->Subscribe("t", [](auto&, auto&) {}));
    if (!c.bytes.empty()) broker.Send(c.bytes);
    if (c.drop) broker.Drop();
    const std::string cause = lost.Wait();
    EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
    EXPECT_FALSE((*client)->IsConnected());
    EXPECT_TRUE((*client)->Subscribe("u", [](auto&, auto&) {}));  // an error, not a hang
    // Destroying the client comes before the count is checked, so a second report made during
    // teardown would be caught as well.
    client->reset();
    EXPECT_EQ(lost.calls.load(), 1);
  }
}

TEST(DurableSession, DisconnectIsNotALostConnection) {
  fake::ScriptedBroker broker;
  Lost lost;
  auto client = MqttClient::Connect(Durable(broker.port()), lost.Handler());
  ASSERT_TRUE(client) << client.error().text();
  (*client)->Disconnect(std::chrono::milliseconds(0));
  // The DISCONNECT must reach the broker, which tells a deliberate end from a connection that just
  // vanished.
  ASSERT_TRUE(broker.WaitFor(14));  // DISCONNECT
  client->reset();
  EXPECT_EQ(lost.calls.load(), 0);
}

}  // namespace
}  // namespace service::mq::mqtt
