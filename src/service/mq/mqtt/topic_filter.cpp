#include "service/mq/mqtt/topic_filter.h"

namespace service::mq::mqtt {
namespace {

// Splits off the next level of s (up to "/"); false when s is exhausted.
bool NextLevel(std::string_view& s, std::string_view& level, bool& more) {
  if (!more) return false;
  auto slash = s.find('/');
  if (slash == std::string_view::npos) {
    level = s;
    s = {};
    more = false;
  } else {
    level = s.substr(0, slash);
    s.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  if (filter == topic) return true;
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  bool filter_more = true, topic_more = true;
  std::string_view f, t;
  while (NextLevel(filter, f, filter_more)) {
    if (f == "#") return !filter_more;  // "#" must be the last level
    if (!NextLevel(topic, t, topic_more)) return false;
    if (f != "+" && f != t) return false;
  }
  return !topic_more;
}

}  // namespace service::mq::mqtt
