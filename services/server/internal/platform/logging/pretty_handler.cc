#include "services/server/internal/platform/logging/pretty_handler.h"

#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/utf8.h"
#include "packages/base/write_all.h"
#include "services/server/internal/platform/logging/bounded_text.h"
#include "services/server/internal/platform/logging/local_time.h"

namespace pluvo::platform::logging {

namespace {

constexpr std::string_view kRed = "31";
constexpr std::string_view kYellow = "33";
constexpr std::string_view kDim = "2";
constexpr std::string_view kCyan = "36";
constexpr std::string_view kGreen = "32";
constexpr std::string_view kBlue = "34";
constexpr std::string_view kMagenta = "35";

// Detail lines line up under the message of the first line.
constexpr std::string_view kDetailIndent = "                       ";  // 23 blanks

std::string Colored(bool on, std::string_view code, std::string_view text) {
  if (!on) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

// Width counts characters, not bytes, so non-ASCII paths stay aligned.
std::string PadRight(std::string_view text, size_t width) {
  std::string out(text);
  size_t runes = utf8::CountRunes(text);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

std::string PadLeft(std::string_view text, size_t width) {
  size_t runes = utf8::CountRunes(text);
  std::string out;
  if (runes < width) out.append(width - runes, ' ');
  out += text;
  return out;
}

// A whole decimal number with an optional sign, as status texts are read.
std::optional<int64_t> ParseWholeNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::string LevelText(int level, bool color) {
  std::string text = PadRight(log::LevelName(level), 5);
  if (!color) return text;
  std::string_view code = kCyan;
  if (level >= log::kError) {
    code = kRed;
  } else if (level >= log::kWarn) {
    code = kYellow;
  } else if (level <= log::kDebug) {
    code = kDim;
  }
  return Colored(true, code, text);
}

std::string StatusText(const std::string& status, bool color) {
  std::string text = PadLeft(status, 3);
  if (!color) return text;
  std::optional<int64_t> code = ParseWholeNumber(status);
  if (!code) return text;
  std::string_view c = kBlue;
  if (*code >= 500) {
    c = kRed;
  } else if (*code >= 400) {
    c = kYellow;
  } else if (*code < 300) {
    c = kGreen;
  }
  return Colored(true, c, text);
}

std::string MethodText(const std::string& method, bool color) {
  std::string text = PadRight(method, 6);
  if (!color) return text;
  std::string_view c = kCyan;
  if (method == "GET") {
    c = kBlue;
  } else if (method == "POST") {
    c = kGreen;
  } else if (method == "PUT" || method == "PATCH") {
    c = kMagenta;
  } else if (method == "DELETE") {
    c = kRed;
  }
  return Colored(true, c, text);
}

bool NeedsEscape(std::string_view text) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

// Text reaching a terminal may come from requests (paths, error texts): control
// characters other than line breaks and tabs are shown escaped, so no value can move the
// cursor, recolour the screen or retitle the window.
std::string ConsoleSafe(std::string_view text) {
  if (!NeedsEscape(text)) return std::string(text);
  static const char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
        out += "\\x";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xf];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(text.substr(i), &rune);
    if (n == 0) {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xf];
      ++i;
    } else if (rune >= 0x80 && rune <= 0x9f) {
      out += "\\u00";
      out += kHexDigits[(rune >> 4) & 0xf];
      out += kHexDigits[rune & 0xf];
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string ValueString(const log::Value& v) { return ConsoleSafe(BoundedText(v.Text())); }

using AttrMap = std::map<std::string, std::string>;

void AddAttr(AttrMap& out, const std::string& group, const log::Attr& a) {
  if (a.key.empty() && a.value.kind() == log::Value::Kind::kString && a.value.str().empty()) {
    return;
  }
  std::string key = ConsoleSafe(group.empty() ? a.key : group + "." + a.key);
  out[std::move(key)] = ValueString(a.value);
}

const std::string* Find(const AttrMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

std::string ValueOr(const AttrMap& m, std::string_view key) {
  const std::string* v = Find(m, key);
  return v ? *v : std::string();
}

std::string JoinLines(std::string first, const std::vector<std::string>& details) {
  for (const std::string& d : details) {
    first += '\n';
    first += kDetailIndent;
    first += d;
  }
  return first;
}

std::string RequestLine(const std::string& time, const log::Record& r, const AttrMap& m,
                        bool color) {
  const std::string status = ValueOr(m, "status");
  std::string duration = ValueOr(m, "duration_ms");
  if (!duration.empty()) {
    duration += "ms";
  } else {
    duration = ValueOr(m, "duration");
    if (duration.empty()) duration = "-";
  }
  std::string line = time;
  line += "  ";
  line += LevelText(r.level, color);
  line += "  ";
  line += StatusText(status, color);
  line += "  ";
  line += MethodText(ValueOr(m, "method"), color);
  line += "  ";
  line += PadRight(ValueOr(m, "path"), 64);
  line += "  ";
  line += PadLeft(duration, 6);
  line += "  ";
  line += ValueOr(m, "client_ip");

  std::vector<std::string> details;
  if (std::string error = ValueOr(m, "error"); !error.empty()) details.push_back(error);
  if (std::string errors = ValueOr(m, kHandlerErrorsKey); !errors.empty()) {
    details.push_back(std::string(kHandlerErrorsKey) + "=" + errors);
  }
  if (std::string id = ValueOr(m, "request_id"); !id.empty()) {
    std::optional<int64_t> code = ParseWholeNumber(status);
    if (code && *code >= 400) details.push_back("request_id=" + id);
  }
  if (!r.message.empty() && r.message != "http request") {
    details.push_back("msg=" + ConsoleSafe(BoundedText(r.message)));
  }
  return JoinLines(std::move(line), details);
}

std::string GeneralLine(const std::string& time, const log::Record& r, const AttrMap& m,
                        bool color) {
  std::string line = time;
  line += "  ";
  line += LevelText(r.level, color);
  line += "  ";
  line += ConsoleSafe(BoundedText(r.message));
  std::vector<std::string> details;
  details.reserve(m.size());
  for (const auto& [key, value] : m) {
    if (key == "stack") {
      // Stacks are long; people find them in the log file.
      if (!value.empty()) details.push_back("stack=<written to log file>");
      continue;
    }
    details.push_back(key + "=" + value);
  }
  return JoinLines(std::move(line), details);
}

}  // namespace

LineWriter StderrLineWriter() {
  return [](std::string_view line) -> Error {
    if (int code = WriteAll(STDERR_FILENO, line)) return SysError("write", "/dev/stderr", code);
    return Error();
  };
}

PrettyHandler::PrettyHandler(LineWriter writer, int min_level, bool color, bool concurrent_writer)
    : sink_(std::make_shared<Sink>()), level_(min_level), color_(color) {
  sink_->write = writer ? std::move(writer) : StderrLineWriter();
  sink_->concurrent = concurrent_writer;
}

std::string PrettyHandler::Format(const log::Record& r) const {
  AttrMap m;
  for (const log::Attr& a : attrs_) AddAttr(m, group_, a);
  for (const log::Attr& a : r.attrs) AddAttr(m, group_, a);
  std::string time = LocalClockMillis(ToLocalTime(r.time));
  const std::string* status = Find(m, "status");
  if (Find(m, "method") && Find(m, "path") && status && !status->empty()) {
    return RequestLine(time, r, m, color_);
  }
  return GeneralLine(time, r, m, color_);
}

Error PrettyHandler::Handle(const log::Record& r) {
  std::string text = Format(r);
  text += '\n';
  if (sink_->concurrent) return sink_->write(text);
  std::lock_guard lock(sink_->mu);
  return sink_->write(text);
}

std::shared_ptr<log::Handler> PrettyHandler::WithAttrs(const log::Attrs& attrs) {
  auto next = std::make_shared<PrettyHandler>(*this);
  next->attrs_.insert(next->attrs_.end(), attrs.begin(), attrs.end());
  return next;
}

std::shared_ptr<log::Handler> PrettyHandler::WithGroup(std::string_view name) {
  std::string_view trimmed = strings::TrimSpace(name);
  if (trimmed.empty()) return std::make_shared<PrettyHandler>(*this);
  auto next = std::make_shared<PrettyHandler>(*this);
  next->group_ = group_.empty() ? std::string(name) : group_ + "." + std::string(name);
  return next;
}

}  // namespace pluvo::platform::logging
