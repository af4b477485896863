#pragma once
// Run-time profiles over HTTP, on gperftools:
//   GET /debug/pprof/                     index of the endpoints below
//   GET /debug/pprof/profile?seconds=N    CPU profile over N seconds (default 30)
//   GET /debug/pprof/heap                 heap sample, when tcmalloc is preloaded
//                                         (LD_PRELOAD=libtcmalloc.so.4 and
//                                         TCMALLOC_SAMPLE_PARAMETER=524288)
//   GET /debug/pprof/heapstats            tcmalloc statistics as text, likewise
//   GET /debug/pprof/cmdline              the command line, NUL-separated
// Profiles are in the format google-pprof reads with the program binary:
//   google-pprof --text build/gateway-httpclient cpu.prof
#include "service/http/server.h"

namespace service::http::pprof {

// Adds the routes above to the server.
void Register(Server& server);

// False in builds without gperftools (sanitizer builds); the endpoints then
// answer 501.
bool Available();

}  // namespace service::http::pprof
