#pragma once
// Pure helpers of the Google client: the Vietnamese error texts, URL and query encoding, and the
// check that keeps outside text from changing a request's path.
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace vel::google {

// A change whose reply broke off after its head: Google may have made it, and the answer could not
// be confirmed.
inline constexpr const char* kCutReplyText =
    "Kết nối bị cắt khi Google đang trả lời; thao tác có thể đã được thực hiện. Hãy tải lại danh sách.";
// A tree copy that went on past copies that may or may not have been made; {} names them.
inline constexpr const char* kCopyUnsureText =
    "Google không trả lời trọn vẹn; chưa rõ {} đã được sao chép hay chưa. Hãy tải lại danh sách.";
// An invitation that mails someone who already held the role, whose send ended uncleanly: nothing
// Google holds tells whether it went; {} is the address.
inline constexpr const char* kInviteUnsureText =
    "Google không trả lời trọn vẹn; chưa rõ lời mời gửi {} đã đi hay chưa.";
// The transport failure of a read whose reply broke off (after "Lỗi mạng: " once attempts run out).
inline constexpr const char* kCutReplyNetText = "kết nối bị cắt khi Google đang trả lời";

// The one sentence the user sees for a Google reply outside 200..299.
std::string google_error_text(long status, std::string_view body);

// Whether a failed reply is one that no retry can fix: 400, 403, 404, 409, 411 and 413, unless
// Google names a rate limit in the body.
bool is_fatal_status(long status, std::string_view body);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string pct_encode(std::string_view s);

// A value ready to stand between single quotes in a Drive query.
std::string drive_q_escape(std::string_view s);

// Identifiers that go into a URL path (files, permissions, albums) must be of Drive's id alphabet
// [A-Za-z0-9_-]; anything else fails here, before a request is built.
Status check_id(std::string_view id);

// First `n` Unicode scalar values of valid UTF-8 text (cut never splits a character).
std::string utf8_prefix(std::string_view s, size_t n);

}  // namespace vel::google
