#pragma once
// URLs as they may be shown in logs and error texts: the password of the
// user information is replaced by "xxxxx", as Go's URL.Redacted does (the
// user name stays).
//
//   RedactUrl("http://bob:s3cret@host/p")  -> "http://bob:xxxxx@host/p"
//   RedactUrls("POST \"http://bob:s3cret@host/p\": refused")
//                                          -> "POST \"http://bob:xxxxx@host/p\": refused"
#include <string>
#include <string_view>

namespace service {

// One URL; text without a password comes back unchanged.
std::string RedactUrl(std::string_view url);
// Every "scheme://user:password@" within a longer text.
std::string RedactUrls(std::string_view text);

}  // namespace service
