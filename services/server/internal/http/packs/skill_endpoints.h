// Skills and PiSkills: the handlers of the skills that prompt packs carry, read and written
// as SKILL.md documents, and of the read-only inventory of the coding agent's local skill
// directories. Every answer goes through the shared envelope; the registry's kinds answer
// 400, 403, 409 or 404 with their text, anything else 500 "internal error".
//
//   Skills skills = NewSkills(registry, scopes);
//   api.Put("/skills/:name", [skills](auto& req, auto& w) { skills.HandlePutSkill(req, w); });
#pragma once

#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/agentskill/service.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/skill/registry.h"

namespace pluvo::http::packs {

class Skills {
 public:
  Skills(std::shared_ptr<const service::skill::Registry> registry,
         std::shared_ptr<const service::projectpackscope::Resolver> scopes)
      : registry_(std::move(registry)), scopes_(std::move(scopes)) {}

  // GET /skills?projectId=: the skills of the project's packs in effect, or of all packs.
  void HandleListSkills(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /skills: {name, content, packId}.
  void HandlePostSkill(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET /skills/:name.
  void HandleGetSkill(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // PUT /skills/:name: the SKILL.md text, or one JSON string holding it.
  void HandlePutSkill(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /skills/:name/reset.
  void HandleResetSkill(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // DELETE /skills/:name: {deleted: true}.
  void HandleDeleteSkill(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::skill::Registry> registry_;
  std::shared_ptr<const service::projectpackscope::Resolver> scopes_;
};

// What the pi-skill handlers need of the local skill inventory.
class PiSkillService {
 public:
  virtual ~PiSkillService() = default;
  virtual Result<service::agentskill::Detail> Get(const Context& ctx,
                                                  std::string_view id) const = 0;
  virtual Result<service::agentskill::ListResponse> List(const Context& ctx) const = 0;
};
std::shared_ptr<const PiSkillService> PiSkillServiceOver(
    std::shared_ptr<const service::agentskill::Service> skills);

class PiSkills {
 public:
  explicit PiSkills(std::shared_ptr<const PiSkillService> skills) : skills_(std::move(skills)) {}

  // GET /pi-skills.
  void HandleListPiSkills(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET /pi-skills/:id: 404 "Pi Skill 不存在" for ids that name no skill.
  void HandleGetPiSkill(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const PiSkillService> skills_;
};

[[nodiscard]] Skills NewSkills(std::shared_ptr<const service::skill::Registry> registry,
                               std::shared_ptr<const service::projectpackscope::Resolver> scopes);
[[nodiscard]] PiSkills NewPiSkills(std::shared_ptr<const PiSkillService> skills);

}  // namespace pluvo::http::packs
