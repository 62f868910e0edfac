// Pack installation on both engines, with archives written by the archive writer, stored pack
// files in a real directory and unpacked archive directories read from disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/service/promptpacks/pack_service_test_support.h"

namespace pluvo::service::promptpacks {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveOf;
using testing::ArchiveSpec;
using testing::PackServiceTest;

class PackInstallTest : public PackServiceTest {
 protected:
  std::vector<std::string> StoredFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(files_, ec)) {
      if (item.path().extension() == ".qvpack") out.push_back(item.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> EntryIDs(const std::string& pack) {
    std::vector<std::string> out;
    Result<std::vector<repository::packs::PackEntryModel>> rows = repo_->ListEntriesByPack(pack);
    if (!rows.ok()) return {rows.error().Message()};
    for (const auto& r : *rows) out.push_back(r.id);
    return out;
  }
  // An unpacked archive directory holding one prompt.
  std::string UnpackedDir(const std::string& id, const std::string& prompt) {
    const std::string dir = dir_.path() + "/unpacked-" + id;
    fs::create_directories(dir + "/prompts");
    std::ofstream(dir + "/pack.json")
        << R"({"id":")" << id << R"(","name":"Dir )" << id << R"(","version":"2.0.0"})";
    std::ofstream(dir + "/prompts/" + prompt + ".md")
        << "---\nid: " << prompt << "\nname: From dir\n---\nDirectory body\n";
    return dir;
  }
  InstallProvenance Release(const std::string& id, const std::string& release,
                            const std::string& version, const std::string& previous = "") {
    return InstallProvenance{.previous_release_id = previous,
                             .package_id = id,
                             .release_id = release,
                             .version = version};
  }
};

TEST_P(PackInstallTest, UploadRefusals) {
  const std::string good = ArchiveOf({.id = "acme", .prompts = {"intro"}});
  struct Case {
    std::string name, file, data, want;
  } cases[] = {
      {"zip", "acme.zip", good, "invalid prompt pack: expected .qvpack file"},
      {"no extension", "acme", good, "invalid prompt pack: expected .qvpack file"},
      {"empty", "acme.qvpack", "", "invalid prompt pack: file is empty"},
      {"not a container", "acme.qvpack", "PK\x03\x04", "invalid prompt pack: decoding .qvpack: "},
      {"retired id", "b.qvpack", ArchiveOf({.id = "builtin", .prompts = {"intro"}}),
       "invalid prompt pack: retired pack id is reserved"},
      {"bad flow", "f.qvpack", ArchiveOf({.id = "flows", .flow_body = "{}"}),
       "invalid prompt pack: flow \"make\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Pack> got = service_->InstallData(ctx_, c.file, c.data);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrInvalidPack()));
    EXPECT_TRUE(strings::HasPrefix(got.error().Message(), c.want)) << got.error().Message();
  }
  // The size rule counts bytes: exactly 512 MiB passes it, one byte more does not.
  for (size_t size : {kMaxPackUploadBytes, kMaxPackUploadBytes + 1}) {
    Result<Pack> got = service_->InstallData(ctx_, "big.qvpack", std::string(size, 'Q'));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message() == "invalid prompt pack: file is too large",
              size > kMaxPackUploadBytes)
        << got.error().Message();
  }
  EXPECT_TRUE(StoredFiles().empty());
  EXPECT_EQ(EntryIDs("acme"), std::vector<std::string>{});
}

TEST_P(PackInstallTest, UploadStoresAnImportedPackOnceAndRefusesAChangedOne) {
  const std::string first = ArchiveOf({.id = "acme", .version = "1.2", .prompts = {"intro"}});
  Result<Pack> pack = service_->InstallData(ctx_, " Acme.QVPACK ", first);
  PLUVO_ASSERT_OK(pack);
  EXPECT_EQ(pack->source, "imported");
  EXPECT_TRUE(pack->enabled);
  EXPECT_EQ(pack->origin, files_ + "/acme-1-2.qvpack");
  struct stat st;
  ASSERT_EQ(::stat(pack->origin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(Row("acme/prompt/intro").source, "pack");

  Result<Pack> again = service_->InstallData(ctx_, "copy.qvpack", first);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->updated_at, pack->updated_at);

  Result<Pack> changed = service_->InstallData(
      ctx_, "acme.qvpack", ArchiveOf({.id = "acme", .version = "1.2", .prompts = {"intro", "x"}}));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().Message(), "prompt pack already exists: acme");
  EXPECT_EQ(EntryIDs("acme"), std::vector<std::string>{"acme/prompt/intro"});
}

TEST_P(PackInstallTest, TheExportOfALocalPackUploadsAsThatPackUnchanged) {
  AddPack("mine");
  AddEntry("mine", "prompt", "intro", "user", R"({"category":"extra"})");
  Result<ExportedPack> exported = service_->ExportPack(ctx_, "mine");
  PLUVO_ASSERT_OK(exported);
  Result<Pack> got = service_->InstallData(ctx_, exported->file_name, exported->data);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->source, "local");
  EXPECT_EQ(Row("mine/prompt/intro").source, "user");
  EXPECT_TRUE(StoredFiles().empty());
}

TEST_P(PackInstallTest, InstallPathNeverReplacesALocalPack) {
  AddPack("mine");
  AddEntry("mine", "prompt", "own", "user");
  AddCategory("mine", "style", 1, "user");
  const std::vector<std::string> before = RowStates("mine");

  const std::string dir = UnpackedDir("mine", "intro");
  Result<Pack> got = service_->InstallPath(ctx_, " " + dir + " ");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "prompt pack already exists: mine");
  EXPECT_EQ(RowStates("mine"), before);
  Result<Pack> kept = service_->GetPack(ctx_, "mine");
  PLUVO_ASSERT_OK(kept);
  EXPECT_EQ(kept->source, "local");
  EXPECT_EQ(kept->name, "Pack mine");
  Result<repository::packs::PackCategoryModel> category = repo_->GetCategory("mine", "style");
  PLUVO_EXPECT_OK(category);

