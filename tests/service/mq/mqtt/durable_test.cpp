// At-least-once delivery against the mosquitto that scripts/servers.sh
// starts: what the broker keeps for a durable client reaches it later.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "service/mq/mqtt/client.h"
#include "service/mq/mqtt/session.h"
#include "service/mq/testenv.h"

namespace service::mq::mqtt {
namespace {

ClientOptions Durable(const testenv::Mqtt& b, const std::string& id) {
  ClientOptions o;
  o.host = b.host;
  o.port = b.port;
  o.client_id = id;
  o.durable = true;
  return o;
}

// Collects payloads in arrival order.
struct Inbox {
  std::mutex mu;
  std::vector<std::string> got;
  void Add(const std::string& p) {
    std::lock_guard lock(mu);
    got.push_back(p);
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

// A QoS 1 publisher: the broker stores what it acknowledged.
std::unique_ptr<Session> Publisher(const testenv::Mqtt& b) {
  auto s = Session::Connect(Durable(b, testenv::Unique("gw-pub-")), [](auto&, auto&) { return false; }, nullptr);
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(s).value() : nullptr;
}

TEST(DurableMqtt, WhatArrivesWhileDisconnectedComesOnTheNextConnection) {
  REQUIRE_MQTT(broker);
  const std::string id = testenv::Unique("gw-durable-"), topic = testenv::Unique("data/durable");
  {
    auto first = MqttClient::Connect(Durable(broker, id), nullptr);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_FALSE((*first)->Subscribe(topic, [](auto&, auto&) {}));
    (*first)->Disconnect(std::chrono::milliseconds(0));
  }
  auto pub = Publisher(broker);
  ASSERT_TRUE(pub);
  // More than mosquitto's in-flight window of 20, so some wait in its queue.
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(std::to_string(i));
    ASSERT_FALSE(pub->Publish(topic, sent.back(), 1));
  }
  Inbox inbox;
  auto again = MqttClient::Connect(Durable(broker, id), nullptr);
  ASSERT_TRUE(again) << again.error().text();
  // They come before this subscription is made again, and wait for it.
  ASSERT_FALSE((*again)->Subscribe(topic, [&](auto&, const std::string& p) { inbox.Add(p); }));
  EXPECT_TRUE(testenv::Eventually([&] { return inbox.Got().size() >= sent.size(); }));
  EXPECT_EQ(inbox.Got(), sent);
}

// A message whose handler had not returned when the connection ended is
// delivered again; one that was handled is not.
TEST(DurableMqtt, UnfinishedHandlerMeansRedelivery) {
  REQUIRE_MQTT(broker);
  for (bool clean_disconnect : {true, false}) {
    SCOPED_TRACE(clean_disconnect ? "DISCONNECT sent" : "socket shut");
    const std::string id = testenv::Unique("gw-redeliver-"), topic = testenv::Unique("data/redeliver");
    auto pub = Publisher(broker);
    ASSERT_TRUE(pub);

    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    Inbox first;
    auto s1 = Session::Connect(Durable(broker, id), [&](const std::string&, const std::string& p) {
      first.Add(p);
      if (p != "slow") return true;
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return true;
    }, nullptr);
    ASSERT_TRUE(s1) << s1.error().text();
    ASSERT_FALSE((*s1)->Subscribe(topic));
    ASSERT_FALSE(pub->Publish(topic, "done", 1));
    ASSERT_FALSE(pub->Publish(topic, "slow", 1));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    if (clean_disconnect) {
      (*s1)->Disconnect();
    } else {
      (*s1)->Abort();
    }
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    s1->reset();
    EXPECT_EQ(first.Got(), (std::vector<std::string>{"done", "slow"}));

    Inbox second;
    auto s2 = Session::Connect(Durable(broker, id), [&](const std::string&, const std::string& p) {
      second.Add(p);
      return true;
    }, nullptr);
    ASSERT_TRUE(s2) << s2.error().text();
    ASSERT_FALSE(pub->Publish(topic, "marker", 1));
    ASSERT_TRUE(testenv::Eventually([&] { return second.Got().size() >= 2; }));
    EXPECT_EQ(second.Got(), (std::vector<std::string>{"slow", "marker"}));
    (*s2)->Disconnect();
    s2->reset();

    // Everything was acknowledged: a third connection gets nothing old.
    Inbox third;
    auto s3 = Session::Connect(Durable(broker, id), [&](const std::string&, const std::string& p) {
      third.Add(p);
      return true;
    }, nullptr);
    ASSERT_TRUE(s3) << s3.error().text();
    ASSERT_FALSE(pub->Publish(topic, "last", 1));
    ASSERT_TRUE(testenv::Eventually([&] { return !third.Got().empty(); }));
    EXPECT_EQ(third.Got(), std::vector<std::string>{"last"});
    EXPECT_FALSE((*s3)->Unsubscribe(topic));
  }
}

}  // namespace
}  // namespace service::mq::mqtt
