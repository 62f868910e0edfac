/*
 * Turns HTTP requests on prompt packs into calls of the pack service, and its results into JSON
 * answers or, for an export, a download. Handlers with a JSON body decode and check it first, then
 * make sure that a service is wired, and only then call it. A helper that comes back empty has
 * already answered, so its caller must return without writing. Errors of the service pass through
 * one table that picks the status. The upload import and the import by path draw on one shared
 * counter that bounds how many run at once.
 */
#include "services/server/internal/http/packs/prompt_packs.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/http/assets/multipart_form.h"
#include "services/server/internal/http/packs/prompt_pack_records.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/path_fields.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/http/response/headers.h"

namespace pluvo::http::packs {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace promptpacks = service::promptpacks;
using internal::EntryRecord;
using internal::MetadataObject;

// The fields go into a Pack for CreatePack as they were decoded; no rule on ids or versions is
// applied at this level.
struct CreatePackRequest {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &CreatePackRequest::id), json::Field("name", &CreatePackRequest::name),
      json::Field("version", &CreatePackRequest::version),
      json::Field("author", &CreatePackRequest::author),
      json::Field("description", &CreatePackRequest::description));
};

struct InstallPackRequest {
  std::string path;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("path", &InstallPackRequest::path));
};

// The pack to fork is named by the route, so the body carries only what describes the new one.
struct ForkPackRequest {
  std::string name;
  std::string version;
  std::string description;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &ForkPackRequest::name),
                      json::Field("version", &ForkPackRequest::version),
                      json::Field("description", &ForkPackRequest::description));
};

// A whole draft: its entries arrive in the record form and are converted one by one, while the
// categories are passed on unchanged.
struct SaveDraftRequest {
  std::string base_revision;
  std::vector<EntryRecord> entries;
  std::vector<promptpacks::Category> categories;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("baseRevision", &SaveDraftRequest::base_revision),
                      json::Field("entries", &SaveDraftRequest::entries),
                      json::Field("categories", &SaveDraftRequest::categories));
};

// Shared by creation and update. Creation uses all three fields; an update takes the category's id
// from the route and leaves the one in the body unused.
struct CategoryRequest {
  std::string id;
  std::string label;
  int64_t order = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &CategoryRequest::id), json::Field("label", &CategoryRequest::label),
      json::Field("order", &CategoryRequest::order));
};

struct DeleteCategoryRequest {
  std::string replacement_category_id;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("replacementCategoryId", &DeleteCategoryRequest::replacement_category_id));
};

struct CopyEntriesRequest {
  std::vector<promptpacks::EntryReference> entries;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("entries", &CopyEntriesRequest::entries));
};

// The pack comes from the route; the body places the new entry and names its kind and slug.
struct CreateEntryRequest {
  std::string category_id;
  std::string kind;
  std::string slug;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("categoryId", &CreateEntryRequest::category_id),
                      json::Field("kind", &CreateEntryRequest::kind),
                      json::Field("slug", &CreateEntryRequest::slug));
};

// The entry is named in the body and not in the route. Metadata is held as MetadataObject, so a
// value that is neither an object nor null fails the decoding and is answered with 400.
struct UpdateEntryRequest {
  std::string entry_id;
  std::string name;
  std::string description;
  std::string body;
  MetadataObject metadata;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("entryId", &UpdateEntryRequest::entry_id),
                      json::Field("name", &UpdateEntryRequest::name),
                      json::Field("description", &UpdateEntryRequest::description),
                      json::Field("body", &UpdateEntryRequest::body),
                      json::Field("metadata", &UpdateEntryRequest::metadata));
};

// Shared by the reset, detach and removal of an entry, which need nothing but its id.
struct EntryRequest {
  std::string entry_id;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("entryId", &EntryRequest::entry_id));
};

// Absent differs from empty or false.
struct UpdatePackRequest {
  // An optional that holds false still counts as present in a condition: {"enabled":false} is a
  // request to switch the pack off, not an empty body.
  std::optional<bool> enabled;
  std::optional<std::string> name;
  std::optional<std::string> description;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("enabled", &UpdatePackRequest::enabled),
                      json::Field("name", &UpdatePackRequest::name),
                      json::Field("description", &UpdatePackRequest::description));
};

