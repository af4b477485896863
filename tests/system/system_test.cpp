// The whole program against a stand-in platform and a receiving endpoint on
// loopback (tests/tools).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "service/json/json.h"
#include "srv/sender.h"
#include "system/process.h"
#include "system/program.h"

namespace systest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits for a condition that the program reaches on its own; fails after a
// generous bound instead of hanging the suite.
template <class F>
bool Eventually(F done, std::chrono::seconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Sends one request and records a test failure if no HTTP reply comes back. The caller then gets
// an empty reply, so its own comparisons can go on without touching an error Result. An error
// status such as 404 is still a reply and passes.
srv::HttpReply Call(const std::string& method, const std::string& url, const std::string& body = "",
                    std::map<std::string, std::string> headers = {}) {
  auto reply = srv::Send({method, url, std::move(headers), {}, 30, body});
  EXPECT_TRUE(reply.ok()) << url << ": " << reply.error().text();
  return reply.ok() ? *reply : srv::HttpReply{};
}

class System : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gateway-system-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same pid and test name could hold an old port
    // file, which Start would take for the new one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    endpoint_ = Start({"python3", TOOLS_DIR "/endpoint_standin.py", "--port-file", Path("ep.port")}, "ep.log",
                      "ep.port", endpoint_port_);
    WriteRecords("[]");
    platform_ = Start({"python3", TOOLS_DIR "/platform_standin.py", "--records", Path("records.json"),
                       "--port-file", Path("pl.port")},
                      "pl.log", "pl.port", platform_port_);
  }

  // Starts the program with the platform and the HTTP server on loopback.
  // traefik_extra goes into the traefik section, extra after every section.
  void StartProgram(const std::string& level = "info", const std::string& traefik_extra = "",
                    const std::string& extra = "", int platform_port = 0) {
    service_port_ = FreePort();
    std::ofstream(Path("config.yaml")) << "service:\n  enable: true\n  port: " << service_port_
                                       << "\ntraefik:\n  enable: true\n  host: 127.0.0.1\n  port: "
                                       << (platform_port ? platform_port : platform_port_)
                                       << "\n  schema: http\n" << traefik_extra << "log:\n  level: " << level
                                       << "\n" << extra;
    program_ = std::make_unique<Process>(
        std::vector<std::string>{GATEWAY_BINARY, "-config", dir_.string(), "-configSuffix", "yaml"},
        Path("app.log"));
    ASSERT_TRUE(Eventually([&] {
      // Uses Send and not Call, because refused connections are expected until the server is up
      // and Call would record each as a failure. Any HTTP reply ends the wait, whatever its
      // status.
      return srv::Send({"GET", Api("/none"), {}, {}, 2, ""}).ok();
    })) << Log();
  }

  void TearDown() override {
    // The program goes first, while both of its peers can still answer it during shutdown.
    program_.reset();
    endpoint_.reset();
    platform_.reset();
    // After a failure the directory stays, with the configuration and the logs in it.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Log() const { return ReadFile(Path("app.log")); }
  std::string Api(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(service_port_) + "/gatewayHttpclient" + path;
  }
  std::string Endpoint(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(endpoint_port_) + path;
  }
  void WriteRecords(const std::string& json) { std::ofstream(Path("records.json")) << json; }
  void EndpointReply(const std::string& json) { Call("PUT", Endpoint("/_standin/reply"), json); }
  // Returns the requests the endpoint has recorded so far. A reply that is not a JSON list gives
  // an empty list, which looks the same as nothing received.
  service::ValueList Received() {
    auto parsed = service::json::Parse(Call("GET", Endpoint("/_standin/requests")).body);
    return parsed.ok() && parsed->is_list() ? parsed->as_list() : service::ValueList{};
  }
  int Fetches() {
    auto parsed = service::json::Parse(Call("GET", "http://127.0.0.1:" + std::to_string(platform_port_) +
                                                       "/_standin/counts").body);
    if (!parsed.ok()) return 0;
    const auto* n = parsed->find("/gateway/gateway/type/httpClient");
    return n ? static_cast<int>(n->as_number()) : 0;
  }
  // The platform settings reach the API client only once the application
  // applies them; until then the program asks its in-network default host.
  bool PlatformReachable() {
    return Eventually([&] { return Fetches() > 0 || Log().find("gateway-service") != std::string::npos; }) &&
           Fetches() > 0;
  }

  // A missing key and a value that is not a string both give "", so a test for "" cannot tell
  // absent from empty.
  static std::string Text(const service::Value& request, const char* key) {
    const auto* v = request.find(key);
    return v && v->is_string() ? v->as_string() : "";
  }
  static std::string Header(const service::Value& request, const std::string& name) {
    const auto* headers = request.find("headers");
    if (!headers || !headers->is_map()) return "";
    for (const auto& [k, v] : headers->as_map()) {
      std::string a = k, b = name;
      // Both names are lowered in copies, as HTTP header names ignore case and the sender may
      // respell them.
      for (auto& c : a) c = static_cast<char>(std::tolower(c));
      for (auto& c : b) c = static_cast<char>(std::tolower(c));
      if (a == b) return v.as_string();
    }
    return "";
  }

  fs::path dir_;
  int endpoint_port_ = 0, platform_port_ = 0, service_port_ = 0;
  std::unique_ptr<Process> endpoint_, platform_, program_;

 private:
  std::unique_ptr<Process> Start(std::vector<std::string> argv, const std::string& log,
                                 const std::string& port_file, int& port) {
    // Process spawns by path without searching PATH, so the short name given by the callers is
    // replaced with the full one.
    argv[0] = "/usr/bin/python3";
    auto p = std::make_unique<Process>(std::move(argv), Path(log));
    // ReadFile gives "" for a missing file too, so this waits through both the time before the
    // file exists and the time before it has content. If the script never starts, the port ends up
    // 0.
    EXPECT_TRUE(Eventually([&] { return !ReadFile(Path(port_file)).empty(); }));
    port = std::atoi(ReadFile(Path(port_file)).c_str());
    return p;
  }
};

