#pragma once
// GET /_test/state: the stand-in's Drive items, albums and media items as JSON, so end-to-end
// tests can check what arrived; GET /_test/log: the Drive requests it was sent; POST /_test/fault:
// a scripted fault for the next Drive requests; POST /_test/hold, /_test/release and GET
// /_test/held: the account service's held replies. Answered to loopback callers only.
#include <httplib.h>

#include "fake_account.h"
#include "fake_drive.h"

namespace vel::fakes {

void mount_test_state(httplib::Server& srv, FakeDrive& drive);

// ?a=ACTION: hold the next request of that action, release the held ones, or wait (up to 10 s)
// until one is held (answers {"held": true|false}). A test releases what it held before the
// stand-in goes.
void mount_account_holds(httplib::Server& srv, FakeAccount& account);

}  // namespace vel::fakes
