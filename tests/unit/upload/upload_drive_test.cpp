// Plain uploads to Drive through the command: folder chains, duplicates, made items, sharing,
// and the command's refusals.
#include <fmt/format.h>

#include "upload_fixture.h"

using namespace vel;
using namespace vel::test;
using nlohmann::json;

namespace {

// Runs the start_upload command against a fake Drive and compares the task's own account
// (counters, result text, made items) with what the fake then holds. Most tests write local files
// under src, start a task and wait for its final status before reading either side. The refusal
// cases instead call the command directly and check that no task was registered. The
// skip-duplicates setting lives in the app rather than in the request, so a test that depends on
// it sets it before uploading.
constexpr uint64_t MiB = 1 << 20;

TEST_F(UploadTest, TreeOfAThousandFilesAndALargeOneArrivesOnceEachAndAgainNotAtAll) {
  // Ten folders of a hundred files, plus big.bin, give the 1001 expected below.
  for (int d = 0; d < 10; ++d)
    for (int f = 0; f < 100; ++f) write(fmt::format("Tree/d{}/f{}.txt", d, f), fmt::format("file {} of {}\n", f, d));
  write_random("Tree/big.bin", 100 * MiB);
  std::string folder = drive.add_folder("Uploads");

  auto t = upload({{"paths", {(src.path / "Tree").string()}}, {"dest", drive_dest(folder)}}, 16);
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
  EXPECT_EQ(t->title, "Tree");
  EXPECT_EQ(t->dest, "Drive › Drive của tôi (k1)");
  EXPECT_EQ(t->ok.load(), 1001u);
  EXPECT_EQ(t->files.load(), 1001u);
  EXPECT_EQ(t->err.load(), 0u);
  EXPECT_EQ(t->done.load(), t->total.load());
  EXPECT_EQ(t->get_result(), fmt::format("Xong: 1001 tệp ({})", human_size(t->total.load())));

  auto files = tree(folder);
  ASSERT_EQ(files.size(), 1001u);
  for (const auto& [rel, f] : files) {
    fs::path local = src.path / rel;
    ASSERT_TRUE(fs::exists(local)) << rel;
    EXPECT_EQ(f.size, fs::file_size(local)) << rel;
    EXPECT_EQ(f.md5, md5_of(local)) << rel;
  }
  size_t folders = 0;
  // Counts over the whole fake Drive, not just under the destination, so a folder made twice by
  // racing workers, or in the wrong place, raises the sum. "Uploads" is left out because the test
  // made it itself.
  for (const auto& f : drive.all_files()) folders += f.is_folder() && f.name != "Uploads";
  EXPECT_EQ(folders, 11u);  // Tree and its ten folders, each made once
  // Made items follow the chosen paths: one folder was chosen, so there is one entry, not 1001.
  auto made = t->made_items();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "Tree");
  EXPECT_TRUE(made[0].dir);

  // Snapshot before the second run; the same sum afterwards proves that no content was sent again.
  // PUT is counted too because the bytes of a large file travel in PUT requests.
  const size_t uploads = count_requests("POST", "/upload") + count_requests("PUT", "/upload");
  set_skip_dup(true);
  auto again = upload({{"paths", {(src.path / "Tree").string()}}, {"dest", drive_dest(folder)}});
  ASSERT_EQ(again->get_status(), TaskStatus::Done) << again->get_stage();
  EXPECT_EQ(again->ok.load(), 0u);
  EXPECT_EQ(again->skip.load(), 1001u);
  // The size comes from the first run's total: skipped bytes still count in the text even though 0
  // files were sent.
  EXPECT_EQ(again->get_result(), fmt::format("Xong: 0 tệp ({}) · bỏ qua 1001 tệp đã có", human_size(t->total.load())));
  EXPECT_EQ(count_requests("POST", "/upload") + count_requests("PUT", "/upload"), uploads);
  EXPECT_EQ(tree(folder).size(), 1001u);
}

