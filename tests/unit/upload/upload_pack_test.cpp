// Packed uploads: zip and 7z archives, whole or in volumes that rejoin into an archive the real
// 7z tool accepts, and raw volumes of large files.
#include <sys/stat.h>

#include <fmt/format.h>

#include "upload_fixture.h"
#include "drive_worker.h"
#include "upload_job.h"

using namespace vel;
using namespace vel::test;
using nlohmann::json;

namespace {

constexpr uint64_t MiB = 1 << 20;

class PackUpload : public UploadTest {
 protected:
  std::vector<std::string> make_selection() {
    write("Trip/notes.txt", std::string(10000, 'n'));
    write("Trip/Day 1/a.jpg", "jpeg bytes");
    write_random("Trip/Day 2/clip.mov", 3 * MiB + 123, 7);
    write("extra.txt", "extra");
    return {(src.path / "Trip").string(), (src.path / "extra.txt").string()};
  }

  // The server's files concatenated in name order into one local file.
  fs::path rejoin(const std::vector<fakes::DriveFile>& parts, const std::string& name) {
    fs::path out = temp.path / name;
    std::ofstream o(out, std::ios::binary);
    for (const auto& p : parts) {
      std::ifstream in(p.content, std::ios::binary);
      o << in.rdbuf();
    }
    return out;
  }

  static bool archive_ok(const fs::path& p) {
    // Debian's 7zip package names the tool 7zz; older systems call it 7z.
    std::string cmd = fmt::format("t=$(command -v 7z || command -v 7zz) && \"$t\" t '{}' > /dev/null 2>&1", p.string());
    return std::system(cmd.c_str()) == 0;
  }
};

TEST_F(PackUpload, ZipAnd7zWholeAndInVolumes) {
  auto paths = make_selection();
  struct Case {
    std::string fmt;
    uint64_t split_mb;
    std::string name;
  } cases[] = {{"zip", 0, "Whole"}, {"7z", 0, "Whole"}, {"zip", 1, "Parts"}, {"7z", 1, "Parts"}};
  for (const auto& c : cases) {
    std::string folder = drive.add_folder(c.fmt + c.name);
    json pack = {{"fmt", c.fmt}, {"level", 0}, {"split_mb", c.split_mb}, {"name", " " + c.name + " "}};
    auto t = upload({{"paths", paths}, {"dest", drive_dest(folder)}, {"pack", pack}}, nullptr, "zipup");
    ASSERT_EQ(t->get_status(), TaskStatus::Done) << c.fmt << ": " << t->get_stage();
    EXPECT_EQ(work_entries(), 0u) << "the work folder is removed";

    auto parts = drive.children(folder);
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    const std::string archive = c.name + "." + c.fmt;
    if (c.split_mb == 0) {
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_EQ(parts[0].name, archive);
    } else {
      ASSERT_EQ(parts.size(), 4u) << c.fmt;  // a little over 3 MiB stored
      for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].name, fmt::format("{}.{:03}", archive, i + 1));
        if (i + 1 < parts.size()) {
          EXPECT_EQ(parts[i].size, MiB);
        }
      }
    }
    EXPECT_EQ(t->ok.load(), parts.size());
    EXPECT_TRUE(archive_ok(rejoin(parts, archive))) << archive;
    auto log = t->log_lines();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return l.find(fmt::format("({} phần)", parts.size())) != std::string::npos;
    }));
  }
}

