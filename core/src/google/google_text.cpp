/*
 * Turns Google's replies into user sentences and a retry verdict, and prepares outside text for
 * URLs and Drive queries. The two readings of a failed reply are independent: google_error_text
 * digs the message out of the JSON, while is_fatal_status only searches the body as it came.
 * Nothing here keeps state, so calls may come in any order.
 */
#include "google_text.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text.h"

namespace vel::google {

namespace {

constexpr const char* kConsoleHost = "console.cloud.google.com";

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes the message from either {"error": {"message": "..."}} or {"error": "..."}. With exceptions
// turned off, a body that is not JSON parses to a discarded value, which is no object and so gives
// an empty detail.
std::string error_detail(std::string_view body) {
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_object()) return {};
  auto it = v.find("error");
  if (it == v.end()) return {};
  if (it->is_object()) {
    auto m = it->find("message");
    if (m != it->end() && m->is_string()) return m->get<std::string>();
    return {};
  }
  if (it->is_string()) return it->get<std::string>();
  return {};
}

}  // namespace

std::string utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xE1 >> 4 is 14, so three bytes count as one
    // character. A byte that fits no pattern counts as one, which keeps the loop advancing.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string google_error_text(long status, std::string_view body) {
  // The body may hold any bytes; the detail we show must be valid text.
  std::string text = display_utf8(body);
  std::string detail = error_detail(text);
  // Reason codes can stand outside the message, so the whole body is searched along with it.
  std::string combined = detail + " " + text;
  bool not_enabled =
      contains(combined, "has not been used") || contains(combined, "SERVICE_DISABLED") || contains(combined, "accessNotConfigured");
  if (status == 404) return "Không tìm thấy tệp / thư mục trên Google (có thể đã bị xoá hoặc không có quyền).";
  // Must come before the general not-enabled case, which would also match and name Drive instead.
  if (status == 403 && not_enabled && contains(ascii_lower(combined), "photos"))
    return fmt::format(
        "Photos Library API chưa được bật trong Google Cloud của Marbeck (quản trị viên vào {} › APIs & Services › "
        "Library bật Photos Library API).",
        kConsoleHost);
  if (status == 403 && not_enabled) return "Google Drive API chưa được bật trong Google Cloud của Marbeck.";
  if (status == 403 && (contains(detail, "insufficient") || contains(detail, "scope")))
    return "Tài khoản Google chưa cấp đủ quyền. Mở Velantra web › Cài đặt › Kết nối lại và tích đủ các ô quyền.";
  if (status == 403 &&
      (contains(detail, "storage") || contains(detail, "quota exceeded") || contains(detail, "storageQuotaExceeded")))
    return "Google Drive đã đầy dung lượng.";
  if (detail.empty()) return fmt::format("Google báo lỗi {}", status);
  return fmt::format("Google báo lỗi {}: {}", status, utf8_prefix(detail, 160));
}

bool is_fatal_status(long status, std::string_view body) {
  static constexpr long kFatal[] = {400, 403, 404, 409, 411, 413};
  if (std::find(std::begin(kFatal), std::end(kFatal), status) == std::end(kFatal)) return false;
  // Leaving out the first letter matches both "rateLimitExceeded" and "userRateLimitExceeded".
  return !contains(body, "ateLimitExceeded");
}

std::string pct_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // The high half of the byte comes first: '/' is 0x2F and becomes "%2F", so a value cannot
      // add a path segment.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string drive_q_escape(std::string_view s) {
  std::string doubled;
  for (char c : s) {
    // Backslashes are doubled before quotes are escaped; the other way round, the backslash put
    // before a quote would itself be doubled and the quote would end the string. A backslash
    // followed by a quote becomes three backslashes and the quote.
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string out;
  for (char c : doubled) {
    if (c == '\'') out += '\\';
    out += c;
  }
  return out;
}

Status check_id(std::string_view id) {
  // all_of is true for an empty range, so emptiness needs its own test.
  bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (ok) return {};
  return fail_fatal(fmt::format("Mã mục trên Google không hợp lệ: \"{}\"", display_utf8(utf8_prefix(display_utf8(id), 80))));
}

}  // namespace vel::google
