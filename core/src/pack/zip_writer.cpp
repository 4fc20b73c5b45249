/*
 * Writes a zip front to back, storing or deflating plain bytes given to write, or passing on
 * ready-made streams given to write_coded. start_entry puts out a local header with placeholder
 * sizes, the data follows, and end_entry patches that header once the real numbers are known.
 * entries_ keeps a record of each entry, from which finish builds the central directory. One entry
 * is open at a time: starting another, or finishing, ends it first.
 */
#include "zip_writer.h"

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "text.h"

namespace vel {

// Formats that are already compressed, so deflating them again would cost time for little gain.
// Entries must be lower case, as they are compared with a lower-cased extension.
const char* const kStoredExtensions[34] = {
    "jpg", "jpeg", "png", "gif", "webp", "heic", "heif", "avif", "mp4", "mov", "m4v", "mkv",
    "avi", "mts", "m2ts", "mp3", "m4a", "aac", "zip", "rar", "7z",  "gz",  "bz2", "xz",
    "zst", "pdf", "docx", "xlsx", "pptx", "cr3", "dng", "arw", "nef", "raf"};

namespace {

constexpr int64_t kDosEpoch = 315532800;  // 1980-01-01 00:00:00 UTC
constexpr uint16_t kDosMinDate = 0x0021;  // 1980-01-01

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The 0 for an impossible month makes the caller's range check reject whatever day comes with it.
int days_in(int month, int year) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && leap(year) ? 29 : d[month - 1];
}

// Zip fields are little-endian on every machine: 0x0021 goes out as 21 00.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put_bytes(std::vector<uint8_t>& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// ASCII names read the same with or without the flag, and bytes that are not valid UTF-8 must not
// be announced as such.
bool needs_utf8_flag(const std::string& name) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (unsigned char)c < 0x80; });
  return !ascii && is_valid_utf8(name);
}

constexpr uint16_t kMadeBy = (3 << 8) | 63;  // Unix, format 6.3
constexpr uint16_t kZip64Version = 45;

}  // namespace

std::pair<uint16_t, uint16_t> dos_date_time(int64_t mtime) {
  time_t t = time_t(std::max<int64_t>(mtime, kDosEpoch));
  // localtime_r, unlike localtime, is not required to load the time zone itself.
  tzset();
  struct tm lt {};
  if (localtime_r(&t, &lt) == nullptr) {
    time_t now = time(nullptr);
    localtime_r(&now, &lt);
  }
  int year = lt.tm_year + 1900;
  // 1980-01-01 UTC is still 1979 west of Greenwich. Any local date before the DOS epoch is the
  // epoch itself; keeping its month and day under a clamped year would move it to the end of 1980.
  if (year < 1980) return {kDosMinDate, 0};
  // The year has seven bits, so 1980 + 127 is the last one that fits.
  year = std::min(year, 2107);
  int month = lt.tm_mon + 1, day = lt.tm_mday;
  // Clamping the year can produce a day that does not exist: 29 February 2108 turns into 29
  // February 2107 and falls back to the minimum date.
  if (day < 1 || day > days_in(month, year)) return {kDosMinDate, 0};
  // 2024-03-15 gives 44 * 512 + 3 * 32 + 15 = 22639. The time below keeps seconds halved, so
  // 13:45:31 is stored as 13:45:30.
  uint16_t date = uint16_t((year - 1980) * 512 + month * 32 + day);
  uint16_t tm = uint16_t(lt.tm_hour * 2048 + lt.tm_min * 32 + lt.tm_sec / 2);
  return {date, tm};
}