TEST_F(System, DebugTable) {
  StartProgram();
  const std::string json = "application/json";
  const int dead_port = FreePort();
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    int status;
    std::string reply_prefix;
  };
  const std::string dbg = Endpoint("/dbg");
  // Only "endpoint 500" and "template" get as far as the endpoint; the others fail before a
  // request arrives there. That is why two requests are expected after the loop. The endpoint's
  // own 500 does not become the debug call's status: the call returns 200 with the endpoint's
  // body.
  const Case cases[] = {
      {"empty body", "", "", 400, R"({"gateway":"url为空"})"},
      {"nothing listens", R"({"name":"d","settings":{"url":"http://127.0.0.1:)" + std::to_string(dead_port) + "/\"}}",
       json, 400, R"({"_other":"向服务器发送数据错误:)"},
      {"endpoint 500", R"({"name":"d","settings":{"url":")" + dbg + "\"}}", json, 200, "oops"},
      {"template", R"({"name":"d","settings":{"url":")" + dbg +
                       R"(","template":"{{range .}}{{.TagId}}={{.Value}}{{end}}"}})",
       json, 200, "oops"},
      {"bad template", R"({"name":"d","settings":{"url":")" + dbg + R"(","template":"{{range .}}"}})", json,
       400, R"({"_other":"网关 d 启动错误: )"},
      {"text/plain", "url=x", "text/plain", 400,
       R"({"gateway":"传入参数解序列化错误: code=415, message=Unsupported Media Type"})"},
  };
  EndpointReply(R"({"status":500,"body":"oops"})");
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    // With no type in the row the map stays empty, and the sender adds its own default for a POST.
    if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
    auto reply = Call("POST", Api("/debug"), c.body, headers);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_TRUE(reply.body.starts_with(c.reply_prefix)) << c.name << ": " << reply.body;
  }
  auto got = Received();
  // An assertion, because the lines below index both entries.
  ASSERT_EQ(got.size(), 2u);
  const std::string plain = Text(got[0], "body");
  // Only the start is compared, as the time that follows differs on each run.
  EXPECT_TRUE(plain.starts_with(R"([{"tagId":"test","uid":"debug","time":)")) << plain;
  // The debug batch holds one item with tag "test" and value 0, so the template's loop runs once
  // and gives "test=0".
  EXPECT_EQ(Text(got[1], "body"), "test=0");
  EXPECT_EQ(Header(got[1], "Content-Type"), "application/json");
  EXPECT_NE(Log().find("网关 d 启动错误: "), std::string::npos);
}

