// Conversions between session ids, scope ids and the owner fields of a conversation.
#include "services/server/internal/service/generation/scope/scope_ids.h"

#include <gtest/gtest.h>

namespace pluvo::service::generation::scope {
namespace {

TEST(ScopeIDsTest, SessionAndScopeIDsConvertBothWays) {
  struct Case {
    const char* session;
    const char* scope;
  };
  // Each row converts session → scope and scope → session.
  const Case round_trips[] = {
      {"studio", "studio"},
      {"agent", "agent"},
      {"project-a1", "project-project-a1"},
  };
  for (const Case& c : round_trips) {
    SCOPED_TRACE(c.session);
    EXPECT_EQ(ScopeIDForSessionID(c.session), c.scope);
    EXPECT_EQ(SessionIDFromScopeID(c.scope), c.session);
  }
  EXPECT_EQ(ScopeIDForSessionID(""), "studio");
  EXPECT_EQ(ScopeIDForSessionID("  "), "studio");
  // A bare project id without the prefix names a workspace context.
  EXPECT_EQ(ScopeIDForSessionID(" a1 "), "a1");
  EXPECT_EQ(SessionIDFromScopeID(""), "studio");
  EXPECT_EQ(SessionIDFromScopeID("project-"), "");
  EXPECT_EQ(SessionIDFromScopeID("project-..."), "");
}

TEST(ScopeIDsTest, ProjectOfScopeAndRequest) {
  EXPECT_EQ(GenerationProjectIDFromScopeID(" project-a b "), "a-b");
  EXPECT_EQ(GenerationProjectIDFromScopeID("studio"), "");
  EXPECT_EQ(GenerationProjectIDForRequest(" p2 ", "project-a1"), "p2");
  EXPECT_EQ(GenerationProjectIDForRequest("", "project-a1"), "a1");
  EXPECT_EQ(GenerationProjectIDForRequest("", "agent"), "");
}

TEST(ScopeIDsTest, ConversationOwnerFromScope) {
  struct Case {
    const char* scope;
    const char* kind;
    std::optional<std::string> project;
    const char* context;
  };
  const Case cases[] = {
      {"", "workspace", std::nullopt, "studio"},
      {" agent ", "workspace", std::nullopt, "agent"},
      {"project-a1", "project", "a1", "studio"},
      // Nothing survives cleaning: a project row without a project, which the schema
      // refuses.
      {"project-", "project", std::nullopt, "studio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    repository::generationstore::GenerationConversationModel row;
    row.project_id = "stale";
    ApplyConversationOwner(&row, c.scope);
    EXPECT_EQ(row.scope_kind, c.kind);
    EXPECT_EQ(row.project_id, c.project);
    EXPECT_EQ(row.context, c.context);
  }
}

}  // namespace
}  // namespace pluvo::service::generation::scope
