#pragma once
// Incompressible test data: `size` bytes of a pseudo-random sequence fixed by `seed`, written a
// MiB at a time so large files cost no memory.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace vel::test {

inline void write_random_file(const std::filesystem::path& p, uint64_t size, uint64_t seed) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(1 << 17);
  for (uint64_t left = size; left > 0;) {
    for (auto& w : buf) w = rng();
    size_t n = size_t(std::min<uint64_t>(left, buf.size() * 8));
    out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(n));
    left -= n;
  }
}

}  // namespace vel::test
