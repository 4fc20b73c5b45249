#include "lzma2_stored.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace vel {

namespace {

constexpr size_t kWindow = 64 * 1024;
constexpr size_t kChunk = 64 * 1024;  // the most one uncompressed chunk holds

// Bits a static model of these counts needs for its symbols. The plain estimate finds structure in
// any finite sample of noise (it is short by about half a bit per used symbol); the correction
// adds that back, so a small sample of noise does not look compressible.
double model_bits(const uint32_t* counts, size_t symbols) {
  uint64_t total = 0;
  uint32_t used = 0;
  for (size_t i = 0; i < symbols; ++i)
    if (counts[i]) total += counts[i], ++used;
  if (total == 0) return 0;
  double bits = 0;
  for (size_t i = 0; i < symbols; ++i)
    if (counts[i]) bits -= double(counts[i]) * std::log2(double(counts[i]) / double(total));
  return bits + double(used - 1) / (2 * std::numbers::ln2);
}

// What LZMA could save on literals, window by window: the bits a static model of the bytes would
// save (byte frequencies, and each byte after the top three bits of the one before, which is how
// LZMA picks a literal's model), less what LZMA's adaptive coding of each bit and its flag before
// every literal cost. That cost is about 1.4 % on bytes as even as noise (measured: a mixture that
// a static model shrinks by 1.3 % comes out of LZMA no smaller); 1 % is counted here, to stay on
// the safe side. A window is what LZMA2 decides on, chunk by chunk: a window of text inside
// dense bytes still counts in full.
double literal_gain_bits(const uint8_t* p, size_t n) {
  double gain = 0;
  uint8_t prev = 0;
  std::vector<uint32_t> h1(8 * 256);
  for (size_t at = 0; at < n; at += kWindow) {
    std::array<uint32_t, 256> h0{};
    std::fill(h1.begin(), h1.end(), 0);
    const size_t end = std::min(n, at + kWindow);
    for (size_t i = at; i < end; ++i) {
      h0[p[i]]++;
      h1[(prev >> 5) * 256 + p[i]]++;
      prev = p[i];
    }
    double bits1 = 0;
    for (size_t c = 0; c < 8; ++c) bits1 += model_bits(h1.data() + c * 256, 256);
    const double plain = 8.0 * double(end - at);
    const double saved = plain - std::min(model_bits(h0.data(), h0.size()), bits1);
    gain += std::max(0.0, saved - plain / 100);
  }
  return gain;
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes the block repeats from earlier in itself (a file inside twice, a run of one byte). Only
// positions whose 8 bytes hash to one value in 32 are remembered, so the same spots are picked in
// both copies of a repeated stretch; a stretch of a few hundred bytes holds such a spot almost
// surely, and every match is followed to its end.
uint64_t repeated_bytes(const uint8_t* p, size_t n) {
  if (n < 16) return 0;
  const size_t slots = std::bit_ceil(std::max<size_t>(n / 8, 1024));
  const size_t mask = slots - 1;
  std::vector<uint32_t> seen(slots);  // position + 1 of a remembered spot, 0 when free
  uint64_t repeated = 0;
  size_t remembered = 0;
  for (size_t i = 0; i + 8 <= n; ++i) {
    const uint64_t v = load64(p + i);
    const uint64_t h = v * 0x9E3779B97F4A7C15ull;
    if ((h >> 59) != 0) continue;
    size_t slot = size_t(h >> 20) & mask;
    size_t from = 0;
    for (; seen[slot]; slot = (slot + 1) & mask) {
      if (load64(p + seen[slot] - 1) == v) {
        from = seen[slot];
        break;
      }
    }
    if (from) {
      const size_t j = from - 1;
      size_t len = 8;
      while (i + len < n && p[j + len] == p[i + len]) ++len;
      repeated += len;
      i += len - 1;
      continue;
    }
    if (remembered * 2 >= slots) continue;  // full enough: probing stays short
    seen[slot] = uint32_t(i + 1);
    ++remembered;
  }
  return repeated;
}

}  // namespace

bool lzma2_gain_unlikely(const uint8_t* p, size_t n) {
  if (n == 0) return false;
  const double gain = 8.0 * double(repeated_bytes(p, n)) + literal_gain_bits(p, n);
  return gain < 8.0 * double(n) / 256;
}

void append_lzma2_stored(RawBuf& out, const uint8_t* p, size_t n) {
  out.make_room(n + (n / kChunk + 1) * 3 + 1);
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t len = std::min(kChunk, n - at);
    const uint8_t head[3] = {uint8_t(at == 0 ? 0x01 : 0x02), uint8_t((len - 1) >> 8), uint8_t(len - 1)};
    out.append(head, sizeof head);
    out.append(p + at, len);
  }
  static constexpr uint8_t kEnd = 0x00;
  out.append(&kEnd, 1);
}

}  // namespace vel
