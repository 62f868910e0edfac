/*
 * Reads a multipart form from a request body piece by piece, without holding the file in memory. A
 * FormReading joins the parser to a FormCollector, which sends the file part's bytes to a
 * temporary file or to the caller's sink and keeps plain values in a map. ReadMultipartForm does
 * this within the call, while ReceiveMultipartForm works through callbacks and hands the result to
 * done. Both end in Finish, which must come after the last piece, because it finishes the parser
 * and rewinds the file.
 */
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
#include "packages/httpserver/multipart.h"

namespace pluvo::http::assets {
namespace {

const Error& kErrMalformedForm = httpserver::ErrMalformedMultipart();

// About what one entry of the value map takes besides its two strings' bytes.
constexpr size_t kValueEntryCost = 64;

// A write may take fewer bytes than it was given, so the rest is offered again, as is everything
// after an interrupting signal.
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

// Takes the first directory that isn't empty: the hint, TMPDIR, then /tmp. The file has no name on
// disk, so it is gone once its descriptor closes, even if the process dies.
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

// The parts of a form as the parser reports them: the file part spooled, the values kept.
class FormCollector final : public httpserver::MultipartHandler {
 public:
  FormCollector(const MultipartFileLimits& limits, MultipartForm* form,
                std::function<Result<UniqueFd>()> open_file)
      : limits_(limits), form_(form), open_file_(std::move(open_file)) {}

  Error OnPartBegin(httpserver::MultipartPartHeader part) override {
    value_name_.clear();
    value_.clear();
    if (part.filename) {
      ++form_->file_parts;
      // A file part under another name, or a second one under the right name, is dropped. It has
      // already been counted in file_parts, so the caller can tell.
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

  Error OnPartData(std::string_view bytes) override {
    switch (sink_) {
      case Sink::kFile: {
        MultipartFile& file = *form_->file;
        // With a limit of 10 and 8 bytes held, a piece of 5 has room for 2. The size still grows
        // to 13, which tells the caller that the file was too long; later pieces have no room and
        // are only counted.
        int64_t room = std::max<int64_t>(0, limits_.max_file_bytes - file.size);
        std::string_view kept = bytes.substr(
            0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(bytes.size()))));
        file.size += static_cast<int64_t>(bytes.size());
        if (limits_.file_sink) return kept.empty() ? Error() : limits_.file_sink(kept);
        return WriteAll(file.fd.get(), kept);
      }
      case Sink::kValue:
        // A field named source with the value browser costs 6 + 64 + 7 = 77 bytes of the budget.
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

  Error OnPartEnd() override {
    if (sink_ == Sink::kValue) {
      // Counted before the name is moved away on the next line. When a name repeats, emplace keeps
      // the first value and the count shows the repeat.
      ++form_->value_counts[value_name_];
      form_->values.emplace(std::move(value_name_), std::move(value_));
    }
    value_name_.clear();
    value_.clear();
    sink_ = Sink::kDiscard;
    return Error();
  }

 private:
  enum class Sink { kFile, kValue, kDiscard };

  const MultipartFileLimits& limits_;
  MultipartForm* form_;
  std::function<Result<UniqueFd>()> open_file_;
  Sink sink_ = Sink::kDiscard;
  std::string value_name_;
  std::string value_;
  size_t value_bytes_ = 0;
};

}  // namespace

// A missing field and an empty one both give an empty string; value_counts tells them apart.
std::string MultipartForm::Value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

std::string MultipartBoundary(std::string_view content_type) {
  return httpserver::MultipartBoundary(content_type);
}

namespace {

// One form being read: what its parts were, and the parser that tells them.
struct FormReading {
  FormReading(std::string_view boundary, MultipartFileLimits form_limits, std::string dir)
      : limits(std::move(form_limits)),
        temp_dir(std::move(dir)),
        collector(limits, &form, [this] { return AnonymousTempFile(temp_dir); }),
        parser(boundary, &collector, limits.max_header_bytes) {}

  // The form once its body has ended (with err, when it ended early).
  Result<MultipartForm> Finish(const Error& err) {
    PLUVO_TRY(err);
    PLUVO_TRY(parser.Finish());
    // Writing left the offset at the end, so a reader would find nothing without this. With a
    // file_sink there is no descriptor to rewind.
    if (form.file && form.file->fd && ::lseek(form.file->fd.get(), 0, SEEK_SET) != 0) {
      return SysError("lseek", "multipart temporary file", errno);
    }
    return std::move(form);
  }

  // The order of these members matters: the collector refers to limits and form, and the parser to
  // the collector. They point into this object, so it must stay where it was built.
  const MultipartFileLimits limits;
  const std::string temp_dir;
  MultipartForm form;
  FormCollector collector;
  httpserver::MultipartParser parser;
};

}  // namespace

Result<MultipartForm> ReadMultipartForm(httpserver::Request& req, const MultipartFileLimits& limits,
                                        const std::string& temp_dir) {
  std::string boundary = MultipartBoundary(req.Header().Get("Content-Type"));
  if (boundary.empty()) return Errorf("%w: not a multipart form", kErrMalformedForm);
  FormReading reading(boundary, limits, temp_dir);
  Error err =
      req.StreamBody([&reading](std::string_view chunk) { return reading.parser.Feed(chunk); });
  return reading.Finish(err);
}

void ReceiveMultipartForm(httpserver::Request& req, httpserver::ResponseWriter& w,
                          MultipartFileLimits limits, std::string temp_dir, FormDone done) {
  std::string boundary = MultipartBoundary(req.Header().Get("Content-Type"));
  // Here done runs before the function returns, and the body hasn't been read.
  if (boundary.empty()) return done(Errorf("%w: not a multipart form", kErrMalformedForm), req, w);
  // Shared by both callbacks, because the reading must live on after this function returns.
  auto reading = std::make_shared<FormReading>(boundary, std::move(limits), std::move(temp_dir));
  req.ReceiveBody(
      w, [reading](std::string_view piece) { return reading->parser.Feed(piece); },
      [reading, done = std::move(done)](const Error& err, httpserver::Request& req,
                                        httpserver::ResponseWriter& w) {
        done(reading->Finish(err), req, w);
      });
}

}  // namespace pluvo::http::assets
