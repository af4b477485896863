// MqttClient against the mosquitto that scripts/servers.sh starts.
#include "service/mq/mqtt/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "service/mq/testenv.h"

namespace service::mq::mqtt {
namespace {

// Runs MqttClient against a live broker, with one client subscribing and a second publishing, so
// that messages cross between two connections. Handlers record what they see in state shared with
// the test thread, which waits or polls until enough has come. Connect returns a value that is
// true on success, while Subscribe, Unsubscribe and Publish return an error that is true on
// failure, hence the ASSERT_FALSE around them. Client ids go through testenv::Unique, because a
// broker closes an existing connection when another comes in with the same id.
std::shared_ptr<MqttClient> ConnectTo(const testenv::Mqtt& b, int workers = 0) {
  ClientOptions o;
  o.host = b.host;
  o.port = b.port;
  o.workers = workers;
  o.client_id = testenv::Unique("gw-test-");
  auto c = MqttClient::Connect(o, nullptr);
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}

// Collects what a handler receives.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;

  // The closure holds a bare pointer to this Inbox, so nothing may be delivered through it once
  // the Inbox is gone.
  MessageHandler Handler() {
    return [this](const std::string& topic, const std::string& payload) {
      std::lock_guard lock(mu);
      got.emplace_back(topic, payload);
      cv.notify_all();
    };
  }
  // Gives up after ten seconds instead of hanging. More than n messages also count as success, so
  // a test that forbids extra ones checks size() afterwards.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(MqttClient, SubscribeReceivesTopicAndPayloadAndUnsubscribeStops) {
  REQUIRE_MQTT(broker);
  auto sub = ConnectTo(broker);
  auto pub = ConnectTo(broker);
  ASSERT_TRUE(sub && pub);
  const std::string a = testenv::Unique("data/a"), b = testenv::Unique("data/b");
  Inbox inbox_a, inbox_b;
  ASSERT_FALSE(sub->Subscribe(a, inbox_a.Handler()));
  ASSERT_FALSE(sub->Subscribe(b, inbox_b.Handler()));

  // The length is given because a plain C string would end at the embedded NUL: 18 bytes of JSON,
  // the NUL, three letters and the literal's own terminator make 23.
  const std::string payload("{\"fields\":{\"t\":1}}\0bin", 23);  // bytes pass unchanged
  ASSERT_FALSE(pub->Publish(a, payload));
  ASSERT_TRUE(inbox_a.WaitFor(1));
  EXPECT_EQ(inbox_a.got[0].first, a);
  EXPECT_EQ(inbox_a.got[0].second, payload);
  EXPECT_EQ(inbox_b.size(), 0u);  // each subscription gets its own topic only

  ASSERT_FALSE(sub->Unsubscribe(a));
  ASSERT_FALSE(pub->Publish(a, "late"));
  ASSERT_FALSE(pub->Publish(b, "marker"));
  // The marker comes after the late message on the same connection; when it
  // has arrived, the late one would have too.
  ASSERT_TRUE(inbox_b.WaitFor(1));
  EXPECT_EQ(inbox_a.size(), 1u);
}

TEST(MqttClient, WildcardAndExactSubscriptionsBothReceive) {
  REQUIRE_MQTT(broker);
  auto sub = ConnectTo(broker);
  auto pub = ConnectTo(broker);
  ASSERT_TRUE(sub && pub);
  const std::string base = testenv::Unique("data/w");
  // The + matches one topic level, so base/x fits both filters and base/y only the wildcard: wild
  // gets two messages, exact gets one.
  Inbox exact, wild;
  ASSERT_FALSE(sub->Subscribe(base + "/x", exact.Handler()));
  ASSERT_FALSE(sub->Subscribe(base + "/+", wild.Handler()));
  ASSERT_FALSE(pub->Publish(base + "/x", "1"));
  ASSERT_FALSE(pub->Publish(base + "/y", "2"));
  ASSERT_TRUE(wild.WaitFor(2));
  ASSERT_TRUE(exact.WaitFor(1));
  EXPECT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact.got[0].second, "1");
}

