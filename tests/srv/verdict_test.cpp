/*
 * Runs one table of HTTP statuses through Judge to pin down which are delivered, retried or
 * rejected. A table status of 0 becomes an error Result, any other an HttpReply with the fixed
 * text "why". Verdict and status are compared for each row, reply text and retry delay only where
 * nothing was delivered.
 */
#include "srv/verdict.h"

#include <gtest/gtest.h>

namespace srv {
namespace {

using service::gateway::SendOutcome;
using Verdict = SendOutcome::Verdict;

TEST(Judge, DeliveredOn2xxRetriedOnPassingFailuresDeadOtherwise) {
  struct Case {
    long status;  // 0: a transport error
    int64_t retryAfter;
    Verdict want;
  };
  const Case cases[] = {
      {200, -1, Verdict::Delivered}, {204, -1, Verdict::Delivered}, {299, -1, Verdict::Delivered},
      {0, -1, Verdict::Retry},       {408, -1, Verdict::Retry},     {425, -1, Verdict::Retry},
      {429, 7, Verdict::Retry},      {500, -1, Verdict::Retry},     {503, 30, Verdict::Retry},
      {599, -1, Verdict::Retry},     {100, -1, Verdict::Reject},    {302, -1, Verdict::Reject},
      {400, -1, Verdict::Reject},    {404, -1, Verdict::Reject},    {413, 5, Verdict::Reject},
      {600, -1, Verdict::Reject},
  };
  for (const auto& c : cases) {
    const service::Result<HttpReply> reply =
        c.status == 0 ? service::Result<HttpReply>(service::Error("connection refused"))
                      : service::Result<HttpReply>(HttpReply{c.status, "why", c.retryAfter});
    const SendOutcome got = Judge(reply);
    EXPECT_EQ(got.verdict, c.want) << c.status;
    EXPECT_EQ(got.status, c.status);
    if (c.want == Verdict::Delivered) continue;
    EXPECT_EQ(got.reply, c.status == 0 ? "connection refused" : "why") << c.status;
    // A delay is kept only with a Retry verdict: 503 with 30 keeps its 30, 413 with 5 must have
    // none, and -1 means no delay was given.
    const bool honoured = c.want == Verdict::Retry && c.retryAfter >= 0;
    EXPECT_EQ(got.retryAfter.has_value(), honoured) << c.status;
    if (honoured) {
      EXPECT_EQ(got.retryAfter->count(), c.retryAfter);
    }
  }
}

}  // namespace
}  // namespace srv
