// MultipartParser: a multipart/form-data body fed chunk by chunk as it arrives and told to
// a handler part by part (headers, content pieces, end), so that a caller can stream a
// file part anywhere without holding the body. Nothing of a part's content is kept here
// beyond the few bytes that may begin the next delimiter.
//
//   MultipartParser parser(MultipartBoundary(req.Header().Get("Content-Type")), &handler);
//   PLUVO_TRY(req.StreamBody([&](std::string_view chunk) { return parser.Feed(chunk); }));
//   PLUVO_TRY(parser.Finish());   // fails when the closing delimiter never came
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/error.h"

namespace pluvo::httpserver {

// "malformed multipart form" (invalid input): the body does not follow the format.
const Error& ErrMalformedMultipart();

struct MultipartPartHeader {
  std::string name;                     // the form name of Content-Disposition
  std::optional<std::string> filename;  // none for a plain value (also for an empty name)
  std::string content_type;             // "" without a Content-Type header
  std::string disposition;              // "form-data", lower-cased
};

class MultipartHandler {
 public:
  virtual ~MultipartHandler() = default;
  // An error of any of these stops the parse and is given back by Feed.
  [[nodiscard]] virtual Error OnPartBegin(MultipartPartHeader part) = 0;
  [[nodiscard]] virtual Error OnPartData(std::string_view bytes) = 0;
  [[nodiscard]] virtual Error OnPartEnd() = 0;
};

class MultipartParser {
 public:
  MultipartParser(std::string_view boundary, MultipartHandler* handler,
                  size_t max_header_bytes = 16 << 10);
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  [[nodiscard]] Error Feed(std::string_view chunk);
  // The body ended: fails unless the closing delimiter was seen.
  [[nodiscard]] Error Finish() const;
  // The closing delimiter was seen; later bytes are the ignored epilogue.
  bool Done() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The boundary parameter of a multipart/form-data Content-Type, unquoted; "" when there is
// none or it is longer than the 70 characters the format allows.
[[nodiscard]] std::string MultipartBoundary(std::string_view content_type);

}  // namespace pluvo::httpserver
