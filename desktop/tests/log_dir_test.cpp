// Where the log folder is, by the environment.
#include "logging/log_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace desktop {
namespace {

// Sets or unsets variables for one case and puts the old values back.
class ScopedEnv {
 public:
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(LogDir, FollowsTheCacheFolderThenTheTemporaryOne) {
  using V = std::optional<std::string>;
  const struct {
    V xdg, home, tmpdir;
    const char* dir;
  } cases[] = {
      {"/x/cache", "/home/a", "/t", "/x/cache/Quarno/logs"},
      {"rel/cache", "/home/a", "/t", "/home/a/.cache/Quarno/logs"},  // a relative folder is ignored
      {"", "/home/a", "/t", "/home/a/.cache/Quarno/logs"},
      {std::nullopt, "/home/a", std::nullopt, "/home/a/.cache/Quarno/logs"},
      {std::nullopt, std::nullopt, "/t", "/t/Quarno/logs"},
      {"rel", "", "/t", "/t/Quarno/logs"},
      {std::nullopt, std::nullopt, "", "/tmp/Quarno/logs"},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp/Quarno/logs"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("XDG_CACHE_HOME", c.xdg);
    env.set("HOME", c.home);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(logDir(), c.dir) << c.xdg.value_or("-") << " " << c.home.value_or("-") << " " << c.tmpdir.value_or("-");
  }
}

}  // namespace
}  // namespace desktop
