#pragma once
// The texts that start the desktop at login, as pure functions: the XDG
// desktop entry written here, and the launch-agent property list of the
// platform that uses one. Both start `execPath` with "--hidden".
#include <string>
#include <string_view>

namespace autostart {

// Four lines: "[Desktop Entry]", "Type=Application", "Name=Quarno" and
// "Exec=" with the quoted path and "--hidden".
std::string desktopEntry(std::string_view execPath);

// One argument of an Exec line as the Desktop Entry rules want it: in double
// quotes with '"', '`', '$' and '\' escaped by a backslash and '%' doubled,
// then written as a string value (backslashes doubled again; line breaks,
// tabs and carriage returns as \n, \t and \r).
std::string quoteExecArg(std::string_view arg);

// Fifteen lines, tab-indented, each ending with a line feed; the path is XML
// character data ("&", "<" and ">" as entities).
std::string launchAgentPlist(std::string_view execPath);

}  // namespace autostart
