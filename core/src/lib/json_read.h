#pragma once
// Strict reading of JSON records: a known key with the wrong type or given twice fails the
// record; unknown keys are skipped; missing keys take defaults (or fail when required).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace vel::json {

using nlohmann::json;

// Parses text, refusing a key given twice inside any one object and any text after the value.
Result<json> parse_strict(std::string_view text);

// Parses one JSON value as a peer sends it (blanks around it allowed; nothing for anything else):
// a key given twice inside an object keeps its last value and is noted in that object, so that a
// record reader refuses a doubled member it knows and skips one it ignores (`given_twice`).
std::optional<json> parse_noting_doubles(std::string_view text);
// Whether `key` came twice in this object of a parse_noting_doubles result.
bool given_twice(const json& object, std::string_view key);

// Reader of one object. Each getter records the first problem; ok() tells whether all went well.
class ObjectReader {
 public:
  ObjectReader(const json& v, std::string record);
  bool ok() const { return !error_; }
  const Error& error() const { return *error_; }
  Status status() const;

  std::string str(const char* key, bool required = false, std::string def = {});
  std::optional<std::string> opt_str(const char* key);
  bool boolean(const char* key, bool required = false, bool def = false);
  uint64_t u64(const char* key, bool required = false, uint64_t def = 0);
  uint32_t u32(const char* key, bool required = false, uint32_t def = 0);
  int64_t i64(const char* key, bool required = false, int64_t def = 0);
  const json* raw(const char* key, bool required = false);

  void fail(std::string message);

 private:
  const json* get(const char* key, bool required);
  const json& v_;
  std::string record_;
  std::optional<Error> error_;
};

// A JSON integer of at least 0 (never a fraction, whatever its value).
bool is_non_negative_integer(const json& v);

}  // namespace vel::json
