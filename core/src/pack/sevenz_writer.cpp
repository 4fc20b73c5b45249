/*
 * Builds a 7z container around data that is already compressed; nothing here codes a byte. Space
 * for the fixed-size signature header is reserved first, then each entry goes through begin, any
 * number of coded writes, and end, one entry at a time. Sizes, checksums and properties gather in
 * `entries_`, whose order is also the order of the packed streams on disk. Finishing writes that
 * metadata after the data, then goes back to fill in the reserved space, so it must come last.
 */
#include "sevenz_writer.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "zip_writer.h"

namespace vel {

namespace {

constexpr uint8_t kEnd = 0x00, kHeader = 0x01, kMainStreamsInfo = 0x04, kFilesInfo = 0x05, kPackInfo = 0x06,
                  kUnpackInfo = 0x07, kSubStreamsInfo = 0x08, kSize = 0x09, kCRC = 0x0A, kFolder = 0x0B,
                  kCodersUnpackSize = 0x0C, kEmptyStream = 0x0E, kEmptyFile = 0x0F, kName = 0x11, kCTime = 0x12,
                  kATime = 0x13, kMTime = 0x14, kWinAttrib = 0x15;
constexpr uint8_t kMethodCopy = 0x00, kMethodLzma2 = 0x21;
// 8 bytes of signature and version, a 4-byte CRC, then 20 bytes giving the header's offset (8),
// size (8) and CRC (4).
constexpr size_t kSignatureSize = 32;

struct Buf {
  std::vector<uint8_t> b;
  void byte(uint8_t v) { b.push_back(v); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  }
  // The container's variable-length number: leading one bits of the first byte count the extra
  // bytes, which follow little-endian.
  void number(uint64_t v) {
    // Each extra byte sets one more leading bit and leaves the first byte fewer bits for the
    // value's top part. 300 (0x12C) does not fit 7 bits but fits 14: the first byte is 0x80 |
    // 0x01, then 0x2C follows. From 2^56 up the first byte is 0xFF and all 8 value bytes follow.
    uint8_t first = 0, mask = 0x80;
    int i = 0;
    for (; i < 8; ++i) {
      if (v < (uint64_t(1) << (7 * (i + 1)))) {
        first |= uint8_t(v >> (8 * i));
        break;
      }
      first |= mask;
      mask >>= 1;
    }
    byte(first);
    for (; i > 0; --i) {
      byte(uint8_t(v));
      v >>= 8;
    }
  }
  // Packs flags from the high bit down and pads the last byte with zeros: {1, 0, 1} becomes 0xA0.
  // Callers announce the length themselves as (count + 7) / 8, so the two must agree.
  void bools(const std::vector<bool>& v) {
    uint8_t cur = 0, mask = 0x80;
    for (bool x : v) {
      if (x) cur |= mask;
      mask >>= 1;
      if (mask == 0) {
        byte(cur);
        cur = 0;
        mask = 0x80;
      }
    }
    if (mask != 0x80) byte(cur);
  }
};

std::u16string utf16_of(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), size_t(u.length()));
}

}  // namespace

SevenZipMethod sevenz_method(uint32_t level) {
  if (level == 0) return {true, 0};
  return {false, std::min<uint32_t>(level, 9)};
}

// Counts 100 ns ticks from 1601, the constant being the seconds between 1601 and 1970. The Unix
// epoch gives 116444736000000000; earlier than 1601 gives 0, and nanoseconds below 100 are
// dropped.
uint64_t filetime_of(int64_t sec, uint32_t nsec) {
  constexpr int64_t kTo1601 = 11644473600;
  if (sec < -kTo1601) return 0;
  return uint64_t(sec + kTo1601) * 10000000u + nsec / 100;
}

// Picks the smallest encodable size that covers `dict`. Sizes alternate between 2 and 3 times a
// power of two: 4 KiB, 6 KiB, 8 KiB, 12 KiB and so on. 8 MiB is 2 << 22, so it gives 22; anything
// above 3 GiB gives 40.
uint8_t lzma2_dict_prop(uint32_t dict) {
  for (uint8_t p = 0; p < 40; ++p) {
    uint64_t size = uint64_t(2 | (p & 1)) << (p / 2 + 11);
    if (size >= dict) return p;
  }
  return 40;
}

