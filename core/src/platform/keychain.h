#pragma once
// The one keychain item of the program: a generic password that keeps the session token of the
// maker's service across restarts (service = the application identifier, account "marbeck").
// On Linux it lives in the Secret Service (libsecret); tests swap in an in-memory store.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.h"

namespace vel::platform {

inline constexpr const char* kKeychainAccount = "marbeck";

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Creates the item or replaces its secret.
  virtual Status set(const std::string& secret) = 0;
  // The secret; an error when there is no item or it cannot be read.
  virtual Result<std::string> get() = 0;
  // Deletes the item; deleting a missing item is not an error.
  virtual Status remove() = 0;
};

// One item of the Secret Service, found by its service and account.
std::shared_ptr<Keychain> secret_service_keychain(std::string service, std::string account);

// A keychain that lives in memory, for tests; it can be told to refuse every call.
class MemoryKeychain final : public Keychain {
 public:
  Status set(const std::string& secret) override;
  Result<std::string> get() override;
  Status remove() override;

  void set_failing(bool on);
  std::optional<std::string> peek() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> secret_;
  bool failing_ = false;
};

// The session token's item. Tests install a stand-in with set_keychain_for_tests.
std::shared_ptr<Keychain> keychain_entry();
// nullptr goes back to the Secret Service.
void set_keychain_for_tests(std::shared_ptr<Keychain> k);

// The stored session token, when there is a non-empty one; failures read as none.
std::optional<std::string> read_keychain_token();
// Deletes the item; a missing item and every other failure are ignored.
void forget_keychain_token();

}  // namespace vel::platform
