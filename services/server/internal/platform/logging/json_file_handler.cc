#include "services/server/internal/platform/logging/json_file_handler.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "packages/base/utf8.h"
#include "services/server/internal/platform/logging/bounded_text.h"
#include "services/server/internal/platform/logging/local_time.h"

namespace pluvo::platform::logging {

namespace {

using log::Attr;
using log::Attrs;
using log::Value;

constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are: printable ASCII other than the quote and the backslash.
struct SafeTable {
  bool safe[256] = {};
  constexpr SafeTable() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = c != '"' && c != '\\';
  }
};
constexpr SafeTable kSafe;

bool SafeASCII(unsigned char c) { return kSafe.safe[c]; }

// True when one of the eight bytes needs more than a copy: below 0x20, '"', '\\' or
// non-ASCII. Checking a word at a time keeps long plain texts cheap.
bool WordNeedsWork(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | w) & kHigh) !=
         0;
}

size_t SafeRunEnd(std::string_view s, size_t i) {
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (WordNeedsWork(w)) break;
    i += 8;
  }
  while (i < s.size() && SafeASCII(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

void AppendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    i = SafeRunEnd(s, i);
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(s.substr(i), &rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      // Valid JSON, but line separators break readers that split on them.
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::string_view kept = BoundedPrefix(s);
  AppendEscaped(out, kept);
  if (kept.size() < s.size()) out += TruncationMark(s.size() - kept.size());
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    // JSON has no such numbers; the text keeps the line valid.
    AppendString(out, std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof(buf), f,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    // 1e-07 reads as 1e-7.
    out.append(text.substr(0, n - 2));
    out += text[n - 1];
    return;
  }
  out.append(text);
}

// A comma unless the text just opened an object. A fragment of attributes attached in
// advance starts empty and always follows "msg", so it starts with a comma too.
void AppendSeparator(std::string& out) {
  if (out.empty() || out.back() != '{') out += ',';
}

bool IsEmptyAttr(const Attr& a) {
  return a.key.empty() && a.value.kind() == Value::Kind::kString && a.value.str().empty();
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      AppendString(out, v.str());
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
      AppendFloat(out, v.float64());
      return;
    case Value::Kind::kDuration:
      // Durations are whole nanoseconds: an exact number for whoever reads the file.
      out += std::to_string(v.duration().count());
      return;
    case Value::Kind::kTime:
      out += '"';
      AppendRFC3339Millis(out, ToLocalTime(v.time()));
      out += '"';
      return;
    case Value::Kind::kGroup:
      // Groups are handled by AppendAttr; a bare group value is an empty object.
      out += "{}";
      return;
  }
}

// Appends one attribute with its separator; false when it wrote nothing (an empty attribute
// or a group without attributes).
bool AppendAttr(std::string& out, const Attr& a) {
  if (IsEmptyAttr(a)) return false;
  if (a.value.kind() == Value::Kind::kGroup) {
    const Attrs& members = a.value.group();
    if (members.empty()) return false;
    bool any = false;
    if (a.key.empty()) {
      // A group without a name is inlined into its parent.
      for (const Attr& m : members) any = AppendAttr(out, m) || any;
      return any;
    }
    size_t pos = out.size();
    AppendSeparator(out);
    AppendString(out, a.key);
    out += ":{";
    for (const Attr& m : members) any = AppendAttr(out, m) || any;
    if (!any) {
      out.resize(pos);
      return false;
    }
    out += '}';
    return true;
  }
  AppendSeparator(out);
  AppendString(out, a.key);
  out += ':';
  AppendValue(out, a.value);
  return true;
}

void OpenGroups(std::string& out, const std::vector<std::string>& groups, size_t from) {
  for (size_t i = from; i < groups.size(); ++i) {
    AppendSeparator(out);
    AppendString(out, groups[i]);
    out += ":{";
  }
}

class JSONFileHandler : public log::Handler {
 public:
  struct Sink {
    std::mutex mu;
    LineWriter write;
  };

  JSONFileHandler(std::shared_ptr<Sink> sink, int min_level)
      : sink_(std::move(sink)), min_level_(min_level) {}

  bool Enabled(int level) const override { return level >= min_level_; }

  Error Handle(const log::Record& r) override {
    std::string line = Encode(r, /*newline=*/true);
    std::lock_guard lock(sink_->mu);
    if (!sink_->write) return Error("log file handler has no writer");
    return sink_->write(line);
  }

  std::string Encode(const log::Record& r, bool newline) const {
    std::string line;
    line.reserve(256 + preformatted_.size());
    line += '{';
    if (!r.time.IsZero()) {
      line += "\"time\":\"";
      AppendRFC3339Millis(line, ToLocalTime(r.time));
      line += "\",";
    }
    line += "\"level\":\"";
    line += log::LevelName(r.level);
    line += "\",\"msg\":";
    AppendString(line, r.message);
    line += preformatted_;
    size_t open = open_groups_;
    if (!r.attrs.empty()) {
      size_t pos = line.size();
      OpenGroups(line, groups_, open_groups_);
      bool any = false;
      for (const Attr& a : r.attrs) any = AppendAttr(line, a) || any;
      if (any) {
        open = groups_.size();
      } else {
        line.resize(pos);
      }
    }
    line.append(open, '}');
    line += '}';
    if (newline) line += '\n';
    return line;
  }

  std::shared_ptr<log::Handler> WithAttrs(const Attrs& attrs) override {
    auto next = std::make_shared<JSONFileHandler>(*this);
    if (attrs.empty()) return next;
    std::string& pre = next->preformatted_;
    size_t pos = pre.size();
    OpenGroups(pre, groups_, open_groups_);
    bool any = false;
    for (const Attr& a : attrs) any = AppendAttr(pre, a) || any;
    if (any) {
      next->open_groups_ = groups_.size();
    } else {
      pre.resize(pos);
    }
    return next;
  }

  std::shared_ptr<log::Handler> WithGroup(std::string_view name) override {
    auto next = std::make_shared<JSONFileHandler>(*this);
    if (!name.empty()) next->groups_.emplace_back(name);
    return next;
  }

 private:
  std::shared_ptr<Sink> sink_;
  int min_level_;
  std::string preformatted_;  // ",\"key\":value..." with groups_[0..open_groups_) opened
  std::vector<std::string> groups_;
  size_t open_groups_ = 0;
};

}  // namespace

std::shared_ptr<log::Handler> NewJSONFileHandler(LineWriter write, int min_level) {
  auto sink = std::make_shared<JSONFileHandler::Sink>();
  sink->write = std::move(write);
  return std::make_shared<JSONFileHandler>(std::move(sink), min_level);
}

std::string EncodeJSONRecord(const log::Record& record) {
  JSONFileHandler handler(nullptr, log::kDebug);
  return handler.Encode(record, /*newline=*/false);
}

}  // namespace pluvo::platform::logging
