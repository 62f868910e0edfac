// Applying document proposals through the real document service (SQLite and the PostgreSQL
// test server): what is saved, what is refused and what the bus announces.
#include "services/server/internal/service/agentapp/documentedit/proposal_applier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "services/server/internal/service/documents/document_write_test_support.h"

namespace pluvo::service::agentapp::documentedit {
namespace {

using ::testing::HasSubstr;

// Two marked sections give the tests one to edit (the one ending in a2) and one to watch for
// unwanted changes (the one ending in a1).
constexpr std::string_view kScript =
    "<!-- section-id: section_00000000000000a1 -->\n## 第一场\n白天。\n<!-- section-id: "
    "section_00000000000000a2 -->\n## 第二场\n夜里。\n";

class ProposalApplierTest : public documents::testing::DocumentWriteTest {
 protected:
  // Creates document d1 in project p1 and an applier over the fixture's service, so a test starts
  // from one stored script.
  void SetUp() override {
    DocumentWriteTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked about here before the service is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto created = Create(
        "p1",
        {.id = "d1", .title = "剧本", .content = std::string(kScript), .category = "screenplay"});
    PLUVO_ASSERT_OK(created);
    // The version and text are read back from the service, not assumed from the input. Refusal
    // tests compare against them to show that nothing was written.
    version_ = created->document.version;
    stored_ = Doc().content;
    applier_ = std::make_shared<AgentDocumentProposalApplier>(
        std::make_shared<DocumentServiceStore>(service_));
  }

  // Runs one proposal with a new event bus whose callback appends to events_. The vector is not
  // cleared here, so a test that calls this repeatedly must clear it between calls to count one
  // call's events. A target of nullopt makes the proposal address the whole document.
  Error Apply(const agentcontracts::AgentDocumentProposal& proposal,
              std::optional<agentcontracts::AgentDocumentTarget> target) {
    agentevents::AgentEventBus bus(
        agentevents::NormalizeAgentEventContext("session-1", "p1", "run-1", "Agent"),
        [this](agentcontracts::AgentEvent e) { events_.push_back(std::move(e)); });
    agentcontracts::AgentMessageRequest request{
        .session_id = "session-1", .project_id = "p1", .target = std::move(target)};
    return applier_->Apply(ctx_, proposal, "Agent", "run-1", bus, request);
  }
  // Builds a target inside d1. The tests that pass version 0 meet no version refusal, while the
  // one passing 7 is refused with "expected version 7".
  agentcontracts::AgentDocumentTarget Section(std::string id, int64_t version) {
    return {.write_mode = "edit_source",
            .document_id = "d1",
            .section_id = std::move(id),
            .version = version};
  }
  // Reads through service_ directly and not through the applier's store, so a substituted store
  // has no influence on what is seen. A failed read is reported with EXPECT, since ASSERT cannot
  // be used in a function returning a value, and yields an empty document instead of dereferencing
  // nothing.
  documentrecords::WorkspaceDocument Doc() {
    auto doc = service_->GetWorkspaceDocument(ctx_, "p1", "d1");
    EXPECT_TRUE(doc.ok() && doc->has_value());
    return doc.ok() && doc->has_value() ? **doc : documentrecords::WorkspaceDocument{};
  }
  int64_t version_ = 0;
  std::string stored_;  // the script as the service stored it
  std::shared_ptr<AgentDocumentProposalApplier> applier_;
  std::vector<agentcontracts::AgentEvent> events_;
};

TEST_P(ProposalApplierTest, SectionEditChangesOnlyItsSectionAndNeverRenames) {
  // The id " d1 " carries spaces and must still reach d1. The new title is sent along to show that
  // a section edit leaves the stored title alone.
  PLUVO_ASSERT_OK(
      Apply({.document_id = " d1 ",
             .title = "新标题",
             .content = "<!-- section-id: section_00000000000000a2 -->\n## 第二场\n深夜。\n"},
            Section("section_00000000000000a2", 0)));
  const auto doc = Doc();
  EXPECT_EQ(doc.title, "剧本");
  // Just 夜里 becomes 深夜: the first section and both marker lines keep their bytes, although the
  // proposal held nothing but the second section.
  EXPECT_EQ(doc.content,
            "<!-- section-id: section_00000000000000a1 -->\n## 第一场\n白天。\n<!-- section-id: "
            "section_00000000000000a2 -->\n## 第二场\n深夜。\n");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].type, "agent.patch.proposed");
  EXPECT_EQ(events_[0].message, "已生成文档更新方案。");
  ASSERT_TRUE(events_[0].documents.has_value());
  EXPECT_THAT(events_[0].documents->text(), HasSubstr("深夜"));
}

TEST_P(ProposalApplierTest, WholeDocumentProposalReplacesAndRenames) {
  PLUVO_ASSERT_OK(
      Apply({.document_id = "d1", .title = "第二稿", .content = "# 全新\n"}, std::nullopt));
  EXPECT_EQ(Doc().title, "第二稿");
  // The pattern starts with a line feed that the proposal lacks, so the stored text must hold
  // something before the proposed heading. Hence the suffix match rather than equality.
  EXPECT_THAT(Doc().content, ::testing::EndsWith("\n# 全新\n"));
}

