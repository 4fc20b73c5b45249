// The sharing request of share_set, its per-item outcome, and the form of an invited address.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "fm.h"
#include "json_read.h"

namespace vel::cmd {

// Field errors gather in the reader and are looked at once at the end, so a partly read request is
// never returned.
Result<ShareReq> read_share_req(const nlohmann::json& v) {
  if (!v.is_object()) return fail("ShareReq: cần một đối tượng");
  vel::json::ObjectReader r(v, "ShareReq");
  ShareReq q;
  q.link = r.opt_str("link");
  if (const auto* e = r.raw("emails")) {
    // An explicit null is refused here too, unlike for `restrict`.
    if (!e->is_array()) r.fail("ShareReq: `emails` phải là mảng chuỗi");
    else
      for (const auto& a : *e) {
        if (!a.is_string()) {
          r.fail("ShareReq: `emails` phải là mảng chuỗi");
          break;
        }
        q.emails.push_back(a.get<std::string>());
      }
  }
  q.role = r.str("role");
  q.notify = r.boolean("notify");
  q.msg = r.str("msg");
  // Null counts as missing and leaves `restrict` unset, which differs from false.
  if (const auto* x = r.raw("restrict"); x && !x->is_null()) {
    if (!x->is_boolean()) r.fail("ShareReq: `restrict` phải là true, false hoặc null");
    else q.restrict = x->get<bool>();
  }
  if (!r.ok()) return std::unexpected(r.error());
  return q;
}

ojson share_result_json(const ShareResult& r) {
  ojson j;
  j["id"] = r.id;
  j["link"] = r.link;
  j["err"] = r.err;
  return j;
}

bool email_ok(const std::string& a) {
  if (a.size() > 254) return false;
  size_t at = a.find('@');
  // An empty address leaves here too, so back() below has a character to read.
  if (at == std::string::npos || at == 0) return false;
  if (a.find('.', at + 1) == std::string::npos) return false;
  if (at + 1 < a.size() && a[at + 1] == '.') return false;
  if (a.back() == '.') return false;
  const auto* p = reinterpret_cast<const uint8_t*>(a.data());
  int32_t len = int32_t(a.size());
  for (int32_t i = 0; i < len;) {
    UChar32 ch;
    // Decodes whole characters, so spaces beyond ASCII such as U+00A0 are refused as well.
    U8_NEXT(p, i, len, ch);
    if (ch >= 0 && u_hasBinaryProperty(ch, UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

}  // namespace vel::cmd