struct PackListResponse {
  std::vector<promptpacks::Pack> packs;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("packs", &PackListResponse::packs));
};

// Entries are answered in the record form, because the service's own form does not carry the
// metadata as it travels.
struct CopyEntriesResponse {
  std::vector<EntryRecord> entries;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("entries", &CopyEntriesResponse::entries));
};

// The default value is already the answer, so a default-built object is sent on success.
struct PackDeletedResponse {
  bool deleted = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("deleted", &PackDeletedResponse::deleted));
};

constexpr std::string_view kPrivateNoStore = "private, no-store";

// The decoded body, or the decoder's text answered with 400.
template <typename T>
std::optional<T> PackBody(Request& req, ResponseWriter& w) {
  Result<T> body = request::DecodeJSON<T>(req);
  if (!body.ok()) {
    // An empty return means that the answer is written; a caller that went on would answer the
    // request twice.
    response::ErrorFromStatus(req, w, 400, body.error());
    return std::nullopt;
  }
  return std::move(*body);
}

// The service, or an answer of 500 when none was wired.
const promptpacks::PromptPackService* ReadyPacks(
    Request& req, ResponseWriter& w,
    const std::shared_ptr<const promptpacks::PromptPackService>& packs) {
  // A null return has been answered already, like an empty PackBody. Otherwise the pointer is
  // borrowed, and valid only while the caller's shared pointer keeps the service alive.
  if (!packs) WritePromptPackError(req, w, Error("prompt pack service is nil"));
  return packs.get();
}

// For results that have their own JSON form. Entries go through AnswerEntry, since their metadata
// has to be converted first.
template <typename T>
void AnswerPackResult(Request& req, ResponseWriter& w, const Result<T>& result) {
  if (!result.ok()) return WritePromptPackError(req, w, result.error());
  response::OK(req, w, *result);
}

void AnswerEntry(Request& req, ResponseWriter& w, const Result<promptpacks::Entry>& entry) {
  if (!entry.ok()) return WritePromptPackError(req, w, entry.error());
  response::OK(req, w, internal::ToRecord(*entry));
}

// One of the import slots, held for the scope; empty when all are taken.
class ImportSlot {
 public:
  explicit ImportSlot(std::atomic<int>* running) : running_(running) {
    // The slot is claimed before the limit is looked at, so two threads cannot both take the last
    // one. fetch_add returns the count before the addition: with a limit of 2 the callers that see
    // 0 and 1 are let in, while one that sees 2 takes its claim back.
    if (running_->fetch_add(1) >= kMaxParallelPackImports) {
      running_->fetch_sub(1);
      // Null marks the refusal and keeps the destructor from giving back a slot that was returned
      // just above.
      running_ = nullptr;
    }
  }
  ~ImportSlot() {
    if (running_ != nullptr) running_->fetch_sub(1);
  }
  // A copy would give the same slot back twice and let more imports in than the limit allows.
  ImportSlot(const ImportSlot&) = delete;
  ImportSlot& operator=(const ImportSlot&) = delete;
  explicit operator bool() const { return running_ != nullptr; }

 private:
  // Borrowed: the counter has to outlive the slot.
  std::atomic<int>* running_;
};

// Used by both import routes. The header has to be set before the answer is written; its value is
// in seconds.
void AnswerImportsBusy(Request& req, ResponseWriter& w) {
  w.Header().Set("Retry-After", "5");
  response::Error(req, w, 429, std::string(kPackImportsBusyMessage));
}

// An Error that tests true is a failure; an empty one is answered as {"deleted":true}.
void AnswerDeleted(Request& req, ResponseWriter& w, const Error& err) {
  if (err) return WritePromptPackError(req, w, err);
  response::OK(req, w, PackDeletedResponse{});
}

}  // namespace

