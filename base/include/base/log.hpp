#pragma once
// Structured, levelled logging in the shape of Go's slog with its text handler:
//
//   time=2026-12-16T06:17:09.123+03:00 level=WARN msg="baglanti koptu" hata="dial tcp: refused" sure=1.5s
//
//   base::Logger log = base::defaultLogger().with("birim", "agent");
//   log.warn("baglanti koptu", "hata", err, "sure", d);
//
// Attributes follow the message as key, value pairs. A value is anything
// base::Arg takes (text, integers, floats, bools, Errors, durations, bytes)
// or a base::Time. Values are only referenced during the call.
//
// A logger is a cheap copyable handle. Its children (with()) share its sink,
// its level holder, its clock and its redaction hook.
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sprintf.hpp"
#include "base/time.hpp"

namespace base {

// slog's levels: any int is a level; these are the named ones.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", with the distance to the named level below
// when there is one: "INFO+2", "DEBUG-1", "ERROR+4".
std::string formatLevel(Level level);
// The inverse, in any letter case: "info", "Warn-1", "ERROR+2".
Result<Level> parseLevel(std::string_view text);

// An adjustable minimum level, shared by a logger and its children and
// changed at run time (for example by a level pushed by the service).
class LevelVar {
 public:
  explicit LevelVar(Level initial = Level::Info) : value_(static_cast<int>(initial)) {}
  Level level() const noexcept { return static_cast<Level>(value_.load(std::memory_order_relaxed)); }
  void set(Level level) noexcept { value_.store(static_cast<int>(level), std::memory_order_relaxed); }

 private:
  std::atomic<int> value_;
};

class LogValue {
 public:
  template <class T>
    requires std::is_constructible_v<Arg, const T&>
  LogValue(const T& value) : arg_(value) {}
  LogValue(const Time& time) : arg_(nullptr), time_(&time) {}

  // As the text handler writes it: quoted where slog quotes.
  void appendText(std::string& out) const;
  // The plain text form, never quoted, for sinks that build lines of their own.
  std::string text() const;

 private:
  Arg arg_;
  const Time* time_ = nullptr;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

struct LogRecord {
  Time time;
  Level level;
  std::string_view message;
  // The call's own attributes; those bound with with() are not among them.
  std::span<const LogAttr> attrs;
};

// Where lines go. Called from many threads at once: an implementation writes
// each line in one piece.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // One whole line, ending in '\n'.
  virtual void write(std::string_view line) = 0;
  // The record beside its line. A sink that keeps records in a form of its
  // own (a ring of recent warnings) overrides this.
  virtual void handle(const LogRecord& record, std::string_view line) {
    (void)record;
    write(line);
  }
};

// Standard error, one write(2) per line.
std::shared_ptr<LogSink> stderrSink();

// Keeps every line, for tests.
class MemorySink : public LogSink {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;
  // Lines that contain `part`.
  std::vector<std::string> linesWith(std::string_view part) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct LoggerOptions {
  std::shared_ptr<LogSink> sink{};    // standard error when empty
  std::shared_ptr<LevelVar> level{};  // a new holder at Info when empty
  std::function<Time()> clock{};      // Time::now when empty; a zero Time leaves time= out
  // Rewrites every finished line (without its '\n') before the sink sees it:
  // the host's hook for hiding secrets such as API tokens.
  std::function<std::string(std::string_view)> redact{};
};

class Logger {
 public:
  // Standard error, level Info.
  Logger();
  explicit Logger(LoggerOptions options);
  // Writes nothing and formats nothing.
  static Logger discard();

  // A child that adds these key, value pairs to every line.
  template <class... KV>
  Logger with(const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come in key, value pairs");
    if constexpr (sizeof...(KV) == 0) {
      return *this;
    } else {
      const auto attrs = pairUp(kv...);
      return withAttrs(attrs);
    }
  }
  Logger withAttrs(std::span<const LogAttr> attrs) const;

  bool enabled(Level level) const noexcept;
  // The level holder shared with this logger's family.
  LevelVar& levelVar() const noexcept;
  std::shared_ptr<LevelVar> sharedLevelVar() const;

  template <class... KV>
  void debug(std::string_view msg, const KV&... kv) const {
    log(Level::Debug, msg, kv...);
  }
  template <class... KV>
  void info(std::string_view msg, const KV&... kv) const {
    log(Level::Info, msg, kv...);
  }
  template <class... KV>
  void warn(std::string_view msg, const KV&... kv) const {
    log(Level::Warn, msg, kv...);
  }
  template <class... KV>
  void error(std::string_view msg, const KV&... kv) const {
    log(Level::Error, msg, kv...);
  }

  template <class... KV>
  void log(Level level, std::string_view msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come in key, value pairs");
    if (!enabled(level)) return;
    if constexpr (sizeof...(KV) == 0) {
      logAttrs(level, msg, {});
    } else {
      const auto attrs = pairUp(kv...);
      logAttrs(level, msg, attrs);
    }
  }
  // Never throws: a record that cannot be written is dropped.
  void logAttrs(Level level, std::string_view msg, std::span<const LogAttr> attrs) const noexcept;

 private:
  struct Core;

  template <class... KV>
  static std::array<LogAttr, sizeof...(KV) / 2> pairUp(const KV&... kv) {
    return pairUpAt(std::make_index_sequence<sizeof...(KV) / 2>{}, std::forward_as_tuple(kv...));
  }
  template <std::size_t... I, class Tuple>
  static std::array<LogAttr, sizeof...(I)> pairUpAt(std::index_sequence<I...>, const Tuple& kv) {
    return {LogAttr{std::string_view(std::get<2 * I>(kv)), LogValue(std::get<2 * I + 1>(kv))}...};
  }

  std::shared_ptr<const Core> core_;
  std::string prefix_;  // the with() attributes, already in text form
};

// The process-wide logger, set once at start-up by the host; until then
// standard error at level Info.
Logger defaultLogger();
void setDefaultLogger(Logger logger);

}  // namespace base
