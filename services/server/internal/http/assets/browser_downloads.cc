/*
 * Turns the HTTP calls of the browser hand-over into calls on the shared download service and
 * writes each result as a JSON envelope. An upload runs in two phases: the file part's bytes
 * stream into a reception while the form is still being read, and a completion callback then
 * checks the form and commits. The other handlers decode what they need, call the service once and
 * answer at once. Errors returned by the service go through one table, so a given error has the
 * same status on every route.
 */
#include "services/server/internal/http/assets/browser_downloads.h"

#include <optional>
#include <string>
#include <utility>

#include "packages/base/json.h"
#include "services/server/internal/http/assets/multipart_form.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"

namespace pluvo::http::assets {
namespace {

namespace bd = service::browserdownload;
using httpserver::Request;
using httpserver::ResponseWriter;

// An absent target stays nullopt and an absent projectId stays empty, so the body {} decodes and
// leaves the decision to the service.
struct BrowserPrepareRequest {
  std::optional<bd::BrowserImportTarget> target;
  std::string project_id;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("target", &BrowserPrepareRequest::target),
                      json::Field("projectId", &BrowserPrepareRequest::project_id));
};

struct BrowserDownloadDeleted {
  bool deleted = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("deleted", &BrowserDownloadDeleted::deleted));
};

void WriteBrowserTransferError(Request& req, ResponseWriter& w, const Error& err) {
  // Built once, on the first error, and then shared by all requests.
  static const response::ErrorTable table({
      {bd::ErrInvalidBrowserTransfer, {.status = 400}},
      {bd::ErrBrowserTransferActive, {.status = 409}},
      {bd::ErrBrowserTransferNotFound, {.status = 404}},
  });
  table.Answer(req, w, err);
}

}  // namespace

BrowserDownloads NewBrowserDownloads(std::shared_ptr<service::browserdownload::Service> service) {
  return BrowserDownloads(std::move(service));
}

void BrowserDownloads::HandleTransfer(Request& req, ResponseWriter& w) const {
  // The limit leaves 64 KiB beyond the largest file for boundaries, part headers and sourceUrl:
  // 2147483648 + 65536 = 2147549184 bytes.
  req.SetBodyLimit(static_cast<size_t>(kMaxTransferBodyBytes));
  // The file part goes straight into a staging file beside the transfers, hashed on the
  // way, and is published once the whole form is read, since the sourceUrl may follow it.
  // Without a reception the form is still read, so that its faults answer first. No thread
  // waits while the client sends.
  auto reception = std::make_shared<Result<std::unique_ptr<bd::Reception>>>(
      service_->BeginReceive(req.Param("id")));
  // The callbacks can run after this handler has returned, so they capture shared pointers by
  // value and not this. The sink and the completion share one holder, which keeps the reception
  // alive until both are gone. The file limit is one byte above the real maximum, so a file of
  // 2147483649 bytes still reaches the size check below and gets its own message.
  ReceiveMultipartForm(
      req, w,
      {.file_field = "file",
       .max_file_bytes = kMaxTransferFileBytes + 1,
       .file_sink =
           [reception](std::string_view bytes) {
             return reception->ok() ? (**reception)->Write(bytes) : Error();
           }},
      "",
      [service = service_, reception](Result<MultipartForm> form, Request& req, ResponseWriter& w) {
        if (!form.ok()) {
          const int status = Is(form.error(), httpserver::ErrBodyTooLarge()) ? 413 : 400;
          return response::Error(req, w, status, "invalid or oversized transfer file");
        }
        auto source = form->value_counts.find("sourceUrl");
        const int source_values = source == form->value_counts.end() ? 0 : source->second;
        // value_counts is keyed by field name, so its size counts distinct text fields and
        // source_values counts repeats of sourceUrl. A file with note and sourceUrl stops here
        // (size 2); a file with note alone (size 1, source_values 0) passes on to the next check.
        if (form->file_parts != 1 || !form->file || form->value_counts.size() >= 2 ||
            source_values > 1) {
          return response::Error(req, w, 400,
                                 "exactly one file and optional sourceUrl are required");
        }
        if (!form->value_counts.empty() && source_values == 0) {
          return response::Error(req, w, 400, "unsupported transfer field");
        }
        if (form->file->size > kMaxTransferFileBytes) {
          return response::Error(req, w, 413, "transfer file is too large");
        }
        // A failed BeginReceive is reported only now, and this check must stay ahead of the
        // commit, which dereferences the reception.
        if (!reception->ok()) return WriteBrowserTransferError(req, w, reception->error());
        Result<bd::DesktopTransfer> transfer = service->CommitReceive(
            ***reception, form->file->filename, form->file->content_type, form->Value("sourceUrl"));
        if (!transfer.ok()) return WriteBrowserTransferError(req, w, transfer.error());
        response::OK(req, w, *transfer);
      });
}

void BrowserDownloads::HandleList(Request& req, ResponseWriter& w) const {
  response::OK(req, w, service_->List());
}

void BrowserDownloads::HandlePrepare(Request& req, ResponseWriter& w) const {
  // A destination is a small object; a body over 4096 bytes gets the same "invalid destination"
  // answer as malformed JSON.
  req.SetBodyLimit(4096);
  Result<BrowserPrepareRequest> body = request::DecodeJSON<BrowserPrepareRequest>(req);
  if (!body.ok()) return response::Error(req, w, 400, "invalid destination");
  Result<bd::BrowserDownload> download =
      service_->Prepare(req.Context(), req.Param("id"), body->project_id, body->target);
  if (!download.ok()) return WriteBrowserTransferError(req, w, download.error());
  response::OK(req, w, *download);
}

void BrowserDownloads::HandleImport(Request& req, ResponseWriter& w) const {
  Result<bd::BrowserDownload> download = service_->Retry(req.Param("id"));
  if (!download.ok()) return WriteBrowserTransferError(req, w, download.error());
  response::OK(req, w, *download);
}

void BrowserDownloads::HandleDelete(Request& req, ResponseWriter& w) const {
  if (Error err = service_->Delete(req.Param("id")); err) {
    return WriteBrowserTransferError(req, w, err);
  }
  response::OK(req, w, BrowserDownloadDeleted{});
}

}  // namespace pluvo::http::assets
