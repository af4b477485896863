#include "service/base/redact.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(Redact, PasswordAndQueryValuesOfAUrlAreMasked) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"http://bob:s3cret@host:8080/p?q=1#f", "http://bob:xxxxx@host:8080/p?q=xxxxx#f"},
      {"https://bob:@host", "https://bob:xxxxx@host"},             // an empty password too
      {"http://a:b@c:d@host/x", "http://a:xxxxx@host/x"},          // the host follows the last "@"
      {"http://bob:p/w@host", "http://bob:p/w@host"},              // "/" ends the authority
      {"http://bob@host/p", "http://bob@host/p"},                  // no password, nothing to mask
      {"http://host:9000/a@b", "http://host:9000/a@b"},            // "@" in the path
      {"host:1/x", "host:1/x"},
      // Query values: names stay, values go; a name alone or an empty value stays.
      {"http://h/in?apikey=k1&site=A%20B", "http://h/in?apikey=xxxxx&site=xxxxx"},
      {"http://h?apikey=k1", "http://h?apikey=xxxxx"},
      {"http://h/p?flag&empty=&a==b&&x=1&", "http://h/p?flag&empty=&a=xxxxx&&x=xxxxx&"},
      {"http://h/p?", "http://h/p?"},
      {"http://h/p#frag?k=v", "http://h/p#frag?k=v"},              // a "?" in the fragment is no query
      {"http://u:pw@h/p?token=t#top", "http://u:xxxxx@h/p?token=xxxxx#top"},
      {"h/p?token=t", "h/p?token=xxxxx"},                          // no scheme: still a query
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactUrl(c.in), c.want) << c.in;
    EXPECT_EQ(RedactUrl(RedactUrl(c.in)), c.want) << c.in;  // masking twice changes nothing
  }
}

TEST(Redact, EveryUrlInAText) {
  EXPECT_EQ(RedactUrls(R"(POST "http://u:pw@h/p": refused; then https://v:pw2@k ok)"),
            R"(POST "http://u:xxxxx@h/p": refused; then https://v:xxxxx@k ok)");
  EXPECT_EQ(RedactUrls(R"(POST "http://127.0.0.1:1/in?apikey=k-123&b=2": Failed to connect to 127.0.0.1 port 1)"),
            R"(POST "http://127.0.0.1:1/in?apikey=xxxxx&b=xxxxx": Failed to connect to 127.0.0.1 port 1)");
  EXPECT_EQ(RedactUrls("see http://h/a?k=v and <https://h/b?t=1#x> then 'ftp://u:p@h?q=s'"),
            "see http://h/a?k=xxxxx and <https://h/b?t=xxxxx#x> then 'ftp://u:xxxxx@h?q=xxxxx'");
  EXPECT_EQ(RedactUrls("://x:y@z?k=v and no url"), "://x:y@z?k=v and no url");
  EXPECT_EQ(RedactUrls("why? a=b"), "why? a=b");  // a query only belongs to a URL
  EXPECT_EQ(RedactUrls("plain text"), "plain text");
}

TEST(Redact, OnlyPasswords) {
  EXPECT_EQ(RedactPasswords("http://u:pw@proxy:3128"), "http://u:xxxxx@proxy:3128");
  EXPECT_EQ(RedactPasswords("http://u:pw@h/p?k=v, https://h/q?t=1"), "http://u:xxxxx@h/p?k=v, https://h/q?t=1");
  EXPECT_EQ(RedactPasswords("proxy.local:3128"), "proxy.local:3128");
}

}  // namespace
}  // namespace service
