#pragma once
// The order of every listing the page shows, local or Drive: folders first, then by the name's
// full lower case (lower_full) compared as UTF-8 bytes, so "Ảnh" comes after "Zoo"; entries equal
// under both keep the order in which they came.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "text.h"

namespace vel {

template <class T, class IsDir, class Name>
void sort_listing(std::vector<T>& v, IsDir is_dir, Name name) {
  // Each key computed once: lower-casing through ICU costs more than the comparisons.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) keys.emplace_back(lower_full(name(v[i])), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool da = is_dir(v[a.second]), db = is_dir(v[b.second]);
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<T> sorted;
  sorted.reserve(v.size());
  for (const auto& k : keys) sorted.push_back(std::move(v[k.second]));
  v = std::move(sorted);
}

}  // namespace vel
