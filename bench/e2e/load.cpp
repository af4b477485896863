// System load of the whole service: N nodes publish at a fixed total rate on
// the broker, the service forwards to its gateways' endpoints, and a loopback
// sink in this process measures what arrives. Prints one line of figures:
// delivered rate, end-to-end latency p50/p99 (publish to receipt), the
// service's CPU time per published message and its peak resident memory.
//
//   e2e_load --bus mqtt|rabbit --nodes N --rate MSG_PER_S --seconds S
//            [--gateways G] [--mode realData|batch] [--tags T] [--interval I]
//            [--perf FILE]   (records a perf profile of the service while publishing)
//            [--keepalive]   (gateway.keepAlive on)
//            [--concurrency N] (gateway.concurrency)
//            [--delay-ms D]  (the sink answers each request D ms after it arrived, as a
//                             remote endpoint does; requests wait side by side)
//            [--tls CERT KEY CA] (the sink serves HTTPS with CERT/KEY for "localhost";
//                             the service trusts CA through CURL_CA_BUNDLE)
//            [--spool]       (delivery.mode=spool; MQTT messages are published with QoS 1)
//            [--outage]      (with --spool: the sink answers 503 while publishing, then 200;
//                             prints the spool's size on disk, the drain rate and the memory)
//            [--node-prefix P] (node uids P0, P1, ...; default "bench-node-": two drivers with
//                             their own prefixes share one broker, e.g. to run two builds side
//                             by side, E2E_GATEWAY_BIN naming the other one)
// Broker addresses come from scripts/servers.sh (TEST_* variables).
#include <utility>  // Boost 1.74 Asio uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver_util.h"
#include "e2e/harness.h"
#include "service/mq/mqtt/client.h"
#include "service/mq/rabbit/connection.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::system_clock;

namespace {

using e2e::Arg;
using e2e::NowMicros;

// Records arrival latency of every request whose body carries "t0":<µs>.
struct Sink {
  // Guards latencies_us alone: the server thread appends to it while main clears and copies it.
  // The counters and the status are atomics, so main can poll them without the lock.
  std::mutex mu;
  std::vector<int64_t> latencies_us;
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> bytes{0};
  // Kept apart from requests, which also counts those answered 503, so that an outage run can tell
  // what was accepted from what was merely tried.
  std::atomic<int64_t> ok{0};  // answered 200
  std::atomic<int> status{200};
  // A plain value read on the server thread, so it has to be set before the SinkServer is
  // constructed and left alone afterwards.
  std::chrono::milliseconds delay{0};

