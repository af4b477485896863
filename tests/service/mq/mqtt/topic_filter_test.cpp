/*
 * Runs the MQTT topic matcher over a table of filters and topics, each with the verdict it must
 * give.
 */
#include "service/mq/mqtt/topic_filter.h"

#include <gtest/gtest.h>

namespace service::mq::mqtt {
namespace {

TEST(TopicMatches, Table) {
  // A "+" takes exactly one level, even an empty one, so "a/+/c" matches "a//c". A closing "#"
  // also takes its parent level, and a leading wildcard does not match a topic that starts with
  // "$".
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  } cases[] = {
      {"data/pumpA", "data/pumpA", true},
      {"data/pumpA", "data/pumpB", false},
      {"data/pumpA", "data/pumpA/x", false},
      {"data/+", "data/pumpA", true},
      {"data/+", "data/pumpA/x", false},
      {"data/+", "data", false},
      {"data/#", "data", true},
      {"data/#", "data/a/b", true},
      {"#", "anything/at/all", true},
      {"#", "$SYS/broker", false},
      {"+/x", "$SYS/x", false},
      {"data/#/x", "data/a/x", false},
      {"a/+/c", "a//c", true},
      {"config_cache_channel", "config_cache_channel", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

}  // namespace
}  // namespace service::mq::mqtt
