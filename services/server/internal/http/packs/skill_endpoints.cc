/*
 * Answers the HTTP requests for pack skills and for the local skill inventory by calling the skill
 * registry or the inventory service and writing the result as JSON. A pack skill handler checks
 * that a registry is present, calls it, and sends the outcome through a shared step that turns a
 * skill into its JSON form or an error into a status. Writes that carry a body decode it first, so
 * a malformed body answers 400 before the registry is looked at. The inventory handlers depend on
 * a small interface, with an adapter over the concrete service. Handlers keep no state between
 * requests beyond their shared pointers.
 */
#include "services/server/internal/http/packs/skill_endpoints.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"

namespace pluvo::http::packs {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace skill = service::skill;
namespace agentskill = service::agentskill;

// Serves only as the type of SkillResponse::template_, and so fixes the JSON shape of that field.
struct SkillTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::string document_category;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &SkillTemplate::id), json::Field("name", &SkillTemplate::name),
      json::Field("description", &SkillTemplate::description, json::kOmitEmpty),
      json::Field("documentCategory", &SkillTemplate::document_category));
};

// The JSON form of one skill. name, description, source and content are written even when empty;
// the fields marked kOmitEmpty may be absent, so a client has to read a missing key as the empty
// value.
struct SkillResponse {
  std::string name;
  std::string title;
  std::string description;
  std::string source;
  bool overridden = false;
  std::string template_id;
  std::optional<SkillTemplate> template_;  // declared for the client; never filled here
  std::map<std::string, std::string> hint;
  std::string content;
  std::string pack_id;
  std::string release_id;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &SkillResponse::name),
                      json::Field("title", &SkillResponse::title, json::kOmitEmpty),
                      json::Field("description", &SkillResponse::description),
                      json::Field("source", &SkillResponse::source),
                      json::Field("overridden", &SkillResponse::overridden, json::kOmitEmpty),
                      json::Field("templateId", &SkillResponse::template_id, json::kOmitEmpty),
                      json::Field("template", &SkillResponse::template_, json::kOmitEmpty),
                      json::Field("hint", &SkillResponse::hint, json::kOmitEmpty),
                      json::Field("content", &SkillResponse::content),
                      json::Field("packId", &SkillResponse::pack_id, json::kOmitEmpty),
                      json::Field("releaseId", &SkillResponse::release_id, json::kOmitEmpty));
};

// content is taken from raw, the whole document with its frontmatter, so what a client reads can
// be edited and sent back by PUT. The designated initializers must follow the order in which
// SkillResponse declares its fields, or this does not compile.
SkillResponse ResponseOf(const skill::Skill& s) {
  return SkillResponse{.name = s.name,
                       .title = s.title,
                       .description = s.description,
                       .source = s.source,
                       .overridden = s.overridden,
                       .template_id = s.template_id,
                       .hint = s.hint,
                       .content = s.raw,
                       .pack_id = s.pack_id,
                       .release_id = s.release_id};
}

// Wraps the list in an object under "skills" instead of sending a bare array. With no skills the
// key is still there and holds [].
struct SkillListResponse {
  std::vector<skill::SkillMeta> skills;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("skills", &SkillListResponse::skills));
};

// The fields are handed to the registry unchecked; the rules for names, documents and packs are
// applied there. A key not listed here, such as "extra", makes decoding fail with 400.
struct CreateSkillRequest {
  std::string name;
  std::string content;
  std::string pack_id;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &CreateSkillRequest::name),
                      json::Field("content", &CreateSkillRequest::content),
                      json::Field("packId", &CreateSkillRequest::pack_id));
};

// Built only after a delete succeeded, so deleted goes out as true; a failed delete answers with
// an error instead.
struct DeleteSkillResponse {
  bool deleted = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("deleted", &DeleteSkillResponse::deleted));
};

