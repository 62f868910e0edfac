// The resource routes of the pack handler group: uploads into a local pack's resource
// store, and the record and bytes of a resource.
#include <optional>
#include <string>

#include "packages/httpserver/serve_content.h"
#include "services/server/internal/http/assets/multipart_form.h"
#include "services/server/internal/http/packs/prompt_pack_records.h"
#include "services/server/internal/http/packs/prompt_packs.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/headers.h"

namespace pluvo::http::packs {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace promptpacks = service::promptpacks;

// The size is spelled out in the text and not taken from kPackResourceReadBytes, so a change of
// the limit has to be carried over here by hand.
constexpr std::string_view kResourceFileRequired = "请选择不超过 64 MiB 的素材文件";

}  // namespace

// Receives the form, copies the part into memory and hands it to the service, which gets the
// file's bytes as one string and not a descriptor.
void PromptPacks::HandleUploadPackResource(Request& req, ResponseWriter& w) const {
  req.SetBodyLimit(kMaxPackResourceBodyBytes);
  // The part is spooled into an anonymous temporary file, gone on every way out; no thread
  // waits while the client sends it.
  assets::ReceiveMultipartForm(
      req, w,
      {.file_field = "file", .max_file_bytes = static_cast<int64_t>(kPackResourceReadBytes)}, "",
      [packs = packs_](Result<assets::MultipartForm> form, Request& req, ResponseWriter& w) {
        // A form that failed and one without a file get the same text; the form's own error is not
        // passed on.
        if (!form.ok() || !form->file) return response::Error(req, w, 400, kResourceFileRequired);
        Result<std::string> data = internal::ReadSpooledPart(*form->file, kPackResourceReadBytes);
        if (!data.ok()) return response::ErrorFromStatus(req, w, 400, data.error());
        // The bytes are in data by now, so the spooled file is let go before the service runs and
        // not when the form dies.
        form->file->fd.reset();
        if (!packs) return WritePromptPackError(req, w, Error("prompt pack service is nil"));
        Result<promptpacks::archive::Resource> resource =
            packs->UploadResource(req.Context(), req.Param("id"), form->file->filename,
                                  form->Value("kind"), std::move(*data));
        if (!resource.ok()) return WritePromptPackError(req, w, resource.error());
        response::OK(req, w, internal::ToRecord(*resource));
      });
}

// ViewResource yields the record together with the bytes; only the record is answered here.
void PromptPacks::HandleGetPackResource(Request& req, ResponseWriter& w) const {
  if (!packs_) return WritePromptPackError(req, w, Error("prompt pack service is nil"));
  Result<promptpacks::archive::ResourceFile> file =
      packs_->ViewResource(req.Context(), req.Param("id"), req.Param("resourceId"));
  if (!file.ok()) return WritePromptPackError(req, w, file.error());
  response::OK(req, w, internal::ToRecord(file->resource));
}

void PromptPacks::HandlePackResourceContent(Request& req, ResponseWriter& w) const {
  if (!packs_) return WritePromptPackError(req, w, Error("prompt pack service is nil"));
  Result<promptpacks::archive::ResourceFile> file =
      packs_->ViewResource(req.Context(), req.Param("id"), req.Param("resourceId"));
  if (!file.ok()) return WritePromptPackError(req, w, file.error());
  const promptpacks::archive::Resource& resource = file->resource;
  w.Header().Set("Content-Disposition",
                 response::ContentDispositionWithFilename("inline", resource.name));
  // The content type comes from the stored record; nosniff holds browsers to it instead of letting
  // them guess from the bytes.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "private, no-store");
  // The stored bytes, seekable and without a modification time: ranges are answered, date
  // validators are not.
  const std::string& data = file->data;
  // The reader borrows data, which lives in the local file result, so it must not be called after
  // this handler has returned.
  httpserver::Content content{
      .size = static_cast<int64_t>(data.size()),
      .content_type = resource.mime_type,
      .read_at = [&data](int64_t offset, size_t length, std::string* out) -> Error {
        // The offset is checked first so that the subtraction cannot wrap, and offset plus length
        // is never formed, which could overflow. Of 10 bytes, offset 8 with length 2 passes and
        // length 3 is refused; offset 10 with length 0 is a valid empty read.
        if (offset < 0 || static_cast<size_t>(offset) > data.size() ||
            length > data.size() - static_cast<size_t>(offset)) {
          return Error("pack resource read beyond its end");
        }
        out->append(data, static_cast<size_t>(offset), length);
        return Error();
      }};
  // Once the answer has begun its status is fixed, so a late failure is only recorded on the
  // request; an earlier one still becomes a 500.
  if (Error err = httpserver::ServeContent(req, w, content)) {
    req.AddError(err);
    if (!w.Committed()) response::Fail(req, w, 500, response::kInternalErrorMessage, err);
  }
}

}  // namespace pluvo::http::packs
