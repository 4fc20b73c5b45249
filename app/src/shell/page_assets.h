#pragma once
// Serving the embedded page: lookup by path, decoding, content type and the page's policy.
// Nothing here touches GTK, so it is tested without a window.
#include <optional>
#include <string>
#include <string_view>

namespace vel::shell {

// The custom URI scheme that carries the page; the page is "velantra://app/index.html".
inline constexpr const char* kScheme = "velantra";
inline constexpr const char* kStartUri = "velantra://app/index.html";

struct Asset {
  std::string bytes;
  std::string content_type;
  std::string csp;  // empty for everything but the HTML page
};

// The file for a request path ("/app.js"; an empty path or "/" means the page). Nothing for an
// unknown path or a stream that does not decode.
std::optional<Asset> load_asset(std::string_view path);

// The page's content security policy: scripts, styles and images from the page's own files only
// (images also from data: addresses), and no network reachable from the page.
std::string page_csp();

// Content type by the path's extension.
std::string content_type_for(std::string_view path);

}  // namespace vel::shell
