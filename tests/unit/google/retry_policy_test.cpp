// The retry policy of a Google call, driven by tables of outcomes: what it waits and what it
// finally does.
#include <gtest/gtest.h>

#include "google_client.h"

using namespace vel::google;
using Step = RetryPolicy::Step;

namespace {

constexpr std::optional<long> kCut = std::nullopt;  // transport failure

struct Trace {
  std::vector<long> waits;
  Step last;
  bool out_of_attempts;  // the loop would end with "Google không phản hồi"
  std::vector<bool> forced;  // token forced, per attempt
};

Trace drive(const std::vector<std::optional<long>>& outcomes) {
  RetryPolicy p;
  Trace r{{}, Step::Return, false, {}};
  for (auto o : outcomes) {
    if (!p.may_attempt()) {
      r.out_of_attempts = true;
      return r;
    }
    r.forced.push_back(p.forced());
    auto d = p.after(o);
    r.last = d.step;
    if (d.step == Step::Wait) r.waits.push_back(d.wait.count());
    if (d.step == Step::Return || d.step == Step::NetworkFail) return r;
  }
  r.out_of_attempts = !p.may_attempt();
  return r;
}

TEST(RetryPolicy, Table) {
  struct C {
    const char* name;
    std::vector<std::optional<long>> outcomes;
    std::vector<long> waits;
    Step last;
    bool out_of_attempts;
  };
  std::vector<C> cases = {
      {"ok at once", {200}, {}, Step::Return, false},
      {"5x503 then 200", {503, 503, 503, 503, 503, 200}, {1, 2, 4, 8, 16}, Step::Return, false},
      {"6x503: the sixth reply is final", {503, 503, 503, 503, 503, 503}, {1, 2, 4, 8, 16}, Step::Return, false},
      {"6 transport failures", {kCut, kCut, kCut, kCut, kCut, kCut}, {1, 2, 4, 8, 16}, Step::NetworkFail, false},
      {"429 and 500 retry", {429, 500, 200}, {1, 2}, Step::Return, false},
      {"401 retried at once", {401, 200}, {}, Step::Return, false},
      {"second 401 is final", {401, 401}, {}, Step::Return, false},
      {"401 does not advance the wait", {401, 503, 503, 200}, {1, 2}, Step::Return, false},
      {"5x503 then 401 uses up the attempts", {503, 503, 503, 503, 503, 401}, {1, 2, 4, 8, 16}, Step::RetryNow, true},
      {"404 final at once", {404}, {}, Step::Return, false},
      {"403 final at once (kind decided by the reader)", {403}, {}, Step::Return, false},
  };
  for (const auto& c : cases) {
    Trace r = drive(c.outcomes);
    EXPECT_EQ(r.waits, c.waits) << c.name;
    EXPECT_EQ(r.last, c.last) << c.name;
    EXPECT_EQ(r.out_of_attempts, c.out_of_attempts) << c.name;
  }
}

TEST(RetryPolicy, EveryAttemptAfterThe401AsksForAFreshToken) {
  Trace r = drive({401, 503, 200});
  EXPECT_EQ(r.forced, (std::vector<bool>{false, true, true}));
}

TEST(RetryPolicy, WaitsDoubleUpToThirtyTwo) {
  // Only five waits fit in one call, so the cap shows in the chunk waits of the resumable upload.
  std::vector<long> chunk;
  for (int n = 1; n <= 8; ++n) chunk.push_back(chunk_retry_wait(n).count());
  EXPECT_EQ(chunk, (std::vector<long>{2, 4, 8, 16, 32, 32, 32, 32}));
}

}  // namespace
