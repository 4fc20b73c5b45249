#pragma once
// What the operating system gives the core. This build runs on Linux; each facility has a Linux
// implementation in linux/.
#include <filesystem>
#include <string>

#include "error.h"

namespace vel::platform {

// Stable reverse-domain identifier: names the data folder and the keychain service.
inline constexpr const char* kAppId = "vn.marbeck.velantra";
inline constexpr const char* kProductName = "Velantra";
inline constexpr const char* kVersion = "1.2.0";
// The platform's name as boot reports it, and the device label used at sign-in.
inline constexpr const char* kOsName = "linux";
inline constexpr const char* kDeviceLabel = "Linux";

// $XDG_DATA_HOME (else ~/.local/share) joined with the application identifier; an error when
// neither can be resolved.
Result<std::filesystem::path> user_data_dir();

// A private folder of ours (0700, owned by us) in the system temporary folder, for when the data
// folder cannot be resolved. A folder of that name owned by someone else is never used.
std::filesystem::path private_temp_dir(const std::string& name);
// The same beneath another base folder.
std::filesystem::path private_temp_dir_in(const std::filesystem::path& base, const std::string& name);

// Opens an http(s) link with the desktop's default handler, as one argument and never through a
// shell. Blocks until the launcher has answered: call it off the window's main loop.
Status launch_url(const std::string& url);

// Opens `uri` with the desktop's default handler for it, as one argument and never through a
// shell; the handler gets the open-file limit the program was started with. Blocks until the
// launcher has answered. A failure holds the launcher's own text (empty when it gave none).
Status launch_default_handler(const std::string& uri);

// Whether a link may be handed to the launcher: "https://" or "http://", case as written.
bool is_web_link(const std::string& url);

}  // namespace vel::platform
