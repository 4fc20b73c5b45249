#pragma once
// Signing in by the browser code flow, and signing out.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.h"
#include "me.h"
#include "service_state.h"
#include "task.h"

namespace vel::mb {

struct LoginPair {
  std::string dc, uc, url;
};

// What login_start answers: the pair, and whether the approval page reached a browser (when it
// did not, the page shows the address for the user to open by hand).
struct LoginStart {
  LoginPair pair;
  bool opened = false;
};

// An object with string members dc, uc and url, or an array of exactly those three strings.
Result<LoginPair> read_login_pair(const nlohmann::json& v);
std::string write_login_pair(const LoginPair& p);
// {"dc","uc","url","opened"}.
std::string write_login_start(const LoginStart& s);

// The name the service shows for this device: "{host} (Linux)", or "Velantra trên Linux" without a
// host name. The host name is COMPUTERNAME when set (even empty), else HOSTNAME when set, else the
// system's host name, trimmed; `getenv` and `system_host` are injectable for tests.
std::string device_name(const std::function<std::optional<std::string>(const char*)>& getenv,
                        const std::function<std::string()>& system_host);
std::string device_name();

// How the approval page is opened; the desktop's launcher unless a test installs its own. True
// when a browser took the address.
using UrlOpener = std::function<bool(const std::string&)>;
void set_url_opener(UrlOpener opener);

// velt_start; opens the approval page when it is an http(s) address.
Result<LoginStart> login_start(ServiceState& state);

// velt_poll: the user record once approved (the session is then in memory and in the keychain),
// nothing while still pending, "Bạn đã bấm Từ chối trên trang web." when refused. `starts` as for
// logout: the new session is set under it.
Result<std::optional<Me>> login_poll(ServiceState& state, const std::string& dc, std::mutex* starts = nullptr);

// Forgets the session here and in the keychain, cancels every task, then tells the service (with
// the session it had) and cancels again, unless someone signed in meanwhile. `starts`, when
// given, is the lock under which runs that need the session are checked and added: the session
// is cleared, and the second cancel decided, under it. Never fails.
void logout(ServiceState& state, TaskRegistry& registry, std::mutex* starts = nullptr);

}  // namespace vel::mb