ZipEntryOptions zip_entry_options(std::string_view name, uint64_t size, uint32_t level, int64_t mtime) {
  ZipEntryOptions o;
  auto [d, t] = dos_date_time(mtime);
  o.dos_date = d;
  o.dos_time = t;
  o.unix_mode = 0644;
  // From 64 KiB below 4 GiB upward the local header gets its ZIP64 room at once. A file that
  // outgrows a smaller listed size is still handled, but end_entry must then move its data.
  o.large_file = size >= 0xFFFF0000u;
  if (level == 0) return o;
  size_t dot = name.rfind('.');
  // Without a dot the whole name is compared, so an entry called just "zip" matches the list too.
  std::string ext = lower_full(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (const char* s : kStoredExtensions)
    if (ext == s) return o;
  o.method = ZipMethod::Deflate;
  o.deflate_level = int(std::min<uint32_t>(level, 9));
  return o;
}

Error err_duplicate_entry(const std::string& name) {
  return Error(fmt::format("Tệp nén đã có một mục tên {}", display_utf8(name)));
}

// ---- container ---------------------------------------------------------------------------

struct ZipWriter::Deflater {
  z_stream zs{};
  bool live = false;
  std::vector<uint8_t> out = std::vector<uint8_t>(64 * 1024);
  ~Deflater() {
    if (live) deflateEnd(&zs);
  }
};

// zip32_max is the threshold from which sizes and offsets move out of their 32-bit fields into
// ZIP64 ones.
ZipWriter::ZipWriter(std::unique_ptr<OutFile> out, uint64_t zip32_max)
    : out_(std::move(out)), zip32_max_(zip32_max), z_(std::make_unique<Deflater>()) {}

ZipWriter::~ZipWriter() = default;

// The length depends on the name and zip64_local, not on with_sizes, so the final header exactly
// covers the first one as long as zip64_local stays the same.
std::vector<uint8_t> ZipWriter::local_header(const Entry& e, bool with_sizes) const {
  std::vector<uint8_t> b;
  b.reserve(30 + e.name.size() + 20);
  put32(b, 0x04034b50);
  put16(b, e.zip64_local ? kZip64Version : e.opt.method == ZipMethod::Deflate ? 20 : 10);
  put16(b, needs_utf8_flag(e.name) ? 0x0800 : 0);
  put16(b, uint16_t(e.opt.method));
  put16(b, e.opt.dos_time);
  put16(b, e.opt.dos_date);
  put32(b, with_sizes ? e.crc : 0);
  // All ones in both 32-bit fields send the reader to the extra field. There the plain size comes
  // before the coded size, the reverse of the order here.
  if (e.zip64_local) {
    put32(b, 0xFFFFFFFFu);
    put32(b, 0xFFFFFFFFu);
  } else {
    put32(b, with_sizes ? uint32_t(e.csize) : 0);
    put32(b, with_sizes ? uint32_t(e.size) : 0);
  }
  put16(b, uint16_t(e.name.size()));
  put16(b, e.zip64_local ? 20 : 0);
  put_bytes(b, e.name);
  if (e.zip64_local) {
    put16(b, 0x0001);
    put16(b, 16);
    put64(b, with_sizes ? e.size : 0);
    put64(b, with_sizes ? e.csize : 0);
  }
  return b;
}

Status ZipWriter::start_entry(const std::string& name, const ZipEntryOptions& opt, bool coded) {
  if (finished_) return fail("Tệp nén đã đóng");
  if (open_)
    if (auto st = end_entry(); !st) return st;
  if (name.size() > 0xFFFF) return fail(fmt::format("Tên mục quá dài: {}", display_utf8(name.substr(0, 80))));
  // Refused before a byte of the new entry is written, so the archive can go on with another name.
  if (names_.contains(name)) return fail(err_duplicate_entry(name));
  Entry e;
  e.name = name;
  e.opt = opt;
  e.header_at = out_->pos();
  e.zip64_local = opt.large_file;
  e.coded = coded;
  if (auto st = out_->write(local_header(e, false)); !st) return st;
  if (opt.method == ZipMethod::Deflate && !coded) {
    z_->zs = z_stream{};
    // Negative window bits give a raw Deflate stream, as zip requires, without zlib's own header
    // and checksum.
    if (deflateInit2(&z_->zs, std::clamp(opt.deflate_level, 1, 9), Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
      return fail("Không khởi tạo được bộ nén Deflate");
    z_->live = true;
  }
  names_.insert(name);
  entries_.push_back(std::move(e));
  open_ = true;
  return {};
}

Status ZipWriter::deflate_out(int flush_mode, const uint8_t* p, size_t n) {
  Entry& e = entries_.back();
  z_stream& zs = z_->zs;
  zs.next_in = const_cast<Bytef*>(p);
  zs.avail_in = uInt(n);
  for (;;) {
    zs.next_out = z_->out.data();
    zs.avail_out = uInt(z_->out.size());
    int rc = deflate(&zs, flush_mode);
    if (rc == Z_STREAM_ERROR) return fail("Lỗi bộ nén Deflate");
    size_t produced = z_->out.size() - zs.avail_out;
    if (produced > 0) {
      if (auto st = out_->write(z_->out.data(), produced); !st) return st;
      e.csize += produced;
    }
    // Input used up with output room left means nothing more is due for now; a full buffer may
    // hide pending output, so the loop goes round again. When finishing, only Z_STREAM_END proves
    // that the last bytes are out.
    if (flush_mode == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return {};
  }
}

Status ZipWriter::write_coded(const void* data, size_t n) {
  if (!open_ || !entries_.back().coded) return fail("Chưa mở mục nào trong tệp nén");
  if (auto st = out_->write(data, n); !st) return st;
  // Only the coded length is counted here; the plain size and CRC can't be known from these bytes
  // and arrive with end_coded.
  entries_.back().csize += n;
  return {};
}

Status ZipWriter::end_coded(uint64_t size, uint32_t crc) {
  if (!open_ || !entries_.back().coded) return fail("Chưa mở mục nào trong tệp nén");
  entries_.back().size = size;
  entries_.back().crc = crc;
  return end_entry();
}

Status ZipWriter::write(const void* data, size_t n) {
  if (!open_ || entries_.back().coded) return fail("Chưa mở mục nào trong tệp nén");
  auto* p = static_cast<const uint8_t*>(data);
  Entry& e = entries_.back();
  while (n > 0) {
    // zlib takes its input length as a 32-bit uInt, so 2.5 GiB goes through as 1, 1 and 0.5 GiB.
    // The CRC carries on from piece to piece over the plain bytes.
    size_t piece = std::min<size_t>(n, 1u << 30);
    e.crc = uint32_t(crc32_z(e.crc, p, piece));
    e.size += piece;
    if (e.opt.method == ZipMethod::Deflate) {
      if (auto st = deflate_out(Z_NO_FLUSH, p, piece); !st) return st;
    } else {
      if (auto st = out_->write(p, piece); !st) return st;
      e.csize += piece;
    }
    p += piece;
    n -= piece;
  }
  return {};
}

Status ZipWriter::end_entry() {
  // Cleared first, so that a failure below does not make a later call end the same entry twice.
  open_ = false;
  Entry& e = entries_.back();
  if (z_->live) {
    auto st = deflate_out(Z_FINISH, nullptr, 0);
    // The state is released even when the final flush failed, before its error is returned.
    deflateEnd(&z_->zs);
    z_->live = false;
    if (!st) return st;
  }
  // The size that decides ZIP64 is the one written, not the one listed: a file can grow while it
  // is packed, and Deflate can make an incompressible file slightly larger. Without room for the
  // sizes in the local header, its data slides on to make that room.
  bool too_big = e.size >= zip32_max_ || e.csize >= zip32_max_;
  if (too_big && !e.zip64_local) {
    // With a header at 1000 and a 5-byte name, data starts at 1035 and moves to 1055. The 20 bytes
    // gained are the extra field: 4 of tag and length, 16 of sizes. zip64_local is set only after
    // the move, so that the longer header lands in the gap.
    uint64_t data_at = e.header_at + 30 + e.name.size();
    if (auto st = out_->move_tail(data_at, 20); !st) return st;
    e.zip64_local = true;
  }
  auto h = local_header(e, true);
  return out_->patch(e.header_at, h.data(), h.size());
}

bool ZipWriter::entry_zip64(const Entry& e) const { return e.zip64_local; }

Status ZipWriter::finish() {
  if (finished_) return {};
  if (open_)
    if (auto st = end_entry(); !st) return st;
  // Set before the directory goes out, so that start_entry can't put data behind it.
  finished_ = true;
  uint64_t cd_at = out_->pos();
  std::vector<uint8_t> b;
  for (const Entry& e : entries_) {
    b.clear();
    // Follows the local header even if the sizes turned out small, so both headers describe the
    // entry alike.
    bool sizes64 = entry_zip64(e);
    bool off64 = e.header_at >= zip32_max_;
    // Only the values that need it move to the extra field: a small entry far into the archive has
    // 8 bytes for its offset, while one with 64-bit sizes as well has 24, or 28 with tag and
    // length.
    uint16_t extra = uint16_t((sizes64 ? 16 : 0) + (off64 ? 8 : 0));
    put32(b, 0x02014b50);
    put16(b, kMadeBy);
    put16(b, sizes64 || off64 ? kZip64Version : e.opt.method == ZipMethod::Deflate ? 20 : 10);
    put16(b, needs_utf8_flag(e.name) ? 0x0800 : 0);
    put16(b, uint16_t(e.opt.method));
    put16(b, e.opt.dos_time);
    put16(b, e.opt.dos_date);
    put32(b, e.crc);
    put32(b, sizes64 ? 0xFFFFFFFFu : uint32_t(e.csize));
    put32(b, sizes64 ? 0xFFFFFFFFu : uint32_t(e.size));
    put16(b, uint16_t(e.name.size()));
    put16(b, extra ? uint16_t(extra + 4) : 0);
    put16(b, 0);  // comment
    put16(b, 0);  // disk
    put16(b, 0);  // internal attributes
    // The upper half holds the Unix mode: a regular file with 0644 is 0x81A4, stored as
    // 0x81A40000.
    put32(b, uint32_t(S_IFREG | e.opt.unix_mode) << 16);
    put32(b, off64 ? 0xFFFFFFFFu : uint32_t(e.header_at));
    put_bytes(b, e.name);
    if (extra) {
      put16(b, 0x0001);
      put16(b, extra);
      if (sizes64) {
        put64(b, e.size);
        put64(b, e.csize);
      }
      if (off64) put64(b, e.header_at);
    }
    if (auto st = out_->write(b); !st) return st;
  }
  uint64_t cd_size = out_->pos() - cd_at;
  uint64_t count = entries_.size();
  // A count of exactly 65535 needs ZIP64 too, because 0xFFFF is the mark for "look in the ZIP64
  // record".
  bool z64 = count >= 0xFFFF || cd_at >= zip32_max_ || cd_size >= zip32_max_;
  b.clear();
  if (z64) {
    uint64_t eocd64_at = out_->pos();
    put32(b, 0x06064b50);
    // The record's length leaves out its signature and this field: 56 - 12 = 44.
    put64(b, 44);
    put16(b, kMadeBy);
    put16(b, kZip64Version);
    put32(b, 0);
    put32(b, 0);
    put64(b, count);
    put64(b, count);
    put64(b, cd_size);
    put64(b, cd_at);
    // The locator must sit directly before the classic end record, where readers working back from
    // the end of the file look for it; it gives them the offset of the ZIP64 record.
    put32(b, 0x07064b50);
    put32(b, 0);
    put64(b, eocd64_at);
    put32(b, 1);
  }
  put32(b, 0x06054b50);
  put16(b, 0);
  put16(b, 0);
  put16(b, count >= 0xFFFF ? 0xFFFF : uint16_t(count));
  put16(b, count >= 0xFFFF ? 0xFFFF : uint16_t(count));
  // Each field is replaced by all ones on its own, so values that fit stay readable here even when
  // a ZIP64 record is present.
  put32(b, cd_size >= zip32_max_ ? 0xFFFFFFFFu : uint32_t(cd_size));
  put32(b, cd_at >= zip32_max_ ? 0xFFFFFFFFu : uint32_t(cd_at));
  put16(b, 0);
  if (auto st = out_->write(b); !st) return st;
  return out_->close();
}

}  // namespace vel
