// local_ls, local_mkdir, measure and volumes through the command table, on real temporary folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "commands.h"
#include "reveal.h"
#include "support/app_fixture.h"
#include "volumes.h"

namespace vel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The commands tested here get a null application, so they must answer without any application
// state.
test::Called call(const std::string& name, const json& args) { return test::call(nullptr, name, args); }

// Makes the parent folders too, so a test can name a nested file at once. The content is n bytes
// long, which is the size the listing and the counts are checked against.
void write_file(const fs::path& p, size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

// Keeps the order of the listing, so comparing the result checks the sorting as well as the names.
std::vector<std::string> names_of(const json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["name"]);
  return out;
}

// Works in a subfolder of the temporary folder. tmp must stay declared before dir, because members
// are initialized in that order and dir is built from tmp.path.
class LocalLs : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dir = tmp.path / "d";
  void SetUp() override { fs::create_directories(dir); }
};

TEST_F(LocalLs, FoldersFirstThenLowerCasedNamesAsBytesWithoutHiddenOnes) {
  for (const char* f : {"b", "Zoo", "\xE1\xBA\xA2nh", " blank", ".DS_Store", ".hidden", "name\xff.txt"})
    write_file(dir / f, 3);
  fs::create_directories(dir / "Z");
  fs::create_directories(dir / "alpha");
  fs::create_directories(dir / ".git");
  // The target is given as a full path, so the link's own size is the length of that whole path
  // and not of "Z".
  fs::create_symlink(dir / "Z", dir / "link");
  auto r = call("local_ls", {{"path", dir.string()}});
  ASSERT_TRUE(r.ok) << r.text;
  const json v = json::parse(r.text);
  // Folders and the rest are sorted apart. By lower-cased key "alpha" comes before "z", though the
  // raw byte of "Z" is smaller than that of "a". Among the rest the blank (0x20) comes first,
  // "zoo" follows "name", and the last name starts with 0xE1, above every ASCII letter. The link
  // to a folder stands among the files.
  EXPECT_EQ(names_of(v), (std::vector<std::string>{"alpha", "Z", " blank", "b", "link", "name\xEF\xBF\xBD.txt", "Zoo",
                                                   "\xE1\xBA\xA2nh"}));
  // A link is never a folder: it is listed with its own size, the length of its target text.
  const auto link = std::find_if(v.begin(), v.end(), [](const json& e) { return e["name"] == "link"; });
  EXPECT_EQ((*link)["dir"], false);
  EXPECT_EQ((*link)["size"], (dir / "Z").string().size());
  // Keys in their fixed order; the shown path carries U+FFFD like the name.
  EXPECT_EQ(r.json()[5].dump(), "{\"name\":\"name\xEF\xBF\xBD.txt\",\"path\":\"" + dir.string() +
                                    "/name\xEF\xBF\xBD.txt\",\"dir\":false,\"size\":3}");
}

// Both names have the key "a", so neither order is asserted, only that both entries are there.
// This needs a file system that tells "A" from "a"; elsewhere the second write would hit the first
// file and the size would be 1.
TEST_F(LocalLs, NamesEqualButForCaseKeepTheSystemsOrderAndATrailingSlashIsNotDoubled) {
  write_file(dir / "A", 1);
  write_file(dir / "a", 1);
  auto r = call("local_ls", {{"path", dir.string() + "/"}});
  ASSERT_TRUE(r.ok) << r.text;
  const json v = json::parse(r.text);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["path"], dir.string() + "/" + v[0]["name"].get<std::string>());
  EXPECT_NE(v[0]["name"], v[1]["name"]);
}

