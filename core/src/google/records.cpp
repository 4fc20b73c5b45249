/*
 * Turns JSON values from Google into plain records and turns records back into JSON. Each reader
 * fills a local record through a table of members that one shared routine walks, so the checks on
 * missing, repeated and wrongly typed members are the same for items, permissions and albums. The
 * writers go the other way with a fixed member order, and item lists also have a direct text
 * writer that must agree with the record-by-record one. The rest picks out Google types that
 * cannot be transferred and sorts listings.
 */
#include "records.h"

#include <array>
#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "json_read.h"
#include "listing_order.h"
#include "text.h"

namespace vel::google {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

uint64_t lenient_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // is_number_integer is also true for unsigned values, so the unsigned test has to come first: a
  // number above INT64_MAX would not survive the int64_t read here.
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    return n >= 0 ? static_cast<uint64_t>(n) : 0;
  }
  if (!v.is_string()) return 0;
  const std::string& s = v.get_ref<const std::string&>();
  size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
  // Catches both the empty text and a lone "+", which hold no digit.
  if (i == s.size()) return 0;
  uint64_t out = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With out =
    // 1844674407370955161, a next digit of 5 still fits and gives UINT64_MAX, while 6 lowers the
    // limit to 1844674407370955160 and the result is 0.
    if (out > (UINT64_MAX - d) / 10) return 0;
    out = out * 10 + d;
  }
  return out;
}

namespace {

// One member of a record: its name, whether it must be there, and how to read a present value
// (false: wrong type).
struct Member {
  const char* name;
  bool required;
  // The readers capture the record being filled by reference, so a member table must not outlive
  // that record.
  std::function<bool(const json&)> read;
};

bool text_into(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool bool_into(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Walks the table, not the JSON, so object members the table does not name are ignored, and the
// first failure in table order is the one reported. Values read before a failure stay in the
// caller's record, which the callers then drop.
Status read_members(const json& v, const char* record, const std::vector<Member>& members) {
  auto wrong_type = [&](const Member& m, const json& val) {
    return fail(fmt::format("invalid type: {}, expected {} for field `{}`", val.type_name(), record, m.name));
  };
  if (v.is_object()) {
    for (const auto& m : members) {
      auto it = v.find(m.name);
      if (it == v.end()) {
        if (m.required) return fail(fmt::format("missing field `{}`", m.name));
        continue;
      }
      if (vel::json::given_twice(v, m.name)) return fail(fmt::format("duplicate field `{}`", m.name));
      // A null counts as present: for an optional text or boolean member it fails the record,
      // where leaving the member out would keep the default.
      if (!m.read(*it)) return wrong_type(m, *it);
    }
    return {};
  }
  if (v.is_array()) {
    // By position, only trailing optional members may be left out. For an Item, ["a","b"] sets id
    // and name and keeps the other defaults, ["a"] fails for want of a name, and a tenth element
    // fails.
    if (v.size() > members.size())
      return fail(fmt::format("invalid length {}, expected {} with {} elements", v.size(), record, members.size()));
    for (size_t i = 0; i < members.size(); ++i) {
      if (i >= v.size()) {
        if (members[i].required) return fail(fmt::format("invalid length {}, expected {}", v.size(), record));
        continue;
      }
      if (!members[i].read(v[i])) return wrong_type(members[i], v[i]);
    }
    return {};
  }
  return fail(fmt::format("invalid type: {}, expected {}", v.type_name(), record));
}

}  // namespace

// The order of this table is also the order of the array form, so moving a row changes which
// element fills which member. The size reader accepts every value, so an odd size becomes 0 and
// does not lose the item.
Result<Item> read_item(const json& v) {
  Item it;
  std::vector<Member> m = {
      {"id", true, [&](const json& x) { return text_into(x, it.id); }},
      {"name", true, [&](const json& x) { return text_into(x, it.name); }},
      {"mimeType", false, [&](const json& x) { return text_into(x, it.mimeType); }},
      {"size", false, [&](const json& x) { it.size = lenient_u64(x); return true; }},
      {"modifiedTime", false, [&](const json& x) { return text_into(x, it.modifiedTime); }},
      {"md5Checksum", false, [&](const json& x) { return text_into(x, it.md5Checksum); }},
      {"starred", false, [&](const json& x) { return bool_into(x, it.starred); }},
      {"shared", false, [&](const json& x) { return bool_into(x, it.shared); }},
      {"webViewLink", false, [&](const json& x) { return text_into(x, it.webViewLink); }},
  };
  if (auto st = read_members(v, "struct Item", m); !st) return std::unexpected(st.error());
  return it;
}

Result<Perm> read_perm(const json& v) {
  Perm p;
  std::vector<Member> m = {
      {"id", true, [&](const json& x) { return text_into(x, p.id); }},
      {"type", false, [&](const json& x) { return text_into(x, p.type); }},
      {"role", false, [&](const json& x) { return text_into(x, p.role); }},
      {"emailAddress", false, [&](const json& x) { return text_into(x, p.emailAddress); }},
      {"displayName", false, [&](const json& x) { return text_into(x, p.displayName); }},
      {"domain", false, [&](const json& x) { return text_into(x, p.domain); }},
  };
  if (auto st = read_members(v, "struct Perm", m); !st) return std::unexpected(st.error());
  return p;
}

Result<Album> read_album(const json& v) {
  Album a;
  std::vector<Member> m = {
      {"id", true, [&](const json& x) { return text_into(x, a.id); }},
      {"title", false, [&](const json& x) { return text_into(x, a.title); }},
      {"mediaItemsCount", false, [&](const json& x) { a.mediaItemsCount = lenient_u64(x); return true; }},
  };
  // Albums come only as objects from Google.
  if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected struct Album", v.type_name()));
  if (auto st = read_members(v, "struct Album", m); !st) return std::unexpected(st.error());
  return a;
}

// One malformed permission does not cost the others, and a value that is no array gives an empty
// list, so the caller cannot tell bad input from no permissions.
std::vector<Perm> read_perm_list(const json& arr) {
  std::vector<Perm> out;
  if (!arr.is_array()) return out;
  for (const auto& e : arr)
    if (auto p = read_perm(e)) out.push_back(std::move(*p));
  return out;
}

// ordered_json keeps insertion order. A member added, renamed or moved here needs the same change
// in items_json_text, which spells the names out by hand.
ojson item_json(const Item& i) {
  ojson j;
  j["id"] = i.id;
  j["name"] = i.name;
  j["mimeType"] = i.mimeType;
  j["size"] = i.size;
  j["modifiedTime"] = i.modifiedTime;
  j["md5Checksum"] = i.md5Checksum;
  j["starred"] = i.starred;
  j["shared"] = i.shared;
  j["webViewLink"] = i.webViewLink;
  return j;
}

namespace {

// A JSON string as nlohmann's dump writes it; a byte that is not UTF-8 becomes U+FFFD (a parsed
// reply never holds one).
void append_json_string(std::string& out, const std::string& raw) {
  // Declared outside the branch because s may point to it until the end of the function.
  std::string mended;
  const std::string* s = &raw;
  if (!is_valid_utf8(raw)) s = &(mended = display_utf8(raw));
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t from = 0;
  for (size_t i = 0; i < s->size(); ++i) {
    const auto c = static_cast<unsigned char>((*s)[i]);
    // Bytes that need no escape are left to be copied as a run. For ab"c, the quote at index 2
    // flushes ab, writes the escape and moves from to 3; the append after the loop adds c.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(*s, from, i - from);
    from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(e, 6);
      }
    }
  }
  out.append(*s, from, std::string::npos);
  out += '"';
}

}  // namespace

