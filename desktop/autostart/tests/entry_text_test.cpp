#include "autostart/entry_text.hpp"

#include <gmock/gmock.h>

#include <optional>
#include <sstream>

namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "the last line ends with a line feed";
  return lines;
}

// The reading side of the Desktop Entry rules, written from the rules and not
// from the writer: first the key file's string escapes, then the Exec line's
// quoting and its field codes. Nothing when the line breaks a rule.
std::optional<std::vector<std::string>> parseExec(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's':
        unescaped += ' ';
        break;
      case 'n':
        unescaped += '\n';
        break;
      case 't':
        unescaped += '\t';
        break;
      case 'r':
        unescaped += '\r';
        break;
      case '\\':
        unescaped += '\\';
        break;
      default:
        return std::nullopt;
    }
  }
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < unescaped.size()) {
    if (unescaped[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (unescaped[i] == '"') {
      for (++i;; ++i) {
        if (i == unescaped.size()) return std::nullopt;
        const char c = unescaped[i];
        if (c == '"') break;
        if (c == '\\') {
          if (++i == unescaped.size()) return std::nullopt;
          const char e = unescaped[i];
          if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
          arg += e;
        } else if (c == '`' || c == '$') {
          return std::nullopt;  // reserved inside quotes unless escaped
        } else {
          arg += c;
        }
      }
      ++i;
    } else {
      while (i < unescaped.size() && unescaped[i] != ' ') arg += unescaped[i++];
    }
    std::string decoded;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%') {
        decoded += arg[k];
      } else if (k + 1 < arg.size() && arg[k + 1] == '%') {
        decoded += '%';
        ++k;
      } else {
        return std::nullopt;  // a field code the launcher would expand
      }
    }
    args.push_back(decoded);
  }
  return args;
}

TEST(DesktopEntry, ExecPathSurvivesTheQuoting) {
  const std::string paths[] = {
      "/usr/bin/quarno",
      "/opt/My Apps/Quarno & Co/100% \"real\" $HOME `id` back\\slash/quarno",
      "/tmp/line\nbreak\tand tab\r/%u %f %%/q",
  };
  for (const auto& path : paths) {
    const auto lines = linesOf(autostart::desktopEntry(path));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[Desktop Entry]");
    EXPECT_EQ(lines[1], "Type=Application");
    EXPECT_EQ(lines[2], "Name=Quarno");
    ASSERT_THAT(lines[3], ::testing::StartsWith("Exec="));
    auto args = parseExec(lines[3].substr(5));
    ASSERT_TRUE(args) << lines[3];
    EXPECT_THAT(*args, ::testing::ElementsAre(path, "--hidden")) << lines[3];
  }
  EXPECT_EQ(autostart::quoteExecArg("/a b/$x%"), R"("/a b/\\$x%%")");
}

TEST(LaunchAgentPlist, LinesAsTheLaunchAgentWantsThem) {
  const auto lines = linesOf(autostart::launchAgentPlist("/Applications/Quarno.app/Contents/MacOS/Quarno"));
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
  EXPECT_THAT(lines[1], ::testing::StartsWith(R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"));
  EXPECT_EQ(lines[2], R"(<plist version="1.0">)");
  const std::vector<std::string> rest(lines.begin() + 3, lines.end());
  EXPECT_THAT(rest, ::testing::ElementsAre("<dict>", "\t<key>Label</key>", "\t<string>com.tavimok.client</string>",
                                           "\t<key>ProgramArguments</key>", "\t<array>",
                                           "\t\t<string>/Applications/Quarno.app/Contents/MacOS/Quarno</string>",
                                           "\t\t<string>--hidden</string>", "\t</array>", "\t<key>RunAtLoad</key>",
                                           "\t<true/>", "</dict>", "</plist>"));
}

TEST(LaunchAgentPlist, PathIsCharacterData) {
  const auto lines = linesOf(autostart::launchAgentPlist("/Apps/A&B <x> \"q\"/run"));
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[8], "\t\t<string>/Apps/A&amp;B &lt;x&gt; \"q\"/run</string>");
}

}  // namespace
