/*
 * Splits a pulled byte stream into lines inside one growable buffer, and checks event text for
 * valid UTF-8. The bytes not yet handed out lie from start_ to end_, and scanned_ counts how many
 * of them were searched already, so a search resumes where the last one stopped. Next reads from
 * the body when no line feed is buffered, and may then move or grow the buffer under earlier
 * views. NextBuffered touches only the offsets, so those views survive it.
 */
#include "packages/providers/protocols/chatstream/line_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "packages/base/utf8.h"

namespace pluvo::providers::protocols::chatstream {

namespace {
constexpr size_t kInitialLineBuffer = 4096;
}  // namespace

const Error& ErrLineTooLong() {
  static const Error err = Sentinel("line too long", ErrorKind::kInvalidInput);
  return err;
}

bool ValidEventText(std::string_view data) {
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, data.data() + i, 8);
    // The mask tests the top bit of eight bytes at once. The full check may start at i because the
    // bytes before it are ASCII, so no sequence is cut there.
    if ((word & 0x8080808080808080ULL) != 0) return utf8::Valid(data.substr(i));
  }
  for (; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) >= 0x80) return utf8::Valid(data.substr(i));
  }
  return true;
}

LineReader::LineReader(generationengine::ByteStream* body, size_t max_line)
    : body_(body), max_line_(max_line), buffer_(kInitialLineBuffer, '\0') {}

void LineReader::TakeLine(size_t at, std::string_view* line) {
  size_t length = at - start_;
  if (length > 0 && buffer_[start_ + length - 1] == '\r') --length;
  *line = std::string_view(buffer_.data() + start_, length);
  start_ = at + 1;
  scanned_ = 0;
}

bool LineReader::NextBuffered(std::string_view* line) {
  const char* from = buffer_.data() + start_ + scanned_;
  const void* found = std::memchr(from, '\n', end_ - start_ - scanned_);
  if (found == nullptr) {
    scanned_ = end_ - start_;
    return false;
  }
  const size_t at = static_cast<const char*>(found) - buffer_.data();
  // start_ and scanned_ stay put, so Next finds the same line feed again.
  if (at - start_ > max_line_) return false;  // Next reports it
  TakeLine(at, line);
  return true;
}

Result<bool> LineReader::Next(std::string_view* line) {
  while (true) {
    const char* from = buffer_.data() + start_ + scanned_;
    const void* found = std::memchr(from, '\n', end_ - start_ - scanned_);
    if (found != nullptr) {
      const size_t at = static_cast<const char*>(found) - buffer_.data();
      // A carriage return still counts here: with a limit of 10, ten characters plus a carriage
      // return are refused.
      if (at - start_ > max_line_) return ErrLineTooLong();
      TakeLine(at, line);
      return true;
    }
    scanned_ = end_ - start_;
    if (scanned_ > max_line_) return ErrLineTooLong();
    if (eof_) {
      if (start_ == end_) return false;
      size_t length = end_ - start_;
      if (buffer_[end_ - 1] == '\r') --length;
      *line = std::string_view(buffer_.data() + start_, length);
      start_ = end_;
      scanned_ = 0;
      return true;
    }
    // Make room: move the pending line to the front, then grow up to the limit (plus the
    // line feed that ends a line of exactly the limit).
    if (start_ > 0 && buffer_.size() - end_ < buffer_.size() / 2) {
      // scanned_ is relative to start_, so it survives the move.
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buffer_.size()) {
      const size_t cap = max_line_ + 1;
      if (buffer_.size() >= cap) return ErrLineTooLong();
      // With a limit of 10000 the sizes run 4096, 8192, 10001.
      buffer_.resize(std::min(cap, buffer_.size() * 2));
    }
    Result<size_t> n = body_->Read(buffer_.data() + end_, buffer_.size() - end_);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace pluvo::providers::protocols::chatstream
