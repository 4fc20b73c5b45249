#include "zip_archive.h"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "block_pipeline.h"
#include "fs_util.h"
#include "out_file.h"
#include "text.h"
#include "zip_writer.h"

namespace vel {

Error zip_create_error(const std::filesystem::path& archive, const std::string& system_text) {
  return Error(fmt::format("Không tạo được {}: {}", path_display(archive), system_text));
}

namespace {

constexpr uint64_t kKiB = 1024;
// Large entries are cut into blocks of this size and deflated on several threads; each block
// after the first starts from the 32 KiB before it as preset dictionary, so the joined stream
// compresses almost as one. The size depends on nothing but the format: every machine makes the
// same archive.
constexpr uint64_t kBlock = 1024 * kKiB;
constexpr size_t kWindow = 32 * kKiB;
constexpr size_t kReadPiece = 64 * kKiB;
constexpr uint64_t kBudget = 256ull << 20;

struct Deflater {
  z_stream zs{};
  bool live = false;
  ~Deflater() {
    if (live) deflateEnd(&zs);
  }
};

// Deflates one block: a raw stream ended by a sync flush (the block's bytes end on a byte border
// and the next block's stream follows on), or finished when it is the entry's last. `dict` is
// the plain bytes just before the block.
Status deflate_block(const Block& b, int level, const uint8_t* dict, size_t dict_len, std::atomic<uint64_t>* done,
                     const rt::CancelToken& stop, CodedBlock& out) {
  Deflater d;
  if (deflateInit2(&d.zs, std::clamp(level, 1, 9), Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("Không khởi tạo được bộ nén Deflate");
  d.live = true;
  if (dict_len > 0 && deflateSetDictionary(&d.zs, dict, uInt(dict_len)) != Z_OK)
    return fail("Không khởi tạo được bộ nén Deflate");
  if (!b.to_end) out.data.reserve(deflateBound(&d.zs, uLong(b.length)) + 16);
  const bool last = b.index + 1 == b.count;
  auto run = [&](const uint8_t* p, size_t n, int flush) -> Status {
    d.zs.next_in = const_cast<Bytef*>(p);
    d.zs.avail_in = uInt(n);
    for (;;) {
      out.data.make_room(kReadPiece);
      const size_t room = out.data.capacity() - out.data.size();
      d.zs.next_out = out.data.data() + out.data.size();
      d.zs.avail_out = uInt(room);
      int rc = deflate(&d.zs, flush);
      out.data.set_size(out.data.size() + (room - d.zs.avail_out));
      if (rc == Z_STREAM_ERROR) return fail("Lỗi bộ nén Deflate");
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (d.zs.avail_in == 0 && d.zs.avail_out != 0)) return {};
    }
  };
  std::vector<uint8_t> buf(kReadPiece);
  auto st = read_block(b, buf, done, stop, out, [&](const uint8_t* p, size_t n) -> Status {
    // The end of what this block read, for the next block's check of its dictionary.
    if (!last) {
      size_t keep = std::min(n, kWindow);
      out.tail.insert(out.tail.end(), p + n - keep, p + n);
      if (out.tail.size() > kWindow) out.tail.erase(out.tail.begin(), out.tail.end() - kWindow);
    }
    return run(p, n, Z_NO_FLUSH);
  });
  if (!st) return st;
  return run(nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH);
}

std::function<void(size_t, uint32_t)>& block_hook() {
  static std::function<void(size_t, uint32_t)> hook;
  return hook;
}

CodedBlock code_block(const Block& b, const ZipEntryOptions& opt, std::atomic<uint64_t>& done,
                      const rt::CancelToken& stop) {
  if (opt.method == ZipMethod::Stored) return copy_block(b, done, stop);
  CodedBlock out;
  std::vector<uint8_t> dict;
  if (b.index > 0) {
    if (block_hook()) block_hook()(b.entry, b.index);
    dict.resize(kWindow);
    auto n = b.src->read_at(dict.data(), kWindow, b.offset - kWindow);
    if (!n) return CodedBlock::failed(fail(n.error()));
    dict.resize(*n);
    out.dict_len = uint32_t(*n);
    out.dict_crc = uint32_t(crc32_z(0, dict.data(), *n));
  }
  out.st = deflate_block(b, opt.deflate_level, dict.data(), dict.size(), &done, stop, out);
  return out;
}

}  // namespace

void set_zip_block_hook_for_tests(std::function<void(size_t entry, uint32_t block)> hook) {
  block_hook() = std::move(hook);
}

Status write_zip(const std::filesystem::path& archive, const std::vector<ArchiveItem>& files, uint32_t level,
                 Task& task, unsigned threads) {
  auto out = OutFile::create(archive, 1 << 20);
  if (!out) return fail(zip_create_error(archive, out.error().message()));
  ZipWriter zip(std::move(*out));

  std::vector<ZipEntryOptions> opts;
  opts.reserve(files.size());
  std::vector<std::filesystem::path> sources;
  sources.reserve(files.size());
  for (const auto& f : files) {
    opts.push_back(zip_entry_options(f.rel, f.size, level, f.mtime));
    sources.push_back(f.src);
  }
  // The planner does not know the entry a length belongs to; a Deflate block's coder state is
  // small beside its buffers, so one estimate serves both methods.
  BlockPlanner next(std::move(sources), kBlock, [](uint64_t n) { return 2 * n + 512 * kKiB; });

  uint64_t size = 0;
  uint32_t crc = 0;
  std::vector<uint8_t> window;  // the entry's last plain bytes so far
  auto consume = [&](const Block& b, CodedBlock& coded) -> Status {
    const ArchiveItem& f = files[b.entry];
    const ZipEntryOptions& opt = opts[b.entry];
    if (b.index == 0) {
      if (auto st = zip.start_entry(f.rel, opt, true); !st) return st;
      if (b.open_error) return fail(*b.open_error);
      size = 0;
      crc = 0;
      window.clear();
    }
    auto wrote = [&]() -> Status {
      if (!coded.st) return coded.st;
      // A block deflated against other bytes than the ones stored before it (the file changed
      // between the reads) would decode wrongly: it is deflated again against the stored ones.
      if (opt.method == ZipMethod::Deflate && b.index > 0 &&
          (coded.dict_len != window.size() || coded.dict_crc != uint32_t(crc32_z(0, window.data(), window.size())))) {
        CodedBlock again;
        again.st = deflate_block(b, opt.deflate_level, window.data(), window.size(), nullptr, task.cancel, again);
        coded = std::move(again);
        if (!coded.st) return coded.st;
      }
      if (auto st = zip.write_coded(coded.data.data(), coded.data.size()); !st) return st;
      crc = uint32_t(crc32_combine(crc, coded.crc, z_off_t(coded.read)));
      size += coded.read;
      window.insert(window.end(), coded.tail.begin(), coded.tail.end());
      if (window.size() > kWindow) window.erase(window.begin(), window.end() - kWindow);
      if (b.index + 1 < b.count) return {};
      return zip.end_coded(size, crc);
    }();
    if (!wrote) return fail(fmt::format("Lỗi khi nén {}: {}", display_utf8(f.rel), wrote.error().message()));
    return {};
  };

  PipelineLimits limits;
  limits.threads = threads ? threads : default_pack_threads();
  limits.budget = kBudget;
  limits.window = size_t(limits.threads) * 4 + 4;
  auto code = [&](const Block& b, const rt::CancelToken& stop) { return code_block(b, opts[b.entry], task.done, stop); };
  if (auto st = run_blocks(std::ref(next), code, consume, limits, task.cancel); !st) return st;
  return zip.finish();
}

}  // namespace vel
