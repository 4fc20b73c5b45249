// Storms of 429 and 503 replies and cut connections still put every file on Drive exactly once;
// a cancel mid-upload ends the task cancelled and leaves no work folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "drive.h"
#include "upload_fixture.h"
#include "upload_job.h"

using namespace vel;
using namespace vel::test;
using nlohmann::json;
using fakes::Fault;

namespace {

constexpr uint64_t MiB = 1 << 20;

class FaultUpload : public UploadTest {
 protected:
  std::mutex mu;
  std::vector<long> google_waits, file_waits;

  // The job as the runner would run it, with every wait recorded instead of slept.
  TaskPtr run_job(const UpReq& req, uint64_t limit) {
    JobEnv env;
    env.settings = app->settings_copy();
    env.svc = app->svc;
    env.google_wait = [this](std::chrono::seconds s) {
      std::lock_guard lk(mu);
      google_waits.push_back(long(s.count()));
      return true;
    };
    env.file_wait = [this](const rt::CancelToken& c, std::chrono::milliseconds d) {
      std::lock_guard lk(mu);
      file_waits.push_back(long(d.count()));
      return !c.is_cancelled();
    };
    TaskPtr t = add_task(*app->registry, "up", "storm", "Drive", limit, false);
    run_task(t, app->registry->semaphore, [&](const TaskPtr& task) { return upload_job(req, env, task); });
    return t;
  }
};

TEST_F(FaultUpload, StormsAndCutConnectionsEndWithEveryFileOnceAndIntact) {
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 10; ++f) write(fmt::format("S/d{}/f{}.txt", d, f), fmt::format("{} {}", d, f));
  write_random("S/large.bin", 12 * MiB, 3);
  std::string folder = drive.add_folder("Storm");
  {
    std::unique_lock lk(app->settings_mu);
    app->settings.chunk_mb = 8;
    app->settings.skip_dup = true;
  }
  // Fewer faults in all than the 4 x 6 requests one file may use, so however the workers happen
  // to meet them, no file can run out of attempts: every file must arrive, and only once.
  drive.push_fault(Fault::rate_limited(429, 10).on("POST", "/upload"));
  drive.push_fault(Fault::status_code(503, {}, 4).on("POST", "/drive/v3/files"));
  drive.push_fault(Fault::status_code(503, {}, 4).on("GET", "/drive/v3/files"));
  // Cut while the request body is still arriving: the server never saw the whole file.
  drive.push_fault(Fault::cut_request("/upload", 100, 2).on("POST"));
  drive.push_fault(Fault::cut_request("/upload", 3 * MiB, 2).on("PUT"));
  UpReq req;
  req.paths = {(src.path / "S").string()};
  req.dest = DestDrive{"k1", folder, "Storm"};
  auto t = run_job(req, 8);
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
  EXPECT_EQ(t->ok.load(), 41u);
  EXPECT_EQ(t->err.load(), 0u);
  EXPECT_EQ(t->done.load(), t->total.load());

  auto files = tree(folder);  // fails on a file given twice
  ASSERT_EQ(files.size(), 41u);
  for (const auto& [rel, f] : files) EXPECT_EQ(f.md5, md5_of(src.path / rel)) << rel;
  size_t folders = 0;
  for (const auto& f : drive.all_files()) folders += f.is_folder() && f.name != "Storm";
  EXPECT_EQ(folders, 5u);
  std::lock_guard lk(mu);
  EXPECT_FALSE(google_waits.empty());
}

TEST_F(FaultUpload, AFileThatKeepsFailingIsRetriedThreeTimesThenRecorded) {
  write("a.txt", "a");
  // Each attempt uses up six requests of 503 before the request scheme gives up.
  drive.push_fault(Fault::status_code(503, {}, 24).on("POST", "/upload"));
  UpReq req;
  req.paths = {(src.path / "a.txt").string()};
  req.dest = DestDrive{"k1", "", ""};
  auto t = run_job(req, 2);
  EXPECT_EQ(t->get_status(), TaskStatus::Failed);
  EXPECT_EQ(t->ok.load(), 0u);
  EXPECT_EQ(t->err.load(), 1u);
  EXPECT_EQ(t->retries.load(), 3u);
  EXPECT_EQ(t->done.load(), 0u);
  EXPECT_EQ(t->get_stage(), "Xong: 0 tệp (0 B) · 1 lỗi");
  ASSERT_EQ(t->fail_lines().size(), 1u);
  EXPECT_EQ(t->fail_lines()[0].rfind("a.txt: ", 0), 0u) << t->fail_lines()[0];
  auto log = t->log_lines();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("Thử lại a.txt (") != std::string::npos; }),
            3);
  std::lock_guard lk(mu);
  EXPECT_EQ(file_waits, (std::vector<long>{1000, 3000, 9000}));
  EXPECT_EQ(google_waits.size(), 20u);  // five waits inside each of the four attempts
  EXPECT_TRUE(drive.children(drive.root_id()).empty());
}

