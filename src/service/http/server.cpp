#include "service/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "service/http/address.h"
#include "service/http/body_budget.h"
#include "service/http/log.h"
#include "service/http/task_pool.h"

namespace service::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  out.append(path);
  return out;
}

HandlerFunc Wrap(HandlerFunc handler, const std::vector<Middleware>& middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

// Used until the application installs its own.
void DefaultErrorHandler(const Outcome& error, Exchange& x) {
  auto& res = x.response();
  if (res.committed()) return;
  int code = 500;
  std::string message = "Internal Server Error";
  if (const auto* he = error.As<HttpError>()) code = he->code(), message = he->message();
  res.String(code, message);
}

}  // namespace

class Session;

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : options(o),
        bodies(o.max_buffered_bytes),
        workers(TaskPool::Options{std::max<size_t>(1, o.max_connections),
                                  static_cast<size_t>(std::max(0, o.idle_workers)), std::chrono::seconds(30)}) {}

  ServerOptions options;
  // Outlives the sessions and the request threads that hold charges on it.
  BodyBudget bodies;
  Router router;
  std::mutex chain_mu;
  std::vector<Middleware> middleware;
  std::shared_ptr<const HandlerFunc> chain;
  std::vector<Middleware> refusal_middleware;
  ErrorHandler error_handler = DefaultErrorHandler;

  // Declared before the I/O objects: sessions still queued there unregister
  // themselves when those are destroyed.
  mutable std::mutex sessions_mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool closed = false;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  TaskPool workers;
  std::vector<std::jthread> io_threads;

  Outcome Dispatch(Exchange& x) {
    auto& req = x.request();
    auto match = router.Find(req.method, req.path);
    if (match.handler == nullptr) return HttpError(match.error_status);
    req.route = std::move(match.route);
    req.params = std::move(match.params);
    return (*match.handler)(x);
  }

  void RebuildChains() {
    HandlerFunc dispatch = [this](Exchange& x) { return Dispatch(x); };
    chain = std::make_shared<const HandlerFunc>(Wrap(std::move(dispatch), middleware));
  }

  Response Run(const HandlerFunc& c, Request request) {
    Response response;
    Exchange x(request, response, error_handler);
    Outcome outcome;
    try {
      outcome = c(x);
    } catch (const std::exception& e) {
      outcome = Outcome(service::Error(e.what()));
    } catch (...) {
      outcome = Outcome(service::Error("unknown exception"));
    }
    if (outcome) {
      try {
        x.HandleError(outcome);
      } catch (...) {
        log::Error("error handler failed");
      }
    }
    return response;
  }

  Response Handle(Request request) {
    std::shared_ptr<const HandlerFunc> c;
    {
      std::lock_guard lock(chain_mu);
      c = chain;
    }
    return Run(*c, std::move(request));
  }

  Response Refuse(Request request, int status) {
    std::vector<Middleware> m;
    {
      std::lock_guard lock(chain_mu);
      m = refusal_middleware;
    }
    // Refusals are rare: their chain is made for each. It reaches no route.
    HandlerFunc refuse = [status](Exchange&) -> Outcome { return HttpError(status); };
    Response out = Run(Wrap(std::move(refuse), m), std::move(request));
    out.headers().Set("Connection", "close");
    return out;
  }

  bool Admit(Session* s, std::weak_ptr<Session> weak) {
    std::lock_guard lock(sessions_mu);
    if (sessions.size() >= options.max_connections) return false;
    sessions[s] = std::move(weak);
    return true;
  }

  void Accept();
};

namespace {

using WireResponse = bhttp::response<bhttp::string_body>;

std::shared_ptr<WireResponse> ToWire(Response& out, unsigned version, bool keep_alive, bool head) {
  auto res = std::make_shared<WireResponse>(static_cast<bhttp::status>(out.status()), version);
  for (const auto& [k, v] : out.headers().fields()) res->insert(k, v);
  res->keep_alive(keep_alive);
  const int status = out.status();
  if (status < 200 || status == 204 || status == 304) {
    // These replies have no body and no length.
    res->erase(bhttp::field::content_length);
  } else {
    if (!head) res->body() = std::move(out.mutable_body());
    res->prepare_payload();
  }
  return res;
}

}  // namespace

