/*
 * Serves agent attachments over HTTP: streamed uploads, selection from the library, import into a
 * project, and download. The handlers validate path parameters, then call the shared store;
 * selection, import and access URLs are optional abilities found by casting that store. An upload
 * runs in two stages: the part handler feeds the store while the body arrives, and a closing
 * callback picks the answer once the body has ended. Attachments from the store may carry a
 * release callback, which the handlers run when they no longer need the file. The adapter at the
 * end joins the service's store to these interfaces.
 */
#include "services/server/internal/http/agentroutes/agent_attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/time_text.h"
#include "packages/base/unique_fd.h"
#include "packages/httpserver/multipart.h"
#include "packages/httpserver/serve_content.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/headers.h"

namespace pluvo::http::agentroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr std::string_view kStoreUnavailable = "Agent attachment store is unavailable";
constexpr std::string_view kOneFilePart = "one file part is required";
constexpr std::string_view kExactlyOnePart =
    "attachment must contain exactly one complete file part";
// Room for the part headers and delimiters around the largest file the store takes.
constexpr size_t kUploadFramingBytes = 64 * 1024;

// Clears the member before calling, so a second call on the same attachment does nothing and the
// callback runs at most once.
void ReleaseAttachment(AgentAttachment& a) {
  if (a.release) {
    auto release = std::move(a.release);
    a.release = nullptr;
    release();
  }
}

struct LibrarySelectionBody {
  // Optional so that the handler can tell a missing list, which is answered with 400, from an
  // empty one, which goes on to the binder.
  std::optional<std::vector<std::string>> asset_ids;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assetIds", &LibrarySelectionBody::asset_ids));
};

// The parts of an upload: the first must be the file, its bytes go to the store as the
// parser hands them over, and any part after it is dropped and fails the upload. Once the
// store has refused the upload the rest of the body is only read.
class SingleFilePartHandler final : public httpserver::MultipartHandler {
 public:
  explicit SingleFilePartHandler(std::function<Error(httpserver::MultipartPartHeader)> accept,
                                 std::function<Error(std::string_view)> write)
      : accept_(std::move(accept)), write_(std::move(write)) {}

  Error OnPartBegin(httpserver::MultipartPartHeader part) override {
    ++parts_;
    // Reports no error, so parsing goes on; the count alone makes BrokenOff fail the upload later.
    if (parts_ > 1) return Error();
    // A plain form field has no filename and is refused here even if it is named "file". accepted_
    // then stays false, which leads to the 400 reply.
    if (part.disposition != "form-data" || part.name != "file" || !part.filename ||
        part.filename->empty()) {
      return Error(std::string(kOneFilePart));
    }
    PLUVO_TRY(accept_(std::move(part)));
    accepted_ = true;
    return Error();
  }
  Error OnPartData(std::string_view bytes) override {
    // Keeps the first write failure as a flag rather than returning it, because an error here
    // would be the parser's and not the store's. Later pieces then skip write_.
    if (parts_ == 1 && !refused_) refused_ = static_cast<bool>(write_(bytes));
    return Error();
  }
  Error OnPartEnd() override {
    // Stays false when the body stops in the middle of the file, which is how BrokenOff recognises
    // a truncated upload.
    if (parts_ == 1) part_ended_ = true;
    return Error();
  }

  bool accepted() const { return accepted_; }
  // How the file's stream ended, given how the body did: empty when it ended whole.
  Error BrokenOff(const Error& body_err) const {
    // An extra part outranks the other causes, even when the file itself arrived whole.
    if (parts_ > 1) return Error(std::string(kExactlyOnePart));
    // An unfinished file reports the body's own error if there is one; the general text covers a
    // body that ended without one.
    if (!part_ended_) return body_err ? body_err : Error(std::string(kExactlyOnePart));
    // The file was complete but the body failed after it. Wrapping with %w keeps the cause
    // findable.
    if (body_err) return Errorf("%s: %w", kExactlyOnePart, body_err);
    return Error();
  }

 private:
  std::function<Error(httpserver::MultipartPartHeader)> accept_;
  std::function<Error(std::string_view)> write_;
  int parts_ = 0;
  bool accepted_ = false;
  bool part_ended_ = false;
  bool refused_ = false;
};

// Marks a failure of the server's own id generation, so that the closing callback can answer 500
// where other refused parts get 400.
const Error kErrUploadID = Sentinel("upload id unavailable");

}  // namespace

AgentAttachments NewAgentAttachments(std::shared_ptr<AgentAttachmentStore> store) {
  return AgentAttachments(std::move(store));
}