namespace internal {

// The size is brought into the range from 0 to limit before anything is allocated. A size of 10
// with a limit of 4 reads the first 4 bytes without an error, and a negative size gives an empty
// string and no read at all.
Result<std::string> ReadSpooledPart(const assets::MultipartFile& file, size_t limit) {
  const size_t size = std::min(static_cast<size_t>(std::max<int64_t>(file.size, 0)), limit);
  std::string data(size, '\0');
  size_t done = 0;
  // pread may deliver less than was asked for, so the loop goes on from where it stopped: if 6 of
  // 10 bytes arrive, the next call asks for 4 at offset 6. It takes its offset as an argument and
  // does not move the descriptor's position.
  while (done < size) {
    const ssize_t n =
        ::pread(file.fd.get(), data.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      // A signal came before any byte was read; done is unchanged, so the same read is repeated.
      if (errno == EINTR) continue;
      return SysError("read", "multipart file", errno);
    }
    // Zero bytes mean the end of the file before the recorded size. Without this exit the loop
    // would never finish, as done would no longer grow.
    if (n == 0) return Errorf("multipart file: unexpected end after %d bytes", done);
    done += static_cast<size_t>(n);
  }
  return data;
}

}  // namespace internal

// A null service is accepted here; the handlers notice it per request and answer with an error.
PromptPacks NewPromptPacks(std::shared_ptr<const promptpacks::PromptPackService> packs) {
  return PromptPacks(std::move(packs));
}

// The one place where errors of the pack service become answers, used by the resource routes as
// well. A new kind of service error needs a row here to get a status of its own.
void WritePromptPackError(Request& req, ResponseWriter& w, const Error& err) {
  // Built on the first call and then shared by all requests; the language makes that first
  // construction thread-safe.
  static const response::ErrorTable table({
      {[](const Error& e) { return As<promptpacks::FlowSaveValidationError>(e) != nullptr; },
       {.status = 400,
        .write =
            [](Request& flow_req, ResponseWriter& flow_w, const Error& flow_err) {
              // The row was chosen because this same lookup succeeded, so the pointer is not
              // checked again. The entry id goes along with the reason, which lets a client find
              // the entry that could not be saved.
              const auto* flow = As<promptpacks::FlowSaveValidationError>(flow_err);
              response::ErrorWithReason(
                  flow_req, flow_w, 400, "prompt_pack.flow_invalid", {{"entryId", flow->entry_id}},
                  Sprintf("工作流「%s」无法保存：%v", flow->title, flow->cause));
            }}},
      {promptpacks::ErrUnsupportedPackVersion(), {.status = 422}},
      {promptpacks::ErrInvalidPack(), {.status = 400}},
      {{promptpacks::ErrRevisionConflict(), promptpacks::ErrPackExists(),
        promptpacks::ErrEntryExists(), promptpacks::ErrCategoryExists()},
       {.status = 409}},
      {promptpacks::ErrPackReadOnly(), {.status = 403}},
      {{promptpacks::ErrPackNotFound(), promptpacks::ErrEntryNotFound(),
        promptpacks::ErrCategoryNotFound()},
       {.status = 404}},
  });
  table.Answer(req, w, err);
}

void PromptPacks::HandleListPacks(Request& req, ResponseWriter& w) const {
  // Set before anything can fail, so that error answers carry it too.
  w.Header().Set("Cache-Control", kPrivateNoStore);
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  Result<std::vector<promptpacks::Pack>> list = packs->ListPacks(req.Context());
  if (!list.ok()) return WritePromptPackError(req, w, list.error());
  response::OK(req, w, PackListResponse{std::move(*list)});
}

void PromptPacks::HandleGetPackContents(Request& req, ResponseWriter& w) const {
  // As in the list, the header comes first and covers the failures below.
  w.Header().Set("Cache-Control", kPrivateNoStore);
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  Result<promptpacks::PackContents> contents =
      packs->GetPackContents(req.Context(), req.Param("id"));
  if (!contents.ok()) return WritePromptPackError(req, w, contents.error());
  response::OK(req, w, internal::ToRecord(*contents));
}

