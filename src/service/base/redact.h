#pragma once
// URLs as they may be shown in logs, error texts, status pages and metrics:
// the password of the user information and every query value are replaced by
// "xxxxx" (the user name and the query names stay). Only the shown text
// changes; the request itself is sent with the URL as it was.
//
//   RedactUrl("http://bob:s3cret@host/p?apikey=k1&v=2")
//                                  -> "http://bob:xxxxx@host/p?apikey=xxxxx&v=xxxxx"
//   RedactUrls("POST \"http://host/p?apikey=k1\": refused")
//                                  -> "POST \"http://host/p?apikey=xxxxx\": refused"
#include <string>
#include <string_view>

namespace service {

// One URL; text without a password or query values comes back unchanged.
std::string RedactUrl(std::string_view url);
// Every "scheme://..." URL within a longer text; such a URL ends at white
// space, a quote, "<" or ">".
std::string RedactUrls(std::string_view text);
// Only the passwords of the URLs within a text (a proxy setting shown to a
// template, say); their queries stay as they are.
std::string RedactPasswords(std::string_view text);

}  // namespace service
