/*
 * Holds the fixed list of command names with how each runs, and joins it to the bodies built
 * elsewhere. The constructor creates every entry without a body, the installers fill them in
 * through set, and the finished table is built once and then only read. handle_invoke looks names
 * up here, so a command needs both a line in the list and an installer that sets it.
 */
#include "commands.h"
#include "installers.h"

namespace vel::cmd {

namespace {
// Plain members let the list be constexpr; the constructor turns each entry into a Command with
// room for a body.
struct Entry {
  const char* name;
  Mode mode;
  // When false the command also runs with a null app, so its body must not count on Ctx::app.
  bool needs_app;
};

// Every command the page may send. open_url, reveal, local_mkdir and sync_save are quick for the
// page but answer from the pool: the launcher may take a while, and reading the status of a path on a
// stalled network mount can hang, and the window's main loop must never wait for either.
constexpr Entry kCommands[] = {
    {"boot", Mode::Quick, true},          {"tasks", Mode::Quick, true},
    {"quit", Mode::Quick, true},          {"open_url", Mode::Spawned, false},
    {"cfg_set", Mode::Spawned, true},     {"tasks_clear", Mode::Quick, true},
    {"task_pause", Mode::Quick, true},    {"task_cancel", Mode::Quick, true},
    {"task_threads", Mode::Quick, true},  {"task_made", Mode::Quick, true},
    {"login_start", Mode::Spawned, true}, {"login_poll", Mode::Spawned, true},
    {"me", Mode::Spawned, true},          {"logout", Mode::Spawned, true},
    {"albums", Mode::Spawned, true},      {"start_upload", Mode::Spawned, true},
    {"start_download", Mode::Spawned, true}, {"rar_found", Mode::Quick, true},
    {"sync_list", Mode::Quick, true},     {"sync_save", Mode::Spawned, true},
    {"sync_del", Mode::Quick, true},      {"sync_run", Mode::Spawned, true},
    {"sync_toggle", Mode::Quick, true},   {"pick", Mode::Spawned, false},
    {"measure", Mode::Spawned, false},    {"volumes", Mode::Spawned, false},
    {"local_ls", Mode::Spawned, false},   {"local_mkdir", Mode::Spawned, false},
    {"reveal", Mode::Spawned, false},     {"drive_ls", Mode::Spawned, true},
    {"drive_mkdir", Mode::Spawned, true}, {"drive_quota", Mode::Spawned, true},
    {"fm_list", Mode::Spawned, true},     {"fm_rename", Mode::Spawned, true},
    {"fm_star", Mode::Spawned, true},     {"fm_move", Mode::Spawned, true},
    {"fm_copy", Mode::Spawned, true},     {"fm_trash", Mode::Spawned, true},
    {"fm_restore", Mode::Spawned, true},  {"fm_delete", Mode::Spawned, true},
    {"fm_empty_trash", Mode::Spawned, true}, {"share_info", Mode::Spawned, true},
    {"share_set", Mode::Spawned, true},   {"share_perm", Mode::Spawned, true},
    {"task_share", Mode::Spawned, true},  {"upd_check", Mode::Spawned, true},
    {"upd_install", Mode::Spawned, true},
};
// Adding or removing a command stops the build until this count is changed too; it does not notice
// a misspelt or repeated name.
static_assert(std::size(kCommands) == 47);
}  // namespace

CommandTable::CommandTable() {
  for (const auto& e : kCommands) commands_.push_back(Command{e.name, e.mode, e.needs_app, {}});
}

// A name missing from the list is ignored without a word, so a typo in an installer leaves its
// command bodiless. Setting a name twice keeps the later body.
void CommandTable::set(const std::string& name, Body body) {
  for (auto& c : commands_)
    if (c.name == name) {
      c.body = std::move(body);
      return;
    }
}

// The pointer leads into commands_, which does not grow after construction, so it stays good as
// long as the table lives.
const Command* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

// Order matters only if two installers set the same name: the last one wins.
static CommandTable build_command_table() {
  CommandTable t;
  install_core_commands(t);
  install_task_commands(t);
  install_pack_commands(t);
  install_upload_commands(t);
  install_download_commands(t);
  install_local_commands(t);
  install_account_commands(t);
  install_google_commands(t);
  install_fm_commands(t);
  install_fm_move_commands(t);
  install_share_commands(t);
  install_update_commands(t);
  install_sync_commands(t);
  install_sync_run_command(t);
  return t;
}

const CommandTable& command_table() {
  // Built on the first call, which C++ guards against racing threads; being const afterwards, it
  // is read by pool workers without a lock.
  static const CommandTable t = build_command_table();
  return t;
}

}  // namespace vel::cmd
