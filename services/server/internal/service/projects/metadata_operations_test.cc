// Idempotent creation and renaming by operation id on a real workspace and registry:
// replays, refusals of reused ids, stale versions, and retries that finish what an
// interrupted attempt left behind.
#include "services/server/internal/service/projects/metadata_operations.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/projects/metadata_test_support.h"
#include "services/server/internal/service/projects/project_operation_record.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::WorkspaceProjectModel;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Fixture for tests that call the operations directly and then look at the row, the manifest and
// the record file. The helpers named Must expect success and hand back the plain value.
class MetadataWriteTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or fatal failure in the base returns only from the base's SetUp, so this one has to
    // stop by itself before it uses a core that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    metadata_ = std::make_unique<ProjectMetadataOperations>(core_);
  }

  // The expectation is not fatal: on an error the test is marked failed and goes on with an empty
  // output, since dereferencing the failed result would not be valid.
  ProjectMutationOutput MustCreate(const ProjectCreateInput& input) {
    Result<ProjectMutationOutput> out = metadata_->CreateProjectMetadata(ctx_, input);
    PLUVO_EXPECT_OK(out);
    return out.ok() ? *out : ProjectMutationOutput{};
  }

  ProjectMutationOutput MustUpdate(const ProjectUpdateInput& input) {
    Result<ProjectMutationOutput> out = metadata_->UpdateProjectMetadata(ctx_, input);
    PLUVO_EXPECT_OK(out);
    return out.ok() ? *out : ProjectMutationOutput{};
  }

  // Reads through the public method, so the summary carries a current version token that can be
  // passed straight to an update.
  ProjectSummary MustGet(const std::string& id) {
    Result<ProjectSummary> s = metadata_->GetProjectMetadata(ctx_, id);
    PLUVO_EXPECT_OK(s);
    return s.ok() ? *s : ProjectSummary{};
  }

  // Builds the path from the same key digest the operations use. The default empty account fits
  // metadata_, which was not narrowed with ForAccount.
  std::string RecordPath(const std::string& operation_id, const std::string& account = "") {
    return ProjectOperationPath(workspace_, ProjectOperationKeyDigest(account, operation_id));
  }

  // Parses the file directly and not through ReadProjectOperation, which would also compare a
  // request digest.
  ProjectMetadataOperation ReadRecord(const std::string& path) {
    ProjectMetadataOperation record;
    Error err = json::UnmarshalComplete(Slurp(path), &record);
    PLUVO_EXPECT_OK(err);
    return record;
  }

  ProjectManifestFile Manifest(const std::string& project_dir) {
    Result<ProjectManifestFile> m = ReadProjectManifestFile(project_dir + "/project.media.json");
    PLUVO_EXPECT_OK(m);
    return m.ok() ? *m : ProjectManifestFile{};
  }

  // A writable project made by the metadata creation itself.
  ProjectSummary Created(const std::string& name = "夜市") {
    // Yields make-1, make-2 and so on within one test, so these creations do not collide with the
    // ids the tests spell out, such as op-1 or r1.
    const std::string operation_id = "make-" + std::to_string(++created_);
    return MustCreate({.name = name, .description = "短剧", .operation_id = operation_id}).project;
  }

  std::unique_ptr<ProjectMetadataOperations> metadata_;
  int created_ = 0;
};

