// The name of a packed set is chosen against what the destination holds, so that a second backup
// never joins, nor is taken for, an earlier one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pack_names.h"
#include "pack_step.h"
#include "unit/jobs/temp_tree.h"

using namespace vel;
using vel::testing::TempTree;
namespace fs = std::filesystem;

TEST(PackNames, WhatASetOfAStemCouldBeWrittenAs) {
  const std::vector<std::string> at_dest = {
      "Tên.7z.001", "Tên.7z.002", "Tên (2).part1.rar", "Tên.txt", "Tênx.7z", "Khác (2).z01", "Bản.part",
      "Sổ.003",     "Lá",         "Lá.txt",            "Lá.",     "Lá.x1",   "Lá 2.zip",
  };
  struct Case {
    std::string stem;
    bool exact, folded;
  } cases[] = {
      {"Tên", true, true},       {"Tên (2)", true, true}, {"Tên (3)", false, false}, {"TÊN", false, true},
      {"Tênx", true, true},      {"Khác", false, false},  {"Khác (2)", true, true},  {"Bản", false, false},
      {"Sổ", true, true},        {"SỔ", false, true},     {"Lá", false, false},      {"Lá 2", true, true},
      {"Tên.7z", true, true},    {"Ghi", false, false},
  };
  DestNames drive(at_dest, false), nas(at_dest, true), empty;
  for (const auto& c : cases) {
    EXPECT_EQ(drive.taken(c.stem), c.exact) << c.stem;
    EXPECT_EQ(nas.taken(c.stem), c.folded) << c.stem;
    EXPECT_FALSE(empty.taken(c.stem));
  }
  EXPECT_EQ(drive.free_stem("Tên"), "Tên (3)");
  EXPECT_EQ(drive.free_stem("tên"), "tên");
  EXPECT_EQ(nas.free_stem("tên"), "tên (3)");
  EXPECT_EQ(drive.free_stem("trip.2024"), "trip.2024");
  EXPECT_EQ(DestNames({"trip.2024.zip"}, false).free_stem("trip.2024"), "trip.2024 (2)");
}

// Jobs that choose a set's name in one place at once each get their own; a claim ends with its
// job, and other places, or jobs outside the register, are not held back.
// The name a dropped set is told by in the task's failures.
TEST(PackNames, ASetIsKnownByItsNameWithoutTheVolumeNumber) {
  const std::pair<std::string, std::string> cases[] = {
      {"Tên.7z.001", "Tên.7z"},           {"Tên (2).zip.0001", "Tên (2).zip"}, {"Tên.part1.rar", "Tên.rar"},
      {"Tên.part001.rar", "Tên.rar"},     {"big.mov.001", "big.mov"},          {"Tên.rar", "Tên.rar"},
      {"Tên.part.rar", "Tên.part.rar"},   {"Tên.7z", "Tên.7z"},                {"Tên.", "Tên."},
      {"a.partx1.rar", "a.partx1.rar"},
  };
  for (const auto& [volume, set] : cases) EXPECT_EQ(packed_set_name(volume), set) << volume;
}

TEST(PackNames, ClaimsKeepRunningJobsApart) {
  const std::vector<std::string> none;
  std::optional<DestNames> first(DestNames(none, true, "nas 1"));
  DestNames second(none, true, "nas 1"), elsewhere(none, true, "nas 2"), outside(none, true);
  EXPECT_EQ(first->free_stem("Cùng tên"), "Cùng tên");
  EXPECT_EQ(second.free_stem("CÙNG TÊN"), "CÙNG TÊN (2)");
  EXPECT_EQ(elsewhere.free_stem("Cùng tên"), "Cùng tên");
  EXPECT_EQ(outside.free_stem("Cùng tên"), "Cùng tên");
  // A raw file "Cùng tên.7z" cut in volumes would meet the archive's volumes, and the other way round.
  EXPECT_FALSE(second.claim("Cùng tên.7z"));
  EXPECT_TRUE(first->claim("Khác.zip"));
  EXPECT_FALSE(second.claim("Khác"));
  EXPECT_TRUE(second.claim("Khác (2)"));
  first.reset();
  DestNames third(none, true, "nas 1");
  EXPECT_EQ(third.free_stem("Cùng tên"), "Cùng tên");
  EXPECT_TRUE(third.claim("Khác"));
}