// Matches the whole trimmed, lower-cased text, so " Image/PNG " is inline, while "image/png; x=1"
// and "image/svg+xml" are not and get the "attachment" disposition.
bool IsInlineAgentAttachmentMIMEType(std::string_view mime_type) {
  const std::string type = strings::ToLower(strings::TrimSpaceCopy(mime_type));
  return type == "image/gif" || type == "image/png" || type == "image/jpeg" || type == "image/webp";
}

void AgentAttachments::HandleUploadProjectAgentAttachment(Request& req, ResponseWriter& w) const {
  // Without a project id the handler just returns, leaving the reply to RequiredProjectID.
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    Upload(req, w, *project);
  }
}
void AgentAttachments::HandleUploadGlobalAgentAttachment(Request& req, ResponseWriter& w) const {
  // The empty project id stands for the global scope in the store calls.
  Upload(req, w, "");
}

void AgentAttachments::Upload(Request& req, ResponseWriter& w,
                              const std::string& project_id) const {
  if (!store_) return response::Error(req, w, 503, kStoreUnavailable);
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  const std::string boundary = httpserver::MultipartBoundary(req.Header().Get("Content-Type"));
  if (boundary.empty()) return response::Error(req, w, 400, "multipart file is required");
  // The allowance covers framing only: the limit is the largest attachment plus 65536 bytes, so a
  // file of exactly the largest size still fits with its headers.
  req.SetBodyLimit(static_cast<size_t>(service::agentapp::attachments::kMaxAttachmentBytes) +
                   kUploadFramingBytes);

  // The store takes each piece as the parser hands it over, on the thread that has the
  // piece: no copy beside its own gathering, and no thread waits while the client sends.
  struct Receiving {
    // Member order matters: destruction runs backwards, so the parser goes before the part handler
    // it points to.
    std::unique_ptr<AttachmentUpload> upload;
    std::optional<Result<AgentAttachment>> saved;
    std::unique_ptr<SingleFilePartHandler> parts;
    std::unique_ptr<httpserver::MultipartParser> parser;
  };
  // Both body callbacks hold this pointer, so the state lives as long as either of them does.
  auto state = std::make_shared<Receiving>();
  const Context ctx = req.Context();
  const std::string header_upload_id = req.Header().Get("X-Upload-ID");
  // Presence is tested apart from the value: a header sent empty is passed to the store as it is,
  // and a random id is made only when the header is absent.
  const bool has_upload_id = req.Header().Has("X-Upload-ID");
  // The callbacks stored inside the state use a plain pointer; a shared one would make the state
  // own itself and never be freed.
  Receiving* raw = state.get();
  state->parts = std::make_unique<SingleFilePartHandler>(
      [raw, store = store_, ctx, header_upload_id, has_upload_id, project_id,
       session = *session](httpserver::MultipartPartHeader part) -> Error {
        std::string upload_id = header_upload_id;
        if (!has_upload_id) {
          Result<std::string> random = crypto::RandomHex(8);
          if (!random.ok()) return Errorf("%w: %w", kErrUploadID, random.error());
          upload_id = "upload-" + *random;
        }
        Result<std::unique_ptr<AttachmentUpload>> begun = store->BeginUpload(
            ctx, project_id, session, upload_id, *part.filename, part.content_type);
        if (begun.ok()) {
          raw->upload = std::move(*begun);
        } else {
          // A refusal by the store is remembered, not returned, so the part still counts as
          // accepted. The client then gets the store's own error instead of the message about a
          // missing file part.
          raw->saved.emplace(begun.error());
        }
        return Error();
      },
      [raw](std::string_view bytes) -> Error {
        // Reached when BeginUpload refused; the error makes the part handler stop offering bytes,
        // and the saved refusal stays untouched.
        if (!raw->upload) return Error("upload refused");
        Error err = raw->upload->Write(bytes);
        if (err) {
          raw->saved.emplace(err);
          // Dropping the upload keeps the closing callback from finishing it and overwriting the
          // write error just saved.
          raw->upload.reset();
        }
        return err;
      });
  state->parser = std::make_unique<httpserver::MultipartParser>(boundary, state->parts.get());
  req.ReceiveBody(
      w, [state](std::string_view piece) { return state->parser->Feed(piece); },
      [state](const Error& read_err, Request& req, ResponseWriter& w) {
        Error body_err = read_err;
        // The parser is asked whether the body was complete only if it was read without error;
        // otherwise the read error is the better cause.
        if (!body_err) body_err = state->parser->Finish();
        if (state->upload) {
          // Finish is called for broken uploads too, with the reason passed in, and its result
          // becomes the answer.
          state->saved.emplace(state->upload->Finish(state->parts->BrokenOff(body_err)));
          state->upload.reset();
        }
        // Must come before saved is read: with no accepted part it may be unset. Once a part is
        // accepted, saved is filled by a refusal, a failed write or Finish.
        if (!state->parts->accepted()) {
          if (body_err && Is(body_err, kErrUploadID)) {
            return response::Fail(req, w, 500, response::kInternalErrorMessage, body_err);
          }
          return response::Error(req, w, 400, kOneFilePart);
        }
        if (!state->saved->ok()) {
          req.AddError(state->saved->error());
          return response::ErrorFromStatus(req, w, 400, state->saved->error());
        }
        AgentAttachment attachment = std::move(**state->saved);
        // The reply needs only the attachment's fields, not its file, so the callback runs before
        // the answer is written.
        ReleaseAttachment(attachment);
        response::OK(req, w, attachment);
      });
}