  // Over an imported pack the directory replaces its content and becomes its origin.
  AddPack("shop", "imported", /*enabled=*/false);
  AddEntry("shop", "prompt", "old");
  Result<Pack> shop = service_->InstallPath(ctx_, UnpackedDir("shop", "intro"));
  PLUVO_ASSERT_OK(shop);
  EXPECT_EQ(shop->origin, dir_.path() + "/unpacked-shop");
  EXPECT_EQ(shop->version, "2.0.0");
  EXPECT_FALSE(shop->enabled);
  EXPECT_EQ(EntryIDs("shop"), std::vector<std::string>{"shop/prompt/intro"});
}

TEST_P(PackInstallTest, InstallPathPassesArchiveErrorsOnAndUploadsWrapThem) {
  const std::string path = dir_.path() + "/broken.qvpack";
  std::ofstream(path) << "QVPK\x01not base64 ~~~";
  Result<Pack> by_path = service_->InstallPath(ctx_, path);
  ASSERT_FALSE(by_path.ok());
  EXPECT_FALSE(Is(by_path.error(), ErrInvalidPack())) << by_path.error().Message();
  Result<Pack> uploaded = service_->InstallData(ctx_, "broken.qvpack", "QVPK\x01not base64 ~~~");
  ASSERT_FALSE(uploaded.ok());
  EXPECT_TRUE(Is(uploaded.error(), ErrInvalidPack()));

  Result<Pack> missing = service_->InstallPath(ctx_, dir_.path() + "/nope.qvpack");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(strings::HasPrefix(missing.error().Message(), "invalid prompt pack: reading path: "));
  EXPECT_EQ(service_->InstallPath(ctx_, "  ").error().Message(),
            "invalid prompt pack: path is required");
}

