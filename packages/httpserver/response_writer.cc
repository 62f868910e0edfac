#include "packages/httpserver/response_writer.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/httpserver/status_text.h"

namespace pluvo::httpserver {
namespace {

// Bodies up to this size go out whole with their length; beyond it they stream.
constexpr size_t kBufferLimit = 64 * 1024;

// The Date header changes once a second; each connection thread keeps its own copy.
std::string_view DateText() {
  thread_local time_t cached_second = 0;
  thread_local char cached[40] = {0};
  time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return cached;
}

void AppendHex(std::string& out, size_t n) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, end);
}

}  // namespace

const Error& ErrClientGone() {
  static const Error err = Sentinel("http: connection to the client lost", ErrorKind::kUnavailable);
  return err;
}

ResponseWriter::ResponseWriter(internal::ResponseInit init)
    : sink_(init.sink),
      head_request_(init.head_request),
      http10_(init.http10),
      close_(init.close),
      stopping_(init.stopping) {}

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = (status < 100 || status > 999) ? 500 : status;
}

void ResponseWriter::AfterAnswer(std::function<void()> fn) {
  if (!deferred_) return fn();
  after_answer_.push_back(std::move(fn));
}

void ResponseWriter::RunAfterAnswer() {
  std::vector<std::function<void()>> hooks = std::move(after_answer_);
  after_answer_.clear();
  // In the order given: the innermost middleware's first, as its code after next() ran.
  for (const std::function<void()>& hook : hooks) hook();
}

bool ResponseWriter::Reset() {
  if (committed_) return false;
  status_ = 0;
  headers_ = Headers();
  buffer_.clear();
  written_ = 0;
  return true;
}

bool ResponseWriter::Abort() {
  if (Reset()) return true;
  const bool whole = framing_ == Framing::kFixed && sent_length_ >= declared_length_;
  if (!failed_ && (finished_ || whole)) {
    // The whole answer is queued already: what failed came after it.
    close_ = true;
    return false;
  }
  // The client must see a cut, not an end: Finish writes no last chunk after this, and
  // the connection closes with whatever it has sent.
  if (!failed_) Broke().Ignore();
  finished_ = true;
  return false;
}

bool ResponseWriter::BodyAllowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

Error ResponseWriter::Write(std::string_view bytes) {
  if (failed_) return ErrClientGone();
  if (finished_) return Errorf("http: write after the answer ended");
  WriteHeader(200);
  if (!BodyAllowed()) {
    if (bytes.empty()) return Error();
    return Errorf("http: status %d allows no body", status_);
  }
  if (committed_) return SendBody(bytes);
  if (buffer_.empty() && bytes.size() > kBufferLimit) {
    // Streams at once, as the buffer would right after taking it; sent from the caller's
    // memory, a large answer is not copied into the buffer and then into its chunk.
    if (Error err = Commit(false)) return err;
    return SendBody(bytes);
  }
  written_ += static_cast<int64_t>(bytes.size());
  buffer_.append(bytes);
  if (buffer_.size() > kBufferLimit) return Commit(false);
  return Error();
}

Error ResponseWriter::WritePieces(std::span<const std::string_view> pieces) {
  return WriteBodyPieces(pieces, false);
}

Error ResponseWriter::WriteLastPieces(std::span<const std::string_view> pieces) {
  return WriteBodyPieces(pieces, true);
}

Error ResponseWriter::WriteLastPieces(std::span<const std::string_view> pieces, HeldPieces held) {
  return WriteBodyPieces(pieces, true, std::move(held));
}

Error ResponseWriter::WriteBodyPieces(std::span<const std::string_view> pieces, bool last,
                                      HeldPieces held) {
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  const bool streams = committed_ || (buffer_.empty() && total > kBufferLimit);
  if (!failed_ && !finished_) WriteHeader(200);
  if (failed_ || finished_ || pieces.size() < 2 || !BodyAllowed() || !streams) {
    // Where Write would keep the bytes or refuse them, piece by piece does the same.
    for (std::string_view piece : pieces) {
      if (Error err = Write(piece)) return err;
    }
    return Error();
  }
  if (!committed_) {
    if (Error err = Commit(false)) return err;
  }
  return SendBodyPieces(pieces, total, last, std::move(held));
}

Error ResponseWriter::Flush() { return SendWritten(/*keep_place=*/false); }

Error ResponseWriter::Forward() { return SendWritten(/*keep_place=*/true); }