void AgentAttachments::HandleSelectLibraryAttachments(Request& req, ResponseWriter& w) const {
  // A cast of a null store gives null as well, so a missing store and one without this ability
  // share the 503.
  const auto* binder = dynamic_cast<const AgentLibraryAttachmentBinder*>(store_.get());
  if (binder == nullptr) {
    return response::Error(req, w, 503, "library attachment selection is unavailable");
  }
  std::string project_id;
  // One handler serves both scopes: a route without a project id leaves it empty, and one that has
  // it must pass the same validation as elsewhere.
  if (!req.Param("projectId").empty()) {
    std::optional<std::string> project = request::RequiredProjectID(req, w);
    if (!project) return;
    project_id = *project;
  }
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  Result<LibrarySelectionBody> body = request::DecodeJSON<LibrarySelectionBody>(req);
  // Unreadable JSON and a missing list get the same reply; asset_ids is looked at only after the
  // decode succeeded.
  if (!body.ok() || !body->asset_ids) {
    return response::Error(req, w, 400, "assetIds are required");
  }
  Result<std::vector<AgentAttachment>> bound =
      binder->BindLibraryAssets(req.Context(), project_id, *session, *body->asset_ids);
  if (!bound.ok()) {
    req.AddError(bound.error());
    return response::ErrorFromStatus(req, w, 400, bound.error());
  }
  // Each bound attachment is released before the reply, which needs only their fields.
  for (AgentAttachment& a : *bound) ReleaseAttachment(a);
  response::OK(req, w, *bound);
}

void AgentAttachments::HandleImportProjectAgentAttachment(Request& req, ResponseWriter& w) const {
  // Casting covers a null store too. There is no global variant, so a project id is required
  // below.
  const auto* importer = dynamic_cast<const AgentAttachmentImporter*>(store_.get());
  if (importer == nullptr) return response::Error(req, w, 503, "asset import unavailable");
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  std::optional<std::string> attachment =
      request::RequiredPathParam(req, w, "attachmentId", "attachmentId");
  if (!attachment) return;
  Result<domain::CatalogRecord> record =
      importer->ImportProjectAttachment(req.Context(), *project, *session, *attachment);
  if (!record.ok()) {
    req.AddError(record.error());
    return response::ErrorFromStatus(req, w, 400, record.error());
  }
  response::OK(req, w, *record);
}

void AgentAttachments::HandleProjectAgentAttachmentContent(Request& req, ResponseWriter& w) const {
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    Content(req, w, *project);
  }
}
void AgentAttachments::HandleGlobalAgentAttachmentContent(Request& req, ResponseWriter& w) const {
  Content(req, w, "");
}

