#include "sevenz_archive.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "block_pipeline.h"
#include "fs_util.h"
#include "lzma2_stored.h"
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

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// Reads feed the coder in pieces of this size: the cancel token and the progress counter are
// looked at between them.
constexpr size_t kReadPiece = 64 * 1024;

// Where a large file is cut. Each block starts with a dictionary reset, so its coder needs a
// dictionary no larger than the block: this is what bounds the coders' memory on many cores (a
// level 9 coder with its full 64 MiB dictionary takes 674 MiB). The sizes depend on the level
// alone, never on the number of threads, so every machine makes the same archive.
uint64_t block_size(const SevenZipMethod& m) {
  if (m.copy) return 4 * kMiB;
  return m.preset <= 5 ? 4 * kMiB : 8 * kMiB;
}

// Memory for the blocks in flight: the coders, their input pieces and the outputs waiting for
// their turn. Eight level 5 coders with 4 MiB dictionaries fit the first, eight level 9 coders
// with 8 MiB ones the second.
uint64_t memory_budget(const SevenZipMethod& m) {
  if (m.copy) return 128 * kMiB;
  return m.preset <= 5 ? 448 * kMiB : 896 * kMiB;
}

// The coder of one block: the level's preset, and a dictionary no larger than the block (a
// coder never reaches further back than its own input, and a smaller window clears faster).
// The archive's header still announces the level's dictionary, which covers every block.
lzma_options_lzma block_options(uint32_t preset, uint64_t length) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, preset);
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  uint64_t want = std::bit_ceil(std::max<uint64_t>(length, LZMA_DICT_SIZE_MIN));
  opt.dict_size = uint32_t(std::min<uint64_t>(opt.dict_size, want));
  return opt;
}

uint64_t block_cost(const SevenZipMethod& m, uint64_t length) {
  if (m.copy) return length + kReadPiece;
  lzma_options_lzma opt = block_options(m.preset, length);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The coder, the block read whole, its output, and the look at it before coding (which ends
  // before the coder is made, so its smaller table is not counted apart).
  return lzma_raw_encoder_memusage(filters) + length + lzma_block_buffer_bound(length) + kReadPiece;
}

struct LzmaStream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~LzmaStream() { lzma_end(&s); }
};

CodedBlock code_block(const Block& b, const SevenZipMethod& m, std::atomic<uint64_t>& done,
                      const rt::CancelToken& stop) {
  if (m.copy) return copy_block(b, done, stop);
  CodedBlock out;
  std::vector<uint8_t> buf(kReadPiece);
  // A block of known length is read whole before any coder is made, so that bytes LZMA2 would
  // only store anyway are stored at once. A source that cannot seek streams through the coder.
  RawBuf in;
  if (!b.to_end) {
    in.reserve(b.length);
    out.st = read_block(b, buf, nullptr, stop, out, [&](const uint8_t* p, size_t n) -> Status {
      in.append(p, n);
      return {};
    });
    if (!out.st || in.size() == 0) return out;
    if (lzma2_gain_unlikely(in.data(), in.size())) {
      append_lzma2_stored(out.data, in.data(), in.size());
      done.fetch_add(in.size(), std::memory_order_relaxed);
      return out;
    }
  }
  LzmaStream z;
  lzma_options_lzma opt = block_options(m.preset, b.to_end ? block_size(m) : b.length);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret rc = lzma_raw_encoder(&z.s, filters);
  if (rc == LZMA_MEM_ERROR) return CodedBlock::failed(fail("Không đủ bộ nhớ cho bộ nén LZMA2"));
  if (rc != LZMA_OK) return CodedBlock::failed(fail(fmt::format("Không khởi tạo được bộ nén LZMA2 (mã {})", int(rc))));
  out.data.reserve(b.to_end ? 4 * kReadPiece : lzma_block_buffer_bound(b.length));
  auto run = [&](const uint8_t* p, size_t n, lzma_action action) -> Status {
    z.s.next_in = p;
    z.s.avail_in = n;
    for (;;) {
      out.data.make_room(kReadPiece);
      z.s.next_out = out.data.data() + out.data.size();
      z.s.avail_out = out.data.capacity() - out.data.size();
      const size_t room = z.s.avail_out;
      rc = lzma_code(&z.s, action);
      out.data.set_size(out.data.size() + (room - z.s.avail_out));
      if (rc == LZMA_STREAM_END) return {};
      if (rc == LZMA_MEM_ERROR) return fail("Không đủ bộ nhớ cho bộ nén LZMA2");
      if (rc != LZMA_OK) return fail(fmt::format("Bộ nén LZMA2 báo lỗi (mã {})", int(rc)));
      if (action == LZMA_RUN && z.s.avail_in == 0 && z.s.avail_out != 0) return {};
    }
  };
  if (b.to_end) {
    out.st = read_block(b, buf, &done, stop, out, [&](const uint8_t* p, size_t n) { return run(p, n, LZMA_RUN); });
  } else {
    // In pieces, so that a cancel is seen and the progress moves while the block is coded.
    for (size_t at = 0; at < in.size() && out.st; at += kReadPiece) {
      if (stop.is_cancelled()) return CodedBlock::failed(fail(kCancelledText));
      const size_t n = std::min(kReadPiece, in.size() - at);
      out.st = run(in.data() + at, n, LZMA_RUN);
      done.fetch_add(n, std::memory_order_relaxed);
    }
  }
  if (out.st) out.st = run(nullptr, 0, LZMA_FINISH);
  return out;
}

}  // namespace

