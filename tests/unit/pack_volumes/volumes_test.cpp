/*
 * Cuts files with split_volumes and checks the parts' lengths, names and joined bytes, then a
 * cancel, a source that changes during the cut and a missing one. Sources are written into a
 * TempTree, mostly from pattern. A successful cut removes its source, so those tests keep a second
 * copy for rejoins_to to compare with. Progress goes to an atomic counter or to a callback, and
 * the callback lets a test step in partway through a cut.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "unit/jobs/temp_tree.h"
#include "volumes.h"

using namespace vel;
using vel::testing::TempTree;
namespace fs = std::filesystem;

namespace {

// The second term shifts the bytes by one every 4096: byte 0 is 0 and byte 4096 is 1. Neighbouring
// 4 KiB blocks therefore differ, and a swapped or repeated one shows up in cmp.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 4096) & 0xFF);
  return s;
}

// Joins the volumes with cat and compares the result with the original using cmp.
bool rejoins_to(const std::vector<fs::path>& vols, const fs::path& original, const fs::path& joined) {
  // The order of vols is the order of joining, and cmp runs only if cat succeeded.
  std::string cmd = "cat";
  for (const auto& v : vols) cmd += " '" + v.string() + "'";
  cmd += " > '" + joined.string() + "' && cmp -s '" + joined.string() + "' '" + original.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(SplitVolumes, SizesAroundThePartSize) {
  constexpr uint64_t P = 1000;
  struct Case {
    uint64_t part, size;
    std::vector<uint64_t> lengths;  // empty: the file is not cut
  };
  // A part size of 0, or a file no larger than one part, means no cut. An exact multiple gets no
  // empty last volume: 2000 by 1000 gives two. In the last case 2097152 - 2 * 1048575 leaves 2
  // bytes.
  const std::vector<Case> cases = {
      {0, 5000, {}},
      {P, P - 1, {}},
      {P, P, {}},
      {P, P + 1, {P, 1}},
      {P, 2 * P, {P, P}},
      {P, 2 * P + 1, {P, P, 1}},
      {P, 3 * P + P / 2, {P, P, P, P / 2}},
      // Volumes larger than the copy buffer, cut one byte either side of a buffer boundary.
      {(1u << 20) + 1, (2u << 20) + 1, {(1u << 20) + 1, (1u << 20)}},
      {(1u << 20) - 1, (2u << 20), {(1u << 20) - 1, (1u << 20) - 1, 2}},
  };
  for (const auto& c : cases) {
    TempTree t;
    std::string body = pattern(c.size);
    fs::path src = t.write("work/backup.zip", body);
    fs::path copy = t.write("original", body);
    // Starts at 7 to show that the split adds to the counter instead of setting it.
    std::atomic<uint64_t> progress{7};
    auto r = split_volumes(src, c.part, progress, rt::CancelToken());
    ASSERT_TRUE(r) << r.error().message();
    SCOPED_TRACE("part " + std::to_string(c.part) + " size " + std::to_string(c.size));
    if (c.lengths.empty()) {
      EXPECT_EQ(*r, std::vector<fs::path>{src});
      EXPECT_EQ(TempTree::read(src), body);
      EXPECT_EQ(progress.load(), 7u);
      continue;
    }
    ASSERT_EQ(r->size(), c.lengths.size());
    for (size_t i = 0; i < r->size(); ++i) {
      EXPECT_EQ((*r)[i], volume_path(src, uint32_t(i + 1)));
      EXPECT_EQ(fs::file_size((*r)[i]), c.lengths[i]);
    }
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(progress.load(), 7u + c.size);
    EXPECT_TRUE(rejoins_to(*r, copy, t / "joined"));
  }
}

// Numbers are padded to three digits and simply grow longer from 1000 on.
TEST(SplitVolumes, VolumeNames) {
  EXPECT_EQ(volume_path("/w/backup.zip", 1), fs::path("/w/backup.zip.001"));
  EXPECT_EQ(volume_path("/w/backup.zip", 42), fs::path("/w/backup.zip.042"));
  EXPECT_EQ(volume_path("/w/backup.zip", 1000), fs::path("/w/backup.zip.1000"));
}

TEST(SplitVolumes, CancelledDuringTheSecondVolume) {
  TempTree t;
  constexpr uint64_t P = 3u << 20;
  fs::path src = t.write("big.7z", pattern(2 * P + 5));
  rt::CancelToken cancel;
  uint64_t seen = 0;
  auto r = split_volumes(
      src, P,
      [&](uint64_t n) {
        seen += n;
        // The total passes P with the first bytes of volume 2, so volume 1 is whole and volume 2
        // is partial when the cancel is seen. Both stay on disk.
        if (seen > P) cancel.cancel();
      },
      cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Đã huỷ");
  EXPECT_EQ(fs::file_size(volume_path(src, 1)), P);
  EXPECT_GT(fs::file_size(volume_path(src, 2)), 0u);
  EXPECT_LT(fs::file_size(volume_path(src, 2)), P);
  EXPECT_FALSE(fs::exists(volume_path(src, 3)));
  EXPECT_EQ(fs::file_size(src), 2 * P + 5) << "the source stays whole";
}

TEST(SplitVolumes, SourceChangingWhileCut) {
  constexpr uint64_t P = 2u << 20;
  {
    TempTree t;
    fs::path src = t.write("shrinks.zip", pattern(2 * P));
    bool cut = false;
    auto r = split_volumes(
        src, P,
        [&](uint64_t) {
          // Shrinks the 4 MiB source to 1 MiB at the first progress call, so later reads meet the
          // end too soon.
          if (!cut) fs::resize_file(src, P / 2);
          cut = true;
        },
        rt::CancelToken());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Tệp bị cắt ngắn khi chia");
    EXPECT_TRUE(fs::exists(src));
  }
  {
    TempTree t;
    std::string body = pattern(P + 10);
    fs::path src = t.write("grows.zip", body);
    fs::path copy = t.write("original", body);
    bool grown = false;
    auto r = split_volumes(
        src, P,
        [&](uint64_t) {
          // The temporary stream closes at the end of the statement, so the extra bytes are in the
          // file before the cut goes on. They must not be copied: the last volume keeps its 10
          // bytes.
          if (!grown) std::ofstream(src, std::ios::app) << std::string(5000, 'z');
          grown = true;
        },
        rt::CancelToken());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(fs::file_size((*r)[1]), 10u);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_TRUE(rejoins_to(*r, copy, t / "joined"));
  }
}

TEST(SplitVolumes, MissingSource) {
  TempTree t;
  std::atomic<uint64_t> progress{0};
  auto r = split_volumes(t / "none.zip", 10, progress, rt::CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such file or directory");
}
