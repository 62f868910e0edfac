/*
 * Exercises the official catalog from download to installation, over HTTPS against a local server.
 * The server is shared by the whole suite, so tests publish their documents and packages under
 * names of their own, and a manager is pointed at one of those names as its catalog. Helpers build
 * a package and a listing that agree with each other; the tests then spoil one property at a time.
 * Failures are recognised by their exact message or by the reason recorded in the operation queue.
 */
#include <filesystem>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/crypto.h"
#include "packages/base/http_client.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/host_platform.h"
#include "services/server/internal/service/pluginstore/https_test_server.h"
#include "services/server/internal/service/pluginstore/lifecycle_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

using testing::LifecycleHarness;

// Lies in the official namespace, unlike "acme.echo", which the entry rules refuse.
constexpr char kOfficialEchoID[] = "quorvel.echo";

// Gives success a text of its own, so a call that unexpectedly succeeds shows up as a readable
// mismatch.
std::string CatalogMessage(const Error& err) { return err ? err.Message() : "(no error)"; }

std::string OfficialEchoManifestText() {
  return testing::ReadText(std::string(PLUVO_MODELPLUGINS_TESTDATA) +
                           "/official-echo/manifest.json");
}

// Replaces the data of the first entry, so it relies on LocalEchoEntries listing the manifest
// first. The other entries stay those of the local echo package.
std::string OfficialEchoZip(std::string manifest = OfficialEchoManifestText()) {
  std::vector<testing::ZipEntry> entries = testing::LocalEchoEntries();
  entries[0].data = std::move(manifest);
  return testing::WriteZip(entries);
}

// A listing of the official echo package that this host accepts.
CatalogEntry EchoEntry(const std::string& url, const std::string& zip) {
  generationengine::pluginrpc::Manifest manifest =
      generationengine::pluginrpc::ParseManifest(OfficialEchoManifestText()).value();
  // Identity and presentation are copied from the manifest that OfficialEchoZip packs by default,
  // because installation compares the two. The digest is that of the zip passed in, so serving
  // other bytes at the url produces a mismatch.
  return CatalogEntry{.contributions = manifest.contributions,
                      .ui = manifest.ui,
                      .id = kOfficialEchoID,
                      .version = manifest.version,
                      .name = manifest.name,
                      .description = manifest.description,
                      .capabilities = {"image"},
                      .platform = "any",
                      .arch = "any",
                      .url = url,
                      .sha256 = crypto::Sha256Hex(zip)};
}

// Puts a comma before each entry but the first, so an empty list gives a valid document with an
// empty plugins array. An entry that cannot be encoded ends the test at value().
std::string CatalogDocument(const std::vector<CatalogEntry>& entries) {
  std::vector<std::string> encoded;
  for (const CatalogEntry& entry : entries) encoded.push_back(json::MarshalChecked(entry).value());
  std::string joined;
  for (const std::string& text : encoded) joined += (joined.empty() ? "" : ",") + text;
  return R"({"schemaVersion":1,"plugins":[)" + joined + "]}";
}

class CatalogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::HttpsTestServer;
    // The outcome is kept and not asserted here; SetUp then fails each test with the server's own
    // message.
    start_error_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override { ASSERT_EQ(start_error_, ""); }

  // A package manager whose catalog is the named file of the test server.
  std::unique_ptr<LifecycleHarness> Manager(const std::string& catalog_name) {
    auto h = std::make_unique<LifecycleHarness>(server_->URL(catalog_name));
    // The transport is replaced before the manager is handed out, so its first request already
    // trusts the test server's certificate.
    h->service().UseDownloadTransportForTesting(
        httpclient::CurlTransportTrustingForTesting(server_->CertificatePath()));
    return h;
  }

  static testing::HttpsTestServer* server_;
  static std::string start_error_;
};

testing::HttpsTestServer* CatalogTest::server_ = nullptr;
std::string CatalogTest::start_error_;

TEST_F(CatalogTest, UnsafeAddressesAreRefusedBeforeAnyRequest) {
  std::unique_ptr<LifecycleHarness> h = Manager("unused.json");
  server_->Put("addr-ok.json", "{}");
  std::string port_url = server_->URL("");  // https://127.0.0.1:<port>/
  std::string authority = port_url.substr(8, port_url.size() - 9);
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"http://" + authority + "/addr-plain.json", false},
      {"https://user@" + authority + "/addr-user.json", false},
      {"https://user:secret@" + authority + "/addr-secret.json", false},
      {"https://" + authority + "/addr-fragment.json#top", false},
      {"ftp://" + authority + "/addr-ftp.json", false},
      {"HTTPS://" + authority + "/addr-ok.json", true},
  };
  // Refused addresses share one message. The upper-case scheme is allowed, so the comparison of
  // schemes must ignore letter case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::string> body = h->service().Download(Context::Background(), c.url, 1024);
    if (c.allowed) {
      EXPECT_THAT(body, testsupport::IsOkAndHolds("{}"));
    } else {
      EXPECT_EQ(CatalogMessage(body.error()), "official plugin source must use HTTPS");
    }
  }
  // The allowed request has to appear in the log first. That proves the log records requests, so
  // the absence of the refused names means they were never sent.
  std::string log = server_->RequestLog();
  EXPECT_THAT(log, ::testing::HasSubstr("/addr-ok.json"));
  for (const char* refused : {"addr-plain", "addr-user", "addr-secret", "addr-fragment"}) {
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(refused)));
  }
}

