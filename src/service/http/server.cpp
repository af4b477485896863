#include "service/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "service/http/address.h"
#include "service/http/log.h"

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
  explicit Impl(ServerOptions o) : options(o), workers(static_cast<size_t>(std::max(1, o.worker_threads))) {}
  ~Impl() {
    workers.stop();
    workers.join();
  }

  ServerOptions options;
  Router router;
  std::mutex chain_mu;
  std::vector<Middleware> middleware;
  std::shared_ptr<const HandlerFunc> chain;
  ErrorHandler error_handler = DefaultErrorHandler;

  // Declared before the I/O objects: sessions still queued there unregister
  // themselves when those are destroyed.
  std::mutex sessions_mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool closed = false;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::thread_pool workers;
  std::vector<std::jthread> io_threads;

  Outcome Dispatch(Exchange& x) {
    auto& req = x.request();
    auto match = router.Find(req.method, req.path);
    if (match.handler == nullptr) return HttpError(match.error_status);
    req.route = std::move(match.route);
    req.params = std::move(match.params);
    return (*match.handler)(x);
  }

  void RebuildChain() {
    HandlerFunc dispatch = [this](Exchange& x) { return Dispatch(x); };
    chain = std::make_shared<const HandlerFunc>(Wrap(std::move(dispatch), middleware));
  }

  Response Handle(Request request) {
    std::shared_ptr<const HandlerFunc> c;
    {
      std::lock_guard lock(chain_mu);
      c = chain;
    }
    Response response;
    Exchange x(request, response, error_handler);
    Outcome outcome;
    try {
      outcome = (*c)(x);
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

  void Accept();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server) : stream_(std::move(socket)), server_(server) {}

  ~Session() {
    std::lock_guard lock(server_.sessions_mu);
    server_.sessions.erase(this);
  }

  void Start() {
    {
      std::lock_guard lock(server_.sessions_mu);
      server_.sessions[this] = weak_from_this();
    }
    boost::system::error_code ec;
    // Replies go out in one write; do not hold them back for the peer's ACK.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = JoinHostPort(ep.address().to_string(), ep.port());
    Read();
  }

  // Called only when no I/O thread runs.
  void ForceClose() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(server_.options.body_limit);
    parser_->header_limit(server_.options.header_limit);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted) return Shutdown();
    if (ec) {
      // A malformed request gets a plain reply before the connection closes.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        int status = ec == bhttp::error::body_limit ? 413 : ec == bhttp::error::header_limit ? 431 : 400;
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
        res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res->set(bhttp::field::connection, "close");
        res->body() = std::to_string(status) + " " + std::string(StatusText(status));
        res->prepare_payload();
        keep_alive_ = false;
        return Write(std::move(res));
      }
      return Shutdown();
    }
    auto msg = parser_->release();
    keep_alive_ = msg.keep_alive();
    Request req;
    std::string_view target(msg.target().data(), msg.target().size());
    req = Request::Make(std::string(msg.method_string()), target, std::move(msg.body()));
    for (const auto& f : msg) req.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                                              std::string_view(f.value().data(), f.value().size()));
    req.remote_address = remote_;
    bool head = msg.method() == bhttp::verb::head;
    unsigned version = msg.version();
    asio::post(server_.workers, [self = shared_from_this(), req = std::move(req), head, version]() mutable {
      Response out = self->server_.Handle(std::move(req));
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(out.status()),
                                                                        version);
      for (const auto& [k, v] : out.headers().fields()) res->insert(k, v);
      res->keep_alive(self->keep_alive_);
      const int status = out.status();
      if (status < 200 || status == 204 || status == 304) {
        // These replies have no body and no length.
        res->erase(bhttp::field::content_length);
      } else {
        if (!head) res->body() = std::move(out.mutable_body());
        res->prepare_payload();
      }
      asio::post(self->stream_.get_executor(), [self, res]() mutable { self->Write(std::move(res)); });
    });
  }

  void Write(std::shared_ptr<bhttp::response<bhttp::string_body>> res) {
    response_ = std::move(res);
    bhttp::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        if (ec != asio::error::operation_aborted) log::Error("send reply: " + ec.message());
        return self->Shutdown();
      }
      self->response_.reset();
      if (!self->keep_alive_) return self->Shutdown();
      self->Read();
    });
  }

  void Shutdown() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  Server::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<bhttp::response<bhttp::string_body>> response_;
  std::string remote_;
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
    std::make_shared<Session>(std::move(socket), *this)->Start();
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

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(options)) { impl_->RebuildChain(); }

Server::~Server() {
  Close();
  impl_->workers.join();
}

void Server::Use(Middleware m) {
  std::lock_guard lock(impl_->chain_mu);
  impl_->middleware.push_back(std::move(m));
  impl_->RebuildChain();
}

void Server::SetErrorHandler(ErrorHandler handler) { impl_->error_handler = std::move(handler); }

RouteGroup Server::Group(std::string_view prefix, std::vector<Middleware> middleware) {
  return RouteGroup(*this, std::string(prefix), std::move(middleware));
}

void Server::Add(std::string method, std::string_view path, HandlerFunc handler) {
  impl_->router.Add(std::move(method), std::string(path), std::move(handler));
}

Response Server::ServeRequest(Request request) { return impl_->Handle(std::move(request)); }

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
  impl_->workers.stop();
  if (ec) return Error(ec.message());
  return {};
}

}  // namespace service::http