// The pack service's own refusals of a write answer as the pack endpoints answer them.
void WriteSkillError(Request& req, ResponseWriter& w, const Error& err) {
  // Built once, on the first error, and shared by later requests; the language makes that
  // initialization thread-safe. Kinds grouped in one row share a status: a refused PUT to a
  // read-only pack and a refused DELETE of a package skill both give 403, each with its own text.
  // An error that matches no row answers 500.
  static const response::ErrorTable table({
      {{skill::ErrInvalidSkill(), service::promptpacks::ErrInvalidPack()}, {.status = 400}},
      {{skill::ErrPackageSkillReadOnly(), service::promptpacks::ErrPackReadOnly()},
       {.status = 403}},
      {skill::ErrSkillExists(), {.status = 409}},
      {{skill::ErrSkillNotFound(), service::promptpacks::ErrPackNotFound()}, {.status = 404}},
  });
  table.Answer(req, w, err);
}

// The common ending of create, get, save and reset, which all yield a skill. Delete yields only an
// error and so writes its own answer.
void AnswerSkill(Request& req, ResponseWriter& w, const Result<skill::Skill>& result) {
  if (!result.ok()) return WriteSkillError(req, w, result.error());
  response::OK(req, w, ResponseOf(*result));
}

// A null return means the 500 has already been written, so the caller must return at once without
// touching the writer. The raw pointer is borrowed: it stays valid because the handler's registry_
// keeps the object alive for the whole call.
const skill::Registry* Ready(Request& req, ResponseWriter& w,
                             const std::shared_ptr<const skill::Registry>& registry) {
  if (!registry) WriteSkillError(req, w, Error("skill registry store is nil"));
  return registry.get();
}

// The SKILL.md document of a PUT body: one JSON string when sent as JSON, else the text.
Result<std::string> DecodeRawMarkdown(Request& req) {
  Result<std::string_view> body = req.Body();
  if (!body.ok()) return Errorf("reading request body: %w", body.error());
  if (body->empty()) return Error("skill markdown is required");
  // A substring test, so a header with parameters, such as "application/json; charset=utf-8",
  // counts as JSON too.
  if (strings::Contains(req.Header().Get("Content-Type"), "application/json")) {
    // The false argument turns exceptions off: malformed JSON yields a discarded value. Such a
    // body, and JSON that is no string, falls through and is treated as the document text. For
    // example {"content":"x"} is passed on as it stands, and the registry refuses it for lacking
    // frontmatter.
    nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
    if (!doc.is_discarded() && doc.is_string()) return doc.get<std::string>();
  }
  return std::string(*body);
}

// Forwards both calls unchanged, so the handlers can be given any PiSkillService and not just the
// concrete service. skills_ is never null here, because PiSkillServiceOver creates no adapter for
// a null service.
class PiSkillAdapter final : public PiSkillService {
 public:
  explicit PiSkillAdapter(std::shared_ptr<const agentskill::Service> skills)
      : skills_(std::move(skills)) {}
  Result<agentskill::Detail> Get(const Context& ctx, std::string_view id) const override {
    return skills_->Get(ctx, id);
  }
  Result<agentskill::ListResponse> List(const Context& ctx) const override {
    return skills_->List(ctx);
  }

 private:
  std::shared_ptr<const agentskill::Service> skills_;
};

}  // namespace

// Either pointer may be null. Without a registry each request that gets as far as needing it
// answers 500; without scopes the list ignores projectId and covers all packs.
Skills NewSkills(std::shared_ptr<const skill::Registry> registry,
                 std::shared_ptr<const service::projectpackscope::Resolver> scopes) {
  return Skills(std::move(registry), std::move(scopes));
}

PiSkills NewPiSkills(std::shared_ptr<const PiSkillService> skills) {
  return PiSkills(std::move(skills));
}

std::shared_ptr<const PiSkillService> PiSkillServiceOver(
    std::shared_ptr<const agentskill::Service> skills) {
  // Null has to stay null: an adapter around a null service would itself be non-null, pass the
  // handlers' check and crash on the first call.
  if (!skills) return nullptr;
  return std::make_shared<PiSkillAdapter>(std::move(skills));
}