TEST(MqttClient, HandlersRunInArrivalOrderOnTheDeliveryThread) {
  REQUIRE_MQTT(broker);
  auto sub = ConnectTo(broker);
  auto pub = ConnectTo(broker);
  ASSERT_TRUE(sub && pub);
  const std::string topic = testenv::Unique("data/order");
  std::atomic<int> running{0}, max_running{0};
  std::mutex mu;
  std::vector<std::string> seen;
  ASSERT_FALSE(sub->Subscribe(topic, [&](const std::string&, const std::string& payload) {
    int now = ++running;
    // Raises the maximum without a lock. A failed exchange reloads m: with now = 2 and m = 1 it
    // stores 2, but if another thread has stored 3 meanwhile, the loop ends and leaves it.
    for (int m = max_running; now > m && !max_running.compare_exchange_weak(m, now);) {
    }
    {
      std::lock_guard lock(mu);
      seen.push_back(payload);
    }
    --running;
  }));
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(std::to_string(i));
    ASSERT_FALSE(pub->Publish(topic, sent.back()));
  }
  EXPECT_TRUE(testenv::Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == sent.size();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, sent);
  EXPECT_EQ(max_running.load(), 1);
}

TEST(MqttClient, WithWorkersASlowHandlerDoesNotHoldUpOtherMessages) {
  REQUIRE_MQTT(broker);
  auto sub = ConnectTo(broker, /*workers=*/4);
  auto pub = ConnectTo(broker);
  ASSERT_TRUE(sub && pub);
  const std::string topic = testenv::Unique("data/slow");

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, max_running{0}, done{0};
  ASSERT_FALSE(sub->Subscribe(topic, [&](const std::string&, const std::string& payload) {
    int now = ++running;
    for (int m = max_running; now > m && !max_running.compare_exchange_weak(m, now);) {
    }
    if (payload == "block") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    --running;
    ++done;
  }));
  ASSERT_FALSE(pub->Publish(topic, "block"));
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(pub->Publish(topic, "m" + std::to_string(i)));
  // Everything after the blocked message is handled while it still blocks.
  EXPECT_TRUE(testenv::Eventually([&] { return done.load() == 20; }));
  // The blocked handler still counts as running, so one call beside it makes 2. A failed EXPECT
  // goes on to the release below, where an ASSERT would return and leave that handler waiting.
  EXPECT_GE(max_running.load(), 2);
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the change cannot fall between the handler's test of release and its
    // going to sleep, which would lose the wakeup.
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testenv::Eventually([&] { return done.load() == 21; }));
}

TEST(MqttClient, ManySubscriptionsEachGetTheirOwnMessages) {
  REQUIRE_MQTT(broker);
  auto sub = ConnectTo(broker);
  auto pub = ConnectTo(broker);
  ASSERT_TRUE(sub && pub);
  const std::string prefix = testenv::Unique("data/many") + "/";
  constexpr int kTopics = 50;
  std::mutex mu;
  // A set collapses repeats, so the size reaches 50 only with fifty different pairs, such as
  // prefix + "7" with payload "7".
  std::set<std::pair<std::string, std::string>> got;
  for (int i = 0; i < kTopics; ++i) {
    ASSERT_FALSE(sub->Subscribe(prefix + std::to_string(i), [&](const std::string& t, const std::string& p) {
      std::lock_guard lock(mu);
      got.emplace(t, p);
    }));
  }
  for (int i = 0; i < kTopics; ++i) {
    ASSERT_FALSE(pub->Publish(prefix + std::to_string(i), std::to_string(i)));
  }
  ASSERT_TRUE(testenv::Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == kTopics;
  }));
  std::lock_guard lock(mu);
  for (const auto& [t, p] : got) EXPECT_EQ(t, prefix + p);
}

}  // namespace
}  // namespace service::mq::mqtt
