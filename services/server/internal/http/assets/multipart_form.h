// A multipart/form-data body read as it arrives: one file part spooled into an anonymous
// temporary file (gone from the file system from the start, so every outcome removes it)
// and the other parts kept as short text values. The body is never held in memory.
//
//   Result<MultipartForm> form = ReadMultipartForm(req, {.file_field = "file", ...});
//   if (!form.ok()) return ...;           // not a form, malformed, or the client left
//   form->Value("operationId");           // "" when absent
//   form->file->fd.get();                 // positioned at 0, form->file->size bytes
//
//   ReceiveMultipartForm(req, w, {...}, "", [](Result<MultipartForm> form, Request& req,
//                                              ResponseWriter& w) { ... answer ... });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::assets {

struct MultipartFileLimits {
  std::string file_field;
  // Bytes kept of the file part; a longer part is read to its end and only counted.
  int64_t max_file_bytes = 0;
  // All text values together (with their names and a small cost per value), and the
  // header block of one part.
  size_t max_value_bytes = 1 << 20;
  size_t max_header_bytes = 16 << 10;
  // Takes the kept bytes of the file part in place of an anonymous temporary file (the
  // file's fd then stays empty); its error ends the form.
  std::function<Error(std::string_view bytes)> file_sink;
};

struct MultipartFile {
  std::string filename;      // the part's file name as sent
  std::string content_type;  // the part's Content-Type header, "" without one
  int64_t size = 0;          // the part's full length, also beyond the kept bytes
  UniqueFd fd;               // the kept bytes, positioned at 0 (none with a file sink)
};

struct MultipartForm {
  std::map<std::string, std::string, std::less<>> values;  // the first value of each name
  std::optional<MultipartFile> file;  // the first part of the file field with a file name
  // Every part with a file name, of any field, kept or not.
  int file_parts = 0;
  // How many text values each name had (values keeps only the first).
  std::map<std::string, int, std::less<>> value_counts;

  std::string Value(std::string_view name) const;
};

// Fails when the request is not multipart/form-data with a boundary, when the body is
// malformed, cut short or beyond the route's limit, and when the temporary file cannot
// be written (temp_dir, else TMPDIR, else /tmp).
[[nodiscard]] Result<MultipartForm> ReadMultipartForm(httpserver::Request& req,
                                                      const MultipartFileLimits& limits,
                                                      const std::string& temp_dir = "");

// ReadMultipartForm for a form that may arrive slowly (an upload): no thread waits for its
// bytes. The handler returns after this call; done answers once the form is read, with the
// form or what failed it, on a worker (before this returns when the body is here whole).
// The limits' file sink and the parts it keeps must outlive the call: capture what they use.
using FormDone = std::function<void(Result<MultipartForm> form, httpserver::Request& req,
                                    httpserver::ResponseWriter& w)>;
void ReceiveMultipartForm(httpserver::Request& req, httpserver::ResponseWriter& w,
                          MultipartFileLimits limits, std::string temp_dir, FormDone done);

// The boundary parameter of a multipart Content-Type, unquoted; "" when there is none.
[[nodiscard]] std::string MultipartBoundary(std::string_view content_type);

}  // namespace pluvo::http::assets