Error ResponseWriter::SendWritten(bool keep_place) {
  if (failed_) return ErrClientGone();
  if (finished_) return Error();
  WriteHeader(200);
  if (!committed_) {
    if (Error err = Commit(false)) return err;
  }
  if (!(keep_place ? sink_->SendQueued() : sink_->Flush())) return Broke();
  return Error();
}

Error ResponseWriter::CommitHead() {
  if (failed_) return ErrClientGone();
  if (finished_ || committed_) return Error();
  WriteHeader(200);
  return Commit(false);
}

Error ResponseWriter::WriteNow(std::string_view bytes) {
  if (failed_) return ErrClientGone();
  if (finished_) return Errorf("http: write after the answer ended");
  if (!committed_) return Errorf("http: WriteNow before the head was sent");
  if (!BodyAllowed()) {
    if (bytes.empty()) return Error();
    return Errorf("http: status %d allows no body", status_);
  }
  return SendBody(bytes, true);
}

bool ResponseWriter::Detach(std::shared_ptr<internal::DetachedAnswer> answer) {
  if (!committed_ || failed_ || finished_ || head_request_ || detached_) return false;
  if (framing_ != Framing::kChunked && framing_ != Framing::kUntilClose) return false;
  detached_ = std::move(answer);
  // The detached answer writes the end of the stream itself.
  finished_ = true;
  close_ = true;
  return true;
}

Error ResponseWriter::Finish() {
  if (finished_) return Error();
  if (failed_) {
    finished_ = true;
    return ErrClientGone();
  }
  WriteHeader(200);
  Error err;
  if (!committed_) {
    err = Commit(true);
  } else if (framing_ == Framing::kChunked && !head_request_) {
    if (!sink_->Send("0\r\n\r\n")) err = Broke();
  } else if (framing_ == Framing::kFixed && sent_length_ < declared_length_ && !head_request_) {
    // The client was promised more than the handler gave: this connection cannot go on.
    sink_->Broken();
    err = Errorf("http: answer ended %d bytes short of its Content-Length",
                 declared_length_ - sent_length_);
  }
  finished_ = true;
  return err;
}

