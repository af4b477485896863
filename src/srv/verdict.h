#pragma once
// What a spooled payload's send came to, judged from the HTTP exchange:
// delivered on any 2xx; tried again after a transport error (refused, timed
// out, TLS...) or a passing status (408, 425, 429, any 5xx), honouring the
// reply's Retry-After; a dead letter on anything else (other 4xx, 1xx, a 3xx
// that was not followed).
//
//   auto outcome = srv::Judge(loop.Send(request));
//   if (outcome.verdict == SendOutcome::Verdict::Retry) ...
#include "service/base/error.h"
#include "service/gateway/send_seam.h"
#include "srv/sender.h"

namespace srv {

service::gateway::SendOutcome Judge(const service::Result<HttpReply>& reply);

}  // namespace srv
