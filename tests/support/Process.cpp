/*
 * Starts programs and collects what becomes of them, for tests that drive other processes. Run and
 * Child share Spawn, which lays `env` over this process's own environment; Run blocks until the
 * program's output ends, while Child leaves it running to be polled. StartServer forks by hand
 * instead, because its child needs a process group, an optional change of user and a parent-death
 * signal before the exec, and it takes `env` as the whole environment. ProcessesOf finds processes
 * again by the XDG_RUNTIME_DIR they were started with.
 */
#include "Process.h"

#include <array>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvrtest {

namespace {

// Drains both pipes in turn as data arrives: reading one to its end first could block for good,
// with the child stuck writing to the other, full one. Returns once every holder of the write ends
// has closed them, which includes programs the child started itself.
void ReadBoth(int outFd, int errFd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}}};
  int open = 2;
  std::array<char, 65536> buf;
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0)
      break;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
      // then returns 0.
      if (fds[k].fd < 0 || fds[k].revents == 0)
        continue;
      ssize_t n = read(fds[k].fd, buf.data(), buf.size());
      if (n > 0) {
        (k == 0 ? out : err).append(buf.data(), static_cast<std::size_t>(n));
      } else {
        // poll skips negative descriptors, so a finished pipe stays in the array without waking
        // the loop again.
        fds[k].fd = -1;
        --open;
      }
    }
  }
}

// This process's environment with `env` entries added; later entries replace earlier ones of
// the same name, and an entry without "=" removes the variable it names.
std::vector<std::string> Environment(const std::vector<std::string>& env) {
  std::vector<std::string> envStrings;
  auto Set = [&](const std::string& entry) {
    const std::size_t equals = entry.find('=');
    // The "=" belongs to the compared prefix, so replacing HOME leaves HOMEPAGE=x alone. For a
    // bare "DISPLAY", find gives npos, substr takes the whole entry, and "DISPLAY=..." is erased
    // with nothing put back.
    const std::string name = entry.substr(0, equals) + "=";
    std::erase_if(envStrings, [&](const std::string& e) { return e.starts_with(name); });
    if (equals != std::string::npos)
      envStrings.push_back(entry);
  };
  for (char** e = environ; *e; ++e)
    Set(*e);
  for (const auto& e : env)
    Set(e);
  return envStrings;
}

// The pointers lead into `strings`, which must outlive them and stay unchanged; the closing null
// ends the list for exec.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts argv with the given file actions, environment additions and working folder; returns
// posix_spawnp's error number (0 on success).
int Spawn(pid_t& pid, const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& cwd, posix_spawn_file_actions_t& actions) {
  // File actions run in the order they were added, so this change of folder comes after the
  // callers' opens: a relative output path still counts from the caller's folder.
  if (!cwd.empty())
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> envStrings = Environment(env);
  std::vector<char*> envp = Pointers(envStrings);
  std::vector<std::string> argCopy = argv;
  std::vector<char*> args = Pointers(argCopy);
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

} // namespace

ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& cwd) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends out of started programs; the copies that dup2 makes as 1 and
  // 2 lose the flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = 0;
  const int rc = Spawn(pid, argv, env, cwd, actions);
  // While this process holds a write end, ReadBoth would never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  ProcessResult result;
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    result.exitCode = 127;
    result.err = "cannot start " + argv[0];
    return result;
  }
  ReadBoth(outPipe[0], errPipe[0], result.out, result.err);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported the way shells do: SIGKILL (9) gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& cwd, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = output.empty() ? "/dev/null" : output;
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (Spawn(pid_, argv, env, cwd, actions) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  // A negative exitCode_ means the child has not been reaped, so its pid cannot belong to another
  // process yet.
  if (pid_ > 0 && exitCode_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Reaps the child as soon as it has ended and keeps its exit code; later calls must not reach
// waitpid again, as the pid may be reused.
bool Child::Running() {
  if (exitCode_ >= 0)
    return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_)
    return true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

// Checks every 20 ms. When the time runs out the child keeps running and the result is still
// negative.
int Child::Wait(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (Running() && std::chrono::steady_clock::now() < end)
    usleep(20000);
  return exitCode_;
}

bool HasProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qvr-test-XXXXXX").string();
  // mkdtemp replaces the X's in place and creates the folder with mode 0700.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Returns as soon as the fork succeeds: a program that cannot be executed shows up only later, as
// exit status 127 from waitpid. The child leads its own group, so kill(-pid) reaches its
// descendants in that group too.
pid_t StartServer(const std::string& who, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, const std::string& log,
                  std::optional<Credentials> user) {
  // Copies and pointer arrays are made before the fork, so the child has nothing to allocate.
  std::vector<std::string> args = argv, envStrings = env;
  std::vector<char*> argp, envp;
  for (auto& a : args)
    argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envStrings)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0)
    throw std::runtime_error(who + ": cannot create " + log);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(out);
    throw std::runtime_error(who + ": fork failed");
  }
  if (pid == 0) {
    setpgid(0, 0);
    // The user is changed here rather than through setpriv: a change of credentials clears the
    // parent-death signal, so it is set afterwards.
    if (user && (setgroups(0, nullptr) != 0 || setresgid(user->gid, user->gid, user->gid) != 0 ||
                 setresuid(user->uid, user->uid, user->uid) != 0))
      _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent pid
    // reveals that.
    if (getppid() != parent)
      _exit(0);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvpe(argp[0], argp.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  setpgid(pid, pid); // also here, in case the group is killed before the child ran
  close(out);
  return pid;
}

// Compares whole entries, so "/tmp/a/run" does not match "/tmp/a/run2". Processes whose
// environment cannot be read are passed over.
std::vector<pid_t> ProcessesOf(const std::string& runtimeDir) {
  const std::string entry = "XDG_RUNTIME_DIR=" + runtimeDir;
  std::vector<pid_t> pids;
  std::error_code error;
  for (std::filesystem::directory_iterator d("/proc", error), end; !error && d != end;
       d.increment(error)) {
    const std::string name = d->path().filename().string();
    char* digitsEnd = nullptr;
    const long pid = std::strtol(name.c_str(), &digitsEnd, 10);
    // Skips names that are not plain numbers, such as "self", and this process, so a caller may
    // kill all it gets back.
    if (*digitsEnd != '\0' || pid <= 0 || pid == getpid())
      continue;
    std::ifstream environment(d->path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(environment, variable, '\0');) {
      if (variable == entry) {
        pids.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  return pids;
}

} // namespace qvrtest