TEST_F(UploadTest, CancelMidUploadEndsCancelledWithoutAWorkFolder) {
  write_random("big.bin", 3 * MiB, 5);
  write("small.txt", "s");
  // Every upload reply is held back, so the cancel lands while the bytes are in flight.
  drive.push_fault(Fault::slow_response("/upload", std::chrono::milliseconds(1500), 100));
  json pack = {{"fmt", "zip"}, {"level", 1}, {"split_mb", 1}};
  auto c = call(app, "start_upload",
                {{"rq", {{"paths", {src.path.string()}}, {"dest", drive_dest()}, {"pack", pack}}}, {"kind", "zipup"}});
  ASSERT_TRUE(c.ok) << c.text;
  TaskPtr t = app->registry->find(c.json().get<uint64_t>());
  for (int i = 0; i < 20000 && t->current().empty() && !is_final(t->get_status()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(t->current().empty());
  EXPECT_EQ(work_entries(), 1u);  // the archive's volumes are being sent from it
  ASSERT_TRUE(call(app, "task_cancel", {{"id", t->id}}).ok);
  wait_final(t);
  EXPECT_EQ(t->get_status(), TaskStatus::Cancelled);
  EXPECT_EQ(t->get_stage(), "Đã huỷ");
  EXPECT_EQ(t->get_result(), "");
  EXPECT_TRUE(t->fail_lines().empty());
  EXPECT_EQ(work_entries(), 0u);
}

// A folder create whose reply is lost whole, or cut after its head, after Drive made it: the
// upload's folder is made once and its file goes into it.
TEST_F(UploadTest, AFolderCreateWhoseReplyIsLostMakesOneFolder) {
  write("Cây/lá.txt", "lá");
  int n = 0;
  for (const auto& fault : {Fault::cut_response("/drive/v3/files", 0), Fault::cut_after_head("/drive/v3/files", 3)}) {
    std::string folder = drive.add_folder(fmt::format("Đích {}", ++n));
    drive.push_fault(Fault(fault).on("POST", "/drive/v3/files"));
    auto t = upload({{"paths", {(src.path / "Cây").string()}}, {"dest", drive_dest(folder)}});
    ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
    auto top = drive.children(folder);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].name, "Cây");
    ASSERT_EQ(drive.children(top[0].id).size(), 1u);
    EXPECT_EQ(drive.children(top[0].id)[0].name, "lá.txt");
  }
}

// Small files' creates are not cut by a cancel (Drive would make the file all the same): the
// cancelled task waits for their replies, says so, and counts and records the files they made,
// so that what it reports is what Drive holds.
TEST_F(UploadTest, ACancelWaitsForTheCreatesOnTheirWayAndCountsThem) {
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(write(fmt::format("c{}.txt", i), fmt::format("tệp {}", i)).string());
  std::string folder = drive.add_folder("Held");
  // Each create is carried out, then its reply held back.
  drive.push_fault(Fault::slow_response("/upload", std::chrono::milliseconds(3000), 4).on("POST"));
  auto c = call(app, "start_upload", {{"rq", {{"paths", paths}, {"dest", drive_dest(folder)}}}, {"kind", "up"}, {"threads", 4}});
  ASSERT_TRUE(c.ok) << c.text;
  TaskPtr t = app->registry->find(c.json().get<uint64_t>());
  for (int i = 0; i < 20000 && drive.children(folder).size() < 4 && !is_final(t->get_status()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(drive.children(folder).size(), 4u);
  ASSERT_TRUE(call(app, "task_cancel", {{"id", t->id}}).ok);
  wait_final(t);
  EXPECT_EQ(t->get_status(), TaskStatus::Cancelled);
  EXPECT_EQ(t->ok.load(), 4u);
  EXPECT_EQ(t->made_items().size(), 4u);
  EXPECT_TRUE(t->fail_lines().empty());
  auto log = t->log_lines();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("Đang huỷ: chờ Google trả lời cho ") != std::string::npos; }),
            1)
      << ::testing::PrintToString(log);
  EXPECT_EQ(drive.children(folder).size(), 4u);
}

