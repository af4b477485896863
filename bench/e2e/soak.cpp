// Fault and soak benchmark of the whole service: N nodes publish at a fixed
// total rate on MQTT, and five gateways list all of them:
//   healthy   realData, answered at once          (delivered share, latency)
//   refusing  realData, nothing listens            (every send fails at once)
//   slow      realData, answered after 2 s         (its queue stays full)
//   reset     realData, connections reset          (every send fails)
//   batch     every second, answered at once
// Every minute it prints one line of progress; at the end the figures: the
// healthy gateway's delivered share and p50/p99 latency, sends and drops per
// gateway, the service's CPU per published message and its resident memory
// over time (growth after the first minute).
//
//   e2e_soak --rate 2000 --seconds 1800 [--nodes 100]
// The broker comes from scripts/servers.sh (TEST_MQTT_*); scripts/soak.sh runs it.
#include <utility>  // Boost 1.74 Asio uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_util.h"
#include "e2e/harness.h"
#include "service/mq/mqtt/client.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

using e2e::Arg;
using e2e::NowMicros;

// One loopback endpoint on a thread of its own: answers 200 "ok" after a
// delay, or resets every connection it accepts. Counts requests; records
// latencies from "t0":<µs>.
class Endpoint {
 public:
  // Answer reads a request and replies after the delay; Reset closes a connection on accept
  // without reading from it, and the delay plays no part.
  enum class Mode { Answer, Reset };
  Endpoint(Mode mode, std::chrono::milliseconds delay)
      : mode_(mode), delay_(delay), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.listen(4096);
    Accept();
    thread_ = std::jthread([this] {
      // Keeps run() going even at a moment without pending operations, so that stop() in the
      // destructor is what ends the thread.
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  // Joins before the members are destroyed, since handlers on the thread use the acceptor, the
  // mutex and the latencies.
  ~Endpoint() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  int64_t requests() const { return requests_; }
  // The latencies recorded since the last call.
  std::vector<int64_t> TakeLatencies() {
    std::lock_guard lock(mu_);
    // Leaves an empty vector behind, so a latency is handed out once and the caller can add up the
    // portions without counting twice.
    return std::exchange(latencies_, {});
  }

 private:
  // Serves a single request: Read, the timer, Reply, then the end. The pending handler holds the
  // shared_ptr, and the connection closes when the last handler lets go of it.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(asio::ip::tcp::socket s, Endpoint& ep) : socket(std::move(s)), ep(ep), timer(ep.io_) {}
    asio::ip::tcp::socket socket;
    Endpoint& ep;
    asio::steady_timer timer;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    void Read() {
      http::async_read(socket, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->ep.Record(self->req.body());
        // A delay of 0 takes the same path, the timer expiring at once. The wait doesn't occupy
        // the thread, so slow answers on several connections run side by side.
        self->timer.expires_after(self->ep.delay_);
        self->timer.async_wait([self](beast::error_code) { self->Reply(); });
      });
    }
    void Reply() {
      res = http::response<http::string_body>(http::status::ok, req.version());
      res.set(http::field::content_type, "text/plain");
      res.body() = "ok";
      // Tells the client that the connection ends here, so its next request needs a new one.
      res.keep_alive(false);
      res.prepare_payload();
      http::async_write(socket, res, [self = shared_from_this()](beast::error_code, size_t) {
        beast::error_code ignored;
        // Ends the sending side once the response is written, so the client sees an orderly close
        // after the last byte. An error is of no use here, as the connection is finished either
        // way.
        self->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      });
    }
  };

  // Counts the request even when it carries no "t0":, so requests() can exceed the number of
  // latencies. The lock covers just the vector, which main empties through TakeLatencies.
  void Record(const std::string& body) {
    ++requests_;
    auto at = body.find("\"t0\":");
    if (at == std::string::npos) return;
    const int64_t lat = NowMicros() - std::strtoll(body.c_str() + at + 5, nullptr, 10);
    std::lock_guard lock(mu_);
    latencies_.push_back(lat);
  }

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) {
        if (mode_ == Mode::Reset) {
          // In this mode requests() counts accepted connections, as no request is ever read.
          ++requests_;
          // Lingering for 0 seconds makes close() send a reset instead of the normal end of
          // connection, which is the failure this mode is there to produce.
          s.set_option(asio::socket_base::linger(true, 0));
          s.close();
        } else {
          std::make_shared<Conn>(std::move(s), *this)->Read();
        }
      }
      Accept();
    });
  }

  asio::io_context io_;
  const Mode mode_;
  const std::chrono::milliseconds delay_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int64_t> requests_{0};
  std::mutex mu_;
  std::vector<int64_t> latencies_;
  std::jthread thread_;
};

