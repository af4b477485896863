#pragma once
// A stand-in for the platform's services, served on a free loopback port for
// the duration of a test: it records every request and answers each with what
// the test's responder returns.
// clang-format off
// <utility> first: this Boost.Asio version uses std::exchange without it.
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
// clang-format on

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service::api::v2::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent ("/core/node/a%20b?x=1")
  std::string host;    // the Host header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of a header, or nullptr when it was not sent.
  const std::string* Header(std::string_view name) const;
  bool IsTokenExchange() const { return target.starts_with("/core/auth/token"); }
};

struct CannedReply {
  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type
  std::string body;
};

class StandInPlatform {
 public:
  using Responder = std::function<CannedReply(const SeenRequest&)>;

  // Answers {"ok":true} to everything unless given a responder.
  explicit StandInPlatform(Responder responder = nullptr);
  ~StandInPlatform();
  StandInPlatform(const StandInPlatform&) = delete;
  StandInPlatform& operator=(const StandInPlatform&) = delete;

  unsigned short port() const { return port_; }
  void SetResponder(Responder responder);
  std::vector<SeenRequest> Requests() const;
  // The requests other than token exchanges.
  std::vector<SeenRequest> ResourceRequests() const;
  int TokenExchanges() const;
  void Clear();

 private:
  void Accept();
  void Serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mu_;
  Responder responder_;
  std::vector<SeenRequest> seen_;
  std::jthread thread_;
};


}  // namespace service::api::v2::testing