// One connection. Its I/O and its timer run on the connection's strand; the
// handler runs on a request thread and hands the reply back to the strand.
class Session : public std::enable_shared_from_this<Session> {
  using Clock = asio::steady_timer::clock_type;

 public:
  Session(tcp::socket socket, Server::Impl& server)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        server_(server),
        // The parser keeps unfinished lines (request line, header fields,
        // chunk-size lines with their extensions, trailers) in this buffer:
        // its cap bounds all of them by the header limit.
        buffer_(std::max<size_t>(server.options.header_limit, 1)),
        on_chunk_header_([this](uint64_t size, beast::string_view, beast::error_code& ec) {
          OnChunkHeader(size, ec);
        }) {}

  ~Session() {
    std::lock_guard lock(server_.sessions_mu);
    server_.sessions.erase(this);
  }

  auto Executor() { return socket_.get_executor(); }

  void Start() {
    boost::system::error_code ec;
    // Replies go out in one write; do not hold them back for the peer's ACK.
    socket_.set_option(tcp::no_delay(true), ec);
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = JoinHostPort(ep.address().to_string(), ep.port());
    ReadHead();
  }

  // Called only when no I/O thread runs.
  void ForceClose() {
    boost::system::error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  enum class Phase { kIdle, kHead, kBody, kHandling, kWriting };

  // Each phase has a deadline; one timer wait at a time serves them all.
  // Moving the deadline later costs nothing (the wait, when it ends, waits
  // again for the deadline then in force); only an earlier deadline re-arms
  // the timer. So a busy kept-alive connection touches the timer about once
  // per read_header_timeout rather than several times per request.
  void Arm(Phase phase, std::chrono::milliseconds limit) {
    phase_ = phase;
    timed_out_ = false;
    deadline_ = Clock::now() + limit;
    if (!timer_waiting_ || deadline_ < timer_.expiry()) Wait();
  }

  // No deadline in this phase; a wait under way finds nothing to do.
  void Disarm(Phase phase) {
    phase_ = phase;
    deadline_ = Clock::time_point::max();
  }

  void Wait() {
    // The generation tells the current wait from one it replaced whose
    // handler was already queued when the expiry changed.
    const uint64_t gen = ++timer_gen_;
    timer_waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (self->timer_gen_ != gen) return;
      self->timer_waiting_ = false;
      if (ec || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) return self->Wait();
      self->timed_out_ = true;
      // A reply not taken ends the connection; a read gives way to a refusal.
      if (self->phase_ == Phase::kWriting) return self->Shutdown();
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void NewParser() {
    parser_.emplace();
    parser_->body_limit(server_.options.body_limit);
    parser_->header_limit(server_.options.header_limit);
    parser_->on_chunk_header(on_chunk_header_);
    charge_ = std::make_shared<BodyBudget::Charge>(server_.bodies);
  }

  // Before a chunk's data arrives: room for it is charged to the server's
  // body budget, then made in the body, so the body never grows uncharged.
  // The chunk is already within the body limit (the parser checks that).
  void OnChunkHeader(uint64_t size, beast::error_code& ec) {
    auto& body = parser_->get().body();
    const uint64_t needed = body.size() + size;
    if (needed <= body.capacity()) return;
    // A string grows to at least twice its capacity.
    const uint64_t grown = std::max<uint64_t>(needed, 2 * uint64_t{body.capacity()});
    if (!charge_->Resize(std::max(grown, charge_->bytes()))) {
      over_budget_ = true;
      ec = asio::error::no_buffer_space;
      return;
    }
    body.reserve(needed);
    if (body.capacity() < charge_->bytes()) charge_->Resize(body.capacity());
  }

  // A kept-alive connection: wait for the next request's first byte.
  void WaitNext() {
    NewParser();
    if (buffer_.size() > 0) return ReadHead();  // pipelined
    // A large head left a large buffer behind; an idle connection keeps little.
    if (buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
    Arm(Phase::kIdle, server_.options.idle_timeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->OnReadError(ec);
      self->ReadHead();
    });
  }

  void ReadHead() {
    if (!parser_) NewParser();
    Arm(Phase::kHead, server_.options.read_header_timeout);
    bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->OnReadError(ec);
      if (self->parser_->is_done()) return self->Dispatch();
      // The body of a known length is made in one piece as it starts: the
      // budget must have room for it before any of it is read.
      if (auto length = self->parser_->content_length(); length && !self->charge_->Resize(*length))
        return self->Refuse(503);
      self->Arm(Phase::kBody, self->server_.options.read_timeout);
      bhttp::async_read(self->socket_, self->buffer_, *self->parser_, [self](beast::error_code ec, size_t) {
        if (ec) return self->OnReadError(ec);
        self->Dispatch();
      });
    });
  }

