/*
 * Answers a GET or HEAD from content that is read piece by piece. ServeContent settles the outcome
 * in a fixed order: the preconditions first (304 or 412), then the range (206 or 416), then the
 * headers, then the body. The first outcome that ends the request returns at once, so a 304 or 412
 * wins over any range. Content is reached solely through its read_at callback, which ReadFromFile
 * supplies for a descriptor. Dates pass through FormatHTTPDate and ParseHTTPDate and are compared
 * in whole seconds.
 */
#include "packages/httpserver/serve_content.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::httpserver {
namespace {

// Bounds the memory one answer holds: at most 262144 bytes are read before they are written.
constexpr size_t kPiece = 256 * 1024;

// Takes the whole text or nothing: "5x", an overflowing number and "-5" all fail. On failure *out
// may have been written, so callers use it only after true.
bool ParseInt(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out >= 0;
}

// The tag without its weakness mark, so that W/"v1" and "v1" compare equal; callers that need
// strong comparison check Weak first.
std::string_view Opaque(std::string_view tag) {
  tag = strings::TrimSpace(tag);
  if (strings::HasPrefix(tag, "W/")) tag.remove_prefix(2);
  return tag;
}

bool Weak(std::string_view tag) { return strings::HasPrefix(strings::TrimSpace(tag), "W/"); }

// Whether a list of entity tags (or "*") names etag; strong comparison refuses weak tags.
bool TagListMatches(std::string_view list, std::string_view etag, bool strong) {
  // The star stands for any current tag, so it matches only when the content has one.
  if (strings::TrimSpace(list) == "*") return !etag.empty();
  if (etag.empty()) return false;
  for (const std::string& item : strings::Split(list, ",")) {
    std::string_view candidate = strings::TrimSpace(item);
    if (candidate.empty()) continue;
    if (strong && (Weak(candidate) || Weak(etag))) continue;
    if (Opaque(candidate) == Opaque(etag)) return true;
  }
  return false;
}

// An HTTP date carries no fraction of a second. Comparing anything finer would make content look
// newer than its own Last-Modified.
int64_t Seconds(const Time& t) { return t.Unix(); }

enum class Precondition { kPass, kNotModified, kFailed };

// Each entity tag header silences its date counterpart: If-Unmodified-Since is looked at only
// without If-Match, and If-Modified-Since only without If-None-Match. A date that does not parse
// is ignored as if it were absent.
Precondition CheckPreconditions(const Request& req, const Content& content) {
  const bool read = req.Method() == "GET" || req.Method() == "HEAD";
  std::string if_match = req.Header().Get("If-Match");
  if (!if_match.empty()) {
    if (!TagListMatches(if_match, content.etag, /*strong=*/true)) return Precondition::kFailed;
  } else if (!content.modified.IsZero()) {
    if (std::optional<Time> since = ParseHTTPDate(req.Header().Get("If-Unmodified-Since"))) {
      if (Seconds(content.modified) > Seconds(*since)) return Precondition::kFailed;
    }
  }
  std::string if_none_match = req.Header().Get("If-None-Match");
  if (!if_none_match.empty()) {
    if (TagListMatches(if_none_match, content.etag, /*strong=*/false)) {
      // A client that reads already has this copy; for other methods a match means the condition
      // failed.
      return read ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (read && !content.modified.IsZero()) {
    if (std::optional<Time> since = ParseHTTPDate(req.Header().Get("If-Modified-Since"))) {
      if (Seconds(content.modified) <= Seconds(*since)) return Precondition::kNotModified;
    }
  }
  return Precondition::kPass;
}

// If-Range lets the range stand only while the validator it names is current.
bool RangeStillValid(const Request& req, const Content& content) {
  std::string if_range = std::string(strings::TrimSpace(req.Header().Get("If-Range")));
  if (if_range.empty()) return true;
  if (if_range.front() == '"' || strings::HasPrefix(if_range, "W/")) {
    // A range is joined to bytes the client already holds, so both tags must be strong: weak ones
    // do not promise identical bytes.
    return !Weak(if_range) && !content.etag.empty() && !Weak(content.etag) &&
           Opaque(if_range) == Opaque(content.etag);
  }
  std::optional<Time> date = ParseHTTPDate(if_range);
  // The date must be equal, not merely later, since it has to name this very version.
  return date && !content.modified.IsZero() && Seconds(*date) == Seconds(content.modified);
}

void SetValidators(ResponseWriter& w, const Content& content) {
  if (!content.etag.empty()) w.Header().Set("ETag", content.etag);
  if (!content.modified.IsZero()) w.Header().Set("Last-Modified", FormatHTTPDate(content.modified));
}

}  // namespace

// Writes *range only when it returns kRange. The syntax is judged before the size, so
// "bytes=30-10" on 20 bytes is kNone and not kUnsatisfiable.
RangeResult ParseRange(std::string_view header, int64_t size, ByteRange* range) {
  header = strings::TrimSpace(header);
  if (!strings::HasPrefix(header, "bytes=")) return RangeResult::kNone;
  std::string_view ranges = strings::TrimSpace(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return RangeResult::kNone;
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  std::string_view first = strings::TrimSpace(ranges.substr(0, dash));
  std::string_view last = strings::TrimSpace(ranges.substr(dash + 1));
  int64_t a = 0;
  int64_t b = 0;
  if (first.empty()) {
    // A suffix: the last b bytes.
    if (!ParseInt(last, &b)) return RangeResult::kNone;
    if (b == 0 || size == 0) return RangeResult::kUnsatisfiable;
    // Asking for more than there is gives everything: b = 50 with size 20 becomes start 0, length
    // 20.
    if (b > size) b = size;
    *range = ByteRange{size - b, b};
    return RangeResult::kRange;
  }
  if (!ParseInt(first, &a)) return RangeResult::kNone;
  if (last.empty()) {
    b = size - 1;
  } else if (!ParseInt(last, &b) || b < a) {
    return RangeResult::kNone;
  }
  // Also covers empty content, where "bytes=0-" has set b to -1; past this check size is at least
  // 1.
  if (a >= size) return RangeResult::kUnsatisfiable;
  // The last position is inclusive: "bytes=10-999" on 20 bytes clamps b to 19, and the length is
  // 19 - 10 + 1 = 10.
  if (b >= size) b = size - 1;
  *range = ByteRange{a, b - a + 1};
  return RangeResult::kRange;
}

Error ServeContent(Request& req, ResponseWriter& w, const Content& content) {
  // Checked before w is touched, so the caller can still answer.
  if (content.size < 0 || !content.read_at) return Errorf("http: file answer without content");
  switch (CheckPreconditions(req, content)) {
    case Precondition::kNotModified:
      SetValidators(w, content);
      w.WriteHeader(304);
      return Error();
    case Precondition::kFailed:
      w.WriteHeader(412);
      return Error();
    case Precondition::kPass:
      break;
  }
  int64_t offset = 0;
  int64_t length = content.size;
  int status = 200;
  std::string range_header = req.Header().Get("Range");
  // HEAD skips the range and reports the whole length. A stale If-Range also falls back to a full
  // 200.
  if (!range_header.empty() && req.Method() == "GET" && RangeStillValid(req, content)) {
    ByteRange range;
    switch (ParseRange(range_header, content.size, &range)) {
      case RangeResult::kUnsatisfiable:
        w.Header().Set("Content-Range", Sprintf("bytes */%d", content.size));
        w.WriteHeader(416);
        return Error();
      case RangeResult::kRange:
        offset = range.start;
        length = range.length;
        status = 206;
        w.Header().Set("Content-Range", Sprintf("bytes %d-%d/%d", range.start,
                                                range.start + range.length - 1, content.size));
        break;
      case RangeResult::kNone:
        break;
    }
  }
  SetValidators(w, content);
  w.Header().Set("Accept-Ranges", "bytes");
  if (!content.content_type.empty()) w.Header().Set("Content-Type", content.content_type);
  // The length is promised before any byte is read, so the loop below must deliver exactly that
  // much or fail.
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (req.Method() == "HEAD") return Error();

  std::string piece;
  int64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - done, kPiece));
    // read_at appends, so the previous piece has to go first or the size check would fail.
    piece.clear();
    Error err = content.read_at(offset + done, want, &piece);
    if (!err && piece.size() != want) err = Errorf("http: file ended before its size");
    if (err) {
      // Reset succeeds while nothing has been sent and drops the prepared answer. Otherwise the
      // connection has to close, as the client would take the next answer for the missing bytes.
      if (w.Reset()) return err;
      w.CloseAfter();
      return err;
    }
    if (Error werr = w.Write(piece)) return werr;
    done += static_cast<int64_t>(want);
  }
  return Error();
}

