// Outside bytes as the output of a posture command or a system file: the
// first byte picks the reader, the rest is its input. No reader may crash,
// and each answers only what its field can hold.
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/posture_parsers.hpp"
#include "fuzz_target.hpp"

namespace {

using namespace agent::device;

void fact(const std::string& answer) {
  if (answer != kYes && answer != kNo && answer != kUnknown) std::abort();
}

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 13) {
    case 0:
      fact(parseFdesetup(text));
      break;
    case 1:
      fact(parseSocketFilterFW(text));
      break;
    case 2:
      fact(parseSysadminctlScreenLock(text));
      break;
    case 3:
      fact(parseBoolWord(text));
      break;
    case 4:
      if (parseOSReleaseVersion(text).size() > text.size()) std::abort();
      break;
    case 5:
      if (parseRootDevice(text).size() > text.size()) std::abort();
      break;
    case 6: {
      const auto v = parseWindowsVer(text);
      if (!v.build.starts_with(v.version)) std::abort();
      break;
    }
    case 7:
      fact(parseBitLockerStatus(text));
      break;
    case 8:
      fact(parseNetFirewallProfiles(text));
      break;
    case 9:
      fact(parseNetshFirewall(text));
      break;
    case 10:
      fact(parseRegScreenLock(text));
      break;
    case 11:
      (void)nftHasRules(text);
      break;
    default:
      (void)iptablesHasRules(text);
      break;
  }
}