Result<std::unique_ptr<SevenZipWriter>> SevenZipWriter::create(const OutTarget& archive,
                                                               SevenZipMethod method) {
  auto out = OutFile::create(archive, 1 << 20);
  if (!out) return fail(out.error());
  std::unique_ptr<SevenZipWriter> w(new SevenZipWriter(std::move(*out), method));
  // Zeros hold the place of the signature header, so a file abandoned before `finish` is not
  // recognised as a 7z. Packed data starts right behind them.
  uint8_t zero[kSignatureSize] = {};
  if (auto st = w->out_->write(zero, sizeof zero); !st) return fail(st.error());
  return w;
}

SevenZipWriter::SevenZipWriter(std::unique_ptr<OutFile> out, SevenZipMethod method)
    : out_(std::move(out)), method_(method) {}

SevenZipWriter::~SevenZipWriter() = default;

Status SevenZipWriter::begin_entry(const std::string& name, const SevenZipProps& props) {
  if (finished_) return fail("Tệp nén đã đóng");
  if (open_) return fail("Mục trước trong tệp nén chưa đóng");
  // Checked before anything is recorded, so a refused duplicate leaves the writer ready for
  // another entry.
  if (names_.contains(name)) return fail(err_duplicate_entry(name));
  names_.insert(name);
  Entry e;
  e.name = utf16_of(name);
  e.props = props;
  entries_.push_back(std::move(e));
  open_ = true;
  return {};
}

Status SevenZipWriter::write_coded(const void* data, size_t n) {
  if (!open_) return fail("Chưa mở mục nào trong tệp nén");
  if (n == 0) return {};
  if (auto st = out_->write(data, n); !st) return st;
  // Counted only once the write succeeds; readers locate each stream by adding up these packed
  // sizes.
  entries_.back().packed += n;
  return {};
}

Status SevenZipWriter::end_entry(uint64_t size, uint32_t crc) {
  if (!open_) return fail("Chưa mở mục nào trong tệp nén");
  open_ = false;
  Entry& e = entries_.back();
  // A stream the headers do not list would shift every later one.
  if (size == 0 && e.packed != 0) return fail("Mục rỗng không được có dữ liệu nén");
  e.size = size;
  e.crc = crc;
  return {};
}