TEST_F(UploadTest, RootFilesDuplicatesAndQuotedFolderNames) {
  write("one.txt", "one");
  write("two.txt", "two two");
  // The name holds an apostrophe and a backslash, the two characters that must be escaped inside a
  // Drive search query.
  write("rock'n'roll\\x/a.txt", "a");
  std::string existing = drive.add_file("one.txt", "root", "one");
  // Ten bytes here against seven in the local two.txt, so the name matches but the size does not,
  // and it must not count as a duplicate.
  drive.add_file("two.txt", "root", "other size");

  set_skip_dup(true);
  auto t = upload({{"paths", {(src.path / "one.txt").string(), (src.path / "two.txt").string(),
                              (src.path / "rock'n'roll\\x").string()}},
                   {"dest", drive_dest()}});
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
  EXPECT_EQ(t->title, "one.txt và 2 mục khác");
  EXPECT_EQ(t->ok.load(), 2u);
  EXPECT_EQ(t->skip.load(), 1u);

  size_t twos = 0, quoted = 0;
  for (const auto& f : drive.children(drive.root_id())) {
    twos += f.name == "two.txt";
    // Adds the number of children rather than 1, so the expected 1 means the folder holds just
    // a.txt; a second folder of that name with its own copy would give 2.
    if (f.name == "rock'n'roll\\x" && f.is_folder()) quoted += drive.children(f.id).size();
  }
  EXPECT_EQ(quoted, 1u);
  EXPECT_EQ(twos, 2u);  // same name, other size: uploaded beside it

  // The skipped file is made by the file already there; folders once, as folders.
  auto made = t->made_items();
  ASSERT_EQ(made.size(), 3u);
  // Indexed by name, so the checks do not depend on the order in which items were recorded.
  std::map<std::string, MadeItem> by_name;
  for (const auto& m : made) by_name[m.name] = m;
  EXPECT_EQ(by_name["one.txt"].id, existing);
  EXPECT_FALSE(by_name["two.txt"].dir);
  EXPECT_TRUE(by_name["rock'n'roll\\x"].dir);
}

TEST_F(UploadTest, ShareByLinkRecordsEveryLinkAndABadRoleFailsEachItemButNotTheTask) {
  write("a.txt", "a");
  write("Album/b.txt", "b");
  write("Album/Sub/c.txt", "c");
  std::vector<std::string> paths = {(src.path / "a.txt").string(), (src.path / "Album").string()};
  // With skipping off, the second upload below sends the same three files again, and its result
  // can also say 3 files.
  set_skip_dup(false);

  auto t = upload({{"paths", paths}, {"dest", drive_dest()}, {"share", "commenter"}});
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
  EXPECT_EQ(t->get_result(), "Xong: 3 tệp (3 B) · đã bật link: ai có link đều nhận xét được");
  {
    std::lock_guard lk(t->shared_mu);
    EXPECT_EQ(t->shared, "commenter");
  }
  auto made = t->made_items();
  // Two items for three files: Album stands for everything inside it, and on Drive a folder's
  // permission is inherited by its contents.
  ASSERT_EQ(made.size(), 2u);
  for (const auto& m : made) {
    EXPECT_FALSE(m.link.empty()) << m.name;
    auto f = drive.file(m.id);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, m.name);
    bool anyone = false;
    for (const auto& p : f->perms) anyone |= p.type == "anyone" && p.role == "commenter" && !p.allowFileDiscovery;
    EXPECT_TRUE(anyone) << m.name;
  }

  // The files still arrive; only the two sharing attempts fail. Those failures appear in the
  // result text and not in err, so the status stays Done.
  auto owner = upload({{"paths", paths}, {"dest", drive_dest()}, {"share", "owner"}});
  ASSERT_EQ(owner->get_status(), TaskStatus::Done) << owner->get_stage();
  EXPECT_EQ(owner->get_result(), "Xong: 3 tệp (3 B) · đã chia sẻ 0/2 mục, 2 mục lỗi (xem chi tiết)");
  EXPECT_EQ(owner->err.load(), 0u);
  for (const auto& m : owner->made_items()) EXPECT_TRUE(m.link.empty());
  std::lock_guard lk(owner->shared_mu);
  EXPECT_EQ(owner->shared, "");
}