  void OnReadError(beast::error_code ec) {
    if (over_budget_) return Refuse(503);
    if (timed_out_) {
      // Nothing of a request came: close quietly, as for an idle connection.
      if (phase_ == Phase::kIdle || (phase_ == Phase::kHead && !parser_->got_some() && buffer_.size() == 0))
        return Shutdown();
      return Refuse(408);
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted) return Shutdown();
    // A line or trailer section that filled the read buffer ends as
    // buffer_overflow, among the other malformed requests (400).
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return Refuse(ec == bhttp::error::body_limit ? 413 : ec == bhttp::error::header_limit ? 431 : 400);
    }
    Shutdown();
  }

  // Answers the request the server would not read to its end; the
  // connection closes after the reply.
  void Refuse(int status) {
    Request req;
    unsigned version = 11;
    if (parser_ && parser_->is_header_done()) {
      const auto& h = parser_->get();
      req = RequestFrom(h);
      version = h.version();
    }
    // What was read of the body goes now, not with the connection.
    parser_.reset();
    charge_.reset();
    keep_alive_ = false;
    Disarm(Phase::kWriting);
    const bool head = req.method == "HEAD";
    Response out = server_.Refuse(std::move(req), status);
    Write(ToWire(out, version, false, head));
  }

  template <class Message>
  Request RequestFrom(const Message& msg) {
    std::string_view target(msg.target().data(), msg.target().size());
    Request req = Request::Make(std::string(msg.method_string()), target);
    for (const auto& f : msg)
      req.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                      std::string_view(f.value().data(), f.value().size()));
    req.remote_address = remote_;
    return req;
  }

  void Dispatch() {
    Disarm(Phase::kHandling);
    auto msg = parser_->release();
    parser_.reset();
    keep_alive_ = msg.keep_alive();
    Request req = RequestFrom(msg);
    req.body = std::move(msg.body());
    bool head = msg.method() == bhttp::verb::head;
    unsigned version = msg.version();
    // The body stays charged until its handler is done with it.
    server_.workers.Post([self = shared_from_this(), req = std::move(req), head, version,
                          charge = std::move(charge_)]() mutable {
      Response out = self->server_.Handle(std::move(req));
      charge.reset();
      auto res = ToWire(out, version, self->keep_alive_, head);
      asio::post(self->socket_.get_executor(), [self, res]() mutable { self->Write(std::move(res)); });
    });
  }

  void Write(std::shared_ptr<WireResponse> res) {
    response_ = std::move(res);
    Arm(Phase::kWriting, server_.options.write_timeout);
    bhttp::async_write(socket_, *response_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->Disarm(Phase::kIdle);
      if (ec) {
        if (ec != asio::error::operation_aborted && !self->timed_out_) log::Error("send reply: " + ec.message());
        return self->Shutdown();
      }
      self->response_.reset();
      if (!self->keep_alive_) return self->Shutdown();
      self->WaitNext();
    });
  }

  void Shutdown() {
    boost::system::error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  static constexpr size_t kIdleBufferBytes = 64 << 10;

  tcp::socket socket_;
  asio::steady_timer timer_;
  Server::Impl& server_;
  beast::flat_buffer buffer_;
  // The parser keeps a reference to this callback.
  std::function<void(uint64_t, beast::string_view, beast::error_code&)> on_chunk_header_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // The current request's share of the server's body budget.
  std::shared_ptr<BodyBudget::Charge> charge_;
  bool over_budget_ = false;
  std::shared_ptr<WireResponse> response_;
  std::string remote_;
  Phase phase_ = Phase::kHead;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timer_waiting_ = false;
  uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
  bool keep_alive_ = true;
};

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { Accept(); });
      return;
    }
    auto session = std::make_shared<Session>(std::move(socket), *this);
    // Past the connection cap the new one closes at once: the process keeps
    // its descriptors for the endpoints and the buses.
    if (Admit(session.get(), session)) {
      asio::dispatch(session->Executor(), [session] { session->Start(); });
    }
    Accept();
  });
}

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> middleware) const {
  std::vector<Middleware> all = middleware_;
  all.insert(all.end(), middleware.begin(), middleware.end());
  return RouteGroup(*server_, JoinPath(prefix_, prefix), std::move(all));
}

