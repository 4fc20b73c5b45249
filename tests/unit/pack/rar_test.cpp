// The rar runner against a stand-in tool: a script that records its arguments, makes the files
// it is told to, and ends as told (exit code, a signal, or a long sleep to be cancelled).
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "commands.h"
#include "pack_test_util.h"
#include "rar.h"

namespace vel {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

// Tests fill this by position, so the order of the fields matters: {{"x.rar"}} sets makes and
// leaves ending at "exit 0", and {{"x.rar"}, "exit 2"} sets both.
struct FakeRar {
  std::vector<std::string> makes;  // files made beside the archive
  std::string ending = "exit 0";   // the script's last line
};

// Returns the path to hand to run_rar. Names are put between single quotes in the script, so one
// holding a single quote would break it.
fs::path write_fake_rar(const ScratchDir& dir, const FakeRar& f) {
  fs::path tool = dir / "bin/rar";
  // The log is emptied before anything else, so args.log exists once the script has started, even
  // without arguments. The mask test relies on this to tell that the tool never ran.
  std::string s = "#!/bin/sh\n: > '" + (dir / "args.log").string() + "'\n";
  s += "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (dir / "args.log").string() + "'; done\n";
  for (const auto& m : f.makes) s += "echo rar > '" + (dir / "w" / m).string() + "'\n";
  // The ending comes after the files are made, so a script that fails or is killed has already
  // left its output behind.
  s += f.ending + "\n";
  test::write_bytes(tool, s);
  fs::permissions(tool, fs::perms::owner_all);
  // A shell redirection does not create folders, so w must exist before the script runs.
  fs::create_directories(dir / "w");
  return tool;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) v.push_back(line);
  return v;
}

// No finished child is left unreaped.
bool no_zombie_children() {
  // With WNOHANG, waitpid gives 0 while a child still runs and a pid for a finished one; only
  // ECHILD means there are no children at all. A zombie found here is reaped by this very call, so
  // a second call could pass.
  int st = 0;
  return ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

TEST(RunRar, ArgumentsAndVolumesInByteOrder) {
  ScratchDir dir;
  // Byte order puts part10 before part2, since '1' sorts below '2'. The upper-case .RAR and
  // notes.txt are made too, but must not be reported.
  auto tool = write_fake_rar(dir, {{"x.part1.rar", "x.part10.rar", "x.part2.rar", "x.part3.RAR", "notes.txt"}});
  Task task;
  // The 100 comes out as -v100m. The name -rf is passed on as ./-rf, as rar would otherwise read
  // it as a switch; absolute paths go through unchanged.
  auto r = run_rar(tool, dir / "w/x.rar", {"/Users/u/Pictures", "-rf", "/Users/u/a.jpg"}, 5, 100, task);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<fs::path>{dir / "w/x.part1.rar", dir / "w/x.part10.rar", dir / "w/x.part2.rar"}));
  EXPECT_EQ(lines_of(test::read_bytes(dir / "args.log")),
            (std::vector<std::string>{"a", "-ep1", "-idq", "-y", "-m2", "-v100m", (dir / "w/x.rar").string(),
                                      "/Users/u/Pictures", "./-rf", "/Users/u/a.jpg"}));
  EXPECT_EQ(task.done.load(), 0u);
  EXPECT_TRUE(no_zombie_children());
}

