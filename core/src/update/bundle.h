#pragma once
// Where the running application bundle is, and the script that swaps it for the new one once
// the application has ended.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vel::update {

// Whether a name's extension is exactly "app": the text after its last ".", that "." not being
// the first character.
bool has_app_extension(const std::filesystem::path& p);

// The bundle B that holds the executable: B/Contents/MacOS/<exe> with B's name ending in ".app".
// Nothing else counts: a folder that merely lies above the executable and happens to end in
// ".app" (a user's project folder holding a build) must never be moved aside and deleted.
std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& exe);

// O, the backup beside B: "Velantra.app" -> "Velantra.app-old".
std::filesystem::path backup_path(const std::filesystem::path& bundle);

// The path's own bytes in single quotes, each "'" written as "'\''". Never the display form:
// a replaced byte would aim the script's rm and mv at another path.
std::string shell_quote(const std::filesystem::path& p);

// Whether the installer's file name may be used inside the update folder: a plain name, not one
// of the folder's own entries in any letter case, no control characters.
bool installer_name_ok(std::string_view file);

struct ScriptPaths {
  std::filesystem::path bundle;    // B
  std::filesystem::path staged;    // U/new/Velantra.app
  std::filesystem::path installer; // U/{file}
};

// The update script: waits for process `pid` to end, moves B aside, copies the staged bundle in
// its place and opens it; when the copy fails the half copy goes and the old bundle comes back,
// and the installer image is opened for the user.
std::string update_script(pid_t pid, const ScriptPaths& p);

}  // namespace vel::update
