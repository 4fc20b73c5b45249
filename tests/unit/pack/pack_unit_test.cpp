// Rules of the archive writers that need no outside tool: entry options, DOS times, 7z methods and
// attributes, rar arguments and candidates, the ends of the zip channel.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "pack_test_util.h"
#include "rar.h"
#include "sevenz_archive.h"
#include "zip_stream.h"
#include "zip_writer.h"

namespace vel {
namespace {

using test::ScratchDir;

// Switches the process to another time zone for one scope and puts the old one back at its end.
// The zone is shared by all threads, so nothing else may depend on local time while a guard is
// alive.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    // The value is copied at once, since the setenv that follows may invalidate the pointer.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzGuard() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set, in which case the destructor removes the variable instead of
  // setting it to an empty string.
  std::optional<std::string> old_;
};

// Packs a date as DOS does: seven bits of years since 1980, four of month and five of day.
// 2020-09-13 gives 40 * 512 + 9 * 32 + 13 = 20781.
uint16_t dos_date(int y, int m, int d) { return uint16_t((y - 1980) * 512 + m * 32 + d); }
// Seconds are halved to fit five bits, so 58 and 59 give the same value.
uint16_t dos_time(int h, int mi, int s) { return uint16_t(h * 2048 + mi * 32 + s / 2); }

TEST(ZipEntryOptions, MethodFollowsLevelAndExtension) {
  struct Case {
    // Only the text after the last dot counts, in any letter case: IMG_1.JPG is stored, but
    // photo.jpg.txt is deflated.
    const char* name;
    // Level 0 stores whatever the name says, and level 12 is held to 9, the highest Deflate level.
    uint32_t level;
    ZipMethod method;
    int deflate_level;
  } cases[] = {
      {"notes.txt", 0, ZipMethod::Stored, 0},
      {"a/IMG_1.JPG", 5, ZipMethod::Stored, 0},
      {"clip.MOV", 5, ZipMethod::Stored, 0},
      {"notes.txt", 5, ZipMethod::Deflate, 5},
      {"backup.tar.gz", 5, ZipMethod::Stored, 0},
      {"photo.jpg.txt", 5, ZipMethod::Deflate, 5},
      {"notes.txt", 12, ZipMethod::Deflate, 9},
      {"zip", 3, ZipMethod::Stored, 0},               // no dot: the whole name is the extension
      {"docs.old/readme", 3, ZipMethod::Deflate, 3},  // "old/readme" is no known extension
      {"x.M\u212AV", 5, ZipMethod::Stored, 0},        // a Kelvin sign lowers to "k"
      {"ẢNH.Png", 1, ZipMethod::Stored, 0},
  };
  for (const auto& c : cases) {
    auto o = zip_entry_options(c.name, 10, c.level, 1600000000);
    EXPECT_EQ(o.method, c.method) << c.name << " level " << c.level;
    // The level has no meaning for a stored entry, so the 0 in those rows is not compared.
    if (c.method == ZipMethod::Deflate) {
      EXPECT_EQ(o.deflate_level, c.deflate_level) << c.name;
    }
    EXPECT_EQ(o.unix_mode, 0644u);
  }
}

TEST(ZipEntryOptions, LargeFileFlagFromSize) {
  // The flag switches on at 4294901760, exactly 64 KiB below 4 GiB, and not at the 32-bit limit
  // itself. These two lines pin both sides of that step.
  EXPECT_FALSE(zip_entry_options("a", 4294901759ull, 5, 0).large_file);
  EXPECT_TRUE(zip_entry_options("a", 4294901760ull, 5, 0).large_file);
  EXPECT_TRUE(zip_entry_options("a", 6ull << 30, 0, 0).large_file);
}

TEST(DosTime, LocalCalendarTwoSecondSteps) {
  struct Case {
    const char* tz;
    // 315550800 is midnight on 1980-01-01 in EST5, the first local moment DOS can hold. 3661
    // seconds later it is 01:01:01, stored as 01:01:00.
    int64_t mtime;
    // The year has seven bits, so 1980 + 127 = 2107 is the last one. Later years are held there
    // while the month and day are kept.
    uint16_t date, time;
  } cases[] = {
      {"UTC0", 1600000000, dos_date(2020, 9, 13), dos_time(12, 26, 40)},
      {"UTC0", 1600000019, dos_date(2020, 9, 13), dos_time(12, 26, 58)},  // 59 s stored as 58
      {"ICT-7", 1600000000, dos_date(2020, 9, 13), dos_time(19, 26, 40)},
      {"ICT-7", 0, dos_date(1980, 1, 1), dos_time(7, 0, 0)},  // raised to the DOS epoch in UTC
      // West of UTC the epoch is still 1979 locally: the earliest DOS time, not 1980-12-31.
      {"EST5", 0, dos_date(1980, 1, 1), dos_time(0, 0, 0)},
      {"EST5", -86400 * 400, dos_date(1980, 1, 1), dos_time(0, 0, 0)},
      {"EST5", 315550800, dos_date(1980, 1, 1), dos_time(0, 0, 0)},
      {"EST5", 315550800 + 3661, dos_date(1980, 1, 1), dos_time(1, 1, 0)},
      {"UTC0", 4107542399, dos_date(2100, 2, 28), dos_time(23, 59, 58)},
      {"UTC0", 4354732800, dos_date(2107, 12, 31), dos_time(0, 0, 0)},
      {"UTC0", 4354819200, dos_date(2107, 1, 1), dos_time(0, 0, 0)},  // 2108-01-01: year held at 2107
      {"UTC0", 4386355200, dos_date(2107, 12, 31), dos_time(0, 0, 0)},  // 2108-12-31
  };
  for (const auto& c : cases) {
    // Built anew for each row, so the zone is restored before the next row sets its own.
    TzGuard tz(c.tz);
    auto [d, t] = dos_date_time(c.mtime);
    EXPECT_EQ(d, c.date) << c.tz << " " << c.mtime;
    EXPECT_EQ(t, c.time) << c.tz << " " << c.mtime;
  }
}

TEST(DosTime, ClampedYearWithoutThatDayFallsToEpoch) {
  TzGuard tz("UTC0");
  // 2112-02-29 exists; 2107-02-29 does not.
  auto [d, t] = dos_date_time(4486147200);
  // 0x0021 is 1 * 32 + 1 with a year of 0, which is 1980-01-01.
  EXPECT_EQ(d, 0x0021);
  EXPECT_EQ(t, 0);
}

TEST(SevenZipRules, MethodAndDictionaryByLevel) {
  EXPECT_TRUE(sevenz_method(0).copy);
  struct Case {
    uint32_t level, preset;
  } cases[] = {{1, 1}, {5, 5}, {9, 9}, {12, 9}};
  for (auto c : cases) {
    auto m = sevenz_method(c.level);
    EXPECT_FALSE(m.copy);
    EXPECT_EQ(m.preset, c.preset);
  }
  struct Dict {
    uint32_t size;
    // The size is coded as one byte in half steps: even values are powers of two from 4 KiB, and
    // odd ones lie halfway to the next power. 1 MiB is 2^20, so (20 - 12) * 2 = 16, and 3 MiB is
    // 19. One byte over 8 MiB must round up to 12 MiB, value 23, because a smaller dictionary
    // could not decode the data.
    uint8_t prop;
  } dicts[] = {{4096, 0}, {1u << 20, 16}, {3u << 20, 19}, {8u << 20, 22}, {64u << 20, 28}, {(8u << 20) + 1, 23}};
  for (auto d : dicts) EXPECT_EQ(lzma2_dict_prop(d.size), d.prop) << d.size;
}

TEST(SevenZipRules, AttributesFromMode) {
  ScratchDir dir;
  struct Case {
    mode_t mode;
    // The upper 16 bits hold the Unix mode with its file type, and 0x8000 says that they are
    // filled in. 0x20 is the archive attribute; 0x01 is read-only, expected for 0444 but not for
    // 0200, which its owner may write.
    uint32_t attrib;
  } cases[] = {
      {0444, (0100444u << 16) | 0x8000u | 0x20u | 0x01u},
      {0644, (0100644u << 16) | 0x8000u | 0x20u},
      {0200, (0100200u << 16) | 0x8000u | 0x20u},
  };
  for (auto c : cases) {
    auto p = dir / ("f" + std::to_string(c.mode));
    test::write_bytes(p, "x");
    ::chmod(p.c_str(), c.mode);
    auto props = sevenz_props_of(p);
    ASSERT_TRUE(props.attrib);
    EXPECT_EQ(*props.attrib, c.attrib) << std::oct << c.mode;
    EXPECT_TRUE(props.mtime && props.atime);
  }
  // A file that cannot be examined gives no properties at all instead of an error.
  auto none = sevenz_props_of(dir / "missing");
  EXPECT_FALSE(none.attrib || none.mtime || none.atime || none.ctime);
  // A folder gets 0x10 and not the archive attribute. The mask drops the upper half, which holds
  // the mode of the scratch folder.
  EXPECT_EQ(*sevenz_props_of(dir.path()).attrib & 0xFFFFu, 0x8000u | 0x10u);
}

TEST(SevenZipRules, FileTime) {
  // The count of 100 ns steps from 1601, where Windows file times begin, to 1970.
  EXPECT_EQ(filetime_of(0, 0), 116444736000000000ull);
  // One second is 10000000 steps and 500 ns are 5 more.
  EXPECT_EQ(filetime_of(1, 500), 116444736000000000ull + 10000000ull + 5);
}

TEST(RarArgs, OrderLevelVolumesAndSources) {
  // A volume size of 0 leaves out the -v switch; the second call shows it in megabytes as
  // "-v1024m".
  auto a = rar_args("/w/x.rar", {"/Users/u/Pictures", "/Users/u/a.jpg"}, 5, 0);
  EXPECT_EQ(a, (std::vector<std::string>{"a", "-ep1", "-idq", "-y", "-m2", "/w/x.rar", "/Users/u/Pictures",
                                         "/Users/u/a.jpg"}));
  auto v = rar_args("/w/x.rar", {"/s"}, 9, 1024);
  EXPECT_EQ(v, (std::vector<std::string>{"a", "-ep1", "-idq", "-y", "-m5", "-v1024m", "/w/x.rar", "/s"}));
  // The index is the level and the value is the -m digit: 4 and 5 both give 2, 8 gives 4, and 9
  // and above stay at 5.
  const uint32_t n[] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 5, 5, 5};
  for (uint32_t level = 0; level < 12; ++level)
    EXPECT_EQ(rar_args("x.rar", {}, level, 0)[4], "-m" + std::to_string(n[level])) << level;
}