TEST_F(LocalLs, FailuresNameThePathAndTheSystemsText) {
  write_file(dir / "f", 1);
  // The first two cases end in the system's text and error number. The relative path is refused
  // with a reason of its own, without a system error.
  const struct {
    std::string path, want;
  } cases[] = {
      {(dir / "missing").string(), "Không mở được " + (dir / "missing").string() + ": No such file or directory (os error 2)"},
      {(dir / "f").string(), "Không mở được " + (dir / "f").string() + ": Not a directory (os error 20)"},
      {"relative/x", "Không mở được relative/x: không phải đường dẫn đầy đủ"},
  };
  for (const auto& c : cases) {
    auto r = call("local_ls", {{"path", c.path}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.want);
  }
  // A path that is not a string fails the command instead of being converted.
  EXPECT_FALSE(call("local_ls", {{"path", 3}}).ok);
}

TEST_F(LocalLs, MkdirMakesOneSafeFolderInAnExistingOne) {
  // Blanks around the name are dropped, and "/" and ":" each become "_", so "  a/b:c  " makes one
  // folder "a_b_c" and no nested ones. A name of dots alone, which leaves nothing usable, becomes
  // "tep". Letters outside ASCII and inner blanks stay.
  const struct {
    const char* name;
    const char* made;
  } cases[] = {{"  a/b:c  ", "a_b_c"}, {"...", "tep"}, {"\xE1\xBA\xA2nh 2024", "\xE1\xBA\xA2nh 2024"}};
  for (const auto& c : cases) {
    auto r = call("local_mkdir", {{"parent", dir.string()}, {"name", c.name}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.json(), (dir / c.made).string());
    EXPECT_TRUE(fs::is_directory(dir / c.made)) << c.made;
  }
  // Already there: success with the same path.
  auto again = call("local_mkdir", {{"parent", dir.string() + "/"}, {"name", "a_b_c"}});
  ASSERT_TRUE(again.ok) << again.text;
  // The parent was given with a trailing slash, yet the returned path has no doubled one, so it
  // equals the path of the first call.
  EXPECT_EQ(again.json(), (dir / "a_b_c").string());

  write_file(dir / "file", 1);
  // An existing folder counts as success, but an existing file of that name is an error. A name of
  // blanks and tabs is empty once trimmed and is refused before the default name could apply.
  const struct {
    std::string parent, name, want;
  } refused[] = {
      {dir.string(), " \t ", "Hãy nhập tên thư mục"},
      {dir.string(), "file", "File exists (os error 17)"},
      // An unmounted share or a path shown with U+FFFD: nothing is built in its place.
      {(dir / "nas" / "share").string(), "x", "No such file or directory (os error 2)"},
      {(dir / "name\xEF\xBF\xBD").string(), "x", "No such file or directory (os error 2)"},
      {"rel", "x", "Không phải đường dẫn đầy đủ: rel"},
  };
  for (const auto& c : refused) {
    auto r = call("local_mkdir", {{"parent", c.parent}, {"name", c.name}});
    EXPECT_FALSE(r.ok) << c.parent;
    EXPECT_EQ(r.text, c.want);
  }
  // A missing parent is not created on the way, and a relative parent is not resolved against the
  // working folder.
  EXPECT_FALSE(fs::exists(dir / "nas"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "rel"));
}

// The system reads a path only up to a NUL: each command takes such a path for a missing one
// rather than act on the part before the NUL.
TEST_F(LocalLs, PathsHoldingANulAreMissing) {
  write_file(dir / "sub" / "photo.jpg", 10);
  // The NUL is added as a string of length one, since a literal "\0/zzz" would end at its first
  // character and leave the path unchanged. In messages the NUL is shown as a backslash and a
  // zero.
  const std::string nul = (dir / "sub").string() + std::string(1, '\0') + "/zzz";
  const std::string shown = (dir / "sub").string() + "\\0/zzz";

  auto ls = call("local_ls", {{"path", nul}});
  EXPECT_FALSE(ls.ok);
  EXPECT_EQ(ls.text, "Không mở được " + shown + ": No such file or directory (os error 2)");

  auto made = call("local_mkdir", {{"parent", nul}, {"name", "X"}});
  EXPECT_FALSE(made.ok);
  EXPECT_EQ(made.text, "No such file or directory (os error 2)");
  // Cut at the NUL, the parent would be the existing "sub", and X would have been made there.
  EXPECT_FALSE(fs::exists(dir / "sub" / "X"));

  // Measuring does not fail on a missing path; it adds nothing. Had the paths been cut at the NUL,
  // each would have counted photo.jpg and the answer would be [2,20].
  auto counted = call("measure", {{"paths", {(dir / "sub").string() + std::string(1, '\0'), nul}}});
  ASSERT_TRUE(counted.ok) << counted.text;
  EXPECT_EQ(counted.text, "[0,0]");

  // Revealing is planned first (the plan is what would be shown): nothing to show.
  for (const std::string& p : {nul, (dir / "sub" / "photo.jpg").string() + std::string(1, '\0') + "x"}) {
    // Cut at the NUL, both paths would name something that exists, a folder and a photo, and the
    // plan would succeed.
    auto plan = platform::plan_reveal(p);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), "No such file or directory (os error 2)");
  }
}

