/*
 * Tests the resolver through two fixtures, each giving it just one source. The first uses the real
 * document service on each database engine and covers documents, sections and the refusals with
 * their error kinds. The second opens a file catalog on records written by hand and covers assets,
 * including a trashed one and a signed-in account.
 */
#include "services/server/internal/service/agentapp/attachments/reference_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/legacy/legacy_catalog_fixture.h"
#include "services/server/internal/service/documents/document_write_test_support.h"
#include "services/server/internal/service/documents/sections/section_history.h"

namespace pluvo::service::agentapp::attachments {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

class WorkspaceReferenceResolverTest : public documents::testing::DocumentWriteTest {
 protected:
  // Library and catalog stay empty, so an asset reference runs through to the "unavailable" error.
  ReferenceResolver Resolver() const { return ReferenceResolver{.documents = service_}; }
};

TEST_P(WorkspaceReferenceResolverTest, DocumentsAndSectionsBecomeResources) {
  auto created = Create("p1", {.id = "d1",
                               .title = "Cast",
                               .content = "## Hero\nBrave\n\n## Villain\nSly\n",
                               .category = "reference"});
  PLUVO_ASSERT_OK(created);
  // Section IDs are worked out from the content the service returned, so they match what the
  // resolver finds in the stored document.
  const std::string content = created->document.content;
  auto sections = documents::sections::HistorySectionsFromContent(content);
  ASSERT_EQ(sections.size(), 2u);
  // Index 1 is the second heading, so a resolver that took the first section or the whole document
  // would fail the hash check below.
  const std::string villain = sections[1].section_id;

  // The first block ID has a leading space and the second has none. Both trim to the same section,
  // so three references leave two resources: the section, then the document.
  Result<std::vector<agentcontracts::AgentResource>> resolved =
      Resolver().Resolve(ctx_, "p1",
                         {{.kind = "section", .document_id = "d1", .block_id = " " + villain},
                          {.kind = "section", .document_id = "d1", .block_id = villain},
                          {.kind = "document", .document_id = "d1"}});
  PLUVO_ASSERT_OK(resolved);
  // Two references to one section give one resource; the document is another.
  ASSERT_EQ(resolved->size(), 2u);
  const agentcontracts::AgentResource& section = (*resolved)[0];
  EXPECT_EQ(section.id, "document/d1");
  EXPECT_EQ(section.kind, "section");
  EXPECT_EQ(section.name, "Cast");
  // A section is only part of a document, so it has no local file to point to.
  EXPECT_EQ(section.path, "");
  EXPECT_EQ(section.mime_type, "text/markdown");
  EXPECT_EQ(section.document_id, "d1");
  EXPECT_EQ(section.section_id, villain);
  // The hash covers the markdown of this section alone, not the whole document.
  EXPECT_EQ(section.sha256, crypto::Sha256Hex(sections[1].section.markdown));
  EXPECT_EQ(section.version, created->document.version);
  const agentcontracts::AgentResource& document = (*resolved)[1];
  EXPECT_EQ(document.kind, "document");
  EXPECT_EQ(document.section_id, "");
  // The size counts the bytes of the full content, unlike the section's.
  EXPECT_EQ(document.size_bytes, static_cast<int64_t>(content.size()));
}

// Each case fails for one reason, and both the message and the error kind are checked. The
// document d1 exists, so cases that name it fail on the project, section, kind or count instead.
// The list of 121 is one above the limit.
TEST_P(WorkspaceReferenceResolverTest, RefusesWhatItCannotResolve) {
  PLUVO_ASSERT_OK(
      Create("p1", {.id = "d1", .title = "T", .content = "## A\n", .category = "reference"}));
  struct Case {
    std::string name, project;
    std::vector<agentcontracts::AgentReference> references;
    std::string error;
    // Whether the client sent it wrong (answered as bad input) or the server lacks a part.
    bool bad_input = true;
  } cases[] = {
      {"global document",
       " ",
       {{.kind = "document", .document_id = "d1"}},
       "document references require their project"},
      {"blank section",
       "p1",
       {{.kind = "section", .document_id = "d1", .block_id = " "}},
       "section ID is required"},
      {"unknown kind",
       "p1",
       {{.kind = "Document", .document_id = "d1"}},
       "unsupported reference kind \"Document\""},
      {"asset without library",
       "p1",
       {{.kind = "asset", .asset_id = "a1"}},
       "asset catalog is unavailable",
       false},
      {"missing document",
       "p1",
       {{.kind = "document", .document_id = "nope"}},
       "document does not exist in this project"},
      {"too many", "p1",
       std::vector<agentcontracts::AgentReference>(121, {.kind = "document", .document_id = "d1"}),
       "too many workspace references"},
  };
  for (const Case& c : cases) {
    Result<std::vector<agentcontracts::AgentResource>> resolved =
        Resolver().Resolve(ctx_, c.project, c.references);
    // Stops the test at a case that resolves, because the checks after it need an error to read.
    ASSERT_FALSE(resolved.ok()) << c.name;
    EXPECT_EQ(resolved.error().Message(), c.error) << c.name;
    // Compares two truth values, so the case of the missing catalog also proves that its error is
    // not reported as bad input.
    EXPECT_EQ(resolved.error().Kind() == ErrorKind::kInvalidInput, c.bad_input) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, WorkspaceReferenceResolverTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::agentapp::attachments

namespace pluvo::service::agentapp::attachments {
namespace {

namespace legacy = ::pluvo::service::assetcatalog::legacy;

// Sets up a project directory with two image records, alike but for their ID and status, and opens
// the file catalog on it.
class LegacyAssetReferenceTest : public legacy::testing::LegacyCatalogFixture {
 protected:
  void SetUp() override {
    LegacyCatalogFixture::SetUp();
    // The ID doubles as the status and file name: "ready" gives status ready and images/ready.png,
    // "trashed" gives status trashed and images/trashed.png.
    for (const char* id : {"ready", "trashed"}) {
      WriteFile(std::string("assets/records/") + id + ".json",
                R"({"schemaVersion":1,"revision":2,"id":")" + std::string(id) +
                    R"(","scope":{"kind":"project","id":"p1"},"storageKind":"local",)"
                    R"("location":{"root":"library","path":"images/)" +
                    id + R"(.png"},"kind":"image","filename":")" + id +
                    R"(.png","mimeType":"image/png","sizeBytes":3,"contentHash":")" +
                    std::string(64, 'a') + R"(","status":")" + id + R"("})");
    }
    // Both files exist, so the refusal of the trashed asset cannot come from missing content. The
    // text "png" is 3 bytes long, as the records say.
    std::filesystem::create_directories(ProjectDir() + "/library/images");
    std::ofstream(ProjectDir() + "/library/images/ready.png") << "png";
    std::ofstream(ProjectDir() + "/library/images/trashed.png") << "png";
    // Opened only after records and files are in place, so the catalog finds them from the start.
    auto files = legacy::Service::Open(Context::Background(), ProjectDir(), Scope(),
                                       std::make_shared<legacy::testing::FakeProjection>());
    PLUVO_ASSERT_OK(files);
    files_ = *files;
  }
  void TearDown() override { files_->Close().Ignore(); }

