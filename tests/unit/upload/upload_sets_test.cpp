// A packed backup reaches its destination as a whole set or not at all: two tasks packing one
// name at once each get a set of their own, and a set that cannot be sent whole (a full
// destination, a cancel, a crashed earlier run) leaves nothing of itself under its final names.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <set>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "upload_fixture.h"
#include "upload_job.h"

using namespace vel;
using namespace vel::test;
using fakes::Fault;

namespace {

constexpr uint64_t MiB = 1 << 20;

class SetUpload : public UploadTest {
 protected:
  std::mutex mu;
  std::vector<long> file_waits;

  JobEnv env() {
    JobEnv e;
    e.settings = app->settings_copy();
    e.svc = app->svc;
    e.google_wait = [](std::chrono::seconds) { return true; };
    e.file_wait = [this](const rt::CancelToken& c, std::chrono::milliseconds d) {
      std::lock_guard lk(mu);
      file_waits.push_back(long(d.count()));
      return !c.is_cancelled();
    };
    return e;
  }

  TaskPtr new_task(uint64_t limit = 4) { return add_task(*app->registry, "zipup", "set", "x", limit, false); }

  // The job as the runner runs it; the task ends before this returns.
  void run(const TaskPtr& t, const UpReq& req, const JobEnv& e) {
    run_task(t, app->registry->semaphore, [&](const TaskPtr& task) { return upload_job(req, e, task); });
  }

  static UpReq packed(const fs::path& folder, Dest dest) {
    UpReq req;
    req.paths = {folder.string()};
    req.dest = std::move(dest);
    req.pack = Pack{"7z", 0, 1, "", false};
    return req;
  }

  static bool archive_ok(const std::vector<fs::path>& vols, const fs::path& whole) {
    {
      std::ofstream o(whole, std::ios::binary);
      for (const auto& v : vols) o << std::ifstream(v, std::ios::binary).rdbuf();
    }
    std::string cmd =
        fmt::format("t=$(command -v 7z || command -v 7zz) && \"$t\" t '{}' > /dev/null 2>&1", whole.string());
    return std::system(cmd.c_str()) == 0;
  }

  // Name -> path of what a NAS folder holds.
  static std::map<std::string, fs::path> entries(const fs::path& dir) {
    std::map<std::string, fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = e.path();
    return out;
  }

  // Name -> content of the files in a Drive folder that are not in the trash.
  std::map<std::string, fs::path> drive_entries(const std::string& folder) {
    std::map<std::string, fs::path> out;
    for (const auto& [name, f] : tree(folder)) out[name] = f.content;
    return out;
  }

