/*
 * Buffers a reply: the first status written stays, while later body bytes are still appended.
 */
#include "service/http/response.h"

namespace service::http {

void Response::WriteHeader(int status) {
  if (committed_) return;
  status_ = status;
  committed_ = true;
}

void Response::Write(std::string_view bytes) {
  // Commits the default 200 on a first write; once committed, it changes nothing.
  WriteHeader(status_);
  body_.append(bytes);
}

void Response::Send(int status, std::string_view content_type, std::string_view body) {
  if (!content_type.empty() && !headers_.Has("Content-Type")) headers_.Set("Content-Type", content_type);
  WriteHeader(status);
  body_.append(body);
}

}  // namespace service::http
