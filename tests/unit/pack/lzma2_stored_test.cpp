// Blocks stored as LZMA2 uncompressed chunks: which bytes the quick look lets through, that storing
// them never costs more than the little the coder would have saved, and that stored and coded
// pieces joined into one stream decode back.
#include <lzma.h>

#include <gtest/gtest.h>

#include "lzma2_stored.h"
#include "pack_test_util.h"

namespace vel {
namespace {

std::string lzma2_coded(const std::string& in, uint32_t preset) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, preset);
  lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(lzma_block_buffer_bound(in.size()), '\0');
  size_t pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(f, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                   reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

std::string stored(const std::string& in) {
  RawBuf b;
  append_lzma2_stored(b, reinterpret_cast<const uint8_t*>(in.data()), in.size());
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The whole stream must decode, up to its end marker and no further.
std::optional<std::string> lzma2_decoded(const std::string& in) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 5);
  lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, f) != LZMA_OK) return std::nullopt;
  std::string out(16u << 20, '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(in.data());
  s.avail_in = in.size();
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  lzma_ret rc = lzma_code(&s, LZMA_FINISH);
  out.resize(out.size() - s.avail_out);
  const bool whole = s.avail_in == 0;
  lzma_end(&s);
  if (rc != LZMA_STREAM_END || !whole) return std::nullopt;
  return out;
}

// Noise with a share of its bytes drawn from 16 values: as skewed as photos and videos are, or more.
std::string skewed(size_t n, double share) {
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> u;
  std::string s(n, '\0');
  for (auto& c : s) c = char(u(g) < share ? g() % 16 : g());
  return s;
}

bool gain_unlikely(const std::string& s) {
  return lzma2_gain_unlikely(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(StoredLzma2, OnlyBytesTheCoderCannotShrinkAreStored) {
  const std::string noise = test::random_bytes(1u << 20, 3);
  std::string twice_each, seven_bits, zeros_inside = noise, text_inside = noise;
  for (size_t i = 0; i < noise.size() / 2; ++i) twice_each += std::string(2, noise[i]);
  for (char c : noise) seven_bits += char(c & 0x7F);
  std::fill_n(zeros_inside.begin() + 300000, 16384, '\0');
  const std::string text = test::text_bytes(400);
  text_inside.replace(500000, text.size(), text);
  struct Case {
    const char* what;
    std::string bytes;
    bool store;
  } cases[] = {
      {"noise", noise, true},
      {"noise, 8 KiB", noise.substr(0, 8192), true},
      {"noise, 4 MiB", test::random_bytes(4u << 20, 9), true},
      {"noise a static model shrinks by 0.7 %", skewed(1u << 20, 0.08), true},
      {"noise a static model shrinks by 3 %", skewed(1u << 20, 0.2), false},
      {"text", test::text_bytes(20000), false},
      {"noise twice", noise.substr(0, 512 * 1024) + noise.substr(0, 512 * 1024), false},
      {"each byte twice", twice_each, false},
      {"seven bits a byte", seven_bits, false},
      {"16 KiB of zeros inside noise", zeros_inside, false},
      {"text inside noise", text_inside, false},
      {"a few bytes", "abc", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(gain_unlikely(c.bytes), c.store);
    // What is stored would not have become noticeably smaller through the coder.
    if (c.store) {
      EXPECT_GE(lzma2_coded(c.bytes, 5).size() * 256, c.bytes.size() * 255);
    }
  }
}

TEST(StoredLzma2, StoredAndCodedPiecesJoinIntoOneStream) {
  const std::string a = test::random_bytes(3 * 65536 + 1, 1), b = test::text_bytes(5000), c = test::random_bytes(70000, 2);
  // Every piece starts with a dictionary reset; the pieces lose their end markers but the last.
  auto open = [](std::string s) { return s.substr(0, s.size() - 1); };
  EXPECT_EQ(lzma2_decoded(stored(a)), a);
  EXPECT_EQ(lzma2_decoded(stored("")), "");
  EXPECT_EQ(lzma2_decoded(open(stored(a)) + open(lzma2_coded(b, 1)) + stored(c)), a + b + c);
  EXPECT_EQ(lzma2_decoded(open(lzma2_coded(b, 1)) + open(stored(c)) + lzma2_coded(b, 1)), b + c + b);
  // Chunks hold at most 64 KiB: three bytes of header per chunk and the end marker.
  EXPECT_EQ(stored(a).size(), a.size() + 4 * 3 + 1);
}

}  // namespace
}  // namespace vel