TEST_P(MetadataWriteTest, RepeatedCreationReplaysWithoutSecondDirectory) {
  // The blanks around both texts separate two rules: the stored values are trimmed, while the
  // request digest is taken with the blanks in place.
  const ProjectCreateInput input{
      .name = "  夜市  ", .description = " 短剧 ", .operation_id = "op-1"};
  ProjectMutationOutput first = MustCreate(input);
  EXPECT_FALSE(first.replayed);
  EXPECT_EQ(first.operation_id, "op-1");
  // The id comes from the digest of the operation key.
  EXPECT_EQ(first.project.id, "project-420c7eb0f00cfe702f9d8d758a221f92");
  EXPECT_EQ(first.project.name, "夜市");
  EXPECT_EQ(first.project.description, "短剧");
  EXPECT_EQ(first.project.storage_mode, "document-db-v1");
  EXPECT_FALSE(first.project.read_only);
  EXPECT_EQ(first.project.status, "active");
  // Both times come from the single time in the operation record, so they are equal and not merely
  // close.
  EXPECT_EQ(first.project.created_at, first.project.updated_at);

  const std::string dir = ProjectsDir() + "/" + first.project.id;
  EXPECT_EQ(Manifest(dir).project_id, first.project.id);
  // The pending marker must be gone once the creation is done; it exists only between making the
  // directory and the final step.
  EXPECT_FALSE(Exists(dir + "/.quorvel-pluvo/project-create-pending"));
  const WorkspaceProjectModel row = Row(first.project.id);
  EXPECT_EQ(row.category, "agent");
  EXPECT_EQ(row.project_dir, dir);
  EXPECT_EQ(row.relative_dir, "projects/" + first.project.id);

  const std::string record_path = RecordPath("op-1");
  EXPECT_EQ(Mode(record_path), 0600u);
  EXPECT_EQ(Mode(workspace_ + "/.quorvel-pluvo/project-operations"), 0700u);
  // The record is the evidence that both progress flags reached the disk and not just the copy in
  // memory.
  const ProjectMetadataOperation record = ReadRecord(record_path);
  EXPECT_TRUE(record.ready);
  EXPECT_TRUE(record.done);
  // The digest covers the untrimmed input, yet the name next to it is the trimmed one. A retry is
  // recognised by the first and carried out with the second.
  EXPECT_EQ(record.digest, ProjectMetadataDigest(input));
  EXPECT_EQ(record.name, "夜市");

  ProjectMutationOutput again = MustCreate(input);
  EXPECT_TRUE(again.replayed);
  // The replay builds its summary from the row again, so equality shows that the second call
  // changed nothing in it.
  EXPECT_EQ(again.project, first.project);
  // Compares the complete directory listing, so a second project directory under any name would
  // fail the test.
  EXPECT_EQ(Entries(ProjectsDir()), std::vector<std::string>{first.project.id});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_P(MetadataWriteTest, ConcurrentRetriesCreateOneProject) {
  const ProjectCreateInput input{.name = "夜市", .operation_id = "op-1"};
  constexpr int kCallers = 6;
  // Each slot starts as an error, so a caller that did not run shows up as a failure below.
  std::vector<Result<ProjectMutationOutput>> results(kCallers, Error("not run"));
  {
    // The inner scope ends the lifetime of the threads: a jthread joins in its destructor, so
    // results is complete before it is read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // The index is captured by value because the loop variable moves on while the thread runs.
      // Each thread writes its own element, so the vector needs no lock.
      callers.emplace_back([&, i] { results[i] = metadata_->CreateProjectMetadata(ctx_, input); });
    }
  }
  // Which caller wins is open, so the test counts: of six results one is the original and five are
  // replays of the same project.
  int first = 0;
  for (const Result<ProjectMutationOutput>& r : results) {
    PLUVO_ASSERT_OK(r);
    if (!r->replayed) ++first;
    EXPECT_EQ(r->project.id, results[0]->project.id);
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(Entries(ProjectsDir()).size(), 1u);
}

TEST_P(MetadataWriteTest, ReusedOperationIDWithOtherParametersIsRefused) {
  MustCreate({.name = "夜市", .operation_id = "op-1"});
  // All reuse op-1 and differ from the recorded request in one text, which is enough to change the
  // digest.
  const std::vector<ProjectCreateInput> others = {
      {.name = "别的", .operation_id = "op-1"},
      {.name = "夜市", .description = "多了简介", .operation_id = "op-1"},
      // The digest is of the request as received, so blanks count.
      {.name = "夜市 ", .operation_id = "op-1"},
  };
  for (const ProjectCreateInput& input : others) {
    Result<ProjectMutationOutput> out = metadata_->CreateProjectMetadata(ctx_, input);
    ASSERT_FALSE(out.ok()) << input.name;
    EXPECT_TRUE(Is(out.error(), ErrProjectMetadataChanged)) << out.error().Message();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 1);

  // A rename's operation id is another operation's key as well.
  const ProjectSummary s = Created("甲");
  // The key digest is made from account and operation id without the kind of operation, so this
  // update finds the record of the creation. The version passed is current, which leaves the
  // reused id as the reason for the refusal.
  Result<ProjectMutationOutput> out = metadata_->UpdateProjectMetadata(
      ctx_,
      {.project_id = s.id, .expected_version = s.version, .name = "乙", .operation_id = "op-1"});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), ErrProjectMetadataChanged));
}

