#include "packages/httpserver/multipart.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "packages/base/format.h"
#include "packages/base/result.h"
#include "packages/base/strings.h"

namespace pluvo::httpserver {
namespace {

// The buffer's room kept between chunks; beyond it, what a large chunk made it take is given
// back once the chunk is parsed.
constexpr size_t kKeptRoom = 16 << 10;

std::string_view MultipartTrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int MultipartHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of an extended parameter (RFC 2231: charset'language'percent-encoded), for
// UTF-8 and ASCII only; nothing for anything else.
std::optional<std::string> MultipartExtendedValue(std::string_view text) {
  size_t first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = strings::ToLower(text.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = second + 1; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = MultipartHexDigit(text[i + 1]);
    int lo = MultipartHexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool MultipartIsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// The parameters after the first token of a header value (keys lower-cased), quoted
// strings unescaped.
std::map<std::string, std::string> MultipartHeaderParams(std::string_view value) {
  std::map<std::string, std::string> params;
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string key = strings::ToLower(MultipartTrimBlanks(value.substr(pos, eq - pos)));
    pos = eq + 1;
    std::string param;
    if (pos < value.size() && value[pos] == '"') {
      for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
        // A backslash escapes only a special character: browsers send the backslashes of
        // a file name as they are, and a Windows path keeps its separators.
        if (value[pos] == '\\' && pos + 1 < value.size() && MultipartIsTSpecial(value[pos + 1]))
          ++pos;
        param += value[pos];
      }
      pos = value.find(';', pos);
    } else {
      size_t end = value.find(';', pos);
      param = std::string(MultipartTrimBlanks(value.substr(pos, end - pos)));
      pos = end;
    }
    params.emplace(std::move(key), std::move(param));
  }
  return params;
}

Result<MultipartPartHeader> ParseMultipartPartHeaders(std::string_view block) {
  MultipartPartHeader part;
  bool disposition = false;
  for (std::string_view line : strings::Split(block, "\r\n")) {
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return ErrMalformedMultipart();
    std::string name = strings::ToLower(MultipartTrimBlanks(line.substr(0, colon)));
    std::string_view value = MultipartTrimBlanks(line.substr(colon + 1));
    if (name == "content-type") {
      part.content_type = std::string(value);
    } else if (name == "content-disposition") {
      std::string kind = strings::ToLower(MultipartTrimBlanks(value.substr(0, value.find(';'))));
      if (kind != "form-data") return ErrMalformedMultipart();
      part.disposition = kind;
      disposition = true;
      std::map<std::string, std::string> params = MultipartHeaderParams(value);
      part.name = params["name"];
      if (auto ext = params.find("filename*"); ext != params.end()) {
        if (std::optional<std::string> decoded = MultipartExtendedValue(ext->second)) {
          part.filename = *decoded;
        }
      }
      if (!part.filename) {
        if (auto plain = params.find("filename"); plain != params.end()) {
          part.filename = plain->second;
        }
      }
      // A part with an empty file name is a plain value, as browsers send an empty input.
      if (part.filename && part.filename->empty()) part.filename.reset();
    }
  }
  if (!disposition) return ErrMalformedMultipart();
  return part;
}

}  // namespace

const Error& ErrMalformedMultipart() {
  static const Error err = Sentinel("malformed multipart form", ErrorKind::kInvalidInput);
  return err;
}

// The body after its first boundary as a stream of parts.
struct MultipartParser::State {
  State(std::string_view boundary, MultipartHandler* h, size_t max_headers)
      : delimiter("\r\n--" + std::string(boundary)), handler(h), max_header_bytes(max_headers) {
    // The first boundary may open the body; a line break in front makes it a delimiter
    // like every later one.
    buf = "\r\n";
  }

  enum class Phase { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue };

  // Where the next delimiter begins. The boundary text followed by anything but blanks, a
  // line end or "--" is part of the content, as senders may not expect better of a
  // boundary they chose. need_more when the bytes after a candidate have not arrived yet.
  struct Found {
    size_t at = std::string::npos;  // npos: none in the buffer
    bool need_more = false;         // at is a candidate whose next bytes are missing
  };
  Found FindDelimiter() const {
    size_t from = 0;
    while (true) {
      const size_t at = FindCandidate(from);
      if (at == std::string::npos) return {};
      const size_t after = at + delimiter.size();
      if (after >= buf.size()) return {at, true};
      const char c = buf[after];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return {at, false};
      if (c == '-') {
        if (after + 1 >= buf.size()) return {at, true};
        if (buf[after + 1] == '-') return {at, false};
      }
      from = at + 1;
    }
  }

  // Where the delimiter text next starts, found by its first byte (a CR, which file
  // content has about once in 256 bytes) rather than by a search that steps through every
  // position: uploads pass gigabytes through here.
  size_t FindCandidate(size_t from) const {
    const char* data = buf.data();
    const size_t size = buf.size();
    while (from + delimiter.size() <= size) {
      const void* cr = std::memchr(data + from, delimiter[0], size - from - delimiter.size() + 1);
      if (cr == nullptr) return std::string::npos;
      const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - data);
      if (std::memcmp(data + at + 1, delimiter.data() + 1, delimiter.size() - 1) == 0) return at;
      from = at + 1;
    }
    return std::string::npos;
  }

