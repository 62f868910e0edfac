// The canonical forms a confirmed plan and an agent's call are compared by: which differences
// they erase and which they keep.
#include "services/server/internal/mcpservers/generationtools/canonical.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pluvo::mcpservers::generationtools {
namespace {

using ::testing::ElementsAre;

// For inputs that are expected to encode; the result is unwrapped without looking at its error.
std::string Encoded(const GenerationMessageInput& in) { return CanonicalJSON(in).value(); }

// Runs one heavily padded message through the whole message path, so each kind of member shows its
// own rule: overwritten, trimmed, deduplicated or kept.
TEST(GenerationCanonicalTest, MessageInputsEraseBlanksRepeatsAndTheCallersProject) {
  GenerationMessageInput in;
  in.confirmation_selection_id = "card-1";
  in.kind = "  Video ";
  in.project_id = "other";
  in.prompt = "  a cat  ";
  // " a" and "a " are equal once trimmed, so the later one goes, and the empty entry goes as well.
  in.reference_asset_ids = {" a", "b", "a ", ""};
  in.reference_urls = {" https://x/1 ", "https://x/1"};
  // Three cases of the mention rule: no asset and an upper-case scheme is dropped, an asset keeps
  // the second despite its mention URL, and the third stays because it has no URL at all.
  in.reference_bindings = {{.url = "MENTION://doc/1"},
                           {.asset_id = " as1 ", .url = "mention://doc/2"},
                           {.label = " L "}};
  in.prompt_supplements = {{.reference_prompt = " p "}, {.reference_prompt = "p"}};
  // This context has no project and must take "p1", while the notification target below brings its
  // own and must keep it.
  in.document_context = GenerationDocumentContext{.document_id = " d1 ", .section_id = "s1"};
  in.notification_target = GenerationNotificationTarget{
      .kind = " doc ", .project_id = "mine", .section = {.prompt = " x "}};

  // The project argument is padded as well, so the "p1" checks below also cover trimming of the
  // resolved project.
  const GenerationMessageInput c = CanonicalMessageInput(" p1 ", in);
  EXPECT_EQ(c.confirmation_selection_id, "");
  EXPECT_EQ(c.kind, "Video") << "trimmed, letter case kept, so it never equals a confirmed video";
  EXPECT_EQ(c.project_id, "p1");
  EXPECT_EQ(c.prompt, "a cat");
  EXPECT_THAT(c.reference_asset_ids, ElementsAre("a", "b"));
  EXPECT_THAT(c.reference_urls, ElementsAre("https://x/1"));
  // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(c.reference_bindings.size(), 2u) << "a bare mention is no reference";
  EXPECT_EQ(c.reference_bindings[0].asset_id, "as1");
  EXPECT_EQ(c.reference_bindings[1].label, "L");
  ASSERT_EQ(c.prompt_supplements.size(), 2u) << "repeated supplements stay two entries";
  EXPECT_EQ(c.prompt_supplements[0].reference_prompt, "p");
  EXPECT_EQ(c.document_context->project_id, "p1");
  EXPECT_EQ(c.document_context->document_id, "d1");
  EXPECT_EQ(c.notification_target->project_id, "mine") << "its own project is kept";
  EXPECT_EQ(c.notification_target->kind, "doc");
  EXPECT_EQ(c.notification_target->section.prompt, "x");

  // With no kind given, the message falls back to "image".
  EXPECT_EQ(CanonicalMessageInput("p1", GenerationMessageInput{.prompt = "x"}).kind, "image");
}

// The two inputs differ in the order of their params, the key order inside "size", the padding of
// the route id and the confirmation id. None of these may reach the encoded bytes.
TEST(GenerationCanonicalTest, EqualMeaningEncodesToTheSameBytes) {
  GenerationMessageInput a{.kind = "image", .route_id = "r", .prompt = "a <cat> & dog"};
  a.params = {{"size", json::Parse(R"({"w":1,"h":2})").value()}, {"n", json::Parse("1").value()}};
  GenerationMessageInput b = a;
  b.params = {{"n", json::Parse("1").value()}, {"size", json::Parse(R"({"h":2,"w":1})").value()}};
  b.route_id = " r ";
  b.confirmation_selection_id = "card";
  const std::string left = Encoded(CanonicalMessageInput("p1", a));
  EXPECT_EQ(left, Encoded(CanonicalMessageInput("p1", b)));
  // Pins the exact text, not just equality of the two sides: keys inside params are sorted at both
  // levels, unset members are left out, and <, > and & are written as escapes. A change to any of
  // these would also change fingerprints computed over this text.
  EXPECT_EQ(left,
            R"({"kind":"image","projectId":"p1","routeId":"r","prompt":"a \u003ccat\u003e \u0026 )"
            R"(dog","params":{"n":1,"size":{"h":2,"w":1}}})");

  // The counterpart: one additional member with a value must change the encoding, or a different
  // model would pass as the same request.
  GenerationMessageInput with_model = a;
  with_model.model = "m";
  EXPECT_NE(left, Encoded(CanonicalMessageInput("p1", with_model)));
}

