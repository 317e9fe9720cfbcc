#pragma once
// Starting the desktop when the user logs in: a per-user XDG autostart entry
// that runs the desktop's own executable with "--hidden". Autostart is on
// exactly while the entry exists; the manager keeps no other state, so it reads
// the file system each time it is asked.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace autostart {

// The entry's name without ".desktop"; also the launch label on the platform
// that uses a property list.
inline constexpr std::string_view Label = "com.tavimok.client";

struct Manager {
  // The running executable, absolute, with symbolic links resolved (unresolved
  // when resolving failed). Fixed at start: after the program has moved,
  // Enable writes the new path.
  std::string ExecPath;

  // Whether the entry exists. Fails with "could not read autostart entry: <cause>".
  base::Result<bool> Enabled() const;
  // Writes the entry (again). Fails with "could not create autostart folder: <cause>"
  // or "could not write autostart entry: <cause>".
  base::Result<void> Enable() const;
  // Removes the entry; a missing one is success. Fails with "could not remove autostart entry: <cause>".
  base::Result<void> Disable() const;
  base::Result<void> Set(bool on) const;
  // Nothing to bring up to date here.
  base::Result<void> Refresh() const;
};

// The manager of the running program. Fails with "executable path not found: <cause>".
base::Result<std::unique_ptr<Manager>> New();

// The manager for an executable path as the platform reported it: empty fails,
// a relative one is taken against `startDir` (after dropping a leading "./").
base::Result<std::unique_ptr<Manager>> managerFor(std::string_view reported, std::string_view startDir);

// "autostart/com.tavimok.client.desktop" under the user configuration folder
// ($XDG_CONFIG_HOME, else ~/.config). Fails with "home directory not found: <cause>".
base::Result<std::string> entryPath();

}  // namespace autostart
