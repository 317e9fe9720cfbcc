#include "device/posture_parsers.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/strings.hpp"

namespace agent::device {
namespace {

// Lower case of ASCII and of the Latin-1 capitals (Ç of the Turkish words
// among them), and dotted I as i: enough for every phrase looked for here.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else if (c == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) {  // U+00C0..U+00DE but ×
      out += static_cast<char>(c);
      out += static_cast<char>(next + 0x20);
      ++i;
    } else if (c == 0xC4 && next == 0xB0) {  // U+0130
      out += 'i';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The lines of `s` without their surrounding white space.
std::vector<std::string_view> trimmedLines(std::string_view s) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = s.find('\n', start);
    lines.push_back(base::trimSpace(s.substr(start, end == std::string_view::npos ? s.npos : end - start)));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A table of phrases and the answer each gives, tried in order.
struct phraseRule {
  std::string_view phrase;
  std::string_view answer;
};

template <std::size_t N>
std::string firstPhrase(std::string_view out, const std::array<phraseRule, N>& rules) {
  const std::string text = lower(out);
  for (const auto& r : rules)
    if (contains(text, r.phrase)) return std::string(r.answer);
  return std::string(kUnknown);
}

// Counts "on" and "off" votes of lines and decides: any off -> no; no on -> unknown; else yes.
struct votes {
  bool on = false;
  bool off = false;
  std::string answer() const { return std::string(off ? kNo : on ? kYes : kUnknown); }
};

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The last word of the first line of more than two words whose first word is `name` (any case).
std::string regValue(std::string_view out, std::string_view name) {
  for (auto line : trimmedLines(out)) {
    const auto words = fields(line);
    if (words.size() > 2 && base::equalFoldASCII(words.front(), name)) return std::string(words.back());
  }
  return {};
}

}  // namespace

std::string parseFdesetup(std::string_view out) {
  static constexpr std::array<phraseRule, 2> rules{{{"filevault is on", kYes}, {"filevault is off", kNo}}};
  return firstPhrase(out, rules);
}

std::string parseSocketFilterFW(std::string_view out) {
  static constexpr std::array<phraseRule, 5> rules{
      {{"state = 0", kNo}, {"is disabled", kNo}, {"state = 1", kYes}, {"state = 2", kYes}, {"is enabled", kYes}}};
  return firstPhrase(out, rules);
}

std::string parseSysadminctlScreenLock(std::string_view out) {
  static constexpr std::array<phraseRule, 3> rules{
      {{"screenlock is off", kNo}, {"screenlock is disabled", kNo}, {"screenlock delay is", kYes}}};
  return firstPhrase(out, rules);
}

std::string parseBoolWord(std::string_view out) {
  const std::string w = lower(base::trimSpace(out));
  if (oneOf(w, {"1", "on", "yes", "true"})) return std::string(kYes);
  if (oneOf(w, {"0", "no", "off", "false"})) return std::string(kNo);
  return std::string(kUnknown);
}

std::string parseOSReleaseVersion(std::string_view text) {
  static constexpr std::string_view kKey = "VERSION_ID=";
  for (auto line : trimmedLines(text)) {
    if (!line.starts_with(kKey)) continue;
    auto v = base::trimSpace(line.substr(kKey.size()));
    const auto quote = [](char c) { return c == '"' || c == '\''; };
    while (!v.empty() && quote(v.front())) v.remove_prefix(1);
    while (!v.empty() && quote(v.back())) v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

std::string parseRootDevice(std::string_view mounts) {
  std::string dev;
  for (auto line : trimmedLines(mounts)) {
    const auto f = fields(line);
    if (f.size() >= 2 && f[1] == "/") dev = std::string(f[0]);
  }
  return dev;
}

bool nftHasRules(std::string_view out) {
  for (auto line : trimmedLines(out)) {
    if (line.empty() || line == "}" || line.starts_with("table ") || line.starts_with("chain ") ||
        line.starts_with("type ") || line.starts_with("policy "))
      continue;
    for (std::string_view verdict : {"accept", "drop", "reject", "jump", "goto", "masquerade", "dnat", "redirect"})
      if (contains(line, verdict)) return true;
  }
  return false;
}

bool iptablesHasRules(std::string_view out) {
  for (auto line : trimmedLines(out)) {
    if (line.starts_with("-A ")) return true;
    if (line.starts_with("-P ") && (line.ends_with(" DROP") || line.ends_with(" REJECT"))) return true;
  }
  return false;
}

windowsVer parseWindowsVer(std::string_view out) {
  static const RE2 pattern(R"(((\d+)\.(\d+)\.(\d+)(?:\.(\d+))?))");
  std::string whole, a, b, c, d;
  if (!RE2::PartialMatch(re2::StringPiece(out.data(), out.size()), pattern, &whole, &a, &b, &c, &d)) return {};
  return {a + "." + b + "." + c, whole};
}

std::string parseBitLockerStatus(std::string_view out) {
  const auto t = base::trimSpace(out);
  if (t.empty()) return std::string(kUnknown);
  if (t == "0") return std::string(kNo);
  if (t == "1") return std::string(kYes);
  if (t == "2") return std::string(kUnknown);
  static constexpr std::array<phraseRule, 2> rules{{{"protection on", kYes}, {"protection off", kNo}}};
  return firstPhrase(t, rules);
}

std::string parseNetFirewallProfiles(std::string_view out) {
  votes v;
  for (auto line : trimmedLines(out)) {
    const std::string w = lower(line);
    if (w == "1" || w == "true") v.on = true;
    if (w == "0" || w == "false") v.off = true;
  }
  return v.answer();
}

std::string parseNetshFirewall(std::string_view out) {
  votes v;
  for (auto raw : trimmedLines(out)) {
    const std::string line = lower(raw);
    const auto words = fields(line);
    if (words.size() < 2 || words.front().ends_with(':') || contains(line, "---")) continue;
    const auto last = words.back();
    if (oneOf(last, {"on", "ein", "acik", "açik", "açık"})) v.on = true;
    if (oneOf(last, {"off", "aus", "kapali", "kapalı"})) v.off = true;
  }
  return v.answer();
}

std::string parseRegScreenLock(std::string_view out) {
  const bool secure = regValue(out, "ScreenSaveActive") == "1" && regValue(out, "ScreenSaverIsSecure") == "1";
  return std::string(secure ? kYes : kUnknown);
}

}  // namespace agent::device
