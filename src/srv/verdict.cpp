/*
 * Sorts the outcome of one exchange into delivered, retry or reject, keeping the error text or
 * reply body as the reason when it was not delivered.
 */
#include "srv/verdict.h"

namespace srv {

using service::gateway::SendOutcome;

namespace {
bool Passing(long status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}
}  // namespace

SendOutcome Judge(const service::Result<HttpReply>& reply) {
  SendOutcome out;
  if (!reply) {
    out.verdict = SendOutcome::Verdict::Retry;
    out.reply = reply.error().text();
    return out;
  }
  out.status = reply->status;
  // Delivered is the verdict a fresh SendOutcome starts with; the body is not kept.
  if (reply->status >= 200 && reply->status <= 299) return out;
  out.reply = reply->body;
  if (Passing(reply->status)) {
    out.verdict = SendOutcome::Verdict::Retry;
    // -1 means no Retry-After, so retryAfter keeps its default.
    if (reply->retryAfterSeconds >= 0) out.retryAfter = std::chrono::seconds(reply->retryAfterSeconds);
  } else {
    out.verdict = SendOutcome::Verdict::Reject;
  }
  return out;
}

}  // namespace srv