TEST_P(MetadataWriteTest, SameOperationIDOfTwoAccountsCreatesTwoProjects) {
  const ProjectCreateInput input{.name = "夜市", .operation_id = "op-1"};
  ProjectMetadataOperations a = metadata_->ForAccount("acct-a");
  ProjectMetadataOperations b = metadata_->ForAccount("acct-b");
  // Both calls share input and workspace, so the account is the one thing that can keep their
  // records and ids apart.
  Result<ProjectMutationOutput> in_a = a.CreateProjectMetadata(ctx_, input);
  Result<ProjectMutationOutput> in_b = b.CreateProjectMetadata(ctx_, input);
  PLUVO_ASSERT_OK(in_a);
  PLUVO_ASSERT_OK(in_b);
  EXPECT_EQ(in_a->project.id, "project-276148a12f3962006a3b450856256204");
  EXPECT_NE(in_a->project.id, in_b->project.id);
  // Had the second account found the first one's record, the call would report a replay or return
  // the other project.
  EXPECT_FALSE(in_b->replayed);
  EXPECT_EQ(Row(in_a->project.id).owner_account_id, "acct-a");
  EXPECT_TRUE(Exists(RecordPath("op-1", "acct-a")));
  // Each account sees only its own project.
  EXPECT_TRUE(Is(a.GetProjectMetadata(ctx_, in_b->project.id).error(), sqldb::ErrRecordNotFound()));
}

TEST_P(MetadataWriteTest, RetryFinishesCreationInterruptedAfterLayout) {
  const ProjectCreateInput input{.name = "夜市", .operation_id = "op-1"};
  // The insert of the row is the step after the layout, so the failure leaves a complete
  // directory, a ready record and no row.
  InjectFault("projects", "INSERT");
  Result<ProjectMutationOutput> failed = metadata_->CreateProjectMetadata(ctx_, input);
  ASSERT_FALSE(failed.ok());
  DropFaults();

  const ProjectMetadataOperation record = ReadRecord(RecordPath("op-1"));
  EXPECT_TRUE(record.ready);
  EXPECT_FALSE(record.done);
  const std::string dir = ProjectsDir() + "/" + record.project_id;
  EXPECT_EQ(Mode(dir), 0700u);
  // The marker holds the digest of the request that was creating the directory.
  EXPECT_EQ(Slurp(dir + "/.quorvel-pluvo/project-create-pending"), record.digest);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 0);

  ProjectMutationOutput retried = MustCreate(input);
  // Counts as replayed because a record was found, even though this call did the registration.
  EXPECT_TRUE(retried.replayed);
  EXPECT_EQ(retried.project.id, record.project_id);
  // The retry uses the recorded time. A fresh clock reading would give the project a different
  // update time than its record.
  EXPECT_EQ(retried.project.updated_at, record.updated_at);
  EXPECT_FALSE(Exists(dir + "/.quorvel-pluvo/project-create-pending"));
  // The flag is read back from the file, since the done state has to outlive the call.
  EXPECT_TRUE(ReadRecord(RecordPath("op-1")).done);
}

