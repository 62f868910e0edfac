/*
 * Checks how library content comes back through Open, AcquireFile and AccessURL when its backend
 * is not configured, is the local disk, or is an S3 peer started by the test. The first test
 * stores a finished record directly in the catalog, while the other two go through Upload and then
 * read back what it wrote. ConfigureStorage has to run before the upload or the reads that depend
 * on it. The fixture's context, database, library and root directory are shared by the steps of a
 * test, and the suite runs once for each entry of kEngines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "packages/base/http_client.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/transaction.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/assetstorage/s3_storage.h"
#include "services/server/internal/service/assetstorage/testing/s3rver.h"

namespace pluvo::service::assetcatalog {
namespace {

using testing::kLibraryScope;

// Bucket and prefix reappear in the object keys the tests expect, and the bucket is also the one
// the S3 peer is started with, so a change here has to be made there too.
config::assetstorage::Config S3Config(const std::string& endpoint) {
  return {.backend = "s3",
          .processor = "local",
          .endpoint = endpoint,
          .region = "us-east-1",
          .bucket = "pluvo",
          .prefix = "assets",
          .access_key_id = "S3RVER",
          .secret_access_key = "S3RVER"};
}

// A read of zero bytes marks the end of the stream. The result of Close counts as well, so a
// stream that fails only while closing is not taken for a good read.
Result<std::string> ReadAll(assetstorage::ReadCloser& in) {
  std::string out;
  char buffer[4096];
  for (;;) {
    PLUVO_ASSIGN_OR_RETURN(size_t n, in.Read(buffer, sizeof buffer));
    if (n == 0) break;
    // Appending by count keeps short reads and NUL bytes intact.
    out.append(buffer, n);
  }
  PLUVO_TRY(in.Close());
  return out;
}

// A file that cannot be opened gives an empty string and no error, so compare the result with text
// that is not empty. Binary mode keeps line endings as they are on disk.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LibraryContentTest : public testing::LibraryTest {
 protected:
  // Bypasses Upload, which lets a test store a record for a backend the library has no storage
  // for.
  Error Save(const domain::CatalogRecord& record) {
    return repository::Transaction(ctx_, *db_, [&](sqldb::Handle& tx) {
      return library_->repo().ProjectCatalogRecord(ctx_, tx, record);
    });
  }
};

TEST_P(LibraryContentTest, ObjectsOfAnUnconfiguredBackendAreRefused) {
  // Nothing listens there: the refusal must come before any request.
  library_->ConfigureStorage(
      std::make_shared<assetstorage::S3Storage>(S3Config("http://127.0.0.1:9")), nullptr);
  domain::CatalogRecord record;
  record.schema_version = 1;
  record.revision = 1;
  record.id = "asset-oss";
  record.scope = kLibraryScope;
  record.storage_kind = "oss";
  // The key holds the first two characters of the id as a directory, here "as" for "asset-oss",
  // the same shape the cloud upload test expects.
  record.object = domain::AssetObject{"oss", "pluvo", "assets/ws-1/as/asset-oss/source.png"};
  record.kind = "image";
  record.filename = "a.png";
  record.mime_type = "image/png";
  record.status = "ready";
  PLUVO_ASSERT_OK(Save(record));

  const std::string want = "asset storage backend is not configured";
  auto opened = library_->Open(ctx_, "", record.id);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message(), want);
  auto acquired = library_->AcquireFile(ctx_, "", record.id, false);
  ASSERT_FALSE(acquired.ok());
  EXPECT_EQ(acquired.error().Message(), want);
  auto url = library_->AccessURL(ctx_, "", record.id, false, "image/png", "inline");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().Message(), want);
  // The record names no cover at all.
  EXPECT_TRUE(Is(library_->AcquireFile(ctx_, "", record.id, true).error(),
                 domain::ErrCatalogRecordNotFound));
}

TEST_P(LibraryContentTest, LocalContentIsItsOwnFile) {
  assetstorage::StringReader body("local bytes");
  auto record = library_->Upload(ctx_, "", body, {.operation_id = "op-1", .filename = "a.txt"});
  PLUVO_ASSERT_OK(record);
  // The location path is relative to the library directory under the root.
  const std::string path = root_ + "/library/" + record->location->path;
  // A local asset has no address of its own: the call succeeds with an empty string instead of
  // failing.
  EXPECT_THAT(library_->AccessURL(ctx_, "", record->id, false, "text/plain", ""),
              testsupport::IsOkAndHolds(""));
  {
    // The inner block ends the lease before the file is looked for again.
    auto lease = library_->AcquireFile(ctx_, "", record->id, false);
    PLUVO_ASSERT_OK(lease);
    EXPECT_EQ(lease->Path(), path);
  }
  EXPECT_TRUE(std::filesystem::exists(path)) << "a local lease never removes the asset";
  auto in = library_->Open(ctx_, "", record->id);
  PLUVO_ASSERT_OK(in);
  EXPECT_THAT(ReadAll(**in), testsupport::IsOkAndHolds("local bytes"));
  // The last argument asks for the cover, which this upload did not bring, so the answer is not
  // found although the asset itself exists.
  EXPECT_TRUE(Is(library_->AcquireFile(ctx_, "", record->id, true).error(),
                 domain::ErrCatalogRecordNotFound));
  // Only projects linked to the asset see it.
  EXPECT_TRUE(
      Is(library_->Open(ctx_, "active-db", record->id).error(), domain::ErrCatalogRecordNotFound));
}

TEST_P(LibraryContentTest, CloudUploadIsReachedThroughPresignedAddressesAndLeases) {
  // Declared before the peer and so destroyed after it: the directory outlasts the server that
  // keeps its data there.
  testsupport::TempDir data{"pluvo-s3-library"};
  Result<std::unique_ptr<assetstorage::testing::S3rverPeer>> peer =
      assetstorage::testing::S3rverPeer::Start(data.path(), "pluvo");
  PLUVO_ASSERT_OK(peer);
  library_->ConfigureStorage(
      std::make_shared<assetstorage::S3Storage>(S3Config((*peer)->Endpoint())), nullptr);

  const std::string bytes = "\x89PNG\r\n\x1a\n cloud bytes";
  assetstorage::StringReader body(bytes);
  // The upper-case extension is deliberate input: the key expected below ends in "source.png", so
  // the extension is lowered and the rest of the name dropped.
  auto record = library_->Upload(ctx_, "", body, {.operation_id = "op-1", .filename = "c.PNG"});
  PLUVO_ASSERT_OK(record);
  const std::string& id = record->id;
  EXPECT_EQ(record->storage_kind, "s3");
  EXPECT_FALSE(record->location.has_value());
  ASSERT_TRUE(record->object.has_value());
  EXPECT_EQ(*record->object,
            (domain::AssetObject{"s3", "pluvo",
                                 "assets/ws-1/" + id.substr(0, 2) + "/" + id + "/source.png"}));

  auto url = library_->AccessURL(ctx_, "", id, false, "image/png", "inline; filename=\"c.png\"");
  PLUVO_ASSERT_OK(url);
  EXPECT_TRUE(strings::HasPrefix(*url, (*peer)->Endpoint() + "/pluvo/assets/ws-1/")) << *url;
  // A plain client with nothing but the address, so the address alone must grant the read.
  Result<httpclient::Response> got = httpclient::Client().Do(Context::Background(), {.url = *url});
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(got->body, bytes);
  EXPECT_EQ(got->headers.Get("Content-Type"), "image/png");

  // Copied out of the lease because the path is checked once the lease is gone.
  std::string leased_path;
  {
    auto lease = library_->AcquireFile(ctx_, "", id, false);
    PLUVO_ASSERT_OK(lease);
    leased_path = lease->Path();
    EXPECT_EQ(FileText(leased_path), bytes);
  }
  EXPECT_FALSE(std::filesystem::exists(leased_path)) << "the copy outlived its lease";
  auto in = library_->Open(ctx_, "", id);
  PLUVO_ASSERT_OK(in);
  EXPECT_THAT(ReadAll(**in), testsupport::IsOkAndHolds(bytes));
  EXPECT_TRUE(Is(library_->File(ctx_, "", id, false).error(), ErrCloudAssetNeedsLocalLease));

  // A trashed cloud asset has no address any more.
  PLUVO_ASSERT_OK(library_->SetTrashed(ctx_, "", id, 1, true).error());
  // The trash call passes revision 1, which SetTrashed compares with the stored record, so this
  // step also relies on a fresh upload being at revision 1.
  EXPECT_TRUE(Is(library_->AccessURL(ctx_, "", id, false, "image/png", "").error(),
                 domain::ErrCatalogRecordNotFound));
}

// Without an instantiation the parameterized tests above would have no engine to run on.
INSTANTIATE_TEST_SUITE_P(Engines, LibraryContentTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::assetcatalog