TEST_F(CatalogTest, TransfersThatAreNotTheDocumentFail) {
  // 102 bytes in all: leading spaces are valid JSON, so only the size can be objected to when the
  // limit below is 50.
  server_->Put("small.json", std::string(100, ' ') + "{}");
  std::unique_ptr<LifecycleHarness> h = Manager("redirect");
  EXPECT_EQ(CatalogMessage(h->service().Catalog(Context::Background()).error()),
            "plugin source unavailable");
  EXPECT_EQ(
      CatalogMessage(
          h->service().Download(Context::Background(), server_->URL("missing.json"), 1024).error()),
      "plugin source unavailable");
  EXPECT_EQ(
      CatalogMessage(
          h->service().Download(Context::Background(), server_->URL("small.json"), 50).error()),
      "plugin download exceeds limits");

  // The system's certificate authorities do not know the test server's certificate.
  testsupport::TempDir dir;
  // Built without Manager, so it keeps the default transport. The document it asks for is being
  // served, which leaves the certificate as the cause of the failure.
  std::unique_ptr<Service> untrusting =
      NewRegistry(dir.path(), server_->URL("small.json"), false, {});
  EXPECT_EQ(CatalogMessage(untrusting->Catalog(Context::Background()).error()),
            "plugin source unavailable");
}

