/*
 * Turns log calls into records, filters them by level and hands them to a handler that writes JSON
 * lines or keeps the records in memory. A Logger asks the handler for its level before it builds a
 * Record, and With and WithGroup derive new handlers instead of changing the one in use. JSON
 * output goes from attributes to values to groups through a small table of function pointers, so
 * another handler can reuse the value switch with its own rules. The process logger lives in one
 * slot behind a mutex, and a generation counter tells each thread when its cached copy is out of
 * date.
 */
#include "packages/base/log.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/json_escape.h"
#include "packages/base/write_all.h"

namespace pluvo::log {

namespace {
const std::vector<Attr> kNoAttrs;

// value must not be negative and unit must be a power of ten. The remainder has lost its leading
// zeros, so pad puts them back: 2000000 over 1000000000 has the digits 2000000, gets two zeros in
// front and, once the trailing zeros go, ends as 0.002.
std::string FormatFraction(int64_t value, int64_t unit) {
  // value / unit with trailing zeros of the fraction dropped.
  std::string out = std::to_string(value / unit);
  int64_t frac = value % unit;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    std::string pad;
    for (int64_t u = unit / 10; u > frac && u > 0; u /= 10) pad += '0';
    digits = pad + digits;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  return out;
}

// Plain decimal notation with the fewest digits that read back the same; the shortest
// exponent form for a value too small to be written that way.
std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char shortest[64];
  // 17 significant digits let any double read back exactly, so the loop ends with a text that
  // does. 0.1 is done on the first pass; %g also gives 100 as 1e+02 there, which the next loop
  // turns into 100.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(shortest, sizeof(shortest), "%.*g", precision, f);
    if (std::strtod(shortest, nullptr) == f) break;
  }
  if (std::string_view(shortest).find('e') == std::string_view::npos) return shortest;
  // 1e21 passes with no decimals, 1e-7 with seven. The buffer has room for the 309 digits of the
  // largest double plus sign, point and forty decimals.
  for (int decimals = 0; decimals <= 40; ++decimals) {
    char plain[400];
    std::snprintf(plain, sizeof(plain), "%.*f", decimals, f);
    if (std::strtod(plain, nullptr) == f) return plain;
  }
  return shortest;
}

// Bytes from 0x80 on are copied as they are: this handler is the stand-in until the
// server installs its own, and keeps each text byte for byte.
void AppendJSONString(std::string& out, std::string_view s) {
  json::AppendQuoted(out, s, {.html = true, .utf8 = false});
}

// Declared ahead because a group's members are attributes and an attribute's value may be a group:
// AppendJSONGroup and AppendJSONAttrs reach each other by way of AppendJSONValue and kJSONRules.
void AppendJSONAttrs(std::string& out, const Attrs& attrs, bool& first);

void AppendJSONFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // JSON has no such numbers; as text the line stays valid JSON.
    AppendJSONString(out, FloatText(f));
    return;
  }
  out += FloatText(f);
}

void AppendJSONTime(std::string& out, const Time& t) {
  AppendJSONString(out, FormatRFC3339Nano(t));
}

void AppendJSONGroup(std::string& out, const Attrs& members) {
  out += '{';
  bool first = true;
  AppendJSONAttrs(out, members, first);
  out += '}';
}

constexpr JSONValueRules kJSONRules{AppendJSONString, AppendJSONFloat, AppendJSONTime,
                                    AppendJSONGroup};

void AppendJSONAttrs(std::string& out, const Attrs& attrs, bool& first) {
  for (const Attr& a : attrs) {
    // An attribute with an empty key and an empty string value writes nothing. It is skipped
    // before first changes, so no stray comma is left behind.
    if (a.key.empty() && a.value.kind() == Value::Kind::kString && a.value.str().empty()) continue;
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, a.key);
    out += ':';
    AppendJSONValue(out, a.value, kJSONRules);
  }
}

