#pragma once
// A client of the broker's HTTP management API. Making one only checks that
// the address parses; nothing in the service sends requests through it yet.
#include <memory>
#include <string>

#include "service/base/error.h"

namespace service::mq::rabbit {

struct ManagementClient {
  std::string endpoint;  // "http://host:port"
  std::string username;  // sent as HTTP basic authentication
  std::string password;
};

// Checks that endpoint parses as an HTTP address (an empty host and port 0
// are accepted, as for an unknown bus).
Result<std::shared_ptr<ManagementClient>> NewManagementClient(const std::string& endpoint,
                                                               const std::string& username,
                                                               const std::string& password);

}  // namespace service::mq::rabbit