// A set that an ended job sent is at the destination whatever a listing read before it says:
// its name stays taken there for the life of the process. A job that sent nothing frees its.
TEST(PackNames, NamesOfSentSetsOutliveTheirJobs) {
  const std::vector<std::string> none;
  {
    DestNames sent(none, false, "drive k 7"), unsent(none, false, "drive k 7");
    EXPECT_EQ(sent.free_stem("Đã gửi"), "Đã gửi");
    EXPECT_EQ(unsent.free_stem("Chưa gửi"), "Chưa gửi");
    sent.keep();
  }
  DestNames later(none, false, "drive k 7"), elsewhere(none, false, "drive k 8");
  EXPECT_EQ(later.free_stem("Đã gửi"), "Đã gửi (2)");
  EXPECT_FALSE(later.claim("Đã gửi.7z"));
  EXPECT_EQ(later.free_stem("Chưa gửi"), "Chưa gửi");
  EXPECT_EQ(elsewhere.free_stem("Đã gửi"), "Đã gửi");
}

namespace {

struct PackRun {
  TempTree t;
  TaskRegistry reg{3};
  TaskPtr task = add_task(reg, "zipup", "t", "x", 4, false);

  Result<std::vector<LocalFile>> pack(const Pack& p, const std::vector<LocalFile>& files, const DestNames& at_dest) {
    fs::path work = t.mkdir("work");
    return pack_files(*task, Settings{}, p, {(t / "src").string()}, files, work, at_dest);
  }
  LocalFile file(const std::string& rel, size_t size) {
    return LocalFile{t.write("src/" + rel, std::string(size, 'x')), rel, size, 1650000000};
  }
};

std::vector<std::string> names_of(const std::vector<LocalFile>& out) {
  std::vector<std::string> n;
  for (const auto& f : out) n.push_back(f.rel + (f.packed ? "" : " (plain)"));
  return n;
}

}  // namespace

TEST(PackNames, ArchiveAndRawVolumesTakeAFreeName) {
  {
    PackRun r;
    auto out = r.pack(Pack{"7z", 0, 1, "Tên", false}, {r.file("a.bin", 1500000)},
                      DestNames({"Tên.7z.001", "Tên.7z.002"}, false));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(names_of(*out), (std::vector<std::string>{"Tên (2).7z.001", "Tên (2).7z.002"}));
    auto log = r.task->log_lines();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.ends_with("Nơi lưu đã có bản Tên: bản này mang tên Tên (2)");
    }));
  }
  {
    PackRun r;
    auto out = r.pack(Pack{"zip", 0, 0, "Tên", false}, {r.file("a.bin", 10)}, DestNames({"tên.zip"}, true));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(names_of(*out), (std::vector<std::string>{"Tên (2).zip"}));
  }
  {
    // Raw: a large file whose volumes' name is in use moves to the next free one; a file sent as
    // it is stays a plain file under its own name, judged as plain files are.
    PackRun r;
    auto out = r.pack(Pack{"7z", 0, 1, "", true}, {r.file("d/big.bin", 1500000), r.file("small.txt", 3)},
                      DestNames({"big.bin.001", "big (2).bin.part", "small.txt"}, false));
    ASSERT_TRUE(out) << out.error().message();
    // "big (2).bin.part" is what a crashed run left: the next run of that name replaces it.
    EXPECT_EQ(names_of(*out), (std::vector<std::string>{"big (2).bin.001", "big (2).bin.002", "small.txt (plain)"}));
  }
}

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// A Mac writes names decomposed; they look the same and must count as the same name.
TEST(PackNames, NamesCompareInNfc) {
  const std::string nfc = "H\u1ED3 s\u01A1 l\u1EA1", nfd = "Ho\u0302\u0300 so\u031B la\u0323";
  ASSERT_NE(nfc, nfd);
  EXPECT_EQ(dest_name_key(nfd + ".zip", false), nfc + ".zip");
  EXPECT_EQ(dest_name_key("H\u1ED2 S\u01A0 L\u1EA0.ZIP", true), dest_name_key(nfd + ".zip", true));
  for (bool fold : {false, true}) {
    EXPECT_TRUE(DestNames({nfd + ".zip"}, fold).taken(nfc)) << fold;
    EXPECT_TRUE(DestNames({nfc + ".7z.001"}, fold).taken(nfd)) << fold;
    EXPECT_EQ(DestNames({nfd + ".zip"}, fold).free_stem(nfc), nfc + " (2)") << fold;
  }
  EXPECT_FALSE(DestNames({"ho so la.zip"}, true).taken(nfc)) << "marks still tell names apart";
}

