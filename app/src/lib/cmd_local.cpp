// pick and reveal: the local file system through the desktop's own panels.
#include <cstdlib>

#include "installers.h"
#include "reveal.h"
#include "text.h"

namespace vel::cmd {

namespace {

// Tests answer the panel through VELANTRA_TEST_PICK: the value split at every "|", empty pieces
// kept. A value that is not UTF-8 counts as unset.
std::optional<std::vector<std::string>> test_pick() {
  const char* v = std::getenv("VELANTRA_TEST_PICK");
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest(v);
  for (;;) {
    const auto bar = rest.find('|');
    out.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return out;
}

Reply pick(const Ctx& c) {
  const std::string kind = c.args.str("kind");
  const std::optional<std::string> title = c.args.opt_str("title");
  std::vector<std::string> paths;
  if (auto fixed = test_pick()) {
    paths = std::move(*fixed);
  } else if (const auto& panel = shell_hooks().pick) {
    paths = panel(kind, title);
  } else {
    return failed("Không mở được hộp chọn tệp: ứng dụng chưa có cửa sổ");
  }
  json out = json::array();
  for (auto& p : paths) out.push_back(display_utf8(p));
  return ok(out);
}

Reply reveal(const Ctx& c) {
  if (auto r = platform::reveal_path(c.args.str("path")); !r) return failed(r.error().message());
  return ok_null();
}

}  // namespace

void install_local_commands(CommandTable& t) {
  t.set("pick", pick);
  t.set("reveal", reveal);
}

}  // namespace vel::cmd
