// AmqpConnection against the RabbitMQ that scripts/servers.sh starts; what the
// broker holds is checked through its management API.
#include "service/mq/rabbit/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "service/mq/testenv.h"

namespace service::mq::rabbit {
namespace {

// Leaves vhost and connect_timeout at their defaults; a test that needs other values sets them on
// the returned copy.
ConnectOptions OptionsFor(const testenv::Rabbit& b) {
  ConnectOptions o;
  o.host = b.host;
  o.port = b.port;
  o.username = b.user;
  o.password = b.pass;
  return o;
}

// Both handles travel together so that a test's structured binding holds the connection for as
// long as it uses the channel.
struct Open {
  std::shared_ptr<AmqpConnection> conn;
  std::shared_ptr<AmqpChannel> ch;
};
// Reports failures with EXPECT, because ASSERT cannot be used in a function that returns a value.
// The caller therefore has to check ch itself: it is null both when dialling failed and when only
// the channel could not be opened.
Open OpenChannel(const ConnectOptions& o) {
  auto c = AmqpConnection::Dial(o);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return {};
  auto ch = (*c)->OpenChannel();
  EXPECT_TRUE(ch) << ch.error().text();
  return {*c, ch ? *ch : nullptr};
}

// A successful login alone does not show which virtual host was chosen. Each good row therefore
// declares a queue and asks the management API for it under the expected host: an empty vhost
// option has to land in "/", written %2F in a URL path.
TEST(AmqpConnection, CredentialsAndVirtualHosts) {
  REQUIRE_RABBIT(broker);
  // The test user's password holds "/", "?" and "#": it must work as it is.
  struct Case {
    std::string password, vhost;
    bool ok;
    std::string queue_vhost;  // where a declared queue must show up
  } cases[] = {
      {broker.pass, "", true, "%2F"},
      {broker.pass, broker.vhost, true, broker.vhost},
      {"wrong", "", false, ""},
      {broker.pass, "no-such-vhost", false, ""},
  };
  for (const auto& c : cases) {
    ConnectOptions o = OptionsFor(broker);
    o.password = c.password;
    o.vhost = c.vhost;
    auto conn = AmqpConnection::Dial(o);
    ASSERT_EQ(bool(conn), c.ok) << "vhost " << c.vhost << ": " << conn.error().text();
    if (!c.ok) {
      // The unknown-vhost row logs in with the real password, so an error text that echoed the
      // options would be caught here.
      EXPECT_EQ(conn.error().text().find(broker.pass), std::string::npos) << "password in error text";
      continue;
    }
    auto ch = (*conn)->OpenChannel();
    ASSERT_TRUE(ch) << ch.error().text();
    const std::string q = testenv::Unique("vh-");
    // The queue is auto-delete, but that takes effect only once a consumer has come and gone, so
    // it is still there for the query below.
    ASSERT_TRUE((*ch)->QueueDeclare(q, false, true, false));
    auto reply = testenv::Management(broker, "GET", "/queues/" + c.queue_vhost + "/" + q);
    EXPECT_EQ(reply.status, 200) << q << " in " << c.queue_vhost;
    // An Error is true when it holds a failure, so EXPECT_FALSE on a command demands success.
    // Results that carry a value, such as the one from QueueDeclare, are true on success.
    EXPECT_FALSE((*ch)->Close());
    EXPECT_FALSE((*conn)->Close());
  }
}

// Needs no broker. Port 1 on the loopback address is expected to have no listener, and the
// two-second limit bounds the attempt; the second dial keeps port and limit but uses a host name
// with a space, which cannot resolve.
TEST(AmqpConnection, UnreachableBrokerIsAnError) {
  ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = 1;
  o.connect_timeout = std::chrono::seconds(2);
  EXPECT_FALSE(AmqpConnection::Dial(o));
  o.host = "bad host";
  EXPECT_FALSE(AmqpConnection::Dial(o));
}

// Publishes numbered messages to one consumer and compares the received list with 0 to 299, while
// a counter in the handler shows whether two calls ever overlapped.
TEST(AmqpConnection, ConsumerGetsItsDeliveriesInOrderOneAtATime) {
  REQUIRE_RABBIT(broker);
  auto [conn, ch] = OpenChannel(OptionsFor(broker));
  ASSERT_TRUE(ch);
  const std::string ex = testenv::Unique("ex-"), key = testenv::Unique("k.");
  // With an empty name the broker picks one and the result carries it, so binding and consuming
  // must use *q.
  auto q = ch->QueueDeclare("", false, true, false);  // broker-named
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_FALSE(q->empty());
  ASSERT_FALSE(ch->ExchangeDeclare(ex, "topic", false, true, false));
  ASSERT_FALSE(ch->QueueBind(*q, key, ex));

  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // The routing key doubles as the consumer tag here; the true after it turns on automatic
  // acknowledgement.
  ASSERT_FALSE(ch->Consume(*q, key, true, false, false, [&](const std::string& rk, const std::string& body) {
    // The counter is 1 while a call is alone. If a second call entered before the first left, it
    // would read 2 and set the flag, which then stays set.
    if (++inside > 1) overlapped = true;
    EXPECT_EQ(rk, key);
    // Keeps each call inside the handler long enough for an overlap to show; 300 calls one after
    // another take at least 60 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      std::lock_guard lock(mu);
      got.push_back(body);
    }
    --inside;
  }));
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(ch->Publish(ex, key, false, false, {"text/plain", 1}, std::to_string(i)));
  }
  // Deliveries arrive on another thread, so the size is polled under the same mutex that guards
  // push_back.
  ASSERT_TRUE(testenv::Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == kCount;
  }));
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// Parks one consumer in its handler and requires ten messages to reach the other meanwhile. If
// both consumers shared one thread, the parked handler would hold it and the fast count could not
// reach 10 before the release.
TEST(AmqpConnection, ConsumersOfOneChannelRunSideBySide) {
  REQUIRE_RABBIT(broker);
  auto [conn, ch] = OpenChannel(OptionsFor(broker));
  ASSERT_TRUE(ch);
  const std::string ex = testenv::Unique("ex-");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> fast{0};
  // Each key gets its own queue on the same exchange. Declaring the exchange again with equal
  // arguments is accepted and changes nothing.
  for (const std::string key : {"slow", "fast"}) {
    auto q = ch->QueueDeclare("", false, true, false);
    ASSERT_TRUE(q);
    ASSERT_FALSE(ch->ExchangeDeclare(ex, "topic", false, true, false));
    ASSERT_FALSE(ch->QueueBind(*q, key, ex));
    // key is captured by value because the loop variable is gone by the time a delivery arrives;
    // the state shared with the test is captured by reference.
    ASSERT_FALSE(ch->Consume(*q, key, true, false, false, [&, key](const std::string&, const std::string&) {
      if (key == "fast") {
        ++fast;
        return;
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }));
  }
  // The slow message goes first, so that its handler has the chance to block before the fast ones
  // come.
  ASSERT_FALSE(ch->Publish(ex, "slow", false, false, {}, "x"));
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(ch->Publish(ex, "fast", false, false, {}, "y"));
  EXPECT_TRUE(testenv::Eventually([&] { return fast.load() == 10; }));
  {
    // Setting the flag under the mutex keeps the waiting handler from missing the wake-up between
    // testing release and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(AmqpConnection, CancelStopsDeliveriesAndAutoDeleteQueueGoes) {
  REQUIRE_RABBIT(broker);
  auto [conn, ch] = OpenChannel(OptionsFor(broker));
  ASSERT_TRUE(ch);
  const std::string ex = testenv::Unique("ex-"), q = testenv::Unique("q-"), key = "k";
  // Auto-delete, so the disappearance of the queue is the visible proof that the broker has
  // dropped the consumer.
  ASSERT_TRUE(ch->QueueDeclare(q, true, true, false));
  // Not auto-delete: it must outlive the queue's binding for the last publish.
  ASSERT_FALSE(ch->ExchangeDeclare(ex, "topic", false, false, false));
  ASSERT_FALSE(ch->QueueBind(q, key, ex));
  std::atomic<int> got{0};
  ASSERT_FALSE(ch->Consume(q, key, true, false, false, [&](auto&, auto&) { ++got; }));
  ASSERT_FALSE(ch->Publish(ex, key, false, false, {}, "1"));
  ASSERT_TRUE(testenv::Eventually([&] { return got.load() == 1; }));
  // Cancel takes the consumer tag, which is key here. With no_wait it does not wait for the
  // broker's confirmation, so the effect has to be polled for.
  ASSERT_FALSE(ch->Cancel(key, /*no_wait=*/true));
  // The last consumer is gone: the broker deletes the auto-delete queue.
  EXPECT_TRUE(testenv::Eventually(
      [&] { return testenv::Management(broker, "GET", "/queues/%2F/" + q).status == 404; }));
  // The binding went with the queue, so the exchange has nowhere to route this message and drops
  // it; Publish still reports success.
  ASSERT_FALSE(ch->Publish(ex, key, false, false, {}, "2"));
  // The channel still works after the cancel.
  EXPECT_TRUE(ch->QueueDeclare(testenv::Unique("after-"), false, true, false));
  EXPECT_EQ(got.load(), 1);
  testenv::Management(broker, "DELETE", "/exchanges/%2F/" + ex);
}

// No consumer is attached, so the message stays in the queue and its properties can be read back
// as the broker stored them.
TEST(AmqpConnection, PublishSetsContentTypeAndDeliveryMode) {
  REQUIRE_RABBIT(broker);
  auto [conn, ch] = OpenChannel(OptionsFor(broker));
  ASSERT_TRUE(ch);
  const std::string ex = testenv::Unique("ex-"), q = testenv::Unique("q-");
  ASSERT_TRUE(ch->QueueDeclare(q, false, false, false));
  ASSERT_FALSE(ch->ExchangeDeclare(ex, "topic", false, true, false));
  ASSERT_FALSE(ch->QueueBind(q, "data.pumpA", ex));
  // Delivery mode 1 is AMQP's non-persistent mode; the braces hold the content type and this mode.
  ASSERT_FALSE(ch->Publish(ex, "data.pumpA", false, false, {"text/plain", 1}, "{\"a\":1}"));
  service::Value msgs;
  // An empty list means the message has not reached the queue yet, so the call is repeated. The
  // fetch that succeeds also removes the message, which is why its result is kept in msgs.
  ASSERT_TRUE(testenv::Eventually([&] {
    auto r = testenv::Management(broker, "POST", "/queues/%2F/" + q + "/get",
                                 R"({"count":1,"ackmode":"ack_requeue_false","encoding":"auto"})");
    auto v = service::json::Parse(r.body);
    if (!v || !v->is_list() || v->as_list().empty()) return false;
    msgs = *v;
    return true;
  }));
  const auto& m = msgs.as_list()[0];
  EXPECT_EQ(testenv::Str(m.find("payload")), "{\"a\":1}");
  EXPECT_EQ(testenv::Str(m.find("routing_key")), "data.pumpA");
  const auto* props = m.find("properties");
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(testenv::Str(props->find("content_type")), "text/plain");
  ASSERT_NE(props->find("delivery_mode"), nullptr);
  EXPECT_EQ(props->find("delivery_mode")->as_number(), 1);
  testenv::Management(broker, "DELETE", "/queues/%2F/" + q);
}

// Shows an error the channel does not recover from, unlike the 404 in the next test. The second
// Consume reuses a tag that is still active and gets 530, AMQP's not-allowed code; the Qos after
// it only serves to show that the channel now answers with 504.
TEST(AmqpConnection, DuplicateConsumerTagClosesTheChannel) {
  REQUIRE_RABBIT(broker);
  auto [conn, ch] = OpenChannel(OptionsFor(broker));
  ASSERT_TRUE(ch);
  auto q = ch->QueueDeclare("", false, true, false);
  ASSERT_TRUE(q);
  ASSERT_FALSE(ch->Consume(*q, "data.dup", true, false, false, [](auto&, auto&) {}));
  Error e = ch->Consume(*q, "data.dup", true, false, false, [](auto&, auto&) {});
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("530"), std::string::npos) << e.text();
  // The broker treats this as a hard error: every later command fails.
  Error after = ch->Qos(1, 0, false);
  EXPECT_NE(after.text().find("504"), std::string::npos) << after.text();
}

TEST(AmqpConnection, ErrorOfOneCommandStaysWithThatCommand) {
  REQUIRE_RABBIT(broker);
  auto [conn, ch] = OpenChannel(OptionsFor(broker));
  ASSERT_TRUE(ch);
  auto q = ch->QueueDeclare("", false, true, false);
  ASSERT_TRUE(q);
  const std::string ex = testenv::Unique("ex-");
  // Not auto-delete: the exchange has to survive the loss of its only binding so that the retry at
  // the end can bind to it.
  ASSERT_FALSE(ch->ExchangeDeclare(ex, "topic", false, false, false));
  ASSERT_FALSE(ch->QueueBind(*q, "k", ex));
  std::atomic<int> got{0};
  ASSERT_FALSE(ch->Consume(*q, "local-error", true, false, false, [&](auto&, auto&) { ++got; }));

  // A key that cannot be sent fails alone: the consumer keeps receiving.
  Error e = ch->QueueBind(*q, std::string(300, 'k'), ex);
  EXPECT_EQ(e.text(), "routing key is longer than 255 bytes (300 bytes)");
  EXPECT_FALSE(conn->IsClosed());
  ASSERT_FALSE(ch->Publish(ex, "k", false, false, {}, "1"));
  EXPECT_TRUE(testenv::Eventually([&] { return got.load() == 1; }));

  // An error the broker closes the channel over: the next command opens it
  // again, so a retry can succeed.
  e = ch->QueueBind(*q, "k", testenv::Unique("no-such-exchange-"));
  EXPECT_NE(e.text().find("404"), std::string::npos) << e.text();
  // The closed channel took its consumer along, and with it the auto-delete queue *q, so the retry
  // works on a new queue.
  auto after = ch->QueueDeclare(testenv::Unique("after-"), false, true, false);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(ch->QueueBind(*after, "k2", ex));
  testenv::Management(broker, "DELETE", "/exchanges/%2F/" + ex);
}

// Without automatic acknowledgements a delivery is acknowledged once its
// handler returned: one still in its handler when the channel closes comes
// again, one handled before does not.
TEST(AmqpConnection, ManualAckRedeliversWhatTheHandlerHadNotFinished) {
  REQUIRE_RABBIT(broker);
  const std::string q = testenv::Unique("manual-ack-");
  std::mutex mu;
  std::condition_variable cv;
  // Declared outside the block because the handler of the first connection uses them, and first is
  // compared after that connection's scope has ended.
  bool entered = false, release = false;
  std::vector<std::string> first;
  {
    auto [conn, ch] = OpenChannel(OptionsFor(broker));
    ASSERT_TRUE(ch);
    // Not auto-delete, because the queue must outlive its first consumer and keep the
    // unacknowledged message for the second connection.
    ASSERT_TRUE(ch->QueueDeclare(q, /*durable=*/false, /*auto_delete=*/false, false));
    ASSERT_FALSE(ch->Qos(20, 0, false));
    ASSERT_FALSE(ch->Consume(q, "c1", /*auto_ack=*/false, false, false, [&](auto&, const std::string& body) {
      std::unique_lock lock(mu);
      first.push_back(body);
      // "done" returns at once and can be acknowledged, while "slow" stays in the handler and so
      // remains unacknowledged when the channel closes.
      if (body != "slow") return;
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }));
    // The exchange with the empty name routes straight to the queue named by the routing key, so
    // no binding is needed.
    ASSERT_FALSE(ch->Publish("", q, false, false, {}, "done"));
    ASSERT_FALSE(ch->Publish("", q, false, false, {}, "slow"));
    {
      // Once "slow" is in its handler, the handler for "done" has returned, since one consumer's
      // deliveries run one at a time. Closing the channel earlier could leave both unfinished.
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    // An error the broker closes the channel over; the next command opens it
    // again under the same number.
    EXPECT_TRUE(ch->QueueBind(q, "k", testenv::Unique("no-such-exchange-")));
    auto other = ch->QueueDeclare("", false, true, false);
    ASSERT_TRUE(other);
    std::atomic<int> got{0};
    // This consumer sits on the reopened channel and works as the probe: it receives its message
    // only if that channel stays open.
    ASSERT_FALSE(ch->Consume(*other, "c3", true, false, false, [&](auto&, auto&) { ++got; }));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    // The handler's late acknowledgement belongs to the closed channel: sent
    // on the new one, the broker would close it (406, unknown delivery tag)
    // and take its consumer along.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_FALSE(ch->Publish("", *other, false, false, {}, "x"));
    EXPECT_TRUE(testenv::Eventually([&] { return got.load() == 1; }, std::chrono::seconds(3)));
  }
  // "slow" appears once: reopening the channel did not bring consumer c1 back, or it would have
  // received the returned message a second time.
  EXPECT_EQ(first, (std::vector<std::string>{"done", "slow"}));

  auto [conn, ch] = OpenChannel(OptionsFor(broker));
  ASSERT_TRUE(ch);
  std::vector<std::string> second;
  ASSERT_FALSE(ch->Consume(q, "c2", false, false, false, [&](const std::string&, const std::string& body) {
    std::lock_guard lock(mu);
    second.push_back(body);
  }));
  // The marker bounds the wait without a fixed sleep. Had "done" gone unacknowledged it would come
  // back ahead of "slow", and the list would begin with "done" instead of matching {"slow",
  // "marker"}.
  ASSERT_FALSE(ch->Publish("", q, false, false, {}, "marker"));
  ASSERT_TRUE(testenv::Eventually([&] {
    std::lock_guard lock(mu);
    return second.size() >= 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(second, (std::vector<std::string>{"slow", "marker"}));
  testenv::Management(broker, "DELETE", "/queues/%2F/" + q);
}

// Closing is not idempotent: the first Close succeeds and a repeated one returns an error, for the
// channel and the connection alike. A closed connection also refuses to open a new channel.
TEST(AmqpConnection, ClosedConnectionRefusesCommands) {
  REQUIRE_RABBIT(broker);
  auto [conn, ch] = OpenChannel(OptionsFor(broker));
  ASSERT_TRUE(ch);
  EXPECT_FALSE(ch->Close());
  EXPECT_TRUE(ch->Close());  // already closed
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(conn->OpenChannel().error());
}

}  // namespace
}  // namespace service::mq::rabbit
