#include "sevenz_archive.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "fs_util.h"
#include "source_file.h"
#include "text.h"

namespace vel {

SevenZipProps sevenz_props_of(const std::filesystem::path& src) {
  SevenZipProps p;
  struct statx sx {};
  if (::statx(AT_FDCWD, src.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return p;
  if (sx.stx_mask & STATX_MTIME) p.mtime = filetime_of(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  if (sx.stx_mask & STATX_ATIME) p.atime = filetime_of(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  // Creation is the birth time; the inode change time is something else and is not stored.
  if (sx.stx_mask & STATX_BTIME) p.ctime = filetime_of(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  if (sx.stx_mask & STATX_MODE) {
    uint32_t mode = sx.stx_mode;
    uint32_t a = (mode << 16) | 0x8000u;
    a |= S_ISDIR(mode) ? 0x10u : 0x20u;
    if ((mode & 0222) == 0) a |= 0x01u;
    p.attrib = a;
  }
  return p;
}

Status write_7z(const std::vector<ArchiveItem>& files, const std::filesystem::path& archive, uint32_t level,
                std::atomic<uint64_t>& done, const rt::CancelToken& cancel) {
  auto w = SevenZipWriter::create(archive, sevenz_method(level));
  if (!w) return fail(fmt::format("Không tạo được {}: {}", path_display(archive), w.error().message()));
  SevenZipWriter& z = **w;
  std::vector<char> buf(4096);
  for (const ArchiveItem& f : files) {
    if (cancel.is_cancelled()) return fail(kCancelledText);
    // A second entry of one name is refused as it stands, as the zip writer does.
    if (auto st = z.begin_entry(f.rel, sevenz_props_of(f.src), f.size); !st) return st;
    SourceFile src;
    if (auto st = src.open(f.src); !st) return st;
    auto pack = [&]() -> Status {
      for (;;) {
        if (cancel.is_cancelled()) return fail(kCancelledText);
        auto n = src.read(buf.data(), buf.size());
        if (!n) return fail(n.error());
        done.fetch_add(*n, std::memory_order_relaxed);
        if (*n == 0) break;
        if (auto st = z.write(buf.data(), *n); !st) return st;
      }
      return z.end_entry();
    };
    if (auto st = pack(); !st)
      return fail(fmt::format("Lỗi khi nén {}: {}", display_utf8(f.rel), st.error().message()));
  }
  if (auto st = z.finish(); !st) return fail(fmt::format("Lỗi khi ghi 7z: {}", st.error().message()));
  return {};
}

}  // namespace vel
