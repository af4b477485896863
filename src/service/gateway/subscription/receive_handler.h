#pragma once
// The receive handler of one node subscription: decode the payload as a data
// message, stamp it with the node's uid and publish it into the engine.
#include <string>

#include "service/gateway/node_subscriber.h"
#include "service/mq/srv/srv.h"

namespace service::gateway::subscription {

// A payload that is not a data message is logged at warn and dropped.
mq::srv::Handler MakeReceiveHandler(std::string uid, PublishFunc publish);

}  // namespace service::gateway::subscription
