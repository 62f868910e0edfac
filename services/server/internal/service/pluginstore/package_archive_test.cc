/*
 * Builds small ZIPs in memory and checks how entries that share one name are treated, first by
 * ForEachEntryNamed directly and then through the Service that imports packages. The direct tests
 * record what the callback receives, which shows the order, the exact name match and the stop at
 * the first error. The service tests queue whole archives and look at the resulting error or at
 * the plug-in id and version.
 */
#include "services/server/internal/service/pluginstore/package_archive.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

using testing::ZipEntry;

TEST(PackageArchiveTest, EntriesOfOneNameAreHandedOverOneAtATimeInOrder) {
  // The nested entry shows that the whole stored name is compared, not just its last part.
  const std::string zip = testing::WriteZip({{.name = "manifest.json", .data = "first"},
                                             {.name = "other.json", .data = "skipped"},
                                             {.name = "manifest.json", .data = "second"},
                                             {.name = "dir/manifest.json", .data = "nested"}});
  std::vector<std::string> seen;
  PLUVO_ASSERT_OK(ForEachEntryNamed(zip, "manifest.json", 100, [&](std::string_view data) {
    seen.emplace_back(data);
    return Error();
  }));
  EXPECT_THAT(seen, ::testing::ElementsAre("first", "second"));

  // A refusal ends the walk: later entries are never read.
  seen.clear();
  Error err = ForEachEntryNamed(zip, "manifest.json", 100, [&](std::string_view data) {
    seen.emplace_back(data);
    return Error("refused");
  });
  EXPECT_EQ(err.Message(), "refused");
  EXPECT_THAT(seen, ::testing::ElementsAre("first"));
  // The limit is inclusive: "first" has 5 bytes and passes, and "second" with 6 causes the error.
  EXPECT_EQ(ForEachEntryNamed(zip, "manifest.json", 5, [](std::string_view) { return Error(); })
                .Message(),
            "expanded plugin exceeds limits");
}

TEST(PackageArchiveTest, QueuedImportOfManyLargeManifestEntriesHoldsOneAtATime) {
  // 128 entries of 2 MiB of blanks compress to a few kilobytes; each is read and refused
  // on its own, with no entry kept once the next is read.
  std::vector<ZipEntry> entries(
      128, ZipEntry{.name = "manifest.json", .data = std::string(2 << 20, ' ')});
  const std::string zip = testing::WriteZip(entries, /*deflate=*/true);
  ASSERT_LT(zip.size(), 1u << 20);
  int visits = 0;
  // The limit equals the entry size exactly, so the error must come from the callback and not from
  // the size check.
  Error err = ForEachEntryNamed(zip, "manifest.json", 2 << 20, [&](std::string_view data) {
    ++visits;
    EXPECT_EQ(data.size(), size_t{2} << 20);
    return Error("not a manifest");
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(visits, 1);

  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
  // The same archive goes through the service, where blanks are no valid manifest and the import
  // has to fail verification.
  EXPECT_TRUE(Is(service->QueueLocal(zip, true).error(), ErrVerificationFailed()));
}

TEST(PackageArchiveTest, LaterManifestEntriesDecodeOverTheEarlierOnes) {
  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
  PLUVO_ASSERT_OK(service->Bind([](const Installation&) { return Error(); }));
  service->Start();
  std::vector<ZipEntry> entries = testing::LocalEchoEntries();
  // This second manifest holds only a version. The id expected below must therefore survive from
  // the earlier manifest while the version is replaced, which tells merging apart from taking just
  // the first or the last one.
  entries.push_back({.name = "manifest.json", .data = R"({"version":"1.5.0"})"});
  Result<PluginOperation> queued = service->QueueLocal(testing::WriteZip(entries), true);
  PLUVO_ASSERT_OK(queued.error());
  EXPECT_EQ(queued->plugin_id, "local.echo");
  EXPECT_EQ(queued->version, "1.5.0");
  PLUVO_EXPECT_OK(service->Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::service::pluginstore
