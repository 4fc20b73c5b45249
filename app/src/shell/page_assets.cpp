/*
 * Serves the embedded page from memory: load_asset looks the path up in kPageFiles, decode unpacks
 * the brotli stream, and the bytes leave with a content type and, for HTML, a content security
 * policy. Nothing is cached, so each request decodes again. The table is only read, so calls need
 * no order.
 */
#include "page_assets.h"

#include <brotli/decode.h>

#include <cstring>

#include "page_files.h"

namespace vel::shell {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::optional<std::string> decode(const PageFile& f) {
  std::string out(f.plain_size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so a short stream shows
  // as a smaller n.
  size_t n = out.size();
  // The exact size is known, so one call decodes the whole stream; a stream that claims more or
  // less than that is refused rather than served cut short.
  const auto r = BrotliDecoderDecompress(f.size, f.data, &n, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != f.plain_size) return std::nullopt;
  return out;
}

}  // namespace

// Scripts have no directive of their own and fall under default-src, so inline script is refused
// while inline style is allowed.
std::string page_csp() {
  const std::string ipc = std::string(kScheme) + ":";
  return "default-src 'self' " + ipc + "; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src " +
         ipc;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  };
  // Case-sensitive, and order is free: "/x.json" does not end in ".js".
  for (const auto& [ext, type] : kTypes)
    if (ends_with(path, ext)) return std::string(type);
  return "application/octet-stream";
}

std::optional<Asset> load_asset(std::string_view path) {
  // Rewritten before the lookup, so "/" also gets the HTML type and policy.
  if (path.empty() || path == "/") path = "/index.html";
  for (size_t i = 0; i < kPageFileCount; ++i) {
    const PageFile& f = kPageFiles[i];
    if (path != f.key) continue;
    auto bytes = decode(f);
    // A stream that fails to decode looks to the caller like an unknown path.
    if (!bytes) return std::nullopt;
    Asset a{std::move(*bytes), content_type_for(path), {}};
    if (ends_with(path, ".html")) a.csp = page_csp();
    return a;
  }
  return std::nullopt;
}

}  // namespace vel::shell
