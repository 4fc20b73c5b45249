/*
 * Parses JSON text while watching for repeated keys, then reads typed fields out of one object at
 * a time. Both parsers give nlohmann's parser a callback that keeps a stack with one entry per
 * open object: the strict one stops at the first repeat, the other writes the repeats into the
 * object itself, where given_twice finds them. The getters of ObjectReader look their key up
 * through get, which returns nothing once an error is held, so a caller can read a whole record in
 * a row and check for failure once at the end.
 */
#include "json_read.h"

#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace vel::json {

namespace {
struct DuplicateKey {
  std::string key;
};
}  // namespace

Result<json> parse_strict(std::string_view text) {
  // One set per object still open, innermost last, so the same name in a parent and its child, as
  // in {"a":{"a":1}}, is no repeat.
  std::vector<std::set<std::string>> seen;
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        // Throwing ends the parse at once; returning false from the callback would only drop the
        // element and go on.
        if (!seen.empty() && !seen.back().insert(k).second) throw DuplicateKey{k};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const DuplicateKey& d) {
    return fail(fmt::format("Khoá \"{}\" xuất hiện hai lần", d.key));
  } catch (const std::exception& e) {
    return fail(fmt::format("JSON không hợp lệ: {}", e.what()));
  }
}

namespace {
// Where an object keeps the names of its doubled keys: no record knows it, so every reader skips it.
constexpr const char* kDoubledKeys = "\x01doubled";
}  // namespace

std::optional<json> parse_noting_doubles(std::string_view text) {
  struct Open {
    std::set<std::string> seen;
    std::vector<std::string> doubled;
  };
  std::vector<Open> open;
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) {
          // When the object ends, `parsed` is the finished object, so a member added here stays in
          // the result. {"a":1,"a":2,"a":3} ends as a = 3 with the list ["a","a"].
          if (!open.back().doubled.empty() && parsed.is_object()) parsed[kDoubledKeys] = open.back().doubled;
          open.pop_back();
        }
        break;
      case json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (!open.empty() && !open.back().seen.insert(k).second) open.back().doubled.push_back(k);
        break;
      }
      default:
        break;
    }
    return true;
  };
  // The last argument turns exceptions off: bad text gives a discarded value instead of a throw.
  json v = json::parse(text.begin(), text.end(), cb, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool given_twice(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(kDoubledKeys);
  if (it == object.end() || !it->is_array()) return false;
  for (const auto& k : *it)
    if (k.is_string() && k.get_ref<const std::string&>() == key) return true;
  return false;
}

// The parser stores integers of 0 and up as unsigned, but a value built in code from a signed int
// stays signed, hence the second test. 2.0 is a float and is refused.
bool is_non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// Only a reference to `v` is kept, so the value must outlive the reader. For a non-object the
// error is set here, which keeps get from ever calling find on it.
ObjectReader::ObjectReader(const json& v, std::string record) : v_(v), record_(std::move(record)) {
  if (!v_.is_object()) fail(fmt::format("{} phải là một đối tượng JSON", record_));
}

Status ObjectReader::status() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

void ObjectReader::fail(std::string message) {
  // Later problems are dropped, so the message names the first one met in reading order.
  if (!error_) error_ = Error(std::move(message));
}

// Null means either that the key is absent or that an error is already held; the typed getters
// answer both with their default. A key whose value is JSON null counts as present, so str refuses
// it while opt_str reads it as nothing.
const json* ObjectReader::get(const char* key, bool required) {
  if (error_) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end()) {
    if (required) fail(fmt::format("{}: thiếu trường `{}`", record_, key));
    return nullptr;
  }
  return &*it;
}

std::string ObjectReader::str(const char* key, bool required, std::string def) {
  const json* p = get(key, required);
  if (!p) return def;
  if (!p->is_string()) {
    fail(fmt::format("{}: `{}` phải là chuỗi", record_, key));
    return def;
  }
  return p->get<std::string>();
}

std::optional<std::string> ObjectReader::opt_str(const char* key) {
  const json* p = get(key, false);
  if (!p || p->is_null()) return std::nullopt;
  if (!p->is_string()) {
    fail(fmt::format("{}: `{}` phải là chuỗi", record_, key));
    return std::nullopt;
  }
  return p->get<std::string>();
}

bool ObjectReader::boolean(const char* key, bool required, bool def) {
  const json* p = get(key, required);
  if (!p) return def;
  if (!p->is_boolean()) {
    fail(fmt::format("{}: `{}` phải là true hoặc false", record_, key));
    return def;
  }
  return p->get<bool>();
}

uint64_t ObjectReader::u64(const char* key, bool required, uint64_t def) {
  const json* p = get(key, required);
  if (!p) return def;
  if (!is_non_negative_integer(*p)) {
    fail(fmt::format("{}: `{}` phải là số nguyên không âm", record_, key));
    return def;
  }
  return p->get<uint64_t>();
}

uint32_t ObjectReader::u32(const char* key, bool required, uint32_t def) {
  const json* p = get(key, required);
  if (!p) return def;
  // The range is tested at 64 bits, before narrowing: 4294967296 would otherwise become 0.
  if (!is_non_negative_integer(*p) || p->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    fail(fmt::format("{}: `{}` phải là số nguyên không âm 32 bit", record_, key));
    return def;
  }
  return uint32_t(p->get<uint64_t>());
}

int64_t ObjectReader::i64(const char* key, bool required, int64_t def) {
  const json* p = get(key, required);
  if (!p) return def;
  // is_number_integer is true for unsigned values too, so those above 9223372036854775807 are
  // refused here; the conversion would turn them negative.
  bool ok = p->is_number_integer() &&
            (!p->is_number_unsigned() || p->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()));
  if (!ok) {
    fail(fmt::format("{}: `{}` phải là số nguyên", record_, key));
    return def;
  }
  return p->get<int64_t>();
}

// The pointer leads into the value the reader was built on and lives no longer than it.
const json* ObjectReader::raw(const char* key, bool required) { return get(key, required); }

}  // namespace vel::json
