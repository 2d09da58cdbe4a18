// The root of every error the library raises, kept in the lowest layer so that each layer can
// raise it: Exception, whose message says what failed, and EPlatformError. They belong to the
// VCL's exception classes, which vcl/SysUtils.h declares with these two.
#pragma once

#include <stdexcept>
#include <string>

namespace vcl {

class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// A request the platform could not carry out: the message names the operation and the
// platform's error.
class EPlatformError : public Exception {
public:
  using Exception::Exception;
};

} // namespace vcl
