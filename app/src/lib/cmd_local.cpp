// The local file system: the desktop's own panels (pick, reveal), folder browsing, measuring
// and mounted volumes. Everything that touches the disk answers from the pool.
#include <cstdlib>

#include "installers.h"
#include "local_browse.h"
#include "reveal.h"
#include "text.h"
#include "volumes.h"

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
  for (auto& p : paths) {
    if (!is_valid_utf8(p)) return failed(not_utf8_name_text(p));
    out.push_back(p);
  }
  return ok(out);
}

Reply reveal(const Ctx& c) {
  if (auto r = platform::reveal_path(c.args.str("path")); !r) return failed(r.error().message());
  return ok_null();
}

Reply local_ls(const Ctx& c) {
  auto entries = read_local_dir(c.args.str("path"));
  if (!entries) return failed(entries.error().message());
  ojson out = ojson::array();
  for (const auto& e : *entries) out.push_back(local_entry_json(e));
  return ok(out);
}

Reply local_mkdir(const Ctx& c) {
  const std::string parent = c.args.str("parent"), name = c.args.str("name");
  auto made = make_local_folder(parent, name);
  if (!made) return failed(made.error().message());
  return ok(json(*made));
}

Reply measure(const Ctx& c) {
  const LocalCount n = measure_paths(c.args.str_list("paths"));
  return Value{write_u64_pair(n.files, n.bytes)};
}

Reply volumes(const Ctx&) {
  ojson out = ojson::array();
  for (const auto& v : platform::list_mounted_volumes()) out.push_back(platform::volume_json(v));
  return ok(out);
}

}  // namespace

void install_local_commands(CommandTable& t) {
  t.set("pick", pick);
  t.set("reveal", reveal);
  t.set("local_ls", local_ls);
  t.set("local_mkdir", local_mkdir);
  t.set("measure", measure);
  t.set("volumes", volumes);
}

}  // namespace vel::cmd
