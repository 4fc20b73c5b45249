#pragma once
// The command table: the page reaches the core only by command name with one JSON object of
// arguments, and gets back one JSON value or one failure text.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app.h"
#include "error.h"

namespace vel::cmd {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A command's answer: a JSON value (already serialised, so record writers keep their key
// order) or one failure text.
struct Value {
  std::string json_text;
};
using Reply = std::expected<Value, std::string>;
using ReplyFn = std::function<void(Reply)>;

inline Reply ok(const json& v) { return Value{v.dump()}; }
inline Reply ok(const ojson& v) { return Value{v.dump()}; }
inline Reply ok_null() { return Value{"null"}; }
inline Reply failed(std::string text) { return std::unexpected(std::move(text)); }

// The reply text of a failure: "AUTH:" + message for a lost session, else the message.
std::string error_text(const Error& e);
// The message alone, whatever the kind.
std::string plain_error_text(const Error& e);

// Thrown inside the command layer only: a missing or ill-typed argument.
struct ArgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Args {
 public:
  Args(std::string command, const json& args) : cmd_(std::move(command)), a_(args) {}
  std::string str(const char* key) const;
  std::optional<std::string> opt_str(const char* key) const;
  bool boolean(const char* key) const;
  uint64_t u64(const char* key) const;  // non-negative JSON integer
  std::optional<uint64_t> opt_u64(const char* key) const;
  std::vector<std::string> str_list(const char* key) const;
  const json& raw(const char* key) const;  // present and not null
  [[noreturn]] void invalid(const char* key, const std::string& why = {}) const;
  const std::string& command() const { return cmd_; }

 private:
  const json* find(const char* key) const;
  std::string cmd_;
  const json& a_;
};

struct Ctx {
  AppPtr app;  // null for the commands that need no shared state
  const Args& args;
};

enum class Mode { Quick, Spawned };
using Body = std::function<Reply(const Ctx&)>;

struct Command {
  std::string name;
  Mode mode;
  bool needs_app;
  Body body;  // empty while the command is not part of this build
};

class CommandTable {
 public:
  CommandTable();
  // Gives a command of the table its body.
  void set(const std::string& name, Body body);
  const Command* find(std::string_view name) const;

 private:
  std::vector<Command> commands_;
};

// What the window shell offers the core: ending the application and events to the page.
struct ShellHooks {
  std::function<void(int)> exit_app;
  std::function<void(const std::string& event, const std::string& payload_json)> emit;
  // The native file panel, shown on the window's main loop while the calling worker waits:
  // "folders" and "files" pick several, any other kind one folder. Cancel gives no paths.
  std::function<std::vector<std::string>(const std::string& kind, const std::optional<std::string>& title)> pick;
};
ShellHooks& shell_hooks();

// The table with every body this build has.
const CommandTable& command_table();

// Runs a command: quick ones before returning, spawned ones on the worker pool. False when the
// name is not a command (the shell answers with its own unknown-command text).
bool handle_invoke(const AppPtr& app, const std::string& name, const json& args, ReplyFn reply);

// The shell's texts.
std::string unknown_command_text(const std::string& name);
std::string unmanaged_state_text(const std::string& name);

}  // namespace vel::cmd