TEST(GenerationCanonicalTest, BatchItemsTakeTheBatchKindSessionAndScope) {
  GenerationBatchInput batch{.confirmation_selection_id = "c",
                             .kind = " video ",
                             .session_id = "s",
                             .project_id = "x",
                             .scope_id = "scope"};
  // The first item sets neither kind, session nor scope and inherits all three. The second has its
  // own kind and scope, which must win over "video" and "scope".
  batch.items.push_back({.id = " one ", .request = {.prompt = "a"}});
  batch.items.push_back(
      {.id = "two", .request = {.kind = "image", .scope_id = "own", .prompt = "b"}});
  const GenerationBatchInput c = CanonicalBatchInput(batch, "p1");
  EXPECT_EQ(c.confirmation_selection_id, "");
  EXPECT_EQ(c.kind, "video");
  EXPECT_EQ(c.project_id, "p1");
  EXPECT_EQ(c.items[0].id, "one");
  EXPECT_EQ(c.items[0].request.kind, "video");
  EXPECT_EQ(c.items[0].request.session_id, "s");
  EXPECT_EQ(c.items[0].request.scope_id, "scope");
  EXPECT_EQ(c.items[0].request.project_id, "p1");
  EXPECT_EQ(c.items[1].request.kind, "image");
  EXPECT_EQ(c.items[1].request.scope_id, "own");
}

// Each list holds one entry already, and the snapshot brings a repeat of it plus something new.
TEST(GenerationCanonicalTest, SnapshotsMergeAsOrderedUnions) {
  GenerationMessageInput in;
  in.reference_asset_ids = {"b"};
  in.reference_urls = {"u1"};
  in.reference_bindings = {{.kind = "k", .asset_id = "a1"}};
  // " k " with "a1" equals the existing binding once trimmed, and the mention has no asset, so of
  // three incoming bindings only "a2" is added.
  MergeReferenceSnapshot(&in, {.reference_asset_ids = {"a", "b", " "},
                               .reference_bindings = {{.kind = " k ", .asset_id = "a1"},
                                                      {.kind = "k", .asset_id = "a2"},
                                                      {.url = "mention://x"}},
                               .reference_urls = {"u1", "u2"}});
  // "b" stays in front although the snapshot lists "a" first: existing entries keep their place
  // and new ones follow.
  EXPECT_THAT(in.reference_asset_ids, ElementsAre("b", "a"));
  EXPECT_THAT(in.reference_urls, ElementsAre("u1", "u2"));
  ASSERT_EQ(in.reference_bindings.size(), 2u);
  EXPECT_EQ(in.reference_bindings[1].asset_id, "a2");
  // A null input is a no-op; reaching the end of the test without a crash is the check.
  MergeReferenceSnapshot(nullptr, {});
}

}  // namespace
}  // namespace pluvo::mcpservers::generationtools
