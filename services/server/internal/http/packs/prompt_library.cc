/*
 * Answers the HTTP requests for prompt presets and prompt categories by decoding the request,
 * calling the shared library service and writing the result in the envelope. Handlers that take a
 * body decode it first, then all of them obtain the service through Ready and stop if it is
 * missing. Library failures are funnelled through WriteLibraryError, so one table decides their
 * status codes. Answer covers the calls whose result is sent as it is; lists and deletions are
 * first wrapped in a small response struct.
 */
#include "services/server/internal/http/packs/prompt_library.h"

#include <string>
#include <tuple>
#include <vector>

#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::http::packs {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace library = service::promptlibrary;

// Puts the list under a named key, so the payload is an object and not a bare array.
struct PromptListResponse {
  std::vector<library::PromptEntryIndex> prompts;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("prompts", &PromptListResponse::prompts));
};

struct CategoryListResponse {
  std::vector<library::PromptCategory> categories;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("categories", &CategoryListResponse::categories));
};

struct DeleteResponse {
  bool deleted = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("deleted", &DeleteResponse::deleted));
};

// Errors without a row in the table, such as the one Ready reports for a missing library, get the
// table's default answer. Bad bodies don't come through here, as the handlers answer those
// themselves.
void WriteLibraryError(Request& req, ResponseWriter& w, const Error& err) {
  static const response::ErrorTable table({
      {{library::ErrInvalidPrompt(), library::ErrInvalidCategory()}, {.status = 400}},
      {library::ErrPackagePromptReadOnly(), {.status = 403}},
      {{library::ErrPromptExists(), library::ErrCategoryExists()}, {.status = 409}},
      {library::ErrPromptNotFound(), {.status = 404}},
      // A category or preset naming a pack that is not installed.
      {service::promptpacks::ErrPackNotFound(), {.status = 404}},
  });
  table.Answer(req, w, err);
}

// Writes exactly one answer, either the error or the value, so a handler must write nothing more
// after calling it.
template <typename T>
void Answer(Request& req, ResponseWriter& w, const Result<T>& result) {
  if (!result.ok()) return WriteLibraryError(req, w, result.error());
  response::OK(req, w, *result);
}

// The library, or an answer of 500 when none was wired.
const library::Service* Ready(Request& req, ResponseWriter& w,
                              const std::shared_ptr<const library::Service>& library) {
  // By the time null is returned the answer has been written, so callers must return at once. The
  // pointer is borrowed from the handler object's shared_ptr and must not be kept beyond the
  // request.
  if (!library) WriteLibraryError(req, w, Error("prompt library store is nil"));
  return library.get();
}

}  // namespace

PromptLibrary NewPromptLibrary(std::shared_ptr<const library::Service> library) {
  return PromptLibrary(std::move(library));
}

void PromptLibrary::HandleListCategories(Request& req, ResponseWriter& w) const {
  const library::Service* lib = Ready(req, w, library_);
  if (!lib) return;
  Result<std::vector<library::PromptCategory>> categories =
      lib->ListCategoriesForProject(req.Context(), request::QueryProjectID(req));
  if (!categories.ok()) return WriteLibraryError(req, w, categories.error());
  response::OK(req, w, CategoryListResponse{std::move(*categories)});
}

void PromptLibrary::HandlePostCategory(Request& req, ResponseWriter& w) const {
  Result<library::PromptCategory> body = request::DecodeJSON<library::PromptCategory>(req);
  // A body that can't be decoded answers 400 before the library is checked, so this holds even
  // when none was wired.
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  const library::Service* lib = Ready(req, w, library_);
  if (!lib) return;
  Answer(req, w, lib->CreateCategory(req.Context(), *body));
}

void PromptLibrary::HandleListPrompts(Request& req, ResponseWriter& w) const {
  const library::Service* lib = Ready(req, w, library_);
  if (!lib) return;
  std::string category = req.Query("category");
  // The layer is read only when category is empty. For example, layer=tone becomes the default
  // category and any other layer is used unchanged, but category=tone is not rewritten. With
  // neither given, the filter's category stays empty.
  if (category.empty()) {
    category = req.Query("layer");
    if (category == "tone" || category == "scene_style") category = library::kDefaultCategory;
  }
  Result<std::vector<library::PromptEntryIndex>> prompts =
      lib->ListBrowsableForProject(req.Context(), request::QueryProjectID(req),
                                   {.category = category, .type = req.Query("type")});
  if (!prompts.ok()) return WriteLibraryError(req, w, prompts.error());
  // The list is moved out of the local result, which is not used again.
  response::OK(req, w, PromptListResponse{std::move(*prompts)});
}

void PromptLibrary::HandlePostPrompt(Request& req, ResponseWriter& w) const {
  Result<library::PromptEntry> body = request::DecodeJSON<library::PromptEntry>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  const library::Service* lib = Ready(req, w, library_);
  if (!lib) return;
  Answer(req, w, lib->Create(req.Context(), *body));
}

void PromptLibrary::HandleGetPrompt(Request& req, ResponseWriter& w) const {
  const library::Service* lib = Ready(req, w, library_);
  if (!lib) return;
  Answer(req, w,
         lib->GetBrowsableForProject(req.Context(), request::QueryProjectID(req), req.Param("id")));
}

// Kept as a separate handler for the "use" route, so a change to HandleGetPrompt alters both
// answers.
void PromptLibrary::HandleGetPromptForUse(Request& req, ResponseWriter& w) const {
  HandleGetPrompt(req, w);
}

void PromptLibrary::HandlePutPrompt(Request& req, ResponseWriter& w) const {
  Result<library::PromptEntry> body = request::DecodeJSON<library::PromptEntry>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  const library::Service* lib = Ready(req, w, library_);
  if (!lib) return;
  // The id from the path is handed over next to the decoded entry, so the service receives both.
  Answer(req, w, lib->Update(req.Context(), req.Param("id"), *body));
}

void PromptLibrary::HandleResetPrompt(Request& req, ResponseWriter& w) const {
  const library::Service* lib = Ready(req, w, library_);
  if (!lib) return;
  Answer(req, w, lib->Reset(req.Context(), req.Param("id")));
}

void PromptLibrary::HandleDeletePrompt(Request& req, ResponseWriter& w) const {
  const library::Service* lib = Ready(req, w, library_);
  if (!lib) return;
  // Delete yields only an error and no value, so Answer can't be used and the success payload is
  // built by hand.
  Error err = lib->Delete(req.Context(), req.Param("id"));
  if (err) return WriteLibraryError(req, w, err);
  response::OK(req, w, DeleteResponse{.deleted = true});
}

}  // namespace pluvo::http::packs
