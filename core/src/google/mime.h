#pragma once
// MIME types by file extension, from the system's shared-mime-info database.
#include <filesystem>
#include <optional>
#include <string>

namespace vel::google {

// The text after the last "." of the last path component, unless that dot is the first
// character; none for a name without such a dot. A name ending in "." has an empty extension.
std::optional<std::string> file_extension(const std::filesystem::path& p);

// The first MIME type known for the extension (letter case ignored), "application/octet-stream"
// when there is no extension, it is not valid UTF-8, or nothing is known for it.
std::string mime_for_path(const std::filesystem::path& p);

// Whether Google Photos takes the file: an image or video type, or one of the camera raw, HEIF
// and camcorder extensions that are recognised by name.
bool is_photos_media(const std::filesystem::path& p);

}  // namespace vel::google
