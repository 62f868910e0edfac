/*
 * Checks that the document context is read from the environment field by field, and that absent
 * input gives empty strings, not an error.
 */
#include "services/server/internal/config/document_mcp_env.h"

#include <gtest/gtest.h>

#include <map>

#include "packages/base/testing/map_env.h"

namespace pluvo::config::documentmcp {
namespace {

using testsupport::MapLookup;

// The values all differ, so two swapped variables would show up. Blanks inside a value survive:
// only the outer ones are cut from the selection text.
TEST(DocumentConfigFromEnvVarsTest, ReadsEachVariableIntoItsOwnFieldTrimmed) {
  DocumentEnvConfig got = DocumentConfigFromEnvVars(MapLookup({
      {kEnvSessionID, " s1 "},
      {kEnvRunID, "\tr1\n"},
      {kEnvBridgeURL, "http://127.0.0.1:9/x"},
      {kEnvBridgeToken, " tok "},
      {kEnvRolePersona, "editor"},
      {kEnvAgentTag, "tag"},
      {kEnvActiveDocumentID, "doc-1"},
      {kEnvSelectionText, "  two words  "},
  }));
  EXPECT_EQ(got.session_id, "s1");
  EXPECT_EQ(got.run_id, "r1");
  EXPECT_EQ(got.bridge_url, "http://127.0.0.1:9/x");
  EXPECT_EQ(got.bridge_token, "tok");
  EXPECT_EQ(got.role_persona, "editor");
  EXPECT_EQ(got.agent_tag, "tag");
  EXPECT_EQ(got.active_document_id, "doc-1");
  EXPECT_EQ(got.selection_text, "two words");
}

TEST(DocumentConfigFromEnvVarsTest, MissingLookupOrVariablesGiveEmptyValues) {
  // The first lookup is itself empty; the second answers one variable with blanks only, which must
  // trim down to the same result as unset.
  for (const EnvLookup& lookup : {EnvLookup(), MapLookup({{kEnvRunID, "  "}})}) {
    DocumentEnvConfig got = DocumentConfigFromEnvVars(lookup);
    EXPECT_EQ(got.session_id, "");
    EXPECT_EQ(got.run_id, "");
    EXPECT_EQ(got.selection_text, "");
  }
}

}  // namespace
}  // namespace pluvo::config::documentmcp
