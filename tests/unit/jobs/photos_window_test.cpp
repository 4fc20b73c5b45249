// Complete windows of 50 parked uploads leave the map in position order; the rest stays parked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "photos_worker.h"

using namespace vel;

// The standard library's tree code is not instrumented, so a read of a freed map node goes
// unseen by the sanitizer and, as freed memory keeps its bytes there, even gives the right
// answer. Freed memory is scribbled over instead, as the plain allocator does with its own
// bookkeeping, so such a read shows as the wrong result it gives outside the sanitizer build.
extern "C" const char* __asan_default_options() { return "max_free_fill_size=4096:free_fill_byte=255"; }

namespace {

TEST(PhotosWindows, TakesEveryCompleteWindowAndLeavesTheRest) {
  struct Case {
    uint64_t parked;                 // positions 0 .. parked-1
    std::vector<uint64_t> missing;   // holes among them
    uint64_t taken, next;
  };
  const std::vector<Case> cases = {
      {49, {}, 0, 0},    {50, {}, 50, 50},   {51, {}, 50, 50},
      {120, {}, 100, 100}, {120, {3}, 0, 0}, {120, {70}, 50, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.parked << " parked, " << c.missing.size() << " missing");
    PhotosBatch b;
    for (uint64_t p = 0; p < c.parked; ++p)
      if (std::find(c.missing.begin(), c.missing.end(), p) == c.missing.end())
        b.parked[p] = {{"tok" + std::to_string(p), "img" + std::to_string(p) + ".jpg"}, "key" + std::to_string(p)};
    const size_t before = b.parked.size();

    auto ready = take_ready_windows(b);
    ASSERT_EQ(ready.size(), c.taken);
    for (size_t i = 0; i < ready.size(); ++i) {
      EXPECT_EQ(ready[i].item.first, "tok" + std::to_string(i));
      EXPECT_EQ(ready[i].key, "key" + std::to_string(i));
    }
    EXPECT_EQ(b.next, c.next);
    EXPECT_EQ(b.parked.size(), before - c.taken);
    if (!b.parked.empty()) {
      EXPECT_GE(b.parked.begin()->first, c.next);
    }
  }
}

}  // namespace
