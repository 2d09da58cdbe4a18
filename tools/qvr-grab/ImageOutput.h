// ImageOutput: where qvr-grab's file goes. A file appears under its name only whole: it is
// written beside it under a temporary name and renamed over it by Commit; until then, and if the
// grab fails, the name keeps what it held. "-" is standard output instead.
#pragma once

#include <cstddef>
#include <string>

class ImageOutput {
public:
  // Creates the temporary file beside `name` (or takes standard output for "-"); throws
  // "cannot create NAME: REASON".
  explicit ImageOutput(std::string name);
  ImageOutput(const ImageOutput&) = delete;
  ImageOutput& operator=(const ImageOutput&) = delete;
  // Removes the temporary file unless Commit renamed it.
  ~ImageOutput();

  // Writes all of the bytes; false on a failure, which ThrowFailure then reports. Never throws,
  // so that the image libraries' callbacks may call it.
  bool Write(const void* data, std::size_t size) noexcept;
  // Write, throwing on a failure.
  void Put(const void* data, std::size_t size);
  bool Failed() const { return error_ != 0; }
  // Throws "cannot write NAME: REASON" for the write that failed.
  [[noreturn]] void ThrowFailure() const;
  // Closes the file and renames it over the name.
  void Commit();

private:
  std::string name_;
  std::string temporary_; // empty for standard output, and once renamed
  int fd_ = -1;
  int error_ = 0; // the errno of the write that failed
};
