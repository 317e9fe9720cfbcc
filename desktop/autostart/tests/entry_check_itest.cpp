// The written texts as the tools of their formats read them: the desktop
// entry through desktop-file-validate, the property list through an XML parser.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "autostart/autostart.hpp"
#include "autostart/entry_text.hpp"
#include "config_tree.hpp"
#include "fixtures/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using EntryCheck = ConfigTree;

const char* const hostilePath = "/opt/My Apps/Quarno & Co/100% \"real\" $HOME `id` back\\slash/quarno";

std::optional<fs::path> findTool(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// The tool's exit code and what it printed (standard error joined in).
std::pair<int, std::string> runTool(const fs::path& tool, std::vector<std::string> args, const fs::path& errFile) {
  auto child = fixtures::ChildProcess::start(
      {.program = tool, .args = std::move(args), .env = fixtures::inheritEnv({"PATH"}), .stderrPath = errFile});
  if (!child) return {-1, child.error().text()};
  std::string out;
  while (auto line = child->readLine(std::chrono::seconds(10))) out += *line + "\n";
  auto code = child->wait(std::chrono::seconds(10));
  std::ifstream err(errFile);
  out.append(std::istreambuf_iterator<char>(err), {});
  return {code ? *code : -1, out};
}

TEST_F(EntryCheck, DesktopFileValidateAcceptsTheEntry) {
  auto tool = findTool("desktop-file-validate");
  if (!tool) GTEST_SKIP() << "desktop-file-validate is not installed (package desktop-file-utils)";
  const autostart::Manager m{.ExecPath = hostilePath};
  ASSERT_TRUE(m.Enable());
  auto [code, out] = runTool(*tool, {*autostart::entryPath()}, root / "stderr");
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "") << "no warning either";
}

TEST_F(EntryCheck, PropertyListWithAnAmpersandIsWellFormed) {
  auto tool = findTool("xmllint");
  if (!tool) GTEST_SKIP() << "xmllint is not installed (package libxml2-utils)";
  const std::string file = (root / "launch.plist").string();
  writeFile(file, autostart::launchAgentPlist(hostilePath));
  auto [code, out] = runTool(*tool, {"--noout", "--nonet", file}, root / "stderr");
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "");

  writeFile(file, "<plist><string>A & B</string></plist>\n");
  EXPECT_NE(runTool(*tool, {"--noout", "--nonet", file}, root / "stderr").first, 0)
      << "the check itself catches a bare &";
}

}  // namespace
