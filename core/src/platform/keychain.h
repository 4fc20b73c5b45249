#pragma once
// The keychain items of the program: generic passwords that keep the session token of the
// maker's service across restarts (service = the application identifier, account "marbeck").
// A session belongs to the server that issued it, so the server is part of the item: the default
// server's session keeps the plain account name (items stored before keep working), any other
// server's goes under "marbeck <server address>". A run against a stand-in or a mistyped server
// therefore never reads, sends or overwrites the real session.
// On Linux they live in the Secret Service (libsecret); tests swap in an in-memory store.
#include <functional>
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

// The account name of the item holding `server`'s session.
std::string keychain_account(const std::string& server);

// The item of the session issued by `server`. Tests install a stand-in with
// set_keychain_for_tests (one item whatever the server) or set_keychain_factory_for_tests.
std::shared_ptr<Keychain> keychain_entry(const std::string& server);
// nullptr goes back to the Secret Service.
void set_keychain_for_tests(std::shared_ptr<Keychain> k);
// One item per account name, made by `make`; an empty function goes back to the Secret Service.
void set_keychain_factory_for_tests(std::function<std::shared_ptr<Keychain>(const std::string& account)> make);

// The stored session token of `server`, when there is a non-empty one; failures read as none.
std::optional<std::string> read_keychain_token(const std::string& server);
// Deletes `server`'s item; a missing item and every other failure are ignored.
void forget_keychain_token(const std::string& server);

}  // namespace vel::platform
