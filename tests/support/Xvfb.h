// A private X server for one test: Xvfb on a free display number, stopped with the object.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qvrtest {

// Xvfb's arguments for a server without DAMAGE, where the recorder grabs and codes every frame
// (repeating none of a still screen), so that each frame is a picture of its own in the file:
// for tests of what a recording holds frame by frame.
inline const std::vector<std::string> kWithoutDamage = {"-extension", "DAMAGE"};

class Xvfb {
public:
  // extraArgs go to Xvfb as they are, e.g. {"-extension", "MIT-SHM"} to leave one out.
  Xvfb(int width, int height, int depth, const std::vector<std::string>& extraArgs = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name, ":N".
  const std::string& Name() const { return name_; }
  // "DISPLAY=:N", for the environment of a program run against this server.
  std::string Env() const { return "DISPLAY=" + name_; }
  // The server's process, for a test that kills it to see a client lose its display.
  pid_t Pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  std::string name_;
};

} // namespace qvrtest