Status write_7z(const std::vector<ArchiveItem>& files, const OutTarget& archive, uint32_t level,
                std::atomic<uint64_t>& done, const rt::CancelToken& cancel, unsigned threads) {
  const SevenZipMethod method = sevenz_method(level);
  auto w = SevenZipWriter::create(archive, method);
  if (!w) return fail(fmt::format("Không tạo được {}: {}", path_display(archive.path), w.error().message()));
  SevenZipWriter& z = **w;

  std::vector<std::filesystem::path> sources;
  sources.reserve(files.size());
  for (const auto& f : files) sources.push_back(f.src);
  BlockPlanner plan(std::move(sources), block_size(method), [&](uint64_t n) { return block_cost(method, n); });
  // Times and attributes are read when the entry's first block is planned, as the file is opened.
  std::vector<SevenZipProps> props;
  auto next = [&]() -> std::optional<Block> {
    auto b = plan();
    if (b && b->index == 0) props.push_back(sevenz_props_of(files[b->entry].src));
    return b;
  };

  uint64_t size = 0;
  uint32_t crc = 0;
  auto consume = [&](const Block& b, CodedBlock& out) -> Status {
    const ArchiveItem& f = files[b.entry];
    if (b.index == 0) {
      // A second entry of one name is refused as it stands, as the zip writer does.
      if (auto st = z.begin_entry(f.rel, props[b.entry]); !st) return st;
      if (b.open_error) return fail(*b.open_error);
      size = 0;
      crc = 0;
    }
    auto wrote = [&]() -> Status {
      if (!out.st) return out.st;
      if (out.read > 0) {
        // Each block's stream ends with LZMA2's end marker; inside an entry the next block's
        // dictionary reset follows instead, and the one marker goes after the last block.
        size_t n = out.data.size();
        if (!method.copy) {
          if (n == 0 || out.data.data()[n - 1] != 0x00) return fail("Bộ nén LZMA2 trả về dòng dữ liệu không hợp lệ");
          --n;
        }
        if (auto st = z.write_coded(out.data.data(), n); !st) return st;
        crc = uint32_t(crc32_combine(crc, out.crc, z_off_t(out.read)));
        size += out.read;
      }
      if (b.index + 1 < b.count) return {};
      if (!method.copy && size > 0) {
        static constexpr uint8_t kEndMarker = 0x00;
        if (auto st = z.write_coded(&kEndMarker, 1); !st) return st;
      }
      return z.end_entry(size, crc);
    }();
    if (!wrote) return fail(fmt::format("Lỗi khi nén {}: {}", display_utf8(f.rel), wrote.error().message()));
    return {};
  };

  PipelineLimits limits;
  limits.threads = threads ? threads : default_pack_threads();
  limits.budget = memory_budget(method);
  limits.window = size_t(limits.threads) * 2 + 2;
  auto code = [&](const Block& b, const rt::CancelToken& stop) { return code_block(b, method, done, stop); };
  if (auto st = run_blocks(next, code, consume, limits, cancel); !st) return st;
  if (auto st = z.finish(); !st) return fail(fmt::format("Lỗi khi ghi 7z: {}", st.error().message()));
  return {};
}

}  // namespace vel
