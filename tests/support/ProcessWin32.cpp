// Running programs from tests on Windows. Only Windows programs are found: under Wine, Unix
// programs (FFmpeg) would start without a process handle to wait on or pipes to read, so the
// tests leave out their FFmpeg parts there, and the Windows stage checks files with FFmpeg from
// the Linux side.
#include "Process.h"

#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>
#include <windows.h>

namespace qvrtest {

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first only measures, the second fills. The length is
// passed explicitly, so no terminator is counted. Empty text returns early because
// MultiByteToWideChar fails on a length of 0.
std::wstring Wide(const std::string& text) {
  if (text.empty())
    return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), n);
  return wide;
}

// The program as named, or `name`.exe on PATH; empty when there is none.
std::string Locate(const std::string& name) {
  // A name with a slash is not checked for existence, so a wrong path only shows when
  // CreateProcessW fails in Run.
  if (name.find_first_of("/\\") != std::string::npos)
    return name;
  wchar_t buffer[MAX_PATH];
  if (SearchPathW(nullptr, Wide(name).c_str(), L".exe", MAX_PATH, buffer, nullptr) > 0)
    return std::filesystem::path(buffer).string();
  return {};
}

// Quotes one argument so that the C runtime's command line parsing gives it back unchanged.
// Backslashes are literal there unless a quote follows, so they are counted until the next
// character decides.
std::wstring Quote(const std::wstring& arg) {
  // An empty argument must still become "", or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
    return arg;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1: a\"b has one, so three are written and then the
    // quote, giving "a\\\"b".
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  // The closing quote follows, so trailing backslashes are doubled to keep them from escaping it.
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

// Owns one handle and closes it once, hence no copying. Reset can close it early and may be
// repeated.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  void Reset() {
    if (h && h != INVALID_HANDLE_VALUE)
      CloseHandle(h);
    h = nullptr;
  }
};

// Reads until ReadFile fails, which on a pipe happens once every write handle to it is closed.
void ReadAll(HANDLE pipe, std::string& out) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
    out.append(buffer, n);
}

} // namespace

ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& cwd) {
  ProcessResult result;
  const std::string program = Locate(argv.at(0));
  if (program.empty()) {
    result.exitCode = 127;
    result.err = "cannot find " + argv[0];
    return result;
  }
  std::wstring commandLine = Quote(Wide(program));
  for (std::size_t k = 1; k < argv.size(); ++k)
    commandLine += L" " + Quote(Wide(argv[k]));

  // This process's environment with the given entries in place of those of the same name; an
  // entry without "=" removes the variable it names.
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* e = block; *e; e += wcslen(e) + 1)
      entries.emplace_back(e);
    FreeEnvironmentStringsW(block);
  }
  for (const std::string& entry : env) {
    std::wstring wide = Wide(entry);
    const std::size_t equals = wide.find(L'=');
    // The "=" is part of the compared prefix, so PATH does not also remove PATHEXT. Without "=" in
    // the entry, substr takes it whole.
    std::wstring name = wide.substr(0, equals) + L"=";
    std::erase_if(entries, [&](const std::wstring& e) {
      return _wcsnicmp(e.c_str(), name.c_str(), name.size()) == 0;
    });
    if (equals != std::wstring::npos)
      entries.push_back(wide);
  }
  std::wstring environment;
  for (const std::wstring& e : entries)
    environment += e + L'\0';
  environment += L'\0';

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle outRead, outWrite, errRead, errWrite, input;
  if (!CreatePipe(&outRead.h, &outWrite.h, &inherit, 0) ||
      !CreatePipe(&errRead.h, &errWrite.h, &inherit, 0))
    throw std::runtime_error("CreatePipe failed");
  // The child inherits only the write ends; the read ends stay with this process.
  SetHandleInformation(outRead.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead.h, HANDLE_FLAG_INHERIT, 0);
  input.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.h;
  startup.hStdOutput = outWrite.h;
  startup.hStdError = errWrite.h;
  PROCESS_INFORMATION info{};
  std::wstring directory = Wide(cwd);
  BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                                directory.empty() ? nullptr : directory.c_str(), &startup, &info);
  // Our copies of the write ends must go before reading, or ReadAll would never see the end of the
  // output.
  outWrite.Reset();
  errWrite.Reset();
  if (!started) {
    result.exitCode = 127;
    result.err = "cannot start " + argv[0] + " (error " + std::to_string(GetLastError()) + ")";
    return result;
  }
  Handle process, thread;
  process.h = info.hProcess;
  thread.h = info.hThread;
  // Both pipes are drained at once: a child blocked on a full error pipe would never finish its
  // output.
  std::thread errReader(ReadAll, errRead.h, std::ref(result.err));
  ReadAll(outRead.h, result.out);
  errReader.join();
  // A program can close its output before it ends, and its exit code is final only afterwards.
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  result.exitCode = static_cast<int>(code);
  return result;
}

bool HasProgram(const std::string& name) {
  return !Locate(name).empty();
}

// CreateDirectoryW fails when the folder exists, so success means a new one; otherwise another
// random name is tried.
TempDir::TempDir() {
  std::random_device seed;
  std::mt19937 random(seed());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::filesystem::path candidate = base / ("qvr-test-" + std::to_string(random()));
    if (CreateDirectoryW(candidate.c_str(), nullptr))
      path_ = candidate.generic_string();
  }
  if (path_.empty())
    throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

} // namespace qvrtest
