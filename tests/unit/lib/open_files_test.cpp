#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include <fmt/format.h>

#include "child.h"
#include "open_files.h"

using namespace vel;

TEST(OpenFileBudget, IsHalfTheLimitAtMostWithACap) {
  struct Case {
    uint64_t limit;
    size_t budget;
  } cases[] = {{0, 1}, {1, 1}, {256, 128}, {1024, 512}, {8192, kOpenFileBudgetCap},
               {1u << 20, kOpenFileBudgetCap}, {RLIM_INFINITY, kOpenFileBudgetCap}};
  for (const auto& c : cases) EXPECT_EQ(open_file_budget_for(c.limit), c.budget) << c.limit;
}

// At start the soft open-file limit goes up to the hard one and the transfers' budget is sized
// from what it got; a program we start (the rar tool, a launcher) gets the old soft limit back.
TEST(OpenFileLimit, RaisedAtStartAndPutBackForStartedPrograms) {
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max <= 256) GTEST_SKIP() << "no hard limit above 256 to raise to";
  const size_t budget = transfer_open_files().capacity();
  // Started low, then already at the hard limit: the second start changes nothing.
  for (rlim_t start : {rlim_t(256), rlim_t(0)}) {
    SCOPED_TRACE(start);
    forget_raised_open_file_limit_for_tests();
    struct rlimit set = old;
    if (start != 0) set.rlim_cur = start;
    else ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &set), 0);  // what the first round raised it to
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &set), 0);

    OpenFileLimit got = raise_open_file_limit();
    struct rlimit now {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(got.before, uint64_t(set.rlim_cur));
    EXPECT_EQ(got.now, uint64_t(now.rlim_cur));
    if (old.rlim_max != RLIM_INFINITY) {
      EXPECT_EQ(now.rlim_cur, old.rlim_max);
    }
    EXPECT_GT(now.rlim_cur, rlim_t(256));
    EXPECT_EQ(transfer_open_files().capacity(), open_file_budget_for(now.rlim_cur));

    ChildSpec sh;
    sh.program = "/bin/sh";
    sh.args = {"-c", "ulimit -Sn"};
    sh.capture = true;
    auto child = Child::start(sh);
    ASSERT_TRUE(child);
    auto ended = child->wait();
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(ended->out, fmt::format("{}\n", got.before));
  }
  forget_raised_open_file_limit_for_tests();
  ::setrlimit(RLIMIT_NOFILE, &old);
  transfer_open_files().resize(budget);
}

// Forked rather than spawned, a child still reports a program that cannot run as posix_spawn did.
TEST(Child, AProgramThatCannotRunIsAnError) {
  ChildSpec spec;
  spec.program = "/nonexistent/tool";
  auto missing = Child::start(spec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  spec.program = "/tmp";
  auto folder = Child::start(spec);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), EACCES);
}