// Creates whose replies were lost are sent again with their ids; a cancel while those repeats are
// held waits for them, and the reads that settle each file (the id met 409) are not cut by it: the
// task counts and records the files Drive holds.
TEST_F(UploadTest, ACancelAfterLostCreateRepliesCountsTheFilesDriveMade) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) paths.push_back(write(fmt::format("l{}.txt", i), fmt::format("mất {}", i)).string());
  std::string folder = drive.add_folder("Lost");
  drive.push_fault(Fault::cut_response("/upload", 0, 3).on("POST"));
  auto held = std::make_shared<std::atomic<int>>(0);
  drive.push_fault(Fault::slow_response("/upload", std::chrono::milliseconds(3000), 3)
                       .on("POST")
                       .only_when([held](const httplib::Request&) {
                         ++*held;
                         return true;
                       }));
  auto c = call(app, "start_upload", {{"rq", {{"paths", paths}, {"dest", drive_dest(folder)}}}, {"kind", "up"}, {"threads", 3}});
  ASSERT_TRUE(c.ok) << c.text;
  TaskPtr t = app->registry->find(c.json().get<uint64_t>());
  for (int i = 0; i < 20000 && held->load() < 3 && !is_final(t->get_status()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(held->load(), 3);
  ASSERT_TRUE(call(app, "task_cancel", {{"id", t->id}}).ok);
  wait_final(t);
  EXPECT_EQ(t->get_status(), TaskStatus::Cancelled);
  EXPECT_EQ(t->ok.load(), 3u);
  std::set<std::string> made;
  for (const auto& m : t->made_items()) made.insert(m.name);
  EXPECT_EQ(made, (std::set<std::string>{"l0.txt", "l1.txt", "l2.txt"}));
  EXPECT_EQ(drive.children(folder).size(), 3u);
}

// Drive made the file but its reply lost the id (cut after the head, or a 200 without it): the
// upload takes that file as its own rather than sending a second copy, and never takes an older
// file of the same name and bytes for it.
TEST_F(FaultUpload, AReplyThatLostTheIdLeavesOneNewCopy) {
  set_skip_dup(false);
  struct Case {
    const char* name;
    uint64_t size;
    bool twin;  // a file of the same name and bytes is in the folder already
  } cases[] = {
      {"small.jpg", 4000, false},
      {"small-twin.jpg", 4000, true},
      {"large.bin", 6 * MiB, false},
      {"large-twin.bin", 6 * MiB, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto p = write_random(k.name, k.size, k.size);
    std::string folder = drive.add_folder(std::string("Cut ") + k.name);
    std::string old = k.twin ? drive.add_file_from(k.name, folder, p) : "";
    // The multipart reply is cut; the resumable session's last chunk is answered 200 without
    // the file.
    if (k.size <= google::kMultipartLimit) drive.push_fault(Fault::cut_after_head("/upload").on("POST"));
    else drive.push_fault(Fault::other_body("/upload", "{}").on("PUT"));
    UpReq req;
    req.paths = {p.string()};
    req.dest = DestDrive{"k1", folder, "Cut"};
    auto t = run_job(req, 2);
    ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
    EXPECT_EQ(t->ok.load(), 1u);
    EXPECT_EQ(t->retries.load(), 0u);
    EXPECT_EQ(t->done.load(), k.size);

    auto on_drive = drive.children(folder);
    ASSERT_EQ(on_drive.size(), k.twin ? 2u : 1u);
    auto made = t->made_items();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_NE(made[0].id, old);
    auto f = drive.file(made[0].id);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, k.name);
    EXPECT_EQ(f->parents, std::vector<std::string>{folder});
    EXPECT_EQ(f->md5, md5_of(p));
  }
}

// A create that Drive carried out while the connection dropped before the reply's head leaves
// one copy and a finished task, with ids made ahead and, where the server makes none, with the
// name listing.
TEST_F(FaultUpload, AReplyLostWholeAfterTheCreateLeavesOneCopy) {
  set_skip_dup(false);
  for (const bool ids : {true, false}) {
    SCOPED_TRACE(ids ? "ids made ahead" : "name listing");
    drive.refuse_generated_ids(!ids);
    const std::string name = ids ? "with-id.jpg" : "listed.jpg";
    auto p = write_random(name, 4000, ids ? 1 : 2);
    std::string folder = drive.add_folder(std::string("Lost ") + name);
    drive.push_fault(Fault::cut_response("/upload", 0).on("POST"));
    UpReq req;
    req.paths = {p.string()};
    req.dest = DestDrive{"k1", folder, "Lost"};
    auto t = run_job(req, 2);
    ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
    EXPECT_EQ(t->ok.load(), 1u);
    EXPECT_EQ(t->err.load(), 0u);
    EXPECT_EQ(t->done.load(), 4000u);
    auto on_drive = drive.children(folder);
    ASSERT_EQ(on_drive.size(), 1u);
    EXPECT_EQ(on_drive[0].name, name);
    EXPECT_EQ(on_drive[0].md5, md5_of(p));
    auto made = t->made_items();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].id, on_drive[0].id);
    size_t told = 0;
    for (const auto& line : t->log_lines()) told += line.find("không cấp mã tệp trước") != std::string::npos;
    EXPECT_EQ(told, ids ? 0u : 1u);
  }
}

