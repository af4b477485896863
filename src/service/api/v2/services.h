#pragma once
// The platform's services and, for direct mode, their in-network addresses.
#include <string_view>

namespace service::api::v2 {

enum class Service { Core, Driver, Event, Warning, Gateway };

// In-network host:port of a service, reached directly when requests do not go
// through the API gateway. The port is always 9000.
constexpr std::string_view DirectHost(Service s) {
  switch (s) {
    case Service::Core:
      return "core-service:9000";
    case Service::Driver:
      return "driver-service:9000";
    case Service::Event:
      return "event-service:9000";
    case Service::Warning:
      return "warning-service:9000";
    case Service::Gateway:
      return "gateway-service:9000";
  }
  return "core-service:9000";
}

}  // namespace service::api::v2
