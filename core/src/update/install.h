#pragma once
// Installing a newer version: the manifest read again, the installer downloaded and checked, the
// new bundle staged from the disk image, the swap script started, and the application ended.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app.h"
#include "error.h"

namespace vel::update {

// Everything the installation takes from its surroundings, so the whole macOS road can run
// against stand-in tools and a fake bundle.
struct InstallEnv {
  std::string version;  // the running version
  std::string os_name;  // "macos", "windows", "linux", ...
  std::function<Result<std::filesystem::path>()> exe_path;
  pid_t pid = 0;                      // the process the script waits for
  std::filesystem::path temp_base;    // the system temporary folder
  std::string tool_path;              // PATH for hdiutil, ditto, open and for the script
  std::function<void(const std::string& event, const std::string& payload)> emit;
  std::function<void(int code)> exit;  // ends the application
  std::chrono::seconds stall{60};
  std::chrono::milliseconds exit_delay{600};
};

// This process: its version and system name, /proc/self/exe, its pid, the temporary folder and
// PATH. `emit` and `exit` come from the window shell.
InstallEnv process_install_env();

// Answers nothing on success: the quit flag is set, every task told to stop, and `exit(0)` runs
// `exit_delay` later. A failure leaves the application running.
Status install_update(App& app, const InstallEnv& env);

}  // namespace vel::update