TEST(RunRar, MasksInNamesAreRefusedBeforeTheToolRuns) {
  // The last name has its mask in a folder, not in the file name: the whole path counts.
  for (const char* src : {"/u/IMG_*.JPG", "/u/what?.txt", "/u/a*b/c.jpg"}) {
    ScratchDir dir;
    auto tool = write_fake_rar(dir, {{"x.rar"}});
    Task task;
    // The first source is fine; one masked name among the sources is enough to refuse the whole
    // run.
    auto r = run_rar(tool, dir / "w/x.rar", {"/u/ok.jpg", src}, 5, 0, task);
    ASSERT_FALSE(r) << src;
    EXPECT_TRUE(r.error().is_fatal());
    EXPECT_NE(r.error().message().find("7z hoặc zip"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(src), std::string::npos) << r.error().message();
    EXPECT_FALSE(fs::exists(dir / "args.log")) << "the tool never ran";
  }
}

TEST(RunRar, ExitCodes) {
  // Success needs both an exit code of 0 or 1 and a file. Code 1 succeeds with one log line, code
  // 2 fails although x.rar was made, code 0 without a file fails too, and a death by signal is
  // reported as -1.
  struct Case {
    const char* ending;
    std::vector<std::string> makes;
    std::string error;  // empty: success with x.rar
    bool warned;
  } cases[] = {
      {"exit 0", {"x.rar"}, "", false},
      {"exit 1", {"x.rar"}, "", true},
      {"exit 2", {"x.rar"}, "RAR báo lỗi (mã 2)", false},
      {"exit 9", {}, "RAR báo lỗi (mã 9)", false},
      {"kill -9 $$", {"x.rar"}, "RAR báo lỗi (mã -1)", false},
      {"exit 0", {}, "RAR không tạo ra tệp nào", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    ScratchDir dir;
    auto tool = write_fake_rar(dir, {c.makes, c.ending});
    Task task;
    auto r = run_rar(tool, dir / "w/x.rar", {"/s"}, 1, 0, task);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, std::vector<fs::path>{dir / "w/x.rar"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    auto log = task.log_lines();
    EXPECT_EQ(log.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      // Only the end is compared, because the log line has other text before the message.
      EXPECT_TRUE(log[0].ends_with(" RAR có cảnh báo (mã 1), tệp nén vẫn được tạo")) << log[0];
    }
  }
  EXPECT_TRUE(no_zombie_children());
}

TEST(RunRar, ToolThatCannotStart) {
  ScratchDir dir;
  auto tool = write_fake_rar(dir, {});
  // Without an execute bit the start itself fails, and the system's reason has to reach the caller
  // along with the tool's path.
  fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_write);
  Task task;
  auto r = run_rar(tool, dir / "w/x.rar", {"/s"}, 5, 0, task);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Không chạy được rar (" + tool.string() + "): Permission denied");
}

TEST(RunRar, CancelKillsAndReapsTheTool) {
  ScratchDir dir;
  // The started file is written after x.rar, so the cancel comes when output already exists. With
  // exec, sleep takes over the shell's process, so killing the child ends the sleep as well and
  // leaves no grandchild running.
  auto tool = write_fake_rar(dir, {{"x.rar"}, "echo > '" + (dir / "started").string() + "'\nexec sleep 60"});
  Task task;
  Result<std::vector<fs::path>> r;
  // Ends the wait below if run_rar returns before the script writes its started file; otherwise
  // that loop would spin forever.
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    r = run_rar(tool, dir / "w/x.rar", {"/s"}, 5, 0, task);
    finished = true;
  });
  // Waits for the child to be under way; the runner itself is stopped by the token, not a timer.
  while (!fs::exists(dir / "started") && !finished) std::this_thread::yield();
  task.cancel.cancel();
  runner.join();
  // r is written by the runner thread, so it may be read only after the join.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Đã huỷ");
  EXPECT_TRUE(no_zombie_children());
}

TEST(CollectRarVolumes, OnlyTheArchiveAndItsParts) {
  ScratchDir dir;
  for (const char* n : {"x.rar", "x.part1.rar", "x.part2.rar", "x.part3.RAR", "xy.part1.rar", "notes.txt", "x.rar.bak"})
    test::write_bytes(dir / n, "");
  auto r = collect_rar_volumes(dir / "x.rar");
  ASSERT_TRUE(r);
  // Compared as a set, so the order of the volumes is not checked here.
  std::set<fs::path> got(r->begin(), r->end());
  EXPECT_EQ(got, (std::set<fs::path>{dir / "x.rar", dir / "x.part1.rar", dir / "x.part2.rar"}));
  // A folder that cannot be listed is an error, not an empty list.
  EXPECT_FALSE(collect_rar_volumes(dir / "missing/x.rar"));
}

TEST(RarFoundCommand, AnswersThePathOrNull) {
  ScratchDir dir;
  auto tool = write_fake_rar(dir, {});
  auto app = std::make_shared<App>();
  const auto* cmd = cmd::command_table().find("rar_found");
  ASSERT_TRUE(cmd && cmd->body);
  EXPECT_EQ(cmd->mode, cmd::Mode::Quick);
  nlohmann::json none = nlohmann::json::object();
  cmd::Args args("rar_found", none);
  // The spaces and the newline around the path must be gone from the answer.
  app->settings.rar_path = "  " + tool.string() + "\n";
  auto r = cmd->body(cmd::Ctx{app, args});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json_text, nlohmann::json(tool.string()).dump());

  // Neither the setting nor PATH leads to a tool now. PATH is put back before the next ASSERT,
  // which returns on failure and would leave it changed for later tests.
  app->settings.rar_path = (dir / "missing").string();
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "nothing").c_str(), 1);
  r = cmd->body(cmd::Ctx{app, args});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r);
  // Where find_rar_in still finds a tool with nothing given, null cannot be expected, so the check
  // is skipped.
  if (!find_rar_in("", nullptr)) {
    EXPECT_EQ(r->json_text, "null");
  }
}

}  // namespace
}  // namespace vel
