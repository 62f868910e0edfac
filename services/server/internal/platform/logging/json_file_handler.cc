#include "services/server/internal/platform/logging/json_file_handler.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "packages/base/json_escape.h"
#include "services/server/internal/platform/logging/bounded_text.h"
#include "services/server/internal/platform/logging/line_scratch.h"
#include "services/server/internal/platform/logging/local_time.h"

namespace pluvo::platform::logging {

namespace {

using log::Attr;
using log::Attrs;
using log::Value;

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::string_view kept = BoundedPrefix(s);
  // Log files are read by people and tools, never embedded in pages: < > & stay as they are.
  json::AppendEscaped(out, kept, {.html = false});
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

void AppendLocalTime(std::string& out, const Time& t) {
  out += '"';
  AppendRFC3339Millis(out, ToLocalTime(t));
  out += '"';
}

// Groups are handled by AppendAttr; a bare group value is an empty object.
void AppendBareGroup(std::string& out, const Attrs&) { out += "{}"; }

constexpr log::JSONValueRules kFileRules{AppendString, AppendFloat, AppendLocalTime,
                                         AppendBareGroup};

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
  log::AppendJSONValue(out, a.value, kFileRules);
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
  using Sink = SharedLineWriter;

  JSONFileHandler(std::shared_ptr<Sink> sink, int min_level)
      : sink_(std::move(sink)), min_level_(min_level) {}

  bool Enabled(int level) const override { return level >= min_level_; }

  Error Handle(const log::Record& r) override {
    if (!sink_->write) return Error("log file handler has no writer");
    return WithLineScratch([&](std::string& line) {
      EncodeInto(line, r, /*newline=*/true);
      return sink_->Write(line);
    });
  }

  std::string Encode(const log::Record& r, bool newline) const {
    std::string line;
    EncodeInto(line, r, newline);
    return line;
  }

  // Appends the record's line to line, which is empty.
  void EncodeInto(std::string& line, const log::Record& r, bool newline) const {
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

std::shared_ptr<log::Handler> NewJSONFileHandler(LineWriter write, int min_level,
                                                 bool concurrent_writer) {
  auto sink = std::make_shared<JSONFileHandler::Sink>();
  sink->write = std::move(write);
  sink->concurrent = concurrent_writer;
  return std::make_shared<JSONFileHandler>(std::move(sink), min_level);
}

std::string EncodeJSONRecord(const log::Record& record) {
  JSONFileHandler handler(nullptr, log::kDebug);
  return handler.Encode(record, /*newline=*/false);
}

}  // namespace pluvo::platform::logging
