#pragma once
// GET /_test/state: the stand-in's Drive items, albums and media items as JSON, so end-to-end
// tests can check what arrived; GET /_test/log: the Drive requests it was sent; POST /_test/fault:
// a scripted fault for the next Drive requests. Answered to loopback callers only.
#include <httplib.h>

#include "fake_drive.h"

namespace vel::fakes {

void mount_test_state(httplib::Server& srv, FakeDrive& drive);

}  // namespace vel::fakes