void RouteGroup::Add(std::string method, std::string_view path, HandlerFunc handler) {
  server_->Add(std::move(method), JoinPath(prefix_, path), Wrap(std::move(handler), middleware_));
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(options)) { impl_->RebuildChains(); }

Server::~Server() {
  Close();
  impl_->workers.Join();
}

void Server::Use(Middleware m) {
  std::lock_guard lock(impl_->chain_mu);
  impl_->middleware.push_back(std::move(m));
  impl_->RebuildChains();
}

void Server::UseForRefusals(Middleware m) {
  std::lock_guard lock(impl_->chain_mu);
  impl_->refusal_middleware.push_back(std::move(m));
  impl_->RebuildChains();
}

void Server::SetErrorHandler(ErrorHandler handler) { impl_->error_handler = std::move(handler); }

RouteGroup Server::Group(std::string_view prefix, std::vector<Middleware> middleware) {
  return RouteGroup(*this, std::string(prefix), std::move(middleware));
}

void Server::Add(std::string method, std::string_view path, HandlerFunc handler) {
  impl_->router.Add(std::move(method), std::string(path), std::move(handler));
}

Response Server::ServeRequest(Request request) { return impl_->Handle(std::move(request)); }

size_t Server::Connections() const {
  std::lock_guard lock(impl_->sessions_mu);
  return impl_->sessions.size();
}

uint64_t Server::BufferedBytes() const { return impl_->bodies.used(); }

Error Server::Listen(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Error("listen tcp " + std::string(address) + ": " + hp.error().text());
  auto fail = [&](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    return Error("listen tcp " + std::string(address) + ": " + ec.message());
  };
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (hp->host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), hp->port);
  } else {
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(ip, hp->port);
    } else {
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(hp->host, std::to_string(hp->port), ec);
      if (ec) return fail(ec);
      if (results.empty()) return fail(asio::error::host_not_found);
      endpoint = *results.begin();
    }
  }
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (ec && hp->host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), hp->port);
    ec.clear();
    impl_->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(ec);
  if (hp->host.empty() && endpoint.protocol() == tcp::v6()) impl_->acceptor.set_option(asio::ip::v6_only(false), ec);
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl_->acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return {};
}

int Server::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Error Server::Serve() {
  {
    std::lock_guard lock(impl_->state_mu);
    if (impl_->closed) return {};
    if (!impl_->acceptor.is_open()) return Error("http: Server.Serve called before Listen");
    impl_->Accept();
    for (int i = 0; i < std::max(1, impl_->options.io_threads); ++i)
      impl_->io_threads.emplace_back([this] { impl_->ioc.run(); });
  }
  std::unique_lock lock(impl_->state_mu);
  impl_->state_cv.wait(lock, [this] { return impl_->closed; });
  return {};
}

Error Server::ListenAndServe(std::string_view address) {
  if (auto err = Listen(address)) return err;
  return Serve();
}

Error Server::Close() {
  std::lock_guard lock(impl_->state_mu);
  if (impl_->closed) return {};
  impl_->closed = true;
  impl_->ioc.stop();
  impl_->io_threads.clear();  // joins
  // No I/O thread runs now: the sockets can be closed from here.
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard slock(impl_->sessions_mu);
    for (auto& [ptr, weak] : impl_->sessions)
      if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  for (auto& s : open) s->ForceClose();
  open.clear();
  impl_->state_cv.notify_all();
  impl_->workers.Stop();
  if (ec) return Error(ec.message());
  return {};
}

}  // namespace service::http