  // The volumes of each set ("Tên.7z.001" -> set "Tên"), in name order.
  static std::map<std::string, std::vector<fs::path>> sets_of(const std::map<std::string, fs::path>& files) {
    std::map<std::string, std::vector<fs::path>> sets;
    for (const auto& [name, path] : files)
      if (size_t at = name.find(".7z."); at != std::string::npos) sets[name.substr(0, at)].push_back(path);
    return sets;
  }

  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::string last_fail(const TaskPtr& t) {
    auto lines = t->fail_lines();
    return lines.empty() ? std::string() : lines.back();
  }
};

// The second task starts while the first, its name chosen and its set packed, has sent nothing
// yet (held at the pause gate until the second has ended).
TEST_F(SetUpload, TwoUploadsOfOneNameAtOnceMakeTwoWholeSets) {
  write_random("a/Cùng tên/x.bin", 2 * MiB + 500, 1);
  write_random("b/Cùng tên/y.bin", 3 * MiB + 500, 2);
  TempDir nas;
  const std::string folder = drive.add_folder("Chung");
  for (const Dest& dest : {Dest(DestNas{nas.path.string()}), Dest(DestDrive{"k1", folder, "Chung"})}) {
    const bool on_nas = std::holds_alternative<DestNas>(dest);
    SCOPED_TRACE(on_nas ? "nas" : "drive");
    TaskPtr first = new_task(), second = new_task();
    first->paused.store(true);
    const JobEnv e = env();
    std::thread a([&] { run(first, packed(src.path / "a/Cùng tên", dest), e); });
    for (int i = 0; i < 60000 && first->files.load() == 0 && !is_final(first->get_status()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(first->files.load(), 0u) << first->get_stage();
    run(second, packed(src.path / "b/Cùng tên", dest), e);
    first->paused.store(false);
    a.join();

    for (const auto& t : {first, second}) {
      EXPECT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
      EXPECT_EQ(t->err.load(), 0u) << last_fail(t);
    }
    EXPECT_EQ(first->ok.load(), 3u);
    EXPECT_EQ(second->ok.load(), 4u);
    auto files = on_nas ? entries(nas.path) : drive_entries(folder);  // Drive: fails on a name given twice
    auto sets = sets_of(files);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets["Cùng tên"].size(), 3u);
    EXPECT_EQ(sets["Cùng tên (2)"].size(), 4u);
    EXPECT_EQ(files.size(), 7u);
    for (const auto& [name, vols] : sets) EXPECT_TRUE(archive_ok(vols, temp.path / (name + ".7z"))) << name;
  }
}

// A NAS that fills up part way through a set: each volume's write is refused for good at once,
// nothing of the set stays (no final name, no temporary) and the task, whose only output was
// the set, ends failed with nothing counted as sent.
TEST_F(SetUpload, ANasFullPartWayLeavesNothingOfTheSet) {
  write_random("Đầy/x.bin", 4 * MiB + 500, 3);
  TempDir nas;
  JobEnv e = env();
  e.nas_write_fault = [](std::string_view rel) { return rel >= std::string_view("Đầy.7z.003") ? ENOSPC : 0; };
  TaskPtr t = new_task(1);
  run(t, packed(src.path / "Đầy", DestNas{nas.path.string()}), e);
  EXPECT_EQ(t->get_status(), TaskStatus::Failed) << t->get_stage();
  EXPECT_EQ(t->ok.load(), 0u);
  EXPECT_EQ(t->done.load(), 0u);
  EXPECT_TRUE(entries(nas.path).empty()) << entries(nas.path).begin()->first;
  EXPECT_TRUE(file_waits.empty());
  auto lines = t->fail_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Đầy.7z.003: Nơi lưu đã hết dung lượng");
  EXPECT_EQ(lines[1], "Bộ tệp nén Đầy.7z chỉ gửi được 2/5 phần nên đã bỏ cả bộ; hãy chạy lại tác vụ.");
}

// Drive's quota runs out at the third volume: the two made go to the trash and leave the task's
// made items; nothing of the set is counted.
TEST_F(SetUpload, ADriveFullPartWayTrashesTheVolumesMade) {
  write_random("Đầy/x.bin", 4 * MiB + 500, 4);
  const std::string folder = drive.add_folder("Kho");
  auto starts = std::make_shared<std::atomic<int>>(0);
  drive.push_fault(
      Fault::status_code(403,
                         R"({"error":{"code":403,"message":"The user's Drive storage quota has been exceeded.",)"
                         R"("errors":[{"reason":"storageQuotaExceeded"}]}})")
          .on("POST", "/upload")
          .only_when([starts](const httplib::Request&) { return starts->fetch_add(1) == 2; }));
  TaskPtr t = new_task(1);
  run(t, packed(src.path / "Đầy", DestDrive{"k1", folder, "Kho"}), env());
  EXPECT_EQ(t->get_status(), TaskStatus::Failed) << t->get_stage();
  EXPECT_EQ(t->ok.load(), 0u);
  EXPECT_EQ(t->done.load(), 0u);
  EXPECT_TRUE(drive_entries(folder).empty());
  size_t trashed = 0;
  for (const auto& f : drive.children(folder, true)) trashed += f.trashed;
  EXPECT_EQ(trashed, 2u);
  EXPECT_TRUE(t->made_items().empty());
  EXPECT_EQ(last_fail(t),
            "Bộ tệp nén Đầy.7z chỉ gửi được 2/5 phần nên đã bỏ cả bộ; các phần đã tải lên đã được chuyển vào thùng "
            "rác Drive.");
}

// A cancel after two volumes: the NAS keeps no temporary and no final name of the set; Drive's
// two volumes go to the trash although the task's own requests are cut.
TEST_F(SetUpload, ACancelMidSetLeavesNothingOfIt) {
  write_random("Huỷ/x.bin", 4 * MiB + 500, 5);
  {
    TempDir nas;
    TaskPtr t = new_task(1);
    JobEnv e = env();
    e.nas_write_fault = [t](std::string_view rel) {
      if (rel == "Huỷ.7z.003") t->cancel.cancel();
      return 0;
    };
    run(t, packed(src.path / "Huỷ", DestNas{nas.path.string()}), e);
    EXPECT_EQ(t->get_status(), TaskStatus::Cancelled);
    bool empty = false;
    for (int i = 0; i < 6000 && !(empty = entries(nas.path).empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(empty) << entries(nas.path).begin()->first;
  }
  {
    const std::string folder = drive.add_folder("Huỷ");
    TaskPtr t = new_task(1);
    auto starts = std::make_shared<std::atomic<int>>(0);
    drive.push_fault(Fault::status_code(503).on("POST", "/upload").only_when([starts, t](const httplib::Request&) {
      if (starts->fetch_add(1) != 2) return false;
      t->cancel.cancel();
      return true;
    }));
    run(t, packed(src.path / "Huỷ", DestDrive{"k1", folder, "Huỷ"}), env());
    EXPECT_EQ(t->get_status(), TaskStatus::Cancelled);
    bool gone = false;
    for (int i = 0; i < 6000 && !(gone = drive_entries(folder).empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(gone);
    EXPECT_TRUE(t->made_items().empty());
  }
}

// What a run killed part way left (temporaries of every volume) does not push the next run of
// that name to "(2)": the run replaces them and leaves no temporary of the set.
TEST_F(SetUpload, ARunAfterACrashReplacesItsTemporaries) {
  write_random("Sổ/x.bin", 2 * MiB + 500, 6);
  TempDir nas;
  for (int i = 1; i <= 3; ++i) {
    std::ofstream(nas.path / fmt::format("Sổ.7z.{:03}.part", i)) << "left by a killed run";
  }
  TaskPtr t = new_task();
  run(t, packed(src.path / "Sổ", DestNas{nas.path.string()}), env());
  EXPECT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
  auto files = entries(nas.path);
  std::vector<std::string> names;
  for (const auto& [n, p] : files) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Sổ.7z.001", "Sổ.7z.002", "Sổ.7z.003"}));
  EXPECT_TRUE(archive_ok(sets_of(files)["Sổ"], temp.path / "Sổ.7z"));
}

// Another task sends a set of one name and ends after this task read the destination but
// before its set is written: each set is whole under a name of its own and both tasks are done.
// On My Drive this task's read of the folder's id is held until the other has ended; on a NAS
// the other runs while this one cuts a large file ahead of its own "video.bin", held at its
// first write.
TEST_F(SetUpload, ASetSentByATaskThatEndedMeanwhileKeepsItsName) {
  write_random("B/Trễ/x.bin", 3 * MiB + 500, 11);
  write_random("A/Trễ/y.bin", 2 * MiB + 500, 12);
  write_random("b/big.bin", 8 * MiB + 7, 13);
  write_random("b/video.bin", 3 * MiB + 500, 14);
  write_random("d/big.bin", MiB + MiB / 2, 13);
  write_random("d/video.bin", 3 * MiB + 500, 14);
  write_random("a/video.bin", 2 * MiB + 500, 15);
  struct Case {
    const char* what;
    bool raw, nas;
  } cases[] = {{"7z My Drive", false, false}, {"raw My Drive", true, false}, {"raw NAS", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir nas;
    const Dest dest = c.nas ? Dest(DestNas{nas.path.string()}) : Dest(DestDrive{"k1", "", ""});
    auto req = [&](const fs::path& path) {
      UpReq r = packed(path, dest);
      if (c.raw) r.pack = Pack{"7z", 0, 1, "", true};
      else r.pack->name = "Trễ";
      return r;
    };
    const UpReq b_req = req(src.path / (!c.raw ? "B/Trễ" : c.nas ? "b" : "d")), a_req = req(src.path / (c.raw ? "a/video.bin" : "A/Trễ"));
    // The answer to the first read of My Drive's id (this task's) comes late; the other task
    // runs from start to end meanwhile.
    auto held = std::make_shared<std::atomic<bool>>(false);
    drive.push_fault(Fault::slow_response("/drive/v3/files/root", std::chrono::seconds(8))
                         .on("GET")
                         .only_when([held](const httplib::Request&) {
                           held->store(true);
                           return true;
                         }));
    TaskPtr b = new_task(), a = new_task();
    const JobEnv e = env();
    // On a NAS this task's first file waits until the other task has ended, however slow the
    // machine: the other task can never finish second.
    JobEnv eb = e;
    auto a_ended = std::make_shared<std::atomic<bool>>(false);
    if (c.nas)
      eb.nas_write_fault = [a_ended](std::string_view) {
        for (int i = 0; i < 120000 && !a_ended->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
      };
    std::thread tb([&] { run(b, b_req, eb); });
    auto b_has_read = [&] {
      return c.nas ? b->get_stage().starts_with("Đang chia nhỏ") : held->load();
    };
    for (int i = 0; i < 60000 && !b_has_read() && !is_final(b->get_status()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run(a, a_req, e);
    a_ended->store(true);
    EXPECT_FALSE(is_final(b->get_status())) << "the other task ended first";
    tb.join();
    drive.clear_faults();

    for (const auto& t : {a, b}) {
      EXPECT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
      EXPECT_EQ(t->err.load(), 0u) << last_fail(t);
    }
    auto files = c.nas ? entries(nas.path) : drive_entries(drive.root_id());  // Drive: fails on a name given twice
    if (!c.raw) {
      auto sets = sets_of(files);
      EXPECT_EQ(sets.size(), 2u);
      EXPECT_TRUE(sets.count("Trễ") && sets.count("Trễ (2)"));
      for (const auto& [name, vols] : sets) EXPECT_TRUE(archive_ok(vols, temp.path / (name + ".7z"))) << name;
      continue;
    }
    // Each set of a "video.bin" is one of the two files, whole.
    std::map<std::string, std::string> videos;  // set -> its bytes
    for (const auto& [name, path] : files)
      if (name.starts_with("video")) videos[name.substr(0, name.rfind('.'))] += read_file(path);
    std::set<std::string> names, wanted{read_file(src.path / "a/video.bin"), read_file(src.path / "b/video.bin")};
    for (const auto& [set, bytes] : videos) {
      names.insert(set);
      EXPECT_TRUE(wanted.erase(bytes)) << set << " is no whole video.bin";
    }
    EXPECT_EQ(names, (std::set<std::string>{"video.bin", "video (2).bin"}));
  }
}

// One volume refused for good and every trash call refused too: the set's line says which
// volumes are still in the folder, by name, and that none went to the trash. The set's trash
// calls go out side by side rather than each after the last one's retries.
TEST_F(SetUpload, AGivenUpDriveSetWhoseTrashFailedNamesWhatIsLeft) {
  write_random("Ket/x.bin", 4 * MiB + 500, 16);
  const std::string folder = drive.add_folder("Kho");
  // One volume after another: the fourth and every retry of it are refused.
  auto starts = std::make_shared<std::atomic<int>>(0);
  drive.push_fault(Fault::status_code(503, {}, 1000).on("POST", "/upload").only_when([starts](const httplib::Request&) {
    return starts->fetch_add(1) >= 3;
  }));
  struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> ids;
    bool together = false;
  };
  auto calls = std::make_shared<Calls>();
  drive.push_fault(Fault::status_code(503, {}, 1000).on("PATCH", "/drive/v3/files/").only_when([calls](const httplib::Request& r) {
    std::unique_lock lk(calls->mu);
    if (calls->ids.insert(r.path).second) {
      calls->cv.notify_all();
      if (calls->cv.wait_for(lk, std::chrono::seconds(5), [&] { return calls->ids.size() >= 3; })) calls->together = true;
    }
    return true;
  }));
  TaskPtr t = new_task(1);
  run(t, packed(src.path / "Ket", DestDrive{"k1", folder, "Kho"}), env());
  drive.clear_faults();
  EXPECT_EQ(t->get_status(), TaskStatus::Failed) << t->get_stage();
  EXPECT_EQ(t->ok.load(), 0u);
  EXPECT_EQ(t->done.load(), 0u);
  std::vector<std::string> left;
  for (const auto& [name, path] : drive_entries(folder)) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"Ket.7z.001", "Ket.7z.002", "Ket.7z.003"}));
  EXPECT_EQ(last_fail(t),
            "Bộ tệp nén Ket.7z chỉ gửi được 3/5 phần nên đã bỏ cả bộ; các phần Ket.7z.001, Ket.7z.002, Ket.7z.003 vẫn "
            "còn trong thư mục, hãy xoá bằng tay.");
  size_t told = 0;
  for (const auto& l : t->log_lines()) told += l.find(" Không chuyển được phần Ket.7z.00") != std::string::npos;
  EXPECT_EQ(told, 3u);
  std::lock_guard lk(calls->mu);
  EXPECT_TRUE(calls->together) << "the trash calls waited for each other";
}

}  // namespace
