/*
 * Serves reading and updating a project's prompt-pack settings: each handler takes the project id
 * from the request, calls the shared settings store and answers the resulting scope or an error.
 */
#include "services/server/internal/http/packs/project_prompt_packs.h"

#include <optional>
#include <string>

#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"

namespace pluvo::http::packs {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace settings = service::projectpacksettings;

ProjectPromptPacks NewProjectPromptPacks(std::shared_ptr<const settings::Service> store) {
  return ProjectPromptPacks(std::move(store));
}

void ProjectPromptPacks::HandleGet(Request& req, ResponseWriter& w) const {
  // Nothing is written here when the id is missing, so the reply is left to RequiredProjectID.
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  // A missing store is turned into an ordinary error result, so it takes the same 500 path as a
  // failed read.
  Result<settings::Scope> scope =
      store_ ? store_->Get(req.Context(), *id)
             : Result<settings::Scope>(Error("project prompt pack settings are unavailable"));
  if (!scope.ok()) return response::Fail(req, w, 500, "internal error", scope.error());
  response::OK(req, w, *scope);
}

void ProjectPromptPacks::HandlePut(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<settings::UpdateInput> input = request::DecodeJSON<settings::UpdateInput>(req);
  // The body is decoded before the store is looked at, so malformed JSON answers 400 even when no
  // store was wired.
  if (!input.ok()) return response::ErrorFromStatus(req, w, 400, input.error());
  Result<settings::Scope> scope =
      store_ ? store_->Update(req.Context(), *id, *input)
             : Result<settings::Scope>(Error("project prompt pack settings are unavailable"));
  if (!scope.ok()) {
    // Built once, on the first failed update, and shared by later requests.
    static const response::ErrorTable table({{settings::ErrInvalidSelection(), {.status = 400}}});
    return table.Answer(req, w, scope.error());
  }
  response::OK(req, w, *scope);
}

}  // namespace pluvo::http::packs
