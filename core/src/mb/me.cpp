/*
 * Turns the service's user record into Me and its Account entries, and back into JSON text. The
 * readers pull members through RecordReader, which keeps the first error and answers later reads
 * with defaults, so one ok() check at the end decides. Numbers are range-checked before they are
 * narrowed. fetch_me feeds the reply to the same reader, so a failed request and a malformed reply
 * both come back as an error in the Result.
 */
#include "me.h"

#include <fmt/format.h>

#include "json_read.h"
#include "mb_call.h"

namespace vel::mb {

namespace {

using nlohmann::json;

// Reads the members of one record, by name from an object or by position from an array, with the
// same rules either way: required members must be there, present members must have their type.
class RecordReader {
 public:
  // A longer array is refused here; a shorter one fails later, and only if a required member is
  // missing. The reader keeps a reference, so `v` must outlive it.
  RecordReader(const json& v, const char* record, size_t members) : v_(v), record_(record) {
    if (v.is_array()) {
      if (v.size() > members) error_ = fmt::format("{}: mảng có {} phần tử, nhiều hơn {}", record, v.size(), members);
    } else if (!v.is_object()) {
      error_ = fmt::format("{} phải là đối tượng hoặc mảng JSON", record);
    }
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::string text(const char* key, bool required) {
    const json* p = next(key, required);
    if (!p) return {};
    if (!p->is_string()) return bad(key, "phải là chuỗi"), std::string();
    return p->get<std::string>();
  }

  // Absent gives 0, but a present null, negative, floating-point or larger value is an error, so
  // the callers' narrowing casts lose nothing.
  uint64_t number(const char* key, uint64_t max) {
    const json* p = next(key, false);
    if (!p) return 0;
    if (!p->is_number_unsigned() || p->get<uint64_t>() > max)
      return bad(key, fmt::format("phải là số nguyên từ 0 đến {}", max)), 0;
    return p->get<uint64_t>();
  }

  const json* raw(const char* key) { return next(key, false); }
  void bad(const char* key, const std::string& why) {
    if (error_.empty()) error_ = fmt::format("{}: `{}` {}", record_, key, why);
  }

 private:
  // The position advances for objects and after an error too. Calls must follow the array's order:
  // the third call reads element 2, whatever its key.
  const json* next(const char* key, bool required) {
    size_t idx = pos_++;
    if (!error_.empty()) return nullptr;
    const json* p = nullptr;
    if (v_.is_array()) {
      if (idx < v_.size()) p = &v_[idx];
    } else if (auto it = v_.find(key); it != v_.end()) {
      p = &*it;
    }
    if (!p && required) error_ = fmt::format("{}: thiếu trường `{}`", record_, key);
    if (p && vel::json::given_twice(v_, key)) {
      error_ = fmt::format("{}: trường `{}` xuất hiện hai lần", record_, key);
      return nullptr;
    }
    return p;
  }

  const json& v_;
  const char* record_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

Result<Account> read_account(const json& v) {
  RecordReader r(v, "Account", 8);
  Account a;
  a.k = r.text("k", true);
  a.em = r.text("em", true);
  a.dr = uint8_t(r.number("dr", 255));
  a.ph = uint8_t(r.number("ph", 255));
  a.off = uint8_t(r.number("off", 255));
  a.err = r.text("err", false);
  a.lim = uint8_t(r.number("lim", 255));
  a.lnk = uint8_t(r.number("lnk", 255));
  if (!r.ok()) return fail(r.error());
  return a;
}

Result<Me> read_me(const json& v) {
  RecordReader r(v, "Me", 6);
  Me m;
  m.name = r.text("name", true);
  m.email = r.text("email", true);
  m.g = uint8_t(r.number("g", 255));
  // After an earlier error raw() gives null, so the list is skipped and that first error is
  // reported. One bad account refuses the whole record.
  if (const json* acc = r.raw("acc")) {
    if (!acc->is_array()) {
      r.bad("acc", "phải là mảng");
    } else {
      for (const auto& e : *acc) {
        auto a = read_account(e);
        if (!a) return fail(fmt::format("Me: `acc`: {}", a.error().message()));
        m.acc.push_back(std::move(*a));
      }
    }
  }
  m.mx = uint32_t(r.number("mx", 4294967295u));
  m.web = r.text("web", false);
  if (!r.ok()) return fail(r.error());
  return m;
}

nlohmann::ordered_json me_json(const Me& m) {
  nlohmann::ordered_json acc = nlohmann::ordered_json::array();
  for (const auto& a : m.acc) {
    acc.push_back({{"k", a.k}, {"em", a.em}, {"dr", a.dr}, {"ph", a.ph}, {"off", a.off}, {"err", a.err},
                   {"lim", a.lim}, {"lnk", a.lnk}});
  }
  return {{"name", m.name}, {"email", m.email}, {"g", m.g}, {"acc", acc}, {"mx", m.mx}, {"web", m.web}};
}

std::string write_me(const Me& m) {
  // Invalid UTF-8 in a member is written as U+FFFD; the library's default handler would throw
  // here.
  return me_json(m).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Me> fetch_me(ServiceState& state) {
  auto reply = mb_call(state, "velt_me", json::object(), true);
  if (!reply) return std::unexpected(reply.error());
  return read_me(reply->value);
}

}  // namespace vel::mb
