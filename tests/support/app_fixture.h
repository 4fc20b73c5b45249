#pragma once
// Builds a real App in a temporary data folder and calls commands through the table exactly as
// the page does: a name and a JSON object of arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "commands.h"
#include "startup.h"

namespace vel::test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velantra-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct Called {
  bool handled = false;
  bool ok = false;
  std::string text;  // the JSON reply, or the failure text
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(text); }
};

inline Called call(const AppPtr& app, const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
  auto p = std::make_shared<std::promise<cmd::Reply>>();
  auto f = p->get_future();
  Called c;
  c.handled = cmd::handle_invoke(app, name, args, [p](cmd::Reply r) { p->set_value(std::move(r)); });
  if (!c.handled) return c;
  auto r = f.get();
  c.ok = r.has_value();
  c.text = r ? r->json_text : r.error();
  return c;
}

// The stored pair `id` as the runner reads it (an empty one when there is none).
inline Pair pair_of(const AppPtr& app, const std::string& id) {
  std::lock_guard lk(app->pairs_mu);
  for (const Pair& p : app->pairs)
    if (p.id == id) return p;
  return {};
}

}  // namespace vel::test