TEST(RarArgs, NamesThatLookLikeSwitchesStayNames) {
  auto a = rar_args("-w.rar", {"-r", "@list", "a-b", "/abs/-x"}, 1, 0);
  // Skips the command and its four switches. A name that starts with "-" or "@" would be taken as
  // a switch or a list file, so it gets "./" in front, the archive's own name included. A dash
  // further on is harmless, and absolute paths stay as they are.
  EXPECT_EQ(std::vector<std::string>(a.begin() + 5, a.end()),
            (std::vector<std::string>{"./-w.rar", "./-r", "./@list", "a-b", "/abs/-x"}));
}

TEST(RarCandidates, SettingFixedPlacesThenPath) {
  // Spaces and tabs around the setting are dropped and empty PATH entries are skipped. The setting
  // stays first even though the same path comes again among the fixed places.
  auto c = rar_candidates("  /usr/local/bin/rar \t", "/a::/b:");
  std::vector<std::string> got;
  for (auto& p : c) got.push_back(p.string());
  EXPECT_EQ(got, (std::vector<std::string>{"/usr/local/bin/rar", "/opt/homebrew/bin/rar", "/usr/local/bin/rar",
                                           "/usr/bin/rar", "/Applications/rar/rar", "/a/rar", "/b/rar"}));
  // A blank setting adds nothing and a null PATH is allowed, which leaves the four fixed places.
  EXPECT_EQ(rar_candidates("   ", nullptr).size(), 4u);
  EXPECT_EQ(rar_candidates("", ":").size(), 4u);
}

