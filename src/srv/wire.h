#pragma once
// The pure parts of an outgoing request's wire form: header names, query
// encoding, the headers this client adds. Kept apart from libcurl so they can
// be tested without a server.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"

namespace srv {

// An HTTP token (RFC 9110): one or more letters, digits or !#$%&'*+-.^_`|~.
// Methods and header names must be tokens.
bool IsToken(std::string_view s);

// "content-type" -> "Content-Type": the first letter and each letter after
// "-" upper case, the others lower case. A name that is not an HTTP token is
// returned unchanged (and refused by BuildHeaders).
std::string CanonicalHeaderKey(std::string_view name);

// Form encoding: letters, digits and "-_.~" stay, space becomes "+", every
// other byte "%XX" with upper-case hex digits.
std::string FormEncode(std::string_view text);

// Appends the params, sorted by name and form-encoded, to the URL's query:
// after "?", or after "&" when the URL already has a non-blank query. A
// fragment stays at the end.
std::string AppendQuery(std::string_view url, const std::map<std::string, std::string>& params);

// Content types the reply decoding side treats as JSON or XML, e.g.
// "application/json", "text/xml; charset=utf-8", "application/ld+json".
bool IsJsonType(std::string_view content_type);
bool IsXmlType(std::string_view content_type);

// The request's header lines ("Name: value") in the order they are sent: the
// gateway's headers under canonical names, then what this client adds
// (Content-Type, Accept, User-Agent). Lines "Name:" with nothing after the
// colon tell libcurl not to send a header of its own. Refuses a header whose
// name is not a token or whose value holds CR, LF or NUL.
struct HeaderPlan {
  std::vector<std::string> lines;
  bool accept_gzip = false;  // ask for gzip and decompress the reply
};
service::Result<HeaderPlan> BuildHeaders(std::string_view method,
                                         const std::map<std::string, std::string>& headers,
                                         std::string_view user_agent);

}  // namespace srv
