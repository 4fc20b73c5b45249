#pragma once
// Failures are values. Every failure carries the one Vietnamese message the user sees and a
// kind; the kind survives wrapping, so callers test it by kind and never by text.
#include <expected>
#include <string>
#include <utility>

namespace vel {

enum class ErrorKind { Plain, Fatal, AuthLost };

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Plain)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is_fatal() const { return kind_ == ErrorKind::Fatal; }
  bool is_auth_lost() const { return kind_ == ErrorKind::AuthLost; }

  // A new top-level message around this failure. The kind is kept: an AuthLost that a job
  // wraps in its own wording must still send the page back to sign-in.
  Error wrap(std::string outer) const { return Error(std::move(outer), kind_); }

  // The system's error number behind a failed write (0 when none is known). A destination that
  // is full or closed to writing answers every attempt the same way; the number lets the caller
  // tell that from a passing fault without reading the message.
  int sys_errno() const { return errno_; }
  Error&& with_errno(int e) && {
    errno_ = e;
    return std::move(*this);
  }

  // Debug form: the kind's name and the message, e.g. Fatal("...").
  std::string debug() const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Plain;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail_fatal(std::string message) {
  return std::unexpected(Error(std::move(message), ErrorKind::Fatal));
}
inline std::unexpected<Error> fail_auth(std::string message) {
  return std::unexpected(Error(std::move(message), ErrorKind::AuthLost));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The text of the stage and the reply of a cancelled task.
inline constexpr const char* kCancelledText = "Đã huỷ";

}  // namespace vel