class Measure : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Returns the raw reply, "[files,bytes]". A failed command marks the test as failed, but its
  // text is still returned and compared.
  std::string measure(const std::vector<std::string>& paths) {
    auto r = call("measure", {{"paths", paths}});
    EXPECT_TRUE(r.ok) << r.text;
    return r.text;
  }
};

// The album counts as [2,110]: photo.jpg with 10 bytes and sub/deep.txt with 100. The .DS_Store,
// the .part file, the "._" file, the content of .velantra_thung_rac, the inner link and the pipe
// add neither a file nor a byte.
TEST_F(Measure, CountsWhatAnUploadWouldSend) {
  const fs::path t = tmp.path;
  write_file(t / "one.bin", 1234);
  fs::create_symlink(t / "one.bin", t / "one.link");
  write_file(t / "album" / "photo.jpg", 10);
  write_file(t / "album" / ".DS_Store", 5);
  write_file(t / "album" / "half.jpg.part", 7);
  write_file(t / "album" / "._photo.jpg", 4);
  write_file(t / "album" / ".velantra_thung_rac" / "old.jpg", 9);
  fs::create_symlink(t / "one.bin", t / "album" / "inner.link");  // a link inside counts nothing
  fs::create_directories(t / "album" / "sub");
  write_file(t / "album" / "sub" / "deep.txt", 100);
  fs::create_directory_symlink(t / "album", t / "album.link");
  fs::create_symlink(t / "gone", t / "broken.link");
  // One pipe is chosen directly and the other is met while walking the album, so both ways of
  // reaching one are covered. Opening a pipe without a writer would block the test.
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((t / "album" / "sub" / "pipe").c_str(), 0600), 0);
  const std::string one = (t / "one.bin").string(), album = (t / "album").string();
  // Paths are summed one by one and not merged: the same file twice gives 2 × 1234 = 2468, and the
  // album with its own deep.txt gives 110 + 100 = 210 in 3 files. What is missing, relative or a
  // broken link adds zero without failing the call.
  const struct {
    std::vector<std::string> paths;
    const char* want;
  } cases[] = {
      {{}, "[0,0]"},
      {{one}, "[1,1234]"},
      {{(t / "one.link").string()}, "[1,1234]"},
      {{album}, "[2,110]"},
      {{album + "/"}, "[2,110]"},
      {{(t / "album.link").string()}, "[2,110]"},  // the chosen link is followed
      {{(t / "missing").string(), (t / "broken.link").string()}, "[0,0]"},
      {{(t / "pipe").string()}, "[0,0]"},  // never opened, so never waited on
      {{one, one}, "[2,2468]"},
      {{album, (t / "album" / "sub" / "deep.txt").string()}, "[3,210]"},
      {{(t / "album" / ".velantra_thung_rac").string()}, "[0,0]"},
      {{"relative.bin"}, "[0,0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(measure(c.paths), c.want) << ::testing::PrintToString(c.paths);
}

// ---- volumes ----

std::string mount_line(const std::string& point, const std::string& type) {
  // The layout of Linux's mountinfo: the mount point is the fifth field, and the file system type
  // is the first one after the lone dash. The line break at the end lets lines be joined into a
  // table.
  return "36 25 0:32 / " + point + " rw,relatime shared:1 - " + type + " //srv/share rw\n";
}

// The mount table is passed in as text, so no real mount is needed: the folders are plain ones,
// and only the table makes them network volumes.
TEST(Volumes, MarkedByTheMountTypeOfTheirExactPath) {
  test::TempDir tmp;
  const fs::path a = tmp.path / "Volumes", b = tmp.path / "mnt";
  for (const char* n : {"nas", "nas2", "nfs-data", "My NAS", ".hidden", "sshfs", "dead", "over"})
    fs::create_directories(a / n);
  write_file(a / "file", 1);
  fs::create_directory_symlink(a / "nas", a / "nas.link");
  // Has the same last name as the network volume under the other root but no line in the table, so
  // it must not be marked.
  fs::create_directories(b / "nas");
  const std::string A = a.string(), B = b.string();
  std::string table = mount_line(A + "/nas", "cifs") +              // network
                      mount_line(A + "/nas2", "ext4") +             // not "/…/nas" + more
                      mount_line(A + "/nfs-data", "ext4") +         // a network word in the path only
                      mount_line(A + "/My\\040NAS", "smb3") +       // escaped blank
                      mount_line(A + "/sshfs", "fuse.sshfs") +      // fuse. prefix
                      mount_line(A + "/dead", "nfs4") +             // never read: a dead share lists fine
                      mount_line(A + "/over", "nfs") + mount_line(A + "/over", "ext4") +  // last line wins
                      "garbage line\n";
  // The four roots give 8 + 0 + 1 + 8 = 17 entries: the missing one is skipped without an error,
  // and the first root, given again with a trailing slash, is listed again.
  auto got = platform::list_volumes({A, (tmp.path / "missing").string(), B, A + "/"}, table);
  // The map keeps one entry for each path, so repeats vanish in it; the list beside it keeps them
  // for the count at the end.
  std::map<std::string, bool> net;
  std::vector<std::string> paths;
  for (const auto& v : got) {
    net[v.path] = v.net;
    paths.push_back(v.path);
    EXPECT_EQ(v.name, fs::path(v.path).filename().string());
  }
  EXPECT_EQ(got.size(), 8u + 1u + 8u);  // each root as listed, nothing merged; no file, no link
  EXPECT_TRUE(net.at(A + "/nas"));
  EXPECT_FALSE(net.at(A + "/nas2"));
  EXPECT_FALSE(net.at(A + "/nfs-data"));
  EXPECT_TRUE(net.at(A + "/My NAS"));
  EXPECT_TRUE(net.at(A + "/sshfs"));
  EXPECT_TRUE(net.at(A + "/dead"));
  EXPECT_FALSE(net.at(A + "/over"));
  // Hidden folders are listed here, unlike in local_ls.
  EXPECT_TRUE(net.count(A + "/.hidden"));
  EXPECT_FALSE(net.count(A + "/nas.link"));
  EXPECT_FALSE(net.at(B + "/nas"));
  // Two equal paths also show that the root's trailing slash was not doubled in the second
  // listing.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), A + "/nas"), 2);
}

TEST(Volumes, NetworkTypesAndRoots) {
  for (const char* t : {"cifs", "smb3", "smbfs", "nfs", "nfs4", "afpfs", "davfs", "webdav", "sshfs", "fuse.sshfs",
                        "fuse.davfs"})
    EXPECT_TRUE(platform::is_network_fs(t)) << t;
  // Types are matched whole: "nfsd" and "cifs2" merely begin like a network type. A "fuse." prefix
  // is not enough either; what follows it must be a known type.
  for (const char* t : {"ext4", "fuse", "nfsd", "fuse.gvfsd-fuse", "cifs2", "tmpfs", ""})
    EXPECT_FALSE(platform::is_network_fs(t)) << t;
  // The user's name is the last part of the two media roots. An empty name leaves them ending in a
  // slash, and no root is dropped.
  EXPECT_EQ(platform::volume_roots("an"),
            (std::vector<std::string>{"/Volumes", "/media/an", "/run/media/an", "/mnt"}));
  EXPECT_EQ(platform::volume_roots(""), (std::vector<std::string>{"/Volumes", "/media/", "/run/media/", "/mnt"}));
  // This reads the volumes of the machine the test runs on, so only the shape of the answer can be
  // checked.
  auto r = call("volumes", json::object());
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.json().is_array());
}

}  // namespace
}  // namespace vel
