/*
 * Derives a MIME type from a file's name through GIO and decides from it whether the file counts
 * as photo or video media. Both answers start from file_extension, and the file itself is never
 * opened, so the path need not exist.
 */
#include "mime.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "text.h"

namespace vel::google {

namespace {

std::string last_component(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  if (name == "." || name == "..") return {};
  return name;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<std::string> file_extension(const std::filesystem::path& p) {
  std::string name = last_component(p);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".bashrc" has none. "a.tar.gz" gives
  // "gz", and "a." gives an empty string, which callers must tell apart from no extension.
  if (name.empty() || dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string mime_for_path(const std::filesystem::path& p) {
  constexpr const char* kUnknown = "application/octet-stream";
  auto ext = file_extension(p);
  if (!ext || ext->empty() || !is_valid_utf8(*ext)) return kUnknown;
  // Only the extension decides: the guess never looks at the file's bytes or at the rest of
  // the name. shared-mime-info's globs are lower case for nearly every type.
  std::string probe = "x." + lower_ascii(*ext);
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(probe.c_str(), nullptr, 0, &uncertain);
  std::string out = kUnknown;
  if (type) {
    gchar* mime = g_content_type_get_mime_type(type);
    // GIO hands over both strings, so the text is copied into `out` before they are freed.
    if (mime && *mime && !g_content_type_is_unknown(type)) out = mime;
    g_free(mime);
    g_free(type);
  }
  return out;
}

bool is_photos_media(const std::filesystem::path& p) {
  auto ext = file_extension(p);
  if (!ext || !is_valid_utf8(*ext)) return false;
  std::string mime = mime_for_path(p);
  if (mime.rfind("image/", 0) == 0 || mime.rfind("video/", 0) == 0) return true;
  // Fallback for extensions that the system's type database does not map to an image or video
  // type.
  static constexpr std::array<std::string_view, 12> named = {"cr2", "cr3", "nef", "arw",  "dng",  "raf",
                                                             "orf", "rw2", "mts", "heic", "heif", "m2ts"};
  std::string e = lower_ascii(*ext);
  return std::find(named.begin(), named.end(), e) != named.end();
}

}  // namespace vel::google
