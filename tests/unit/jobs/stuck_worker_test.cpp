// A NAS copy stuck in the kernel (here: reading a pipe nobody writes, as a stalled mount would
// hang) must not hold a cancelled task, its permit or the tasks queued behind it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "beneath.h"
#include "nas_copy.h"
#include "run_pool.h"
#include "temp_tree.h"

using namespace vel;
using vel::testing::TempTree;
using namespace std::chrono_literals;

namespace {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(StuckWorker, CancelEndsTheTaskFreesItsPermitAndTheLateWorkerLeavesNothing) {
  TempTree dir;
  const auto fifo = dir / "src.fifo";
  // The FIFO stands in for a file whose reads stall; files are otherwise never opened as one.
  open_regular_takes_fifos_for_tests(true);
  struct Restore {
    ~Restore() { open_regular_takes_fifos_for_tests(false); }
  } restore;
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto nas = dir / "nas";
  std::filesystem::create_directories(nas);

  TaskRegistry reg(1);  // one running task at a time
  TaskPtr stuck = add_task(reg, "up", "stuck", "NAS", 1, false);
  TaskPtr queued = add_task(reg, "up", "queued", "NAS", 1, false);
  stuck->limit = 1;
  auto target = std::make_shared<NasTarget>();
  target->root = nas;
  target->task = stuck;
  target->wait = [](const rt::CancelToken&, std::chrono::milliseconds) { return true; };
  LocalFile file{fifo, "a.bin", 4, 0};
  spawn_task(stuck, reg.semaphore, [target, file](const TaskPtr& t) -> Result<std::string> {
    auto r = run_pool<LocalFile>(*t, {file}, [target](LocalFile f) -> PoolWorker {
      return [target, f] { nas_copy_worker(f.rel, f, target); };
    });
    if (!r) return std::unexpected(r.error());
    return std::string("Xong");
  });
  ASSERT_TRUE(wait_until([&] { return !stuck->current().empty(); }, 10s));
  // Only now: two tasks spawned together race for the one permit, and the second may win it.
  spawn_task(queued, reg.semaphore, [](const TaskPtr&) -> Result<std::string> { return std::string("Xong"); });
  std::this_thread::sleep_for(50ms);  // the worker is now blocked opening the pipe
  EXPECT_EQ(queued->get_status(), TaskStatus::Queued);

  auto t0 = std::chrono::steady_clock::now();
  stuck->cancel.cancel();
  ASSERT_TRUE(wait_until([&] { return is_final(stuck->get_status()); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(stuck->get_status(), TaskStatus::Cancelled);
  EXPECT_EQ(stuck->get_stage(), "Đã huỷ");
  // The permit went to the queued task.
  ASSERT_TRUE(wait_until([&] { return queued->get_status() == TaskStatus::Done; }, 5s));

  // The pipe finally delivers: the worker wakes after its task ended, cleans up, records nothing.
  // The worker may see the cancel and close its end before the write: EPIPE, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  (void)::write(w, "data", 4);
  ::close(w);
  ASSERT_TRUE(wait_until([&] { return stuck->current().empty(); }, 10s));
  EXPECT_TRUE(std::filesystem::is_empty(nas)) << "no file and no .part in the NAS folder";
  EXPECT_EQ(stuck->ok.load(), 0u);
  EXPECT_EQ(stuck->err.load(), 0u);
  EXPECT_TRUE(stuck->fail_lines().empty());
}

}  // namespace
