// Download jobs against the stand-in, judged by what ends up in the local folder and in the
// archives (read back by unzip and 7z), and by the requests the stand-in saw.
#include <fmt/format.h>

#include <thread>

#include "download_fixture.h"

using namespace vel;
using namespace vel::test;
using nlohmann::json;
using fakes::Fault;

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr const char* kFolder = "application/vnd.google-apps.folder";

// A picked folder "Tree" with the four export types, a form, a shortcut, a name that needs
// mending, a document named like its export in other letters, and plain files in a sub-folder.
struct Tree {
  // Drive ids of the two picks; loose is also listed in files under its own name.
  std::string folder, loose;
  std::map<std::string, std::string> files;  // rel below out -> Drive id (plain files only)
  std::vector<std::string> exports;          // rels of the exports
};

class DownloadJobTest : public DownloadTest {
 protected:
  Tree make_tree() {
    Tree t;
    t.folder = drive.add_folder("Tree");
    std::string sub = drive.add_folder("Sub", t.folder);
    drive.add_google_doc("Báo cáo", t.folder);
    drive.add_google_doc("Bảng", t.folder, "application/vnd.google-apps.spreadsheet");
    drive.add_google_doc("Trình chiếu", t.folder, "application/vnd.google-apps.presentation");
    drive.add_google_doc("Hình", t.folder, "application/vnd.google-apps.drawing");
    // The name already ends in the export's extension, in capitals, so no second .docx may be
    // added.
    drive.add_google_doc("Ghi chú.DOCX", t.folder);
    // These two types have no export: they must be left out of the result without failing the job.
    drive.add_google_doc("Khảo sát", t.folder, "application/vnd.google-apps.form");
    drive.add_google_doc("Lối tắt", t.folder, "application/vnd.google-apps.shortcut");
    // The extension follows from the Google type: docx, xlsx, pptx, and png for a drawing.
    t.exports = {"Tree/Báo cáo.docx", "Tree/Bảng.xlsx", "Tree/Trình chiếu.pptx", "Tree/Hình.png", "Tree/Ghi chú.DOCX"};
    // rel is the expected local path and name is what Drive calls the file; they part ways where a
    // name needs mending.
    auto add = [&](const std::string& rel, const std::string& name, const std::string& parent, uint64_t size) {
      fs::path blob = write_random(fmt::format("blob-{}", size), size, size);
      std::ifstream in(blob, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      t.files[rel] = drive.add_file(name, parent, bytes);
      // The time depends on the size, so a mix-up between files would show. 3000 bytes give
      // 1700003000250 ms, and the local file must then carry 1700003000 seconds, without the
      // quarter second.
      drive.set_modified_ms(t.files[rel], 1700000000000 + int64_t(size) * 1000 + 250);
    };
    add("Tree/x_y_z.txt", "x/y:z.txt", t.folder, 3000);  // one segment after sanitizing
    // With large.bin below, this lies on either side of the 1 MB limit that the "small" archive
    // test uses.
    add("Tree/Sub/small.bin", "small.bin", sub, 200 * 1024);
    add("Tree/Sub/large.bin", "large.bin", sub, 3 * MiB + 5);
    add("loose.jpg", "loose.jpg", "root", 70000);
    t.loose = t.files["loose.jpg"];
    return t;
  }
  // The folder's pick carries its type and the loose file's does not, so both kinds of pick go
  // through each test that uses them.
  json tree_picks(const Tree& t) { return json::array({pick(t.folder, "Tree", kFolder), pick(t.loose, "loose.jpg")}); }
};

TEST_F(DownloadJobTest, PlainTreeArrivesWithExportsTimesAndOneRequestEachThenARerunSkips) {
  Tree t = make_tree();
  drive.clear_log();
  // Four plain files and five exports are expected, nine in all; the counts below are compared
  // with what is really on disk.
  TaskPtr task = download(rq(tree_picks(t)));
  ASSERT_EQ(task->get_status(), TaskStatus::Done) << task->get_result();
  auto got = local_tree(outdir.path);
  for (const auto& [rel, id] : t.files) {
    ASSERT_TRUE(got.count(rel)) << rel;
    EXPECT_EQ(got[rel], drive.file(id)->md5) << rel;
    EXPECT_EQ(mtime_of(outdir.path / rel), drive.file(id)->modified_ms / 1000) << rel;
  }
  for (const auto& rel : t.exports) EXPECT_TRUE(got.count(rel)) << rel;
  EXPECT_EQ(got.size(), t.files.size() + t.exports.size()) << "the form and the shortcut are left out";
  // An item left out still has to be named in the log, or the user could not tell that it is
  // missing.
  EXPECT_TRUE(log_has(task, "Bỏ qua Tree/Khảo sát (loại tệp Google không tải về được)"));
  EXPECT_EQ(task->ok.load(), got.size());
  EXPECT_EQ(task->files.load(), got.size());
  EXPECT_EQ(media_requests(), got.size()) << "one request per item";
  for (const auto& r : drive.log()) {
    if (r.path.ends_with("/export")) {
      EXPECT_TRUE(r.target.find("mimeType=application%2Fvnd.openxmlformats-officedocument.") != std::string::npos ||
                  r.target.ends_with("mimeType=image%2Fpng"))
          << r.target;
    } else if (r.query("alt") == "media") {
      EXPECT_EQ(r.query("supportsAllDrives"), "true");
    }
  }
  EXPECT_EQ(task->get_result(), fmt::format("Xong: {} tệp ({}) → {}", got.size(), human_size(task->done.load()),
                                            outdir.path.string()));

  // The same request into the same folder: the four plain files count as skipped without any media
  // request, and the five exports are requested again.
  drive.clear_log();
  TaskPtr again = download(rq(tree_picks(t)));
  EXPECT_EQ(again->skip.load(), t.files.size());
  EXPECT_EQ(media_requests(), t.exports.size()) << "only the exports are fetched again";
}

// The pick's name differs from the one on Drive. With no type in the pick, the metadata decides,
// and the file lands under Drive's name, solo.txt.
TEST_F(DownloadJobTest, ALonePickWithoutMimeIsFetchedByItsMetadata) {
  std::string id = drive.add_file("solo.txt", "root", "solo bytes");
  TaskPtr task = download(rq(json::array({json{{"id", id}, {"name", "tên trang"}}})));
  ASSERT_EQ(task->get_status(), TaskStatus::Done) << task->get_result();
  EXPECT_EQ(local_tree(outdir.path), (std::map<std::string, std::string>{{"solo.txt", drive.file(id)->md5}}));
}

TEST_F(DownloadJobTest, ZipAllAndSmallHoldTheRelsAndLeaveOnlyTheArchiveAndLargeFiles) {
  Tree t = make_tree();
  for (std::string mode : {"all", "small"}) {
    SCOPED_TRACE(mode);
    // Without this the second mode would find the first one's archive. The folder itself goes too,
    // so the job has to make it again.
    fs::remove_all(outdir.path);
    TaskPtr task = download(rq(tree_picks(t), mode, {{"fmt", "zip"}, {"small_mb", 1}, {"name", "Gói"}}));
    ASSERT_EQ(task->get_status(), TaskStatus::Done) << task->get_result();
    fs::path zip = outdir.path / "Gói.zip";
    // unzip -t reads every entry and compares its checksum, so a damaged archive gives a nonzero
    // status.
    auto [rc, out] = sh("unzip -t " + q(zip));
    EXPECT_EQ(rc, 0) << out;
    // Unpacked below src, outside the target folder, so that these files do not turn up in the
    // listing of what the job left there.
    fs::path ex = src.path / ("x-" + mode);
    ASSERT_EQ(sh("unzip -q " + q(zip) + " -d " + q(ex)).first, 0);
    auto inside = local_tree(ex);
    // In mode "all" the four plain files belong inside. In mode "small" the three below 1 MiB do,
    // and large.bin, at 3 MiB + 5, must lie beside the archive.
    std::map<std::string, std::string> want_inside, want_out;
    for (const auto& [rel, id] : t.files)
      (mode == "all" || drive.file(id)->size < MiB ? want_inside : want_out)[rel] = drive.file(id)->md5;
    // There is no Drive md5 to compare an export with, so its presence is checked and it is then
    // taken out of the map before the exact comparison.
    for (const auto& rel : t.exports) {
      ASSERT_TRUE(inside.count(rel)) << rel;
      inside.erase(rel);
    }
    EXPECT_EQ(inside, want_inside);
    auto left = local_tree(outdir.path);
    left.erase("Gói.zip");
    EXPECT_EQ(left, want_out);
    EXPECT_EQ(work_entries(), 0u) << "no work folder stays";
    // The five exports are packed in both modes, which makes 9 files for "all" and 8 for "small".
    EXPECT_NE(task->get_result().find(fmt::format(" · {} tệp gom vào Gói.zip (", want_inside.size() + 5)),
              std::string::npos)
        << task->get_result();
  }
}

TEST_F(DownloadJobTest, SevenZipAllPassesTheToolAndExtractsToTheDriveBytes) {
  Tree t = make_tree();
  // Level 12 is above 9, the highest that 7z knows, and the job must still end well.
  TaskPtr task = download(rq(tree_picks(t), "all", {{"fmt", "7z"}, {"level", 12}, {"name", "Kho"}}));
  ASSERT_EQ(task->get_status(), TaskStatus::Done) << task->get_result();
  fs::path a = outdir.path / "Kho.7z";
  EXPECT_EQ(names_in(outdir.path), std::vector<std::string>{"Kho.7z"});
  // Debian's 7zip package names the tool 7zz; older systems call it 7z.
  const std::string tool = "t=$(command -v 7z || command -v 7zz) && \"$t\"";
  auto [rc, out] = sh(tool + " t " + q(a));
  ASSERT_EQ(rc, 0) << out;
  fs::path ex = src.path / "x7";
  ASSERT_EQ(sh(tool + " x -o" + q(ex) + " " + q(a)).first, 0);
  auto inside = local_tree(ex);
  for (const auto& [rel, id] : t.files) EXPECT_EQ(inside[rel], drive.file(id)->md5) << rel;
  EXPECT_EQ(inside.size(), t.files.size() + t.exports.size());
  EXPECT_EQ(work_entries(), 0u);
}

// Four files, four fates: a 404 and a lasting 503 are recorded as failures, while a cut and a
// stalled transfer recover. The job as a whole still ends as Done.
TEST_F(DownloadJobTest, FailuresAreRetriedOrRecordedAsTheirKindAsks) {
  std::string gone = drive.add_file("gone.txt", "root", "x");
  std::string busy = drive.add_file("busy.txt", "root", "y");
  std::string cut = drive.add_file("cut.bin", "root", std::string(2 * MiB, 'c'));
  std::string slow = drive.add_file("slow.bin", "root", std::string(100 * 1024, 's'));
  json picks = json::array({pick(gone, "gone.txt", "text/plain"), pick(busy, "busy.txt", "text/plain"),
                            pick(cut, "cut.bin", "text/plain"), pick(slow, "slow.bin", "text/plain")});
  // Metadata first (the picks carry a type), then the faults on the bytes.
  drive.push_fault(Fault::status_code(404).on("GET", "/drive/v3/files/" + gone).only_when(
      [](const httplib::Request& r) { return r.get_param_value("alt") == "media"; }));
  // Limited to requests for the content, so metadata requests neither fail nor use up the six
  // replies.
  drive.push_fault(Fault::status_code(503, {}, 6).on("GET", "/drive/v3/files/" + busy).only_when(
      [](const httplib::Request& r) { return r.get_param_value("alt") == "media"; }));
  auto media = [](const httplib::Request& r) { return r.get_param_value("alt") == "media"; };
  // The cut ends this try of the item, and the job itself starts it again, which is why the log
  // has a retry line for cut.bin.
  drive.push_fault(Fault::cut_response("/drive/v3/files/" + cut, 500000).only_when(media));
  drive.push_fault(Fault::slow_response("/drive/v3/files/" + slow, std::chrono::milliseconds(2500)).only_when(media));
  // Run directly to shorten the stall limit to 1 second, below the 2.5 seconds of slow.bin's
  // fault. The job's waits between tries are recorded, not slept, and a limit of 1 keeps the items
  // from overlapping.
  TaskPtr task = run_job(rq(picks), 1, [](JobEnv& e) { e.download_stall = std::chrono::seconds(1); });
  EXPECT_EQ(task->get_status(), TaskStatus::Done) << task->get_result();
  EXPECT_EQ(task->err.load(), 2u);
  EXPECT_EQ(task->ok.load(), 2u);
  auto fails = task->fail_lines();
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_FALSE(log_has(task, "Thử lại gone.txt")) << "a 404 is not tried again";
  EXPECT_FALSE(log_has(task, "Thử lại busy.txt")) << "six 503 replies end it";
  EXPECT_TRUE(log_has(task, "Thử lại cut.bin (Rớt mạng khi tải cut.bin: "));
  EXPECT_EQ(md5_of(outdir.path / "cut.bin"), drive.file(cut)->md5);
  EXPECT_EQ(md5_of(outdir.path / "slow.bin"), drive.file(slow)->md5);
  EXPECT_EQ(names_in(outdir.path), (std::vector<std::string>{"cut.bin", "slow.bin"})) << "no .part left";
  // Whole files only: 2097152 + 102400 bytes. The 500000 bytes of the cut try must not be counted
  // on top.
  EXPECT_EQ(task->done.load(), 2 * MiB + 100 * 1024);
}

// Folders are listed ahead, several at a time; the plan and the errors stay those of the walk.
TEST_F(DownloadJobTest, ADeepTreeArrivesWholeAndAFailedListingBelowFailsTheJob) {
  std::string p = drive.add_folder("P");
  std::string a = drive.add_folder("A", p), c = drive.add_folder("C", p);
  std::string a1 = drive.add_folder("A1", a), c1 = drive.add_folder("C1", c);
  std::map<std::string, std::string> want;  // rel -> md5
  // The Drive name is the part of rel after the last slash. The content holds rel, so files have
  // different md5s and one in the wrong place is noticed.
  auto add = [&](const std::string& rel, const std::string& parent) {
    std::string id = drive.add_file(rel.substr(rel.rfind('/') + 1), parent, "bytes of " + rel);
    want[rel] = drive.file(id)->md5;
  };
  add("P/A/A1/deep.txt", a1);
  add("P/C/C1/deeper.txt", c1);
  add("P/top.txt", p);
  // Both picks count: the file has to exist below P and again below A, which makes four local
  // files from three on Drive.
  want["A/A1/deep.txt"] = want["P/A/A1/deep.txt"];  // A is also picked alone: met twice
  json picks = json::array({pick(p, "P", kFolder), pick(a, "A", kFolder)});
  TaskPtr task = run_job(rq(picks), 8);
  ASSERT_EQ(task->get_status(), TaskStatus::Done) << task->get_result();
  EXPECT_EQ(local_tree(outdir.path), want);

  fs::remove_all(outdir.path);
  drive.clear_log();
  // Matches the listing whose query names C1, a folder two levels below the pick, so the other
  // folders can be listed normally before or beside the failure.
  drive.push_fault(Fault::status_code(404).on("GET", "/drive/v3/files").only_when([c1](const httplib::Request& r) {
    return r.get_param_value("q").find(c1) != std::string::npos;
  }));
  TaskPtr cut = run_job(rq(picks), 8);
  EXPECT_EQ(cut->get_status(), TaskStatus::Failed);
  EXPECT_EQ(cut->get_result().rfind("Không tìm thấy", 0), 0u) << cut->get_result();
  EXPECT_EQ(media_requests(), 0u) << "no download starts from a partial listing";
}

// Cancels once the given number of bytes has arrived, on a slowed stand-in.
void cancel_after(const TaskPtr& t, uint64_t bytes) {
  // The thread is detached, so it holds its own reference to the task. The loop also ends when the
  // task is final or after 20000 rounds of 2 ms, about 40 seconds, and cancels in any case, so a
  // transfer that hangs does not keep the test waiting for ever.
  std::thread([t, bytes] {
    for (int i = 0; i < 20000 && t->done.load() < bytes && !is_final(t->get_status()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    t->cancel.cancel();
  }).detach();
}

TEST_F(DownloadJobTest, CancelLeavesNoPartAZipThatReadsAndThe7zWorkFolder) {
  std::string a = drive.add_file("a.bin", "root", std::string(4 * MiB, 'a'));
  std::string b = drive.add_file("b.txt", "root", "bbb");
  // The 3-byte file is listed first, so it can be complete while the slowed 4 MiB file is still on
  // its way.
  json picks = json::array({pick(b, "b.txt", "text/plain"), pick(a, "a.bin", "text/plain")});
  // The 7z case has to stay last: it leaves a work folder behind, which would upset the count of
  // zero in the zip case.
  struct Case {
    std::string mode, fmt;
  } cases[] = {{"none", ""}, {"all", "zip"}, {"all", "7z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + c.fmt);
    fs::remove_all(outdir.path);
    drive.push_fault(Fault::slow_response("/drive/v3/files/" + a, std::chrono::milliseconds(150), 8));
    auto call_ = call(app, "start_download",
                      {{"rq", rq(picks, c.mode, {{"fmt", c.fmt}, {"name", "Gói"}})}, {"threads", 2}});
    ASSERT_TRUE(call_.ok);
    TaskPtr t = app->registry->find(call_.json().get<uint64_t>());
    // 200 KiB is more than b.txt can supply, so the cancel falls while a.bin is partly loaded.
    cancel_after(t, 200 * 1024);
    wait_final(t);
    EXPECT_EQ(t->get_status(), TaskStatus::Cancelled);
    auto left = names_in(outdir.path);
    for (const auto& n : left) EXPECT_FALSE(n.ends_with(".part")) << n;
    // Without an archive the finished file stays in the target folder, and done falls back to its
    // 3 bytes.
    if (c.mode == "none") {
      EXPECT_EQ(left, std::vector<std::string>{"b.txt"});
      EXPECT_EQ(t->done.load(), 3u) << "the cut file's bytes come off again";
    } else if (c.fmt == "zip") {
      // A cancelled zip is still closed properly: it keeps its name here, as there was no earlier
      // archive, and unzip can read it.
      EXPECT_EQ(left, std::vector<std::string>{"Gói.zip"});
      EXPECT_EQ(sh("unzip -t " + q(outdir.path / "Gói.zip")).first, 0);
      EXPECT_EQ(work_entries(), 0u);
    } else {
      EXPECT_TRUE(left.empty()) << left.front();
      EXPECT_EQ(work_entries(), 1u) << "a cancelled 7z keeps what it staged";
    }
    // Slow replies that were not used up would otherwise carry over into the next case.
    drive.clear_faults();
  }
}

// A second run of the same download, cancelled half-way, must not put its few entries in the
// place of the whole archive that the first run made.
TEST_F(DownloadJobTest, ACancelledZipNeverTakesTheNameOfAWholeOne) {
  std::string a = drive.add_file("a.bin", "root", std::string(4 * MiB, 'a'));
  std::string b = drive.add_file("b.txt", "root", "bbb");
  std::string c3 = drive.add_file("c.txt", "root", "ccc");
  json picks = json::array({pick(b, "b.txt", "text/plain"), pick(c3, "c.txt", "text/plain"), pick(a, "a.bin", "text/plain")});
  // No fmt is given, and the result is a zip. This first run goes at full speed, as the fault is
  // added after it.
  TaskPtr whole = run_job(rq(picks, "all", {{"name", "Gói"}}));
  ASSERT_EQ(whole->get_status(), TaskStatus::Done) << whole->get_result();
  const fs::path zip = outdir.path / "Gói.zip";
  const std::string before = md5_of(zip);
  // The last line of unzip -l gives the number of entries; all three must be there before the
  // second run starts.
  ASSERT_EQ(sh("unzip -l " + q(zip)).second.find("3 files") != std::string::npos, true);

  drive.push_fault(Fault::slow_response("/drive/v3/files/" + a, std::chrono::milliseconds(150), 8));
  // Same picks, same folder and same archive name, so the second run's archive competes for the
  // name Gói.zip.
  auto call_ = call(app, "start_download", {{"rq", rq(picks, "all", {{"name", "Gói"}})}, {"threads", 2}});
  ASSERT_TRUE(call_.ok);
  TaskPtr t = app->registry->find(call_.json().get<uint64_t>());
  // 6 bytes for b.txt and c.txt plus 200 KiB, so the cancel comes when a.bin is in part received.
  cancel_after(t, 6 + 200 * 1024);
  wait_final(t);
  EXPECT_EQ(t->get_status(), TaskStatus::Cancelled);
  EXPECT_EQ(md5_of(zip), before) << "the whole archive stays as the first run left it";
  EXPECT_EQ(names_in(outdir.path), std::vector<std::string>{"Gói.zip"}) << "nothing half-made beside it";
  // The user has to be told that the unfinished archive was dropped, since the folder looks the
  // same as before the run.
  bool said = false;
  for (const auto& l : t->log_lines()) said = said || l.find("Đã bỏ tệp nén dở dang") != std::string::npos;
  EXPECT_TRUE(said);
  drive.clear_faults();
}

}  // namespace
