#include "keychain.h"

#include "platform.h"

namespace vel::platform {

namespace {
std::mutex g_mu;
std::shared_ptr<Keychain> g_override;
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

std::optional<std::string> MemoryKeychain::peek() const {
  std::lock_guard lk(mu_);
  return secret_;
}

std::shared_ptr<Keychain> keychain_entry() {
  {
    std::lock_guard lk(g_mu);
    if (g_override) return g_override;
  }
  return secret_service_keychain(kAppId, kKeychainAccount);
}

void set_keychain_for_tests(std::shared_ptr<Keychain> k) {
  std::lock_guard lk(g_mu);
  g_override = std::move(k);
}

std::optional<std::string> read_keychain_token() {
  auto tok = keychain_entry()->get();
  if (!tok || tok->empty()) return std::nullopt;
  return *tok;
}

void forget_keychain_token() { (void)keychain_entry()->remove(); }

}  // namespace vel::platform