std::vector<uint8_t> SevenZipWriter::header() const {
  Buf h;
  h.byte(kHeader);
  // Entries without content have no packed stream, so they are left out of the stream sections and
  // appear only in the file list.
  std::vector<const Entry*> streams;
  for (const Entry& e : entries_)
    if (e.size > 0) streams.push_back(&e);
  if (!streams.empty()) {
    h.byte(kMainStreamsInfo);
    h.byte(kPackInfo);
    // The first stream's position, counted from the end of the signature header.
    h.number(0);
    h.number(streams.size());
    h.byte(kSize);
    for (const Entry* e : streams) h.number(e->packed);
    h.byte(kEnd);

    h.byte(kUnpackInfo);
    h.byte(kFolder);
    h.number(streams.size());
    h.byte(0);  // folders follow here, not in another stream
    uint8_t dict_prop = 0;
    if (!method_.copy) {
      lzma_options_lzma opt;
      // Announces the preset's full dictionary for every folder. A stream coded with a smaller one
      // still decodes, but one coded with a larger one might not.
      lzma_lzma_preset(&opt, method_.preset);
      dict_prop = lzma2_dict_prop(opt.dict_size);
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      h.number(1);  // one coder, one stream in and out
      if (method_.copy) {
        h.byte(0x01);
        h.byte(kMethodCopy);
      } else {
        h.byte(0x01 | 0x20);  // one id byte, properties follow
        h.byte(kMethodLzma2);
        h.number(1);
        h.byte(dict_prop);
      }
    }
    h.byte(kCodersUnpackSize);
    for (const Entry* e : streams) h.number(e->size);
    h.byte(kEnd);

    // No stream counts are written, which means one file per folder, so the CRCs below pair with
    // the folders in order.
    h.byte(kSubStreamsInfo);
    h.byte(kCRC);
    h.byte(1);  // all defined
    for (const Entry* e : streams) h.u32(e->crc);
    h.byte(kEnd);
    h.byte(kEnd);
  }

  const size_t n = entries_.size();
  if (n > 0) {
    h.byte(kFilesInfo);
    h.number(n);
    std::vector<bool> empty(n);
    size_t empties = 0;
    // Flags every entry, since readers hand out streams in order to the unflagged ones. The second
    // vector covers only the flagged: 10 entries with 3 empty take 2 bytes here and 1 there.
    for (size_t i = 0; i < n; ++i) empties += (empty[i] = entries_[i].size == 0);
    if (empties > 0) {
      h.byte(kEmptyStream);
      h.number((n + 7) / 8);
      h.bools(empty);
      // Every empty stream is a file, none a folder.
      h.byte(kEmptyFile);
      h.number((empties + 7) / 8);
      h.bools(std::vector<bool>(empties, true));
    }
    // Starts at 1 for the zero byte written ahead of the names. Each name takes two bytes per
    // UTF-16 unit plus a two-byte terminator, so "ab" alone makes 7.
    uint64_t names_size = 1;
    for (const Entry& e : entries_) names_size += (e.name.size() + 1) * 2;
    h.byte(kName);
    h.number(names_size);
    h.byte(0);
    for (const Entry& e : entries_) {
      for (char16_t c : e.name) {
        h.byte(uint8_t(c));
        h.byte(uint8_t(c >> 8));
      }
      h.byte(0);
      h.byte(0);
    }
    // Writes one optional property for all entries, or nothing when no entry has it. The size must
    // match what follows: values, the bit vector when some are missing, and 2 for the two flag
    // bytes. With 8-byte times on 4 of 10 entries it is 32 + 2 + 2 = 36. `put` must write exactly
    // `item_size` bytes.
    auto defined_vector = [&](uint8_t id, size_t item_size, auto get, auto put) {
      std::vector<bool> defs(n);
      size_t count = 0;
      for (size_t i = 0; i < n; ++i) count += (defs[i] = get(entries_[i]).has_value());
      if (count == 0) return;
      bool all = count == n;
      h.byte(id);
      h.number(count * item_size + (all ? 0 : (n + 7) / 8) + 2);
      h.byte(all ? 1 : 0);
      if (!all) h.bools(defs);
      h.byte(0);  // values follow here
      for (const Entry& e : entries_)
        if (auto v = get(e)) put(*v);
    };
    auto put64 = [&](uint64_t v) { h.u64(v); };
    defined_vector(kCTime, 8, [](const Entry& e) { return e.props.ctime; }, put64);
    defined_vector(kATime, 8, [](const Entry& e) { return e.props.atime; }, put64);
    defined_vector(kMTime, 8, [](const Entry& e) { return e.props.mtime; }, put64);
    defined_vector(kWinAttrib, 4, [](const Entry& e) { return e.props.attrib; }, [&](uint32_t v) { h.u32(v); });
    h.byte(kEnd);
  }
  h.byte(kEnd);
  return std::move(h.b);
}

Status SevenZipWriter::finish() {
  if (finished_) return {};
  if (open_) return fail("Mục cuối trong tệp nén chưa đóng");
  finished_ = true;
  // Taken before the header is written, as this is where it will start. The stored offset leaves
  // out the signature header: position 1032 is stored as 1000.
  uint64_t header_at = out_->pos();
  std::vector<uint8_t> hdr;
  // An archive without entries is the signature header alone, as other writers make it.
  if (!entries_.empty()) hdr = header();
  if (auto st = out_->write(hdr); !st) return st;
  Buf start;
  start.u64(hdr.empty() ? 0 : header_at - kSignatureSize);
  start.u64(hdr.size());
  start.u32(uint32_t(crc32_z(0, hdr.data(), hdr.size())));
  Buf sig;
  static constexpr uint8_t kSignature[8] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04};
  for (uint8_t c : kSignature) sig.byte(c);
  // Covers the 20 bytes of offset, size and header CRC, so it can only be computed once they are
  // final.
  sig.u32(uint32_t(crc32_z(0, start.b.data(), start.b.size())));
  sig.b.insert(sig.b.end(), start.b.begin(), start.b.end());
  if (auto st = out_->patch(0, sig.b.data(), sig.b.size()); !st) return st;
  // Closing flushes what is still buffered, so its status has to be returned: a full disk may show
  // up only here.
  return out_->close();
}

}  // namespace vel
