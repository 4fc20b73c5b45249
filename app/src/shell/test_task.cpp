#include "test_task.h"

#include <cstdlib>

#include "task.h"

namespace vel::shell {

void maybe_start_test_task(App& app) {
  if (!std::getenv("VELANTRA_TEST_TASK")) return;
  TaskPtr t = add_task(*app.registry, "up", "Tác vụ thử", "NAS › /tmp", 0, false);
  spawn_task(t, app.registry->semaphore, [](const TaskPtr& task) -> Result<std::string> {
    task->cancel.wait();
    return fail(kCancelledText);
  });
}

}  // namespace vel::shell