TEST_F(UploadTest, CommandRefusalsCreateNoTask) {
  json nas = {{"t", "nas"}, {"path", src.path.string()}};
  json photos = {{"t", "photos"}, {"k", "k1"}, {"album", ""}, {"title", ""}};
  {
    std::unique_lock lk(app->settings_mu);
    app->settings.rar_path = (src.path / "no-rar-here").string();
  }
  // Nor any rar on the search path, for this test only.
  struct PathGuard {
    // Copied into a string before the constructor body runs, since setenv may invalidate the
    // pointer getenv returned. The destructor puts the value back even when an ASSERT leaves the
    // test early.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    PathGuard() { ::setenv("PATH", "/nonexistent", 1); }
    ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
  } path_guard;
  // Some cases also fix the order of checks: the first has both no paths and an unavailable rar,
  // and must be told about the paths. The fourth shows that one relative path among full ones is
  // enough to refuse the request, and that the text names it.
  struct Case {
    json rq;
    std::string text;
  } cases[] = {
      {{{"paths", json::array()}, {"dest", nas}, {"pack", {{"fmt", "rar"}, {"level", 3}}}},
       "Hãy chọn tệp hoặc thư mục cần tải lên"},
      {{{"paths", {"/x"}}, {"dest", photos}, {"pack", {{"fmt", "zip"}, {"level", 3}, {"raw", true}}}},
       "Google Photos chỉ nhận ảnh và video, không nhận tệp nén. Hãy tắt nén hoặc chọn Drive / NAS."},
      {{{"paths", {"/x"}}, {"dest", nas}, {"pack", {{"fmt", "rar"}, {"level", 3}}}},
       "Chưa tìm thấy WinRAR / rar trên máy. Hãy cài WinRAR (hoặc chỉ đường dẫn trong Cài đặt) hay chọn ZIP / 7z."},
      {{{"paths", {"/x", "Ảnh/a.jpg"}}, {"dest", nas}}, "Đường dẫn không đầy đủ: Ảnh/a.jpg"},
      {{{"paths", {"/x"}}, {"dest", {{"t", "nas"}, {"path", "share/Ảnh"}}}},
       "Thư mục NAS phải là đường dẫn đầy đủ: share/Ảnh"},
  };
  for (const auto& c : cases) {
    auto r = call(app, "start_upload", {{"rq", c.rq}, {"kind", "up"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.text);
  }
  // The request lacks dest. Only the mention of the argument's name is checked, not the full
  // wording.
  auto bad = call(app, "start_upload", {{"rq", {{"paths", {"/x"}}}}, {"kind", "up"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("rq"), std::string::npos) << bad.text;
  // Must come before the next call, which does register a task.
  EXPECT_TRUE(tasks().empty());

  // rar with raw needs no tool; a missing path still gets a task, which then fails.
  auto raw = call(app, "start_upload", {{"rq", {{"paths", {"/no/such/path"}}, {"dest", nas},
                                                {"pack", {{"fmt", "rar"}, {"level", 3}, {"raw", true}}}}},
                                        {"kind", "abc"}, {"threads", 100}});
  ASSERT_TRUE(raw.ok) << raw.text;
  TaskPtr t = app->registry->find(raw.json().get<uint64_t>());
  wait_final(t);
  EXPECT_EQ(t->kind, "abc");
  // The 100 threads asked for are capped at 32, and naming a count turns automatic threads off.
  EXPECT_EQ(t->limit.load(), 32u);
  EXPECT_FALSE(t->auto_threads.load());
  EXPECT_EQ(t->get_status(), TaskStatus::Failed);
  EXPECT_EQ(work_entries(), 0u);
}

TEST_F(UploadTest, EmptySelectionAndEveryFileFailing) {
  fs::create_directories(src.path / "empty");
  // A folder holding nothing but .DS_Store counts as empty, so both choices together yield no
  // files.
  write("junk/.DS_Store", "x");
  auto empty = upload({{"paths", {(src.path / "empty").string(), (src.path / "junk").string()}},
                       {"dest", drive_dest()}});
  EXPECT_EQ(empty->get_status(), TaskStatus::Failed);
  EXPECT_EQ(empty->get_result(), "Không có tệp nào trong mục đã chọn.");

  write("a.txt", "a");
  write("b.txt", "b");
  // A full Drive: no retry can fix it, so each file fails at once.
  drive.push_fault(fakes::Fault::status_code(
                       403, R"({"error":{"code":403,"message":"full","errors":[{"reason":"storageQuotaExceeded"}]}})", 2)
                       .on("POST", "/upload"));
  auto failed = upload({{"paths", {(src.path / "a.txt").string(), (src.path / "b.txt").string()}},
                        {"dest", drive_dest()}});
  // The fault answers two POSTs, one for each file. A retry would find it used up and succeed, so
  // a Failed status with two failure lines also shows that neither file was tried again.
  EXPECT_EQ(failed->get_status(), TaskStatus::Failed);
  EXPECT_EQ(failed->get_result(), "Xong: 0 tệp (0 B)");
  // The stage adds the error count, which the result text leaves out.
  EXPECT_EQ(failed->get_stage(), "Xong: 0 tệp (0 B) · 2 lỗi");
  EXPECT_EQ(failed->fail_lines().size(), 2u);
  EXPECT_EQ(failed->retries.load(), 0u);
}

}  // namespace