void Skills::HandleListSkills(Request& req, ResponseWriter& w) const {
  const skill::Registry* registry = Ready(req, w, registry_);
  if (!registry) return;
  const std::string project = request::QueryProjectID(req);
  // The empty list is only a starting value that lets both branches assign; neither path leaves it
  // in place.
  Result<std::vector<skill::SkillMeta>> skills = std::vector<skill::SkillMeta>{};
  if (!project.empty() && scopes_) {
    Result<service::projectpackscope::Scope> scope = scopes_->Resolve(req.Context(), project);
    // List failures skip the error table, so whatever kind of error comes from the scope or the
    // registry, the answer is 500.
    if (!scope.ok()) return response::Fail(req, w, 500, "internal error", scope.error());
    // A project whose effective packs are none gets an empty list, not the list of all packs.
    skills = registry->ListForPackIDs(req.Context(), scope->effective_pack_ids);
  } else {
    skills = registry->List(req.Context());
  }
  if (!skills.ok()) return response::Fail(req, w, 500, "internal error", skills.error());
  response::OK(req, w, SkillListResponse{std::move(*skills)});
}

void Skills::HandlePostSkill(Request& req, ResponseWriter& w) const {
  Result<CreateSkillRequest> body = request::DecodeJSON<CreateSkillRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  const skill::Registry* registry = Ready(req, w, registry_);
  if (!registry) return;
  // pack_id goes along as sent, and the registry decides whether that pack can take the skill: a
  // read-only one comes back as 403.
  AnswerSkill(req, w,
              registry->CreateInPack(req.Context(), body->name, body->content, body->pack_id));
}

void Skills::HandleGetSkill(Request& req, ResponseWriter& w) const {
  const skill::Registry* registry = Ready(req, w, registry_);
  if (!registry) return;
  AnswerSkill(req, w, registry->Get(req.Context(), req.Param("name")));
}

void Skills::HandlePutSkill(Request& req, ResponseWriter& w) const {
  // The decoded document is an owned string, not a view into the request body, and it is passed on
  // together with the name from the path. The registry compares the two: frontmatter naming "b"
  // sent to /skills/a is refused with 400.
  Result<std::string> document = DecodeRawMarkdown(req);
  if (!document.ok()) return response::ErrorFromStatus(req, w, 400, document.error());
  const skill::Registry* registry = Ready(req, w, registry_);
  if (!registry) return;
  AnswerSkill(req, w, registry->Save(req.Context(), req.Param("name"), *document));
}

void Skills::HandleResetSkill(Request& req, ResponseWriter& w) const {
  const skill::Registry* registry = Ready(req, w, registry_);
  if (!registry) return;
  AnswerSkill(req, w, registry->Reset(req.Context(), req.Param("name")));
}

void Skills::HandleDeleteSkill(Request& req, ResponseWriter& w) const {
  const skill::Registry* registry = Ready(req, w, registry_);
  if (!registry) return;
  Error err = registry->Delete(req.Context(), req.Param("name"));
  // An Error converts to true when it holds a failure, so the success answer is reached only with
  // an empty one.
  if (err) return WriteSkillError(req, w, err);
  response::OK(req, w, DeleteSkillResponse{.deleted = true});
}

void PiSkills::HandleListPiSkills(Request& req, ResponseWriter& w) const {
  // A null service is reported per request, which lets the routes be registered even when no
  // inventory is available.
  if (!skills_) {
    return response::Fail(req, w, 500, "internal error", Error("pi skill service is nil"));
  }
  Result<agentskill::ListResponse> list = skills_->List(req.Context());
  if (!list.ok()) return response::Fail(req, w, 500, "internal error", list.error());
  response::OK(req, w, *list);
}

void PiSkills::HandleGetPiSkill(Request& req, ResponseWriter& w) const {
  if (!skills_) {
    return response::Fail(req, w, 500, "internal error", Error("pi skill service is nil"));
  }
  Result<agentskill::Detail> detail = skills_->Get(req.Context(), req.Param("id"));
  if (!detail.ok()) {
    // The fixed message replaces the error's own text for an unknown id. The table is local to
    // this handler because no other one reports this kind.
    static const response::ErrorTable table(
        {{agentskill::ErrPiSkillNotFound(), {.status = 404, .message = "Pi Skill 不存在"}}});
    return table.Answer(req, w, detail.error());
  }
  response::OK(req, w, *detail);
}

}  // namespace pluvo::http::packs
