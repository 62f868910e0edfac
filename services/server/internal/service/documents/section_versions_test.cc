// Section version resolution over a database project on SQLite and PostgreSQL: one version
// per text, earlier text reusing its version, requested ids checked against the section,
// and no new versions for projects that cannot be written.
#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "re2/re2.h"
#include "services/server/internal/service/documents/document_write_test_support.h"
#include "services/server/internal/service/documents/sections/section_history.h"

namespace pluvo::service::documents {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Starts each test with one document, d1, holding two sections, and no section version resolved
// yet. Tests reach the sections through hero_ and villain_.
class SectionVersionsTest : public testing::DocumentWriteTest {
 protected:
  void SetUp() override {
    DocumentWriteTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only; without this
    // check the lines below would go on with a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    versions_ = std::make_shared<repository::documents::DocumentSectionVersionRepository>(db_);
    auto created = Create("p1", {.id = "d1",
                                 .title = "Cast",
                                 .content = "## Hero\nBrave\n\n## Villain\nSly\n",
                                 .category = "reference"});
    PLUVO_ASSERT_OK(created);
    // The section ids are not known beforehand, so they are read from the content that Create
    // returned. They follow the order of the text: Hero first, then Villain.
    auto sections = sections::HistorySectionsFromContent(created->document.content);
    ASSERT_EQ(sections.size(), 2u);
    hero_ = sections[0].section_id;
    villain_ = sections[1].section_id;
  }

  Result<ResolvedSectionVersion> Resolve(const std::string& section,
                                         const std::string& requested = "",
                                         const std::string& project = "p1") {
    return service_->ResolveCurrentDocumentSectionVersion(ctx_, project, "d1", section, requested);
  }

  // Replaces the first occurrence of from and saves through the ordinary update at the version
  // just read. A failed assertion leaves this helper but not the calling test.
  void Rewrite(const std::string& from, const std::string& to) {
    const documentrecords::WorkspaceDocument doc = Stored("p1", "d1");
    std::string content = doc.content;
    const size_t at = content.find(from);
    ASSERT_NE(at, std::string::npos);
    content.replace(at, from.size(), to);
    PLUVO_ASSERT_OK(Update("p1", "d1", {.content = content, .expected_version = doc.version}));
  }

  // Returns -1 when the query fails, a number no expected count can equal.
  int64_t Rows() {
    auto n = db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM document_section_versions");
    PLUVO_EXPECT_OK(n);
    return n.ok() ? *n : -1;
  }

  std::shared_ptr<repository::documents::DocumentSectionVersionRepository> versions_;
  std::string hero_;
  std::string villain_;
};

// The text of Hero goes from Brave to Bold and back. Resolving it at each stage must leave two
// rows, one for each distinct text, however often it is asked.
TEST_P(SectionVersionsTest, OneVersionPerTextAndEarlierTextReusesItsVersion) {
  auto first = Resolve(hero_);
  PLUVO_ASSERT_OK(first);
  EXPECT_TRUE(RE2::FullMatch(first->version_id, "section-version-[0-9a-f]{16}"))
      << first->version_id;
  // The section runs from its own heading to the next one, so the Villain text must not be part of
  // what is hashed and stored.
  EXPECT_NE(first->section_markdown.find("Brave"), std::string::npos);
  EXPECT_EQ(first->section_markdown.find("Sly"), std::string::npos);
  EXPECT_EQ(first->document.id, "d1");
  auto again = Resolve(hero_);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->version_id, first->version_id);
  EXPECT_EQ(Rows(), 1);

  Rewrite("Brave", "Bold");
  auto changed = Resolve(hero_);
  PLUVO_ASSERT_OK(changed);
  EXPECT_NE(changed->version_id, first->version_id);
  // The stored id of the older text no longer fits the section.
  auto stale = Resolve(hero_, first->version_id);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "document section version " + first->version_id +
                                         " does not match the current saved section content");

  // By now the Bold version is the more recent row, so this passes only if the search looks beyond
  // the latest version.
  Rewrite("Bold", "Brave");
  auto back = Resolve(hero_);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(back->version_id, first->version_id);
  EXPECT_EQ(Rows(), 2);
  // The requested id is padded to show that it is trimmed before the lookup.
  EXPECT_THAT(Resolve(hero_, " " + first->version_id + " "),
              ::testing::Truly([&](const Result<ResolvedSectionVersion>& r) {
                return r.ok() && r->version_id == first->version_id;
              }));
}

TEST_P(SectionVersionsTest, UnknownSectionsAndForeignVersionsAreNotFound) {
  // Stores a real version of the other section, so that the foreign id below names an existing row
  // and is refused for its section alone.
  auto villain = Resolve(villain_);
  PLUVO_ASSERT_OK(villain);
  struct Case {
    const char* name;
    Result<ResolvedSectionVersion> result;
  };
  // The calls run while the array is being built, so the row count at the end covers all of them.
  // The first two ids normalize to nothing, section_missing is well formed but not in the text,
  // and the rest fail on the version or the document.
  Case cases[] = {
      {"legacy id", Resolve("section-x")},
      {"blank id", Resolve(" ")},
      {"no such section", Resolve("section_missing")},
      {"another section's version", Resolve(hero_, villain->version_id)},
      {"no such version", Resolve(hero_, "section-version-0000000000000000")},
      {"no such document",
       service_->ResolveCurrentDocumentSectionVersion(ctx_, "p1", "nope", hero_, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.ok());
    EXPECT_TRUE(Is(c.result.error(), sqldb::ErrRecordNotFound())) << c.result.error().Message();
    EXPECT_EQ(c.result.error().Message(), "record not found");
  }
  // The one row is Villain's from the start of the test; no failed call stored anything.
  EXPECT_EQ(Rows(), 1);
}

TEST_P(SectionVersionsTest, AProjectThatCannotBeWrittenOnlyReusesStoredVersions) {
  auto stored = Resolve(hero_);
  PLUVO_ASSERT_OK(stored);
  // Set directly in the table, after Hero has a version and before Villain has one. That
  // difference decides the two outcomes below.
  Exec("UPDATE projects SET status = 'archived' WHERE id = 'p1'");
  auto reused = Resolve(hero_);
  PLUVO_ASSERT_OK(reused);
  EXPECT_EQ(reused->version_id, stored->version_id);

  // Villain was never resolved, so there is no row to reuse and a new one would be needed, which
  // the archived project does not allow.
  auto refused = Resolve(villain_);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrDocumentHistoryUnavailable));
  EXPECT_EQ(refused.error().Message(),
            "document history is unavailable: no stored version matches the current section");
  EXPECT_EQ(Rows(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, SectionVersionsTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::documents
