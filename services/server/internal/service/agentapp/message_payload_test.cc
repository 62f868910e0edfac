// The message receipt keeps the JSON a message was admitted with; a change of any key, its
// order or its omission rule would make stored receipts read differently.
#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/agentapp/application_internal.h"

namespace pluvo::service::agentapp {
namespace {

using agentcontracts::AgentMessageRequest;

// Builds a request whose encoding exercises the nested objects and lists. Three fields carry "not
// on the wire" as a marker: if one were ever encoded, the exact text comparison below would show
// it. reasoning keeps its default and so appears as an empty object.
AgentMessageRequest EveryField() {
  AgentMessageRequest r{
      .client_request_id = "c1",
      .message_id = "not on the wire",
      .session_id = "s1",
      .project_id = "p1",
      .prompt = "write",
      .display_prompt = "shown",
      .agent_tag = "not on the wire",
      .anchor_text = "anchor",
      .document = agentcontracts::AgentDocumentContext{.id = "d0", .title = "T0", .content = "C0"},
      .selection_text = "sel",
      .model = {.config_id = "model", .source = "user", .value = "m"},
      .permission = {.value = "ask"}};
  // A list entry rather than a plain string, so the test also covers leaving out a whole list.
  r.resolved_attachments.push_back({.id = "not on the wire"});
  r.documents.push_back({.id = "d1",
                         .title = "T1",
                         .content = "C1",
                         .category = "cat",
                         .parent_id = "par",
                         .sort_order = 2,
                         .version = 3});
  r.attachments.push_back({.id = "a1"});
  // The two references show the omission rules of one type from both sides. The section has no
  // asset keys in its output, while the asset still writes documentId and title as empty strings.
  r.references.push_back({.kind = "section", .document_id = "d1", .block_id = "b1", .title = "T"});
  r.references.push_back({.kind = "asset",
                          .asset_id = "x",
                          .asset_kind = "image",
                          .mime_type = "image/png",
                          .category = "c",
                          .url = "u"});
  r.prompt_pack_entries.push_back(
      {.entry_id = "e1", .kind = "skill", .pack_id = "pk", .slug = "sl", .title = "Ti"});
  r.target = agentcontracts::AgentDocumentTarget{
      .write_mode = "edit_source", .document_id = "d1", .section_id = "s1", .version = 4};
  return r;
}

// Compares the encoding as exact text, because key order and omitted keys matter and a comparison
// of parsed values would miss them.
TEST(MessagePayloadTest, WritesTheReceiptFormAndReadsItBack) {
  // The bare case pins the keys that are written even when empty: sessionId, prompt, model,
  // reasoning and permission. The other empty fields leave no key at all.
  struct Case {
    std::string name;
    AgentMessageRequest request;
    std::string want;
  } cases[] = {
      {"bare",
       {.session_id = "s", .prompt = ""},
       R"({"sessionId":"s","prompt":"","model":{},"reasoning":{},"permission":{}})"},
      {"every field", EveryField(),
       R"({"clientRequestId":"c1","sessionId":"s1","projectId":"p1","prompt":"write",)"
       R"("displayPrompt":"shown","anchorText":"anchor",)"
       R"("document":{"id":"d0","title":"T0","content":"C0"},)"
       R"("documents":[{"id":"d1","title":"T1","content":"C1","category":"cat",)"
       R"("parentId":"par","sortOrder":2,"version":3}],)"
       R"("attachments":[{"id":"a1"}],)"
       R"("references":[{"kind":"section","documentId":"d1","blockId":"b1","title":"T"},)"
       R"({"kind":"asset","documentId":"","assetId":"x","assetKind":"image",)"
       R"("mimeType":"image/png","title":"","category":"c","url":"u"}],)"
       R"("promptPackEntries":[{"entryId":"e1","kind":"skill","packId":"pk","slug":"sl",)"
       R"("title":"Ti"}],)"
       R"("target":{"writeMode":"edit_source","documentId":"d1","sectionId":"s1","version":4},)"
       R"("selectionText":"sel","model":{"configId":"model","source":"user","value":"m"},)"
       R"("reasoning":{},"permission":{"value":"ask"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PLUVO_ASSERT_OK_AND_ASSIGN(std::string encoded, internal::EncodeMessagePayload(c.request));
    EXPECT_EQ(encoded, c.want);
    PLUVO_ASSERT_OK_AND_ASSIGN(AgentMessageRequest decoded,
                               internal::DecodeMessagePayload(encoded));
    // The marked fields were set in EveryField, so their being empty here shows that they were
    // dropped on the way.
    EXPECT_TRUE(decoded.message_id.empty());
    EXPECT_TRUE(decoded.agent_tag.empty());
    EXPECT_TRUE(decoded.resolved_attachments.empty());
    // Encoding the decoded request again must give the same text, which proves that no field on
    // the wire was lost in reading without comparing the structs member by member.
    EXPECT_EQ(internal::EncodeMessagePayload(decoded).value(), c.want);
  }
}

// Strictness has to hold inside nested objects and list elements too, not just for the outer
// object.
TEST(MessagePayloadTest, RefusesUnknownKeysAtEveryDepth) {
  // Each tail completes an object that already has its sessionId and prompt. The first puts the
  // extra key at the top level, the others one object deeper. The promptPackEntries tail is two
  // adjacent literals that join into one string.
  const std::string tails[] = {
      R"("extra":1)",
      R"("target":{"writeMode":"w","documentId":"d","extra":1})",
      R"("documents":[{"id":"d","title":"t","content":"","extra":1}])",
      R"("attachments":[{"id":"a","extra":1}])",
      R"("references":[{"kind":"k","documentId":"d","title":"t","extra":1}])",
      R"("promptPackEntries":[{"entryId":"e","kind":"k","packId":"p","slug":"s","title":"t",)"
      R"("extra":1}])",
      R"("model":{"extra":1})",
  };
  for (const std::string& tail : tails) {
    SCOPED_TRACE(tail);
    EXPECT_FALSE(
        internal::DecodeMessagePayload(R"({"sessionId":"s","prompt":"",)" + tail + "}").ok());
  }
}

}  // namespace
}  // namespace pluvo::service::agentapp