TEST_P(MetadataWriteTest, RetryRefusesDirectoryOfAnotherProject) {
  const ProjectCreateInput input{.name = "夜市", .operation_id = "op-1"};
  // Same starting point as an interrupted creation: the record is ready, so the retry checks the
  // manifest where a first attempt would write it.
  InjectFault("projects", "INSERT");
  ASSERT_FALSE(metadata_->CreateProjectMetadata(ctx_, input).ok());
  DropFaults();
  const ProjectMetadataOperation record = ReadRecord(RecordPath("op-1"));
  const std::string manifest = ProjectsDir() + "/" + record.project_id + "/project.media.json";
  // A well-formed manifest with a foreign project id, so it is the comparison of ids that refuses
  // and not the reading of the file.
  WriteText(manifest, R"({"schemaVersion":2,"projectId":"someone-else","name":"x"})");

  Result<ProjectMutationOutput> out = metadata_->CreateProjectMetadata(ctx_, input);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), ErrProjectMetadataChanged)) << out.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 0);
}

TEST_P(MetadataWriteTest, CreationRefusesTakenIDAndBrokenRecords) {
  const std::string taken = "project-420c7eb0f00cfe702f9d8d758a221f92";  // the id of "op-1"
  // A row with the derived id but no operation record: the project was not made by this operation,
  // so it must not be adopted.
  PutRow(taken, "已有");
  Result<ProjectMutationOutput> out =
      metadata_->CreateProjectMetadata(ctx_, {.name = "夜市", .operation_id = "op-1"});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), ErrProjectMetadataChanged));
  // The check for a taken id runs before the record is written. A record left here would make the
  // next attempt take the foreign row for its own.
  EXPECT_FALSE(Exists(RecordPath("op-1")));
  EXPECT_EQ(Row(taken).name, "已有");

  // Records that fail the check; a file that is no record at all is a read failure.
  const ProjectCreateInput input{.name = "夜市", .operation_id = "op-2"};
  const std::string digest = ProjectMetadataDigest(input);
  // The valid tail shared by the JSON cases, so that a case differs from a good record only in its
  // schema version, project id or time.
  const std::string ok_rest = R"(,"name":"n","description":"","ready":false,"done":false})";
  struct Case {
    std::string name;
    std::string text;
    // True when the record can be parsed but is refused as a conflict, false when it cannot be
    // read at all.
    bool changed;
  };
  const std::vector<Case> cases = {
      {"schema 2",
       R"({"schemaVersion":2,"digest":")" + digest +
           R"(","projectId":"project-x","updatedAt":"2024-05-01T00:00:00Z")" + ok_rest,
       true},
      {"bad id",
       R"({"schemaVersion":1,"digest":")" + digest +
           R"(","projectId":"../x","updatedAt":"2024-05-01T00:00:00Z")" + ok_rest,
       true},
      {"no time",
       R"({"schemaVersion":1,"digest":")" + digest + R"(","projectId":"project-x","updatedAt":"")" +
           ok_rest,
       true},
      {"not json", "{", false},
  };
  for (const Case& c : cases) {
    // Every round replaces the same record file, so the cases are independent of their order.
    WriteText(RecordPath("op-2"), c.text);
    Result<ProjectMutationOutput> got = metadata_->CreateProjectMetadata(ctx_, input);
    ASSERT_FALSE(got.ok()) << c.name;
    // Compares both ways: the unreadable file must not be reported as a conflict, and the other
    // cases must be.
    EXPECT_EQ(Is(got.error(), ErrProjectMetadataChanged), c.changed)
        << c.name << ": " << got.error().Message();
    EXPECT_EQ(Slurp(RecordPath("op-2")), c.text) << c.name << " must not be overwritten";
  }
  // The one row is the one put in at the start; none of the broken records led to a project.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_P(MetadataWriteTest, DoneCreationOfDeletedProjectAnswersNotFound) {
  const ProjectCreateInput input{.name = "夜市", .operation_id = "op-1"};
  const ProjectMutationOutput made = MustCreate(input);
  // Removes just the row. The record stays done, and that is what tells a deleted project from a
  // creation that was interrupted before registration.
  ExecAll({"DELETE FROM projects WHERE id = '" + made.project.id + "'"});
  Result<ProjectMutationOutput> out = metadata_->CreateProjectMetadata(ctx_, input);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), sqldb::ErrRecordNotFound())) << out.error().Message();
  // The retry must not bring the deleted project back.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 0);
}

