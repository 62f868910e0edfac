// The paged metadata listing and the one-project read on a real registry: page sizes,
// cursors bound to their listing, stable order of equal times, the input rules, and the
// exact bytes behind the version token.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/service/projects/metadata_cursor.h"
#include "services/server/internal/service/projects/metadata_operations.h"
#include "services/server/internal/service/projects/metadata_test_support.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::WorkspaceProjectModel;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Gives each test a metadata service over the core that the base fixture sets up.
class MetadataListTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before core_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    metadata_ = std::make_unique<ProjectMetadataOperations>(core_);
  }

  // A failed listing is recorded and read as an empty page, so the test goes on. Callers that
  // index into items must assert the size first.
  ProjectMetadataPage MustList(const ProjectListInput& input) {
    Result<ProjectMetadataPage> page = metadata_->ListProjectMetadata(ctx_, input);
    PLUVO_EXPECT_OK(page);
    return page.ok() ? *page : ProjectMetadataPage{};
  }

  // Every id of the listing, page by page, checking that only the last page has no cursor.
  std::vector<std::string> AllIDs(ProjectListInput input) {
    std::vector<std::string> ids;
    // The bound turns a cursor that never advances into a test failure instead of an endless loop.
    for (int pages = 0; pages < 100; ++pages) {
      ProjectMetadataPage page = MustList(input);
      for (const ProjectSummary& s : page.items) ids.push_back(s.id);
      if (page.next_cursor.empty()) return ids;
      EXPECT_EQ(page.items.size(), static_cast<size_t>(input.limit));
      input.cursor = page.next_cursor;
    }
    ADD_FAILURE() << "the listing never ended";
    return ids;
  }

  std::unique_ptr<ProjectMetadataOperations> metadata_;
};

TEST_P(MetadataListTest, DefaultPageAndOrder) {
  for (int i = 0; i < 25; ++i) {
    // The leading zero keeps the minutes valid in the timestamp and makes the ids sort as their
    // numbers do.
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    PutRow("p" + n, "项目", "2024-05-01T08:" + n + ":00Z");
  }
  ProjectMetadataPage page = MustList({});
  // Newest first, the 25 rows run from p24 down to p00. A page without a limit holds 20 of them,
  // p24 to p05, which leaves p04 to p00 for the second page.
  ASSERT_EQ(page.items.size(), 20u);
  EXPECT_EQ(page.items.front().id, "p24");
  EXPECT_EQ(page.items.back().id, "p05");
  EXPECT_FALSE(page.next_cursor.empty());

  // The cursor goes with the same unset query and status as the first call, since it is bound to
  // them.
  ProjectMetadataPage rest = MustList({.cursor = page.next_cursor});
  ASSERT_EQ(rest.items.size(), 5u);
  EXPECT_EQ(rest.items.front().id, "p04");
  EXPECT_TRUE(rest.next_cursor.empty());
}

TEST_P(MetadataListTest, EqualTimesArePagedByIDWithoutLossOrRepetition) {
  std::vector<std::string> want;
  // The ids go in unsorted, so insertion order cannot pass for the expected order.
  for (const char* id : {"b", "a", "e", "c", "d"}) PutRow(id, "同时", "2024-05-01T08:09:10.5Z");
  // This id sorts above the others, yet the row must come last because time is compared before id.
  PutRow("z-older", "更早", "2024-05-01T08:00:00Z");
  // With two per page the pages are e d, c b, and a z-older. Both page breaks fall between or
  // right after equal times, so the time alone could not tell where to resume; the id, descending,
  // settles it.
  const std::vector<std::string> ids = AllIDs({.limit = 2});
  EXPECT_EQ(ids, (std::vector<std::string>{"e", "d", "c", "b", "a", "z-older"}));
}