// The free name leaves room for the longest ending of its set, cut at a character boundary.
TEST(PackNames, AFreeNameLeavesRoomForItsLongestEnding) {
  const std::string base = repeat("\u1ED1", 83) + "x";  // 84 characters, 250 bytes
  ASSERT_EQ(base.size(), 250u);
  struct Case {
    std::string stem;
    std::vector<std::string> at_dest;
    std::string tail, want;
  } cases[] = {
      {base, {}, "", base},
      {base, {}, ".7z.001", repeat("\u1ED1", 82)},
      {base, {}, ".zip.1000", repeat("\u1ED1", 82)},
      {base, {base.substr(0, 246) + ".7z.001"}, ".7z.001", repeat("\u1ED1", 81) + " (2)"},
      {"short", {"short.zip"}, ".zip.001", "short (2)"},
  };
  for (const auto& c : cases) {
    std::string got = DestNames(c.at_dest, true).free_stem(c.stem, c.tail);
    EXPECT_EQ(got, c.want) << c.tail;
    EXPECT_LE(got.size() + c.tail.size(), 255u) << c.tail;
  }
}

TEST(PackNames, LongNamesStillMakeEveryVolume) {
  const std::string folder = repeat("\u1ED1", 83) + "x";  // a chosen folder's 250-byte name
  {
    PackRun r;
    fs::path work = r.t.mkdir("work");
    auto out = pack_files(*r.task, Settings{}, Pack{"7z", 0, 1, "", false}, {(r.t / folder).string()},
                          {r.file("a.bin", 1500000)}, work, DestNames({repeat("\u1ED1", 82) + ".7z.001"}, true));
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].rel, repeat("\u1ED1", 81) + " (2).7z.001");
    for (const auto& f : *out) EXPECT_TRUE(fs::exists(f.src)) << f.rel;
  }
  {
    // A typed name within the character limit but past the bytes one name may hold.
    PackRun r;
    auto out = r.pack(Pack{"zip", 0, 0, repeat("\u1EBF", 158), false}, {r.file("a.bin", 10)}, DestNames());
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].rel, repeat("\u1EBF", 83) + ".zip");
  }
  {
    // Raw: the cut file keeps its extension; the stem gives way to the volume number.
    PackRun r;
    const std::string name = repeat("\u1ED1", 83) + ".mov";  // 253 bytes
    auto out = r.pack(Pack{"7z", 0, 1, "", true}, {r.file(name, 1500000)}, DestNames());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(names_of(*out), (std::vector<std::string>{repeat("\u1ED1", 82) + ".mov.001",
                                                        repeat("\u1ED1", 82) + ".mov.002"}));
  }
}

// A chosen file named like a volume of another chosen file: both travel, under names of their own.
TEST(PackNames, RawVolumesAvoidNamesOfOtherOutputs) {
  {
    PackRun r;
    auto out = r.pack(Pack{"7z", 0, 1, "", true}, {r.file("x/big.mov.001", 1000), r.file("y/big.mov", 1500000)},
                      DestNames());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(names_of(*out),
              (std::vector<std::string>{"big.mov.001 (plain)", "big (2).mov.001", "big (2).mov.002"}));
  }
  {
    PackRun r;
    auto out = r.pack(Pack{"7z", 0, 1, "", true}, {r.file("y/big.mov", 1500000), r.file("x/big.mov.001", 1000)},
                      DestNames());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(names_of(*out), (std::vector<std::string>{"big.mov.001", "big.mov.002", "big.mov (2).001 (plain)"}));
  }
}
