/*
 * Calls the profiling routes through ServeRequest and checks the index page, the refusals and the
 * command line reply.
 */
#include "service/http/pprof/pprof.h"

#include <gtest/gtest.h>

namespace service::http::pprof {
namespace {

TEST(Pprof, IndexAndClearAnswersWhenAProfileCannotBeTaken) {
  Server server;
  Register(server);
  auto index = server.ServeRequest(Request::Make("GET", "/debug/pprof/"));
  EXPECT_EQ(index.status(), 200);
  EXPECT_NE(index.body().find("profile?seconds="), std::string::npos);
  // This test binary does not run on tcmalloc: no heap profile, and a reason.
  auto heap = server.ServeRequest(Request::Make("GET", "/debug/pprof/heap"));
  EXPECT_EQ(heap.status(), 501);
  EXPECT_FALSE(heap.body().empty());
  for (std::string bad : {"abc", "0", "-1", "100000"}) {
    auto cpu = server.ServeRequest(Request::Make("GET", "/debug/pprof/profile?seconds=" + bad));
    // The values are not a number, zero, negative and too large. Where no CPU profiler is
    // available, 501 takes precedence over 400.
    EXPECT_EQ(cpu.status(), Available() ? 400 : 501) << bad;
  }
  auto cmdline = server.ServeRequest(Request::Make("GET", "/debug/pprof/cmdline"));
  // Expects the name of the test binary, so renaming the build target breaks this check.
  EXPECT_NE(cmdline.body().find("http_pprof_test"), std::string::npos);
}

}  // namespace
}  // namespace service::http::pprof