// The body is decoded before the service is looked for, so bad JSON is a 400 even when no service
// is wired.
void PromptPacks::HandleCreatePack(Request& req, ResponseWriter& w) const {
  std::optional<CreatePackRequest> body = PackBody<CreatePackRequest>(req, w);
  if (!body) return;
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  AnswerPackResult(
      req, w,
      packs->CreatePack(req.Context(), promptpacks::Pack{.id = body->id,
                                                         .name = body->name,
                                                         .version = body->version,
                                                         .author = body->author,
                                                         .description = body->description}));
}

// The form's callback can run after this function has returned. It therefore holds its own shares
// of the service and the counter, and the slot sits in a shared pointer because it cannot be
// copied itself.
void PromptPacks::HandleImportPack(Request& req, ResponseWriter& w) const {
  // The slot is held until the answer, the body's arrival included.
  auto slot = std::make_shared<ImportSlot>(imports_.get());
  // Refused before the form is received, so a busy server does not spool an upload it would then
  // turn away.
  if (!*slot) return AnswerImportsBusy(req, w);
  req.SetBodyLimit(kMaxPackImportBodyBytes);
  // The part is spooled into an anonymous temporary file, gone on every way out, and the
  // service reads it from there a block at a time; no thread waits while the client sends.
  assets::ReceiveMultipartForm(
      req, w, {.file_field = "file", .max_file_bytes = static_cast<int64_t>(kPackImportReadBytes)},
      "",
      [packs_held = packs_, imports = imports_, slot](Result<assets::MultipartForm> form,
                                                      Request& req, ResponseWriter& w) {
        if (!form.ok() || !form->file) return response::Error(req, w, 400, "file is required");
        const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_held);
        if (!packs) return;
        // Only the last element of the client's file name is passed on, "demo.zip" for
        // "packs/demo.zip". The descriptor is lent: the form still owns it and has to live until
        // InstallFile returns.
        AnswerPackResult(req, w,
                         packs->InstallFile(req.Context(), filepath::Base(form->file->filename),
                                            form->file->fd.get()));
      });
}

void PromptPacks::HandleInstallPack(Request& req, ResponseWriter& w) const {
  std::optional<InstallPackRequest> body = PackBody<InstallPackRequest>(req, w);
  if (!body) return;
  // The path is text from the client, so control bytes in it are answered with 400 before the
  // service sees it.
  if (Error bad = request::RefuseControlBytesInPaths({{"path", body->path}})) {
    return response::ErrorFromStatus(req, w, 400, bad);
  }
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  // Taken after the checks, unlike in the upload, because the body has already arrived; a refused
  // request never uses up a slot. It is freed on return, after the answer is written.
  ImportSlot slot(imports_.get());
  if (!slot) return AnswerImportsBusy(req, w);
  AnswerPackResult(req, w, packs->InstallPath(req.Context(), body->path));
}

// The id in the route is the pack that is forked, not the id of the result.
void PromptPacks::HandleForkPack(Request& req, ResponseWriter& w) const {
  std::optional<ForkPackRequest> body = PackBody<ForkPackRequest>(req, w);
  if (!body) return;
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  AnswerPackResult(req, w,
                   packs->ForkPack(req.Context(), req.Param("id"),
                                   promptpacks::ForkPackInput{.name = body->name,
                                                              .version = body->version,
                                                              .description = body->description}));
}

// Saves the entries and categories of a pack in one call and answers with the contents the service
// returns, so the client gets the revision to use next.
void PromptPacks::HandlePutPackContents(Request& req, ResponseWriter& w) const {
  std::optional<SaveDraftRequest> body = PackBody<SaveDraftRequest>(req, w);
  if (!body) return;
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  // The revision is handed on unexamined. When the service reports a revision conflict, the error
  // table turns it into a 409.
  promptpacks::SavePackDraftInput draft{.base_revision = std::move(body->base_revision)};
  draft.entries.reserve(body->entries.size());
  // FromRecord puts the metadata back into the service's form; copying only the base part of the
  // record would lose it, as that member is not filled by the decoder.
  for (const EntryRecord& e : body->entries) draft.entries.push_back(internal::FromRecord(e));
  draft.categories = std::move(body->categories);
  Result<promptpacks::PackContents> saved =
      packs->SavePackDraft(req.Context(), req.Param("id"), draft);
  if (!saved.ok()) return WritePromptPackError(req, w, saved.error());
  response::OK(req, w, internal::ToRecord(*saved));
}