  // Runs as soon as a request is read, before any configured delay, so the delay of this answer is
  // not part of the latency. The first "t0": in the body is the one used: a body holding several
  // messages adds one latency, and a body without it counts in requests and bytes alone. The 5
  // skips the characters of "t0": itself. With t0 = 1000000 and a clock of 1002500 the entry is
  // 2500 µs.
  void Record(const std::string& body) {
    ++requests;
    bytes += static_cast<int64_t>(body.size());
    auto at = body.find("\"t0\":");
    if (at == std::string::npos) return;
    int64_t t0 = std::strtoll(body.c_str() + at + 5, nullptr, 10);
    int64_t lat = NowMicros() - t0;
    std::lock_guard lock(mu);
    latencies_us.push_back(lat);
  }
};

// A loopback HTTP (or HTTPS) server answering 200 "ok" to everything, one
// thread.
class SinkServer {
 public:
  // Port 0 lets the kernel pick a free port, which port() then reports. The first accept is queued
  // before the thread starts, because run() returns at once when it finds no work. Both sink and
  // tls are borrowed and have to outlive the server.
  explicit SinkServer(Sink& sink, asio::ssl::context* tls = nullptr)
      : sink_(sink), tls_(tls), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.listen(4096);
    Accept();
    thread_ = std::jthread([this] { io_.run(); });
  }
  // Asks the loop to stop; the join follows when thread_ is destroyed, which happens before the
  // other members go because it is declared last.
  ~SinkServer() {
    io_.stop();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // One client connection over a plain or a TLS stream. It cycles through Read and Answer with one
  // operation outstanding at a time, and the shared_ptr held by the pending handler keeps it
  // alive. When a handler returns without starting another operation, the connection is destroyed
  // and its socket closed.
  template <class Stream>
  struct Conn : std::enable_shared_from_this<Conn<Stream>> {
    template <class... A>
    Conn(Sink& sink, A&&... a) : stream(std::forward<A>(a)...), sink(sink) {}
    Stream stream;
    Sink& sink;
    // Lives as long as the connection, since a read may take in bytes of the following request,
    // which the next Read has to find here.
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    std::optional<asio::steady_timer> timer;
    void Read() {
      // Clears the previous request so that its fields and body don't carry into the next one on a
      // kept-alive connection.
      req = {};
      http::async_read(stream, buf, req, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->sink.Record(self->req.body());
        if (self->sink.delay.count() == 0) return self->Answer();
        // Waiting on a timer rather than sleeping leaves the single thread free, so the delays of
        // several connections overlap: ten requests arriving together with a 20 ms delay are
        // answered after about 20 ms, not 200.
        self->timer.emplace(self->stream.get_executor(), self->sink.delay);
        self->timer->async_wait([self](beast::error_code) { self->Answer(); });
      });
    }
    // Takes the status at the time of answering, so a request held back by the delay gets the one
    // in force when the delay ends. ok goes up before the write, hence it counts answers begun,
    // not answers the peer has received.
    void Answer() {
      const int status = sink.status.load();
      if (status == 200) ++sink.ok;
      // The response is a member because async_write merely refers to it, and it has to exist
      // until the handler runs.
      res = http::response<http::string_body>(static_cast<http::status>(status), req.version());
      res.set(http::field::content_type, "text/plain");
      res.body() = "ok";
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it has to come after the body is set.
      res.prepare_payload();
      http::async_write(stream, res, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (!ec && self->res.keep_alive()) self->Read();
      });
    }
  };
  using Plain = Conn<asio::ip::tcp::socket>;
  using Tls = Conn<beast::ssl_stream<asio::ip::tcp::socket>>;

  // Handles one connection and then queues itself again, also after an error, so the loop has work
  // until it is stopped.
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, asio::ip::tcp::socket s) {
      if (!ec && !tls_) std::make_shared<Plain>(sink_, std::move(s))->Read();
      if (!ec && tls_) {
        auto c = std::make_shared<Tls>(sink_, std::move(s), *tls_);
        // An asynchronous handshake keeps a slow client from holding up the other connections on
        // this thread. The handler's copy of c keeps the stream alive; a failed handshake drops
        // it, which closes the socket.
        c->stream.async_handshake(asio::ssl::stream_base::server, [c](beast::error_code hec) {
          if (!hec) c->Read();
        });
      }
      Accept();
    });
  }
  Sink& sink_;
  asio::ssl::context* tls_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::jthread thread_;
};

// The process's thread count (/proc/PID/status), 0 when unreadable.
int Threads(pid_t pid) {
  const std::string status = e2e::ReadFile(fmt::format("/proc/{}/status", pid));
  // The leading newline ties the match to the start of a line, and the 9 skips "\nThreads:" to
  // reach the number.
  const auto at = status.find("\nThreads:");
  return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 9);
}

// Context switches of the process's live threads, voluntary or not: each
// one a thread put to sleep and woken again, which costs more than most of
// what a message needs.
int64_t ContextSwitches(pid_t pid) {
  // Sums over /proc/PID/task, because the process's own status file gives these counts for its
  // main thread alone. A directory that can't be opened gives 0.
  int64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const std::string status = e2e::ReadFile(task.path().string() + "/status");
    // The newline in front keeps the first key from matching inside the nonvoluntary line.
    for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
      const auto at = status.find(key);
      if (at != std::string::npos) total += std::atoll(status.c_str() + at + std::strlen(key));
    }
  }
  return total;
}

