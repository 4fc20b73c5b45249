// Pure pieces of the self-update: versions, the progress rule, bundle paths, quoting, the script.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "bundle.h"
#include "download.h"
#include "update_info.h"

using namespace vel;
using namespace vel::update;
namespace fs = std::filesystem;

namespace {

// Surrounding blanks and leading lower-case v's go, and the text is split at dots. A piece that is
// not a plain number becomes 0 instead of failing the whole: "1.3 .0" gives 1, 0, 0 because of the
// blank after the 3, and a number one above UINT64_MAX gives 0 too.
TEST(Version, Pieces) {
  struct Row {
    const char* text;
    std::vector<uint64_t> want;
  } rows[] = {
      {"1.2.0", {1, 2, 0}},
      {"  v1.2.1 ", {1, 2, 1}},
      {"vv3", {3}},
      {"V2.0", {0, 0}},
      {"1.2.0-beta+7", {1, 2, 0}},
      {"1.2.", {1, 2, 0}},
      {"", {0}},
      {"1.3 .0", {1, 0, 0}},
      {"18446744073709551615.18446744073709551616", {UINT64_MAX, 0}},
      {"1.x.3", {1, 0, 3}},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_version(r.text), r.want) << r.text;
  EXPECT_TRUE(version_newer({1, 2, 0, 1}, {1, 2}));
  EXPECT_FALSE(version_newer({1, 2}, {1, 2, 0}));
  EXPECT_FALSE(version_newer({1, 1, 9}, {1, 2, 0}));
}

// Each step: milliseconds since the gate was made, done, total; then whether each reports.
TEST(Progress, FirstAlwaysThenEvery200msAndAtTheTotal) {
  struct Step {
    int ms;
    uint64_t done, total;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"known total", {{0, 10, 100}, {50, 20, 100}, {199, 30, 100}, {200, 40, 100}, {250, 100, 100}, {260, 100, 100}}},
      {"whole body in one chunk", {{0, 100, 100}}},
      {"unknown total: only the 200 ms rule", {{0, 10, 0}, {100, 20, 0}, {210, 30, 0}, {300, 40, 0}, {410, 50, 0}}},
  };
  // Shorter rows are padded with false, but the loop stops at the case's own steps. In the first
  // case 250 reports only 50 ms after 200 because done equals total, and so does 260. In the last,
  // 300 is 90 ms after the report at 210 and stays quiet, while 410 is exactly 200 ms after it and
  // reports.
  const bool want[][6] = {{true, false, false, true, true, true}, {true}, {true, false, true, false, true}};
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].name);
    auto t0 = std::chrono::steady_clock::now();
    ProgressGate gate(t0);
    for (size_t i = 0; i < cases[c].steps.size(); ++i) {
      const auto& s = cases[c].steps[i];
      // The time is passed in, so the test needs no sleeping and the 199 and 200 ms edges are
      // exact.
      EXPECT_EQ(gate.due(t0 + std::chrono::milliseconds(s.ms), s.done, s.total), want[c][i]) << "step " << i;
    }
  }
}

// The executable must sit directly in `Contents/MacOS` of a folder with a name before `.app`, in
// lower case. A folder deeper, another folder in between, or a bare `.app` gives none.
TEST(Bundle, OnlyTheBundleShapeCounts) {
  struct Row {
    const char* exe;
    const char* bundle;  // "" for none
  } rows[] = {
      {"/Applications/Velantra.app/Contents/MacOS/Velantra", "/Applications/Velantra.app"},
      {"/Users/lan/Ứng dụng/Velantra 2.app/Contents/MacOS/v", "/Users/lan/Ứng dụng/Velantra 2.app"},
      {"/Users/lan/proj.app/build/velantra", ""},
      {"/Users/lan/proj.app/Contents/MacOS/sub/velantra", ""},
      {"/x/.app/Contents/MacOS/v", ""},
      {"/x/Velantra.APP/Contents/MacOS/v", ""},
      {"/x/Velantra.app/Contents/Resources/v", ""},
      {"/usr/bin/velantra", ""},
      {"velantra", ""},
  };
  for (const auto& r : rows) {
    auto b = find_bundle(r.exe);
    EXPECT_EQ(b ? b->native() : "", r.bundle) << r.exe;
  }
  // The suffix follows the whole name, so the backup is a sibling in the same folder.
  EXPECT_EQ(backup_path("/Applications/Velantra.app"), fs::path("/Applications/Velantra.app-old"));
  EXPECT_EQ(backup_path("/A/b.c.app"), fs::path("/A/b.c.app-old"));
}

TEST(Script, QuotingAndTheExampleLines) {
  EXPECT_EQ(shell_quote("/Apps/Lan's"), "'/Apps/Lan'\\''s'");
  // Inside single quotes the shell expands nothing, so `$(x)` stays text, and the byte that is not
  // UTF-8 passes through unchanged.
  EXPECT_EQ(shell_quote(std::string("/a/\xff$(x)")), std::string("'/a/\xff$(x)'"));

  std::string s = update_script(4242, {"/Applications/Velantra.app", "/tmp/u/new/Velantra.app", "/tmp/u/V.dmg"});
  EXPECT_TRUE(s.starts_with("#!/bin/sh\nwhile kill -0 4242 2>/dev/null; do sleep 0.3; done\n"));
  EXPECT_NE(s.find("\nrm -rf '/Applications/Velantra.app-old'\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with("fi\n"));

  // A path holding a placeholder is written as it is, never filled in again.
  std::string t = update_script(1, {"/A/{4}{1}.app", "/u/new/Velantra.app", "/u/$(reboot).dmg"});
  EXPECT_NE(t.find("mv '/A/{4}{1}.app' '/A/{4}{1}.app-old'"), std::string::npos) << t;
  EXPECT_NE(t.find("\n    open '/u/$(reboot).dmg'\n"), std::string::npos) << t;
}

TEST(Names, InstallerFileInsideTheUpdateFolder) {
  // Reserved names are refused only as a whole, so `mnt.dmg` and `new.part` pass. The accented
  // name has bytes above 0x7f, which must not be taken for control characters.
  for (const char* ok : {"Velantra-1.3.0.dmg", "mnt.dmg", "new.part", ".hidden", "Bản mới.dmg"})
    EXPECT_TRUE(installer_name_ok(ok)) << ok;
  for (const char* bad : {"", ".", "..", "mnt", "new", "update.sh", "a\nb", "a\x01", "tab\t", "a/b"})
    EXPECT_FALSE(installer_name_ok(bad)) << bad;
}

TEST(Digest, KnownValues) {
  // The process id keeps test runs at the same time out of each other's folder.
  auto dir = fs::temp_directory_path() / ("velantra-digest-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "abc") << "abc";
  std::ofstream(dir / "empty");
  EXPECT_EQ(*hash_file_sha256(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty file has a digest like any other; only a file that cannot be read gives an error, as
  // below.
  EXPECT_EQ(*hash_file_sha256(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = hash_file_sha256(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  fs::remove_all(dir);
}

}  // namespace
