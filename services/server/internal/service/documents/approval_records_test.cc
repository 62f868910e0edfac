// The conversions between approval rows, records and decisions.
#include "services/server/internal/service/documents/approval_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::documents {
namespace {

using ::testing::StartsWith;

// Follows one request through preparation and back from its row, checking which copies are trimmed
// and which keep their spaces.
TEST(ApprovalRecordsTest, ANewApprovalTrimsItsFieldsButKeepsTheRequest) {
  const DocumentToolApprovalRequest request{
      .id = "req-1", .name = " delete_document ", .document_id = " d1 ", .title = " T "};
  auto prepared =
      PrepareDocumentToolApprovalModel(" p 1 ", " approval-1 ", "2026-01-02T03:04:05.5Z", request);
  PLUVO_ASSERT_OK(prepared);
  // Project ids are cleaned rather than merely trimmed: the outer spaces go and the inner one
  // becomes a hyphen, so " p 1 " gives "p-1".
  EXPECT_EQ(prepared->record.project_id, "p-1");
  EXPECT_EQ(prepared->record.id, "approval-1");
  EXPECT_EQ(prepared->record.tool_name, "delete_document");
  EXPECT_EQ(prepared->record.document_id, "d1");
  EXPECT_EQ(prepared->record.status, "pending");
  EXPECT_EQ(prepared->record.created_at, "2026-01-02T03:04:05.5Z");
  // The unset session, run, version and summary leave no keys, while the spaces inside the given
  // values survive.
  EXPECT_EQ(prepared->row.request_json,
            R"({"id":"req-1","name":" delete_document ","documentId":" d1 ","title":" T "})");
  EXPECT_EQ(prepared->row.decision_payload_json, "");
  EXPECT_FALSE(prepared->row.decided_at.has_value());

  // Comparing encoded text checks the whole request at once. The time also has to survive being
  // parsed for the row and formatted again, with its fraction still ".5" and not padded.
  auto back = DocumentToolApprovalRecordFromModel(prepared->row);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(json::Marshal(back->request), json::Marshal(request));
  EXPECT_EQ(back->created_at, "2026-01-02T03:04:05.5Z");

  // A blank id must fail even though the request carries an id of its own, since "req-1" is not
  // used as a fallback.
  auto unnamed = PrepareDocumentToolApprovalModel("p1", "  ", "", request);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().Message(), "approval id is required");
}

TEST(ApprovalRecordsTest, DecisionsAreExactWordsAndPayloadsEncodeWhenGiven) {
  // Wrong case, a shortened word and empty text are all refused; there is no default decision.
  for (const char* word : {"Approved", "approve", "", "REJECTED"}) {
    auto refused = PrepareDocumentToolApprovalDecision("p1", "a1", word, std::nullopt, "");
    ASSERT_FALSE(refused.ok()) << word;
    EXPECT_EQ(refused.error().Message(), Sprintf("unsupported approval decision %q", word));
  }
  auto plain = PrepareDocumentToolApprovalDecision(" p1 ", " a1 ", " rejected ", std::nullopt, "");
  PLUVO_ASSERT_OK(plain);
  EXPECT_EQ(plain->decision, "rejected");
  EXPECT_EQ(plain->approval_id, "a1");
  EXPECT_EQ(plain->payload_json, "");
  // With no time given the current one is used, so the test can only check that it is filled in.
  EXPECT_FALSE(plain->decided_at.empty());

  // A given time is kept as text, and the payload is encoded with its config nested under its own
  // key.
  auto with_payload = PrepareDocumentToolApprovalDecision(
      "p1", "a1", "approved",
      DocumentToolApprovalDecisionPayload{
          .config = DocumentToolApprovalConfig{.prompt = "p", .save_source_material = true}},
      "2026-01-02T03:04:05Z");
  PLUVO_ASSERT_OK(with_payload);
  EXPECT_EQ(with_payload->payload_json, R"({"config":{"prompt":"p","saveSourceMaterial":true}})");
  EXPECT_EQ(with_payload->decided_at, "2026-01-02T03:04:05Z");
}

TEST(ApprovalRecordsTest, RowsThatDoNotDecodeGiveNoRecord) {
  repository::documents::DocumentToolApprovalModel row;
  row.id = "a1";
  row.status = "approved";
  // The unknown key must be ignored, so that rows holding more request keys than this struct has
  // remain readable.
  row.request_json = R"({"name":"x","futureKey":1})";
  row.decision_payload_json = "{}";
  auto lenient = DocumentToolApprovalRecordFromModel(row);
  PLUVO_ASSERT_OK(lenient);
  EXPECT_FALSE(lenient->decision_payload.has_value()) << "an empty payload is left out";
  EXPECT_EQ(lenient->decided_at, "");

  struct BadRow {
    std::string request_json;
    std::string payload_json;
    std::string prefix;
  };
  // The first row fails on its request. The other two leave the request empty so that decoding
  // reaches the payload, where "[1]" parses but is no object and "nul" does not parse; both give
  // the same prefix.
  for (const BadRow& bad :
       {BadRow{"{", "", "decoding document tool approval request: "},
        BadRow{"", "[1]", "decoding document tool approval decision payload: "},
        BadRow{"", "nul", "decoding document tool approval decision payload: "}}) {
    // The row is reused, so both columns are overwritten on each pass to keep one bad value from
    // affecting the next case.
    row.request_json = bad.request_json;
    row.decision_payload_json = bad.payload_json;
    auto decoded = DocumentToolApprovalRecordFromModel(row);
    ASSERT_FALSE(decoded.ok()) << bad.request_json << bad.payload_json;
    EXPECT_THAT(decoded.error().Message(), StartsWith(bad.prefix));
  }
}

}  // namespace
}  // namespace pluvo::service::documents