// WithAttrs and WithGroup leave this handler as it is and build new ones that share its lock, so
// lines from a handler and from those derived from it are written one at a time.
class JSONHandler : public Handler {
 public:
  JSONHandler(std::shared_ptr<std::mutex> mu, std::function<Error(std::string_view)> write,
              int min_level, Attrs attrs, std::vector<std::string> groups)
      : mu_(std::move(mu)),
        write_(std::move(write)),
        min_level_(min_level),
        attrs_(std::move(attrs)),
        groups_(std::move(groups)) {}

  bool Enabled(int level) const override { return level >= min_level_; }

  Error Handle(const Record& r) override {
    std::string line;
    line.reserve(256);
    line += "{\"time\":";
    AppendJSONString(line, FormatRFC3339Nano(r.time));
    line += ",\"level\":";
    AppendJSONString(line, LevelName(r.level));
    line += ",\"msg\":";
    AppendJSONString(line, r.message);
    // This simple form nests every attribute below the current group path.
    bool first = false;
    Attrs all = attrs_;
    all.insert(all.end(), r.attrs.begin(), r.attrs.end());
    if (groups_.empty()) {
      // first starts out false because time, level and msg are already written: each attribute
      // brings its own comma, and a record without attributes leaves none.
      AppendJSONAttrs(line, all, first);
    } else {
      line += ',';
      Attrs wrapper{Attr{groups_.back(), Value::Group(all)}};
      // Wraps from the innermost group outwards: for groups a, b and the attribute n=1 the wrapper
      // is first b:{n:1}, then a:{b:{n:1}}. The index is tested before it counts down, so a single
      // group skips the loop.
      for (size_t i = groups_.size() - 1; i-- > 0;) {
        wrapper = Attrs{Attr{groups_[i], Value::Group(wrapper)}};
      }
      bool f = true;
      AppendJSONAttrs(line, wrapper, f);
    }
    line += '}';
    // The line is complete before the lock is taken, so only the write is serialised. write_ must
    // not log through a handler that shares this mutex, which would lock it a second time.
    std::lock_guard lock(*mu_);
    return write_(line);
  }

  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) override {
    Attrs next = attrs_;
    next.insert(next.end(), attrs.begin(), attrs.end());
    return std::make_shared<JSONHandler>(mu_, write_, min_level_, std::move(next), groups_);
  }

  std::shared_ptr<Handler> WithGroup(std::string_view name) override {
    if (name.empty()) return std::make_shared<JSONHandler>(*this);
    auto groups = groups_;
    groups.emplace_back(name);
    return std::make_shared<JSONHandler>(mu_, write_, min_level_, attrs_, std::move(groups));
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::function<Error(std::string_view)> write_;
  int min_level_;
  Attrs attrs_;
  std::vector<std::string> groups_;
};

std::shared_ptr<Handler> StderrJSONHandler() {
  return NewJSONHandler(
      [](std::string_view line) {
        // The newline is joined to the line first so that both go out in one WriteAll call.
        std::string out(line);
        out += '\n';
        // Standard error that went away must not fail the caller's operation.
        (void)WriteAll(STDERR_FILENO, out);
        return Error();
      },
      kInfo);
}

std::mutex& DefaultMutex() {
  static std::mutex mu;
  return mu;
}

// Made on first use and never deleted, so code that logs while static objects are being destroyed
// still finds it. Hold DefaultMutex to read or replace the logger.
Logger& DefaultSlot() {
  static Logger* logger = new Logger(StderrJSONHandler());
  return *logger;
}

}  // namespace

// Only a level below DEBUG gets a negative offset: -5 gives DEBUG-1, -1 gives DEBUG+3 and 3 gives
// INFO+3. The minus sign comes from to_string, the plus has to be added.
std::string LevelName(int level) {
  auto named = [](const char* base, int offset) {
    if (offset == 0) return std::string(base);
    return std::string(base) + (offset > 0 ? "+" : "") + std::to_string(offset);
  };
  if (level < kInfo) return named("DEBUG", level - kDebug);
  if (level < kWarn) return named("INFO", level - kInfo);
  if (level < kError) return named("WARN", level - kWarn);
  return named("ERROR", level - kError);
}

