#include "services/server/internal/http/assets/multipart_form.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "packages/base/env.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"

namespace pluvo::http::assets {
namespace {

const Error kErrMalformedForm = Sentinel("malformed multipart form", ErrorKind::kInvalidInput);

// About what one entry of the value map takes besides its two strings' bytes.
constexpr size_t kValueEntryCost = 64;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of an extended parameter (RFC 2231: charset'language'percent-encoded), for
// UTF-8 and ASCII only; nothing for anything else.
std::optional<std::string> ExtendedValue(std::string_view text) {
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
    int hi = HexDigit(text[i + 1]);
    int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// The parameters after the first token of a header value (keys lower-cased), quoted
// strings unescaped.
std::map<std::string, std::string> HeaderParams(std::string_view value) {
  std::map<std::string, std::string> params;
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string key = strings::ToLower(TrimBlanks(value.substr(pos, eq - pos)));
    pos = eq + 1;
    std::string param;
    if (pos < value.size() && value[pos] == '"') {
      for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
        // A backslash escapes only a special character: browsers send the backslashes of
        // a file name as they are, and a Windows path keeps its separators.
        if (value[pos] == '\\' && pos + 1 < value.size() && IsTSpecial(value[pos + 1])) ++pos;
        param += value[pos];
      }
      pos = value.find(';', pos);
    } else {
      size_t end = value.find(';', pos);
      param = std::string(TrimBlanks(value.substr(pos, end - pos)));
      pos = end;
    }
    params.emplace(std::move(key), std::move(param));
  }
  return params;
}

struct PartHeaders {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
};

Result<PartHeaders> ParsePartHeaders(std::string_view block) {
  PartHeaders part;
  bool disposition = false;
  for (std::string_view line : strings::Split(block, "\r\n")) {
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return kErrMalformedForm;
    std::string name = strings::ToLower(TrimBlanks(line.substr(0, colon)));
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (name == "content-type") {
      part.content_type = std::string(value);
    } else if (name == "content-disposition") {
      std::string_view kind = TrimBlanks(value.substr(0, value.find(';')));
      if (strings::ToLower(kind) != "form-data") return kErrMalformedForm;
      disposition = true;
      std::map<std::string, std::string> params = HeaderParams(value);
      part.name = params["name"];
      if (auto ext = params.find("filename*"); ext != params.end()) {
        if (std::optional<std::string> decoded = ExtendedValue(ext->second)) {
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
  if (!disposition) return kErrMalformedForm;
  return part;
}

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", "multipart temporary file", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Result<UniqueFd> AnonymousTempFile(const std::string& dir_hint) {
  std::string dir = dir_hint;
  if (dir.empty()) dir = ProcessEnv()("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // File systems without O_TMPFILE: a named file removed at once.
  std::string name = dir + "/.upload-XXXXXX";
  UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
  if (!named) return SysError("mkostemp", name, errno);
  ::unlink(name.c_str());
  return named;
}

// The body after its first boundary as a stream of parts, fed chunk by chunk.
class FormParser {
 public:
  FormParser(std::string_view boundary, const MultipartFileLimits& limits, MultipartForm* form,
             std::function<Result<UniqueFd>()> open_file)
      : delimiter_("\r\n--" + std::string(boundary)),
        searcher_(delimiter_.begin(), delimiter_.end()),
        limits_(limits),
        form_(form),
        open_file_(std::move(open_file)) {
    // The first boundary may open the body; a line break in front makes it a delimiter
    // like every later one.
    buf_ = "\r\n";
  }

  Error Feed(std::string_view chunk) {
    if (state_ == State::kEpilogue) return Error();
    buf_.append(chunk);
    while (true) {
      PLUVO_ASSIGN_OR_RETURN(bool progressed, Step());
      if (!progressed || state_ == State::kEpilogue) return Error();
    }
  }

  Error Finish() {
    if (state_ != State::kEpilogue) return Errorf("%w: unexpected end of body", kErrMalformedForm);
    return Error();
  }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue };
  enum class Sink { kFile, kValue, kDiscard };

  // Where the next delimiter begins. The boundary text followed by anything but blanks, a
  // line end or "--" is part of the content, as senders may not expect better of a
  // boundary they chose. need_more when the bytes after a candidate have not arrived yet.
  struct Found {
    size_t at = std::string::npos;  // npos: none in the buffer
    bool need_more = false;         // at is a candidate whose next bytes are missing
  };
  Found FindDelimiter() const {
    auto from = buf_.begin();
    while (true) {
      auto it = std::search(from, buf_.end(), searcher_);
      if (it == buf_.end()) return {};
      const size_t at = static_cast<size_t>(it - buf_.begin());
      const size_t after = at + delimiter_.size();
      if (after >= buf_.size()) return {at, true};
      const char c = buf_[after];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return {at, false};
      if (c == '-') {
        if (after + 1 >= buf_.size()) return {at, true};
        if (buf_[after + 1] == '-') return {at, false};
      }
      from = it + 1;
    }
  }

  // Bytes that may still begin a delimiter stay in the buffer.
  size_t SafePrefix() const {
    return buf_.size() < delimiter_.size() ? 0 : buf_.size() - (delimiter_.size() - 1);
  }

  // One step of the state machine; false when it needs more bytes.
  Result<bool> Step() {
    switch (state_) {
      case State::kPreamble: {
        Found found = FindDelimiter();
        if (found.need_more) return false;
        size_t at = found.at;
        if (at == std::string::npos) {
          buf_.erase(0, SafePrefix());
          return false;
        }
        buf_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        return true;
      }
      case State::kAfterDelimiter: {
        if (buf_.size() < 2) return false;
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = State::kEpilogue;
          buf_.clear();
          return true;
        }
        size_t eol = buf_.find("\r\n");
        if (eol == std::string::npos) {
          if (buf_.size() > 256) return Errorf("%w: boundary line", kErrMalformedForm);
          return false;
        }
        if (!TrimBlanks(std::string_view(buf_).substr(0, eol)).empty()) {
          return Errorf("%w: boundary line", kErrMalformedForm);
        }
        buf_.erase(0, eol + 2);
        state_ = State::kHeaders;
        return true;
      }
      case State::kHeaders: {
        size_t end = buf_.compare(0, 2, "\r\n") == 0 ? 0 : buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buf_.size() > limits_.max_header_bytes) {
            return Errorf("%w: part headers too large", kErrMalformedForm);
          }
          return false;
        }
        if (end > limits_.max_header_bytes) {
          return Errorf("%w: part headers too large", kErrMalformedForm);
        }
        PLUVO_ASSIGN_OR_RETURN(PartHeaders part,
                               ParsePartHeaders(std::string_view(buf_).substr(0, end)));
        buf_.erase(0, end == 0 ? 2 : end + 4);
        PLUVO_TRY(BeginPart(std::move(part)));
        state_ = State::kBody;
        return true;
      }
      case State::kBody: {
        Found found = FindDelimiter();
        size_t at = found.at;
        if (found.need_more) {
          // What comes before the candidate is content whatever the candidate turns out to be.
          PLUVO_TRY(Emit(std::string_view(buf_).substr(0, at)));
          buf_.erase(0, at);
          return false;
        }
        if (at == std::string::npos) {
          size_t safe = SafePrefix();
          PLUVO_TRY(Emit(std::string_view(buf_).substr(0, safe)));
          buf_.erase(0, safe);
          return false;
        }
        PLUVO_TRY(Emit(std::string_view(buf_).substr(0, at)));
        buf_.erase(0, at + delimiter_.size());
        EndPart();
        state_ = State::kAfterDelimiter;
        return true;
      }
      case State::kEpilogue:
        return false;
    }
    return false;
  }

  Error BeginPart(PartHeaders part) {
    value_name_.clear();
    value_.clear();
    if (part.filename) {
      ++form_->file_parts;
      if (part.name != limits_.file_field || form_->file) {
        sink_ = Sink::kDiscard;
        return Error();
      }
      UniqueFd fd;
      if (!limits_.file_sink) {
        PLUVO_ASSIGN_OR_RETURN(fd, open_file_());
      }
      form_->file = MultipartFile{.filename = std::move(*part.filename),
                                  .content_type = std::move(part.content_type),
                                  .size = 0,
                                  .fd = std::move(fd)};
      sink_ = Sink::kFile;
      return Error();
    }
    // A kept value costs its name and its map entry as well as its bytes, so a form of
    // many distinct empty fields stays within the same budget as one long value.
    value_bytes_ += part.name.size() + kValueEntryCost;
    if (value_bytes_ > limits_.max_value_bytes) {
      return Errorf("%w: form values too large", kErrMalformedForm);
    }
    sink_ = Sink::kValue;
    value_name_ = std::move(part.name);
    return Error();
  }

  Error Emit(std::string_view bytes) {
    if (bytes.empty()) return Error();
    switch (sink_) {
      case Sink::kFile: {
        MultipartFile& file = *form_->file;
        int64_t room = std::max<int64_t>(0, limits_.max_file_bytes - file.size);
        std::string_view kept = bytes.substr(
            0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(bytes.size()))));
        file.size += static_cast<int64_t>(bytes.size());
        if (limits_.file_sink) return kept.empty() ? Error() : limits_.file_sink(kept);
        return WriteAll(file.fd.get(), kept);
      }
      case Sink::kValue:
        value_bytes_ += bytes.size();
        if (value_bytes_ > limits_.max_value_bytes) {
          return Errorf("%w: form values too large", kErrMalformedForm);
        }
        value_.append(bytes);
        return Error();
      case Sink::kDiscard:
        return Error();
    }
    return Error();
  }

  void EndPart() {
    if (sink_ == Sink::kValue) {
      ++form_->value_counts[value_name_];
      form_->values.emplace(std::move(value_name_), std::move(value_));
    }
    value_name_.clear();
    value_.clear();
  }

  const std::string delimiter_;
  const std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  const MultipartFileLimits& limits_;
  MultipartForm* form_;
  std::function<Result<UniqueFd>()> open_file_;
  State state_ = State::kPreamble;
  std::string buf_;
  Sink sink_ = Sink::kDiscard;
  std::string value_name_;
  std::string value_;
  size_t value_bytes_ = 0;
};

}  // namespace

std::string MultipartForm::Value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

std::string MultipartBoundary(std::string_view content_type) {
  std::string_view type = TrimBlanks(content_type.substr(0, content_type.find(';')));
  if (strings::ToLower(type) != "multipart/form-data") return "";
  std::map<std::string, std::string> params = HeaderParams(content_type);
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty() || it->second.size() > 70) return "";
  return it->second;
}

Result<MultipartForm> ReadMultipartForm(httpserver::Request& req, const MultipartFileLimits& limits,
                                        const std::string& temp_dir) {
  std::string boundary = MultipartBoundary(req.Header().Get("Content-Type"));
  if (boundary.empty()) return Errorf("%w: not a multipart form", kErrMalformedForm);
  MultipartForm form;
  FormParser parser(boundary, limits, &form, [&temp_dir] { return AnonymousTempFile(temp_dir); });
  PLUVO_TRY(req.StreamBody([&parser](std::string_view chunk) { return parser.Feed(chunk); }));
  PLUVO_TRY(parser.Finish());
  if (form.file && form.file->fd && ::lseek(form.file->fd.get(), 0, SEEK_SET) != 0) {
    return SysError("lseek", "multipart temporary file", errno);
  }
  return form;
}

}  // namespace pluvo::http::assets
