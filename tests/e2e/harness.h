#pragma once
// End-to-end harness: runs the service binary, the stand-in platform and
// receiving endpoints (tests/tools) as child processes on loopback, with the
// brokers that scripts/servers.sh started.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/base/value.h"
#include "support/free_port.h"

namespace e2e {

// A child process; stopped (SIGTERM, then SIGKILL) when destroyed.
class Process {
 public:
  Process() = default;
  // argv[0] is looked up in PATH; output (stdout and stderr) goes to log_path.
  Process(const std::vector<std::string>& argv, const std::string& log_path,
          const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  ~Process() { Stop(); }

  bool running();
  // The exit status once the process ends within the time (-1: still running
  // or killed by a signal).
  int WaitExit(std::chrono::milliseconds within);
  // Ends the process; returns its exit status (-1 when killed by a signal).
  int Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string TempDir();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
using testsupport::FreePort;
// True when something accepts TCP connections on the loopback port.
bool PortOpen(int port);

struct Reply {
  long status = 0;
  std::string body;
};
Reply Http(const std::string& method, const std::string& url, const std::string& body = "");

// A receiving endpoint stand-in.
class Endpoint {
 public:
  explicit Endpoint(const std::string& dir, const std::string& name = "endpoint");
  std::string url(const std::string& path = "/data") const;
  // The requests received so far, in order, as the stand-in records them
  // (method, path, query, headers, body, status...).
  service::ValueList Requests();
  // Their bodies.
  std::vector<std::string> Bodies();
  void Forget();
  int port() const { return port_; }

 private:
  Process proc_;
  int port_ = 0;
};

// The platform stand-in serving the gateway records.
class Platform {
 public:
  Platform(const std::string& dir, const std::string& records_json);
  void SetRecords(const std::string& records_json);
  int port() const { return port_; }

 private:
  Process proc_;
  int port_ = 0;
};

// The service under test with its configuration file and captured output.
class Service {
 public:
  // sections: "section" -> {"key" -> "value"}, merged over a loopback default.
  // Keys named "password" go to the environment (SECTION.PASSWORD): a
  // configuration file would read "#" or ";" in them as a comment.
  Service(const std::string& dir, int platform_port,
          const std::map<std::string, std::map<std::string, std::string>>& sections);
  std::string Log() const { return ReadFile(log_); }
  int management_port() const { return http_port_; }
  Reply Reload();
  Process& process() { return proc_; }

 private:
  Process proc_;
  std::string log_;
  int http_port_ = 0;
};

// Polls until check holds or the time runs out.
bool Eventually(const std::function<bool()>& check,
                std::chrono::milliseconds within = std::chrono::seconds(20));

// A gateway record of type "httpClient" as the platform sends it.
std::string GatewayRecord(const std::string& id, const std::string& url,
                          const std::vector<std::string>& uids, const std::string& message_type,
                          int interval = 1, const std::string& tmpl = "");

std::string GatewayBinary();

}  // namespace e2e
