/*
 * Converts sync pairs between JSON and Pair. A pair may come as an object or as a positional
 * array; the array is first rewritten as an object, so both forms pass the same checks. A list is
 * read through parse_strict and then pair by pair, and the first failure discards the whole list.
 */
#include "pair.h"

#include <fmt/format.h>

#include "json_read.h"

namespace vel {

namespace {
// The order gives each value's position in the array form, so moving a name changes what such
// arrays mean.
constexpr const char* kPairKeys[] = {"id", "name", "local", "dest", "mode", "del", "every", "on", "last", "msg"};
constexpr size_t kPairRequired = 5;
}  // namespace

Result<Pair> read_pair(const nlohmann::json& v) {
  // The array's size is also the index of the first missing key: three values report `dest`.
  if (v.is_array()) {
    // The positional form: the first five values required, the rest may be left off the end.
    if (v.size() < kPairRequired) return fail(fmt::format("pair: thiếu trường `{}`", kPairKeys[v.size()]));
    if (v.size() > std::size(kPairKeys)) return fail("pair: nhiều hơn 10 giá trị");
    nlohmann::json obj = nlohmann::json::object();
    for (size_t i = 0; i < v.size(); ++i) obj[kPairKeys[i]] = v[i];
    return read_pair(obj);
  }
  json::ObjectReader r(v, "pair");
  Pair p;
  p.id = r.str("id", true);
  p.name = r.str("name", true);
  p.local = r.str("local", true);
  // Null when the key is missing or an earlier field failed, so it is dereferenced only after the
  // ok() check.
  const nlohmann::json* d = r.raw("dest", true);
  p.mode = r.str("mode", true);
  p.del = r.boolean("del");
  p.every = r.u32("every");
  p.on = r.boolean("on", false, true);
  p.last = r.i64("last");
  p.msg = r.str("msg");
  if (!r.ok()) return fail(r.error());
  auto dest = read_dest(*d);
  if (!dest) return fail(dest.error());
  p.dest = std::move(*dest);
  return p;
}

Result<std::vector<Pair>> read_pairs_text(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return fail(v.error());
  if (!v->is_array()) return fail("sync.json phải là một mảng");
  std::vector<Pair> out;
  for (const auto& e : *v) {
    auto p = read_pair(e);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// ordered_json keeps the order of insertion, so these lines set the order of keys in the written
// text.
nlohmann::ordered_json pair_json(const Pair& p) {
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["local"] = p.local;
  j["dest"] = dest_json(p.dest);
  j["mode"] = p.mode;
  j["del"] = p.del;
  j["every"] = p.every;
  j["on"] = p.on;
  j["last"] = p.last;
  j["msg"] = p.msg;
  return j;
}

std::string write_pairs_pretty(const std::vector<Pair>& pairs) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& p : pairs) arr.push_back(pair_json(p));
  // Invalid UTF-8 in a string is written as the replacement character; the default handler would
  // throw.
  return arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vel
