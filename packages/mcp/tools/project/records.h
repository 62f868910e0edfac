// The records of the project configuration and skill tools: the configuration answer, the
// category-defaults patch, and the skill request and answer with the skills that could have
// been loaded. Input keys without omit-empty are required in the tool's schema.
//
//   project::ProjectConfigPatchInput patch;
//   patch.overview.emplace().category_defaults = {{"character", "preset-a"}};
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/mcp/project_records.h"

namespace pluvo::mcp::tools::project {

using Descriptions = std::pair<std::string_view, std::string_view>;

// A tool that takes no arguments.
struct EmptyInput {
  static constexpr auto kJsonFields = std::make_tuple();
};

struct ProjectConfigToolOutput {
  std::string status;  // "ok" after a read, "applied" after an update
  std::string message;
  ProjectConfig config;
  using R = ProjectConfigToolOutput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("status", &R::status), json::Field("message", &R::message),
                      json::Field("config", &R::config));
};

// The category-defaults patch, shared with the project services.
using ProjectConfigPatchInput = ::pluvo::mcp::ProjectConfigPatchInput;

struct LoadSkillInput {
  std::string name;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("name", &LoadSkillInput::name));
  static constexpr std::array<Descriptions, 1> kJsonDescriptions = {{
      {"name", "要装载的 skill 名称。"},
  }};
};

// The short form of a skill the agent is shown.
struct SkillMeta {
  std::string name;
  std::string description;
  std::string source;
  std::string template_id;
  std::map<std::string, std::string> hint;
  using R = SkillMeta;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &R::name), json::Field("description", &R::description),
                      json::Field("source", &R::source, json::kOmitEmpty),
                      json::Field("templateId", &R::template_id, json::kOmitEmpty),
                      json::Field("hint", &R::hint, json::kOmitEmpty));
};

struct LoadSkillOutput {
  std::string name;                  // the stored name when found, the requested one otherwise
  std::string content;               // empty on failure
  std::vector<SkillMeta> available;  // on a not-found failure only
  using R = LoadSkillOutput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &R::name), json::Field("content", &R::content),
                      json::Field("available", &R::available, json::kOmitEmpty));
};

}  // namespace pluvo::mcp::tools::project
