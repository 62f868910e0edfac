/*
 * Turns a log record into console text and hands it to a writer. Handle builds the text in a
 * scratch string through FormatInto, which merges the attached attributes and the record's own
 * into one sorted table and lets that table choose between the aligned request line and the
 * general line. Keys and values are escaped as they enter the table, so the line builders append
 * them as they stand and treat only the message themselves. Derived handlers are copies that share
 * one sink but carry their own attributes and group path.
 */
#include "services/server/internal/platform/logging/pretty_handler.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/utf8.h"
#include "packages/base/write_all.h"
#include "services/server/internal/platform/logging/bounded_text.h"
#include "services/server/internal/platform/logging/line_scratch.h"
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

// The helpers below append to the line being built: a record's line costs one growing
// text rather than a temporary text per part.
void AppendColored(std::string& out, bool on, std::string_view code, std::string_view text) {
  if (!on) {
    out += text;
    return;
  }
  // The closing reset keeps the colour from running into the next column: code "31" with "ERROR"
  // gives ESC[31mERROR ESC[0m, without the blank.
  out += "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

// Width counts characters, not bytes, so non-ASCII paths stay aligned.
void AppendPadRight(std::string& out, std::string_view text, size_t width) {
  out += text;
  // Longer text is kept whole, and the comparison also guards the unsigned subtraction, which
  // would wrap to a huge count. "/资产" is 3 characters in 7 bytes, so width 64 adds 61 blanks.
  size_t runes = utf8::CountRunes(text);
  if (runes < width) out.append(width - runes, ' ');
}

void AppendPadLeft(std::string& out, std::string_view text, size_t width) {
  // The blanks go in first, so the text ends at the column's right edge: "12ms" at width 6 gets
  // two blanks before it.
  size_t runes = utf8::CountRunes(text);
  if (runes < width) out.append(width - runes, ' ');
  out += text;
}

// A whole decimal number with an optional sign, as status texts are read.
std::optional<int64_t> ParseWholeNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Rejects both an empty text and a sign with no digit after it.
  if (i >= text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, because signed overflow is undefined. At 922337203685477580 a
    // next digit 7 still fits and 8 does not. The magnitude is built as a positive number, so
    // INT64_MIN is rejected too.
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// The colour wraps the padded text.
void AppendPaddedColored(std::string& out, bool color, std::string_view code, std::string_view text,
                         size_t width, bool left) {
  if (!color) {
    left ? AppendPadLeft(out, text, width) : AppendPadRight(out, text, width);
    return;
  }
  // Padding is done on the bare text first; counting the width of a coloured text would take the
  // escape sequence's own characters for visible ones.
  std::string padded;
  left ? AppendPadLeft(padded, text, width) : AppendPadRight(padded, text, width);
  AppendColored(out, true, code, padded);
}

void AppendLevel(std::string& out, int level, bool color) {
  // The tests are ranges, so a level with an offset takes the colour of its band: kWarn + 1 is
  // yellow, and whatever lies between debug and warn stays cyan. A name longer than five
  // characters, such as "INFO+2", pushes the rest of the line right.
  std::string_view code = kCyan;
  if (level >= log::kError) {
    code = kRed;
  } else if (level >= log::kWarn) {
    code = kYellow;
  } else if (level <= log::kDebug) {
    code = kDim;
  }
  AppendPaddedColored(out, color, code, log::LevelName(level), 5, /*left=*/false);
}

void AppendStatus(std::string& out, std::string_view status, bool color) {
  // With colour off the status is not parsed at all, and the empty result leads to the plain
  // branch. A text status such as "ok" takes the same branch even with colour on.
  std::optional<int64_t> code = color ? ParseWholeNumber(status) : std::nullopt;
  if (!code) return AppendPadLeft(out, status, 3);
  std::string_view c = kBlue;
  // 503 is red, 404 yellow and 204 green; 302 matches no branch and keeps blue.
  if (*code >= 500) {
    c = kRed;
  } else if (*code >= 400) {
    c = kYellow;
  } else if (*code < 300) {
    c = kGreen;
  }
  AppendPaddedColored(out, true, c, status, 3, /*left=*/true);
}

void AppendMethod(std::string& out, std::string_view method, bool color) {
  // Names are compared exactly, so a lower-case "get" stays cyan. Six columns hold "DELETE";
  // "OPTIONS" has seven characters and runs over by one.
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
  AppendPaddedColored(out, color, c, method, 6, /*left=*/false);
}

bool NeedsEscape(std::string_view text) {
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative, so the range tests need the unsigned
    // value. Every non-ASCII byte answers true here, even in harmless text: ConsoleSafe then
    // decodes it and decides.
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
        // One byte becomes four visible characters, so 0x1b shows as \x1b. A backslash already in
        // the text is not doubled, so the output cannot be turned back into the input with
        // certainty.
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
      // A byte that does not decode is escaped alone and the loop moves on by one, so it always
      // advances and picks up again at the next byte.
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

// Console text of a shown text: cut to the bound, control characters escaped. Most texts
// need neither and are copied once.
std::string ShownText(std::string_view text) {
  if (text.size() <= kMaxLogTextBytes && !NeedsEscape(text)) return std::string(text);
  // Cutting comes before escaping, so the cut cannot split an escape such as \x1b. Escapes add
  // characters, so the result may end up longer than the bound.
  return ConsoleSafe(BoundedText(text));
}

std::string ValueString(const log::Value& v) {
  if (v.kind() == log::Value::Kind::kString) return ShownText(v.str());
  // Other kinds have to be rendered first; that text is then returned directly when it needs
  // neither a cut nor an escape.
  std::string text = v.Text();
  if (text.size() <= kMaxLogTextBytes && !NeedsEscape(text)) return text;
  return ConsoleSafe(BoundedText(text));
}

// The attributes shown, by key, a later one replacing an earlier one of the same key. A
// record has a handful, so a sorted vector serves better than a tree of nodes.
class AttrTable {
 public:
  explicit AttrTable(size_t expected) { entries_.reserve(expected); }

  void Add(const std::string& group, const log::Attr& a) {
    // Only an attribute with both an empty key and an empty string is dropped. A named one with an
    // empty value stays and shows as "status=".
    if (a.key.empty() && a.value.kind() == log::Value::Kind::kString && a.value.str().empty()) {
      return;
    }
    // The group path becomes part of the key: group "a.b" and key "pre" give "a.b.pre". Inside a
    // group, "method" is therefore stored as "a.method", which the request line's lookups do not
    // match.
    std::string key = group.empty() ? ConsoleSafe(a.key) : ConsoleSafe(group + "." + a.key);
    // The search lands on the entry with the same key or on the place where the key belongs, so
    // inserting there keeps the order that the next search relies on. Adding k=1 and then k=2
    // leaves one entry, k=2.
    auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, const std::string& k) { return e.first < k; });
    if (at != entries_.end() && at->first == key) {
      at->second = ValueString(a.value);
    } else {
      entries_.emplace(at, std::move(key), ValueString(a.value));
    }
  }

  // The pointer refers to an entry inside the vector, so a later Add may invalidate it; FormatInto
  // looks things up only once the table is filled.
  const std::string* Find(std::string_view key) const {
    for (const Entry& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }

  // A missing key and an empty value look the same here; a caller that must tell them apart uses
  // Find. The view is tied to the table's entry, as with Find.
  std::string_view ValueOr(std::string_view key) const {
    const std::string* v = Find(key);
    return v ? std::string_view(*v) : std::string_view();
  }

  using Entry = std::pair<std::string, std::string>;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;  // sorted by key
};

void AppendDetails(std::string& line, const std::vector<std::string>& details) {
  for (const std::string& d : details) {
    // The break comes before each detail, so the finished text has none at its end and Handle can
    // add the last one.
    line += '\n';
    line += kDetailIndent;
    line += d;
  }
}

void AppendRequestLine(std::string& line, const std::string& time, const log::Record& r,
                       const AttrTable& m, bool color) {
  const std::string_view status = m.ValueOr("status");
  // "duration_ms" wins and gets a unit, so 12 becomes "12ms". Otherwise "duration" is shown as
  // rendered, for example "1.5s", and with neither present the column holds "-".
  std::string duration(m.ValueOr("duration_ms"));
  if (!duration.empty()) {
    duration += "ms";
  } else {
    duration = m.ValueOr("duration");
    if (duration.empty()) duration = "-";
  }
  const std::string_view path = m.ValueOr("path");
  const std::string_view client_ip = m.ValueOr("client_ip");
  // Only a size hint: the short columns, blanks and colour codes draw on the extra 128 bytes, and
  // a longer line simply grows again.
  line.reserve(line.size() + time.size() + path.size() + client_ip.size() + 128);
  line += time;
  line += "  ";
  AppendLevel(line, r.level, color);
  line += "  ";
  AppendStatus(line, status, color);
  line += "  ";
  AppendMethod(line, m.ValueOr("method"), color);
  line += "  ";
  AppendPadRight(line, path, 64);
  line += "  ";
  AppendPadLeft(line, duration, 6);
  line += "  ";
  line += client_ip;

  // Attributes outside the columns and these details are not shown on a request record. The order
  // is fixed here rather than taken from the sorted table.
  std::vector<std::string> details;
  if (std::string_view error = m.ValueOr("error"); !error.empty()) details.emplace_back(error);
  if (std::string_view errors = m.ValueOr(kHandlerErrorsKey); !errors.empty()) {
    details.push_back(std::string(kHandlerErrorsKey) + "=" + std::string(errors));
  }
  if (std::string_view id = m.ValueOr("request_id"); !id.empty()) {
    // The status is parsed again because this decision holds with colour off too. 404 shows the
    // id, while 200 or a text such as "ok" hides it.
    std::optional<int64_t> code = ParseWholeNumber(status);
    if (code && *code >= 400) details.push_back("request_id=" + std::string(id));
  }
  if (!r.message.empty() && r.message != "http request") {
    // The message never passes through the table, so it is cut and escaped here.
    details.push_back("msg=" + ShownText(r.message));
  }
  AppendDetails(line, details);
}

void AppendGeneralLine(std::string& line, const std::string& time, const log::Record& r,
                       const AttrTable& m, bool color) {
  line += time;
  line += "  ";
  AppendLevel(line, r.level, color);
  line += "  ";
  line += ShownText(r.message);
  std::vector<std::string> details;
  details.reserve(m.entries().size());
  for (const auto& [key, value] : m.entries()) {
    if (key == "stack") {
      // Stacks are long; people find them in the log file.
      if (!value.empty()) details.push_back("stack=<written to log file>");
      continue;
    }
    details.push_back(key + "=" + value);
  }
  AppendDetails(line, details);
}

}  // namespace

LineWriter StderrLineWriter() {
  return [](std::string_view line) -> Error {
    if (int code = WriteAll(STDERR_FILENO, line)) return SysError("write", "/dev/stderr", code);
    return Error();
  };
}

PrettyHandler::PrettyHandler(LineWriter writer, int min_level, bool color, bool concurrent_writer)
    : sink_(std::make_shared<SharedLineWriter>()), level_(min_level), color_(color) {
  // The sink is filled in before any copy of the handler can exist, so derived handlers see the
  // writer and its flag already set.
  sink_->write = writer ? std::move(writer) : StderrLineWriter();
  sink_->concurrent = concurrent_writer;
}

std::string PrettyHandler::Format(const log::Record& r) const {
  std::string line;
  FormatInto(line, r);
  return line;
}

void PrettyHandler::FormatInto(std::string& line, const log::Record& r) const {
  // The sum is an upper limit, as duplicates and empty attributes take no entry, so the table does
  // not reallocate while filling.
  AttrTable m(attrs_.size() + r.attrs.size());
  // Attached attributes go in first, so a record's own value replaces an attached one of the same
  // key.
  for (const log::Attr& a : attrs_) m.Add(group_, a);
  for (const log::Attr& a : r.attrs) m.Add(group_, a);
  std::string time = LocalClockMillis(ToLocalTime(r.time));
  const std::string* status = m.Find("status");
  // Method and path need only be present and may be empty, but an empty status sends the record to
  // the general line.
  if (m.Find("method") && m.Find("path") && status && !status->empty()) {
    AppendRequestLine(line, time, r, m, color_);
    return;
  }
  AppendGeneralLine(line, time, r, m, color_);
}

Error PrettyHandler::Handle(const log::Record& r) {
  return WithLineScratch([&](std::string& text) {
    FormatInto(text, r);
    // The break joins the same buffer, so the sink receives the whole line in one call. The level
    // is not tested here; callers ask Enabled first, as TeeHandler does.
    text += '\n';
    return sink_->Write(text);
  });
}

std::shared_ptr<log::Handler> PrettyHandler::WithAttrs(const log::Attrs& attrs) {
  // The copy shares the sink and leaves this handler unchanged. Attributes are stored without a
  // group, since FormatInto applies the path held at that time: attaching "pre" and then opening
  // group "a" shows "a.pre".
  auto next = std::make_shared<PrettyHandler>(*this);
  next->attrs_.insert(next->attrs_.end(), attrs.begin(), attrs.end());
  return next;
}

std::shared_ptr<log::Handler> PrettyHandler::WithGroup(std::string_view name) {
  std::string_view trimmed = strings::TrimSpace(name);
  // A name made only of blanks adds no level and yields a plain copy.
  if (trimmed.empty()) return std::make_shared<PrettyHandler>(*this);
  auto next = std::make_shared<PrettyHandler>(*this);
  next->group_ = group_.empty() ? std::string(name) : group_ + "." + std::string(name);
  return next;
}

}  // namespace pluvo::platform::logging