void PromptPacks::HandleCreatePackCategory(Request& req, ResponseWriter& w) const {
  std::optional<CategoryRequest> body = PackBody<CategoryRequest>(req, w);
  if (!body) return;
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  // The route names the pack and the body the category, id included.
  Result<promptpacks::Category> created = packs->CreatePackCategory(
      req.Context(), req.Param("id"),
      promptpacks::Category{.id = body->id, .label = body->label, .order = body->order});
  if (!created.ok()) return WritePromptPackError(req, w, created.error());
  response::OK(req, w, *created);
}

void PromptPacks::HandleUpdatePackCategory(Request& req, ResponseWriter& w) const {
  std::optional<CategoryRequest> body = PackBody<CategoryRequest>(req, w);
  if (!body) return;
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  // The category is found by the id in the route, and the input is built without one, so this
  // request cannot rename an id.
  Result<promptpacks::Category> updated =
      packs->UpdatePackCategory(req.Context(), req.Param("id"), req.Param("categoryId"),
                                promptpacks::Category{.label = body->label, .order = body->order});
  if (!updated.ok()) return WritePromptPackError(req, w, updated.error());
  response::OK(req, w, *updated);
}

// This delete expects a JSON body, since it has to carry the replacement category's id; a body
// that cannot be decoded is answered with 400. Whether the replacement is acceptable is left to
// the service.
void PromptPacks::HandleDeletePackCategory(Request& req, ResponseWriter& w) const {
  std::optional<DeleteCategoryRequest> body = PackBody<DeleteCategoryRequest>(req, w);
  if (!body) return;
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  AnswerDeleted(req, w,
                packs->DeletePackCategory(req.Context(), req.Param("id"), req.Param("categoryId"),
                                          body->replacement_category_id));
}

void PromptPacks::HandleCopyPackEntries(Request& req, ResponseWriter& w) const {
  std::optional<CopyEntriesRequest> body = PackBody<CopyEntriesRequest>(req, w);
  if (!body) return;
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  // The call returns entries in the service's form, so each is converted before the answer, in the
  // order received.
  Result<std::vector<promptpacks::Entry>> copied =
      packs->CopyEntries(req.Context(), req.Param("id"), body->entries);
  if (!copied.ok()) return WritePromptPackError(req, w, copied.error());
  CopyEntriesResponse answer;
  answer.entries.reserve(copied->size());
  for (const promptpacks::Entry& e : *copied) answer.entries.push_back(internal::ToRecord(e));
  response::OK(req, w, answer);
}

void PromptPacks::HandleCreatePackEntry(Request& req, ResponseWriter& w) const {
  std::optional<CreateEntryRequest> body = PackBody<CreateEntryRequest>(req, w);
  if (!body) return;
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  // The service takes kind, slug and category in another order than the request lists them. All
  // three are strings, so a swapped pair could go unnoticed by the compiler.
  AnswerEntry(req, w,
              packs->CreatePackEntryDraft(req.Context(), req.Param("id"), body->kind, body->slug,
                                          body->category_id));
}

void PromptPacks::HandlePutPackEntry(Request& req, ResponseWriter& w) const {
  std::optional<UpdateEntryRequest> body = PackBody<UpdateEntryRequest>(req, w);
  if (!body) return;
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  // Name, description and body are strings in a row, so their order needs care here as well.
  // Metadata that was absent reaches the service as null.
  AnswerEntry(
      req, w,
      packs->SavePackEntry(req.Context(), req.Param("id"), body->entry_id, body->name,
                           body->description, body->body, internal::MetadataTree(body->metadata)));
}

