// The page's commands: one message per call, answered exactly once on the main loop.
#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "json_read.h"
#include "page_assets.h"
#include "reply_text.h"
#include "shell.h"

namespace vel::shell {

namespace {

using nlohmann::json;

// One call waiting for its answer. It holds no script value and no script context: WebKit reads
// a reply value in the script context it keeps for messages at the moment of the answer, and it
// drops that context after some idle seconds and makes a new one for the next message. A value
// made for a call that waited longer would then be read by an engine other than its own, which
// takes the value's strings into its own tables while their engine goes on to free them. So the
// answer travels as text alone, as the message's error text, and the page's side of the bridge
// reads it back (bridge.js). Answered and destroyed on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  std::string text;  // {"ok": ...} or {"err": ...}, ASCII (reply_text)
};

gboolean deliver_reply(gpointer p) {
  auto* r = static_cast<PendingReply*>(p);
  webkit_script_message_reply_return_error_message(r->reply, r->text.c_str());
  webkit_script_message_reply_unref(r->reply);
  delete r;
  return G_SOURCE_REMOVE;
}

std::string err_text(const std::string& message) { return cmd::reply_text(cmd::failed(message)); }

std::string message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  char* s = jsc_value_to_string(value);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

}  // namespace

void Shell::on_invoke(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply), {}};
  // Called once, from whichever thread ends the command; the answer goes back through the loop.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto answer = [pending, once](std::string text) {
    if (once->exchange(true)) return;
    pending->text = std::move(text);
    g_main_context_invoke(nullptr, deliver_reply, pending);
  };

  // Commands are served only to the page this shell loaded itself.
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !std::string_view(uri).starts_with(std::string(kScheme) + "://")) {
    answer(err_text("Trang không được phép gọi lệnh."));
    return;
  }

  auto parsed = vel::json::parse_strict(message_text(value));
  if (!parsed) {
    answer(err_text("Lời gọi lệnh không hợp lệ: " + parsed.error().message()));
    return;
  }
  if (!parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    answer(err_text("Lời gọi lệnh không hợp lệ."));
    return;
  }
  const std::string name = (*parsed)["cmd"].get<std::string>();
  json args = parsed->contains("args") ? (*parsed)["args"] : json::object();
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    answer(err_text("Tham số của lệnh " + name + " phải là một đối tượng JSON."));
    return;
  }
  try {
    const bool known = cmd::handle_invoke(app_, name, args, [answer](cmd::Reply r) {
      answer(cmd::reply_text(r));
    });
    if (!known) answer(err_text(cmd::unknown_command_text(name)));
  } catch (const std::exception& e) {
    answer(err_text(e.what()));
  }
}

// Test-only messages (registered with --automation alone): what a person would do with the
// mouse outside the page, sent through the same paths as the real events.
void Shell::on_test_message(JSCValue* value) {
  const json msg = json::parse(message_text(value), nullptr, false);
  if (!msg.is_object()) return;
  if (msg.contains("drop") && msg["drop"].is_array()) {
    std::vector<std::string> uris;
    for (const auto& u : msg["drop"])
      if (u.is_string()) uris.push_back(u.get<std::string>());
    const auto paths = paths_from_uris(uris);
    deliver_drag_enter(paths);
    deliver_drop(paths);
  } else if (msg.contains("close")) {
    gtk_window_close(window());
  }
}

}  // namespace vel::shell
