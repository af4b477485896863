#include "e2e/harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "service/json/json.h"

extern char** environ;

namespace e2e {

Process::Process(const std::vector<std::string>& argv, const std::string& log_path,
                 const std::map<std::string, std::string>& env, const std::string& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Process& Process::operator=(Process&& o) noexcept {
  Stop();
  pid_ = o.pid_;
  o.pid_ = -1;
  return *this;
}

bool Process::running() { return WaitExit(std::chrono::milliseconds(0)) == -1 && pid_ > 0; }

int Process::WaitExit(std::chrono::milliseconds within) {
  if (pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + within;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int Process::Stop() {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  if (WaitExit(std::chrono::seconds(10)) != -1 || pid_ <= 0) return status_;
  kill(pid_, SIGKILL);
  return WaitExit(std::chrono::seconds(10));
}

std::string TempDir() {
  std::string tmpl = "/tmp/gw-e2e.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "/tmp";
  return tmpl;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

namespace {
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

int WaitPortFile(const std::string& path) {
  int port = 0;
  Eventually([&] {
    port = std::atoi(ReadFile(path).c_str());
    return port > 0;
  }, std::chrono::seconds(60));  // a Python start-up on a loaded machine can take well over 15 s
  return port;
}

std::string Tools() { return TOOLS_DIR; }
}  // namespace

Reply Http(const std::string& method, const std::string& url, const std::string& body) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!body.empty() || method == "PUT" || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  return r;
}

bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Endpoint::Endpoint(const std::string& dir, const std::string& name) {
  const std::string port_file = dir + "/" + name + ".port";
  proc_ = Process({"python3", Tools() + "/endpoint_standin.py", "--port", "0", "--port-file", port_file},
                  dir + "/" + name + ".log");
  port_ = WaitPortFile(port_file);
}

std::string Endpoint::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

service::ValueList Endpoint::Requests() {
  auto v = service::json::Parse(Http("GET", url("/_standin/requests")).body);
  if (!v || !v->is_list()) return {};
  return v->as_list();
}

std::vector<std::string> Endpoint::Bodies() {
  std::vector<std::string> out;
  for (const auto& req : Requests()) {
    const auto* b = req.find("body");
    out.push_back(b && b->is_string() ? b->as_string() : "");
  }
  return out;
}

void Endpoint::Forget() { Http("DELETE", url("/_standin/requests")); }

Platform::Platform(const std::string& dir, const std::string& records_json) {
  const std::string port_file = dir + "/platform.port";
  // Through a file: the records of thousands of nodes exceed what one
  // command-line argument may hold.
  const std::string records_file = dir + "/platform-records.json";
  WriteFile(records_file, records_json);
  proc_ = Process({"python3", Tools() + "/platform_standin.py", "--port", "0", "--port-file", port_file,
                   "--records", records_file},
                  dir + "/platform.log");
  port_ = WaitPortFile(port_file);
}

void Platform::SetRecords(const std::string& records_json) {
  Http("PUT", "http://127.0.0.1:" + std::to_string(port_) + "/_standin/records", records_json);
}

Service::Service(const std::string& dir, int platform_port,
                 const std::map<std::string, std::map<std::string, std::string>>& sections) {
  http_port_ = FreePort();
  std::map<std::string, std::map<std::string, std::string>> all = {
      {"log", {{"level", "info"}}},
      {"service", {{"enable", "true"}, {"host", "127.0.0.1"}, {"port", std::to_string(http_port_)}}},
      {"traefik",
       {{"enable", "true"}, {"host", "127.0.0.1"}, {"port", std::to_string(platform_port)},
        {"appKey", "e2e-key"}, {"appSecret", "e2e-secret"}}},
  };
  for (const auto& [section, keys] : sections) {
    for (const auto& [k, v] : keys) all[section][k] = v;
  }
  std::string ini;
  std::map<std::string, std::string> env;
  for (const auto& [section, keys] : all) {
    ini += "[" + section + "]\n";
    for (const auto& [k, v] : keys) {
      if (k == "password") {
        std::string name = section + ".PASSWORD";
        for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        env[name] = v;
      } else {
        ini += k + " = " + v + "\n";
      }
    }
  }
  WriteFile(dir + "/config.ini", ini);
  log_ = dir + "/service.log";
  proc_ = Process({GatewayBinary(), "-config", dir}, log_, env, dir);
}

Reply Service::Reload() {
  return Http("PUT", "http://127.0.0.1:" + std::to_string(http_port_) + "/gatewayHttpclient/reload");
}

std::string GatewayRecord(const std::string& id, const std::string& url, const std::vector<std::string>& uids,
                          const std::string& message_type, int interval, const std::string& tmpl) {
  std::string nodes;
  for (size_t i = 0; i < uids.size(); ++i) {
    if (i) nodes += ",";
    nodes += R"({"id":"node-)" + uids[i] + R"(","uid":")" + uids[i] + R"("})";
  }
  std::string t;
  service::json::AppendString(t, tmpl);
  return R"({"id":")" + id + R"(","name":")" + id + R"(","type":"httpClient","settings":{"url":")" + url +
         R"(","method":"POST","interval":)" + std::to_string(interval) + R"(,"timeout":5,"template":)" + t +
         R"(,"messageType":")" + message_type + R"(","node":[)" + nodes + "]}}";
}

std::string GatewayBinary() {
  const char* bin = std::getenv("E2E_GATEWAY_BIN");  // another build of the program
  return bin != nullptr && *bin != '\0' ? bin : GATEWAY_BIN;
}

}  // namespace e2e
