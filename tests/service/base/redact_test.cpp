#include "service/base/redact.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(Redact, PasswordOfTheUserInformationIsMasked) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"http://bob:s3cret@host:8080/p?q=1#f", "http://bob:xxxxx@host:8080/p?q=1#f"},
      {"https://bob:@host", "https://bob:xxxxx@host"},             // an empty password too
      {"http://a:b@c:d@host/x", "http://a:xxxxx@host/x"},          // the host follows the last "@"
      {"http://bob:p/w@host", "http://bob:p/w@host"},              // "/" ends the authority
      {"http://bob@host/p", "http://bob@host/p"},                  // no password, nothing to mask
      {"http://host:9000/a@b", "http://host:9000/a@b"},            // "@" in the path
      {"host:1/x", "host:1/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.in), c.want) << c.in;
}

TEST(Redact, EveryUrlInAText) {
  EXPECT_EQ(RedactUrls(R"(POST "http://u:pw@h/p": refused; then https://v:pw2@k ok)"),
            R"(POST "http://u:xxxxx@h/p": refused; then https://v:xxxxx@k ok)");
  EXPECT_EQ(RedactUrls("://x:y@z and no url"), "://x:y@z and no url");
  EXPECT_EQ(RedactUrls("plain text"), "plain text");
}

}  // namespace
}  // namespace service
