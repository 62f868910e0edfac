// The process-wide structured logger: levels, a message and key/value attributes with
// snake_case keys. Handlers decide where records go (the server installs a console and a
// daily-file handler at start-up); until then records go to standard error as JSON lines.
//
//   pluvo::Log().Info("project created", {{"project_id", id}, {"count", 3}});
//   auto logger = pluvo::Log().With({{"session_id", sid}});
//   logger.Warn("agent event dropped", {{"type", type}});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/time_text.h"

namespace pluvo::log {

enum Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", or the nearer level below with an offset ("INFO+2").
std::string LevelName(int level);

struct Attr;

class Value {
 public:
  enum class Kind { kString, kBool, kInt, kUint, kFloat, kDuration, kTime, kGroup };

  Value() = default;
  Value(std::string_view v) : kind_(Kind::kString), s_(v) {}                           // NOLINT
  Value(const std::string& v) : kind_(Kind::kString), s_(v) {}                         // NOLINT
  Value(std::string&& v) : kind_(Kind::kString), s_(std::move(v)) {}                   // NOLINT
  Value(const char* v) : kind_(Kind::kString), s_(v ? v : "") {}                       // NOLINT
  Value(bool v) : kind_(Kind::kBool), i_(v) {}                                         // NOLINT
  Value(const Error& v) : kind_(Kind::kString), s_(v.ok() ? "<nil>" : v.Message()) {}  // NOLINT
  Value(const Time& v) : kind_(Kind::kTime), t_(v) {}                                  // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <typename T,
            std::enable_if_t<
                std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T v) : kind_(Kind::kInt), i_(v) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                             !std::is_same_v<T, bool>,
                                         int> = 0>
  Value(T v) : kind_(Kind::kUint), u_(v) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Value(T v) : kind_(Kind::kFloat), f_(v) {}  // NOLINT
  static Value Group(std::vector<Attr> attrs);

  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }
  bool boolean() const { return i_ != 0; }
  int64_t int64() const { return i_; }
  uint64_t uint64() const { return u_; }
  double float64() const { return f_; }
  std::chrono::nanoseconds duration() const { return std::chrono::nanoseconds(i_); }
  const Time& time() const { return t_; }
  const std::vector<Attr>& group() const;

  // The value's plain text: durations as "1m30s", times as RFC 3339, floats shortest.
  std::string Text() const;

 private:
  Kind kind_ = Kind::kString;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  Time t_;
  std::shared_ptr<const std::vector<Attr>> group_;
};

struct Attr {
  std::string key;
  Value value;
};

using Attrs = std::vector<Attr>;

// Duration text with unit suffixes: 1m30s, 1.5s, 250ms, 0s.
std::string DurationText(std::chrono::nanoseconds d);

// The parts of a JSON value that each JSON handler writes by its own rules (its escaping and
// bound for texts, its float and time forms, how far it writes a group).
struct JSONValueRules {
  void (*text)(std::string& out, std::string_view text);
  void (*float64)(std::string& out, double f);
  void (*time)(std::string& out, const Time& t);
  void (*group)(std::string& out, const Attrs& members);
};

// Appends v as a JSON value: booleans, integers and durations (whole nanoseconds, an exact
// number for whoever reads the line) the same for every handler, the rest through rules.
void AppendJSONValue(std::string& out, const Value& v, const JSONValueRules& rules);

struct Record {
  Time time;
  int level = kInfo;
  std::string message;
  Attrs attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual Error Handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) = 0;
};

// One JSON object per line: "time", "level", "msg", then the attributes in order (groups
// as nested objects). Writes go through write_line, serialised by the handler's lock.
std::shared_ptr<Handler> NewJSONHandler(std::function<Error(std::string_view line)> write_line,
                                        int min_level);

class Logger {
 public:
  Logger();  // over the default standard-error JSON handler at info
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Log(int level, std::string_view msg, const Attrs& attrs = {}) const;
  void Debug(std::string_view msg, const Attrs& attrs = {}) const { Log(kDebug, msg, attrs); }
  void Info(std::string_view msg, const Attrs& attrs = {}) const { Log(kInfo, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) const { Log(kWarn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) const { Log(kError, msg, attrs); }
  bool Enabled(int level) const { return handler_ && handler_->Enabled(level); }

  Logger With(const Attrs& attrs) const;
  Logger WithGroup(std::string_view name) const;
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process logger; SetDefault replaces it for every later call. Neither Default nor
// DefaultEnabled takes a lock unless the logger was replaced since the thread's last call.
Logger Default();
void SetDefault(Logger logger);
// Whether the process logger writes records of this level, without copying it: for hot
// paths that log only at levels that are usually off.
bool DefaultEnabled(int level);
// Hands a record the caller built to the process logger's handler when it takes the
// record's level, without copying the logger: copies from every thread bump one shared
// count, which a path that logs every request would pay on each.
void HandleWithDefault(const Record& record);

// Keeps records in memory, for tests that check what was logged.
class MemoryHandler : public Handler {
 public:
  explicit MemoryHandler(int min_level = kDebug) : state_(std::make_shared<State>()) {
    state_->min_level = min_level;
  }
  bool Enabled(int level) const override { return level >= state_->min_level; }
  pluvo::Error Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) override;

  std::vector<Record> Records() const;
  // The first record with this message, or nullptr.
  std::optional<Record> Find(std::string_view message) const;
  // The attribute's text in a record, or the empty text.
  static std::string AttrText(const Record& record, std::string_view key);

 private:
  struct State {
    std::mutex mu;
    std::vector<Record> records;
    int min_level = kDebug;
  };
  std::shared_ptr<State> state_;
  Attrs attrs_;
  std::string group_;
};

}  // namespace pluvo::log

namespace pluvo {
// Shorthand for the process logger.
inline log::Logger Log() { return log::Default(); }
}  // namespace pluvo