// The reader keeps the number fd and does not own it: the descriptor must stay open while the
// reader is in use. pread leaves the file position alone, so several requests can share one
// descriptor.
std::function<Error(int64_t, size_t, std::string*)> ReadFromFile(int fd) {
  return [fd](int64_t offset, size_t length, std::string* out) -> Error {
    size_t start = out->size();
    out->resize(start + length);
    size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, out->data() + start + got, length - got,
                          static_cast<off_t>(offset) + static_cast<off_t>(got));
      // A signal interrupted the read before any data came; the same range is asked for again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out->resize(start + got);
        return Errorf("reading file: %s", std::strerror(errno));
      }
      // At the end of the file the reader returns success with fewer bytes; ServeContent turns
      // that into an error by comparing sizes.
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out->resize(start + got);
    return Error();
  };
}

// The text is 29 characters for a four-digit year, which fits the buffer with its terminator.
std::string FormatHTTPDate(const Time& t) {
  time_t seconds = static_cast<time_t>(t.Unix());
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[40];
  size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

std::optional<Time> ParseHTTPDate(std::string_view text) {
  // strptime needs a terminated string, which a view does not guarantee.
  std::string value(strings::TrimSpace(text));
  if (value.empty()) return std::nullopt;
  std::tm tm{};
  const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Trailing text makes the date invalid instead of being dropped.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return Time::FromUnix(static_cast<int64_t>(timegm(&tm)));
}

}  // namespace pluvo::httpserver
