#include "services/server/internal/domain/catalog_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/catalog_folder.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::domain {
namespace {

CatalogRecord LocalRecord() {
  CatalogRecord r;
  r.schema_version = 1;
  r.revision = 1;
  r.id = "asset-1";
  r.scope = {.kind = "workspace", .id = "main"};
  r.storage_kind = "local";
  r.location = CatalogLocation{.root = "library", .path = "images/cat.png"};
  r.kind = "image";
  r.filename = "cat.png";
  r.mime_type = "image/png";
  r.size_bytes = 10;
  r.status = "ready";
  return r;
}

CatalogRecord StoredRecord(const std::string& kind) {
  CatalogRecord r = LocalRecord();
  r.storage_kind = kind;
  r.location.reset();
  r.object = AssetObject{.backend = kind, .bucket = "media", .key = "assets/cat.png"};
  return r;
}

CatalogRecord LinkedRecord() {
  CatalogRecord r = LocalRecord();
  r.storage_kind = "linked";
  r.location.reset();
  r.url = "https://cdn.example.com/cat.png";
  return r;
}

// Expects err to be exactly the wanted message; an empty want means success.
void ExpectError(const Error& err, const std::string& want, const std::string& name) {
  if (want.empty()) {
    PLUVO_EXPECT_OK(err) << name << ": " << err.Message();
    return;
  }
  ASSERT_TRUE(err) << name << ": accepted";
  EXPECT_EQ(err.Message(), want) << name;
  EXPECT_TRUE(Is(err, ErrInvalidCatalogData) || Is(err, ErrUnsupportedCatalogVersion)) << name;
}

struct RecordCase {
  std::string name;
  std::function<CatalogRecord()> make;
  std::string want;  // "" for valid
};

const std::string kInvalidRecord = "invalid catalog data";

TEST(CatalogRecordValidateTest, Rules) {
  const RecordCase cases[] = {
      {"local", LocalRecord, ""},
      {"s3", [] { return StoredRecord("s3"); }, ""},
      {"oss", [] { return StoredRecord("oss"); }, ""},
      {"linked", LinkedRecord, ""},
      // Header: a newer version wins over every other fault.
      {"version 2 with other faults",
       [] {
         CatalogRecord r = LocalRecord();
         r.schema_version = 2;
         r.id = "";
         r.rating = 9;
         r.status = "gone";
         return r;
       },
       "unsupported catalog version"},
      {"version 0",
       [] {
         CatalogRecord r = LocalRecord();
         r.schema_version = 0;
         return r;
       },
       kInvalidRecord + ": header"},
      {"revision 0",
       [] {
         CatalogRecord r = LocalRecord();
         r.revision = 0;
         return r;
       },
       kInvalidRecord + ": header"},
      {"bad id",
       [] {
         CatalogRecord r = LocalRecord();
         r.id = "nul.png";
         return r;
       },
       kInvalidRecord + ": header"},
      {"scope kind",
       [] {
         CatalogRecord r = LocalRecord();
         r.scope.kind = "account";
         return r;
       },
       kInvalidRecord + ": scope"},
      {"scope id",
       [] {
         CatalogRecord r = LocalRecord();
         r.scope.id = "";
         return r;
       },
       kInvalidRecord + ": scope"},
      {"status",
       [] {
         CatalogRecord r = LocalRecord();
         r.status = "Ready";
         return r;
       },
       kInvalidRecord + ": status"},
      {"negative size",
       [] {
         CatalogRecord r = LocalRecord();
         r.size_bytes = -1;
         return r;
       },
       kInvalidRecord + ": file metadata"},
      {"no filename",
       [] {
         CatalogRecord r = LocalRecord();
         r.filename = "";
         return r;
       },
       kInvalidRecord + ": file metadata"},
      {"rating -1",
       [] {
         CatalogRecord r = LocalRecord();
         r.rating = -1;
         return r;
       },
       kInvalidRecord + ": rating must be between 0 and 5"},
      {"rating 6",
       [] {
         CatalogRecord r = LocalRecord();
         r.rating = 6;
         return r;
       },
       kInvalidRecord + ": rating must be between 0 and 5"},
      {"rating 5",
       [] {
         CatalogRecord r = LocalRecord();
         r.rating = 5;
         return r;
       },
       ""},
      {"source url upper-case scheme",
       [] {
         CatalogRecord r = LocalRecord();
         r.source_url = "HTTPS://example.com/page";
         return r;
       },
       ""},
      {"source url ftp",
       [] {
         CatalogRecord r = LocalRecord();
         r.source_url = "ftp://example.com/cat.png";
         return r;
       },
       kInvalidRecord + ": source URL must be an HTTP or HTTPS URL"},
      {"source url without host",
       [] {
         CatalogRecord r = LocalRecord();
         r.source_url = "https:///cat.png";
         return r;
       },
       kInvalidRecord + ": source URL must be an HTTP or HTTPS URL"},
      {"source url with only a port",
       [] {
         CatalogRecord r = LocalRecord();
         r.source_url = "http://:8080/cat.png";
         return r;
       },
       kInvalidRecord + ": source URL must be an HTTP or HTTPS URL"},
      {"source url relative",
       [] {
         CatalogRecord r = LocalRecord();
         r.source_url = "/cat.png";
         return r;
       },
       kInvalidRecord + ": source URL must be an HTTP or HTTPS URL"},
      {"source url with user information",
       [] {
         CatalogRecord r = LocalRecord();
         r.source_url = "https://me:secret@example.com/";
         return r;
       },
       kInvalidRecord + ": source URL must be an HTTP or HTTPS URL"},
      {"source url of 8192 bytes",
       [] {
         CatalogRecord r = LocalRecord();
         std::string head = "https://example.com/";
         r.source_url = head + std::string(8192 - head.size(), 'a');
         return r;
       },
       ""},
      {"source url of 8193 bytes",
       [] {
         CatalogRecord r = LocalRecord();
         std::string head = "https://example.com/";
         r.source_url = head + std::string(8193 - head.size(), 'a');
         return r;
       },
       kInvalidRecord + ": source URL must be an HTTP or HTTPS URL"},
      {"superseded and trashed",
       [] {
         CatalogRecord r = LocalRecord();
         r.status = "trashed";
         r.superseded_by = "asset-2";
         return r;
       },
       ""},
      {"superseded but ready",
       [] {
         CatalogRecord r = LocalRecord();
         r.superseded_by = "asset-2";
         return r;
       },
       kInvalidRecord},
      {"superseded by a bad id",
       [] {
         CatalogRecord r = LocalRecord();
         r.status = "trashed";
         r.superseded_by = "_x";
         return r;
       },
       kInvalidRecord},
      {"superseded with a trash path",
       [] {
         CatalogRecord r = LocalRecord();
         r.status = "trashed";
         r.superseded_by = "asset-2";
         r.trash_path = "asset-1/cat.png";
         return r;
       },
       kInvalidRecord},
      {"trash path",
       [] {
         CatalogRecord r = LocalRecord();
         r.status = "trashed";
         r.trash_path = "asset-1/cat.png";
         return r;
       },
       ""},
      {"trash path not below the id",
       [] {
         CatalogRecord r = LocalRecord();
         r.status = "trashed";
         r.trash_path = "asset-10/cat.png";
         return r;
       },
       kInvalidRecord + ": trash location"},
      {"trash path is the id",
       [] {
         CatalogRecord r = LocalRecord();
         r.status = "trashed";
         r.trash_path = "asset-1";
         return r;
       },
       kInvalidRecord + ": trash location"},
      {"trash path on a ready record",
       [] {
         CatalogRecord r = LocalRecord();
         r.trash_path = "asset-1/cat.png";
         return r;
       },
       kInvalidRecord + ": trash location"},
      {"trash path with a hidden segment",
       [] {
         CatalogRecord r = LocalRecord();
         r.status = "trashed";
         r.trash_path = "asset-1/.cat.png";
         return r;
       },
       kInvalidRecord + ": trash location"},
      {"local without location",
       [] {
         CatalogRecord r = LocalRecord();
         r.location.reset();
         return r;
       },
       kInvalidRecord + ": missing location"},
      {"local with an object",
       [] {
         CatalogRecord r = LocalRecord();
         r.object = AssetObject{.backend = "local", .bucket = "b", .key = "k"};
         return r;
       },
       kInvalidRecord + ": missing location"},
      {"local location root",
       [] {
         CatalogRecord r = LocalRecord();
         r.location->root = "temp";
         return r;
       },
       kInvalidRecord + ": location"},
      {"local location hidden",
       [] {
         CatalogRecord r = LocalRecord();
         r.location->path = ".cache/cat.png";
         return r;
       },
       kInvalidRecord + ": location"},
      {"legacy-work location",
       [] {
         CatalogRecord r = LocalRecord();
         r.location->root = "legacy-work";
         return r;
       },
       ""},
      {"s3 with an oss object",
       [] {
         CatalogRecord r = StoredRecord("s3");
         r.object->backend = "oss";
         return r;
       },
       kInvalidRecord + ": object location"},
      {"s3 without bucket",
       [] {
         CatalogRecord r = StoredRecord("s3");
         r.object->bucket = "";
         return r;
       },
       kInvalidRecord + ": object location"},
      {"s3 with a bad key",
       [] {
         CatalogRecord r = StoredRecord("s3");
         r.object->key = "/assets/cat.png";
         return r;
       },
       kInvalidRecord + ": object location"},
      {"s3 with a location too",
       [] {
         CatalogRecord r = StoredRecord("s3");
         r.location = CatalogLocation{.root = "library", .path = "a.png"};
         return r;
       },
       kInvalidRecord + ": object location"},
      {"oss without object",
       [] {
         CatalogRecord r = StoredRecord("oss");
         r.object.reset();
         return r;
       },
       kInvalidRecord + ": object location"},
      {"linked with a cover",
       [] {
         CatalogRecord r = LinkedRecord();
         r.cover = AssetObject{.backend = "linked", .key = "covers/cat.jpg"};
         return r;
       },
       kInvalidRecord + ": linked location"},
      {"linked with a location",
       [] {
         CatalogRecord r = LinkedRecord();
         r.location = CatalogLocation{.root = "library", .path = "a.png"};
         return r;
       },
       kInvalidRecord + ": linked location"},
      {"linked with a blank url",
       [] {
         CatalogRecord r = LinkedRecord();
         r.url = " \t ";
         return r;
       },
       kInvalidRecord + ": linked location"},
      // Linked URLs are fetched later: only web addresses without credentials pass.
      {"linked with a file url",
       [] {
         CatalogRecord r = LinkedRecord();
         r.url = "file:///etc/passwd";
         return r;
       },
       kInvalidRecord + ": linked location"},
      {"linked with user information",
       [] {
         CatalogRecord r = LinkedRecord();
         r.url = "https://me:secret@cdn.example.com/cat.png";
         return r;
       },
       kInvalidRecord + ": linked location"},
      {"linked with a relative url",
       [] {
         CatalogRecord r = LinkedRecord();
         r.url = "cat.png";
         return r;
       },
       kInvalidRecord + ": linked location"},
      {"storage kind",
       [] {
         CatalogRecord r = LocalRecord();
         r.storage_kind = "ftp";
         return r;
       },
       kInvalidRecord + ": storage kind"},
      {"local cover needs no bucket",
       [] {
         CatalogRecord r = LocalRecord();
         r.cover = AssetObject{.backend = "local", .key = "covers/cat.jpg"};
         return r;
       },
       ""},
      {"local cover of another backend",
       [] {
         CatalogRecord r = LocalRecord();
         r.cover = AssetObject{.backend = "s3", .bucket = "b", .key = "covers/cat.jpg"};
         return r;
       },
       kInvalidRecord + ": cover location"},
      {"cover with a bad key",
       [] {
         CatalogRecord r = LocalRecord();
         r.cover = AssetObject{.backend = "local", .key = "covers/../cat.jpg"};
         return r;
       },
       kInvalidRecord + ": cover location"},
      {"oss cover in the same bucket",
       [] {
         CatalogRecord r = StoredRecord("oss");
         r.cover = AssetObject{.backend = "oss", .bucket = "media", .key = "covers/cat.jpg"};
         return r;
       },
       ""},
      {"oss cover in another bucket",
       [] {
         CatalogRecord r = StoredRecord("oss");
         r.cover = AssetObject{.backend = "oss", .bucket = "other", .key = "covers/cat.jpg"};
         return r;
       },
       kInvalidRecord + ": cover location"},
      {"alias",
       [] {
         CatalogRecord r = LocalRecord();
         r.aliases = {{.kind = "legacy", .id = "old-1"}};
         return r;
       },
       ""},
      {"alias without kind",
       [] {
         CatalogRecord r = LocalRecord();
         r.aliases = {{.kind = "legacy", .id = "old-1"}, {.kind = "", .id = "old-2"}};
         return r;
       },
       kInvalidRecord + ": alias"},
      {"alias with a bad id",
       [] {
         CatalogRecord r = LocalRecord();
         r.aliases = {{.kind = "legacy", .id = "old."}};
         return r;
       },
       kInvalidRecord + ": alias"},
      // The order of the rules decides which fault is reported.
      {"status before rating",
       [] {
         CatalogRecord r = LocalRecord();
         r.status = "";
         r.rating = 7;
         return r;
       },
       kInvalidRecord + ": status"},
      {"rating before storage",
       [] {
         CatalogRecord r = LocalRecord();
         r.rating = 7;
         r.storage_kind = "";
         return r;
       },
       kInvalidRecord + ": rating must be between 0 and 5"},
  };
  for (const RecordCase& c : cases) ExpectError(c.make().Validate(), c.want, c.name);
}

TEST(CatalogRecordJsonTest, KeysOrderAndOmissions) {
  CatalogRecord r = LocalRecord();
  EXPECT_EQ(json::Marshal(r),
            R"({"schemaVersion":1,"revision":1,"id":"asset-1",)"
            R"("scope":{"kind":"workspace","id":"main"},"storageKind":"local",)"
            R"("location":{"root":"library","path":"images/cat.png"},"kind":"image",)"
            R"("filename":"cat.png","mimeType":"image/png","sizeBytes":10,"status":"ready",)"
            R"("favorite":false})");

  r = StoredRecord("s3");
  r.cover = AssetObject{.backend = "s3", .bucket = "media", .key = "c.jpg"};
  r.database_managed = true;
  r.rating = 3;
  r.tags = {"cat"};
  r.aliases = {{.kind = "legacy", .id = "old-1"}};
  r.origins = {{.asset_id = "x", .revision = 2}};
  r.created_at = "2024-05-01T08:00:00.5Z";
  std::string text = json::Marshal(r);
  EXPECT_TRUE(text.starts_with(
      R"({"object":{"backend":"s3","bucket":"media","key":"assets/cat.png"},)"
      R"("cover":{"backend":"s3","bucket":"media","key":"c.jpg"},"databaseManaged":true,)"))
      << text;
  EXPECT_NE(text.find(R"("aliases":[{"kind":"legacy","id":"old-1"}],"tags":["cat"],)"
                      R"("favorite":false,"rating":3,"origins":[{"assetId":"x","revision":2}],)"
                      R"("createdAt":"2024-05-01T08:00:00.5Z"})"),
            std::string::npos)
      << text;

  CatalogRecord back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(text, &back));
  EXPECT_EQ(back, r);
}

