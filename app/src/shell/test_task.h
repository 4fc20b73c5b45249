#pragma once
#include "app.h"

namespace vel::shell {

// Tests of the close guard need work in progress. Only when the window is started for automation
// and VELANTRA_TEST_TASK is set, a task is added that runs until it is cancelled.
void maybe_start_test_task(App& app);

// With VELANTRA_TEST_KEYCHAIN=memory (automation only) the session token is kept in memory, so
// sign-in tests never touch the desktop's keyring.
void maybe_use_memory_keychain();

}  // namespace vel::shell