// The members sit behind a shared pointer to const, so copies of a group value share one list.
Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::kGroup;
  v.group_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

// A value that is not a group has a null group_ and yields the shared empty list, so callers can
// loop without a check.
const std::vector<Attr>& Value::group() const { return group_ ? *group_ : kNoAttrs; }

void AppendJSONValue(std::string& out, const Value& v, const JSONValueRules& rules) {
  switch (v.kind()) {
    case Value::Kind::kString:
      rules.text(out, v.str());
      return;
    case Value::Kind::kBool:
      out += v.boolean() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(v.int64());
      return;
    case Value::Kind::kUint:
      out += std::to_string(v.uint64());
      return;
    case Value::Kind::kFloat:
      rules.float64(out, v.float64());
      return;
    case Value::Kind::kDuration:
      out += std::to_string(v.duration().count());
      return;
    case Value::Kind::kTime:
      rules.time(out, v.time());
      return;
    case Value::Kind::kGroup:
      rules.group(out, v.group());
      return;
  }
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Negating the smallest int64_t would overflow, so one is added first and given back in unsigned
  // arithmetic: -3 becomes -2, then 2, then 3.
  uint64_t u = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ull) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = FormatFraction(static_cast<int64_t>(u), 1000) + "µs";
    } else {
      out = FormatFraction(static_cast<int64_t>(u), 1000000) + "ms";
    }
  } else {
    uint64_t hours = u / 3600000000000ull;
    uint64_t rest = u % 3600000000000ull;
    uint64_t minutes = rest / 60000000000ull;
    rest %= 60000000000ull;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Minutes follow hours even when they are zero, so 3h plus 2ms gives 3h0m0.002s, while 90s
    // gives 1m30s.
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += FormatFraction(static_cast<int64_t>(rest), 1000000000) + "s";
  }
  return negative ? "-" + out : out;
}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::kString:
      return s_;
    case Kind::kBool:
      return i_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kFloat:
      return FloatText(f_);
    case Kind::kDuration:
      return DurationText(duration());
    case Kind::kTime:
      return FormatRFC3339Nano(t_);
    // Nested groups recurse, as in [a=1 b=[c=2]]. Texts are not quoted, so a space or bracket
    // inside one looks like the group's own.
    case Kind::kGroup: {
      std::string out = "[";
      const auto& g = group();
      for (size_t i = 0; i < g.size(); ++i) {
        if (i) out += ' ';
        out += g[i].key + "=" + g[i].value.Text();
      }
      return out + "]";
    }
  }
  return "";
}

// Each call makes its own mutex: two handlers built here over the same target do not wait for each
// other.
std::shared_ptr<Handler> NewJSONHandler(std::function<Error(std::string_view)> write_line,
                                        int min_level) {
  return std::make_shared<JSONHandler>(std::make_shared<std::mutex>(), std::move(write_line),
                                       min_level, Attrs{}, std::vector<std::string>{});
}

Logger::Logger() : handler_(StderrJSONHandler()) {}

// The level test comes first so that a dropped message costs no clock read and no copies. A logger
// without a handler drops everything, and the handler's error is ignored, so callers do not learn
// of a failed write.
void Logger::Log(int level, std::string_view msg, const Attrs& attrs) const {
  if (!handler_ || !handler_->Enabled(level)) return;
  Record record{Time::Now(), level, std::string(msg), attrs};
  handler_->Handle(record).Ignore();
}

Logger Logger::With(const Attrs& attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(attrs));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (!handler_) return *this;
  return Logger(handler_->WithGroup(name));
}