// Answers either with a redirect to the store's URL or with the bytes of the local file. The
// protective headers are set before that choice, so they go out with both.
void AgentAttachments::Content(Request& req, ResponseWriter& w,
                               const std::string& project_id) const {
  if (!store_) return response::Error(req, w, 503, kStoreUnavailable);
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  std::optional<std::string> attachment_id =
      request::RequiredPathParam(req, w, "attachmentId", "attachmentId");
  if (!attachment_id) return;
  Result<AgentAttachment> got =
      store_->GetWithContext(req.Context(), project_id, *session, *attachment_id);
  if (!got.ok()) {
    req.AddError(got.error());
    return response::ErrorFromStatus(req, w, 404, got.error());
  }
  AgentAttachment attachment = std::move(*got);
  // Holds the attachment until the function returns, on early returns as well. Releasing it right
  // after the lookup could let go of the file before ServeContent has read it.
  OnExit releaser([&attachment] { ReleaseAttachment(attachment); });

  // The bytes are the user's and may be anything: never cached, never sniffed, never run.
  w.Header().Set("Cache-Control", "private, no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "default-src 'none'; sandbox");
  w.Header().Set("Content-Type", attachment.mime_type);
  if (const auto* urls = dynamic_cast<const AgentAttachmentAccessURLs*>(store_.get())) {
    Result<std::string> url = urls->AccessURL(req.Context(), project_id, *session, *attachment_id);
    if (!url.ok()) {
      req.AddError(url.error());
      return response::ErrorFromStatus(req, w, 404, url.error());
    }
    // An empty URL is not a failure: it means the store has no address to offer, and the local
    // file is served instead.
    if (!url->empty()) {
      w.Header().Set("Location", *url);
      w.WriteHeader(307);
      return;
    }
  }
  w.Header().Set(
      "Content-Disposition",
      response::ContentDispositionWithFilename(
          IsInlineAgentAttachmentMIMEType(attachment.mime_type) ? "inline" : "attachment",
          attachment.name));

  // Opened before it is looked at, so what is checked is what is sent; non-blocking, so a
  // FIFO in its place cannot hold the request.
  UniqueFd fd(::open(attachment.file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // The check runs on the open descriptor, not the path, so replacing the file in between cannot
  // change what was checked. The type test is needed because a directory also opens for reading.
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Error err = fd ? SysError("fstat", attachment.file_path, errno)
                   : SysError("open", attachment.file_path, errno);
    req.AddError(err);
    return response::Error(req, w, 404, "attachment not found");
  }
  httpserver::Content content;
  content.size = st.st_size;
  // Widened to 64 bits before multiplying, so a narrower time_t cannot overflow. A time of 2 s and
  // 5 ns becomes 2000000005.
  content.modified =
      Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  content.content_type = attachment.mime_type;
  // Reads through a descriptor that fd still owns, so fd has to stay open until ServeContent is
  // done.
  content.read_at = httpserver::ReadFromFile(fd.get());
  if (Error err = httpserver::ServeContent(req, w, content)) {
    req.AddError(err);
    // Once the response is committed its status can no longer change, so a later read failure is
    // only recorded.
    if (!w.Committed()) response::Fail(req, w, 500, response::kInternalErrorMessage, err);
  }
}

namespace {

// The service's store, with every optional capability it has.
class ServiceAttachmentStore final : public AgentAttachmentStore,
                                     public AgentLibraryAttachmentBinder,
                                     public AgentAttachmentAccessURLs,
                                     public AgentAttachmentImporter {
 public:
  // Each override passes its arguments on unchanged. Because this class implements all the
  // optional interfaces, the handlers' casts succeed for it, and a refusal has to come from the
  // service's store.
  explicit ServiceAttachmentStore(
      std::shared_ptr<const service::agentapp::attachments::AgentAttachmentStore> store)
      : store_(std::move(store)) {}

  Result<AgentAttachment> GetWithContext(const Context& ctx, std::string_view project_id,
                                         std::string_view session_id,
                                         std::string_view attachment_id) const override {
    return store_->GetWithContext(ctx, project_id, session_id, attachment_id);
  }
  Result<std::unique_ptr<AttachmentUpload>> BeginUpload(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view upload_id, std::string_view file_name,
      std::string_view content_type) const override {
    return store_->BeginUpload(ctx, project_id, session_id, upload_id, file_name, content_type);
  }
  Result<std::vector<AgentAttachment>> BindLibraryAssets(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      const std::vector<std::string>& asset_ids) const override {
    return store_->BindLibraryAssets(ctx, project_id, session_id, asset_ids);
  }
  Result<std::string> AccessURL(const Context& ctx, std::string_view project_id,
                                std::string_view session_id,
                                std::string_view attachment_id) const override {
    return store_->AccessURL(ctx, project_id, session_id, attachment_id);
  }
  Result<domain::CatalogRecord> ImportProjectAttachment(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view attachment_id) const override {
    return store_->ImportProjectAttachment(ctx, project_id, session_id, attachment_id);
  }

 private:
  std::shared_ptr<const service::agentapp::attachments::AgentAttachmentStore> store_;
};

}  // namespace

std::shared_ptr<AgentAttachmentStore> AdaptAgentAttachmentStore(
    std::shared_ptr<const service::agentapp::attachments::AgentAttachmentStore> store) {
  // Null stays null, so the handlers' store checks still answer 503. An adapter around a null
  // store would pass those checks and then dereference it.
  if (!store) return nullptr;
  return std::make_shared<ServiceAttachmentStore>(std::move(store));
}

}  // namespace pluvo::http::agentroutes