TEST_P(MetadataListTest, StatusAndQueryFilters) {
  PutRow("act", "夜市 50%_off");
  PutRow("blank", "空白状态");
  // The empty status is written straight to the table to get a row that stores none.
  ExecAll({"UPDATE projects SET status = '' WHERE id = 'blank'"});
  PutRow("arc", "旧剧", "2024-05-01T08:09:10Z", "archived");
  PutRow("tra", "废弃", "2024-05-01T08:09:10Z", "trashed");
  // The counterpart for the wildcard check: were % and _ treated as wildcards, "50%_" would match
  // "50 off" as well, with the underscore taking the space.
  PutRow("other", "夜市 50 off");

  // Collects into a set because these checks are about which rows match, not their order.
  auto ids = [&](const ProjectListInput& input) {
    std::set<std::string> out;
    for (const ProjectSummary& s : MustList(input).items) out.insert(s.id);
    return out;
  };
  // An unset status leaves out archived and trashed rows but keeps the one with a blank status.
  EXPECT_EQ(ids({}), (std::set<std::string>{"act", "blank", "other"}));
  EXPECT_EQ(ids({.status = "archived"}), std::set<std::string>{"arc"});
  EXPECT_EQ(ids({.status = "trashed"}), std::set<std::string>{"tra"});
  EXPECT_EQ(ids({.status = "all"}).size(), 5u);
  // Wildcards match literally; the query is trimmed.
  EXPECT_EQ(ids({.query = "  50%_  "}), std::set<std::string>{"act"});
  EXPECT_EQ(ids({.query = "不存在"}), std::set<std::string>{});

  // A blank stored status reads as "active".
  for (const ProjectSummary& s : MustList({}).items) EXPECT_EQ(s.status, "active") << s.id;
}

TEST_P(MetadataListTest, EmptyListingIsAnEmptyArray) {
  ProjectMetadataPage page = MustList({.status = "trashed"});
  EXPECT_TRUE(page.items.empty());
  EXPECT_TRUE(page.next_cursor.empty());
  // Clients get an empty array rather than null, and the cursor key is left out when there is no
  // next page.
  EXPECT_EQ(json::Marshal(ProjectListOutput{page.items, page.next_cursor}), R"({"items":[]})");
}

TEST_P(MetadataListTest, InputRules) {
  PutRow("a", "一");
  PutRow("b", "二");
  // Neither name contains x, so this listing has no next page and its cursor is empty, as checked
  // further down.
  const std::string cursor = MustList({.query = "x", .limit = 1}).next_cursor;
  // Two rows at one per page guarantee a next cursor, which the cases below reuse and damage.
  const std::string all_cursor = [&] {
    return MustList({.status = "all", .limit = 1}).next_cursor;
  }();
  // An empty cursor asks for the first page, so the cases built on this one would prove nothing.
  ASSERT_FALSE(all_cursor.empty());
  // The encoder does not check fields, so it can make well-formed cursors with bad contents that
  // the listing itself must refuse.
  auto forged = [](ProjectMetadataCursor c) { return EncodeProjectMetadataCursor(c); };

  struct Case {
    std::string name;
    ProjectListInput input;
  };
  // Limit 51 and the 513-byte query lie just past the largest values accepted at the end of this
  // test. The non-JSON cursor is still valid base64: "AAAA" adds three zero bytes after the start
  // of a record. The last two cases use the active status and no query, which is what an empty
  // input lists, and spoil one field each.
  const std::vector<Case> cases = {
      {"limit -1", {.limit = -1}},
      {"limit 51", {.limit = 51}},
      {"query of 513 bytes", {.query = std::string(513, 'q')}},
      {"capitalised status", {.status = "Active"}},
      {"unknown status", {.status = "deleted"}},
      {"cursor over 4096 bytes", {.cursor = std::string(4097, 'A')}},
      {"cursor not base64", {.cursor = "not a cursor!"}},
      {"cursor with padding", {.cursor = all_cursor + "=="}},
      {"cursor not json", {.cursor = forged({}).substr(0, 4) + "AAAA"}},
      {"cursor of another status", {.cursor = all_cursor}},
      {"cursor of another query", {.query = "y", .status = "all", .cursor = all_cursor}},
      {"cursor with a bad id",
       {.cursor = forged({.status = "active", .updated_at = "2024-05-01T08:09:10Z", .id = "a b"})}},
      {"cursor with a bad time",
       {.cursor = forged({.status = "active", .updated_at = "yesterday", .id = "a"})}},
  };
  for (const Case& c : cases) {
    Result<ProjectMetadataPage> page = metadata_->ListProjectMetadata(ctx_, c.input);
    ASSERT_FALSE(page.ok()) << c.name;
    EXPECT_TRUE(Is(page.error(), ErrInvalidProjectMetadataRequest))
        << c.name << ": " << page.error().Message();
  }
  EXPECT_TRUE(cursor.empty()) << "no project matches x";
  EXPECT_EQ(MustList({.limit = 50}).items.size(), 2u);
  EXPECT_EQ(MustList({.query = std::string(512, 'q')}).items.size(), 0u);
  // The same cursor with its own listing goes on.
  EXPECT_EQ(MustList({.status = "all", .cursor = all_cursor, .limit = 1}).items.size(), 1u);
}

