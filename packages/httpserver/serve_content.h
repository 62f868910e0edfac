// File answers with conditional and range requests: ETag and Last-Modified validators,
// 304 and 412 answers, one byte range per request (206, or 416 when it lies outside the
// content), and the body streamed in pieces within its Content-Length.
//
//   Content content{.size = size, .modified = mtime, .etag = "\"v3\"",
//                   .content_type = "video/mp4", .read_at = ReadFromFile(fd)};
//   if (Error err = ServeContent(req, w, content)) Log().Warn("file answer failed", ...);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/time_text.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::httpserver {

struct Content {
  int64_t size = 0;
  Time modified;             // zero: no Last-Modified, no date validators
  std::string etag;          // a quoted entity tag ("\"abc\"" or "W/\"abc\""), or empty
  std::string content_type;  // empty: none sent
  // Appends length bytes from offset to *out; fewer bytes than asked is a failure.
  std::function<Error(int64_t offset, size_t length, std::string* out)> read_at;
};

// Answers req from content. A read failure before anything was sent leaves w reset for
// the caller to answer; after that the connection closes short of its length.
[[nodiscard]] Error ServeContent(Request& req, ResponseWriter& w, const Content& content);

// A reader over an open file descriptor (pread), for Content::read_at.
std::function<Error(int64_t, size_t, std::string*)> ReadFromFile(int fd);

// One byte range of a Range header ("bytes=..."), resolved against size. Nothing for a
// header this server ignores (malformed, several ranges, another unit); kUnsatisfiable
// for a range that lies wholly outside the content.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};
enum class RangeResult { kNone, kRange, kUnsatisfiable };
RangeResult ParseRange(std::string_view header, int64_t size, ByteRange* range);

// HTTP dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHTTPDate(const Time& t);
std::optional<Time> ParseHTTPDate(std::string_view text);

}  // namespace pluvo::httpserver