namespace {

// Bumped by every SetDefault. Each thread keeps its own copy of the process logger and
// takes the lock only when the copy is older than the last SetDefault, so that logging
// threads neither queue on the lock nor share a reference count per call.
std::atomic<uint64_t> g_default_generation{1};

// Generation 0 is below the counter's start at 1, so a thread's first call is sure to load the
// real logger. The null handler avoids building a standard-error handler only to replace it.
struct CachedDefault {
  uint64_t generation = 0;
  Logger logger{std::shared_ptr<Handler>()};
};

// The reference is to the calling thread's own copy, which that thread's next call may replace. A
// thread that stops logging keeps a replaced handler alive through its copy until it ends.
const Logger& ThreadDefault() {
  thread_local CachedDefault cached;
  if (cached.generation != g_default_generation.load(std::memory_order_acquire)) {
    std::lock_guard lock(DefaultMutex());
    cached.logger = DefaultSlot();
    // Relaxed is enough here: the counter is bumped under the same mutex, so this value belongs to
    // the logger just copied.
    cached.generation = g_default_generation.load(std::memory_order_relaxed);
  }
  return cached.logger;
}

}  // namespace

Logger Default() { return ThreadDefault(); }

bool DefaultEnabled(int level) { return ThreadDefault().Enabled(level); }

void HandleWithDefault(const Record& record) {
  const Logger& logger = ThreadDefault();
  if (logger.Enabled(record.level)) logger.handler()->Handle(record).Ignore();
}

void SetDefault(Logger logger) {
  Logger previous{std::shared_ptr<Handler>()};
  {
    std::lock_guard lock(DefaultMutex());
    previous = std::exchange(DefaultSlot(), std::move(logger));
    // Bumped while the lock is held, so a thread that sees the new number and then takes the lock
    // finds the new logger in the slot.
    g_default_generation.fetch_add(1, std::memory_order_release);
  }
  // Released outside the lock: closing a handler may log.
}

// Stores the handler's attributes ahead of the record's own. The group path goes before every key,
// also those added before WithGroup, so n under g is kept as g.n. The level is not checked here;
// callers ask Enabled first.
Error MemoryHandler::Handle(const Record& record) {
  Record copy = record;
  Attrs all = attrs_;
  for (const Attr& a : record.attrs) all.push_back(a);
  if (!group_.empty()) {
    for (Attr& a : all) a.key = group_ + "." + a.key;
  }
  copy.attrs = std::move(all);
  std::lock_guard lock(state_->mu);
  state_->records.push_back(std::move(copy));
  return Error();
}

// The copy shares state_, so records logged through a derived handler show up in the original's
// Records and Find.
std::shared_ptr<Handler> MemoryHandler::WithAttrs(const Attrs& attrs) {
  auto next = std::make_shared<MemoryHandler>(*this);
  for (const Attr& a : attrs) next->attrs_.push_back(a);
  return next;
}

std::shared_ptr<Handler> MemoryHandler::WithGroup(std::string_view name) {
  auto next = std::make_shared<MemoryHandler>(*this);
  if (!name.empty())
    next->group_ = group_.empty() ? std::string(name) : group_ + "." + std::string(name);
  return next;
}

// Returns a copy made under the lock, so the caller can go through it while other threads log.
std::vector<Record> MemoryHandler::Records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::optional<Record> MemoryHandler::Find(std::string_view message) const {
  std::lock_guard lock(state_->mu);
  for (const Record& r : state_->records) {
    if (r.message == message) return r;
  }
  return std::nullopt;
}

// key has to include the group path, as in g.n. The first match wins, so a handler's attribute
// hides the record's own of the same key. An absent key and an empty value look the same.
std::string MemoryHandler::AttrText(const Record& record, std::string_view key) {
  for (const Attr& a : record.attrs) {
    if (a.key == key) return a.value.Text();
  }
  return "";
}

}  // namespace pluvo::log
