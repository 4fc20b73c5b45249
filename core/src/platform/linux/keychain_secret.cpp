// The keychain item in the Secret Service (GNOME Keyring, KWallet's bridge, ...), as a generic
// password found by two attributes, "service" and "account".
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// A locked keyring makes the Secret Service ask for its password; with nobody to answer (no
// desktop session, a display nobody looks at) the call would wait for ever. Every call gets a
// cancellable that fires after a while, and a cancelled call is just a failed one, which every
// caller ignores.
class CallLimit {
 public:
  explicit CallLimit(std::chrono::seconds limit) : cancel_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, limit, [this] { return done_; })) g_cancellable_cancel(cancel_);
    });
  }
  ~CallLimit() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancel_);
  }
  GCancellable* get() const { return cancel_; }

 private:
  GCancellable* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

constexpr std::chrono::seconds kCallLimit{60};

class SecretServiceKeychain final : public Keychain {
 public:
  SecretServiceKeychain(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Status set(const std::string& secret) override {
    GError* err = nullptr;
    CallLimit limit(kCallLimit);
    std::string label = fmt::format("{} ({})", service_, account_);
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             limit.get(), &err, "service", service_.c_str(), "account",
                                             account_.c_str(), nullptr);
    if (!ok || err) return fail(fmt::format("Không ghi được vào kho khoá: {}", take_message(err, "lỗi không rõ")));
    return {};
  }

  Result<std::string> get() override {
    GError* err = nullptr;
    CallLimit limit(kCallLimit);
    gchar* pw = secret_password_lookup_sync(schema(), limit.get(), &err, "service", service_.c_str(), "account",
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
    CallLimit limit(kCallLimit);
    secret_password_clear_sync(schema(), limit.get(), &err, "service", service_.c_str(), "account", account_.c_str(),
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
