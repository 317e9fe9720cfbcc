#pragma once
// The permission ceilings and the effective permissions of remote terminal
// and remote screen in an agent: the agent keeps them and the local control
// socket reports them. Free of the JSON layer, so that the agent's public
// header can name it; its JSON form is in status_records.hpp.

namespace localctl {

struct Caps {
  bool TerminalCap = false;
  bool ScreenCap = false;
  bool TerminalEff = false;
  bool ScreenEff = false;

  bool operator==(const Caps&) const = default;
};

}  // namespace localctl
