#pragma once
// The Drive manager's commands called through the command table, as the page calls them, against
// the stand-in Drive with tokens from the stand-in account service.
#include "support/standin_app.h"

namespace vel::fm_test {

using fakes::Fault;
using nlohmann::json;

class FmCommand : public test::StandinApp {
 protected:
  test::Called call(const std::string& name, json args) {
    if (!args.contains("k")) args["k"] = "g1";
    return test::call(app, name, args);
  }

  // Requests that reached Drive (account service calls are not in this log).
  std::vector<fakes::LoggedRequest> sent(const std::string& method = {}) const {
    std::vector<fakes::LoggedRequest> out;
    for (auto& r : drive.log())
      if (method.empty() || r.method == method) out.push_back(r);
    return out;
  }

  // A 404 for every request of `method` on one item (and what lies below its path).
  void refuse(const std::string& method, const std::string& id, int times = 1) {
    drive.push_fault(Fault::status_code(404, {}, times).on(method, "/drive/v3/files/" + id));
  }

  static std::vector<std::string> names(const test::Called& c) {
    std::vector<std::string> out;
    for (const auto& i : c.json()) out.push_back(i["name"]);
    return out;
  }
};

inline const std::string kNotFound =
    "Không tìm thấy tệp / thư mục trên Google (có thể đã bị xoá hoặc không có quyền).";

}  // namespace vel::fm_test
