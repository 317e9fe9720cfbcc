#include "selfexe/exec_self.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.hpp"

extern char** environ;

namespace selfexe {

base::Error execImage(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, &none, &before);
  ::execve(path.c_str(), argv.data(), environ);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return base::Error(base::sprintf("exec %s: %s", path, std::strerror(err)));
}

}  // namespace selfexe