// N small new files into one folder cost N creates, one batch of ids and the folder's listing:
// no request of their own before each send.
TEST_F(FaultUpload, SmallNewFilesCostOneRequestEach) {
  set_skip_dup(true);
  constexpr size_t kFiles = 40;
  std::vector<std::string> paths;
  for (size_t i = 0; i < kFiles; ++i) paths.push_back(write(fmt::format("n{}.txt", i), fmt::format("file {}", i)).string());
  std::string folder = drive.add_folder("Many");
  drive.clear_log();
  UpReq req;
  req.paths = paths;
  req.dest = DestDrive{"k1", folder, "Many"};
  auto t = run_job(req, 8);
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
  EXPECT_EQ(t->ok.load(), kFiles);
  EXPECT_EQ(drive.children(folder).size(), kFiles);
  const auto log = drive.log();
  size_t creates = 0;
  for (const auto& r : log) creates += r.method == "POST" && r.path == "/upload/drive/v3/files";
  EXPECT_EQ(creates, kFiles);
  EXPECT_LE(log.size(), kFiles + kFiles / 1000 + 3);
}

}  // namespace

// FIFOs put in the place of listed files after the scan (one of a multipart size, one of a
// resumable size) fail those files at once, with no retry: the upload never waits in open() for a
// writer that never comes, the task ends, and the other file arrives.
TEST_F(FaultUpload, FifosInPlaceOfListedFilesFailAtOnce) {
  set_skip_dup(false);
  {
    std::unique_lock lk(app->settings_mu);
    app->settings.chunk_mb = 8;
  }
  write("S/ok.txt", "fine");
  const fs::path small = write("S/small.txt", "listed");
  const fs::path large = write_random("S/large.bin", 9 * MiB, 4);
  std::string folder = drive.add_folder("Up");
  // The first request to Drive makes the folder "S" (the scan is done by then): the files are
  // swapped for FIFOs right there, before any of them is read.
  std::once_flag swapped;
  drive.push_fault(Fault::slow_response("/drive/v3/files", std::chrono::milliseconds(0)).only_when([&](const httplib::Request&) {
    std::call_once(swapped, [&] {
      for (const auto& p : {small, large}) {
        fs::remove(p);
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
      }
    });
    return true;
  }));
  UpReq req;
  req.paths = {(src.path / "S").string()};
  req.dest = DestDrive{"k1", folder, "Up"};
  auto run = std::async(std::launch::async, [&] { return run_job(req, 4); });
  if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the upload is stuck on a FIFO";
    while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      for (const auto& p : {small, large}) {
        int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
  }
  TaskPtr t = run.get();
  ASSERT_TRUE(is_final(t->get_status())) << t->get_stage();
  EXPECT_EQ(t->ok.load(), 1u);
  EXPECT_EQ(t->err.load(), 2u);
  EXPECT_EQ(t->retries.load(), 0u) << "no retry turns a FIFO into a file";
  auto fails = t->fail_lines();
  std::sort(fails.begin(), fails.end());
  EXPECT_EQ(fails, (std::vector<std::string>{
                       "S/large.bin: Không đọc được " + large.string() + ": không phải tệp thông thường",
                       "S/small.txt: Không đọc được " + small.string() + ": không phải tệp thông thường",
                   }));
  auto files = tree(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "S/ok.txt");
  EXPECT_EQ(count_requests("POST", "/upload"), 1u);
}
