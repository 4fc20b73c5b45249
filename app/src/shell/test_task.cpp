/*
 * Two environment switches for test runs: one adds a task that only cancellation ends, the other
 * swaps in an in-memory keychain.
 */
#include "test_task.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "keychain.h"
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

void maybe_use_memory_keychain() {
  const char* v = std::getenv("VELANTRA_TEST_KEYCHAIN");
  // Any value other than exactly "memory" leaves the keychain as it is.
  if (v && std::string_view(v) == "memory") platform::set_keychain_for_tests(std::make_shared<platform::MemoryKeychain>());
}

}  // namespace vel::shell
