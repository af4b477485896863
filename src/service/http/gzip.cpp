/*
 * Wraps a handler so that its finished reply body is compressed in memory after it returns. If
 * zlib fails, the body is left as it was and goes out plain.
 */
#include <zlib.h>

#include "service/http/middleware.h"

namespace service::http {
namespace {

bool AcceptsGzip(std::string_view accept_encoding) { return accept_encoding.find("gzip") != std::string_view::npos; }

bool Compress(std::string& body, int level) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete the
  // stream.
  std::string out(deflateBound(&zs, body.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(body.data());
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  body = std::move(out);
  return true;
}

}  // namespace

Middleware Gzip(int level) {
  return [level](HandlerFunc next) -> HandlerFunc {
    return [level, next = std::move(next)](Exchange& x) -> Outcome {
      auto& res = x.response();
      res.headers().Add("Vary", "Accept-Encoding");
      Outcome outcome = next(x);
      // A reply not yet committed, an empty one or one already encoded is left alone.
      if (res.committed() && !res.body().empty() && !res.headers().Has("Content-Encoding") &&
          AcceptsGzip(x.request().headers.Get("Accept-Encoding")) && Compress(res.mutable_body(), level)) {
        res.headers().Set("Content-Encoding", "gzip");
      }
      return outcome;
    };
  };
}

}  // namespace service::http
