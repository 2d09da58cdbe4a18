// The exception the AVI file library throws inside: it carries the AVIERR_* code that the
// AVIFile functions return, the operation that failed and, for system calls, the errno.
#pragma once

#include "win32/Windows.h"

#include <stdexcept>
#include <string>

namespace avifile {

class Error : public std::runtime_error {
public:
  // A failure that is not a system call's: `message` says what was wrong.
  Error(HRESULT code, const std::string& message);
  // A failed system call: the message names the operation, the file and the errno's text.
  Error(HRESULT code, const std::string& operation, const std::string& path, int sysError);

  HRESULT Code() const { return code_; }
  // The errno of the failed call, or 0.
  int SysError() const { return sysError_; }
  const std::string& Operation() const { return operation_; }

private:
  HRESULT code_;
  int sysError_ = 0;
  std::string operation_;
};

} // namespace avifile
