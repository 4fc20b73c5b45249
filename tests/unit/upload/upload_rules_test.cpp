// The request readers and the small rules of an upload: titles, worker limits, part sizes,
// archive names and query escaping.
#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>

#include "drive_worker.h"
#include "pack_step.h"
#include "upload_job.h"
#include "upload_req.h"

using namespace vel;
using nlohmann::json;

// Unknown members ("other" inside the pack, "x" at the top) are passed over and do not fail the
// read. The ASSERTs on the result and on the pack come before the reads through them, so a refused
// request ends the test with its message.
TEST(UploadRequest, ReadsEveryMemberAndDefaults) {
  auto full = read_up_req(json::parse(R"({"paths":["/a","/b"],"dest":{"t":"drive","k":"k1","id":"F","path":"x"},
      "pack":{"fmt":"7z","level":5,"split_mb":100,"name":"N","raw":true,"other":1},"share":"reader","x":[]})"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(std::get<DestDrive>(full->dest).id, "F");
  ASSERT_TRUE(full->pack);
  EXPECT_EQ(full->pack->fmt, "7z");
  EXPECT_EQ(full->pack->level, 5u);
  EXPECT_EQ(full->pack->split_mb, 100u);
  EXPECT_EQ(full->pack->name, "N");
  EXPECT_TRUE(full->pack->raw);
  EXPECT_EQ(full->share, "reader");

  // A null pack reads the same as an absent one, an absent share becomes "", and the reader
  // accepts an empty list of paths.
  auto minimal = read_up_req(json::parse(R"({"paths":[],"dest":{"t":"nas","path":"/n"},"pack":null})"));
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->pack);
  EXPECT_EQ(minimal->share, "");

  // Format and level are all a pack must give. The split size then defaults to 0, which
  // part_size_bytes keeps as 0: no split.
  auto pack = read_pack(json::parse(R"({"fmt":"zip","level":0})"));
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->split_mb, 0u);
  EXPECT_FALSE(pack->raw);
}

TEST(UploadRequest, RefusesMissingAndIllTypedMembers) {
  // Each text breaks one thing and keeps the rest valid, so a refusal can only come from that one.
  // The level must be a whole number from 0 up: -1 and 1.5 are both refused, not clamped or
  // rounded.
  const char* bad[] = {
      R"({"dest":{"t":"nas","path":"/n"}})",
      R"({"paths":["/a"]})",
      R"({"paths":"/a","dest":{"t":"nas","path":"/n"}})",
      R"({"paths":[1],"dest":{"t":"nas","path":"/n"}})",
      R"({"paths":["/a"],"dest":{"t":"ftp"}})",
      R"({"paths":["/a"],"dest":{"t":"nas","path":"/n"},"share":1})",
      R"({"paths":["/a"],"dest":{"t":"nas","path":"/n"},"pack":{"level":1}})",
      R"({"paths":["/a"],"dest":{"t":"nas","path":"/n"},"pack":{"fmt":"zip"}})",
      R"({"paths":["/a"],"dest":{"t":"nas","path":"/n"},"pack":{"fmt":"zip","level":-1}})",
      R"({"paths":["/a"],"dest":{"t":"nas","path":"/n"},"pack":{"fmt":"zip","level":1.5}})",
      R"({"paths":["/a"],"dest":{"t":"nas","path":"/n"},"pack":{"fmt":"zip","level":1,"raw":"yes"}})",
      R"([])",
  };
  for (const char* text : bad) EXPECT_FALSE(read_up_req(json::parse(text))) << text;
}