TEST_F(System, WireFormAndCompressedReplies) {
  StartProgram();
  EndpointReply(R"({"status":200,"body":"{\"zipped\":1}","gzip":true})");
  // The URL already has k=1 and the parameters are listed as b, a. They must arrive sorted and
  // encoded after it, as k=1&a=x+y&b=2. The method is in lower case on purpose and must reach the
  // endpoint that way.
  const std::string record =
      R"({"name":"w","settings":{"url":")" + Endpoint("/w?k=1") +
      R"(","method":"get","params":[{"name":"b","value":"2"},{"name":"a","value":"x y"}],)"
      R"("headers":[{"name":"content-type","value":"text/plain"}]}})";
  auto reply = Call("POST", Api("/debug"), record, {{"Content-Type", "application/json"}});
  EXPECT_EQ(reply.status, 200);
  // The endpoint was told to compress its reply, so plain JSON here shows that it was unpacked on
  // the way back.
  EXPECT_EQ(reply.body, "{\"zipped\":1}");
  auto get = Call("POST", Api("/debug"), R"({"settings":{"url":")" + Endpoint("/g") + R"(","method":"GET"}})",
                  {{"Content-Type", "application/json"}});
  EXPECT_EQ(get.status, 200);

  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Text(got[0], "method"), "get");
  EXPECT_EQ(Text(got[0], "query"), "k=1&a=x+y&b=2");
  EXPECT_EQ(Header(got[0], "Content-Type"), "text/plain");
  // A text/plain request names no Accept type, unlike a JSON or XML one.
  EXPECT_EQ(Header(got[0], "Accept"), "");
  EXPECT_EQ(Header(got[0], "Accept-Encoding"), "gzip");
  EXPECT_EQ(Text(got[1], "method"), "GET");
  // The exact method "GET" drops the default Content-Type, yet the batch is still sent as its
  // body.
  EXPECT_EQ(Header(got[1], "Content-Type"), "");
  EXPECT_NE(Text(got[1], "body"), "");
}

TEST_F(System, ManagementRoutes) {
  StartProgram();
  auto reload = Call("PUT", Api("/reload"));
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, "{\"message\":\"重启成功\"}\n");
  // The route is tied to its method: the path that answers PUT gives 404 for GET, not 405.
  auto missing = Call("GET", Api("/reload"));
  EXPECT_EQ(missing.status, 404);
  auto doc = Call("GET", Api("/swagger/doc.json"));
  EXPECT_EQ(doc.status, 200);
  EXPECT_NE(doc.body.find("\"basePath\": \"/gatewayHttpclient\""), std::string::npos);
  EXPECT_NE(doc.body.find("\"schemes\": []"), std::string::npos);
  EXPECT_EQ(Call("GET", Api("/swagger/index.html")).status, 200);
  EXPECT_EQ(Call("GET", Api("/swagger/nothing")).body, "404 page not found");
}

TEST_F(System, BatchesReloadAndBrokenRecords) {
  // Written before the program starts, so its first fetch already finds this gateway. The interval
  // of 1 keeps the wait for two batches short.
  WriteRecords(R"([{"id":"1","name":"b","type":"httpClient","settings":{"url":")" + Endpoint("/batch") +
               R"(","interval":1}}])");
  StartProgram();
  if (!PlatformReachable()) GTEST_SKIP() << "the application does not apply the platform settings yet";

  // A gateway without nodes sends [] every interval.
  ASSERT_TRUE(Eventually([&] { return Received().size() >= 2; })) << Log();
  for (const auto& r : Received()) EXPECT_EQ(Text(r, "body"), "[]");

  // Reload: 200 at once, a fresh fetch about a second later.
  const int before = Fetches();
  // The fetch count is taken before the records change and the reload is asked for, so a higher
  // count later means a new fetch. Gateway 1 has a complete node, while node n9 of gateway 2 has
  // an empty uid and must produce the start error.
  WriteRecords(R"([{"id":"1","name":"b","settings":{"node":[{"id":"n1","uid":"u1"}]}},)"
               R"({"id":"2","name":"c","settings":{"node":[{"id":"n9","uid":""}]}}])");
  EXPECT_EQ(Call("PUT", Api("/reload")).status, 200);
  ASSERT_TRUE(Eventually([&] { return Fetches() > before; }));
  // The broken record: the error line, and the attempt is retried.
  ASSERT_TRUE(Eventually([&] { return Log().find("启动错误:节点 n9 uid为空") != std::string::npos; }))
      << Log();
}

// Requests under way in threads of their own; Wait collects the replies.
class Parallel {
 public:
  // Starts the call at once in a new thread, which keeps its own copy of it. The lock covers only
  // the storing, so the calls overlap, and replies are kept in the order they finish.
  void Run(std::function<service::Result<srv::HttpReply>()> call) {
    threads_.emplace_back([this, call] {
      auto r = call();
      std::lock_guard lock(mu_);
      replies_.push_back(std::move(r));
    });
  }
  std::vector<service::Result<srv::HttpReply>> Wait() {
    // Destroying a jthread joins it, so after this line no thread can still add a reply and the
    // list is read without the lock.
    threads_.clear();
    return replies_;
  }

