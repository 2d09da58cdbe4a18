// The VCL's exception classes. Every error the library raises derives from Exception and carries
// a message that says what failed.
#pragma once

#include "win32/Exceptions.h"

#include <string>

namespace vcl {

class EOutOfResources : public Exception {
public:
  using Exception::Exception;
};

class EInvalidGraphic : public Exception {
public:
  using Exception::Exception;
};

} // namespace vcl

// Errors of the object model, form files and threads.
namespace vcl {

class EDivByZero : public Exception {
public:
  using Exception::Exception;
};

// A list position outside 0 to count - 1.
class EListError : public Exception {
public:
  using Exception::Exception;
};

// A component name that is not an identifier or that its owner already holds.
class EComponentError : public Exception {
public:
  using Exception::Exception;
};

// A value that cannot be converted or assigned to another type.
class EConvertError : public Exception {
public:
  using Exception::Exception;
};

// A thread that cannot be created or waited for.
class EThread : public Exception {
public:
  using Exception::Exception;
};

class EStreamError : public Exception {
public:
  using Exception::Exception;
};

// Errors of form files and of the class registry behind them.
class EFilerError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

// A form file that cannot be read; the message starts with the line where reading stopped.
class EReadError : public EFilerError {
public:
  EReadError(int line, const std::string& message)
      : EFilerError("Line " + std::to_string(line) + ": " + message), line_(line) {}
  int Line() const { return line_; }

private:
  int line_;
};

class EWriteError : public EFilerError {
public:
  using EFilerError::EFilerError;
};

class EClassNotFound : public EFilerError {
public:
  using EFilerError::EFilerError;
};

} // namespace vcl

namespace vcl {

// A number in decimal, as the VCL's IntToStr writes it.
inline std::string IntToStr(long long value) {
  return std::to_string(value);
}

} // namespace vcl