// The title is the last name of the first path, a trailing slash ignored, plus a count of the
// remaining paths: three paths give "2 mục khác". "/" and ".." yield an empty name, and a byte
// that is not UTF-8 turns into U+FFFD.
TEST(UploadRules, Titles) {
  struct Case {
    std::vector<std::string> paths;
    std::string title;
  } cases[] = {
      {{"/Users/an/Pictures/", "/b", "/c"}, "Pictures và 2 mục khác"},
      {{"/Users/an/clip.mov"}, "clip.mov"},
      {{"/"}, ""},
      {{"/", "/a", "/b"}, " và 2 mục khác"},
      {{"/tmp/.."}, ""},
      {{"/tmp/bad\xff"}, "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_title(c.paths), c.title) << c.paths.front();
}

// No thread count and a count of 0 both take the fallback of 8 and keep the automatic flag. An
// explicit count switches the flag off and is capped, so 100 becomes 32.
TEST(UploadRules, WorkerLimit) {
  struct Case {
    std::optional<uint64_t> threads;
    uint64_t limit;
    bool auto_on;
  } cases[] = {{std::nullopt, 8, true}, {0, 8, true}, {100, 32, false}, {1, 1, false}, {16, 16, false}};
  for (const auto& c : cases) {
    auto wl = upload_worker_limit(c.threads, 8, true);
    EXPECT_EQ(wl.limit, c.limit);
    EXPECT_EQ(wl.auto_threads, c.auto_on);
  }
}

TEST(UploadRules, PartSizeSaturatesInsteadOfWrapping) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(part_size_bytes(0), 0u);
  EXPECT_EQ(part_size_bytes(1), 1048576u);
  // kMax >> 20 is 2^44 - 1, the largest MiB count whose byte size still fits in 64 bits; from the
  // next one up the result stays at kMax.
  EXPECT_EQ(part_size_bytes(kMax >> 20), (kMax >> 20) << 20);
  // 2^44 MiB would wrap to 0 (no split at all) and 2^44 + 1 MiB to a 1 MiB part.
  EXPECT_EQ(part_size_bytes(1ULL << 44), kMax);
  EXPECT_EQ(part_size_bytes((1ULL << 44) + 1), kMax);
  EXPECT_EQ(part_size_bytes(kMax), kMax);
}

// A name that is not blank wins, trimmed and with ":" replaced. Otherwise a single path gives its
// last name less the final extension, so "trip.2024.tar" becomes "trip.2024" while the leading dot
// of ".profile" starts no extension. Several paths or none give the stamped name; a single path
// without a usable name gives the plain one.
TEST(UploadRules, ArchiveBaseNames) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string base;
  } cases[] = {
      {"  Holiday ", {"/a", "/b"}, "Holiday"},
      {"   ", {"/a", "/b"}, "Velantra-20261216-1015"},
      {"", {}, "Velantra-20261216-1015"},
      {"", {"/x/Trip 2024"}, "Trip 2024"},
      {"", {"/x/Trip 2024/"}, "Trip 2024"},
      {"", {"/x/clip.final.mov"}, "clip.final"},
      {"", {"/x/trip.2024.tar"}, "trip.2024"},
      {"", {"/x/.profile"}, ".profile"},
      {"", {"/"}, "Velantra"},
      {"", {"/x/.."}, "Velantra"},
      {"", {"/x/bad\xff.zip"}, "Velantra"},
      {"a:b", {"/a"}, "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(pack_base_name(c.name, c.paths, "20261216-1015"), c.base) << c.name;
}

TEST(UploadRules, DriveQueryEscape) {
  EXPECT_EQ(drive_query_escape("rock'n'roll"), "rock\\'n\\'roll");
  // Backslashes are doubled as well as quotes escaped, and the backslash added before a quote must
  // not itself be doubled: a\b' becomes a\\b\'.
  EXPECT_EQ(drive_query_escape("a\\b'"), "a\\\\b\\'");
  EXPECT_EQ(drive_query_escape("plain"), "plain");
}

TEST(UploadRules, WorkFolderIsPrivateAndNeverInsideAForeignOrLinkedParent) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "velantra-work-XXXXXX").string();
  fs::path base = ::mkdtemp(tmpl.data());

  fs::path shared = base / "velantra";
  fs::create_directories(shared);
  // The parent belongs to this user but is open to everyone; such a folder is narrowed to its
  // owner, not refused.
  fs::permissions(shared, fs::perms::all);
  ASSERT_TRUE(make_work_folder(shared / "t1-2"));
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(shared / "t1-2").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(make_work_folder(shared / "t1-2")) << "an own folder left from before is used";

  fs::path target = base / "elsewhere";
  fs::create_directories(target);
  // The link's target is this user's own folder, so it is the link that causes the refusal. The
  // check on the target shows that nothing was created through the link first.
  fs::create_directory_symlink(target, base / "linked");
  auto linked = make_work_folder(base / "linked" / "t1-2");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("không thuộc về người dùng này"), std::string::npos);
  EXPECT_FALSE(fs::exists(target / "t1-2"));

  // A temporary folder chosen in Settings gets the same checks: another user's "velantra" there
  // (made by root for the test, given away) is refused, not written into.
  if (::geteuid() == 0) {
    fs::path chosen = base / "var-tmp";
    fs::create_directories(chosen / "velantra");
    fs::permissions(chosen / "velantra", fs::perms::all);
    // Giving a folder away needs root, so other users skip this part. The folder is left open to
    // all, which leaves ownership as the ground for refusal.
    ASSERT_EQ(::chown((chosen / "velantra").c_str(), 65534, 65534), 0);
    auto foreign = make_work_folder(fs::path(work_dir(chosen.string())) / "t1-4");
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message().find("không thuộc về người dùng này"), std::string::npos);
    EXPECT_FALSE(fs::exists(chosen / "velantra/t1-4"));
  }
  fs::remove_all(base);
}
