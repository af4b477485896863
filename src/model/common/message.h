#pragma once
// The reply record of the management API, e.g. {"message":"重启成功"}.
#include <string>
#include <string_view>

#include "service/base/error.h"

namespace model {

struct Message {
  std::string Message;  // "message"
};

void AppendMessage(std::string& out, const Message& m);
std::string EncodeMessage(const Message& m);
service::Result<Message> DecodeMessage(std::string_view json);

}  // namespace model