TEST_P(MetadataWriteTest, CreationInputRules) {
  // 118 letters and one three-byte character are 119 code points in 121 bytes. Adding "z" gives
  // 120 code points in 122 bytes, which is accepted, so the limit of 120 counts code points; "zz"
  // gives 121 and is refused.
  const std::string name120 = std::string(118, 'a') + "夜";  // 119 code points
  struct Case {
    std::string name;
    ProjectCreateInput input;
    bool valid;
  };
  // Operation ids starting with a belong to accepted inputs, those starting with b to refused
  // ones. The strings with NUL are built with an explicit length of 3, because a plain literal
  // would end at the NUL and pass as "a".
  const std::vector<Case> cases = {
      {"120 code points", {.name = name120 + "z", .operation_id = "a1"}, true},
      {"4000 code points",
       {.name = "n", .description = std::string(4000, 'd'), .operation_id = "a2"},
       true},
      {"description with line feed",
       {.name = "n", .description = "a\nb", .operation_id = "a3"},
       true},
      {"121 code points", {.name = name120 + "zz", .operation_id = "b1"}, false},
      {"blank name", {.name = " \t ", .operation_id = "b2"}, false},
      {"line feed", {.name = "a\nb", .operation_id = "b3"}, false},
      {"carriage return", {.name = "a\rb", .operation_id = "b4"}, false},
      {"NUL in name", {.name = std::string("a\0b", 3), .operation_id = "b5"}, false},
      {"NUL in description",
       {.name = "n", .description = std::string("a\0b", 3), .operation_id = "b6"},
       false},
      {"4001 code points",
       {.name = "n", .description = std::string(4001, 'd'), .operation_id = "b7"},
       false},
      {"empty operation id", {.name = "n", .operation_id = ""}, false},
      {"operation id with slash", {.name = "n", .operation_id = "a/b"}, false},
      {"reserved operation id", {.name = "n", .operation_id = "con.json"}, false},
      {"operation id starting with a dot", {.name = "n", .operation_id = ".op"}, false},
  };
  for (const Case& c : cases) {
    Result<ProjectMutationOutput> out = metadata_->CreateProjectMetadata(ctx_, c.input);
    if (c.valid) {
      PLUVO_EXPECT_OK(out) << c.name << ": " << out.error().Message();
    } else {
      // Fatal, because error() below has meaning only for a failed result.
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_TRUE(Is(out.error(), ErrInvalidProjectMetadataRequest)) << c.name;
    }
  }
  // Three of the cases are valid, and the refused ones must not have left a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 3);
}

