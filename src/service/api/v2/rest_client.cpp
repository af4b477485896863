// The platform client proper: addresses, token, default headers and the five
// request operations over a Transport.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>

#include "service/api/v2/client.h"
#include "service/api/v2/reply.h"
#include "service/logger/logger.h"
#include "service/traefik/traefik.h"

namespace service::api::v2 {
namespace {

using namespace std::chrono_literals;

// The reply's "expires" figure per second of token lifetime.
constexpr int64_t kExpiresPerSecond = 10'000'000'000;
// A token is renewed once fewer than this many seconds remain.
constexpr int64_t kRenewMarginSeconds = 5;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsDecodedStatus(long status) { return status >= 200 && status <= 299 && status != 204; }

class RestClient final : public Client {
 public:
  explicit RestClient(std::shared_ptr<Transport> transport)
      : transport_(std::move(transport)),
        protocol_(traefik::Proto),
        host_(JoinHostPort(traefik::Host, traefik::Port)),
        ak_(traefik::AppKey),
        sk_(traefik::AppSecret),
        is_traefik_(traefik::Enable),
        headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}} {}

  Error Get(const Url& url, DecodeTarget* result) override {
    return Request("GET", url, nullptr, result);
  }
  Error Delete(const Url& url, DecodeTarget* result) override {
    return Request("DELETE", url, nullptr, result);
  }
  Error Post(const Url& url, const Body& data, DecodeTarget* result) override {
    return Request("POST", url, &data, result);
  }
  Error Put(const Url& url, const Body& data, DecodeTarget* result) override {
    return Request("PUT", url, &data, result);
  }
  Error Patch(const Url& url, const Body& data, DecodeTarget* result) override {
    return Request("PATCH", url, &data, result);
  }

  Url Address(Service service, std::string path, std::string raw_query) const override {
    return Url{protocol_, is_traefik_ ? host_ : std::string(DirectHost(service)), std::move(path),
               std::move(raw_query)};
  }

  Result<std::string> DriverConfig(std::string_view driverId, std::string_view serviceId) override {
    const Operation& row = OperationOf(Op::DriverConfig);
    const Url url = Address(row.service, FormatPath(row.path, {driverId, serviceId}), "");
    // No token check and no Authorization header, in either mode.
    HttpRequest request{.method = "GET",
                        .url = url.String(),
                        .headers = {{"Content-Type", "application/json"},
                                    {"Request-Type", "service"},
                                    {"Accept", "application/json"}},
                        .body = std::nullopt,
                        .timeout = 60s};
    auto reply = transport_->Send(request);
    if (!reply) return reply.error();
    if (reply->status == 200) return std::move(reply->body);
    return Error(fmt::format("请求状态:{},响应:{}", reply->status, TrimSpace(reply->body)));
  }

 private:
  Error Request(std::string method, const Url& url, const Body* data, DecodeTarget* result) {
    HttpRequest request{.method = std::move(method), .url = url.String()};
    // A body that cannot be sent fails before anything goes out, the token
    // exchange included.
    if (data != nullptr) {
      auto rendered = data->Render();
      if (!rendered) return rendered.error();
      request.body = std::move(rendered).value();
    }
    if (is_traefik_) CheckToken();
    {
      // A copy, so that it never races the token check's write of Authorization.
      std::lock_guard lock(mu_);
      request.headers.assign(headers_.begin(), headers_.end());
    }
    request.headers.emplace_back("Accept", "application/json");

    auto reply = transport_->Send(request);
    if (!reply) return Error(MaskSecret(reply.error().text(), sk_));

    // The reply is decoded before its status is judged: a 205 with JSON fills
    // the result and still fails. XML is decoded the same way.
    if (IsDecodedStatus(reply->status) && IsJsonMediaType(reply->content_type)) {
      Error decoded = result != nullptr ? result->Decode(reply->body) : DecodeAndDrop(reply->body);
      if (decoded) return decoded;
    } else if (IsDecodedStatus(reply->status) && IsXmlMediaType(reply->content_type)) {
      Error decoded =
          result != nullptr ? result->DecodeXml(reply->body) : ParseXml(reply->body).error();
      if (decoded) return decoded;
    }
    if (reply->status >= 200 && reply->status <= 204) return Error();
    return Error(std::string(TrimSpace(reply->body)));
  }

  // Renews the token once fewer than five seconds of it remain, then puts it
  // in the default headers (also after a failed exchange: the previous token).
  void CheckToken() {
    std::lock_guard lock(mu_);
    if (NowSeconds() > expires_ - kRenewMarginSeconds) {
      FindToken();
      headers_["Authorization"] = token_;
    }
  }

  // The token exchange; called with mu_ held. Failures are logged, never
  // returned, and leave token and expiry as they were.
  void FindToken() {
    const Url url{protocol_, host_, "core/auth/token",
                  EncodeQuery({{"appkey", ak_}, {"appsecret", sk_}})};
    HttpRequest request{
        .method = "GET",
        .url = url.String(),
        .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
        .body = std::nullopt,
        .timeout = 30s};
    auto reply = transport_->Send(request);
    AuthToken answer;
    Error failed = reply.error();
    if (!failed && IsDecodedStatus(reply->status)) {
      const bool json = IsJsonMediaType(reply->content_type);
      if (json || IsXmlMediaType(reply->content_type)) {
        auto decoded = json ? DecodeAuthToken(TrimSpace(reply->body)) : DecodeAuthTokenXml(reply->body);
        if (decoded)
          answer = std::move(decoded).value();
        else
          failed = decoded.error();
      }
    }
    if (failed) {
      logger::Error("token查询错误:" + MaskSecret(failed.text(), sk_));
      return;
    }
    if (reply->status != 200) {
      logger::Warn(fmt::format("token查询错误,状态:{},信息:{}", reply->status,
                               MaskSecret(TrimSpace(reply->body), sk_)));
      return;
    }
    token_ = std::move(answer.Token);
    expires_ = NowSeconds() + answer.Expires / kExpiresPerSecond;
  }

  const std::shared_ptr<Transport> transport_;
  const std::string protocol_;
  const std::string host_;
  const std::string ak_;
  const std::string sk_;  // never logged
  const bool is_traefik_;

  std::mutex mu_;  // guards token_, expires_ and headers_
  std::string token_;
  int64_t expires_ = 0;  // Unix seconds at which the token counts as expired
  std::map<std::string, std::string> headers_;
};

std::mutex g_cli_mu;
std::shared_ptr<Client> g_cli;

}  // namespace

std::shared_ptr<Client> NewClient() { return NewClient(NewCurlTransport()); }

std::shared_ptr<Client> NewClient(std::shared_ptr<Transport> transport) {
  return std::make_shared<RestClient>(std::move(transport));
}

void SetCli(std::shared_ptr<Client> client) {
  std::lock_guard lock(g_cli_mu);
  g_cli = std::move(client);
}

std::shared_ptr<Client> Cli() {
  std::lock_guard lock(g_cli_mu);
  return g_cli;
}

}  // namespace service::api::v2
