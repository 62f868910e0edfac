/*
 * Tests Normalize with one table of accepted settings and one of refusals with their exact
 * messages, then with single cases for endpoint cleaning, unchecked local fields and error text.
 * Cloud supplies settings that pass the cloud checks, so a case can spoil one field and the
 * expected message points to it.
 */
#include "services/server/internal/config/asset_storage.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::config::assetstorage {
namespace {

// Leaves the processor and prefix blank, so the defaults for both apply.
Config Cloud(std::string backend) {
  return Config{.backend = std::move(backend),
                .endpoint = "https://objects.example.test",
                .region = "region-1",
                .bucket = "media",
                .access_key_id = "key-id",
                .secret_access_key = "key-secret"};
}

TEST(NormalizeTest, Defaults) {
  struct Case {
    const char* name;
    Config in;
    bool web;
    std::string backend, processor, prefix;
  };
  // The blank web case starts from Cloud("") and not from an empty Config: its back end becomes
  // "oss", so the endpoint, bucket and credentials are checked as well. The s3 and oss rows show
  // that the processor follows the back end only for oss.
  const Case cases[] = {
      {"desktop blank", Config{}, false, "local", "local", "assets"},
      {"web blank", Cloud(""), true, "oss", "oss", "assets"},
      {"blanks trimmed", Config{.backend = "  local ", .processor = " "}, false, "local", "local",
       "assets"},
      {"s3 keeps local processor", Cloud("s3"), false, "s3", "local", "assets"},
      {"oss takes oss processor", Cloud("oss"), false, "oss", "oss", "assets"},
      {"prefix slashes", Config{.prefix = " //media/library// "}, false, "local", "local",
       "media/library"},
      {"prefix only slashes", Config{.prefix = "///"}, false, "local", "local", "assets"},
  };
  for (const Case& c : cases) {
    // Normalize takes its argument by value, so the table entry itself is not changed.
    auto got = Normalize(c.in, c.web);
    PLUVO_ASSERT_OK(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->backend, c.backend) << c.name;
    EXPECT_EQ(got->processor, c.processor) << c.name;
    EXPECT_EQ(got->prefix, c.prefix) << c.name;
  }
}

TEST(NormalizeTest, RefusedSettingsInCheckOrder) {
  const std::string kPrefix = "invalid asset storage prefix";
  const std::string kEndpoint = "invalid asset storage endpoint";
  const std::string kCredentials =
      "cloud assets require endpoint, region, bucket and access credentials in Vesk";
  // Takes the settings by value, edits that copy and returns it, so a spoiled variant can be
  // written inline in the table.
  auto with = [](Config c, auto change) {
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    Config in;
    bool web;
    std::string want;
  };
  // Some rows break more than one rule to pin the order. On the web, a local back end with the oss
  // processor reports the web rule, because it is checked before the processor rule. The "x:y"
  // prefix is refused although the back end is s3, because the prefix is checked before the local
  // early return. "/x/../y/" loses only its outer slashes, so "x/../y" reaches the path check, and
  // "a//b" gets there unchanged. The bucket rows expect the shared credentials message, as that
  // one check covers bucket, region and keys.
  const Case cases[] = {
      {"unknown backend", Config{.backend = "ftp"}, false,
       "asset storage must be local, s3 or oss"},
      {"backend case matters", Config{.backend = "S3"}, false,
       "asset storage must be local, s3 or oss"},
      {"unknown processor", Config{.processor = "gpu"}, false,
       "media processor must be local or oss"},
      {"web local before processor rule", Config{.backend = "local", .processor = "oss"}, true,
       "Web assets require cloud storage"},
      {"oss processor on local", Config{.backend = "local", .processor = "oss"}, false,
       "OSS processing requires OSS storage"},
      {"hidden prefix segment", Config{.prefix = "a/.cache"}, false, kPrefix},
      {"dot-dot prefix", Config{.prefix = "a/../b"}, false, kPrefix},
      {"dot-dot prefix inside slashes", Config{.prefix = "/x/../y/"}, false, kPrefix},
      {"empty prefix segment", Config{.prefix = "a//b"}, false, kPrefix},
      {"device name prefix", Config{.prefix = "media/con.txt"}, false, kPrefix},
      {"backslash prefix", Config{.prefix = "a\\b"}, false, kPrefix},
      {"trailing dot segment", Config{.prefix = "a./b"}, false, kPrefix},
      {"prefix checked for cloud too", with(Cloud("s3"), [](Config& c) { c.prefix = "x:y"; }),
       false, kPrefix},
      {"endpoint path", with(Cloud("s3"), [](Config& c) { c.endpoint = "https://h/bucket"; }),
       false, kEndpoint},
      {"endpoint path after host",
       with(Cloud("oss"), [](Config& c) { c.endpoint = "https://h/p"; }), false, kEndpoint},
      {"endpoint query", with(Cloud("s3"), [](Config& c) { c.endpoint = "https://h/?a=1"; }), false,
       kEndpoint},
      {"endpoint fragment", with(Cloud("oss"), [](Config& c) { c.endpoint = "https://h#f"; }),
       false, kEndpoint},
      {"endpoint user", with(Cloud("s3"), [](Config& c) { c.endpoint = "https://u:p@h"; }), false,
       kEndpoint},
      {"endpoint scheme", with(Cloud("s3"), [](Config& c) { c.endpoint = "ftp://h"; }), false,
       kEndpoint},
      {"endpoint no host", with(Cloud("s3"), [](Config& c) { c.endpoint = "https:///x"; }), false,
       kEndpoint},
      {"endpoint empty", with(Cloud("s3"), [](Config& c) { c.endpoint = ""; }), false, kEndpoint},
      {"bucket slash", with(Cloud("s3"), [](Config& c) { c.bucket = "a/b"; }), false, kCredentials},
      {"bucket newline", with(Cloud("s3"), [](Config& c) { c.bucket = "a\nb"; }), false,
       kCredentials},
      {"no region", with(Cloud("s3"), [](Config& c) { c.region = ""; }), false, kCredentials},
      {"no key id", with(Cloud("oss"), [](Config& c) { c.access_key_id = ""; }), false,
       kCredentials},
      {"no secret", with(Cloud("oss"), [](Config& c) { c.secret_access_key = ""; }), false,
       kCredentials},
  };
  for (const Case& c : cases) {
    auto got = Normalize(c.in, c.web);
    // Has to stop the test on success, since the next line reads the error.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(NormalizeTest, CloudEndpointLosesTrailingSlashAndKeepsCredentials) {
  Config in = Cloud("s3");
  // The upper-case scheme is accepted although ValidEndpoint compares with lower-case names, so
  // the check relies on ParseURL to lower it. The result keeps the caller's spelling and port,
  // because Normalize only trims the slash off the original string.
  in.endpoint = "HTTPS://objects.example.test:9000/";
  auto got = Normalize(in, false);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->endpoint, "HTTPS://objects.example.test:9000");
  EXPECT_EQ(got->secret_access_key, "key-secret");
  EXPECT_EQ(got->bucket, "media");
}

TEST(NormalizeTest, LocalBackendPassesCloudFieldsUnchecked) {
  // Both values would fail the cloud checks. The blank back end becomes "local" outside web mode,
  // so Normalize returns before reaching them and leaves the fields as given.
  Config in{.endpoint = "not a url", .bucket = "a/b"};
  auto got = Normalize(in, false);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->endpoint, "not a url");
  EXPECT_EQ(got->bucket, "a/b");
}

TEST(NormalizeTest, MessagesNeverCarryTheSecret) {
  Config in = Cloud("s3");
  // Puts the secret in the user part of the URL, which ValidEndpoint refuses. An error that quoted
  // the endpoint would therefore leak it.
  in.endpoint = "https://key-secret@h";
  auto got = Normalize(in, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().find("key-secret"), std::string::npos);
}

}  // namespace
}  // namespace pluvo::config::assetstorage
