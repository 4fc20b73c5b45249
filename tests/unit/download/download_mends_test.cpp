// The places where a download must do better than writing what it is told: clashing targets,
// names at the length limit, a private work folder, memory for whole bodies, archives under
// names of their own, looping and cut listings, and what counts as a file already there.
#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>
#include <thread>

#include "download_fixture.h"
#include "download_workers.h"
#include "support/file_size_limit.h"

using namespace vel;
using namespace vel::test;
using nlohmann::json;
using fakes::Fault;

namespace {

constexpr uint64_t KiB = 1024, MiB = 1 << 20;
constexpr const char* kFolder = "application/vnd.google-apps.folder";

class DownloadMends : public DownloadTest {
 protected:
  std::string add_random(const std::string& name, const std::string& parent, uint64_t size) {
    fs::path blob = write_random(fmt::format("blob-{}-{}", name.size(), size), size, size + name.size());
    std::ifstream in(blob, std::ios::binary);
    return drive.add_file(name, parent, std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  // The md5 of every regular file below a folder, as a sorted list (names aside).
  static std::vector<std::string> md5s(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& [rel, md5] : local_tree(root)) out.push_back(md5);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DownloadMends, ClashingTargetsAreNumberedAndExactRepeatsFetchedOnce) {
  std::string f = drive.add_folder("F");
  std::string doc = drive.add_google_doc("a", f);
  std::vector<std::string> plain = {
      add_random("a.docx", f, 1000),   add_random("B.txt", f, 2000),   add_random("b.txt", f, 3000),
      add_random("x", f, 4000),        add_random("p.jpg", f, 1536 * KiB), add_random("p.jpg.part", f, 6000),
      add_random("n?.txt", f, 7000),   add_random("n_.txt", f, 8000),
  };
  std::string xdir = drive.add_folder("x", f);
  plain.push_back(add_random("y", xdir, 9000));
  std::string lone = plain[4];  // p.jpg, also picked on its own, and twice
  json picks = json::array({pick(f, "F", kFolder), pick(lone, "p.jpg"), pick(lone, "p.jpg")});
  std::vector<std::string> want;
  for (const auto& id : plain) want.push_back(drive.file(id)->md5);
  want.push_back(drive.file(lone)->md5);  // once more, at its own place
  std::sort(want.begin(), want.end());

  TaskPtr t = run_job(rq(picks), 8);
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_result();
  EXPECT_EQ(t->files.load(), plain.size() + 2) << "the doubled pick counts once";
  auto got = md5s(outdir.path);
  for (const auto& m : want) {
    auto at = std::find(got.begin(), got.end(), m);
    ASSERT_NE(at, got.end()) << "a file lost to a clash";
    got.erase(at);
  }
  EXPECT_EQ(got.size(), 1u) << "what is left is the export of the document";
  EXPECT_TRUE(fs::is_regular_file(outdir.path / "F" / "a (2).docx") || fs::is_regular_file(outdir.path / "F" / "a.docx"));
  EXPECT_TRUE(fs::is_regular_file(outdir.path / "F" / "x (2)")) << "the file steps aside for the folder";
  EXPECT_TRUE(fs::is_regular_file(outdir.path / "F" / "x" / "y"));
  EXPECT_EQ(local_tree(outdir.path).size(), plain.size() + 2);

  // The same in one zip: large files pass through the work folder, each under its own name.
  fs::remove_all(outdir.path);
  TaskPtr z = run_job(rq(picks, "all", {{"name", "Z"}}), 8);
  ASSERT_EQ(z->get_status(), TaskStatus::Done) << z->get_result();
  EXPECT_EQ(z->err.load(), 0u);
  ASSERT_EQ(sh("unzip -t " + q(outdir.path / "Z.zip")).first, 0);
  fs::path ex = src.path / "ex";
  ASSERT_EQ(sh("unzip -q " + q(outdir.path / "Z.zip") + " -d " + q(ex)).first, 0);
  EXPECT_EQ(local_tree(ex).size(), plain.size() + 2);
  EXPECT_EQ(md5_of(ex / "p.jpg"), drive.file(lone)->md5);
  // Beside "p.jpg.part", whichever of the two comes second steps aside.
  fs::path fp = fs::exists(ex / "F" / "p.jpg") ? ex / "F" / "p.jpg" : ex / "F" / "p (2).jpg";
  EXPECT_EQ(md5_of(fp), drive.file(lone)->md5);
}

TEST_F(DownloadMends, NamesAtTheLengthLimitKeepTheirExtensions) {
  std::string title;
  for (int i = 0; i < 90; ++i) title += "ệ";  // 270 bytes, cut to 255 by the sanitizer
  std::string doc = drive.add_google_doc(title, "root");
  std::string file = drive.add_file(title + ".txt", "root", "long");
  json picks = json::array({pick(doc, title, "application/vnd.google-apps.document"), pick(file, title + ".txt")});
  for (std::string fmt_ : {"", "zip", "7z"}) {
    SCOPED_TRACE(fmt_);
    fs::remove_all(outdir.path);
    json extra = {{"fmt", fmt_}, {"name", title}};
    TaskPtr t = run_job(rq(picks, fmt_.empty() ? "none" : "all", extra));
    ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_result();
    EXPECT_EQ(t->ok.load(), 2u);
    for (const auto& n : names_in(outdir.path)) {
      EXPECT_LE(n.size(), 255u);
      EXPECT_TRUE(n.ends_with(fmt_.empty() ? "" : "." + fmt_)) << n;
    }
    if (fmt_.empty()) {
      auto names = names_in(outdir.path);
      ASSERT_EQ(names.size(), 2u);
      EXPECT_TRUE(names[0].ends_with(".docx") || names[1].ends_with(".docx"));
    }
  }
}

TEST_F(DownloadMends, TheWorkFolderIsPrivateBeforeAnyWorkerWrites) {
  std::string big = drive.add_file("big.bin", "root", std::string(3 * MiB, 'b'));
  ::umask(022);
  // A cancelled 7z keeps its work folder: look at it then.
  drive.push_fault(Fault::slow_response("/drive/v3/files/" + big, std::chrono::milliseconds(150), 8));
  auto call_ = call(app, "start_download",
                    {{"rq", rq(json::array({pick(big, "big.bin", "text/plain")}), "all", {{"fmt", "7z"}})}});
  ASSERT_TRUE(call_.ok);
  TaskPtr c = app->registry->find(call_.json().get<uint64_t>());
  while (c->done.load() < 100 * KiB && !is_final(c->get_status())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  c->cancel.cancel();
  wait_final(c);
  fs::path wf = temp.path / "velantra" / fmt::format("d{}-{}", ::getpid(), c->id);
  struct stat st {};
  ASSERT_EQ(::stat(wf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DownloadMends, WholeBodiesInMemoryStayWithinTheBudget) {
  std::string f = drive.add_folder("M");
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(add_random(fmt::format("s{}.bin", i), f, 200 * KiB + uint64_t(i)));
  ids.push_back(add_random("over.bin", f, 900 * KiB));  // small, but more than the whole budget
  auto budget = std::make_shared<MemoryBudget>(600 * KiB);
  TaskPtr t = run_job(rq(json::array({pick(f, "M", kFolder)}), "small", {{"small_mb", 1}, {"name", "M"}}), 16,
                      [&](JobEnv& e) { e.download_budget = budget; });
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_result();
  EXPECT_EQ(t->ok.load(), ids.size());
  EXPECT_LE(budget->peak(), 600 * KiB);
  EXPECT_GT(budget->peak(), 0u);
  fs::path ex = src.path / "ex";
  ASSERT_EQ(sh("unzip -q " + q(outdir.path / "M.zip") + " -d " + q(ex)).first, 0);
  EXPECT_EQ(local_tree(ex).size(), ids.size()) << "the item over the budget is in the archive too";
  EXPECT_EQ(md5_of(ex / "M" / "over.bin"), drive.file(ids.back())->md5);
  EXPECT_EQ(names_in(outdir.path), std::vector<std::string>{"M.zip"});
}

TEST_F(DownloadMends, ArchivesTakeTheirNameOnlyWhenKept) {
  std::string slow = drive.add_file("slow.bin", "root", std::string(2 * MiB, 's'));
  std::string a = drive.add_file("a.txt", "root", "aaa");
  json picks = json::array({pick(a, "a.txt", "text/plain"), pick(slow, "slow.bin", "text/plain")});
  fs::create_directories(outdir.path);
  std::ofstream(outdir.path / "Gói.zip") << "an older archive";
  drive.push_fault(Fault::slow_response("/drive/v3/files/" + slow, std::chrono::milliseconds(60), 40));
  auto call_ = call(app, "start_download", {{"rq", rq(picks, "all", {{"name", "Gói"}})}, {"threads", 2}});
  ASSERT_TRUE(call_.ok);
  TaskPtr t = app->registry->find(call_.json().get<uint64_t>());
  while (t->done.load() < 3 + 64 * KiB && !is_final(t->get_status()))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(fs::file_size(outdir.path / "Gói.zip"), 16u) << "the older archive stays whole while the new one grows";
  wait_final(t);
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_result();
  EXPECT_EQ(sh("unzip -t " + q(outdir.path / "Gói.zip")).first, 0);
  EXPECT_EQ(names_in(outdir.path), std::vector<std::string>{"Gói.zip"});

  // Nothing gathered: no archive at all, and no temporary one left behind.
  fs::remove_all(outdir.path);
  TaskPtr none = run_job(rq(json::array({pick(slow, "slow.bin", "text/plain")}), "small", {{"name", "Gói"}}));
  ASSERT_EQ(none->get_status(), TaskStatus::Done);
  EXPECT_EQ(names_in(outdir.path), std::vector<std::string>{"slow.bin"});

  // A link planted at the archive's name is replaced, never written through.
  fs::remove_all(outdir.path);
  fs::create_directories(outdir.path);
  fs::path victim = src.path / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, outdir.path / "Gói.zip");
  TaskPtr linked = run_job(rq(picks, "all", {{"name", "Gói"}}));
  ASSERT_EQ(linked->get_status(), TaskStatus::Done) << linked->get_result();
  EXPECT_EQ(fs::file_size(victim), 4u);
  EXPECT_FALSE(fs::is_symlink(outdir.path / "Gói.zip"));
  EXPECT_EQ(sh("unzip -t " + q(outdir.path / "Gói.zip")).first, 0);
}

// The disk fills while the zip is written: what is there has no central directory, so it must
// not take the archive's name (no tool would open it).
TEST_F(DownloadMends, AZipThatCouldNotBeFinishedIsNeverKept) {
  json picks = json::array();
  for (int i = 0; i < 3; ++i) {
    std::string name = fmt::format("r{}.bin", i);
    picks.push_back(pick(add_random(name, "root", 900 * KiB), name, "application/octet-stream"));
  }
  fs::create_directories(outdir.path);
  TaskPtr t;
  {
    test::FileSizeLimit full(1536 * KiB);
    t = run_job(rq(picks, "all", {{"name", "Gói"}}));
  }
  EXPECT_EQ(t->get_status(), TaskStatus::Failed) << t->get_result();
  EXPECT_TRUE(names_in(outdir.path).empty()) << names_in(outdir.path).front();
  EXPECT_TRUE(log_has(t, "Đã bỏ tệp nén dở dang: "));
  EXPECT_FALSE(log_has(t, "Đã giữ tệp nén dở dang"));
}

// The disk fills while the zip is written and many files are still to come: each attempt at a
// file the stopped writer no longer takes fetches it again, and only what was handed over counts,
// so the run never shows more than its total.
TEST_F(DownloadMends, AStoppedZipWriterNeverShowsMoreDoneThanTotal) {
  json picks = json::array();
  for (int i = 0; i < 120; ++i) {
    std::string name = fmt::format("s{:03}.bin", i);
    picks.push_back(pick(add_random(name, "root", 24 * KiB), name, "application/octet-stream"));
  }
  fs::create_directories(outdir.path);
  TaskPtr t;
  {
    test::FileSizeLimit full(256 * KiB);
    t = run_job(rq(picks, "all", {{"name", "Gói"}}));
  }
  EXPECT_EQ(t->get_status(), TaskStatus::Failed) << t->get_result();
  EXPECT_EQ(t->total.load(), 120 * 24 * KiB);
  EXPECT_LE(t->done.load(), t->total.load());
}

// A file that fails for good is missing from the archive: the run keeps it as a cancelled one
// would, under the name only where nothing stands, and names it in its result only when kept.
TEST_F(DownloadMends, ARunMissingAFileKeepsItsArchiveOnlyWhereTheNameIsFree) {
  std::string a = drive.add_file("a.txt", "root", "aaa");
  std::string b = drive.add_file("b.txt", "root", "bbb");
  std::string gone = drive.add_file("gone.txt", "root", "ggg");
  json picks = json::array(
      {pick(a, "a.txt", "text/plain"), pick(b, "b.txt", "text/plain"), pick(gone, "gone.txt", "text/plain")});
  auto lose_one = [&] {
    drive.push_fault(Fault::status_code(404).on("GET", "/drive/v3/files/" + gone).only_when(
        [](const httplib::Request& r) { return r.get_param_value("alt") == "media"; }));
  };
  for (std::string fmt : {"zip", "7z"}) {
    SCOPED_TRACE(fmt);
    const json r = rq(picks, "all", {{"name", "Gói"}, {"fmt", fmt}});
    const std::string name = "Gói." + fmt;
    fs::remove_all(outdir.path);

    lose_one();
    TaskPtr first = run_job(r);
    EXPECT_EQ(first->get_status(), TaskStatus::Done) << first->get_result();
    EXPECT_EQ(first->err.load(), 1u);
    EXPECT_TRUE(log_has(first, "Đã giữ tệp nén dở dang")) << "into an empty folder it is kept";
    EXPECT_EQ(names_in(outdir.path), std::vector<std::string>{name});
    if (fmt == "zip") {
      EXPECT_NE(first->get_result().find("2 tệp gom vào Gói.zip"), std::string::npos) << first->get_result();
    }

    fs::remove_all(outdir.path);
    TaskPtr whole = run_job(r);
    ASSERT_EQ(whole->get_status(), TaskStatus::Done) << whole->get_result();
    const std::string before = md5_of(outdir.path / name);
    lose_one();
    TaskPtr again = run_job(r);
    EXPECT_EQ(again->err.load(), 1u);
    EXPECT_EQ(md5_of(outdir.path / name), before) << "the whole archive is not replaced by one missing a file";
    EXPECT_EQ(names_in(outdir.path), std::vector<std::string>{name});
    EXPECT_TRUE(log_has(again, "Đã bỏ tệp nén dở dang"));
    EXPECT_EQ(again->get_result().find("gom vào"), std::string::npos) << again->get_result();
    drive.clear_faults();
  }
}

TEST_F(DownloadMends, ALoopingFolderIsEnteredOnceAndACutListingIsRecorded) {
  std::string a = drive.add_folder("A");
  std::string b = drive.add_folder("B", a);
  drive.add_file("in-a.txt", a, "a");
  drive.add_file("in-b.txt", b, "b");
  drive.set_parents(a, {"root", b});  // B holds A, which holds B
  TaskPtr t = run_job(rq(json::array({pick(a, "A", kFolder)})));
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_result();
  EXPECT_EQ(local_tree(outdir.path).size(), 2u);
  EXPECT_TRUE(fs::exists(outdir.path / "A" / "B" / "in-b.txt"));
  EXPECT_TRUE(log_has(t, "Bỏ qua A/B/A"));

  // A listing that stops at its limit: the folder is recorded, the other pick still arrives.
  std::string big = drive.add_folder("Big");
  json files = json::array();
  for (uint64_t i = 0; i < google::kChildrenMax; ++i)
    files.push_back({{"id", fmt::format("f{}", i)}, {"name", "n"}, {"mimeType", "application/vnd.google-apps.form"}});
  drive.push_fault(Fault::status_code(200, json{{"files", files}}.dump()).on("GET", "/drive/v3/files").only_when(
      [big](const httplib::Request& r) { return r.get_param_value("q").find(big) != std::string::npos; }));
  fs::remove_all(outdir.path);
  TaskPtr cut = run_job(rq(json::array({pick(big, "Big", kFolder), pick(b, "B", kFolder)})));
  EXPECT_EQ(cut->get_status(), TaskStatus::Done) << cut->get_result();
  EXPECT_EQ(cut->err.load(), 1u);
  ASSERT_EQ(cut->fail_lines().size(), 1u);
  EXPECT_EQ(cut->fail_lines()[0].rfind("Big: ", 0), 0u) << cut->fail_lines()[0];
  EXPECT_TRUE(fs::exists(outdir.path / "B" / "in-b.txt"));
}

// Two tasks downloading one file into one folder (the task list allows it), the second started
// while the first streams and cancelled when the first ends: the second neither removes the
// first one's temporary nor has its own half-written one published by the first.
TEST_F(DownloadMends, TwoTasksOnOneFileLeaveItWholeWithDrivesTime) {
  const std::string id = add_random("big.bin", "root", 4 * MiB);
  drive.set_modified_ms(id, 1'650'000'000'000);
  drive.push_fault(Fault::slow_response("/drive/v3/files/" + id, std::chrono::milliseconds(20), 2)
                       .only_when([](const httplib::Request& r) { return r.get_param_value("alt") == "media"; }));
  auto start = [&] {
    auto c = call(app, "start_download", {{"rq", rq(json::array({pick(id, "big.bin")}))}});
    EXPECT_TRUE(c.ok) << c.text;
    return app->registry->find(c.json().get<uint64_t>());
  };
  auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 4000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  TaskPtr first = start();
  wait_for([&] { return first->done.load() >= MiB || is_final(first->get_status()); });
  TaskPtr second = start();
  wait_final(first);
  second->cancel.cancel();
  wait_final(second);
  EXPECT_EQ(first->get_status(), TaskStatus::Done) << first->get_result();
  EXPECT_EQ(names_in(outdir.path), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(md5_of(outdir.path / "big.bin"), drive.file(id)->md5);
  EXPECT_EQ(mtime_of(outdir.path / "big.bin"), 1'650'000'000);
}

TEST_F(DownloadMends, OnlyARegularFileOfTheSizeCountsAsThere) {
  fs::create_directories(outdir.path / "d");
  for (int i = 0; i < 3; ++i) std::ofstream(outdir.path / "d" / fmt::format("keep{}", i)) << i;
  uint64_t dir_size = uint64_t(fs::status(outdir.path / "d").type() == fs::file_type::directory
                                   ? [&] {
                                       struct stat st {};
                                       ::stat((outdir.path / "d").c_str(), &st);
                                       return st.st_size;
                                     }()
                                   : 0);
  if (dir_size == 0) GTEST_SKIP() << "this file system gives folders no length";
  std::string id = drive.add_file("d", "root", std::string(dir_size, 'd'));
  TaskPtr t = run_job(rq(json::array({pick(id, "d", "text/plain")})));
  EXPECT_EQ(t->skip.load(), 0u);
  EXPECT_EQ(t->err.load(), 1u) << "a folder in the way is a failure, not a copy";
  EXPECT_EQ(t->get_status(), TaskStatus::Failed);
}

}  // namespace
