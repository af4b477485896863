#pragma once
// What a gateway record's sender needs, taken from the record once.
#include <string>

#include "model/gateway/gateway.h"
#include "srv/sender.h"

namespace srv {

// The request template of a gateway: method ("POST" when empty), URL, time
// limit (0 means 30 seconds), headers and query parameters as maps in which a
// later pair with the same name wins. The body is filled per payload.
HttpRequest RequestFor(const model::Settings& settings);

// The record as the debug log prints it ("%+v"), with every header value
// masked and the URL's password and query values and the params' values
// shown as "xxxxx": all of them carry the endpoints' credentials.
std::string FormatMasked(const std::vector<model::Gateway>& gateways);

}  // namespace srv