TEST_P(MetadataWriteTest, UpdateWithVersionSucceedsOnceAndReplays) {
  const ProjectSummary before = Created();
  const ProjectUpdateInput input{.project_id = before.id,
                                 .expected_version = before.version,
                                 .name = " 新夜市 ",
                                 .operation_id = "rename-1"};
  ProjectMutationOutput renamed = MustUpdate(input);
  EXPECT_FALSE(renamed.replayed);
  EXPECT_EQ(renamed.project.name, "新夜市");
  EXPECT_EQ(renamed.project.description, "短剧");  // absent: kept
  // The token must change with the name, otherwise a second writer holding the old one would not
  // be noticed.
  EXPECT_NE(renamed.project.version, before.version);
  EXPECT_NE(renamed.project.updated_at, before.updated_at);
  // The summary returned by the update is built from the row read after the patch, so it agrees
  // with a separate read, time and token included.
  EXPECT_EQ(renamed.project, MustGet(before.id));
  const std::string dir = ProjectsDir() + "/" + before.id;
  EXPECT_EQ(Manifest(dir).name, "新夜市");
  EXPECT_EQ(Mode(dir + "/project.media.json"), 0600u);

  // The expected version in this input is stale by now. The replay still succeeds, because a done
  // record is answered before versions are compared.
  ProjectMutationOutput replay = MustUpdate(input);
  EXPECT_TRUE(replay.replayed);
  EXPECT_EQ(replay.project, renamed.project);

  // The old token is stale for any new operation.
  Result<ProjectMutationOutput> stale =
      metadata_->UpdateProjectMetadata(ctx_, {.project_id = before.id,
                                              .expected_version = before.version,
                                              .name = "再改",
                                              .operation_id = "rename-2"});
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(Is(stale.error(), ErrProjectMetadataChanged));
  EXPECT_EQ(Row(before.id).name, "新夜市");
  // The version is compared before the record is written, so the refused id stays free and can be
  // used again with a current version.
  EXPECT_FALSE(Exists(RecordPath("rename-2")));
}

TEST_P(MetadataWriteTest, PresentEmptyDescriptionClearsIt) {
  const ProjectSummary before = Created();
  // A description that is present but empty replaces the old text, while the name, which is
  // absent, is kept.
  ProjectMutationOutput out = MustUpdate({.project_id = before.id,
                                          .expected_version = before.version,
                                          .description = "",
                                          .operation_id = "clear"});
  EXPECT_EQ(out.project.name, "夜市");
  EXPECT_EQ(out.project.description, "");
  // The cleared text has to reach the manifest as well as the row.
  EXPECT_EQ(Manifest(ProjectsDir() + "/" + before.id).description, "");
}

TEST_P(MetadataWriteTest, UpdateInputRules) {
  const ProjectSummary s = Created();
  struct Case {
    std::string name;
    ProjectUpdateInput input;
  };
  // Every case starts from a project that could be updated and a request with one thing wrong. The
  // two bad names are found after merging with the current values, the other cases before the lock
  // is taken.
  const std::vector<Case> cases = {
      {"neither name nor description",
       {.project_id = s.id, .expected_version = s.version, .operation_id = "u1"}},
      {"no expected version", {.project_id = s.id, .name = "x", .operation_id = "u2"}},
      {"blank name",
       {.project_id = s.id, .expected_version = s.version, .name = "  ", .operation_id = "u3"}},
      {"name with line feed",
       {.project_id = s.id, .expected_version = s.version, .name = "a\nb", .operation_id = "u4"}},
      {"bad operation id",
       {.project_id = s.id, .expected_version = s.version, .name = "x", .operation_id = "a b"}},
  };
  for (const Case& c : cases) {
    Result<ProjectMutationOutput> out = metadata_->UpdateProjectMetadata(ctx_, c.input);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_TRUE(Is(out.error(), ErrInvalidProjectMetadataRequest))
        << c.name << ": " << out.error().Message();
  }
  // The whole summary is compared once after the loop, so a change made by any of the refused
  // requests would show here.
  EXPECT_EQ(MustGet(s.id), s);

  // The writability check comes first: it tells a legacy or unknown project apart.
  PutRow("legacy-1", "旧项目", "2024-05-01T08:09:10Z", "active", "legacy-files");
  // Apart from the project these requests are well formed, with a version, a name and a usable
  // operation id. The error can therefore only come from the writability check.
  Result<ProjectMutationOutput> legacy = metadata_->UpdateProjectMetadata(
      ctx_, {.project_id = "legacy-1", .expected_version = "v", .name = "x", .operation_id = "u5"});
  ASSERT_FALSE(legacy.ok());
  EXPECT_TRUE(Is(legacy.error(), domain::ErrLegacyProjectReadOnly));
  // An unknown project is reported as missing and not as an invalid request.
  Result<ProjectMutationOutput> missing = metadata_->UpdateProjectMetadata(
      ctx_, {.project_id = "nobody", .expected_version = "v", .name = "x", .operation_id = "u6"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), sqldb::ErrRecordNotFound()));
}