TEST_P(PackInstallTest, MarketplaceReleases) {
  const std::string v1 = ArchiveOf({.id = "shop", .prompts = {"a", "b"}});
  const std::string v2 = ArchiveOf({.id = "shop", .prompts = {"a", "c"}});
  struct Refusal {
    std::string name;
    InstallProvenance provenance;
    std::string want;
  } refusals[] = {
      {"incomplete", Release("shop", " ", "1.0.0"),
       "invalid prompt pack: formal provenance is incomplete"},
      {"other package", Release("other", "r1", "1.0.0"),
       "invalid prompt pack: formal package id mismatch"},
      {"update of nothing", Release("shop", "r2", "2.0.0", "r1"), "prompt pack already exists"},
  };
  for (const Refusal& r : refusals) {
    Result<Pack> got = service_->InstallDataWithProvenance(ctx_, "s.qvpack", v1, r.provenance);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_EQ(got.error().Message(), r.want) << r.name;
  }

  // A release whose version differs from its archive is stored under the release's version.
  Result<Pack> first =
      service_->InstallDataWithProvenance(ctx_, "s.qvpack", v1, Release("shop", "r1", "1.5.0"));
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->release_id, "r1");
  EXPECT_EQ(first->version, "1.5.0");
  Result<archive::Bundle> stored = internal::ParsePackFile(ctx_, first->origin);
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->manifest.version, "1.5.0");
  const repository::packs::PackEntryModel a = Row("shop/prompt/a");
  EXPECT_EQ(a.source_package_id + " " + a.source_release_id + " " + a.release_id, "shop r1 r1");
  PLUVO_ASSERT_OK(repo_->SetPackEnabled("shop", false));

  Result<std::vector<std::string>> retained = service_->RetainedUpdateEntries(ctx_, "shop", v2);
  PLUVO_ASSERT_OK(retained);
  EXPECT_EQ(*retained, std::vector<std::string>{"Prompt b \u00b7 shop/prompt/b"});
  EXPECT_EQ(service_->RetainedUpdateEntries(ctx_, "other", v2).error().Message(),
            "invalid prompt pack");

  Result<Pack> stale = service_->InstallDataWithProvenance(ctx_, "s.qvpack", v2,
                                                           Release("shop", "r3", "3.0.0", "r0"));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "prompt pack already exists");
  InstallProvenance create_only = Release("shop", "r2", "2.0.0");
  create_only.create_only = true;
  EXPECT_EQ(
      service_->InstallDataWithProvenance(ctx_, "s.qvpack", v2, create_only).error().Message(),
      "prompt pack already exists");

  Result<Pack> update = service_->InstallDataWithProvenance(ctx_, "s.qvpack", v2,
                                                            Release("shop", "r2", "2.0.0", "r1"));
  PLUVO_ASSERT_OK(update);
  EXPECT_EQ(update->release_id, "r2");
  EXPECT_FALSE(update->enabled);
  EXPECT_TRUE(strings::HasPrefix(fs::path(update->origin).filename().string(), "installed-"));
  EXPECT_EQ(EntryIDs("shop"),
            (std::vector<std::string>{"shop/prompt/a", "shop/prompt/b", "shop/prompt/c"}));

  // A release of a pack authored here only records the release on it.
  AddPack("mine");
  AddEntry("mine", "prompt", "own", "user");
  Result<Pack> recorded = service_->InstallDataWithProvenance(
      ctx_, "m.qvpack", ArchiveOf({.id = "mine", .prompts = {"other"}}),
      Release("mine", "m1", "9.0.0"));
  PLUVO_ASSERT_OK(recorded);
  EXPECT_EQ(recorded->source, "local");
  EXPECT_EQ(recorded->release_id + " " + recorded->version, "m1 9.0.0");
  EXPECT_EQ(EntryIDs("mine"), std::vector<std::string>{"mine/prompt/own"});
  EXPECT_EQ(service_->RecordSubmittedRelease(ctx_, "shop", "r9", "9").error().Message(),
            "prompt pack is read-only: only local authoring packs can record releases");
}

// A failed installation transaction takes back the archive file it stored, so no pack file
// outlives the pack it was stored for.
TEST_P(PackInstallTest, AFailedInstallTransactionLeavesNoStoredFile) {
  if (GetParam() != testing::TestEngine::kSQLite) GTEST_SKIP() << "the fault is a SQLite trigger";
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "CREATE TRIGGER refuse_entries BEFORE INSERT ON pack_entries "
                            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  InstallProvenance create_only = Release("shop", "r1", "1.0.0");
  create_only.create_only = true;
  const std::string data = ArchiveOf({.id = "shop", .prompts = {"a"}});
  Result<Pack> uploaded = service_->InstallData(ctx_, "shop.qvpack", data);
  ASSERT_FALSE(uploaded.ok());
  Result<Pack> released =
      service_->InstallDataWithProvenance(ctx_, "shop.qvpack", data, create_only);
  ASSERT_FALSE(released.ok());
  EXPECT_TRUE(StoredFiles().empty());
  EXPECT_FALSE(repo_->GetPack("shop").ok());
}

INSTANTIATE_TEST_SUITE_P(Engines, PackInstallTest,
                         ::testing::Values(testing::TestEngine::kSQLite,
                                           testing::TestEngine::kPostgres),
                         testing::EngineName);

}  // namespace
}  // namespace pluvo::service::promptpacks
