#include "autostart/entry_text.hpp"

#include <algorithm>
#include <span>

#include "autostart/autostart.hpp"

namespace autostart {
namespace {

struct Substitution {
  char from;
  std::string_view to;
};

// Character data of an XML element.
constexpr Substitution xmlText[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}};
// Inside the double quotes of an Exec argument; a lone "%" would start a field code.
constexpr Substitution execQuoted[] = {{'"', "\\\""}, {'`', "\\`"}, {'$', "\\$"}, {'\\', "\\\\"}, {'%', "%%"}};
// A key file's string value, whose escapes are read before the Exec rules see the value.
constexpr Substitution keyFileString[] = {{'\\', "\\\\"}, {'\n', "\\n"}, {'\t', "\\t"}, {'\r', "\\r"}};

std::string substitute(std::string_view text, std::span<const Substitution> table) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto sub = std::find_if(table.begin(), table.end(), [c](const Substitution& s) { return s.from == c; });
    if (sub != table.end()) {
      out += sub->to;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string quoteExecArg(std::string_view arg) {
  return substitute("\"" + substitute(arg, execQuoted) + "\"", keyFileString);
}

std::string desktopEntry(std::string_view execPath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quarno\n"
         "Exec=" +
         quoteExecArg(execPath) + " --hidden\n";
}

std::string launchAgentPlist(std::string_view execPath) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>" +
         std::string(Label) +
         "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" +
         substitute(execPath, xmlText) +
         "</string>\n"
         "\t\t<string>--hidden</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "</dict>\n"
         "</plist>\n";
}

}  // namespace autostart