TEST_P(MetadataWriteTest, ArchivedProjectRefusesUpdateButReplaysDoneOne) {
  const ProjectSummary s = Created();
  const ProjectUpdateInput input{
      .project_id = s.id, .expected_version = s.version, .name = "改名", .operation_id = "r1"};
  // Done while the project is still active, so the record is complete before archiving.
  MustUpdate(input);
  PLUVO_ASSERT_OK(service_->ArchiveProject(ctx_, s.id));

  // The replay gets through because a done record is answered before the status is looked at.
  ProjectMutationOutput replay = MustUpdate(input);
  EXPECT_TRUE(replay.replayed);
  // The replay reports the status the project has now, not the one it had when it was renamed.
  EXPECT_EQ(replay.project.status, "archived");
  EXPECT_EQ(replay.project.name, "改名");

  // Takes the version after archiving, so the refusal below is due to the status and not to a
  // stale token.
  const ProjectSummary archived = MustGet(s.id);
  Result<ProjectMutationOutput> out =
      metadata_->UpdateProjectMetadata(ctx_, {.project_id = s.id,
                                              .expected_version = archived.version,
                                              .name = "再改",
                                              .operation_id = "r2"});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), ErrProjectMetadataChanged));
}

TEST_P(MetadataWriteTest, RetryResumesUpdateAfterFailedRegistryStep) {
  const ProjectSummary s = Created();
  const ProjectUpdateInput input{
      .project_id = s.id, .expected_version = s.version, .name = "改名", .operation_id = "r1"};
  // Set after the project exists, so it hits the patch of the rename. By then the record has been
  // written and the manifest read, but neither row nor manifest has changed.
  InjectFault("projects", "UPDATE");
  ASSERT_FALSE(metadata_->UpdateProjectMetadata(ctx_, input).ok());
  DropFaults();
  // The open record must remain, since the retry picks up from it.
  EXPECT_FALSE(ReadRecord(RecordPath("r1")).done);
  EXPECT_EQ(Row(s.id).name, "夜市");

  // The row was not changed, so the expected version still matches and the patch can go through on
  // this attempt.
  ProjectMutationOutput out = MustUpdate(input);
  EXPECT_TRUE(out.replayed);
  EXPECT_EQ(out.project.name, "改名");
  EXPECT_EQ(Manifest(ProjectsDir() + "/" + s.id).name, "改名");
  EXPECT_TRUE(ReadRecord(RecordPath("r1")).done);
}

TEST_P(MetadataWriteTest, RetryRewritesManifestAfterRegistryStepWasDone) {
  // The state a crash between the registry change and the manifest write leaves: the row
  // renamed, the manifest not, the record not done. The retry must see the registry step
  // as done although the version has moved on.
  const ProjectSummary s = Created();
  const std::string dir = ProjectsDir() + "/" + s.id;
  // Kept before the rename so that the manifest can be put back to its old text afterwards.
  const std::string old_manifest = Slurp(dir + "/project.media.json");
  const ProjectUpdateInput input{
      .project_id = s.id, .expected_version = s.version, .name = "改名", .operation_id = "r1"};
  // Runs the rename to its end and then takes back the last two steps, the done flag and the
  // manifest, leaving the row as the rename made it.
  const ProjectMutationOutput done = MustUpdate(input);
  ProjectMetadataOperation record = ReadRecord(RecordPath("r1"));
  record.done = false;
  PLUVO_ASSERT_OK(WriteProjectOperation(RecordPath("r1"), record));
  WriteText(dir + "/project.media.json", old_manifest);

  ProjectMutationOutput out = MustUpdate(input);
  EXPECT_TRUE(out.replayed);
  // Equal summaries mean equal update times and tokens: the retry recognised the patched row and
  // did not patch it a second time.
  EXPECT_EQ(out.project, done.project);
  EXPECT_EQ(Manifest(dir).name, "改名");
  EXPECT_TRUE(ReadRecord(RecordPath("r1")).done);
}

