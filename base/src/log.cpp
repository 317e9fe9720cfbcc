#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/bytes.hpp"
#include "sprintf_text.hpp"

namespace base {

namespace {

// slog's rule: quote when empty, or when there is a space, '=', '"', a
// control character or a rune that is invalid, a space or not printable.
// A backslash and DEL do not by themselves cause quoting.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    const auto r = textfmt::decodeRune(s.substr(i));
    if (r.rune == textfmt::kRuneError || !textfmt::isPrint(r.rune)) return true;
    i += r.width;
  }
  return false;
}

void appendString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    textfmt::appendQuoted(out, s, '"', false);
  } else {
    out += s;
  }
}

// slog's time form: RFC 3339 with exactly three decimals, the fraction
// truncated, never rounded.
void appendLogTime(std::string& out, const Time& t) {
  const std::uint32_t millis = t.nanosecond() / 1'000'000;
  // A tenth of a millisecond keeps the formatter from trimming zeros: the
  // fraction always comes out as four digits, of which the last is dropped.
  const Time padded = Time::fromUnix(t.unixSeconds(), millis * 1'000'000LL + 100'000, t.offsetSeconds());
  const std::size_t start = out.size();
  appendRFC3339Nano(out, padded);
  const std::size_t fourthDigit = start + std::string_view("2006-01-02T15:04:05.000").size();
  if (fourthDigit < out.size()) out.erase(fourthDigit, 1);
}

}  // namespace

void LogValue::appendText(std::string& out) const {
  if (time_) {
    appendLogTime(out, *time_);
    return;
  }
  switch (arg_.kind()) {
    case Arg::Kind::String:
      appendString(out, arg_.str());
      return;
    case Arg::Kind::Error:
      appendString(out, arg_.err()->text());
      return;
    case Arg::Kind::Bytes:
      textfmt::appendQuoted(out, asText(arg_.bytes()), '"', false);
      return;
    case Arg::Kind::Float:
      textfmt::appendFloat(out, arg_.f(), 'g', -1, 64);
      return;
    default:
      // Integers, bools, durations and nil never need quotes.
      const Arg one[] = {arg_};
      out += vsprintf("%v", one);
  }
}

std::string LogValue::text() const {
  if (time_) return formatRFC3339Nano(*time_);
  switch (arg_.kind()) {
    case Arg::Kind::String:
      return std::string(arg_.str());
    case Arg::Kind::Error:
      return arg_.err()->text();
    case Arg::Kind::Float: {
      std::string out;
      textfmt::appendFloat(out, arg_.f(), 'g', -1, 64);
      return out;
    }
    default:
      const Arg one[] = {arg_};
      return vsprintf("%v", one);
  }
}

namespace {

class StderrSink final : public LogSink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mu_;
};

class DiscardSink final : public LogSink {
 public:
  void write(std::string_view) override {}
};

void appendAttr(std::string& out, const LogAttr& attr) {
  out += ' ';
  appendString(out, attr.key);
  out += '=';
  attr.value.appendText(out);
}

}  // namespace

std::shared_ptr<LogSink> stderrSink() {
  static const auto sink = std::make_shared<StderrSink>();
  return sink;
}

void MemorySink::write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> MemorySink::linesWith(std::string_view part) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

struct Logger::Core {
  std::shared_ptr<LogSink> sink;
  std::shared_ptr<LevelVar> level;
  std::function<Time()> clock;
  std::function<std::string(std::string_view)> redact;
  bool discard = false;
};

Logger::Logger() : Logger(LoggerOptions{}) {}

Logger::Logger(LoggerOptions options) {
  auto core = std::make_shared<Core>();
  core->sink = options.sink ? std::move(options.sink) : stderrSink();
  core->level = options.level ? std::move(options.level) : std::make_shared<LevelVar>();
  core->clock = options.clock ? std::move(options.clock) : [] { return Time::now(); };
  core->redact = std::move(options.redact);
  core_ = std::move(core);
}

Logger Logger::discard() {
  Logger logger(LoggerOptions{.sink = std::make_shared<DiscardSink>()});
  auto core = std::make_shared<Core>(*logger.core_);
  core->discard = true;
  logger.core_ = std::move(core);
  return logger;
}

Logger Logger::withAttrs(std::span<const LogAttr> attrs) const {
  Logger child = *this;
  if (core_->discard) return child;
  for (const auto& attr : attrs) appendAttr(child.prefix_, attr);
  return child;
}

bool Logger::enabled(Level level) const noexcept {
  return !core_->discard && static_cast<int>(level) >= static_cast<int>(core_->level->level());
}

LevelVar& Logger::levelVar() const noexcept { return *core_->level; }

std::shared_ptr<LevelVar> Logger::sharedLevelVar() const { return core_->level; }

void Logger::logAttrs(Level level, std::string_view msg, std::span<const LogAttr> attrs) const noexcept {
  if (!enabled(level)) return;
  try {
    const Time now = core_->clock();
    std::string line;
    line.reserve(96 + msg.size() + prefix_.size() + 24 * attrs.size());
    if (!now.isZero()) {
      line += "time=";
      appendLogTime(line, now);
      line += ' ';
    }
    line += "level=";
    line += formatLevel(level);
    line += " msg=";
    appendString(line, msg);
    line += prefix_;
    for (const auto& attr : attrs) appendAttr(line, attr);
    if (core_->redact) line = core_->redact(line);
    line += '\n';
    core_->sink->handle(LogRecord{now, level, msg, attrs}, line);
  } catch (...) {
    // A log line is never worth failing the caller for.
  }
}

namespace {

std::mutex defaultMu;

Logger& defaultSlot() {
  static Logger logger;
  return logger;
}

}  // namespace

Logger defaultLogger() {
  std::lock_guard lock(defaultMu);
  return defaultSlot();
}

void setDefaultLogger(Logger logger) {
  std::lock_guard lock(defaultMu);
  defaultSlot() = std::move(logger);
}

}  // namespace base
