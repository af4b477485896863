/*
 * Serves profiling data over HTTP under /debug/pprof/. Register installs the same routes in every
 * build, but without SERVICE_WITH_GPERFTOOLS the profile, heap and heapstats handlers answer 501.
 * The CPU handler records into a temporary file and sends its content, while the heap handlers
 * query tcmalloc, which is looked up at run time. The index and command line work in either build.
 */
#include "service/http/pprof/pprof.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#ifdef SERVICE_WITH_GPERFTOOLS
#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#endif

namespace service::http::pprof {
namespace {

constexpr const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br>\n<br>\n"
    "<a href=\"profile?seconds=30\">profile</a>: CPU profile (add ?seconds=N)<br>\n"
    "<a href=\"heap\">heap</a>: sampled heap profile (with LD_PRELOAD=libtcmalloc.so.4 and "
    "TCMALLOC_SAMPLE_PARAMETER=524288)<br>\n"
    "<a href=\"heapstats\">heapstats</a>: tcmalloc statistics (with tcmalloc preloaded)<br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line<br>\n"
    "<br>Read a profile with the binary: google-pprof --text &lt;binary&gt; &lt;file&gt;\n"
    "</body></html>\n";

// Copies the stream to its end rather than asking for a size, which also suits /proc files, whose
// reported size is 0. A file that cannot be opened gives "".
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Called only in builds without gperftools, so the attribute silences the unused warning in the
// others.
[[maybe_unused]] Outcome Unavailable(Exchange& x) {
  x.response().String(501, "profiling is not built into this binary\n");
  return {};
}

Outcome Cpu(Exchange& x) {
#ifdef SERVICE_WITH_GPERFTOOLS
  // Shared by all requests, since the CPU profiler is one per process.
  static std::mutex busy;
  long seconds = 30;
  if (auto s = x.request().QueryParam("seconds")) {
    try {
      seconds = std::stol(*s);
    } catch (...) {
      // stol throws on text without a leading number and on overflow; 0 then falls outside the
      // range below and gives a 400. "30s" is read as 30.
      seconds = 0;
    }
  }
  if (seconds <= 0 || seconds > 3600) {
    x.response().String(400, "Bad Request: seconds must be between 1 and 3600\n");
    return {};
  }
  // A second request is turned away at once instead of waiting, possibly for an hour, for the
  // first to finish.
  std::unique_lock lock(busy, std::try_to_lock);
  if (!lock.owns_lock()) {
    x.response().String(500, "Could not enable CPU profiling: cpu profiling already in use\n");
    return {};
  }
  auto path = std::filesystem::temp_directory_path() / ("cpu-" + std::to_string(getpid()) + ".prof");
  if (!ProfilerStart(path.c_str())) {
    x.response().String(500, "Could not enable CPU profiling\n");
    return {};
  }
  // The handler's thread is held for the whole recording.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping completes the profile file, so it must come before the read.
  ProfilerStop();
  std::string data = ReadFile(path);
  std::error_code ec;
  // The error_code overload does not throw for a file system error, so a failed removal does not
  // cost the client its profile.
  std::filesystem::remove(path, ec);
  x.response().headers().Set("Content-Disposition", "attachment; filename=\"profile\"");
  x.response().Send(200, "application/octet-stream", data);
  return {};
#else
  return Unavailable(x);
#endif
}

#ifdef SERVICE_WITH_GPERFTOOLS
// tcmalloc is not linked in (it costs megabytes of resident memory at idle);
// when the operator preloads it, its extension interface is found here.
MallocExtension* Tcmalloc() {
  using Instance = MallocExtension* (*)();
  // The lookup covers the libraries loaded in the process and gives null when none exports the
  // symbol, so tcmalloc is no link-time dependency.
  auto fn = reinterpret_cast<Instance>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return fn ? fn() : nullptr;
}

constexpr const char* kNoTcmalloc =
    "heap profiles need tcmalloc: start the service with LD_PRELOAD=libtcmalloc.so.4 "
    "(and TCMALLOC_SAMPLE_PARAMETER=524288 for heap samples)\n";
#endif

Outcome Heap(Exchange& x) {
#ifdef SERVICE_WITH_GPERFTOOLS
  auto* ext = Tcmalloc();
  if (ext == nullptr) {
    x.response().String(501, kNoTcmalloc);
    return {};
  }
  std::string sample;
  ext->GetHeapSample(&sample);
  x.response().headers().Set("Content-Disposition", "attachment; filename=\"heap\"");
  x.response().Send(200, "application/octet-stream", sample);
  return {};
#else
  return Unavailable(x);
#endif
}

Outcome HeapStats(Exchange& x) {
#ifdef SERVICE_WITH_GPERFTOOLS
  auto* ext = Tcmalloc();
  if (ext == nullptr) {
    x.response().String(501, kNoTcmalloc);
    return {};
  }
  std::string buffer(64 * 1024, '\0');
  ext->GetStats(buffer.data(), static_cast<int>(buffer.size()));
  // GetStats leaves a null-terminated text in the buffer; this cuts the unused rest of the 64 KiB.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  x.response().String(200, buffer);
  return {};
#else
  return Unavailable(x);
#endif
}

}  // namespace

// Tells only how the binary was built: even when true, the heap pages answer 501 unless tcmalloc
// is loaded.
bool Available() {
#ifdef SERVICE_WITH_GPERFTOOLS
  return true;
#else
  return false;
#endif
}

void Register(Server& server) {
  server.GET("/debug/pprof/", [](Exchange& x) {
    x.response().Send(200, "text/html; charset=utf-8", kIndex);
    return Outcome();
  });
  server.GET("/debug/pprof/profile", Cpu);
  server.GET("/debug/pprof/heap", Heap);
  server.GET("/debug/pprof/heapstats", HeapStats);
  server.GET("/debug/pprof/cmdline", [](Exchange& x) {
    // The kernel separates the arguments with null bytes, and these are sent as they are.
    x.response().String(200, ReadFile("/proc/self/cmdline"));
    return Outcome();
  });
}

}  // namespace service::http::pprof