// A temporary folder setting holding NUL names, to the system, only the folder before the NUL:
// the setting counts as unset, and a value that gets past that is refused before any folder is
// made, closed or removed. The named folder and its files stay as they were.
TEST_F(PackUpload, ATempFolderHoldingNulLeavesTheNamedFolderAsItWas) {
  const fs::path named = temp.path / "mine";
  fs::create_directories(named);
  std::ofstream(named / "keep.txt") << "kept";
  ASSERT_EQ(::chmod(named.c_str(), 0755), 0);
  const std::string bad = named.string() + std::string("\0x", 2);
  auto paths = make_selection();
  auto intact = [&] {
    struct stat st {};
    ASSERT_EQ(::stat(named.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::ifstream in(named / "keep.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "kept");
  };
  json pack = {{"fmt", "zip"}, {"level", 0}, {"name", "Set"}};

  json cfg = json::parse(write_settings(app->settings_copy()));
  cfg["temp_dir"] = bad;
  auto set = call(app, "cfg_set", {{"cfg", cfg}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(app->settings_copy().temp_dir, "");
  auto t = upload({{"paths", paths}, {"dest", drive_dest(drive.add_folder("Unset"))}, {"pack", pack}}, nullptr, "zipup");
  EXPECT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
  intact();

  {
    std::unique_lock lk(app->settings_mu);
    app->settings.temp_dir = bad;
  }
  t = upload({{"paths", paths}, {"dest", drive_dest(drive.add_folder("Refused"))}, {"pack", pack}}, nullptr, "zipup");
  EXPECT_EQ(t->get_status(), TaskStatus::Failed);
  EXPECT_TRUE(t->get_stage().starts_with("Lỗi: Đường dẫn không hợp lệ: " + named.string() + "\\0x/velantra/t"))
      << t->get_stage();
  intact();
}

// "\\" in a name is a separator to a Windows extractor: no entry keeps one, and the renamed
// entry does not collide with a file that already had that name.
TEST_F(PackUpload, BackslashesNeverReachAnEntryName) {
  write("Box/..\\..\\evil.txt", "e");
  write("Box/.._.._evil.txt", "o");
  for (const std::string fmt : {"zip", "7z"}) {
    std::string folder = drive.add_folder(fmt);
    json pack = {{"fmt", fmt}, {"level", 0}, {"name", "Box"}};
    auto t = upload({{"paths", {(src.path / "Box").string()}}, {"dest", drive_dest(folder)}, {"pack", pack}}, nullptr, "zipup");
    ASSERT_EQ(t->get_status(), TaskStatus::Done) << fmt << ": " << t->get_stage();
    auto parts = drive.children(folder);
    ASSERT_EQ(parts.size(), 1u);
    fs::path out = temp.path / ("Box." + fmt);
    fs::copy_file(parts[0].content, out, fs::copy_options::overwrite_existing);
    std::string cmd = fmt::format("bsdtar -tf '{}'", out.string());
    std::string listing;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) listing.append(buf, n);
      ::pclose(p);
    }
    EXPECT_EQ(listing.find('\\'), std::string::npos) << listing;
    EXPECT_NE(listing.find(".._.._evil.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find(".._.._evil (2).txt"), std::string::npos) << listing;
  }
}

TEST_F(PackUpload, RawVolumesOfTwoSameNamedFilesStayApart) {
  write_random("a/big.bin", 2 * MiB + 5, 1);
  write_random("b/big.bin", 2 * MiB + 9, 2);
  write("c/big.bin", "small one of the same name");
  std::vector<std::string> paths = {(src.path / "a").string(), (src.path / "b").string(),
                                    (src.path / "c").string()};
  std::string folder = drive.add_folder("Raw");
  json pack = {{"fmt", "rar"}, {"level", 0}, {"split_mb", 1}, {"raw", true}};
  auto t = upload({{"paths", paths}, {"dest", drive_dest(folder)}, {"pack", pack}}, nullptr, "split");
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();

  auto files = tree(folder);  // fails on a name given twice
  std::vector<std::string> names;
  for (const auto& [n, f] : files) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"big (2).bin.001", "big (2).bin.002", "big (2).bin.003", "big (3).bin",
                                             "big.bin.001", "big.bin.002", "big.bin.003"}));
  EXPECT_EQ(t->ok.load(), 7u);
  EXPECT_EQ(work_entries(), 0u);

  auto joined = [&](const std::string& stem) {
    std::vector<fakes::DriveFile> parts;
    for (int i = 1; i <= 3; ++i) parts.push_back(files[fmt::format("{}.{:03}", stem, i)]);
    fs::path out = temp.path / stem;
    std::ofstream o(out, std::ios::binary);
    for (const auto& p : parts) o << std::ifstream(p.content, std::ios::binary).rdbuf();
    o.close();
    return md5_of(out);
  };
  // Scan order decides which copy keeps the bare name; both rejoin to one of the originals.
  std::set<std::string> want = {md5_of(src.path / "a/big.bin"), md5_of(src.path / "b/big.bin")};
  std::set<std::string> got = {joined("big.bin"), joined("big (2).bin")};
  EXPECT_EQ(got, want);
  EXPECT_EQ(files["big (3).bin"].md5, md5_of(src.path / "c/big.bin"));
}

TEST_F(PackUpload, CancelWhilePackingLeavesNoArchiveAndNoWorkFolder) {
  // Large enough that level 9 is still packing it when the cancel comes, on every thread.
  for (int i = 0; i < 4; ++i) write_random(fmt::format("big/f{}.bin", i), 12 * MiB, 30 + i);
  std::string folder = drive.add_folder("Cancelled");
  for (const char* fmt_name : {"7z", "zip"}) {
    SCOPED_TRACE(fmt_name);
    json pack = {{"fmt", fmt_name}, {"level", 9}, {"split_mb", 0}, {"name", "x"}};
    auto c = call(app, "start_upload",
                  {{"rq", {{"paths", {(src.path / "big").string()}}, {"dest", drive_dest(folder)}, {"pack", pack}}},
                   {"kind", "up"}, {"threads", nullptr}});
    ASSERT_TRUE(c.ok) << c.text;
    TaskPtr t = app->registry->find(c.json().get<uint64_t>());
    while (t->done.load() == 0 && !is_final(t->get_status())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t->cancel.cancel();
    wait_final(t);
    EXPECT_EQ(t->get_status(), TaskStatus::Cancelled) << t->get_stage();
    EXPECT_EQ(work_entries(), 0u) << "no work folder, no archive";
    EXPECT_TRUE(drive.children(folder).empty());
  }
}

// The same folder packed twice into one destination, a file changed in place between the runs
// (same size, so every full volume has the size of one before it): the second run is a set of
// its own beside the first, whole, nothing skipped as already there, no name given twice.
TEST_F(PackUpload, PackingAgainIntoOneFolderMakesASecondWholeSet) {
  set_skip_dup(true);
  TempDir nas;
  // 1000 entries sorted before the set's name: the earlier set is on the listing's second page.
  std::string folder = drive.add_folder("Backups");
  for (int i = 0; i < 1000; ++i) drive.add_file(fmt::format("a{:04}.txt", i), folder, "x");

  write_random("Sổ/a.bin", 2 * MiB + 77, 1);
  write_random("Sổ/b.bin", MiB / 2, 2);
  const std::string old_md5 = md5_of(src.path / "Sổ/a.bin");
  json pack = {{"fmt", "7z"}, {"level", 0}, {"split_mb", 1}};
  json rq = {{"paths", {(src.path / "Sổ").string()}}, {"pack", pack}};
  json nas_dest = {{"t", "nas"}, {"path", nas.path.string()}};

  std::string new_md5;
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      write_random("Sổ/a.bin", 2 * MiB + 77, 3);  // same size, other bytes
      new_md5 = md5_of(src.path / "Sổ/a.bin");
      ASSERT_NE(new_md5, old_md5);
    }
    for (const json& dest : {nas_dest, drive_dest(folder)}) {
      SCOPED_TRACE(fmt::format("run {} to {}", run + 1, dest["t"].get<std::string>()));
      rq["dest"] = dest;
      auto t = upload(rq, nullptr, "zipup");
      ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
      EXPECT_EQ(t->skip.load(), 0u);
      EXPECT_EQ(t->ok.load(), 3u);
      EXPECT_EQ(t->err.load(), 0u);
      EXPECT_EQ(t->get_result().find("bỏ qua"), std::string::npos) << t->get_result();
    }
  }

  // Each set as one archive: the volumes of one name in order, rejoined.
  auto sets_of = [&](const std::map<std::string, fs::path>& files) {
    std::map<std::string, std::vector<fs::path>> sets;
    for (const auto& [name, path] : files) {
      size_t at = name.find(".7z.");
      if (at != std::string::npos) sets[name.substr(0, at)].push_back(path);
    }
    return sets;
  };
  auto extracted_md5 = [&](const std::vector<fs::path>& vols, const std::string& tag) {
    fs::path whole = temp.path / (tag + ".7z");
    {
      std::ofstream o(whole, std::ios::binary);
      for (const auto& v : vols) o << std::ifstream(v, std::ios::binary).rdbuf();
    }
    EXPECT_TRUE(archive_ok(whole)) << tag;
    fs::path out = temp.path / (tag + "-x");
    std::string cmd = fmt::format("t=$(command -v 7z || command -v 7zz) && \"$t\" x -y -o'{}' '{}' > /dev/null 2>&1",
                                  out.string(), whole.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << tag;
    return md5_of(out / "Sổ/a.bin");
  };

  std::map<std::string, fs::path> on_nas;
  for (const auto& e : fs::directory_iterator(nas.path)) on_nas[e.path().filename().string()] = e.path();
  std::map<std::string, fs::path> on_drive;
  for (const auto& [name, f] : tree(folder))  // fails on a name given twice
    if (!name.starts_with("a0")) on_drive[name] = f.content;
  for (auto* files : {&on_nas, &on_drive}) {
    std::vector<std::string> names;
    for (const auto& [n, p] : *files) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"Sổ (2).7z.001", "Sổ (2).7z.002", "Sổ (2).7z.003", "Sổ.7z.001",
                                               "Sổ.7z.002", "Sổ.7z.003"}));
    auto sets = sets_of(*files);
    ASSERT_EQ(sets.size(), 2u);
    const std::string where = files == &on_nas ? "nas" : "drive";
    EXPECT_EQ(extracted_md5(sets["Sổ"], where + "1"), old_md5);
    EXPECT_EQ(extracted_md5(sets["Sổ (2)"], where + "2"), new_md5);
  }
}

