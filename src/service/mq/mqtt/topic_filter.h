#pragma once
// MQTT topic filters: "+" matches one level, a trailing "#" any number of
// levels (zero included). Topics starting with "$" are not matched by a filter
// that starts with a wildcard.
#include <string_view>

namespace service::mq::mqtt {

bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace service::mq::mqtt