// Picks the value at index p times the size, rounded down and capped at the last one: for 250
// values, p = 0.99 gives 247.5 and so index 247. nth_element is cheaper than a full sort but
// reorders the caller's vector, which later calls on it tolerate. An empty vector gives 0.
int64_t Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bus = Arg(argc, argv, "bus", "mqtt");
  const int nodes = std::stoi(Arg(argc, argv, "nodes", "100"));
  const int rate = std::stoi(Arg(argc, argv, "rate", "1000"));
  const int seconds = std::stoi(Arg(argc, argv, "seconds", "10"));
  const int gateways = std::stoi(Arg(argc, argv, "gateways", "1"));
  const std::string mode = Arg(argc, argv, "mode", "realData");
  const int tags = std::stoi(Arg(argc, argv, "tags", "1"));
  const int interval = std::stoi(Arg(argc, argv, "interval", "1"));
  const std::string perf_file = Arg(argc, argv, "perf", "");
  const std::string node_prefix = Arg(argc, argv, "node-prefix", "bench-node-");

  const bool keepalive = std::find(argv, argv + argc, std::string("--keepalive")) != argv + argc;
  const bool spool = std::find(argv, argv + argc, std::string("--spool")) != argv + argc;
  const bool outage = spool && std::find(argv, argv + argc, std::string("--outage")) != argv + argc;
  const int concurrency = std::stoi(Arg(argc, argv, "concurrency", "1"));
  const int delay_ms = std::stoi(Arg(argc, argv, "delay-ms", "0"));
  std::optional<asio::ssl::context> tls;
  std::string scheme_host = "http://127.0.0.1";
  for (int i = 1; i + 3 < argc; ++i) {
    if (std::string(argv[i]) != "--tls") continue;
    tls.emplace(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(argv[i + 1]);
    tls->use_private_key_file(argv[i + 2], asio::ssl::context::pem);
    setenv("CURL_CA_BUNDLE", argv[i + 3], 1);  // inherited by the service
    scheme_host = "https://localhost";
  }

  Sink sink;
  sink.delay = std::chrono::milliseconds(delay_ms);
  SinkServer server(sink, tls ? &*tls : nullptr);
  const std::string dir = e2e::TempDir();

  std::vector<std::string> uids;
  for (int i = 0; i < nodes; ++i) uids.push_back(fmt::format("{}{}", node_prefix, i));
  std::string records = "[";
  for (int g = 0; g < gateways; ++g) {
    if (g) records += ",";
    records += e2e::GatewayRecord(fmt::format("bench-gw-{}", g),
                                  fmt::format("{}:{}/g{}", scheme_host, server.port(), g), uids,
                                  mode == "realData" ? "realData" : "", interval);
  }
  records += "]";
  e2e::WriteFile(dir + "/records.json", records);

  // The service and its platform.
  std::map<std::string, std::map<std::string, std::string>> settings = {{"log", {{"level", "error"}}}};
  if (keepalive) settings["gateway"]["keepAlive"] = "true";
  if (concurrency != 1) settings["gateway"]["concurrency"] = std::to_string(concurrency);
  if (spool) settings["delivery"] = {{"mode", "spool"}, {"dir", dir + "/spool"}};
  std::function<void(const std::string&, const std::string&)> publish;
  int64_t publish_errors = 0;  // refused by the client or the broker: never sent
  std::shared_ptr<service::mq::mqtt::MqttClient> mqtt;
  std::shared_ptr<service::mq::rabbit::AmqpConnection> amqp;
  std::shared_ptr<service::mq::rabbit::AmqpChannel> ch;
  if (bus == "rabbit") {
    const char* port = std::getenv("TEST_RABBIT_PORT");
    if (!port) return fmt::print(stderr, "no RabbitMQ (run through scripts/servers.sh)\n"), 2;
    settings["data"] = {{"action", "rabbit"}};
    settings["rabbit"] = {{"enable", "true"}, {"host", "127.0.0.1"}, {"port", port},
                          {"username", std::getenv("TEST_RABBIT_USER")},
                          {"password", std::getenv("TEST_RABBIT_PASS")}};
    service::mq::rabbit::ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = std::atoi(port);
    o.username = std::getenv("TEST_RABBIT_USER");
    o.password = std::getenv("TEST_RABBIT_PASS");
    auto c = service::mq::rabbit::AmqpConnection::Dial(o);
    if (!c) return fmt::print(stderr, "amqp: {}\n", c.error().text()), 2;
    amqp = *c;
    ch = *amqp->OpenChannel();
    ch->ExchangeDeclare("data", "topic", true, false, false);
    publish = [&](const std::string& uid, const std::string& p) {
      ch->Publish("data", "data." + uid, false, false, {"text/plain", 1}, p);
    };
  } else {
    const char* port = std::getenv("TEST_MQTT_PORT");
    if (!port) return fmt::print(stderr, "no MQTT broker (run through scripts/servers.sh)\n"), 2;
    settings["data"] = {{"action", "mqtt"}};
    settings["mqtt"] = {{"enable", "true"}, {"host", "127.0.0.1"}, {"port", port},
                        {"clientId", fmt::format("bench-service-{}", getpid())}};
    service::mq::mqtt::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = std::atoi(port);
    o.client_id = fmt::format("bench-{}", getpid());
    auto c = service::mq::mqtt::MqttClient::Connect(o, nullptr);
    if (!c) return fmt::print(stderr, "mqtt: {}\n", c.error().text()), 2;
    mqtt = *c;
    const int qos = spool ? 1 : 0;
    publish = [&, qos](const std::string& uid, const std::string& p) {
      if (mqtt->Publish("data/" + uid, p, qos)) ++publish_errors;
    };
  }
  e2e::Platform platform(dir, records);
  e2e::Service svc(dir, platform.port(), settings);

  auto payload = [&](int64_t t0) {
    std::string fields = fmt::format("\"t0\":{}", t0);
    for (int t = 1; t < tags; ++t) fields += fmt::format(",\"tag{}\":{}", t, t0 % 1000 + t);
    return fmt::format(R"({{"modelId":"bench","nodeId":"n","fields":{{{}}},"time":{}}})", fields, t0 / 1000);
  };

  // Wait until every node is forwarded: publish to each until something arrives.
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (sink.requests == 0 && std::chrono::steady_clock::now() < ready_by && svc.process().running()) {
    publish(uids.back(), payload(NowMicros()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (sink.requests == 0) {
    fmt::print(stderr, "the service did not forward anything; its output:\n{}\n", svc.Log());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  {
    std::lock_guard lock(sink.mu);
    sink.latencies_us.clear();
  }
  const int64_t req0 = sink.requests, bytes0 = sink.bytes, ok0 = sink.ok;
  if (outage) sink.status = 503;
  const int threads_idle = Threads(svc.process().pid());
  const e2e::ProcStats s0 = e2e::ReadProcStats(svc.process().pid());
  const int64_t switches0 = ContextSwitches(svc.process().pid());
  std::optional<e2e::Process> perf;
  if (!perf_file.empty()) {
    perf.emplace(std::vector<std::string>{"perf", "record", "-F", "999", "-g", "-o", perf_file, "-p",
                                          std::to_string(svc.process().pid())},
                 perf_file + ".log");
  }

  // Publish at a fixed total rate, in 1 ms slots, round-robin over the nodes.
  int64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  size_t next = 0;
  for (auto slot = start; slot < end; slot += std::chrono::milliseconds(1)) {
    std::this_thread::sleep_until(slot);
    const int64_t due = static_cast<int64_t>(
        static_cast<double>(rate) * std::chrono::duration<double>(slot - start + std::chrono::milliseconds(1)).count());
    for (; sent < due; ++sent) {
      publish(uids[next], payload(NowMicros()));
      next = (next + 1) % uids.size();
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int threads_under_load = Threads(svc.process().pid());
  if (perf) {
    ::kill(perf->pid(), SIGINT);  // perf writes its file on SIGINT
    perf->WaitExit(std::chrono::seconds(30));
  }
  if (outage) {
    // Everything published waits in the spool; then the endpoint comes back.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const e2e::ProcStats during = e2e::ReadProcStats(svc.process().pid());
    fmt::print("outage: {} published ({} refused); spool on disk {} KiB; RSS {:.1f} MB (peak {:.1f} MB)\n", sent, publish_errors,
               e2e::DirKiB(dir + "/spool"), static_cast<double>(during.rss_kb) / 1024.0,
               static_cast<double>(during.peak_rss_kb) / 1024.0);
    sink.status = 200;
    const auto back = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> first;
    int64_t last = sink.ok;
    auto quiet = std::chrono::steady_clock::now();
    // Drained when everything arrived, or nothing came for the longest backoff.
    auto shown = back;
    while (sink.ok - ok0 < sent && std::chrono::steady_clock::now() - quiet < std::chrono::seconds(80)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (std::chrono::steady_clock::now() - shown >= std::chrono::seconds(10)) {
        shown = std::chrono::steady_clock::now();
        fmt::print("  drain: {} delivered after {:.0f}s\n", sink.ok - ok0,
                   std::chrono::duration<double>(shown - back).count());
      }
      if (sink.ok != last) {
        if (!first) first = std::chrono::steady_clock::now();
        last = sink.ok;
        quiet = std::chrono::steady_clock::now();
      }
    }
    const auto drained = std::chrono::steady_clock::now();
    const auto status = e2e::Http("GET", fmt::format("http://127.0.0.1:{}/gatewayHttpclient/status.json",
                                                     svc.management_port()));
    const auto at = status.body.find("\"spool\":");
    if (at != std::string::npos) fmt::print("  spool figures: {}\n", status.body.substr(at, status.body.find('}', at) - at + 1));
    const e2e::ProcStats after = e2e::ReadProcStats(svc.process().pid());
    const double secs = std::chrono::duration<double>(drained - first.value_or(back)).count();
    fmt::print("drain: {} of {} delivered, first {:.1f}s after the endpoint came back, then {:.0f}/s; "
               "spool on disk after {} KiB; RSS {:.1f} MB (peak {:.1f} MB)\n",
               sink.ok - ok0, sent,
               std::chrono::duration<double>(first.value_or(back) - back).count(),
               static_cast<double>(sink.ok - ok0) / std::max(secs, 1e-3),
               e2e::DirKiB(dir + "/spool"),
               static_cast<double>(after.rss_kb) / 1024.0, static_cast<double>(after.peak_rss_kb) / 1024.0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(std::max(2, interval + 1)));  // let the tail arrive
  const e2e::ProcStats s1 = e2e::ReadProcStats(svc.process().pid());
  const int64_t switches = ContextSwitches(svc.process().pid()) - switches0;
  const int threads_load = threads_under_load;
  const int64_t delivered = sink.requests - req0;

  std::vector<int64_t> lat;
  {
    std::lock_guard lock(sink.mu);
    lat = sink.latencies_us;
  }
  const double cpu = s1.cpu_seconds - s0.cpu_seconds;
  fmt::print(
      "bus={} mode={} nodes={} tags={} gateways={} {}{} rate={}/s: published {} in {:.1f}s; "
      "delivered {} requests ({:.0f}/s, {:.1f} MB/s); latency p50 {:.2f} ms p99 {:.2f} ms; "
      "service CPU {:.1f} us/message, {:.1f} us/delivered ({:.0f}% of a core); peak RSS {:.1f} MB (now {:.1f} MB); "
      "threads {} idle, {} under load; {:.2f} context switches/message\n",
      bus, mode, nodes, tags, gateways, tls ? "https" : "http",
      (keepalive ? std::string(" keepalive") : std::string()) + (spool ? " spool" : "") +
          (concurrency != 1 ? fmt::format(" concurrency={}", concurrency) : std::string()) +
          (delay_ms ? fmt::format(" endpoint-delay={}ms", delay_ms) : std::string()),
      rate,
      sent, elapsed, delivered,
      static_cast<double>(delivered) / elapsed, static_cast<double>(sink.bytes - bytes0) / elapsed / 1e6,
      static_cast<double>(Percentile(lat, 0.50)) / 1000.0, static_cast<double>(Percentile(lat, 0.99)) / 1000.0,
      sent ? cpu / static_cast<double>(sent) * 1e6 : 0.0,
      delivered ? cpu / static_cast<double>(delivered) * 1e6 : 0.0, cpu / elapsed * 100,
      static_cast<double>(s1.peak_rss_kb) / 1024.0, static_cast<double>(s1.rss_kb) / 1024.0,
      threads_idle, threads_load,
      sent ? static_cast<double>(switches) / static_cast<double>(sent) : 0.0);
  return svc.process().running() ? 0 : 1;
}