// A file that took a volume's name in the Drive folder after the name was chosen, even of the
// volume's size, is not taken for the volume: the volume is sent. A plain file still is.
TEST_F(PackUpload, AVolumeIsNeverSkippedAsAlreadyOnDrive) {
  std::string folder = drive.add_folder("Race");
  drive.add_file("x.7z.001", folder, "other");
  drive.add_file("y.txt", folder, "abcde");
  JobEnv env;
  env.settings = app->settings_copy();
  env.svc = app->svc;
  TaskPtr t = add_task(*app->registry, "up", "x", "Drive", 1, false);
  auto ctx = std::make_shared<DriveUploadCtx>();
  ctx->client = env.client("k1", t->cancel);
  ctx->k = "k1";
  ctx->target = drive_target_new(ctx->client, folder);
  ctx->task = t;
  ctx->skip_dup = true;
  drive_upload_worker("y.txt", LocalFile{write("y.txt", "12345"), "y.txt", 5, 0}, ctx);
  drive_upload_worker("x.7z.001", LocalFile{write("x.7z.001", "12345"), "x.7z.001", 5, 0, true}, ctx);
  t->set_status(TaskStatus::Done);
  EXPECT_EQ(t->skip.load(), 1u);
  EXPECT_EQ(t->ok.load(), 1u);
  std::multiset<std::string> held;
  for (const auto& f : drive.children(folder)) held.insert(f.name + "=" + drive.content_of(f.id));
  EXPECT_EQ(held, (std::multiset<std::string>{"x.7z.001=other", "x.7z.001=12345", "y.txt=abcde"}));
}

TEST_F(PackUpload, PackingForPhotosIsRefusedByTheJobToo) {
  // The command refuses it; this is the job's own guard, reached by a direct call.
  write("a.jpg", "x");
  UpReq req;
  req.paths = {(src.path / "a.jpg").string()};
  req.dest = DestPhotos{"k1", "", ""};
  req.pack = Pack{"zip", 1, 0, "", false};
  JobEnv env;
  env.settings = app->settings_copy();
  env.svc = app->svc;
  TaskPtr t = add_task(*app->registry, "up", "a.jpg", "x", 4, false);
  auto r = upload_job(req, env, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Google Photos chỉ nhận ảnh và video, không nhận tệp nén. Hãy chọn nơi lưu là Google Drive hoặc NAS.");
  t->set_status(TaskStatus::Failed);
  EXPECT_EQ(work_entries(), 0u);
}

}  // namespace
