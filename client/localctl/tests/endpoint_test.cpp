// Where the control sockets lie, by the user's configuration directory.
#include "localctl/endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace localctl {
namespace {

// Sets or clears an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CtlEndpoints, TheUserSocketFollowsTheConfigurationDirectory) {
  const struct {
    const char* xdg;
    const char* home;
    std::vector<Endpoint> candidates;
  } cases[] = {
      {"/x/conf", "/home/u", {{"/x/conf/quarno/ctl/ctl.sock", false}, {"/var/run/quarno/ctl.sock", true}}},
      // A relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
      {"rel/conf", "/home/u", {{"/home/u/.config/quarno/ctl/ctl.sock", false}, {"/var/run/quarno/ctl.sock", true}}},
      {nullptr, "/home/u", {{"/home/u/.config/quarno/ctl/ctl.sock", false}, {"/var/run/quarno/ctl.sock", true}}},
      // Without a configuration directory only the system service is left.
      {nullptr, nullptr, {{"/var/run/quarno/ctl.sock", true}}},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(Candidates(), c.candidates) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    auto user = UserEndpoint();
    EXPECT_EQ(user.has_value(), c.candidates.size() == 2);
    if (user) {
      EXPECT_EQ(*user, c.candidates.front());
    }
  }
}

TEST(CtlEndpoints, OnlyATestReplacesTheCandidatesAndOnlyForAWhile) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
  const std::vector<Endpoint> normal = Candidates();
  {
    ScopedCandidatesForTest scoped({{"/tmp/a.sock", false}});
    EXPECT_EQ(Candidates(), (std::vector<Endpoint>{{"/tmp/a.sock", false}}));
  }
  EXPECT_EQ(Candidates(), normal);
}

}  // namespace
}  // namespace localctl
