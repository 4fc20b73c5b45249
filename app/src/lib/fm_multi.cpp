// The many-item rule of the Drive manager and the name of a copy.
#include <fmt/format.h>

#include "fm.h"

namespace vel::cmd {

std::optional<std::string> check_id_count(const std::vector<std::string>& ids) {
  if (ids.empty()) return "Hãy chọn ít nhất một mục";
  if (ids.size() > kIdsMax) return "Mỗi lần chỉ xử lý tối đa 500 mục";
  return std::nullopt;
}

Reply for_each_id(const App& app, const std::string& k, const std::vector<std::string>& ids, const PreCheck& pre,
                  const ItemOp& op) {
  if (auto bad = check_id_count(ids)) return failed(*bad);
  google::GoogleClient client = google::google_client_new(k, app.svc);
  if (pre)
    if (auto bad = pre(client)) return failed(*bad);
  size_t done = 0;
  std::string last;
  bool auth_lost = false;
  for (const auto& id : ids) {
    if (auto st = op(client, id)) {
      ++done;
    } else if (!auth_lost) {
      // A lost session ends the session for the items after it too, which then fail as merely
      // signed out; the answer must keep saying "AUTH:" or the page never goes to sign-in.
      last = error_text(st.error());
      auth_lost = st.error().is_auth_lost();
    }
  }
  if (done == ids.size()) return ok(json(done));
  if (done == 0) return failed(last);
  return failed(fmt::format("Xong {}/{} mục. Lỗi: {}", done, ids.size(), last));
}

std::string copy_name(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + " (bản sao)";
  return fmt::format("{} (bản sao){}", name.substr(0, dot), name.substr(dot));
}

}  // namespace vel::cmd
