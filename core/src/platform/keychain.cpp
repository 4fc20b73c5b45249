/*
 * Maps a server address to one stored item and reads or deletes the token in it. Token reads and
 * deletions go through keychain_entry, which derives the account name, then takes the item from
 * the installed factory or, without one, from the Secret Service. Both test setters end in the
 * same global factory, so the last call wins.
 */
#include "keychain.h"

#include "platform.h"
#include "settings.h"

namespace vel::platform {

namespace {
std::mutex g_mu;
std::function<std::shared_ptr<Keychain>(const std::string&)> g_override;
}  // namespace

Status MemoryKeychain::set(const std::string& secret) {
  std::lock_guard lk(mu_);
  if (failing_) return fail("Không ghi được vào kho khoá");
  secret_ = secret;
  return {};
}

Result<std::string> MemoryKeychain::get() {
  std::lock_guard lk(mu_);
  if (failing_) return fail("Không đọc được kho khoá");
  if (!secret_) return fail("Không có mục trong kho khoá");
  return *secret_;
}

Status MemoryKeychain::remove() {
  std::lock_guard lk(mu_);
  if (failing_) return fail("Không xoá được mục trong kho khoá");
  secret_.reset();
  return {};
}

void MemoryKeychain::set_failing(bool on) {
  std::lock_guard lk(mu_);
  failing_ = on;
}

// Ignores failing_, so the held secret can be checked even while the other calls are refused.
std::optional<std::string> MemoryKeychain::peek() const {
  std::lock_guard lk(mu_);
  return secret_;
}

std::string keychain_account(const std::string& server) {
  if (server == kDefaultServer) return kKeychainAccount;
  return std::string(kKeychainAccount) + " " + server;
}

std::shared_ptr<Keychain> keychain_entry(const std::string& server) {
  std::string account = keychain_account(server);
  {
    std::lock_guard lk(g_mu);
    // The factory runs with g_mu held, so it must not call keychain_entry or a setter itself:
    // std::mutex is not recursive.
    if (g_override) return g_override(account);
  }
  return secret_service_keychain(kAppId, account);
}

void set_keychain_for_tests(std::shared_ptr<Keychain> k) {
  std::function<std::shared_ptr<Keychain>(const std::string&)> make;
  // The lambda shares ownership of k; with a null k, make stays empty and installing it clears the
  // override.
  if (k) make = [k](const std::string&) { return k; };
  set_keychain_factory_for_tests(std::move(make));
}

void set_keychain_factory_for_tests(std::function<std::shared_ptr<Keychain>(const std::string& account)> make) {
  std::lock_guard lk(g_mu);
  g_override = std::move(make);
}

std::optional<std::string> read_keychain_token(const std::string& server) {
  auto tok = keychain_entry(server)->get();
  if (!tok || tok->empty()) return std::nullopt;
  return *tok;
}

void forget_keychain_token(const std::string& server) { (void)keychain_entry(server)->remove(); }

}  // namespace vel::platform