// Answers with the entry as it stands after the reset, so the client need not read it again.
void PromptPacks::HandleResetPackEntry(Request& req, ResponseWriter& w) const {
  std::optional<EntryRequest> body = PackBody<EntryRequest>(req, w);
  if (!body) return;
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  AnswerEntry(req, w, packs->ResetPackEntry(req.Context(), req.Param("id"), body->entry_id));
}

void PromptPacks::HandleDetachPackEntry(Request& req, ResponseWriter& w) const {
  std::optional<EntryRequest> body = PackBody<EntryRequest>(req, w);
  if (!body) return;
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  // Like the reset, this answers with the resulting entry, in the record form.
  AnswerEntry(req, w, packs->DetachEntry(req.Context(), req.Param("id"), body->entry_id));
}

void PromptPacks::HandleRemovePackEntry(Request& req, ResponseWriter& w) const {
  std::optional<EntryRequest> body = PackBody<EntryRequest>(req, w);
  if (!body) return;
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  // No entry is left to show, so this answers with the deleted mark, unlike the reset and the
  // detach.
  AnswerDeleted(req, w, packs->RemoveEntry(req.Context(), req.Param("id"), body->entry_id));
}

// The success answer is the raw file and not an envelope; failures still go out through the error
// table.
void PromptPacks::HandleExportPack(Request& req, ResponseWriter& w) const {
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  Result<promptpacks::ExportedPack> exported = packs->ExportPack(req.Context(), req.Param("id"));
  if (!exported.ok()) return WritePromptPackError(req, w, exported.error());
  // Set only once the export has succeeded, so that an error is not labelled as a download.
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition",
                 response::ContentDispositionWithFilename("attachment", exported->file_name));
  // This fixes the status and headers, so both have to be complete. A write that fails afterwards
  // can no longer be answered, and its result is dropped.
  w.WriteHeader(200);
  (void)w.Write(exported->data);
}

void PromptPacks::HandleResetPack(Request& req, ResponseWriter& w) const {
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  AnswerPackResult(req, w, packs->ResetPack(req.Context(), req.Param("id")));
}

// One route for two separate updates, the switch and the metadata. The checks below let through
// exactly one of them per request.
void PromptPacks::HandlePatchPack(Request& req, ResponseWriter& w) const {
  std::optional<UpdatePackRequest> body = PackBody<UpdatePackRequest>(req, w);
  if (!body) return;
  // The two go to different service calls, so taking both could leave one done and the other
  // failed.
  if (body->enabled && (body->name || body->description)) {
    return response::Error(req, w, 400, "enabled and metadata cannot be updated together");
  }
  // Without the switch both texts are required: {"name":"A"} alone is refused, while
  // {"name":"A","description":""} passes, because an empty text is still present.
  if (!body->enabled && !(body->name && body->description)) {
    return response::Error(req, w, 400, "enabled or complete metadata is required");
  }
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  // Tests presence and not the value; the value itself, true or false, goes to SetEnabled.
  if (body->enabled) {
    return AnswerPackResult(req, w,
                            packs->SetEnabled(req.Context(), req.Param("id"), *body->enabled));
  }
  // The checks above guarantee that name and description both hold a value here, so they can be
  // read and moved from without another test.
  AnswerPackResult(req, w,
                   packs->UpdatePackMetadata(req.Context(), req.Param("id"),
                                             promptpacks::UpdatePackMetadataInput{
                                                 .name = std::move(*body->name),
                                                 .description = std::move(*body->description)}));
}

// Takes no body. A pack that the service does not find or that is read-only is refused through the
// error table, with 404 or 403.
void PromptPacks::HandleDeletePack(Request& req, ResponseWriter& w) const {
  const promptpacks::PromptPackService* packs = ReadyPacks(req, w, packs_);
  if (!packs) return;
  AnswerDeleted(req, w, packs->Uninstall(req.Context(), req.Param("id")));
}

}  // namespace pluvo::http::packs
