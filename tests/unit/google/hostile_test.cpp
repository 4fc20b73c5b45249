// A broken or hostile server: silent replies, endless bodies, endless empty pages. Each must end
// with a clear failure and bounded memory instead of holding the caller for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "client.h"
#include "drive.h"
#include "fake_host.h"
#include "google_client.h"
#include "photos.h"
#include "service_state.h"

using namespace vel;
using namespace vel::google;
using namespace std::chrono_literals;

namespace {

// Runs a local HTTP server that misbehaves in three ways and points a real client at it. The
// albums route blocks its handler until TearDown releases it; the files route answers with empty
// pages that promise another, or with a huge body once the flag is set. Handlers run on server
// threads, so the release flag is guarded by the mutex and the page counter is atomic.
class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = host.server();
    s.Get("/v1/albums", [this](const httplib::Request&, httplib::Response& rs) {
      std::unique_lock lk(mu);
      cv.wait(lk, [this] { return released; });
      rs.set_content("{}", "application/json");
    });
    s.Get("/drive/v3/files", [this](const httplib::Request&, httplib::Response& rs) {
      // Each page gets a new token (t1, t2 and so on), so a check for repeated tokens cannot end
      // the listing; the limit on empty pages has to.
      int n = ++pages;
      if (huge) {
        fakes::send_huge_body(rs);
        return;
      }
      rs.set_content(R"({"files":[],"nextPageToken":"t)" + std::to_string(n) + "\"}", "application/json");
    });
    host.start();
    c.k = "k1";
    c.drive_base = c.photos_base = host.base_url();
    c.state = std::make_shared<ServiceState>(std::make_shared<http::Client>(), host.base_url());
    c.tokens = [](const std::string&, bool) -> Result<std::string> { return std::string("tok"); };
    // Returns at once, so a wait the client asks for costs the test no time.
    c.waiter = [](std::chrono::seconds) { return true; };
  }
  void TearDown() override {
    {
      // Set under the lock, so a handler about to sleep cannot miss the wake-up and stay blocked.
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
    c = {};
  }

  fakes::FakeHost host;
  GoogleClient c;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool huge = false;
  std::atomic<int> pages{0};
};

TEST_F(HostileServer, SilentReplyEndsWithTheStallLimit) {
  c.stall = 1s;
  auto r = photos_list_albums(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("ngừng trả lời"), std::string::npos) << r.error().message();

  // A JSON call also has a limit in all, whatever trickles.
  c.stall = 0s;
  c.json_timeout = 1s;
  r = photos_list_albums(c);
  ASSERT_FALSE(r);
}

TEST_F(HostileServer, EndlessEmptyPagesAndEndlessBodiesFail) {
  auto r = drive_list_children(c, "root", false);
  ASSERT_FALSE(r);
  // An exact count: the client stops at the limit and asks for no page twice.
  EXPECT_EQ(pages.load(), kEmptyPagesMax);
  EXPECT_NE(r.error().message().find("trang danh sách rỗng"), std::string::npos) << r.error().message();

  huge = true;
  r = drive_list_children(c, "root", false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(http::kBodyTooLargeText), std::string::npos) << r.error().message();
}

}  // namespace