TEST(CatalogRecordJsonTest, UnknownKeysAreRefused) {
  CatalogRecord back;
  EXPECT_TRUE(json::UnmarshalComplete(R"({"id":"a","extra":1})", &back));
}

TEST(CatalogFolderTest, ValidateAndJson) {
  CatalogFolder f;
  f.schema_version = 1;
  f.revision = 3;
  f.id = "folder-1";
  f.scope = {.kind = "project", .id = "p1"};
  f.location = {.root = "library", .path = "images"};
  // Name, parent, role and aliases are the library's business.
  f.aliases = {{.kind = "", .id = "_"}};
  PLUVO_EXPECT_OK(f.Validate());
  EXPECT_EQ(json::Marshal(f),
            R"({"schemaVersion":1,"revision":3,"id":"folder-1",)"
            R"("scope":{"kind":"project","id":"p1"},)"
            R"("location":{"root":"library","path":"images"},"aliases":[{"kind":"","id":"_"}]})");

  f.is_virtual = true;
  f.location = {};
  EXPECT_TRUE(json::Marshal(f).starts_with(R"({"virtual":true,)"));
  ExpectError(f.Validate(), kInvalidRecord + ": location", "empty location");

  f.location = {.root = "library", .path = "images"};
  f.schema_version = 2;
  ExpectError(f.Validate(), "unsupported catalog version", "version 2");
  f.schema_version = 1;
  f.scope.kind = "";
  ExpectError(f.Validate(), kInvalidRecord + ": scope", "scope");
}

TEST(CatalogScopeTest, KeyAndAccountScope) {
  EXPECT_EQ((CatalogScope{.kind = "project", .id = "p1"}).Key(), "project:p1");
  CatalogScope a = AccountLibraryScope("workspace", "main", "account-a");
  CatalogScope b = AccountLibraryScope("workspace", "main", "account-b");
  EXPECT_EQ(a.kind, "workspace");
  EXPECT_EQ(a.id.size(), 101u);
  EXPECT_EQ(a, AccountLibraryScope("workspace", "main", "account-a"));
  EXPECT_NE(a.id.substr(37), b.id.substr(37));
  EXPECT_EQ(a.id.substr(0, 37), b.id.substr(0, 37));
  PLUVO_EXPECT_OK(a.Validate()) << "an account scope is a valid catalog scope";
}

}  // namespace
}  // namespace pluvo::domain
