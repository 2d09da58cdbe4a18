// Environment variables set for a scope: each "NAME=value" set, each bare "NAME" unset, and all
// put back as they were when the scope ends.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace qvrtest {

class ScopedEnv {
public:
  ScopedEnv() = default;
  explicit ScopedEnv(const std::vector<std::string>& env) { Set(env); }
  ~ScopedEnv() {
    for (auto e = saved_.rbegin(); e != saved_.rend(); ++e) {
      const std::size_t equals = e->find('=');
      if (equals == std::string::npos)
        unsetenv(e->c_str());
      else
        setenv(e->substr(0, equals).c_str(), e->c_str() + equals + 1, 1);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::vector<std::string>& env) {
    for (const std::string& e : env) {
      const std::string name = e.substr(0, e.find('='));
      const char* old = std::getenv(name.c_str());
      saved_.push_back(old ? name + "=" + old : name);
      if (e.size() > name.size())
        setenv(name.c_str(), e.c_str() + name.size() + 1, 1);
      else
        unsetenv(name.c_str());
    }
  }

private:
  // The variables as they were ("NAME=value", or "NAME" where unset), put back last first.
  std::vector<std::string> saved_;
};

} // namespace qvrtest
