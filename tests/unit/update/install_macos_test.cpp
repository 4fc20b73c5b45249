// The macOS installation end to end, on this machine: a fake bundle X.app/Contents/MacOS/x,
// stand-in hdiutil (attach unpacks a tar), ditto, xattr and open on the tools' search path, and
// the real /bin/sh, kill, sleep, rm and mv running the update script.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "child.h"
#include "download.h"
#include "install.h"
#include "support/random_file.h"
#include "task.h"
#include "update_fixture.h"

using namespace vel;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Tree = std::map<std::string, std::string>;

// The temporary stream closes at the end of its statement, so the bytes are on disk before the
// next line runs. An existing file is truncated, and empty `bytes` still make the file, which the
// `attach-fails` marker relies on.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file reads as an empty string rather than an error, so comparing the result with
// non-empty bytes also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `root` with its bytes.
Tree tree(const fs::path& root) {
  // Comparing two trees covers relative names and bytes, not modes or empty folders. A missing
  // root gives an empty tree, and linked directories are listed but not entered, so files behind
  // them do not count.
  Tree t;
  if (!fs::exists(root)) return t;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) t[fs::relative(e.path(), root).native()] = slurp(e.path());
  return t;
}

bool wait_for(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final 20 ms sleep,
  // or while the machine was busy, still counts.
  return ok();
}

