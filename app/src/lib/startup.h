#pragma once
// Building the shared state at start-up, and the close guard's decision.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app.h"

namespace vel {

struct StartupEnv {
  // Where the data folder is; empty: the user's data folder (or a private temporary one).
  std::optional<std::filesystem::path> data_dir;
  // The account service's address instead of the configured one (tests point at a stand-in).
  std::optional<std::string> server;
  // The program's one HTTP client.
  std::shared_ptr<http::Client> client;
  // The stored session token of the given server, if any (the keychain in the program; a
  // stand-in in tests).
  std::function<std::optional<std::string>(const std::string& server)> read_session;
  // Background work started with the state (the sync scheduler).
  std::function<void(const AppPtr&)> start_background;
};

// What the program starts with: the real HTTP client (user agent, connect time-out, keep-alive,
// idle connections per host) and the stored session from the keychain.
StartupEnv default_startup_env();

// Data folder, settings (cfg.json, VELANTRA_SERVER), sync pairs, service state with the stored
// session, task registry. Recoverable problems fall back silently; never fails.
AppPtr build_app_state(const StartupEnv& env);

// Whether the window may close now: no task queued, running or paused, or a quit was asked.
bool close_allowed(const App& app);

// The data folder: the user's, else a private folder in the system temporary folder.
std::filesystem::path resolve_data_dir();

// One process per data folder: an advisory lock on the folder itself, held by a descriptor that
// stays open for the rest of the process (so a crash frees it at once) and is closed in every
// program it starts. Busy: another process holds it. Unavailable: the folder could not be opened
// or the file system has no locks; the start goes on without one.
enum class DataLock { Taken, Busy, Unavailable };
DataLock lock_data_dir(const std::filesystem::path& dir);

}  // namespace vel