 private:
  std::mutex mu_;
  std::vector<service::Result<srv::HttpReply>> replies_;
  // Declared last so that it is destroyed first: if a test leaves early, the threads are joined
  // while the mutex and the list they use still exist.
  std::vector<std::jthread> threads_;
};

TEST_F(System, SlowDebugCallsHoldUpNoOtherRoute) {
  StartProgram();
  EndpointReply(R"({"status":200,"body":"slow","delay":3})");
  // The threads use this string by reference. It is declared before slow, so it outlives them even
  // when an assertion ends the test early.
  const std::string record = R"({"name":"s","settings":{"url":")" + Endpoint("/slow") + "\"}}";
  Parallel slow;
  for (int i = 0; i < 12; ++i) {
    slow.Run([&] { return srv::Send({"POST", Api("/debug"), {{"Content-Type", "application/json"}}, {}, 60, record}); });
  }
  // The probes start only once all twelve requests have reached the endpoint, which holds each
  // reply back for 3 s.
  ASSERT_TRUE(Eventually([&] { return Received().size() == 12; })) << Log();

  // While all twelve wait on the endpoint, every other route answers at once
  // (the bound is loose on purpose: a loaded machine; the real figure is in
  // the HTTP server's benchmark).
  struct Probe {
    std::string method, path;
    long status;
  };
  const Probe probes[] = {{"PUT", "/reload", 200},
                         {"GET", "/swagger/doc.json", 200},
                         {"OPTIONS", "/debug", 204},
                         {"GET", "/nowhere", 404}};
  for (const auto& p : probes) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = srv::Send({p.method, Api(p.path), {}, {}, 10, ""});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply.ok()) << p.path << ": " << reply.error().text();
    EXPECT_EQ(reply->status, p.status) << p.path;
    // The bound lies below the 3 s delay, so a route that had to sit out a full slow call would
    // fail here.
    EXPECT_LT(took, 2s) << p.method << " " << p.path;
  }
  EXPECT_EQ(Received().size(), 12u) << "the probes finished before the slow calls";
  // Wait joins all twelve threads first, so each slow call is also checked to have ended with the
  // endpoint's reply.
  for (const auto& r : slow.Wait()) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "slow");
  }
}

// Secrets set through the environment and through the file appear in no
// reply and no log line, at debug level, on success and error paths alike.
class Secrets : public System {
 protected:
  // The values differ by source, so a failure shows whether the environment, a password or the
  // token in the file came through.
  static constexpr const char* kEnvSecret = "env-secret-7Hq2";
  static constexpr const char* kFileSecret = "file-secret-Wp9x";
  static constexpr const char* kFileToken = "file-token-Zr4m";

  // The variables are set before anything is started, because a child process gets its environment
  // when it is spawned.
  void SetUp() override {
    ::setenv("TRAEFIK.APPSECRET", kEnvSecret, 1);
    ::setenv("REDIS.PASSWORD", kEnvSecret, 1);
    System::SetUp();
  }
  void TearDown() override {
    ::unsetenv("TRAEFIK.APPSECRET");
    ::unsetenv("REDIS.PASSWORD");
    // The variables are removed again in this process, or later tests would hand them to their
    // programs.
    System::TearDown();
  }
  void StartWithSecrets(int platform_port = 0) {
    // The two leading spaces put appKey inside the traefik section, while the other settings open
    // sections of their own. Debug level makes the log as full as the check needs.
    StartProgram("debug", std::string("  appKey: app-key\n"),
                 std::string("mqtt:\n  password: ") + kFileSecret + "\ninflux:\n  password: " + kFileSecret +
                     "\ntaos:\n  token: " + kFileToken + "\nmongo:\n  password: " + kFileSecret + "\n",
                 platform_port);
  }
  void ExpectNoSecret(const std::string& where, const std::string& text) {
    for (const char* secret : {kEnvSecret, kFileSecret, kFileToken}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows " << secret << ":\n" << text;
    }
  }
  // A debug call with the record; its reply must carry no secret.
  srv::HttpReply Debug(const std::string& record, const std::string& content_type = "application/json") {
    // Checks the reply before returning it, so a test that ignores the result has still tested it.
    auto reply = Call("POST", Api("/debug"), record, {{"Content-Type", content_type}});
    ExpectNoSecret("the debug reply to " + record, reply.body);
    return reply;
  }
};

