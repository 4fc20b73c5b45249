// velantra-standin: the account service and Google Drive/Photos stand-ins on one loopback port,
// with a small seeded Drive, for trying the application end to end without the real services.
// Sign-in is approved on the first poll. It prints the addresses to hand to the application and
// runs until it is interrupted.
//
//   velantra-standin [--port N] [--seed DIR]... [--seed-list FILE] [--manifest FILE]
//
// --seed adds a local folder tree to My Drive as a folder of the same name (its id is printed as
// VELANTRA_SEED_ID=...); --seed-list writes "id<TAB>path inside the seed" for every seeded file, so a
// benchmark can give a peer tool the same downloads. The server is sized for parallel benchmarks.
// --manifest serves FILE (read at every request) as the update manifest; without it the
// manifest offers the running version, so no update is found.
#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_account.h"
#include "fake_downloads.h"
#include "fake_drive.h"
#include "fake_host.h"
#include "fake_state.h"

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

namespace fs = std::filesystem;

// Folders before files, names in byte order, so ids follow the same order on every run. Links are
// skipped: a seed is a plain tree.
void seed_tree(vel::fakes::FakeDrive& d, const fs::path& dir, const std::string& parent, const std::string& rel,
               std::ofstream* list) {
  std::vector<fs::directory_entry> entries(fs::directory_iterator(dir), fs::directory_iterator{});
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (e.is_symlink()) continue;
    const std::string name = e.path().filename().string();
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (e.is_directory()) {
      seed_tree(d, e.path(), d.add_folder(name, parent), path, list);
    } else if (e.is_regular_file()) {
      std::string id = d.add_file_from(name, parent, e.path());
      if (list) *list << id << '\t' << path << '\n';
    }
  }
}

int usage(const char* why) {
  if (why) std::fprintf(stderr, "velantra-standin: %s\n", why);
  std::fprintf(why ? stderr : stdout, "usage: velantra-standin [--port N] [--seed DIR]... [--seed-list FILE] [--manifest FILE]\n");
  return why ? 2 : 0;
}

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  // The server answers on many threads, and glibc would give each its own heap: a request that
  // lands on a thread not used for a while (every new connection of a one-request-per-process
  // client) then pays page faults for all its memory, and a big listing reply costs several times
  // what it does on a warm heap. A few shared heaps stay warm.
  mallopt(M_ARENA_MAX, 4);
  int port = 0;
  std::vector<fs::path> seeds;
  std::string seed_list, manifest;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--help" || k == "-h") return usage(nullptr);
    if (i + 1 >= argc) return usage(("missing value after " + k).c_str());
    const std::string v = argv[++i];
    if (k == "--port") port = std::atoi(v.c_str());
    else if (k == "--seed") seeds.emplace_back(v);
    else if (k == "--seed-list") seed_list = v;
    else if (k == "--manifest") manifest = v;
    else return usage(("unknown option " + k).c_str());
  }

  vel::fakes::FakeDrive drive;
  // Nobody reads this program's request log; the head of each body is enough to debug with, and
  // a benchmark's thousands of uploads would otherwise be copied into it whole.
  drive.set_body_log_max(4096);
  vel::fakes::FakeHost host;
  vel::fakes::FakeAccount account(host);
  drive.mount(host.server());
  vel::fakes::FakeDownloads downloads(host);
  downloads.set_manifest(R"({"v":"1.2.0"})");
  if (!manifest.empty()) downloads.set_manifest_file(manifest);
  seed(drive);
  std::vector<std::string> seed_ids;
  try {
    std::ofstream list;
    if (!seed_list.empty()) list.open(seed_list, std::ios::trunc);
    for (const auto& dir : seeds) {
      if (!fs::is_directory(dir)) return usage(("not a folder: " + dir.string()).c_str());
      std::string name = fs::absolute(dir).lexically_normal().filename().string();
      if (name.empty()) name = fs::absolute(dir).lexically_normal().parent_path().filename().string();
      std::string id = drive.add_folder(name);
      seed_tree(drive, dir, id, "", list.is_open() ? &list : nullptr);
      seed_ids.push_back(id);
    }
  } catch (const fs::filesystem_error& e) {
    return usage(e.what());
  }
  host.server().Get("/approve", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><meta charset=utf-8><title>Velantra</title><p>Đã duyệt đăng nhập. Hãy quay lại Velantra.</p>",
                    "text/html; charset=utf-8");
  });
  vel::fakes::mount_test_state(host.server(), drive);
  vel::fakes::mount_account_holds(host.server(), account);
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

  for (const auto& id : seed_ids) std::printf("VELANTRA_SEED_ID=%s\n", id.c_str());
  std::printf("VELANTRA_SERVER=%s\nVELANTRA_DRIVE_BASE=%s\nVELANTRA_PHOTOS_BASE=%s\n", base.c_str(), base.c_str(),
              base.c_str());
  std::fflush(stdout);

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (!stop_requested) pause();
  host.stop();
  return 0;
}
