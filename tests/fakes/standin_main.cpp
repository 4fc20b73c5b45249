// velantra-standin: the account service and Google Drive/Photos stand-ins on one loopback port,
// with a small seeded Drive, for trying the application end to end without the real services.
// Sign-in is approved on the first poll. It prints the addresses to hand to the application and
// runs until it is interrupted.
//
//   velantra-standin [--port N]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_account.h"
#include "fake_drive.h"
#include "fake_host.h"

namespace {

void seed(vel::fakes::FakeDrive& d) {
  std::string photos = d.add_folder("Ảnh gia đình");
  d.add_file("Biển Nha Trang.jpg", photos, std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40000, '\x11'), "image/jpeg");
  d.add_file("Sinh nhật bé.jpg", photos, std::string("\xFF\xD8\xFF\xE0", 4) + std::string(52000, '\x22'), "image/jpeg");
  std::string trip = d.add_folder("Đà Lạt 2024", photos);
  d.add_file("Hồ Xuân Hương.png", trip, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(30000, '\x33'), "image/png");
  std::string docs = d.add_folder("Tài liệu");
  d.add_google_doc("Kế hoạch năm", docs, "application/vnd.google-apps.document", "Kế hoạch năm: mục tiêu và ngân sách.");
  d.add_google_doc("Chi tiêu gia đình", docs, "application/vnd.google-apps.spreadsheet", "Tháng,Chi tiêu\n1,1000000\n");
  d.add_file("Hợp đồng thuê nhà.pdf", docs, "%PDF-1.4\n% hop dong\n", "application/pdf");
  d.add_file("Ghi chú.txt", "root", "Mua sữa, trả sách thư viện.\n", "text/plain");
  d.add_album("Kỷ niệm");
}

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);

  vel::fakes::FakeDrive drive;
  vel::fakes::FakeHost host;
  vel::fakes::FakeAccount account(host);
  drive.mount(host.server());
  seed(drive);
  host.server().Get("/approve", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><meta charset=utf-8><title>Velantra</title><p>Đã duyệt đăng nhập. Hãy quay lại Velantra.</p>",
                    "text/html; charset=utf-8");
  });
  host.start(port);
  const std::string base = host.base_url();

  account.set_auto_approve(true);
  account.set_approval_url(base + "/approve");
  account.set_me({{"name", "Người Dùng Thử"},
                  {"email", "nguoi.dung@example.com"},
                  {"g", 1},
                  {"acc", nlohmann::json::array({{{"k", "g1"}, {"em", "nguoi.dung@gmail.com"}, {"dr", 1}, {"ph", 1}}})},
                  {"mx", 3},
                  {"web", base + "/web"}});

  std::printf("VELANTRA_SERVER=%s\nVELANTRA_DRIVE_BASE=%s\nVELANTRA_PHOTOS_BASE=%s\n", base.c_str(), base.c_str(),
              base.c_str());
  std::fflush(stdout);

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (!stop_requested) pause();
  host.stop();
  return 0;
}