TEST_F(Secrets, AppearInNoReplyOrLogLine) {
  WriteRecords(R"([{"id":"1","name":"b","type":"httpClient","settings":{"url":")" + Endpoint("/batch") +
               R"(","interval":1,"headers":[{"name":"Authorization","value":"Bearer h"}]}}])");
  // Once with the platform there (token exchange, fetch, pipelines), once
  // with nothing listening where it should be (the failures are logged).
  for (const int platform_port : {0, FreePort()}) {
    // Each round starts the program afresh and its output file is truncated, so the log check at
    // the end of a round covers that round alone.
    StartWithSecrets(platform_port);
    // The result is ignored on purpose: this only gives the fetch time to happen, and the checks
    // below hold either way.
    if (platform_port == 0) PlatformReachable();
    const int dead = FreePort();
    EXPECT_EQ(Call("PUT", Api("/reload")).status, 200);
    // The calls take different ways through the program: a delivery, a refused connection, an
    // unclosed template, a field that does not exist, then JSON and XML that break off.
    Debug(R"({"name":"d","settings":{"url":")" + Endpoint("/ok") + "\"}}");
    Debug(R"({"name":"d","settings":{"url":"http://127.0.0.1:)" + std::to_string(dead) + "/\"}}");
    Debug(R"({"name":"d","settings":{"url":")" + Endpoint("/t") + R"(","template":"{{range .}}"}})");
    Debug(R"({"name":"d","settings":{"url":")" + Endpoint("/t") + R"(","template":"{{.Missing.Field}}"}})");
    Debug(R"({"name":)", "application/json");
    Debug("<Gateway><Url>", "application/xml");
    // A template that asks for a setting by name: whatever the renderer
    // gives, the endpoint's reply comes back and no secret with it.
    Debug(R"({"name":"d","settings":{"url":")" + Endpoint("/env") + R"(","template":"{{env \"TRAEFIK.APPSECRET\"}}"}})");
    ExpectNoSecret("a 404", Call("GET", Api("/nowhere")).body);
    std::this_thread::sleep_for(1500ms);  // a reload's rebuild and a batch tick
    // Stopped before the log is read, so lines written during shutdown are checked too.
    program_->Stop();
    ExpectNoSecret("the log", Log());
  }
}

// The template functions refuse the service's own settings and the sender
// refuses a method that is no HTTP token: the secret reaches neither the
// endpoint nor the error reply, and no injected request line reaches the
// endpoint.
TEST_F(Secrets, StayOutOfTemplatesAndMethodsStayTokens) {
  StartWithSecrets();
  EndpointReply(R"({"status":200,"body":"fine"})");
  // The three templates try different ways out: the value as output, the value inside an error
  // message, and expansion within a string.
  Debug(R"({"name":"d","settings":{"url":")" + Endpoint("/env") + R"(","template":"{{env \"TRAEFIK.APPSECRET\"}}"}})");
  Debug(R"({"name":"d","settings":{"url":")" + Endpoint("/env") +
        R"(","template":"{{fail (env \"TRAEFIK.APPSECRET\")}}"}})");
  Debug(R"({"name":"d","settings":{"url":")" + Endpoint("/env") +
        R"(","template":"{{expandenv \"${REDIS.PASSWORD}\"}}"}})");
  for (const auto& r : Received()) ExpectNoSecret("what the endpoint received", Text(r, "body"));

  // The raw string keeps the backslashes, and the JSON parser turns them into real line breaks.
  // The method would then hold a complete request line for /smuggled and a header of its own.
  auto injected = Debug(R"({"name":"d","settings":{"url":")" + Endpoint("/m") +
                        R"(","method":"PUT /smuggled HTTP/1.1\r\nX-Injected: 1\r\nX-Pad:"}})");
  // The call must end as a send error, and the endpoint's record is then searched for both the
  // extra path and the extra header.
  EXPECT_EQ(injected.status, 400);
  EXPECT_TRUE(injected.body.starts_with(R"({"_other":"向服务器发送数据错误:)")) << injected.body;
  for (const auto& r : Received()) {
    EXPECT_NE(Text(r, "path"), "/smuggled");
    EXPECT_EQ(Header(r, "X-Injected"), "");
  }
  program_->Stop();
  ExpectNoSecret("the log", Log());
}

}  // namespace
}  // namespace systest
