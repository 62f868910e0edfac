// The operation log records, the version conflict and the workspace answers.
#include <gtest/gtest.h>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/documentrecords/operation_log.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"
#include "services/server/internal/service/documentrecords/workspace_state.h"

namespace pluvo::service::documentrecords {
namespace {

using repository::projects::DocumentOperationLogModel;

// Only the JSON text is set, as the expectations below rest on the decoded record alone.
DocumentOperationLogModel LogRow(std::string json) {
  DocumentOperationLogModel row;
  row.record_json = std::move(json);
  return row;
}

TEST(DocumentOperationLogTest, DecodesRowsInOrder) {
  // The first row carries a key the record doesn't know, which must not fail the decoding. The
  // second has just two keys, and the missing ones must not fail it either.
  auto records = DocumentOperationLogRecordsFromModels({
      LogRow(R"({"id":"op1","documentId":"d1","operations":[{"op":"replace","path":"/a"}],)"
             R"("summary":"s","source":"agent","createdAt":"t1","before":{"title":"A",)"
             R"("content":"x","comments":[]},"after":{"title":"B","content":"y","comments":[]},)"
             R"("futureKey":true})"),
      LogRow(R"({"id":"op2","undoneAt":"t3"})"),
  });
  PLUVO_ASSERT_OK(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].id, "op1");
  EXPECT_EQ((*records)[0].before.title, "A");
  EXPECT_EQ((*records)[0].after.content, "y");
  ASSERT_EQ((*records)[0].operations.size(), 1u);
  // The operations are compared as JSON, which shows that they come through the decoding
  // unchanged.
  EXPECT_EQ(*json::MarshalChecked((*records)[0].operations), R"([{"op":"replace","path":"/a"}])");
  EXPECT_EQ((*records)[1].undone_at, "t3");

  // One unreadable row fails the whole call, so the good row before it isn't returned as a partial
  // list.
  auto failed = DocumentOperationLogRecordsFromModels(
      {LogRow(R"({"id":"ok"})"), LogRow("{not json"), LogRow("{")});
  ASSERT_FALSE(failed.ok());
  // Only the prefix is fixed; the rest of the message is the decoder's own.
  EXPECT_TRUE(strings::HasPrefix(failed.error().Message(), "decoding operation log record: "))
      << failed.error().Message();
  EXPECT_TRUE(DocumentOperationLogRecordsFromModels({})->empty());
}

TEST(WorkspaceVersionConflictTest, CarriesTheVersions) {
  // The expected version comes before the current one. Both are integers, so swapping them would
  // compile and just turn the message round.
  Error conflict = NewWorkspaceVersionConflictError("d1", 3, 5);
  EXPECT_EQ(conflict.Message(),
            "document d1 was modified by another agent (expected version 3, current 5); re-read "
            "before retrying");
  EXPECT_EQ(conflict.Kind(), ErrorKind::kConflict);
  // Wrapping with %w keeps the original error reachable, so the check and the typed details work
  // on the wrapped error as well.
  Error wrapped = Errorf("saving: %w", conflict);
  EXPECT_TRUE(IsWorkspaceVersionConflict(wrapped));
  const WorkspaceVersionConflictError* details = As<WorkspaceVersionConflictError>(wrapped);
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->document_id, "d1");
  EXPECT_EQ(details->expected, 3);
  EXPECT_EQ(details->current, 5);
  // The wording isn't what counts: a plain error with similar text carries no conflict details and
  // isn't recognised.
  EXPECT_FALSE(IsWorkspaceVersionConflict(Error("document d1 was modified")));
  EXPECT_FALSE(IsWorkspaceVersionConflict(Error()));
}

TEST(WorkspaceStateTest, DocumentsAnswerLeavesOutTheLog) {
  WorkspaceStateResponse state;
  state.document_write_enabled = true;
  state.workspace_dir = "/w";
  state.project_id = "p1";
  // The log gets entries too, so the answer is built from a state that really has something to
  // leave out.
  state.documents.resize(2);
  state.folders.resize(1);
  state.assets.resize(1);
  state.operation_log.resize(3);
  WorkspaceDocumentsResponse docs = WorkspaceDocumentsFromState(state);
  EXPECT_TRUE(docs.document_write_enabled);
  EXPECT_EQ(docs.workspace_dir, "/w");
  EXPECT_EQ(docs.project_id, "p1");
  EXPECT_EQ(docs.documents.size(), 2u);
  EXPECT_EQ(docs.folders.size(), 1u);
  EXPECT_EQ(docs.assets.size(), 1u);

  WorkspaceStateResponse empty;
  // Documents and log are written as empty lists, while an empty project id, folders and assets
  // have no key at all.
  EXPECT_EQ(*json::MarshalChecked(empty),
            R"({"documentWriteEnabled":false,"workspaceDir":"","documents":[],"operationLog":[]})");
  EXPECT_EQ(*json::MarshalChecked(WorkspaceDocumentsFromState(empty)),
            R"({"documentWriteEnabled":false,"workspaceDir":"","documents":[]})");
}

}  // namespace
}  // namespace pluvo::service::documentrecords
