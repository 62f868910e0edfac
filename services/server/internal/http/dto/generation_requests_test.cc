// The bodies of the message and batch routes, which decode straight into the domain records.
#include <gtest/gtest.h>

#include <string>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/batch_bodies.h"
#include "services/server/internal/domain/generationrecords/message_records.h"

namespace pluvo::http::dto {
namespace {

namespace dg = domain::generationrecords;
using dg::GenerationBatchItemRequest;
using dg::GenerationBatchRequest;
using dg::GenerationMessageRequest;

// Every key of a message body with a value of its own, in the wire order, so a dropped
// field, a swapped pair or a misspelt key changes the bytes.
constexpr char kFullMessageBody[] =
    R"({"kind":"image","sessionId":"conv-1","projectId":"proj-1","documentId":"doc-1",)"
    R"("sectionId":"sec-1","sectionVersionId":"secver-1",)"
    R"("documentContext":{"projectId":"ctx-proj","documentId":"ctx-doc","sectionId":"ctx-sec"},)"
    R"("capabilityId":"cap-1","resourceType":"prop","skipDefaultSelection":true,)"
    R"("notificationTarget":{"kind":"section","projectId":"nt-proj","documentId":"nt-doc",)"
    R"("documentTitle":"nt-title","section":{"blockId":"nt-block","documentId":"nt-sdoc",)"
    R"("headingLevel":2,"headingOccurrence":3,"headingText":"nt-head","markdown":"nt-md",)"
    R"("plainText":"nt-plain","prompt":"nt-prompt"}},)"
    R"("routeId":"route-1","familyId":"family-1","versionId":"version-1","provider":"prov-1",)"
    R"("textPurpose":"purpose-1",)"
    R"("textContext":{"currentContent":"tc-cur","referencePrompt":"tc-ref","upstreamContent":"tc-up"},)"
    R"("model":"model-1","prompt":"prompt-1",)"
    R"("promptSupplements":[{"referenceId":"ps-id","referenceName":"ps-name","referencePrompt":"ps-prompt"}],)"
    R"("assetTitle":"title-1","referenceUrls":["https://example.com/u1.png","https://example.com/u2.png"],)"
    R"("referenceAssetIds":["ref-asset-1","ref-asset-2"],)"
    R"("referenceItems":[{"assetId":"item-asset","url":"https://example.com/item.png"}],)"
    R"("referenceBindings":[{"kind":"character","documentId":"rb-doc","blockId":"rb-block",)"
    R"("assetId":"rb-asset","label":"rb-label","url":"https://example.com/rb.png"}],)"
    R"("params":{"count":4,"size":{"h":9,"w":16}},)"
    R"("sourceRefs":[{"packageId":"pack-1","releaseId":"release-1"}]})";

// Decodes a body that is expected to be valid. It returns a value, so it has to use EXPECT: ASSERT
// needs a void function. After a failed decode the caller therefore goes on with whatever the
// request holds, and its own checks may fail as well.
GenerationMessageRequest DecodeMessage(const std::string& body) {
  GenerationMessageRequest request;
  Error err = json::UnmarshalComplete(body, &request);
  // An Error tests true when it holds a failure, so a good decode is the false case.
  EXPECT_FALSE(err) << err.Message();
  return request;
}

// Checks the fields that a client body must not be able to set. Both the full and the minimal
// message body go through it, and so do the items of a batch.
void ExpectServerFieldsEmpty(const GenerationMessageRequest& message) {
  EXPECT_EQ(message.batch_id, "");
  EXPECT_EQ(message.batch_item_id, "");
  // Zero is the unset index, so this check alone could not tell an unset index from that of a
  // first item.
  EXPECT_EQ(message.batch_index, 0);
  EXPECT_EQ(message.scope_id, "");
  EXPECT_EQ(message.project_name, "");
  EXPECT_EQ(message.resolved_system_instruction, "");
  EXPECT_EQ(message.resolved_text_context, "");
}

// Decodes the full body, writes it back and compares the bytes, then looks at single fields. The
// byte comparison also covers nested records that are not looked at one by one below, such as
// params and source_refs.
TEST(GenerationMessageRequestTest, EveryKeyReachesItsFieldAndIsWrittenBackInWireOrder) {
  const GenerationMessageRequest message = DecodeMessage(kFullMessageBody);
  Result<std::string> rewritten = json::MarshalChecked(message);
  PLUVO_ASSERT_OK(rewritten);
  EXPECT_EQ(*rewritten, kFullMessageBody);

  // A round trip cannot tell two swapped keys apart, so each plain key is checked against the
  // field it names.
  const struct {
    // A pointer to member lets one loop read a different field per row. The type admits
    // std::string members alone, so the lists, the switch and the nested records are checked after
    // the loop.
    std::string GenerationMessageRequest::*field;
    const char* value;
  } kPlainFields[] = {
      {&GenerationMessageRequest::kind, "image"},
      {&GenerationMessageRequest::conversation_id, "conv-1"},
      {&GenerationMessageRequest::project_id, "proj-1"},
      {&GenerationMessageRequest::document_id, "doc-1"},
      {&GenerationMessageRequest::section_id, "sec-1"},
      {&GenerationMessageRequest::source_section_version_id, "secver-1"},
      {&GenerationMessageRequest::capability_id, "cap-1"},
      {&GenerationMessageRequest::resource_type, "prop"},
      {&GenerationMessageRequest::route_id, "route-1"},
      {&GenerationMessageRequest::family_id, "family-1"},
      {&GenerationMessageRequest::version_id, "version-1"},
      {&GenerationMessageRequest::provider, "prov-1"},
      {&GenerationMessageRequest::text_purpose, "purpose-1"},
      {&GenerationMessageRequest::model, "model-1"},
      {&GenerationMessageRequest::prompt, "prompt-1"},
      {&GenerationMessageRequest::asset_title, "title-1"},
  };
  // With projectId and documentId swapped in the record, project_id would hold "doc-1" where its
  // row expects "proj-1".
  for (const auto& [field, value] : kPlainFields) EXPECT_EQ(message.*field, value);
  // The size is asserted before indexing, since an EXPECT would let the test run on into an
  // element that is not there.
  ASSERT_EQ(message.reference_urls.size(), 2u);
  EXPECT_EQ(message.reference_urls[1], "https://example.com/u2.png");
  ASSERT_EQ(message.reference_asset_ids.size(), 2u);
  EXPECT_EQ(message.reference_asset_ids[0], "ref-asset-1");
  ASSERT_EQ(message.reference_items.size(), 1u);
  EXPECT_EQ(message.reference_items[0].asset_id, "item-asset");
  // Even a body that uses all its keys leaves the server's fields alone.
  ExpectServerFieldsEmpty(message);
  EXPECT_TRUE(message.skip_default_selection);
  ASSERT_TRUE(message.notification_target.has_value());
  // The sample gives headingLevel 2 and headingOccurrence 3, so reading one for the other would
  // show here. The assertion above guards the dereference.
  EXPECT_EQ(message.notification_target->section.heading_occurrence, 3);
}

// Four keys are enough for a decode to succeed; a missing key is not an error at this level.
TEST(GenerationMessageRequestTest, MinimalBodyLeavesEverythingElseEmpty) {
  const GenerationMessageRequest message =
      DecodeMessage(R"({"kind":"video","routeId":"r","model":"m","prompt":"p"})");
  EXPECT_EQ(message.kind, "video");
  EXPECT_EQ(message.route_id, "r");
  EXPECT_EQ(message.model, "m");
  EXPECT_EQ(message.prompt, "p");
  ExpectServerFieldsEmpty(message);
  EXPECT_EQ(message.conversation_id, "");
  // An absent nested record stays a disengaged optional. That differs from an engaged one with
  // empty fields, which would mean the client had sent the object.
  EXPECT_FALSE(message.document_context.has_value());
  EXPECT_FALSE(message.notification_target.has_value());
  EXPECT_FALSE(message.text_context.has_value());
  EXPECT_FALSE(message.skip_default_selection);
  EXPECT_TRUE(message.reference_urls.empty());
  EXPECT_TRUE(message.reference_asset_ids.empty());
  EXPECT_TRUE(message.reference_items.empty());
  EXPECT_TRUE(message.reference_bindings.empty());
  EXPECT_TRUE(message.prompt_supplements.empty());
  EXPECT_TRUE(message.source_refs.empty());
  EXPECT_TRUE(message.params.empty());
}

// Pins which keys survive when their values are empty. Seven remain: four strings, two lists and
// the params map.
TEST(GenerationMessageRequestTest, EmptyRecordWritesOnlyTheKeysThatAreNeverLeftOut) {
  Result<std::string> body = json::MarshalChecked(GenerationMessageRequest{});
  PLUVO_ASSERT_OK(body);
  // Empty lists are written as [] and the empty map as {}, not as null, unlike the task record's
  // wire form.
  EXPECT_EQ(*body, R"({"kind":"","routeId":"","model":"","prompt":"","referenceUrls":[],)"
                   R"("referenceAssetIds":[],"params":{}})");
}

// A client that sends one of these keys gets a decode error rather than having the key quietly
// ignored.
TEST(GenerationMessageRequestTest, KeysTheServerFillsAreRefused) {
  for (const char* key : {"scopeId", "batchId", "batchItemId", "batchIndex", "projectName",
                          "resolvedSystemInstruction", "resolvedTextContext", "ownerAccountId"}) {
    // Names the key in a failure message, as the assertion below reads the same on each pass of
    // the loop.
    SCOPED_TRACE(key);
    GenerationMessageRequest request;
    // For the first key the body is {"kind":"image","scopeId":"x"}, so apart from the key under
    // test it holds nothing but a valid kind.
    const std::string body = std::string(R"({"kind":"image",")") + key + R"(":"x"})";
    EXPECT_TRUE(json::UnmarshalComplete(body, &request));
  }
}

// Uses two uneven items to show that decoding neither fills an item from its batch nor mixes up
// the items: the first has an id and a kind but no session, the second a session but no id or
// kind.
TEST(GenerationBatchRequestTest, BatchAndItemsKeepTheirOwnFieldsInOrder) {
  GenerationBatchRequest batch;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(
      R"({"kind":"image","sessionId":"batch-conv","conversationTitle":"batch-title",)"
      R"("projectId":"batch-proj","scopeId":"batch-scope","items":[)"
      R"({"id":"shot-1","request":{"kind":"video","routeId":"r1","prompt":"first"}},)"
      R"({"request":{"routeId":"r2","prompt":"second","sessionId":"item-conv"}}]})",
      &batch));
  EXPECT_EQ(batch.kind, "image");
  EXPECT_EQ(batch.conversation_id, "batch-conv");
  EXPECT_EQ(batch.conversation_title, "batch-title");
  EXPECT_EQ(batch.project_id, "batch-proj");
  EXPECT_EQ(batch.scope_id, "batch-scope");
  // Later lines index both items, so a wrong count has to end the test here.
  ASSERT_EQ(batch.items.size(), 2u);

  EXPECT_EQ(batch.items[0].id, "shot-1");
  EXPECT_EQ(batch.items[0].request.kind, "video");
  EXPECT_EQ(batch.items[0].request.route_id, "r1");
  EXPECT_EQ(batch.items[0].request.prompt, "first");
  // The batch's conversation and project are not pushed into its items here.
  EXPECT_EQ(batch.items[0].request.conversation_id, "");
  // The batch names "batch-proj", yet the item that gave no project keeps an empty one.
  EXPECT_EQ(batch.items[0].request.project_id, "");
  // No id is made up for an item that came without one.
  EXPECT_EQ(batch.items[1].id, "");
  // The batch kind "image" is not inherited either; an item without a kind stays without one after
  // decoding.
  EXPECT_EQ(batch.items[1].request.kind, "");
  EXPECT_EQ(batch.items[1].request.route_id, "r2");
  // An item's own session stands beside the batch's "batch-conv" and is not overwritten by it.
  EXPECT_EQ(batch.items[1].request.conversation_id, "item-conv");
  for (const GenerationBatchItemRequest& item : batch.items) {
    // The preflight error is the server's to set, so a freshly decoded item has none.
    EXPECT_EQ(item.preflight_error, "");
    ExpectServerFieldsEmpty(item.request);
  }
}

// A missing item list decodes to an empty one without an error, so a caller that needs items has
// to check for that itself.
TEST(GenerationBatchRequestTest, MissingItemsStayEmptyAndEmptyKeysAreLeftOut) {
  GenerationBatchRequest batch;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(R"({"kind":"image"})", &batch));
  EXPECT_TRUE(batch.items.empty());

  Result<std::string> body = json::MarshalChecked(GenerationBatchRequest{});
  PLUVO_ASSERT_OK(body);
  // The items key is written even when empty, while the five string keys of the batch disappear.
  EXPECT_EQ(*body, R"({"items":[]})");
  body = json::MarshalChecked(GenerationBatchItemRequest{});
  PLUVO_ASSERT_OK(body);
  // With the empty id left out, the item opens with its request. Comparing just the start is
  // enough, as the bytes of an empty message are pinned by a test above.
  EXPECT_TRUE(body->starts_with(R"({"request":{"kind":"")")) << *body;
}

}  // namespace
}  // namespace pluvo::http::dto