TEST(RarFind, FirstRegularFile) {
  ScratchDir dir;
  // Written without execute permission, so the search must accept any regular file.
  test::write_bytes(dir / "bin/rar", "#!/bin/sh\n");
  std::filesystem::create_directories(dir / "setting_dir");
  std::string path_env = (dir / "nothing").string() + ":" + (dir / "bin").string();
  EXPECT_EQ(find_rar_in(" " + (dir / "bin/rar").string() + " ", nullptr), dir / "bin/rar");
  // A missing file or a folder as the setting is passed over; PATH still finds the tool.
  EXPECT_EQ(find_rar_in((dir / "missing").string(), path_env.c_str()), dir / "bin/rar");
  EXPECT_EQ(find_rar_in((dir / "setting_dir").string(), path_env.c_str()), dir / "bin/rar");
  // The fixed places are searched as well, so "not found" can only be expected on a machine that
  // has no rar in any of them.
  if (!std::filesystem::exists("/usr/bin/rar") && !std::filesystem::exists("/usr/local/bin/rar") &&
      !std::filesystem::exists("/opt/homebrew/bin/rar") && !std::filesystem::exists("/Applications/rar/rar")) {
    EXPECT_FALSE(find_rar_in("", (dir / "nothing").string().c_str()));
  }
}

