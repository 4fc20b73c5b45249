/*
 * Runs the page's commands and turns whatever happens into one reply. handle_invoke looks up the
 * name, refuses a command whose app is not ready, and runs the body through run_body, either on
 * the calling thread or on the pool. Bodies read their arguments through Args, whose checks throw
 * ArgError; run_body catches it and answers with its text, so bodies need no error handling for
 * arguments.
 */
#include "commands.h"

#include <fmt/format.h>

#include "json_read.h"
#include "rt/pool.h"

namespace vel::cmd {

std::string error_text(const Error& e) {
  if (e.is_auth_lost()) return "AUTH:" + e.message();
  return e.message();
}

std::string plain_error_text(const Error& e) { return e.message(); }

std::string unknown_command_text(const std::string& name) {
  return fmt::format("Lệnh không tồn tại: {}", name);
}

std::string unmanaged_state_text(const std::string& name) {
  return fmt::format("Lệnh {}: ứng dụng chưa khởi động xong", name);
}

// One set of hooks for the process, with no lock: fill it before any command can run on the pool.
ShellHooks& shell_hooks() {
  static ShellHooks h;
  return h;
}

// ---- arguments ---------------------------------------------------------------------------------

const json* Args::find(const char* key) const {
  if (!a_.is_object()) return nullptr;
  auto it = a_.find(key);
  return it == a_.end() ? nullptr : &*it;
}

// Never returns, which is why the readers below use `v` right after their checks.
void Args::invalid(const char* key, const std::string& why) const {
  std::string text = fmt::format("Lệnh {}: tham số `{}` không hợp lệ", cmd_, key);
  if (!why.empty()) text += ": " + why;
  throw ArgError(text);
}

std::string Args::str(const char* key) const {
  const json* v = find(key);
  if (!v) invalid(key, "thiếu tham số");
  if (!v->is_string()) invalid(key, "cần một chuỗi");
  return v->get<std::string>();
}

std::optional<std::string> Args::opt_str(const char* key) const {
  const json* v = find(key);
  // Missing and null both mean not given; a value of the wrong type is still an error.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) invalid(key, "cần một chuỗi");
  return v->get<std::string>();
}

bool Args::boolean(const char* key) const {
  const json* v = find(key);
  if (!v) invalid(key, "thiếu tham số");
  if (!v->is_boolean()) invalid(key, "cần true hoặc false");
  return v->get<bool>();
}

uint64_t Args::u64(const char* key) const {
  const json* v = find(key);
  if (!v) invalid(key, "thiếu tham số");
  // Checked before the conversion, which would turn -1 into 18446744073709551615.
  if (!vel::json::is_non_negative_integer(*v)) invalid(key, "cần một số nguyên không âm");
  return v->get<uint64_t>();
}

std::optional<uint64_t> Args::opt_u64(const char* key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!vel::json::is_non_negative_integer(*v)) invalid(key, "cần một số nguyên không âm");
  return v->get<uint64_t>();
}

std::vector<std::string> Args::str_list(const char* key) const {
  const json* v = find(key);
  if (!v) invalid(key, "thiếu tham số");
  if (!v->is_array()) invalid(key, "cần một mảng chuỗi");
  // An empty array passes as an empty list; a single element that is not a string refuses the
  // whole argument.
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) invalid(key, "cần một mảng chuỗi");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Refers into the caller's JSON, so it must not be kept after the command ends.
const json& Args::raw(const char* key) const {
  const json* v = find(key);
  if (!v || v->is_null()) invalid(key, "thiếu tham số");
  return *v;
}

// ---- dispatch ----------------------------------------------------------------------------------

namespace {
Reply run_body(const Command& c, const AppPtr& app, const json& args) {
  // Calling an empty std::function would throw and be reported as an unexpected error.
  if (!c.body) return failed(fmt::format("Chức năng \"{}\" chưa có trong bản này", c.name));
  Args a(c.name, args);
  // ArgError is caught first because it is also a std::exception and would otherwise get the
  // unexpected-error wording.
  try {
    return c.body(Ctx{app, a});
  } catch (const ArgError& e) {
    return failed(e.what());
  } catch (const std::exception& e) {
    return failed(fmt::format("Lỗi không mong đợi: {}", e.what()));
  }
}
}  // namespace

bool handle_invoke(const AppPtr& app, const std::string& name, const json& args, ReplyFn reply) {
  const Command* c = command_table().find(name);
  // `reply` is not called here; the caller has to answer.
  if (!c) return false;
  if (c->needs_app && !app) {
    reply(failed(unmanaged_state_text(name)));
    return true;
  }
  if (c->mode == Mode::Quick) {
    reply(run_body(*c, app, args));
    return true;
  }
  // Copies `args` and `app`, as the caller's references may be gone when a worker starts; `c` can
  // stay a pointer because the table is static.
  rt::spawn([c, app, args, reply = std::move(reply)] { reply(run_body(*c, app, args)); });
  return true;
}

}  // namespace vel::cmd
