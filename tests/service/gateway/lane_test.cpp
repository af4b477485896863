/*
 * Runs a table of scripted steps against a Lane and checks each answer at once, then the lane's
 * counters when the script ends. Each case builds its own Lane, so no state passes from one case
 * to the next. Nothing is really sent: a Push answered "start" counts as in flight until the
 * script calls Done for that key, and Done may hand back the key's next payload, which is then in
 * flight in its turn.
 */
#include "service/gateway/lane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::gateway {
namespace {

// A script of steps against one lane: each push or end of a send, and what
// must come of it. "started" lists the bodies the sender gets, in order.
struct Step {
  enum Kind { Push, Done, Cancel } kind;
  std::string key;
  std::string body;      // Push: the payload's body
  // For Cancel this is the number of waiting payloads dropped, as decimal text.
  std::string expected;  // Push: "start", "queued" or "dropped"; Done: the next body started or ""
};

struct Case {
  std::string name;
  // perKey counts only payloads that wait, not the one in flight: with perKey 2, "1" starts, "2"
  // and "3" queue, and "4" is dropped.
  size_t limit, perKey;
  std::vector<Step> steps;
  size_t inFlight, queued;  // at the end
  // Not simply inFlight < limit: after a cancel it is false even with 0 of 4 in flight.
  bool room;                // HasRoom at the end
};

std::string Name(Lane::Pushed p) {
  switch (p) {
    case Lane::Pushed::Start: return "start";
    case Lane::Pushed::Queued: return "queued";
    case Lane::Pushed::Dropped: return "dropped";
  }
  // Matches no expected text in the table, so a value outside the three fails its step.
  return "?";
}

TEST(Lane, OrderLimitAndCancellation) {
  using S = Step;
  // No script pushes a new key while the limit is reached; the limit shows in HasRoom at the end.
  // In the stuck-key case "hung" holds one of two places throughout, while u2, u3 and u2 again use
  // the other, which leaves 2 in flight and h2 queued.
  const Case cases[] = {
      {"one at a time: the limit is reached by the first send",
       1, 10,
       {{S::Push, "u1", "a", "start"}, {S::Done, "u1", "", ""}, {S::Push, "u2", "b", "start"}},
       1, 0, false},
      {"different keys overlap up to the limit",
       3, 10,
       {{S::Push, "u1", "a", "start"}, {S::Push, "u2", "b", "start"}, {S::Push, "u3", "c", "start"}},
       3, 0, false},
      {"a key's payloads wait for its send and follow in order, without taking credit",
       4, 10,
       {{S::Push, "u1", "a1", "start"}, {S::Push, "u1", "a2", "queued"}, {S::Push, "u2", "b1", "start"},
        {S::Push, "u1", "a3", "queued"}, {S::Done, "u2", "", ""}, {S::Done, "u1", "", "a2"},
        {S::Done, "u1", "", "a3"}, {S::Done, "u1", "", ""}},
       0, 0, true},
      {"a stuck key holds up only its own payloads",
       2, 10,
       {{S::Push, "hung", "h1", "start"}, {S::Push, "hung", "h2", "queued"}, {S::Push, "u2", "b1", "start"},
        {S::Done, "u2", "", ""}, {S::Push, "u3", "c1", "start"}, {S::Done, "u3", "", ""},
        {S::Push, "u2", "b2", "start"}},
       2, 1, false},
      {"a key's queue is bounded: beyond it payloads are dropped",
       4, 2,
       {{S::Push, "u1", "1", "start"}, {S::Push, "u1", "2", "queued"}, {S::Push, "u1", "3", "queued"},
        {S::Push, "u1", "4", "dropped"}, {S::Done, "u1", "", "2"}, {S::Push, "u1", "5", "queued"}},
       1, 2, true},
      {"batch payloads share one key: one run in flight, the next waits",
       1, 1,
       {{S::Push, "", "run1", "start"}, {S::Done, "", "", ""}, {S::Push, "", "run2", "start"}},
       1, 0, false},
      {"cancel drops what waits; sends in flight still end; later pushes are dropped",
       4, 10,
       {{S::Push, "u1", "a1", "start"}, {S::Push, "u1", "a2", "queued"}, {S::Push, "u2", "b1", "start"},
        {S::Cancel, "", "", "1"}, {S::Push, "u3", "c1", "dropped"}, {S::Done, "u1", "", ""},
        {S::Done, "u2", "", ""}},
       0, 0, false},
      {"an end for a key not in flight is ignored",
       2, 10,
       {{S::Done, "nobody", "", ""}, {S::Push, "u1", "a", "start"}, {S::Done, "u1", "", ""},
        {S::Done, "u1", "", ""}},
       0, 0, true},
      {"a limit of 0 counts as 1",
       0, 10, {{S::Push, "u1", "a", "start"}}, 1, 0, false},
  };
  for (const auto& c : cases) {
    Lane lane(c.limit, c.perKey);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const std::string at = c.name + ", step " + std::to_string(i);
      switch (s.kind) {
        case Step::Push: {
          Payload p{s.key, s.body};
          EXPECT_EQ(Name(lane.Push(p)), s.expected) << at;
          break;
        }
        case Step::Done: {
          auto next = lane.Done(s.key);
          // No payload and an empty body both read as "" here, so every pushed body in the table
          // must be non-empty.
          EXPECT_EQ(next ? next->body : "", s.expected) << at;
          if (next) {
            // A freed place goes only to the same key's next payload, never to another key's.
            EXPECT_EQ(next->orderKey, s.key) << at;
          }
          break;
        }
        case Step::Cancel:
          EXPECT_EQ(std::to_string(lane.Cancel()), s.expected) << at;
          break;
      }
    }
    EXPECT_EQ(lane.InFlight(), c.inFlight) << c.name;
    EXPECT_EQ(lane.HasRoom(), c.room) << c.name;
    EXPECT_EQ(lane.Queued(), c.queued) << c.name;
  }
}

}  // namespace
}  // namespace service::gateway
