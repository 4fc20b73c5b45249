#pragma once
// Showing a local path in the desktop's file browser.
#include <string>

#include "error.h"

namespace vel::platform {

struct RevealPlan {
  std::string target;  // the folder to open, or the canonical path of the item to select
  bool open_folder = false;
};

// What revealing the path shows: a folder (symbolic links followed) is opened as given; anything
// else is selected in its folder by its canonical path. A path that cannot be resolved fails with
// the system's text, "{description} (os error {n})".
Result<RevealPlan> plan_reveal(const std::string& path);

// Resolves the path and shows it: a folder is opened with its default handler, whose failure is
// the answer; anything else is selected in the background (FileManager1.ShowItems over D-Bus,
// else the default handler of its folder), which counts as success. Reading the path's status
// and starting a handler may block: never call it on the window's main loop.
Status reveal_path(const std::string& path);

// "{description} (os error {n})" for an errno value.
std::string os_error_text(int errnum);

}  // namespace vel::platform