// Each case serves one document and states either the error expected or the number of entries that
// remain for this host.
TEST_F(CatalogTest, DocumentAndEntryRules) {
  const std::string zip = OfficialEchoZip();
  const CatalogEntry good = EchoEntry(server_->URL("echo.zip"), zip);
  auto on = [&](std::string platform, std::string arch) {
    CatalogEntry entry = good;
    entry.platform = std::move(platform);
    entry.arch = std::move(arch);
    return entry;
  };
  auto with_sha = [&](CatalogEntry entry, std::string sha) {
    entry.sha256 = std::move(sha);
    return entry;
  };
  // Always differs from the platform the test runs on: windows on darwin, darwin everywhere else.
  const std::string foreign = kHostPlatform == "darwin" ? "windows" : "darwin";
  // A single listing for another platform is merely left out, but a document with this many
  // entries is to be refused as a whole.
  std::vector<CatalogEntry> many(301, on(foreign, "any"));
  CatalogEntry no_ui = good;
  no_ui.ui.reset();
  CatalogEntry bad_type = good;
  // The unknown capability stands second, so a check of the first one alone would not pass.
  bad_type.capabilities = {"image", "music"};
  CatalogEntry outside = good;
  outside.id = "acme.echo";
  // Carries a bad digest as well as the built-in id. The case expects the entry to be skipped
  // without an error, so the id has to be examined before the digest.
  CatalogEntry builtin = with_sha(good, "bad");
  builtin.id = kBuiltinQuorvelID;
  // Entries for one plug-in may not both fit this host: its platform with "any" beside "any" with
  // "any" is an error, whereas "any" with "mips" beside "any" with "any" leaves one. A bad digest
  // counts only in an entry offered here. The accepted count is read only when error is empty.
  struct Case {
    const char* name;
    std::string document;
    std::string error;  // empty: accepted
    size_t accepted = 0;
  } cases[] = {
      {"one entry", CatalogDocument({good}), "", 1},
      {"301 entries", CatalogDocument(many), "invalid official plugin catalog"},
      {"schema version 2", R"({"schemaVersion":2,"plugins":[]})",
       "invalid official plugin catalog"},
      {"not json", "<html>", "invalid official plugin catalog"},
      {"host platform and any", CatalogDocument({on(std::string(kHostPlatform), "any"), good}),
       "invalid official catalog entry"},
      {"two foreign platforms",
       CatalogDocument({on(foreign, "any"), on("windows-" + foreign, "any")}), "", 0},
      {"foreign architecture", CatalogDocument({on("any", "mips"), good}), "", 1},
      {"foreign entry with bad sha256", CatalogDocument({with_sha(on(foreign, "any"), "xyz")}), "",
       0},
      {"bad sha256 offered here", CatalogDocument({with_sha(good, "xyz")}),
       "invalid official catalog entry"},
      {"short sha256", CatalogDocument({with_sha(good, "abcd")}), "invalid official catalog entry"},
      {"built-in id", CatalogDocument({builtin, good}), "", 1},
      {"id outside the official namespace", CatalogDocument({outside}),
       "invalid official catalog entry"},
      {"no presentation", CatalogDocument({no_ui}), "plugin presentation missing"},
      {"unknown capability", CatalogDocument({bad_type}), "unknown plugin type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Case names contain spaces, so the file is named by the first 12 hexadecimal digits of the
    // name's digest, which gives each case a plain address of its own on the shared server.
    std::string name = "doc-" + crypto::Sha256Hex(c.name).substr(0, 12) + ".json";
    server_->Put(name, c.document);
    std::unique_ptr<LifecycleHarness> h = Manager(name);
    Result<OfficialCatalog> catalog = h->service().Catalog(Context::Background());
    if (c.error.empty()) {
      // Ends the test on an error, because the lines after it dereference the catalog.
      PLUVO_ASSERT_OK(catalog.error());
      EXPECT_EQ(catalog->schema_version, 1);
      EXPECT_EQ(catalog->plugins.size(), c.accepted);
    } else {
      EXPECT_EQ(CatalogMessage(catalog.error()), c.error);
    }
  }
}

TEST_F(CatalogTest, ListedPackageIsDownloadedCheckedAndInstalled) {
  const std::string zip = OfficialEchoZip();
  server_->Put("install-echo.zip", zip);
  CatalogEntry entry = EchoEntry(server_->URL("install-echo.zip"), zip);
  // The listing carries the digest in upper case, so installation must compare without regard to
  // letter case. The record is expected to hold the form that Sha256Hex produces.
  entry.sha256 = strings::ToUpperASCII(entry.sha256);
  server_->Put("install-catalog.json", CatalogDocument({entry}));
  std::unique_ptr<LifecycleHarness> h = Manager("install-catalog.json");
  Result<Installation> installed =
      h->service().InstallOfficial(Context::Background(), kOfficialEchoID, entry.version);
  PLUVO_ASSERT_OK(installed.error());
  EXPECT_EQ(installed->source, "official");
  EXPECT_EQ(installed->sha256, crypto::Sha256Hex(zip));
  EXPECT_TRUE(h->service().Installed(kOfficialEchoID));
  // The catalog does not list the built-in, yet the answer is the identity error and not an
  // unavailable version: the id is refused for what it is.
  EXPECT_EQ(CatalogMessage(
                h->service()
                    .InstallOfficial(Context::Background(), std::string(kBuiltinQuorvelID), "1.0.0")
                    .error()),
            CatalogMessage(ErrBuiltinIdentity()));
}

TEST_F(CatalogTest, QueuedInstallsReportWhyTheyFailed) {
  const std::string zip = OfficialEchoZip();
  std::string tampered = zip;
  // Flips one bit of the middle byte. The size stays the same and the download succeeds, but the
  // digest no longer matches the listing, which was made from the untouched zip.
  tampered[tampered.size() / 2] ^= 0x20;
  server_->Put("queued-tampered.zip", tampered);
  server_->Put("queued-catalog.json",
               CatalogDocument({EchoEntry(server_->URL("queued-tampered.zip"), zip)}));
  // No test publishes gone.zip, so the catalog loads and only the package download fails.
  server_->Put("queued-gone.json", CatalogDocument({EchoEntry(server_->URL("gone.zip"), zip)}));
  // Each case stops one stage of the install: the version is not listed, the package fails its
  // check, the package cannot be fetched, or the catalog itself is not there. The last three ask
  // for the listed version, so the version is not what stops them.
  struct Case {
    const char* catalog;
    std::string version;
    std::string reason;
  } cases[] = {
      {"queued-catalog.json", "9.9.9", "model_plugin_version_unavailable"},
      {"queued-catalog.json", "1.0.0", "model_plugin_package_invalid"},
      {"queued-gone.json", "1.0.0", "model_plugin_download_failed"},
      {"queued-missing.json", "1.0.0", "model_plugin_catalog_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.catalog) + " " + c.version);
    std::unique_ptr<LifecycleHarness> h = Manager(c.catalog);
    // Starts the queue worker; without it the operation would stay queued and the wait below would
    // run out.
    h->service().Start();
    PLUVO_ASSERT_OK(h->service().QueueOperation(kOfficialEchoID, c.version, "install").error());
    auto finished = [&] {
      std::vector<PluginOperation> ops = h->service().ListOperations();
      // The size is tested first, so the element is not read from an empty list.
      return ops.size() == 1 && ops[0].Finished();
    };
    ASSERT_TRUE(testsupport::Eventually(finished));
    PluginOperation op = h->service().ListOperations()[0];
    EXPECT_EQ(op.state, "failed");
    EXPECT_EQ(op.reason, c.reason);
    // A failed install must leave neither a record nor a directory, so that the plug-in looks as
    // if it had never been requested.
    EXPECT_EQ(h->Mode(kOfficialEchoID), "(none)");
    EXPECT_FALSE(std::filesystem::exists(h->Root() + "/quorvel.echo"));
  }
}

}  // namespace
}  // namespace pluvo::service::pluginstore