std::string items_json_text(const std::vector<Item>& items) {
  std::string out = "[";
  out.reserve(items.size() * 256);
  for (const auto& i : items) {
    // Anything beyond the opening bracket means a record was already written, so no comma follows
    // the bracket and an empty list gives [].
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    append_json_string(out, i.id);
    out += ",\"name\":";
    append_json_string(out, i.name);
    out += ",\"mimeType\":";
    append_json_string(out, i.mimeType);
    out += ",\"size\":" + std::to_string(i.size) + ",\"modifiedTime\":";
    append_json_string(out, i.modifiedTime);
    out += ",\"md5Checksum\":";
    append_json_string(out, i.md5Checksum);
    out += i.starred ? ",\"starred\":true" : ",\"starred\":false";
    out += i.shared ? ",\"shared\":true" : ",\"shared\":false";
    out += ",\"webViewLink\":";
    append_json_string(out, i.webViewLink);
    out += '}';
  }
  out += ']';
  return out;
}

ojson perm_json(const Perm& p) {
  ojson j;
  j["id"] = p.id;
  j["type"] = p.type;
  j["role"] = p.role;
  j["emailAddress"] = p.emailAddress;
  j["displayName"] = p.displayName;
  j["domain"] = p.domain;
  return j;
}

ojson album_json(const Album& a) {
  ojson j;
  j["id"] = a.id;
  j["title"] = a.title;
  j["mediaItemsCount"] = a.mediaItemsCount;
  return j;
}

ojson share_info_json(const ShareInfo& s) {
  ojson j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["link"] = s.link;
  j["anyone"] = s.anyone;
  j["restrict"] = s.restrict;
  j["can_share"] = s.can_share;
  ojson perms = ojson::array();
  for (const auto& p : s.perms) perms.push_back(perm_json(p));
  j["perms"] = std::move(perms);
  return j;
}

bool is_unsupported_google_type(std::string_view mime) {
  constexpr std::string_view prefix = "application/vnd.google-apps.";
  // substr clamps its length, so a type shorter than the prefix compares unequal and does not
  // throw. Ordinary types such as application/pdf leave here as supported.
  if (mime.substr(0, prefix.size()) != prefix) return false;
  static constexpr std::array<std::string_view, 5> ok = {
      "application/vnd.google-apps.folder", "application/vnd.google-apps.document",
      "application/vnd.google-apps.spreadsheet", "application/vnd.google-apps.presentation",
      "application/vnd.google-apps.drawing"};
  for (auto o : ok)
    if (mime == o) return false;
  return true;
}

void sort_drive_items(std::vector<Item>& items) {
  // The explicit return type hands out the name by reference; without it the lambda would copy the
  // string at each call.
  sort_listing(items, [](const Item& i) { return i.is_folder(); }, [](const Item& i) -> const std::string& { return i.name; });
}

}  // namespace vel::google
