/*
 * Formats an Error as kind and unescaped message; Plain prints as Error.
 */
#include "error.h"

namespace vel {

std::string Error::debug() const {
  const char* name = kind_ == ErrorKind::Fatal ? "Fatal" : kind_ == ErrorKind::AuthLost ? "AuthLost" : "Error";
  return std::string(name) + "(\"" + message_ + "\")";
}

}  // namespace vel