// Reads the service's log from a pipe and counts the failed sends per gateway.
class LogCounter {
 public:
  // Creates the FIFO and starts reading at once. It has to exist before the service opens its log
  // at that path, and it has to be read all the time, because a writer blocks once the pipe is
  // full.
  explicit LogCounter(const std::string& fifo) {
    ::mkfifo(fifo.c_str(), 0644);
    // The write end held here is also what the destructor uses to wake the reader.
    fd_ = ::open(fifo.c_str(), O_RDWR);  // never blocks, never sees end of file
    thread_ = std::jthread([this](std::stop_token stop) { Read(stop); });
  }
  // The stop is requested before the newline is written, so the woken reader finds it set when it
  // checks. The descriptor is closed after the join, since the reader still uses it until then.
  ~LogCounter() {
    thread_.request_stop();
    [[maybe_unused]] auto n = ::write(fd_, "\n", 1);  // wakes the reader to see the stop
    thread_.join();
    ::close(fd_);
  }
  // A gateway without failures so far gets an entry of 0 through operator[], which is why this
  // isn't const.
  int64_t Failures(const std::string& gateway) {
    std::lock_guard lock(mu_);
    return failures_[gateway];
  }
  std::vector<std::string> Other() {
    std::lock_guard lock(mu_);
    return other_;
  }

 private:
  void Read(std::stop_token stop) {
    // Holds the unfinished end of a line between reads: after "a\nb" and then "c\n", the lines
    // passed on are "a" and "bc".
    std::string pending;
    char buf[65536];
    while (!stop.stop_requested()) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        // The view points into pending and is valid until the erase below, so Line has to copy
        // what it keeps.
        Line(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
    }
  }
  // Takes the gateway's name from between msg=" and the fixed phrase. With msg=" at 10 and the
  // phrase at 20, it is the 5 characters from 15 on, such as "reset". The phrase has to match the
  // service's wording byte for byte; if that changes, the failure counts stay at 0 and the lines
  // land in other_.
  void Line(std::string_view line) {
    constexpr std::string_view kFailed = " 向服务器发送数据错误: ";
    const auto msg = line.find("msg=\"");
    const auto failed = line.find(kFailed);
    std::lock_guard lock(mu_);
    if (msg != std::string_view::npos && failed != std::string_view::npos) {
      ++failures_[std::string(line.substr(msg + 5, failed - msg - 5))];
    } else if (other_.size() < 20) {
      other_.emplace_back(line);
    }
  }
  int fd_ = -1;
  std::mutex mu_;
  std::map<std::string, int64_t> failures_;
  std::vector<std::string> other_;
  std::jthread thread_;
};

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