TEST_P(MetadataListTest, GetTakesTheIDExactly) {
  PutRow("p1", "一");
  EXPECT_EQ(metadata_->GetProjectMetadata(ctx_, "p1")->id, "p1");
  // Unlike the query of a listing, an id is not trimmed: surrounding spaces make it invalid, as do
  // an empty id, a dot and a length of 65.
  for (const std::string& id :
       std::vector<std::string>{" p1", "p1 ", "", "p.1", std::string(65, 'p')}) {
    Result<ProjectSummary> s = metadata_->GetProjectMetadata(ctx_, id);
    ASSERT_FALSE(s.ok()) << id;
    EXPECT_TRUE(Is(s.error(), ErrInvalidProjectMetadataRequest)) << id;
  }
  Result<ProjectSummary> missing = metadata_->GetProjectMetadata(ctx_, "p2");
  ASSERT_FALSE(missing.ok());
  // A well-formed id without a row is a different failure, and the database layer's own not-found
  // error must come through.
  EXPECT_TRUE(missing.error().SameAs(sqldb::ErrRecordNotFound())) << missing.error().Message();
}

TEST_P(MetadataListTest, VersionIsTheDigestOfTheSummaryBytes) {
  PutRow("p1", "A<B> & C", "2024-05-01T08:09:10.5Z");
  // With a blank stored status, the digest shows that it covers the summary as read, with
  // "active", and not the raw row.
  ExecAll({"UPDATE projects SET status = '' WHERE id = 'p1'"});
  Result<ProjectSummary> s = metadata_->GetProjectMetadata(ctx_, "p1");
  PLUVO_ASSERT_OK(s);
  // sha256 of {"id":"p1",...,"name":"A\u003cB\u003e \u0026 C","description":"",
  // "status":"active","version":"",...}: keys in order, HTML characters escaped.
  EXPECT_EQ(s->version, "3100a7fea48fb2bcce6d27d46f3b5c35b25d7fc8c8efb0e9e61ce7b0610e4b91");
  EXPECT_EQ(json::Marshal(*s),
            R"({"id":"p1","storageMode":"document-db-v1","readOnly":false,)"
            R"("name":"A\u003cB\u003e \u0026 C","description":"","status":"active",)"
            R"("version":"3100a7fea48fb2bcce6d27d46f3b5c35b25d7fc8c8efb0e9e61ce7b0610e4b91",)"
            R"("createdAt":"2024-05-01T08:09:10Z","updatedAt":"2024-05-01T08:09:10.5Z"})");
  // Any change of the row moves the version.
  ExecAll({"UPDATE projects SET description = 'd' WHERE id = 'p1'"});
  EXPECT_NE(metadata_->GetProjectMetadata(ctx_, "p1")->version, s->version);
}

TEST_P(MetadataListTest, AccountCopiesListOnlyTheirProjects) {
  PutRow("desktop", "桌面");
  ProjectMetadataOperations mine = metadata_->ForAccount("acct-a");
  PLUVO_ASSERT_OK(mine.CreateProjectMetadata(ctx_, {.name = "我的", .operation_id = "op-1"}));
  // Status "all" rules out the status filter as the reason why the desktop row is absent.
  Result<ProjectMetadataPage> page = mine.ListProjectMetadata(ctx_, {.status = "all"});
  PLUVO_ASSERT_OK(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].name, "我的");
}

// Runs each test above once per engine in kEngines, with EngineName supplying the name suffix;
// without an instantiation the parameterised tests would not run.
INSTANTIATE_TEST_SUITE_P(Engines, MetadataListTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::projects
