// The system prompt catalog: every fixed text the agents receive (system instructions, MCP
// server instructions, descriptions of material built at run time), for the diagnostics
// view. List checks what the loader gives and stamps each body with its size and digest.
//
//   Service catalog = NewService([](const Context& ctx) { return FromSystemPrompts(ctx); });
//   PLUVO_ASSIGN_OR_RETURN(std::vector<Entry> entries, catalog.List(ctx));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"

namespace pluvo::service::promptcatalog {

inline constexpr std::string_view kSectionAgentRule = "agent-rule";
inline constexpr std::string_view kSectionRelatedSource = "related-source";

struct Entry {
  std::string id;
  std::string title;
  std::string description;
  std::vector<std::string> agent_scopes;
  std::string section;
  std::vector<std::string> sources;
  std::string semantic_role;
  std::string transport;
  std::string condition;
  bool conditional = false;
  std::string view_hint;
  // Absent for entries that only describe material built at run time.
  std::optional<std::string> content;
  std::optional<int64_t> bytes;
  std::optional<std::string> digest;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Entry::id), json::Field("title", &Entry::title),
      json::Field("description", &Entry::description),
      json::Field("agentScopes", &Entry::agent_scopes), json::Field("section", &Entry::section),
      json::Field("sources", &Entry::sources), json::Field("semanticRole", &Entry::semantic_role),
      json::Field("transport", &Entry::transport), json::Field("condition", &Entry::condition),
      json::Field("conditional", &Entry::conditional), json::Field("viewHint", &Entry::view_hint),
      json::Field("content", &Entry::content), json::Field("bytes", &Entry::bytes),
      json::Field("digest", &Entry::digest));
};

using Loader = std::function<Result<std::vector<Entry>>(const Context& ctx)>;

class Service {
 public:
  explicit Service(Loader load) : load_(std::move(load)) {}

  // Loads afresh on every call; any bad entry fails the whole list.
  [[nodiscard]] Result<std::vector<Entry>> List(const Context& ctx) const;

 private:
  Loader load_;
};

[[nodiscard]] Service NewService(Loader load);

// The global and the project system instruction, in that order, as the agents receive them.
[[nodiscard]] Result<std::vector<Entry>> FromSystemPrompts(const Context& ctx);

}  // namespace pluvo::service::promptcatalog
