// Lines of a streamed body, read on demand with a bounded buffer: the line splitting of
// server-sent event readers, which drop a carriage return before the line feed and give a
// last line that has no line feed.
//
//   chatstream::LineReader lines(body, chatstream::kMaxLineBytes);
//   std::string_view line;
//   while (true) { PLUVO_ASSIGN_OR_RETURN(bool more, lines.Next(&line)); if (!more) break; }
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/providers.h"

namespace pluvo::providers::protocols::chatstream {

// "line too long": a line that does not fit the limit.
const Error& ErrLineTooLong();

// Whether event data is valid UTF-8; mostly-ASCII data is checked eight bytes at a time.
bool ValidEventText(std::string_view data);

class LineReader {
 public:
  // body is borrowed and must outlive the reader. The buffer starts at 4 KiB and grows to
  // hold max_line bytes of one line at most.
  LineReader(generationengine::ByteStream* body, size_t max_line);

  // Sets *line to the next line (valid until the next call) and answers true, or answers
  // false at the end of the body. A read error or ErrLineTooLong is answered as an error.
  [[nodiscard]] Result<bool> Next(std::string_view* line);

  // Like Next, but only from the bytes already read, so lines handed out before stay valid:
  // answers false, reading nothing, when no whole line is buffered (Next then reads it).
  bool NextBuffered(std::string_view* line);

  // Sets *line to the next line when it is buffered whole with a blank line right after it,
  // neither ending in a carriage return, as a one-line event is; answers false otherwise.
  // Nothing is taken until TakeLineAndBlank.
  bool PeekLineAndBlank(std::string_view* line) {
    const char* from = buffer_.data() + start_ + scanned_;
    const void* found = std::memchr(from, '\n', end_ - start_ - scanned_);
    if (found == nullptr) {
      scanned_ = end_ - start_;
      return false;
    }
    const size_t at = static_cast<const char*>(found) - buffer_.data();
    const size_t length = at - start_;
    if (length == 0 || length > max_line_ || buffer_[at - 1] == '\r' || at + 1 >= end_ ||
        buffer_[at + 1] != '\n') {
      return false;
    }
    *line = std::string_view(buffer_.data() + start_, length);
    peeked_end_ = at + 2;
    return true;
  }
  // Takes the line and the blank line the last PeekLineAndBlank saw.
  void TakeLineAndBlank() {
    start_ = peeked_end_;
    scanned_ = 0;
  }

 private:
  // Hands out the buffered line that ends at the line feed at index at.
  void TakeLine(size_t at, std::string_view* line);

  generationengine::ByteStream* body_;
  size_t max_line_;
  std::string buffer_;
  size_t start_ = 0;    // first byte not yet handed out
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  size_t peeked_end_ = 0;
  bool eof_ = false;
};

}  // namespace pluvo::providers::protocols::chatstream