class MacInstall : public test::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    root = dir.path;
    tools = root / "tools";
    base = root / "tmp";
    // Only the base is made here. `u`, the per-user folder below it, is left to the installer,
    // because some tests require that a refused installation does not create it.
    fs::create_directories(base);
    u = base / ("velantra-update-" + std::to_string(::getuid()));
    const std::string r = root.native();
    tool("hdiutil",
         "echo \"hdiutil $*\" >> '" + r + "/calls.log'\n"
         "case \"$1\" in\n"
         "  attach)\n"
         "    if [ -e '" + r + "/attach-fails' ]; then echo '  hdiutil: attach failed - image not recognized ' >&2; exit 1; fi\n"
         "    tar -xf \"$7\" -C \"$6\" ;;\n"
         "  detach)\n"
         "    [ -d \"$3\" ] && find \"$3\" -mindepth 1 -delete\n"
         "    exit 0 ;;\n"
         "esac\n");
    // Calls are counted in `ditto.n`, a file, because the installer and the update script call
    // this from different processes. With "2" in `ditto-fail-at` the first call counts 1 and
    // copies, the second counts 2, leaves a partial bundle and exits 1. A missing `ditto-fail-at`
    // reads as empty and matches no count. `cp -a` would nest the source inside an existing
    // destination folder, so the target has to be absent for the trees to match.
    tool("ditto",
         "echo \"ditto $*\" >> '" + r + "/calls.log'\n"
         "n=$(( $(cat '" + r + "/ditto.n' 2>/dev/null || echo 0) + 1 )); echo $n > '" + r + "/ditto.n'\n"
         "if [ \"$(cat '" + r + "/ditto-fail-at' 2>/dev/null)\" = \"$n\" ]; then\n"
         "  mkdir -p \"$2/Contents\"; echo half > \"$2/Contents/half\"; exit 1\n"
         "fi\n"
         "cp -a \"$1\" \"$2\"\n");
    tool("xattr", "echo \"xattr $*\" >> '" + r + "/calls.log'\n");
    // One line per call. Tests wait for the first line as the sign that the work is finished, so
    // what they check next holds only if the script touches the bundles before it calls open.
    tool("open", "printf '%s\\n' \"$1\" >> '" + r + "/open.log'\n");

    // The running bundle, and the image holding the new one (any name ending in .app).
    bundle = root / "Apps" / "Velantra.app";
    make_bundle(bundle, "old");
    exe = bundle / "Contents/MacOS/velantra";
    make_bundle(root / "src" / "Velantra 1.3.app", "new");
    // With this payload the image is over 3 MB, far above the 70000 and 100000 byte points where
    // tests cut or stall a download, so those always fall in the middle of the body.
    test::write_random_file(root / "src" / "Velantra 1.3.app" / "Contents/Resources/payload.bin", 3 << 20, 7);
    image = pack({"Velantra 1.3.app"});
    serve(image);

    // This process plays the running application: its pid is what the script polls with `kill -0`.
    // Its 300 s outlast the 30 s waits, so the script moves on only when a test resets `sleeper`.
    // That reset has to reap the child as well as end it, since `kill -0` still succeeds on a
    // zombie.
    ChildSpec sleep;
    sleep.program = "/bin/sleep";
    sleep.args = {"300"};
    sleeper.emplace(std::move(*Child::start(sleep)));

    env.version = "1.2.0";
    env.os_name = "macos";
    // Reads the member at call time, so a test can point `exe` elsewhere after SetUp and the next
    // installation sees it.
    env.exe_path = [this]() -> Result<fs::path> { return exe; };
    env.pid = sleeper->pid();
    env.temp_base = base;
    env.tool_path = tools.native() + ":/usr/bin:/bin";
    env.emit = [this](const std::string& ev, const std::string& payload) {
      // The lock is needed because an installation may run on another thread, as in
      // SecondInstallationWhileOneRuns, while the test reads the events.
      std::lock_guard lk(mu);
      events.push_back(ev + " " + payload);
    };
    // The exit comes 600 ms after the answer, possibly after the test: it writes to a record
    // that outlives the test.
    env.exit = [rec = exits](int code) {
      std::lock_guard lk(rec->mu);
      rec->calls.emplace_back(code, std::chrono::steady_clock::now());
    };
  }
  void TearDown() override {
    // Ending the process first lets a script that a test left waiting out of its loop, instead of
    // polling for the rest of the 300 s.
    sleeper.reset();
    UpdateTest::TearDown();
  }

  void tool(const std::string& name, const std::string& body) {
    put(tools / name, "#!/bin/sh\n" + body);
    // A file written by a stream is not executable, and a search of the path passes over such
    // files, so without this the real tool further along would run, or none.
    fs::permissions(tools / name, fs::perms::owner_all);
  }
  // The smallest shape that counts as a bundle, with the tag in both files so that comparing trees
  // tells the old one from the new. The program inside is never run here.
  void make_bundle(const fs::path& b, const std::string& tag) {
    put(b / "Contents/MacOS/velantra", "#!/bin/sh\necho " + tag + "\n");
    put(b / "Contents/Info.plist", "<plist>" + tag + "</plist>");
  }
  // A tar of entries below root/src: the stand-in hdiutil's disk image.
  std::string pack(const std::vector<std::string>& entries) {
    ChildSpec tar;
    tar.program = "tar";
    tar.search_path = "/usr/bin:/bin";
    tar.args = {"-cf", (root / "image.tar").native(), "-C", (root / "src").native()};
    tar.args.insert(tar.args.end(), entries.begin(), entries.end());
    auto c = Child::start(tar);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(c.has_value());
    auto done = c->wait();
    EXPECT_TRUE(done && done->code == 0);
    return slurp(root / "image.tar");
  }
  // An empty `digest` means the true one is computed, and any other text goes into the manifest as
  // given. An absent `size` means the real length, while 0 is written as 0 and stands for a
  // manifest without a size. The manifest and the file change together, so each call replaces the
  // previous offer.
  void serve(const std::string& bytes, fakes::FakeDownloads::FileOpts opts = {}, std::string digest = {},
             std::string f = "app/Velantra-1.3.0.dmg", std::optional<uint64_t> size = {}) {
    if (digest.empty()) {
      put(root / "digest.tmp", bytes);
      digest = *update::hash_file_sha256(root / "digest.tmp");
    }
    served = bytes;
    manifest({{"v", "1.3.0"},
              {"notes", "Sửa lỗi"},
              {"mac", {{"f", f}, {"size", size ? *size : bytes.size()}, {"sha256", digest}}}});
    downloads.add_file(f, bytes, opts);
  }
  // A fresh application and fresh records, for a table of installations.
  void restart() {
    // A successful installation leaves `quitting` set, so the next one needs a new application.
    // The logs must go too: an old line in `open.log` would end the next wait at once, and an old
    // `ditto.n` would shift which copy fails. The update folder and the exit record are kept.
    start_app();
    for (const char* f : {"open.log", "calls.log", "ditto.n", "ditto-fail-at", "attach-fails"}) fs::remove(root / f);
    std::lock_guard lk(mu);
    events.clear();
  }
  std::vector<std::string> opened() {
    std::vector<std::string> lines;
    std::ifstream in(root / "open.log", std::ios::binary);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<std::string> events_copy() {
    std::lock_guard lk(mu);
    return events;
  }
  size_t exit_count() {
    std::lock_guard lk(exits->mu);
    return exits->calls.size();
  }
  // Where the verified image ends up: the last component of the manifest's path, directly in the
  // update folder. While downloading, the same name carries `.part`.
  fs::path installed_image() const { return u / "Velantra-1.3.0.dmg"; }

  fs::path root, tools, base, u, bundle, exe;
  // `image` is the good image packed once in SetUp; `served` is whatever the last `serve` offered,
  // which can differ from it.
  std::string image, served;
  std::optional<Child> sleeper;
  update::InstallEnv env;
  std::mutex mu;
  std::vector<std::string> events;
  struct Exits {
    std::mutex mu;
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> calls;
  };
  std::shared_ptr<Exits> exits = std::make_shared<Exits>();
};