  // Bytes that may still begin a delimiter stay in the buffer.
  size_t SafePrefix() const {
    return buf.size() < delimiter.size() ? 0 : buf.size() - (delimiter.size() - 1);
  }

  Error Emit(std::string_view bytes) {
    if (bytes.empty()) return Error();
    return handler->OnPartData(bytes);
  }

  // One step of the state machine; false when it needs more bytes.
  Result<bool> Step() {
    switch (phase) {
      case Phase::kPreamble: {
        Found found = FindDelimiter();
        if (found.need_more) return false;
        size_t at = found.at;
        if (at == std::string::npos) {
          buf.erase(0, SafePrefix());
          return false;
        }
        buf.erase(0, at + delimiter.size());
        phase = Phase::kAfterDelimiter;
        return true;
      }
      case Phase::kAfterDelimiter: {
        if (buf.size() < 2) return false;
        if (buf.compare(0, 2, "--") == 0) {
          phase = Phase::kEpilogue;
          buf.clear();
          return true;
        }
        size_t eol = buf.find("\r\n");
        if (eol == std::string::npos) {
          if (buf.size() > 256) return Errorf("%w: boundary line", ErrMalformedMultipart());
          return false;
        }
        if (!MultipartTrimBlanks(std::string_view(buf).substr(0, eol)).empty()) {
          return Errorf("%w: boundary line", ErrMalformedMultipart());
        }
        buf.erase(0, eol + 2);
        phase = Phase::kHeaders;
        return true;
      }
      case Phase::kHeaders: {
        size_t end = buf.compare(0, 2, "\r\n") == 0 ? 0 : buf.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buf.size() > max_header_bytes) {
            return Errorf("%w: part headers too large", ErrMalformedMultipart());
          }
          return false;
        }
        if (end > max_header_bytes) {
          return Errorf("%w: part headers too large", ErrMalformedMultipart());
        }
        PLUVO_ASSIGN_OR_RETURN(MultipartPartHeader part,
                               ParseMultipartPartHeaders(std::string_view(buf).substr(0, end)));
        buf.erase(0, end == 0 ? 2 : end + 4);
        phase = Phase::kBody;
        PLUVO_TRY(handler->OnPartBegin(std::move(part)));
        return true;
      }
      case Phase::kBody: {
        Found found = FindDelimiter();
        size_t at = found.at;
        if (found.need_more) {
          // What comes before the candidate is content whatever the candidate turns out to be.
          PLUVO_TRY(Emit(std::string_view(buf).substr(0, at)));
          buf.erase(0, at);
          return false;
        }
        if (at == std::string::npos) {
          size_t safe = SafePrefix();
          PLUVO_TRY(Emit(std::string_view(buf).substr(0, safe)));
          buf.erase(0, safe);
          return false;
        }
        PLUVO_TRY(Emit(std::string_view(buf).substr(0, at)));
        buf.erase(0, at + delimiter.size());
        phase = Phase::kAfterDelimiter;
        PLUVO_TRY(handler->OnPartEnd());
        return true;
      }
      case Phase::kEpilogue:
        return false;
    }
    return false;
  }

  const std::string delimiter;
  MultipartHandler* handler;
  const size_t max_header_bytes;
  Phase phase = Phase::kPreamble;
  std::string buf;
};

MultipartParser::MultipartParser(std::string_view boundary, MultipartHandler* handler,
                                 size_t max_header_bytes)
    : state_(std::make_unique<State>(boundary, handler, max_header_bytes)) {}

MultipartParser::~MultipartParser() = default;

Error MultipartParser::Feed(std::string_view chunk) {
  if (state_->phase == State::Phase::kEpilogue) return Error();
  std::string& buf = state_->buf;
  buf.append(chunk);
  while (true) {
    PLUVO_ASSIGN_OR_RETURN(bool progressed, state_->Step());
    if (!progressed || state_->phase == State::Phase::kEpilogue) break;
  }
  // What stays is a few bytes: the room a large chunk needed is not kept for the rest of a
  // form that may take long to come.
  if (buf.capacity() > kKeptRoom && buf.size() < kKeptRoom / 4) buf.shrink_to_fit();
  return Error();
}

Error MultipartParser::Finish() const {
  if (!Done()) return Errorf("%w: unexpected end of body", ErrMalformedMultipart());
  return Error();
}

bool MultipartParser::Done() const { return state_->phase == State::Phase::kEpilogue; }

std::string MultipartBoundary(std::string_view content_type) {
  std::string_view type = MultipartTrimBlanks(content_type.substr(0, content_type.find(';')));
  if (strings::ToLower(type) != "multipart/form-data") return "";
  std::map<std::string, std::string> params = MultipartHeaderParams(content_type);
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty() || it->second.size() > 70) return "";
  return it->second;
}

}  // namespace pluvo::httpserver