// atof stops at the first blank, so this is the first figure in the file, the one-minute average.
double LoadAverage() {
  return std::atof(e2e::ReadFile("/proc/loadavg").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = std::stoi(Arg(argc, argv, "rate", "2000"));
  const int seconds = std::stoi(Arg(argc, argv, "seconds", "1800"));
  const int nodes = std::stoi(Arg(argc, argv, "nodes", "100"));
  const char* mqtt_port = std::getenv("TEST_MQTT_PORT");
  if (!mqtt_port) return fmt::print(stderr, "no MQTT broker (run through scripts/servers.sh)\n"), 2;

  // The endpoints are declared before the service so that they outlive it and are still there
  // while it shuts down.
  Endpoint healthy(Endpoint::Mode::Answer, std::chrono::milliseconds(0));
  Endpoint slow(Endpoint::Mode::Answer, std::chrono::milliseconds(2000));
  Endpoint reset(Endpoint::Mode::Reset, std::chrono::milliseconds(0));
  Endpoint batch(Endpoint::Mode::Answer, std::chrono::milliseconds(0));
  const int refusing_port = e2e::FreePort();  // nothing listens there

  std::vector<std::string> uids;
  for (int i = 0; i < nodes; ++i) uids.push_back(fmt::format("soak-node-{}", i));
  auto url = [](int port) { return fmt::format("http://127.0.0.1:{}/data", port); };
  const std::string records =
      "[" + e2e::GatewayRecord("healthy", url(healthy.port()), uids, "realData") + "," +
      e2e::GatewayRecord("refusing", url(refusing_port), uids, "realData") + "," +
      e2e::GatewayRecord("slow", url(slow.port()), uids, "realData") + "," +
      e2e::GatewayRecord("reset", url(reset.port()), uids, "realData") + "," +
      e2e::GatewayRecord("batch", url(batch.port()), uids, "", 1) + "]";

  const std::string dir = e2e::TempDir();
  LogCounter log(dir + "/service.log");  // the service's output goes through the counter
  e2e::Platform platform(dir, records);
  // The default log level: every failed send is a line.
  e2e::Service svc(dir, platform.port(),
                   {{"log", {{"level", "error"}}},
                    {"data", {{"action", "mqtt"}}},
                    {"mqtt", {{"enable", "true"}, {"host", "127.0.0.1"}, {"port", mqtt_port}}}});

  service::mq::mqtt::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = std::atoi(mqtt_port);
  o.client_id = fmt::format("soak-{}", getpid());
  auto client = service::mq::mqtt::MqttClient::Connect(o, nullptr);
  if (!client) return fmt::print(stderr, "mqtt: {}\n", client.error().text()), 2;
  // Stamps the time at the call. The result of Publish isn't looked at, so sent counts attempts to
  // publish.
  auto publish = [&](const std::string& uid) {
    (*client)->Publish("data/" + uid, fmt::format(R"({{"modelId":"soak","nodeId":"n","fields":{{"t0":{},"v":21.5}}}})",
                                                  NowMicros()));
  };

  // Forwarding starts once the build is through: publish until the healthy
  // endpoint has something, then let the probes settle.
  const auto ready_by = Clock::now() + std::chrono::seconds(120);
  // The healthy endpoint decides readiness; the wait also ends after 120 s or when the service
  // exits.
  while (healthy.requests() == 0 && Clock::now() < ready_by && svc.process().running()) {
    publish(uids.back());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (healthy.requests() == 0) {
    fmt::print(stderr, "the service did not forward anything\n");
    for (const auto& l : log.Other()) fmt::print(stderr, "{}\n", l);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Throws away the latencies of the probes, and the baselines below do the same for the counts,
  // so the figures start with the timed run.
  healthy.TakeLatencies();
  const int64_t base_healthy = healthy.requests(), base_slow = slow.requests(),
                base_reset = reset.requests(), base_batch = batch.requests();
  const int64_t base_refused = log.Failures("refusing"), base_reset_failed = log.Failures("reset");
  const e2e::ProcStats s0 = e2e::ReadProcStats(svc.process().pid());

  fmt::print("soak: {} nodes, {} msg/s for {} s; five gateways (healthy, refusing, slow 2 s, reset, batch 1 s)\n",
             nodes, rate, seconds);
  fmt::print("{:>6} {:>10} {:>9} {:>9} {:>9} {:>8} {:>8}\n", "minute", "published", "healthy",
             "p50 ms", "p99 ms", "RSS MB", "load");
  std::vector<int64_t> all_latencies;
  std::vector<double> rss_by_minute;
  int64_t sent = 0;
  size_t next = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto next_report = start + std::chrono::minutes(1);
  double rss_max_after_first = 0;
  // Ends early when the service dies, so the summary then covers the time up to that point.
  for (auto slot = start; slot < end && svc.process().running(); slot += std::chrono::milliseconds(1)) {
    std::this_thread::sleep_until(slot);
    // The running total due by the end of this slot, so fractions carry over: at rate 300 the
    // slots give 0.3, 0.6, 0.9 and 1.2, and the first message goes out in the fourth.
    const auto due = static_cast<int64_t>(
        static_cast<double>(rate) *
        std::chrono::duration<double>(slot - start + std::chrono::milliseconds(1)).count());
    for (; sent < due; ++sent) {
      publish(uids[next]);
      next = (next + 1) % uids.size();
    }
    // Runs inside the publishing loop; the slots that pass meanwhile are caught up afterwards. The
    // last slot starts 1 ms before end, so a minute mark that falls on end normally gets no line
    // of its own.
    if (Clock::now() >= next_report) {
      next_report += std::chrono::minutes(1);
      auto minute = healthy.TakeLatencies();
      const e2e::ProcStats s = e2e::ReadProcStats(svc.process().pid());
      const double rss_mb = static_cast<double>(s.rss_kb) / 1024.0;
      rss_by_minute.push_back(rss_mb);
      // The first minute is the reference for growth and stays out of the maximum.
      if (rss_by_minute.size() > 1) rss_max_after_first = std::max(rss_max_after_first, rss_mb);
      // Published and healthy are totals since the start, while the two latencies cover the past
      // minute alone.
      fmt::print("{:>6} {:>10} {:>9} {:>9.2f} {:>9.2f} {:>8.1f} {:>8.2f}\n", rss_by_minute.size(), sent,
                 healthy.requests() - base_healthy, Percentile(minute, 0.5), Percentile(minute, 0.99),
                 rss_mb, LoadAverage());
      std::fflush(stdout);
      all_latencies.insert(all_latencies.end(), minute.begin(), minute.end());
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the tail arrives; the slow one still has its queue
  const e2e::ProcStats s1 = e2e::ReadProcStats(svc.process().pid());
  const double rss_end_mb = static_cast<double>(s1.rss_kb) / 1024.0;
  // What came in since the last minute's report. For a run under a minute that is all of it.
  auto tail = healthy.TakeLatencies();
  all_latencies.insert(all_latencies.end(), tail.begin(), tail.end());

  const int64_t got_healthy = healthy.requests() - base_healthy;
  const int64_t got_slow = slow.requests() - base_slow;
  // Counted from the log, since no endpoint exists on that port to count anything.
  const int64_t refused = log.Failures("refusing") - base_refused;
  const int64_t resets = log.Failures("reset") - base_reset_failed;
  const double cpu = s1.cpu_seconds - s0.cpu_seconds;
  fmt::print("published {} in {:.0f} s ({:.0f}/s); service running at the end: {}\n", sent, elapsed,
             static_cast<double>(sent) / elapsed, svc.process().running() ? "yes" : "NO");
  fmt::print("healthy : delivered {} = {:.3f}% of published; latency p50 {:.2f} ms, p99 {:.2f} ms\n",
             got_healthy, 100.0 * static_cast<double>(got_healthy) / static_cast<double>(sent),
             Percentile(all_latencies, 0.5), Percentile(all_latencies, 0.99));
  // What was published but not seen as attempted: 120000 sent and 500 failed sends give 119500.
  // For the slow gateway this includes messages still in its queue.
  auto drops = [&](int64_t attempted) { return sent - attempted; };
  fmt::print("refusing: {} sends failed, {} messages dropped (not attempted)\n", refused, drops(refused));
  fmt::print("slow    : {} sends (2 s each), {} messages dropped or still queued (at most 10 + 100 ms of arrivals)\n",
             got_slow, drops(got_slow));
  fmt::print("reset   : {} sends failed ({} connections reset), {} messages dropped\n", resets,
             reset.requests() - base_reset, drops(resets));
  fmt::print("batch   : {} batches sent\n", batch.requests() - base_batch);
  // 36 s of CPU for 1200000 messages over 600 s print as 30 us per message and 6% of a core.
  fmt::print("service CPU {:.1f} us per published message ({:.0f}% of a core)\n",
             cpu / static_cast<double>(sent) * 1e6, cpu / elapsed * 100);
  // Needs at least one minute's report. Growth compares the larger of the later maximum and the
  // final value with the first: 40 MB, then at most 44 and 42 at the end, is +10.0%. With a single
  // report the end value alone decides, so the figure can be negative.
  if (!rss_by_minute.empty()) {
    const double first = rss_by_minute.front();
    fmt::print("RSS: {:.1f} MB after the first minute, at most {:.1f} MB later, {:.1f} MB at the end "
               "(growth after the first minute {:+.1f}%)\n",
               first, std::max(rss_max_after_first, first), rss_end_mb,
               100.0 * (std::max(rss_max_after_first, rss_end_mb) - first) / first);
  }
  for (const auto& l : log.Other()) fmt::print("log: {}\n", l);
  std::fflush(stdout);
  // Fails the run when the service is no longer alive, whatever the figures say.
  return svc.process().running() ? 0 : 1;
}