std::string ResponseWriter::HeadText(int64_t content_length, Framing framing) {
  // Fixed texts as views: each append then copies without measuring its text first.
  using namespace std::string_view_literals;
  std::string head;
  head.reserve(256);
  head.append(http10_ ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
  head.append(std::to_string(status_));
  head.push_back(' ');
  std::string_view reason = StatusText(status_);
  head.append(reason.empty() ? "status code"sv : reason);
  head.append("\r\n"sv);
  bool has_date = false;
  for (const auto& [name, value] : headers_.Fields()) {
    if (!ValidHeaderName(name)) continue;
    // The framing fields are the writer's own.
    if (strings::EqualFoldASCII(name, "Content-Length") ||
        strings::EqualFoldASCII(name, "Transfer-Encoding") ||
        strings::EqualFoldASCII(name, "Connection")) {
      continue;
    }
    if (strings::EqualFoldASCII(name, "Date")) has_date = true;
    head.append(name);
    head.append(": "sv);
    // Most values have nothing to replace: they are copied as they are, without a copy
    // of their own first.
    if (std::none_of(value.begin(), value.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) {
      head.append(value);
    } else {
      head.append(SanitizeHeaderValue(value));
    }
    head.append("\r\n"sv);
  }
  if (!has_date) {
    head.append("Date: "sv);
    head.append(DateText());
    head.append("\r\n"sv);
  }
  if (framing == Framing::kFixed) {
    head.append("Content-Length: "sv);
    head.append(std::to_string(content_length));
    head.append("\r\n"sv);
  } else if (framing == Framing::kChunked) {
    head.append("Transfer-Encoding: chunked\r\n"sv);
  }
  // A handler that names keep-alive (an event stream) says so on HTTP/1.1 too.
  if (close_) {
    head.append("Connection: close\r\n"sv);
  } else if (http10_ || strings::EqualFoldASCII(strings::TrimSpace(headers_.Get("Connection")),
                                                "keep-alive")) {
    head.append("Connection: keep-alive\r\n"sv);
  }
  head.append("\r\n"sv);
  return head;
}

Error ResponseWriter::Commit(bool finishing) {
  committed_ = true;
  // A request that began before the server's stop is answered after it: its client must
  // not send another on this connection.
  if (strings::EqualFoldASCII(strings::TrimSpace(headers_.Get("Connection")), "close") ||
      (stopping_ != nullptr && stopping_->load())) {
    close_ = true;
  }
  int64_t declared = -1;
  bool has_declared = internal::ParseContentLength(headers_.Get("Content-Length"), &declared);
  if (!BodyAllowed()) {
    framing_ = Framing::kNone;
    buffer_.clear();
  } else if (finishing) {
    framing_ = Framing::kFixed;
    // A HEAD answer may announce the length of the body it leaves out.
    declared_length_ = head_request_ && has_declared ? declared
                       : head_request_ && buffer_.empty() && !has_declared
                           ? -1
                           : static_cast<int64_t>(buffer_.size());
    if (declared_length_ < 0) framing_ = Framing::kNone;
  } else if (has_declared) {
    framing_ = Framing::kFixed;
    declared_length_ = declared;
  } else if (!http10_) {
    framing_ = Framing::kChunked;
  } else {
    // An HTTP/1.0 peer reads a streamed body until the connection closes.
    framing_ = Framing::kUntilClose;
    close_ = true;
  }
  std::string out = HeadText(declared_length_, framing_);
  std::string pending = std::move(buffer_);
  buffer_.clear();
  if (finishing) {
    if (!head_request_ && framing_ == Framing::kFixed) out.append(pending);
    sent_length_ = static_cast<int64_t>(pending.size());
    if (!sink_->Send(out)) return Broke();
    return Error();
  }
  if (!sink_->Send(out)) return Broke();
  // What was written before the head went out now follows it under the chosen framing.
  written_ -= static_cast<int64_t>(pending.size());
  return pending.empty() ? Error() : SendBody(pending);
}

Error ResponseWriter::SendBody(std::string_view bytes, bool now) {
  if (bytes.empty()) return Error();
  if (framing_ == Framing::kFixed) {
    int64_t room = declared_length_ - sent_length_;
    if (static_cast<int64_t>(bytes.size()) > room) {
      Error short_err = SendBody(bytes.substr(0, static_cast<size_t>(room < 0 ? 0 : room)), now);
      if (short_err) return short_err;
      return Errorf("http: wrote more than the declared Content-Length");
    }
  }
  written_ += static_cast<int64_t>(bytes.size());
  sent_length_ += static_cast<int64_t>(bytes.size());
  if (head_request_ || framing_ == Framing::kNone) return Error();
  bool ok = true;
  if (framing_ == Framing::kChunked) {
    std::string size_line;
    AppendHex(size_line, bytes.size());
    size_line.append("\r\n");
    if (now) {
      std::string frame;
      frame.reserve(bytes.size() + size_line.size() + 2);
      frame.append(size_line);
      frame.append(bytes);
      frame.append("\r\n");
      ok = sink_->SendNow(frame);
    } else {
      ok = sink_->SendParts(size_line, bytes, "\r\n");
    }
  } else {
    ok = now ? sink_->SendNow(bytes) : sink_->SendParts({}, bytes, {});
  }
  return ok ? Error() : Broke();
}

Error ResponseWriter::SendBodyPieces(std::span<const std::string_view> pieces, size_t total,
                                     bool last, HeldPieces held) {
  if (total == 0) return Error();
  if (framing_ != Framing::kChunked && framing_ != Framing::kUntilClose) {
    // A declared length is checked piece by piece, as one Write checks it.
    for (std::string_view piece : pieces) {
      if (Error err = SendBody(piece)) return err;
    }
    return Error();
  }
  written_ += static_cast<int64_t>(total);
  sent_length_ += static_cast<int64_t>(total);
  if (head_request_) return Error();
  std::vector<std::string_view> frame;
  frame.reserve(pieces.size() + 2);
  std::string size_line;
  if (framing_ == Framing::kChunked) {
    AppendHex(size_line, total);
    size_line.append("\r\n");
    if (!held.owner) {
      frame.emplace_back(size_line);
    } else if (!sink_->Send(size_line)) {
      // Queued ahead of held pieces: they may outlive this call, the line does not.
      return Broke();
    }
  }
  frame.insert(frame.end(), pieces.begin(), pieces.end());
  // The last chunk's end and the stream's end in one piece, which Finish then leaves out.
  const bool ends = last && framing_ == Framing::kChunked;
  if (framing_ == Framing::kChunked) frame.emplace_back(ends ? "\r\n0\r\n\r\n" : "\r\n");
  const bool sent =
      held.owner ? sink_->SendHeldPieces(frame, std::move(held)) : sink_->SendPieces(frame);
  if (!sent) return Broke();
  if (ends) {
    finished_ = true;
    sink_->AnswerComplete();
  }
  return Error();
}

Error ResponseWriter::Broke() {
  failed_ = true;
  close_ = true;
  sink_->Broken();
  return ErrClientGone();
}

}  // namespace pluvo::httpserver