TEST_P(MetadataWriteTest, LostCompareAndSetIsAConflict) {
  const ProjectSummary s = Created();
  // Another writer changes the row between the version check and the patch; the trigger
  // makes the patch change nothing, as a lost race does.
  InjectFault("projects", "UPDATE", /*ignore=*/true);
  // The version passed is current, so the early comparison succeeds and the conflict is found by
  // the patch itself.
  Result<ProjectMutationOutput> out = metadata_->UpdateProjectMetadata(
      ctx_, {.project_id = s.id, .expected_version = s.version, .name = "x", .operation_id = "r1"});
  DropFaults();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), ErrProjectMetadataChanged)) << out.error().Message();
  // The manifest is written after a successful patch, so a lost race leaves it with the old name.
  EXPECT_EQ(Manifest(ProjectsDir() + "/" + s.id).name, "夜市");
}

TEST_P(MetadataWriteTest, UnreadableManifestStopsUpdateBeforeRegistry) {
  const ProjectSummary s = Created();
  // Breaks the file after creation. The registry would still accept the rename, so it is the
  // earlier read of the manifest that has to stop it.
  WriteText(ProjectsDir() + "/" + s.id + "/project.media.json", "{broken");
  Result<ProjectMutationOutput> out = metadata_->UpdateProjectMetadata(
      ctx_, {.project_id = s.id, .expected_version = s.version, .name = "x", .operation_id = "r1"});
  ASSERT_FALSE(out.ok());
  // A broken file is not a conflict: reporting one would tell the caller to fetch a new version
  // and try again, which would not help.
  EXPECT_FALSE(Is(out.error(), ErrProjectMetadataChanged)) << out.error().Message();
  EXPECT_EQ(Row(s.id).name, "夜市");
  // The unreadable file is left as found and not replaced by a new manifest.
  EXPECT_EQ(Slurp(ProjectsDir() + "/" + s.id + "/project.media.json"), "{broken");
}

TEST_P(MetadataWriteTest, CancelledContextAndInitialisationError) {
  Context ctx;
  auto [cancelled, cancel] = WithCancel(ctx);
  // Cancelled before the call, so the context check that follows taking the lock is the one that
  // answers.
  cancel();
  EXPECT_TRUE(
      metadata_->CreateProjectMetadata(cancelled, {.name = "n", .operation_id = "c1"}).error());
  // A cancelled creation stops before the record is written, so its operation id remains unused.
  EXPECT_FALSE(Exists(RecordPath("c1")));

  const Error init = Error("registry failed to open");
  // The core is built with a stored error over an otherwise usable repository, so the failures
  // below come from that error alone.
  LifecycleService broken(workspace_, *repo_, init);
  ProjectMetadataOperations ops(LifecycleServiceCore::Wrap(broken));
  // SameAs asks for the very error given to the core, so it has to come through as it is and not
  // as a request or registry error.
  EXPECT_TRUE(
      ops.CreateProjectMetadata(ctx_, {.name = "n", .operation_id = "c2"}).error().SameAs(init));
  EXPECT_TRUE(ops.GetProjectMetadata(ctx_, "p1").error().SameAs(init));
  // The empty input is valid for listing, so no other refusal could hide the stored error.
  EXPECT_TRUE(ops.ListProjectMetadata(ctx_, {}).error().SameAs(init));
}

// Runs every test above once per database engine, since the stored times and the conditional patch
// depend on how an engine behaves.
INSTANTIATE_TEST_SUITE_P(Engines, MetadataWriteTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::projects