  ReferenceResolver Resolver() {
    return ReferenceResolver{
        .catalog = [this](const Context&,
                          std::string_view project) -> Result<std::shared_ptr<legacy::Service>> {
          // Any project but p1 is answered as a missing record, so a resolver that passed on the
          // wrong project would fail the test.
          if (project != "p1") return domain::ErrCatalogRecordNotFound;
          return files_;
        }};
  }

  std::shared_ptr<legacy::Service> files_;
};

TEST_F(LegacyAssetReferenceTest, AssetsComeFromTheProjectFileCatalog) {
  // The same asset twice must give one resource, as with sections.
  Result<std::vector<agentcontracts::AgentResource>> resolved = Resolver().Resolve(
      Context::Background(), "p1",
      {{.kind = "asset", .asset_id = "ready"}, {.kind = "asset", .asset_id = "ready"}});
  PLUVO_ASSERT_OK(resolved);
  ASSERT_EQ(resolved->size(), 1u);
  const agentcontracts::AgentResource& asset = (*resolved)[0];
  EXPECT_EQ(asset.id, "asset/ready");
  EXPECT_EQ(asset.path, ProjectDir() + "/library/images/ready.png");
  EXPECT_EQ(asset.name, "ready.png");
  EXPECT_EQ(asset.size_bytes, 3);
  // The record's hash is 64 times the letter a, not the hash of the file, so this shows that the
  // resolver hands on the recorded value without computing it.
  EXPECT_EQ(asset.sha256, std::string(64, 'a'));
  EXPECT_EQ(asset.version, 2);

  // Marking the error as bad input must not hide its identity: it still has to match the catalog's
  // own not-found error.
  EXPECT_TRUE(
      Is(Resolver()
             .Resolve(Context::Background(), "p1", {{.kind = "asset", .asset_id = "trashed"}})
             .error(),
         domain::ErrCatalogRecordNotFound));
  // A signed-in account never reaches a project's files this way.
  EXPECT_EQ(Resolver()
                .Resolve(domain::WithAccount(Context::Background(), "acct-1"), "p1",
                         {{.kind = "asset", .asset_id = "ready"}})
                .error()
                .Message(),
            "asset catalog is unavailable");
}

}  // namespace
}  // namespace pluvo::service::agentapp::attachments
