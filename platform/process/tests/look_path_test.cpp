// The PATH search of a child's environment: absolute folders in order, only
// executable regular files, a name with a slash taken as it is.
#include "process/look_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace process::testing {
namespace {

namespace fs = std::filesystem;

// A folder of candidates; the test runs inside it, so that relative PATH
// entries would find "rel/tool" and "./tool" if they were searched.
class LookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/look_path_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    file("first/tool", 0755);
    file("second/tool", 0755);
    file("plain/tool", 0644);
    fs::create_directories(root_ / "folder/tool");
    file("rel/tool", 0755);
    file("tool", 0755);
    old_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  void file(const std::string& rel, mode_t mode) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "#!/bin/sh\n";
    ::chmod((root_ / rel).c_str(), mode);
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path root_;
  fs::path old_;
};

TEST_F(LookPath, Cases) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> env;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {"first match wins", "tool", {"PATH=" + at("first") + ":" + at("second")}, at("first/tool")},
      {"relative entries skipped", "tool", {"PATH=rel::.:" + at("second")}, at("second/tool")},
      {"only relative entries", "tool", {"PATH=rel:.:"}, ""},
      {"not executable skipped", "tool", {"PATH=" + at("plain") + ":" + at("second")}, at("second/tool")},
      {"folder skipped", "tool", {"PATH=" + at("folder") + ":" + at("first")}, at("first/tool")},
      {"the first PATH counts", "tool", {"PATH=" + at("second"), "PATH=" + at("first")}, at("second/tool")},
      {"empty PATH", "tool", {"PATH="}, ""},
      {"no PATH", "tool", {"HOME=/"}, ""},
      {"name with a slash as given", at("first/tool"), {"PATH=" + at("second")}, at("first/tool")},
      {"relative name with a slash", "rel/tool", {"PATH=" + at("second")}, "rel/tool"},
      {"name with a slash not executable", at("plain/tool"), {"PATH=" + at("second")}, ""},
      {"name with a slash a folder", at("folder/tool"), {"PATH=" + at("second")}, ""},
      {"missing", "nothing-here", {"PATH=" + at("first")}, ""},
  };
  for (const auto& c : cases) {
    auto got = lookPath(c.program, c.env);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_EQ(got.error().text(), "exec: \"" + c.program + "\": executable file not found in $PATH") << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace process::testing
