#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config_tree.hpp"

namespace fs = std::filesystem;

void ConfigTree::SetUp() {
  for (auto& s : saved_) {
    if (const char* v = std::getenv(s.name)) s.value = v;
  }
  std::string templ = (fs::temp_directory_path() / "qn-config-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  root = templ;
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("ProgramData", (root / "programdata").c_str(), 1);
}

void ConfigTree::TearDown() {
  for (auto& s : saved_) {
    if (s.value)
      ::setenv(s.name, s.value->c_str(), 1);
    else
      ::unsetenv(s.name);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

fs::path ConfigTree::configDir() const { return root / "home/.config"; }
std::string ConfigTree::userFile() const { return (configDir() / "quarno/config.json").string(); }
std::string ConfigTree::legacyUserFile() const { return (configDir() / "tavimok/config.json").string(); }
std::string ConfigTree::systemFile() const { return (root / "programdata/quarno/config.json").string(); }

void ConfigTree::writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

std::string ConfigTree::readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned ConfigTree::modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool ConfigTree::exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ConfigTree::listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int ConfigTree::asNobody(const std::function<int()>& check) {
  constexpr uid_t nobody = 65534;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    ::_exit(check());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
