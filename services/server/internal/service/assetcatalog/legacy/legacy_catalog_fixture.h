// A project directory in the older layout for tests: the state file and whatever
// records and folders a test writes below ".quorvel-pluvo", and a projection without rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_service.h"

namespace pluvo::service::assetcatalog::legacy::testing {

// A projection without rows whose owner-link query answers one link of the asked owner.
class FakeProjection : public Projection, public OwnerLinkProjection {
 public:
  // Accepts the changes and drops them, so a Query afterwards still answers an empty page.
  Error Project(const Context&, const domain::CatalogScope&, int64_t,
                const std::vector<domain::CatalogChange>&) override {
    return Error();
  }
  Result<domain::CatalogPage> Query(const Context&, const domain::CatalogQuery&) override {
    return domain::CatalogPage{};
  }
  // Answers the domain's not-found error rather than a default record, so a caller cannot mistake
  // an empty value for a hit.
  Result<domain::CatalogRecord> Record(const Context&, const domain::CatalogScope&,
                                       std::string_view) override {
    return domain::ErrCatalogRecordNotFound;
  }
  Result<std::vector<domain::CatalogLink>> UnresolvedLinks(const Context&,
                                                           const domain::CatalogScope&) override {
    return std::vector<domain::CatalogLink>{};
  }
  // Echoes scope, kind and owner into the link, which lets a test see that its arguments arrived
  // unchanged. The other fields keep their defaults.
  Result<std::vector<domain::CatalogLink>> OwnerLinks(const Context&,
                                                      const domain::CatalogScope& scope,
                                                      std::string_view kind,
                                                      std::string_view owner) override {
    domain::CatalogLink link;
    link.scope = scope;
    link.kind = std::string(kind);
    link.owner_id = std::string(owner);
    return std::vector<domain::CatalogLink>{link};
  }
};

// Each test gets its own temporary project "p1" with a valid state file, so a catalog can be
// opened before any record is written. The helpers build JSON by plain concatenation, so ids must
// not need escaping. A derived fixture with its own SetUp has to call this one.
class LegacyCatalogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ProjectDir() + "/library");
    WriteFile("asset-catalog-state.json", StateJson("p1"));
  }

  std::string ProjectDir() const { return dir_.Join("projects/p1"); }
  std::string MetadataDir() const { return ProjectDir() + "/.quorvel-pluvo"; }
  // Must agree with the "p1" that SetUp writes into the state file, or opening the catalog ends in
  // a conflict.
  domain::CatalogScope Scope() const { return {.kind = "project", .id = "p1"}; }

  // extra replaces same-named keys because later keys win.
  static std::string StateJson(const std::string& project, const std::string& extra = "") {
    // For example, an extra of "revision":0 leaves both revision 3 and revision 0 in the object,
    // and the decoder keeps 0. The project argument changes only the scope inside the JSON, not
    // where the file is written.
    return R"({"schemaVersion":1,"revision":3,"scope":{"kind":"project","id":")" + project +
           R"("},"status":"active")" + (extra.empty() ? "" : "," + extra) + "}";
  }
  // The id also forms the URL and the filename, so "a1" gives "a1.png". Passing another project
  // makes a well-formed record that belongs to a different scope.
  static std::string RecordJson(const std::string& id, const std::string& project = "p1") {
    return R"({"schemaVersion":1,"revision":1,"id":")" + id +
           R"(","scope":{"kind":"project","id":")" + project +
           R"("},"storageKind":"linked","url":"https://example.com/)" + id +
           R"(.png","kind":"image","filename":")" + id +
           R"(.png","mimeType":"image/png","status":"ready"})";
  }
  static std::string FolderJson(const std::string& id) {
    return R"({"schemaVersion":1,"revision":1,"id":")" + id +
           R"(","scope":{"kind":"project","id":"p1"},"virtual":true,"name":")" + id +
           R"(","location":{"root":"library","path":"images"}})";
  }

  // The path is relative to the metadata directory. Missing parents are created and an existing
  // file is replaced, which is how tests overwrite the state from SetUp.
  void WriteFile(const std::string& rel, const std::string& data) const {
    std::filesystem::path path = MetadataDir() + "/" + rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  // Names the file after the id inside it, as the loader demands. To test a disagreement, call
  // WriteFile with a RecordJson of another id.
  void WriteRecord(const std::string& id) const {
    WriteFile("assets/records/" + id + ".json", RecordJson(id));
  }
  void WriteFolder(const std::string& id) const {
    WriteFile("assets/folders/" + id + ".json", FolderJson(id));
  }

  testsupport::TempDir dir_;
};

}  // namespace pluvo::service::assetcatalog::legacy::testing
