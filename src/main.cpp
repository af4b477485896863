// gateway-httpclient: forwards the realtime data of platform nodes to the
// HTTP endpoints of the "httpClient" gateway records.
#include <string>

#include "service/app/app.h"
#include "service/app/setup.h"
#include "service/logger/logger.h"

namespace {
constexpr const char* VERSION = "v0.1.0";
}

int main(int argc, char** argv) {
  service::app::Setup(argc, argv);
  service::stdlog::Print(std::string("版本:  ") + VERSION);
  auto app = service::app::NewApp();
  app->Run({});
}