TEST_F(MacInstall, ScriptSwapsTheBundleAfterTheProcessEnds) {
  // Quotes, a placeholder and a byte that is not UTF-8 in B's path all reach the script intact.
  fs::path odd = root / "Lan's {4} \xff" / "Velantra.app";
  make_bundle(odd, "old");
  exe = odd / "Contents/MacOS/velantra";
  auto task = add_task(*app->registry, "up", "ảnh", "Drive", 1, false);
  Tree other = tree(bundle);

  auto r = update::install_update(*app, env);
  auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(app->quitting.load());
  EXPECT_TRUE(task->cancel.is_cancelled());

  std::string script = slurp(u / "update.sh");
  EXPECT_NE(script.find("while kill -0 " + std::to_string(sleeper->pid()) + " 2>/dev/null; do sleep 0.3; done\n"),
            std::string::npos);
  // A quote inside single quotes is written by closing them, adding an escaped quote and opening
  // them again, so `Lan's` becomes `Lan'\''s`.
  EXPECT_NE(script.find("rm -rf '" + (root / "Lan'\\''s {4} \xff" / "Velantra.app-old").native() + "'\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("'" + installed_image().native() + "'"), std::string::npos);
  // The image calls its bundle "Velantra 1.3.app", yet the staged copy is Velantra.app: the name
  // in the image is not carried over. Tree keys are relative to each root, so the two still
  // compare equal.
  EXPECT_EQ(tree(u / "new/Velantra.app"), tree(root / "src/Velantra 1.3.app"));

  // The script waits for the process; meanwhile the application ends about 600 ms later.
  ASSERT_TRUE(wait_for([&] { return exit_count() == 1; }));
  EXPECT_EQ(exits->calls[0].first, 0);
  // `answered` is taken after the call returned, when part of the 600 ms may already have passed,
  // hence the lower bound of 500.
  EXPECT_GE(exits->calls[0].second - answered, std::chrono::milliseconds(500));
  // The sleeper is still alive here, so an open at this point would mean that the script did not
  // wait for the process.
  EXPECT_FALSE(fs::exists(root / "open.log"));
  sleeper.reset();

  ASSERT_TRUE(wait_for([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{odd.native()});
  EXPECT_EQ(tree(odd), tree(root / "src/Velantra 1.3.app"));
  EXPECT_FALSE(fs::exists(root / "Lan's {4} \xff" / "Velantra.app-old"));
  EXPECT_NE(slurp(root / "calls.log").find("xattr -dr com.apple.quarantine " + odd.native()), std::string::npos);
  EXPECT_EQ(tree(bundle), other);  // another bundle beside it is untouched
}

TEST_F(MacInstall, CopyFailingHalfWayBringsTheOldBundleBack) {
  Tree before = tree(bundle);
  put(root / "ditto-fail-at", "2\n");  // the first copy stages, the script's copy fails
  ASSERT_TRUE(update::install_update(*app, env));
  sleeper.reset();
  ASSERT_TRUE(wait_for([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{installed_image().native()});
  // The failed copy left `Contents/half` at the bundle's place. Equality with the earlier tree
  // shows that this remnant was removed before the backup was moved back, and not merged with it
  // or left around it.
  EXPECT_EQ(tree(bundle), before);
  EXPECT_FALSE(fs::exists(root / "Apps/Velantra.app-old"));
}

TEST_F(MacInstall, WithoutBundleOrStagedCopyTheImageIsOpened) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
  } rows[] = {
      {"no .app above the executable", [&] { exe = root / "bin/velantra"; }},
      {"a project folder ending in .app is no bundle",
       [&] {
         put(root / "proj.app/build/velantra", "build");
         exe = root / "proj.app/build/velantra";
       }},
      {"image without .app", [&] {
         put(root / "src/docs/readme.txt", "đọc tôi");
         serve(pack({"docs"}));
       }},
      {"ditto fails while staging", [&] { put(root / "ditto-fail-at", "1\n"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    exe = bundle / "Contents/MacOS/velantra";
    serve(image);
    // Runs after the defaults above so that it can override them, and before the snapshot below so
    // that its own changes are not taken for the installer's.
    row.arrange();
    Tree before = tree(root / "Apps");
    auto r = update::install_update(*app, env);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(app->quitting.load());
    ASSERT_TRUE(wait_for([&] { return !opened().empty(); }));
    EXPECT_EQ(opened(), std::vector<std::string>{installed_image().native()});
    EXPECT_FALSE(fs::exists(u / "update.sh"));
    EXPECT_EQ(tree(root / "Apps"), before);
    // Compared with `served` and not `image`, because one row offers an image of its own.
    EXPECT_TRUE(slurp(installed_image()) == served);
  }
  EXPECT_EQ(tree(root / "proj.app"), (Tree{{"build/velantra", "build"}}));
}

TEST_F(MacInstall, OnlyARealBundleInTheImageIsTaken) {
  // Entries that carry the name without being a bundle, each alone in an image: the image is
  // opened for the person, and the running bundle is never touched.
  const fs::path src = root / "src";
  put(src / "file/Velantra.app", "not a bundle");
  make_bundle(src / "link/payload", "elsewhere");
  fs::create_directory_symlink("payload", src / "link/Velantra.app");
  put(src / "bare/Velantra.app/Contents/Info.plist", "<plist/>");
  make_bundle(src / "macoslink/real", "elsewhere");
  fs::create_directories(src / "macoslink/Velantra.app/Contents");
  // The target is relative to the `Contents` folder that holds the link, so it leads to
  // `macoslink/real/Contents/MacOS`. That folder is packed as well, so the link still resolves
  // once unpacked, and a check that follows links would accept the decoy.
  fs::create_directory_symlink("../../real/Contents/MacOS", src / "macoslink/Velantra.app/Contents/MacOS");
  for (const char* decoy : {"file", "link", "bare", "macoslink"}) {
    SCOPED_TRACE(decoy);
    restart();
    exe = bundle / "Contents/MacOS/velantra";
    // The image's top level is the decoy's folder: tar from there.
    ChildSpec tar;
    tar.program = "tar";
    tar.search_path = "/usr/bin:/bin";
    // Packing "." puts the decoy at the top of the image. `pack` would leave it one folder down,
    // as `file/Velantra.app`, where it would test something else.
    tar.args = {"-cf", (root / "decoy.tar").native(), "-C", (src / decoy).native(), "."};
    auto c = Child::start(tar);
    ASSERT_TRUE(c);
    auto tarred = c->wait();
    ASSERT_TRUE(tarred && tarred->code == 0);
    serve(slurp(root / "decoy.tar"));
    Tree before = tree(root / "Apps");
    auto r = update::install_update(*app, env);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(wait_for([&] { return !opened().empty(); }));
    EXPECT_EQ(opened(), std::vector<std::string>{installed_image().native()});
    EXPECT_FALSE(fs::exists(u / "update.sh"));
    EXPECT_EQ(tree(root / "Apps"), before);
  }

  // Beside the decoys, whatever the listing order, the real bundle is the one staged.
  restart();
  exe = bundle / "Contents/MacOS/velantra";
  // The decoys get distinct names so that they fit in one image beside the real bundle. `L` is
  // packed too, because B.app points into it and has to resolve there.
  fs::rename(src / "file/Velantra.app", src / "A.app");
  fs::rename(src / "link", src / "L");
  fs::create_directory_symlink("L/payload", src / "B.app");
  fs::rename(src / "bare/Velantra.app", src / "C.app");
  serve(pack({"A.app", "B.app", "C.app", "L", "Velantra 1.3.app"}));
  ASSERT_TRUE(update::install_update(*app, env));
  EXPECT_EQ(tree(u / "new/Velantra.app"), tree(root / "src/Velantra 1.3.app"));
  EXPECT_TRUE(fs::exists(u / "update.sh"));
}

TEST_F(MacInstall, TheManifestSizeBoundsTheDownload) {
  exe = root / "bin/velantra";
  fakes::FakeDownloads::FileOpts chunked;
  chunked.length = false;
  const std::string f = "app/Velantra-1.3.0.dmg";
  const fs::path part = u / "Velantra-1.3.0.dmg.part";

  // A length that differs from the manifest's size fails before any part file is made.
  serve(image, {}, {}, f, 100);
  auto r = update::install_update(*app, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Bộ cài trên trang tải dài {} byte, khác với 100 byte đã công bố. Hãy thử lại sau.",
                                             image.size()));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(app->quitting.load());

  // Without a length, the body is cut as soon as it passes the size, and its part file goes.
  serve(image, chunked, {}, f, 100);
  r = update::install_update(*app, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Bộ cài tải về vượt quá 100 byte, đã dừng tải. Hãy thử lại sau.");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(installed_image()));

  // No size and no length: the download's own bound, here made small.
  serve(image, chunked, {}, f, 0);
  // The bound is a field of the download, so this calls `download_installer` directly with a limit
  // far below the image's size, instead of sending gigabytes through an installation.
  update::ProgressGate gate(rt::now());
  update::Download d;
  d.url = page() + f;
  d.part = root / "direct.part";
  d.max_bytes = 70000;
  auto got = update::download_installer(app->svc->client(), d, gate);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Bộ cài tải về vượt quá 70000 byte, đã dừng tải. Hãy thử lại sau.");
  EXPECT_FALSE(fs::exists(d.part));
  // Up to the bound exactly is no overrun; with a length and no size the length is the bound.
  d.max_bytes = image.size();
  ASSERT_TRUE(update::download_installer(app->svc->client(), d, gate));
  EXPECT_TRUE(slurp(d.part) == image);
  serve(image, {}, {}, f, 0);
  d.max_bytes = 1;
  ASSERT_TRUE(update::download_installer(app->svc->client(), d, gate));
  EXPECT_TRUE(slurp(d.part) == image);
}

TEST_F(MacInstall, AttachFailureKeepsTheApplicationRunning) {
  put(root / "attach-fails", "");
  auto r = update::install_update(*app, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Không mở được bộ cài .dmg: hdiutil: attach failed - image not recognized");
  EXPECT_FALSE(app->quitting.load());
  EXPECT_FALSE(app->updating.load());
  // Longer than the 600 ms between a successful answer and the exit, so a count of zero afterwards
  // shows that no exit was scheduled.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(exit_count(), 0u);
  // An image left attached by an earlier attempt is released first.
  EXPECT_TRUE(slurp(root / "calls.log").starts_with("hdiutil detach -force " + (u / "mnt").native() + "\n"));
}

TEST_F(MacInstall, DigestRules) {
  exe = root / "bin/velantra";
  const std::string f = "app/Velantra-1.3.0.dmg";
  for (size_t len : {63u, 65u}) {
    SCOPED_TRACE(len);
    serve(image, {}, std::string(len, 'a'));
    auto r = update::install_update(*app, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Bộ cài trên trang tải chưa có mã kiểm tra nên không tự cài được. Hãy mở trang tải để tải thủ công.");
  }
  // Neither a request nor the update folder: the digest's length is judged before anything is
  // fetched or made.
  EXPECT_EQ(downloads.requests_of(f), 0u);
  EXPECT_FALSE(fs::exists(u));

  // 64 characters pass the length rule; a digest that does not match removes the part file.
  for (std::string bad : {std::string(64, 'z'), std::string(64, '0')}) {
    serve(image, {}, bad);
    auto r = update::install_update(*app, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Bộ cài tải về không khớp mã kiểm tra (có thể tải chưa trọn). Hãy thử lại.");
    EXPECT_FALSE(fs::exists(u / "Velantra-1.3.0.dmg.part"));
    EXPECT_FALSE(fs::exists(installed_image()));
  }
  // The next attempt downloads again from the start.
  serve(image);
  ASSERT_TRUE(update::install_update(*app, env));
  // One request for each of the two wrong digests and one for this attempt; the two rejected for
  // their length made none.
  EXPECT_EQ(downloads.requests_of(f), 3u);
  EXPECT_TRUE(slurp(installed_image()) == image);
}

TEST_F(MacInstall, InstallerNamesThatWouldHitTheFolderItself) {
  exe = root / "bin/velantra";
  // A macOS disk folds letter case, so "MNT" is the mount point itself.
  for (const char* f : {"app/", "app/.", ".", "mnt", "app/new", "update.sh", "app/a\x01" "b.dmg", "app/x\x7f", "MNT",
                        "app/New", "Update.SH", "app/nEW"}) {
    SCOPED_TRACE(f);
    // The digest has a valid length, so the refusal comes from the name and not from the digest
    // rule.
    serve(image, {}, std::string(64, 'a'), f);
    auto r = update::install_update(*app, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Đường dẫn bộ cài không hợp lệ.");
  }
  EXPECT_TRUE(fs::is_empty(base));
}

TEST_F(MacInstall, SecondInstallationWhileOneRuns) {
  exe = root / "bin/velantra";
  fakes::FakeDownloads::FileOpts stall;
  stall.stall_after = 100000;
  serve(image, stall);
  auto first = std::async(std::launch::async, [&] { return update::install_update(*app, env); });
  // The first chunk is always reported, so one event proves that the first installation is in its
  // download and holds `updating` before the second is tried.
  ASSERT_TRUE(wait_for([&] { return !events_copy().empty(); }));

  auto second = update::install_update(*app, env);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Đang cập nhật, hãy đợi lần trước xong.");

  // Ends the stalled response. Without it `first.get()` would block until the installer's own
  // stall limit ran out.
  downloads.release();
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Rớt mạng khi tải bộ cài: ")) << r.error().message();
  EXPECT_FALSE(app->updating.load());
  EXPECT_EQ(downloads.requests_of("app/Velantra-1.3.0.dmg"), 1u);
}

TEST_F(MacInstall, DownloadFailures) {
  exe = root / "bin/velantra";
  fakes::FakeDownloads::FileOpts cut;
  cut.cut_after = 70000;
  fakes::FakeDownloads::FileOpts cut_chunked = cut;
  cut_chunked.length = false;
  // A path the folder does not hold answers 404.
  manifest({{"v", "1.3.0"}, {"mac", {{"f", "app/nowhere.dmg"}, {"sha256", std::string(64, 'a')}}}});
  auto r = update::install_update(*app, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Trang tải báo lỗi 404 khi tải bộ cài");

  for (const auto& opts : {cut, cut_chunked}) {
    SCOPED_TRACE(opts.length);
    serve(image, opts);
    r = update::install_update(*app, env);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Rớt mạng khi tải bộ cài: ")) << r.error().message();
    // The part file stays and is replaced by the next attempt.
    EXPECT_EQ(fs::file_size(u / "Velantra-1.3.0.dmg.part"), 70000u);
  }

  // A line that goes silent midway ends the download after the stall limit, not never.
  fakes::FakeDownloads::FileOpts stalled;
  stalled.stall_after = 70000;
  serve(image, stalled);
  env.stall = std::chrono::seconds(1);
  r = update::install_update(*app, env);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("không có dữ liệu nào trong 1 giây"), std::string::npos) << r.error().message();
  EXPECT_FALSE(app->quitting.load());
}

TEST_F(MacInstall, ProgressEventsWithAndWithoutLength) {
  exe = root / "bin/velantra";
  fakes::FakeDownloads::FileOpts chunked;
  chunked.length = false;
  struct Row {
    const char* name;
    fakes::FakeDownloads::FileOpts opts;
    std::optional<uint64_t> manifest_size;
    uint64_t total;
  } rows[] = {
      {"announced length", {}, 0, image.size()},
      {"no length, size from the manifest", chunked, image.size(), image.size()},
      {"no length, no size", chunked, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    // Leftovers of an earlier attempt are replaced, never appended to.
    fs::create_directories(u);
    fs::permissions(u, fs::perms::owner_all);
    // At 5 MB the leftover is longer than the image, so writing over it without truncating would
    // leave a tail and fail the comparison, just as appending would.
    put(u / "Velantra-1.3.0.dmg.part", std::string(5 << 20, 'x'));
    put(installed_image(), "old image");
    serve(image, row.opts, {}, "app/Velantra-1.3.0.dmg", row.manifest_size);
    ASSERT_TRUE(update::install_update(*app, env));
    EXPECT_TRUE(slurp(installed_image()) == image);

    auto ev = events_copy();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.back(), "upd-prog [\"install\",0]");
    uint64_t last_done = 0;
    // Stops before the last event, which marks the install phase and was checked above. The 9
    // below is the length of "upd-prog " with its space, leaving the JSON pair.
    for (size_t i = 0; i + 1 < ev.size(); ++i) {
      ASSERT_TRUE(ev[i].starts_with("upd-prog [")) << ev[i];
      auto pair = json::parse(ev[i].substr(9));
      uint64_t done = pair[0], total = pair[1];
      EXPECT_EQ(total, row.total);
      EXPECT_GT(done, last_done);
      last_done = done;
    }
    // The chunk that reaches the total is reported at once; without a total there is no such report.
    if (row.total) {
      EXPECT_EQ(last_done, row.total);
    }
    // With no total the final chunk may arrive within 200 ms of the last report and go unreported,
    // so the last count can stay below the image's size.
    EXPECT_LE(last_done, image.size());
  }
}

TEST_F(MacInstall, PlantedLinkAtTheUpdateFolderIsNotFollowed) {
  exe = root / "bin/velantra";
  fs::create_directories(root / "victim");
  fs::create_directory_symlink(root / "victim", u);
  ASSERT_TRUE(update::install_update(*app, env));
  EXPECT_TRUE(fs::is_empty(root / "victim"));
  ASSERT_TRUE(wait_for([&] { return !opened().empty(); }));
  // The folder really used is read from the opened path, since `u` is the planted link. It has to
  // be another folder in the same base, open to its owner alone.
  fs::path used = fs::path(opened()[0]).parent_path();
  EXPECT_NE(used, u);
  EXPECT_EQ(used.parent_path(), base);
  EXPECT_EQ(fs::status(used).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
