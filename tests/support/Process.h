// Running other programs (Xvfb, ffmpeg, xdotool, our own tools) from tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvrtest {

struct ProcessResult {
  int exitCode = -1; // the exit status, or 128 + signal when the program was killed
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with the given arguments and waits for it. `env` entries
// ("NAME=value") are added to this process's environment, replacing those of the same name; an
// entry "NAME" without "=" removes that variable. `cwd`, when given, is the program's working
// directory.
ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  const std::string& cwd = "");

// A program running beside the test: started by the constructor, killed (SIGKILL) by the
// destructor if it is still running. Its standard output and error go to `output` (a file
// path; nothing kept when empty).
class Child {
public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const std::string& cwd = "", const std::string& output = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Running();
  // The exit status once the program has ended within `deadline` (128 + signal when killed),
  // else -1.
  int Wait(std::chrono::milliseconds deadline);

private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

#ifndef _WIN32
// Who a program started by StartServer runs as, when not as this process's user.
struct Credentials {
  uid_t uid;
  gid_t gid;
};

// Starts a server program for a fixture (a compositor, a sound server, a portal): with exactly the
// environment `env`, its output in the file `log` and its input /dev/null, in a process group of
// its own (so that killing the group ends what it started too), as `user` when given, and ended
// with SIGTERM should the test die without cleaning up. Returns its process id; throws, naming
// `who`, when the log cannot be made or fork fails.
pid_t StartServer(const std::string& who, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, const std::string& log,
                  std::optional<Credentials> user = std::nullopt);

// Every process but this one whose environment has XDG_RUNTIME_DIR=`runtimeDir`: what a
// fixture's servers started (in sessions of their own, out of the server's process group), and
// the programs that tests ran against the fixture's environment.
std::vector<pid_t> ProcessesOf(const std::string& runtimeDir);
#endif

// True when the program can be found in PATH.
bool HasProgram(const std::string& name);

// A fresh empty directory under the system's temporary folder, removed with its contents.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

} // namespace qvrtest
