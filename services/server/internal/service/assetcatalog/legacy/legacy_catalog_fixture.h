// A project directory in the older layout for tests: the state file and whatever
// records and folders a test writes below ".quorvel-pluvo".
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/catalog_scope.h"

namespace pluvo::service::assetcatalog::legacy::testing {

class LegacyCatalogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ProjectDir() + "/library");
    WriteFile("asset-catalog-state.json", StateJson("p1"));
  }

  std::string ProjectDir() const { return dir_.Join("projects/p1"); }
  std::string MetadataDir() const { return ProjectDir() + "/.quorvel-pluvo"; }
  domain::CatalogScope Scope() const { return {.kind = "project", .id = "p1"}; }

  // extra replaces same-named keys because later keys win.
  static std::string StateJson(const std::string& project, const std::string& extra = "") {
    return R"({"schemaVersion":1,"revision":3,"scope":{"kind":"project","id":")" + project +
           R"("},"status":"active")" + (extra.empty() ? "" : "," + extra) + "}";
  }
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

  void WriteFile(const std::string& rel, const std::string& data) const {
    std::filesystem::path path = MetadataDir() + "/" + rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  void WriteRecord(const std::string& id) const {
    WriteFile("assets/records/" + id + ".json", RecordJson(id));
  }
  void WriteFolder(const std::string& id) const {
    WriteFile("assets/folders/" + id + ".json", FolderJson(id));
  }

  testsupport::TempDir dir_;
};

}  // namespace pluvo::service::assetcatalog::legacy::testing