TEST(RarFind, EmptyPathEntryIsNotTheCurrentFolder) {
  ScratchDir dir;
  test::write_bytes(dir / "rar", "#!/bin/sh\n");
  auto old = std::filesystem::current_path();
  // The current folder now holds a file named rar, which an empty PATH entry read as "here" would
  // find.
  std::filesystem::current_path(dir.path());
  auto found = find_rar_in("", (dir / "a").string().append("::").append((dir / "b").string()).c_str());
  // Put back before the checks, and before the scratch folder that is the current one gets
  // removed.
  std::filesystem::current_path(old);
  if (found) {
    EXPECT_TRUE(found->is_absolute()) << *found;  // only a system-wide tool may be found
  }
}

TEST(ZipChannel, EndsWhenEverySenderIsGoneAfterWhatWaits) {
  // Room for four lets all three sends finish on this thread although nothing is received until
  // afterwards.
  auto [tx, rx] = zip_channel(4);
  // A copy is a sender in its own right: the channel stays open after the first one is reset and
  // ends only when this one is gone too.
  ZipSender tx2 = tx;
  EXPECT_TRUE(tx.send(ZipStreamEntry::of_bytes("a", 0, "1")));
  EXPECT_TRUE(tx2.send(ZipStreamEntry::of_bytes("b", 0, "2")));
  tx.reset();
  EXPECT_TRUE(tx2.send(ZipStreamEntry::of_bytes("c", 0, "3")));
  tx2.reset();
  std::vector<std::string> names;
  while (auto e = rx.recv()) names.push_back(e->name);
  // Entries that were waiting when the last sender left are still delivered, in the order sent,
  // before the end is reported.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ZipChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = zip_channel(1);
  // Fills the only place in the channel, so that the next send has to wait.
  EXPECT_TRUE(tx.send(ZipStreamEntry::of_bytes("a", 0, "1")));
  // The next send waits for room; dropping the receiver releases it with a failure.
  std::thread blocked([&] { EXPECT_FALSE(tx.send(ZipStreamEntry::of_bytes("b", 0, "2"))); });
  { ZipReceiver gone = std::move(rx); }
  // If the lost receiver did not wake the waiting send, this join would never return.
  blocked.join();
  EXPECT_FALSE(tx.send(ZipStreamEntry::of_bytes("c", 0, "3")));
}

}  // namespace
}  // namespace vel
