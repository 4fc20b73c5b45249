// The keychain item in the Secret Service (GNOME Keyring, KWallet's bridge, ...), as a generic
// password found by two attributes, "service" and "account".
#include <libsecret/secret.h>

#include <fmt/format.h>

#include "keychain.h"

namespace vel::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_message(GError* err, const char* fallback) {
  std::string m = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return m;
}

class SecretServiceKeychain final : public Keychain {
 public:
  SecretServiceKeychain(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Status set(const std::string& secret) override {
    GError* err = nullptr;
    std::string label = fmt::format("{} ({})", service_, account_);
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &err, "service", service_.c_str(), "account",
                                             account_.c_str(), nullptr);
    if (!ok || err) return fail(fmt::format("Không ghi được vào kho khoá: {}", take_message(err, "lỗi không rõ")));
    return {};
  }

  Result<std::string> get() override {
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service_.c_str(), "account",
                                            account_.c_str(), nullptr);
    if (err) {
      if (pw) secret_password_free(pw);
      return fail(fmt::format("Không đọc được kho khoá: {}", take_message(err, "lỗi không rõ")));
    }
    if (!pw) return fail("Không có mục trong kho khoá");
    std::string out(pw);
    secret_password_free(pw);
    return out;
  }

  Status remove() override {
    GError* err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "service", service_.c_str(), "account", account_.c_str(),
                               nullptr);
    if (err) return fail(fmt::format("Không xoá được mục trong kho khoá: {}", take_message(err, "lỗi không rõ")));
    return {};
  }

 private:
  std::string service_, account_;
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain(std::string service, std::string account) {
  return std::make_shared<SecretServiceKeychain>(std::move(service), std::move(account));
}

}  // namespace vel::platform