// Each case must fail with its exact message, announce that same message once as activity, and
// leave the document untouched.
TEST_P(ProposalApplierTest, RefusalsChangeNothingAndAreAnnounced) {
  // A real change to the second section. Cases that use it once are therefore refused for their
  // target or version and not for being unchanged, and doubling it produces the repeated marker.
  const std::string section = "<!-- section-id: section_00000000000000a2 -->\n## 第二场\n改。\n";
  struct Case {
    std::string name;
    agentcontracts::AgentDocumentProposal proposal;
    std::optional<agentcontracts::AgentDocumentTarget> target;
    std::string want;
  } cases[] = {
      {"missing document id",
       {.document_id = " "},
       std::nullopt,
       "未应用 Agent 文档更新：文档更新方案缺少项目或文档标识"},
      {"another document",
       {.document_id = "d1", .content = section},
       agentcontracts::AgentDocumentTarget{.document_id = "d2"},
       "未应用 Agent 文档更新：更新方案与目标文档不一致"},
      {"missing document",
       {.document_id = "d9", .content = "x"},
       std::nullopt,
       "未应用 Agent 文档更新：目标文档不存在"},
      {"moved version",
       {.document_id = "d1", .content = section},
       Section("section_00000000000000a2", 7),
       "未应用 Agent 文档更新：document d1 was modified by another agent (expected version 7, "
       "current " +
           std::to_string(version_) + "); re-read before retrying"},
      {"unchanged section",
       {.document_id = "d1",
        .content = "<!-- section-id: section_00000000000000a2 -->\n## 第二场\n夜里。\n"},
       Section("section_00000000000000a2", 0),
       "未应用 Agent 文档更新：目标 section 内容没有变化"},
      {"duplicated marker",
       {.document_id = "d1", .content = section + section},
       Section("section_00000000000000a2", 0),
       "未应用 Agent 文档更新：Agent 更新方案中的目标 section 无法安全定位：section-id "
       "\"section_00000000000000a2\" "
       "重复出现"},
  };
  // The moved-version case expects 7 to be stale. Were the stored version 7, the edit would match
  // and be applied.
  ASSERT_NE(version_, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Apply appends to events_, so without this the size check below would fail from the second
    // case on.
    events_.clear();
    Error err = Apply(c.proposal, c.target);
    EXPECT_EQ(err.Message(), c.want);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].type, "agent.activity");
    EXPECT_EQ(events_[0].message, c.want);
    EXPECT_EQ(Doc().content, stored_);
    // The version is compared as well as the text, which also catches a save that moved the
    // version but left the text alike.
    EXPECT_EQ(Doc().version, version_);
  }
}

TEST_P(ProposalApplierTest, WholeDocumentProposalDoesNotOverwriteAConcurrentEdit) {
  // The store reads the document, then another writer saves before the proposal does.
  class RacingStore : public DocumentStore {
   public:
    // Wraps the real store and takes a callback that plays the other writer.
    RacingStore(std::shared_ptr<const documents::Service> s, std::function<void()> race)
        : inner_(std::move(s)), race_(std::move(race)) {}
    Result<std::optional<documentrecords::WorkspaceDocument>> GetWorkspaceDocument(
        const Context& ctx, std::string_view p, std::string_view d) const override {
      // The read comes first and the race second, so the caller gets a snapshot that is already
      // out of date when it arrives.
      auto got = inner_.GetWorkspaceDocument(ctx, p, d);
      race_();
      return got;
    }
    Result<documentrecords::WorkspaceDocumentMutationResponse> UpdateWorkspaceDocument(
        const Context& ctx, std::string_view p, std::string_view d,
        const documentrecords::UpdateWorkspaceDocumentRequest& r) const override {
      // Writes pass through unchanged, so this wrapper adds no refusal of its own.
      return inner_.UpdateWorkspaceDocument(ctx, p, d, r);
    }

   private:
    DocumentServiceStore inner_;
    std::function<void()> race_;
  };
  applier_ = std::make_shared<AgentDocumentProposalApplier>(
      std::make_shared<RacingStore>(service_, [this] {
        // The competing save expects version_, so it succeeds once. A second read through this
        // store would run it again against a moved version and fail the expectation.
        PLUVO_EXPECT_OK(Update(
            "p1", "d1", {.content = std::string("# 用户的修改\n"), .expected_version = version_}));
      }));
  Error err = Apply({.document_id = "d1", .content = "# Agent 全文\n"}, std::nullopt);
  EXPECT_THAT(err.Message(), HasSubstr("was modified by another agent"));
  // The refusal alone is not enough: the user's text must still be the stored one.
  EXPECT_THAT(Doc().content, HasSubstr("# 用户的修改\n"));
}

TEST_P(ProposalApplierTest, WithoutStoreNothingIsAnnounced) {
  // A null store is reported through the returned error alone, unlike the refusals above, which
  // also put an event on the bus.
  applier_ = std::make_shared<AgentDocumentProposalApplier>(nullptr);
  EXPECT_EQ(Apply({.document_id = "d1", .content = "x"}, std::nullopt).Message(),
            "未应用 Agent 文档更新：文档服务不可用");
  EXPECT_TRUE(events_.empty());
}

// The TEST_P bodies run only through this instantiation, once for each engine in kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, ProposalApplierTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::agentapp::documentedit
