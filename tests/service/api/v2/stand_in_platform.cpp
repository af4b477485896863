#include "service/api/v2/stand_in_platform.h"

#include <strings.h>

namespace service::api::v2::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const std::string* SeenRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return &v;
  }
  return nullptr;
}

StandInPlatform::StandInPlatform(Responder responder)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      responder_(std::move(responder)) {
  port_ = acceptor_.local_endpoint().port();
  Accept();
  thread_ = std::jthread([this] { io_.run(); });
}

StandInPlatform::~StandInPlatform() {
  io_.stop();
  thread_.join();
}

void StandInPlatform::SetResponder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

std::vector<SeenRequest> StandInPlatform::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<SeenRequest> StandInPlatform::ResourceRequests() const {
  std::vector<SeenRequest> out;
  for (auto& r : Requests()) {
    if (!r.IsTokenExchange()) out.push_back(std::move(r));
  }
  return out;
}

int StandInPlatform::TokenExchanges() const {
  int n = 0;
  for (const auto& r : Requests()) n += r.IsTokenExchange() ? 1 : 0;
  return n;
}

void StandInPlatform::Clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

void StandInPlatform::Accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    Serve(std::move(socket));
    Accept();
  });
}

// One connection at a time, each request answered and the connection closed:
// the client under test opens a fresh connection per request anyway.
void StandInPlatform::Serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  beast::error_code ec;
  http::read(socket, buffer, req, ec);
  if (ec) return;

  SeenRequest seen{std::string(req.method_string()),
                   std::string(req.target()),
                   std::string(req[http::field::host]),
                   req.body(),
                   {}};
  for (const auto& field : req) {
    seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  CannedReply canned{200, "application/json", R"({"ok":true})"};
  Responder responder;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    responder = responder_;
  }
  if (responder) canned = responder(seen);

  http::response<http::string_body> res{static_cast<http::status>(canned.status), req.version()};
  if (!canned.content_type.empty()) res.set(http::field::content_type, canned.content_type);
  res.body() = canned.body;
  res.keep_alive(false);
  res.prepare_payload();
  http::write(socket, res, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace service::api::v2::testing
