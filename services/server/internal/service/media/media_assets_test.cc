/*
 * Exercises the media facade end to end against a real database and temporary directories, along
 * with the download guard and base64 reader it builds on. Saves go in as base64, text, raw bytes
 * or a remote URL, and the tests then read the records back, turn them into paths or data URIs,
 * and check which error each refusal carries. Remote cases need a loopback HTTP server, which the
 * guard refuses until a test admits its address. A second fixture inserts table rows directly, to
 * cover files that the facade serves without the library. Both fixtures run once per database
 * engine, while the plain tests at the end need no database.
 */
#include "services/server/internal/service/media/media_assets.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/base64.h"
#include "packages/base/http_client.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/media/base64_stream.h"
#include "services/server/internal/service/media/download_guard.h"
#include "services/server/internal/service/media/media_assets_testing.h"

namespace pluvo::service::media {
namespace {

constexpr char kPng[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89";
// The explicit length matters: the literal holds NUL bytes, and a string built from the pointer
// alone would end at the first one. Subtracting 1 drops only the terminator that the compiler
// adds.
const std::string kPngBytes(kPng, sizeof kPng - 1);

// A loopback server with a file, a 404 and a chain of redirects.
class TestServer {
 public:
  TestServer() {
    server_.Get("/image.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPngBytes, "image/png");
    });
    server_.Get("/missing",
                [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // /hop/N redirects to /hop/N-1; /hop/0 is the image.
    server_.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      // /hop/1 therefore costs two redirects (to /hop/0, then /image.png) and /hop/2 costs three,
      // which is how the tests place themselves on either side of the redirect limit.
      res.set_redirect(n == 0 ? "/image.png" : "/hop/" + std::to_string(n - 1));
    });
    // Binding comes before the thread starts, so the port is already stored when URL() is first
    // called and no fixed port can clash with another process.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bounded wait for the listener to run.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~TestServer() {
    // Stopping makes the blocking listen call return, and only then can the join finish.
    // Destroying a thread that is still joinable would terminate the process.
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Builds the facade over the database and root directory that the library fixture provides, so
// each test starts with its own instance.
class MediaAssetsTest : public assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's own function, so it has to
    // be checked here before db_ and root_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto repo = std::make_shared<repository::media::MediaAssetRepository>(db_);
    auto projects = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    // Media files live in the library directory below root_, which is why the row tests write
    // there and store paths such as "library/a.png". The empty Error means that the facade starts
    // without an initialisation failure.
    media_ = std::make_unique<MediaAssets>(MediaAssets::NewMediaAssetsFromRepository(
        repo, root_ + "/library", root_, projects, Error()));
    // The library is attached after construction; the saves and project links tested below go
    // through it.
    media_->SetLibrary(std::make_shared<assetcatalog::Library>(Options()));
  }

  std::unique_ptr<MediaAssets> media_;
};

TEST_P(MediaAssetsTest, SavesWithoutNameOrOperationGetDefaultsAndFreshRecords) {
  MediaAssetSaveOptions options;
  auto first =
      media_->SaveBase64WithOptions("image", "image/png", EncodeBase64(kPngBytes), "", options);
  PLUVO_ASSERT_OK(first);
  auto second =
      media_->SaveBase64WithOptions("image", "image/png", EncodeBase64(kPngBytes), "", options);
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(first->filename, "asset.png");
  EXPECT_EQ(first->mime_type, "image/png");
  // Identical bytes saved twice still give two records, since neither call names an operation that
  // could tie them together.
  EXPECT_NE(first->id, second->id);

  auto ops = db_->Select<std::string>(ctx_, "SELECT operation_id FROM library_uploads");
  // The operation checks run only when this query succeeds; if it fails, they are passed over and
  // the test goes on.
  if (ops.ok()) {
    ASSERT_EQ(ops->size(), 2u);
    for (const std::string& op : *ops) {
      EXPECT_TRUE(strings::HasPrefix(op, "media-")) << op;
      // The prefix "media-" is 6 characters and the generated part 32, so a whole operation id is
      // 38 characters long.
      EXPECT_EQ(op.size(), 6u + 32u) << op;
    }
  }

  auto got = media_->Get(first->id);
  PLUVO_ASSERT_OK(got);
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->asset.storage_kind, "local");
}

TEST_P(MediaAssetsTest, TextBytesAndDataURISaves) {
  // A blank name counts as no name, so the default "text.txt" is used instead of a file name made
  // of spaces.
  auto text = media_->SaveTextWithOptions("hello", "   ", "", {});
  PLUVO_ASSERT_OK(text);
  EXPECT_EQ(text->filename, "text.txt");
  EXPECT_EQ(text->kind, "text");

  // The data URI's own type wins over the argument.
  auto uri = media_->SaveBase64WithOptions(
      "image", "image/jpeg", "data:image/png;base64," + EncodeBase64(kPngBytes), "", {});
  PLUVO_ASSERT_OK(uri);
  EXPECT_EQ(uri->mime_type, "image/png");

  // Neither the name, which has no extension, nor the generic type says what this is, so image/png
  // can only come from the bytes themselves.
  auto sniffed = media_->SaveBytesForProject(kPngBytes, "frame", "application/octet-stream", "", "",
                                             "preview");
  PLUVO_ASSERT_OK(sniffed);
  EXPECT_EQ(sniffed->mime_type, "image/png");

  struct Refusal {
    const char* name;
    Result<MediaAsset> result;
    // A reference, so each row points at the shared error object that Is() compares with. The
    // struct can then only be filled by an initialiser.
    const Error& want;
  };
  // All three saves run while this array is built; the loop below only inspects their results.
  Refusal refusals[] = {
      {"data URI without base64",
       media_->SaveBase64WithOptions("image", "", "data:image/png,abcd", "", {}),
       ErrInvalidDataURI},
      {"data URI without comma",
       media_->SaveBase64WithOptions("image", "", "data:image/png;base64", "", {}),
       ErrInvalidDataURI},
      {"pdf bytes",
       media_->SaveBytesForProject("%PDF-1.4", "a.pdf", "application/pdf", "", "", "upload"),
       ErrUnsupportedMediaKind},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.result.ok());
    EXPECT_TRUE(Is(r.result.error(), r.want)) << r.result.error().Message();
  }
}

TEST_P(MediaAssetsTest, OversizedBase64RefusedBeforeReading) {
  // One character over the limit is the smallest payload that must be refused.
  std::string payload(kMaxBase64PayloadChars + 1, '!');  // not even valid base64
  auto saved = media_->SaveBase64WithOptions("image", "image/png", payload, "", {});
  ASSERT_FALSE(saved.ok());
  // Decoding first would have stopped at the '!' characters, so getting the size error shows that
  // the length is checked before the content.
  EXPECT_TRUE(Is(saved.error(), ErrAssetTooLarge)) << saved.error().Message();
}

TEST_P(MediaAssetsTest, RemoteSavesThroughTheGuard) {
  TestServer server;
  MediaAssetSaveOptions in_project;
  in_project.project_id = "active-db";

  // Loopback is refused while the guard has its real rule.
  auto loopback =
      media_->SaveRemoteAssetWithOptions(ctx_, "image", server.URL("/image.png"), in_project);
  ASSERT_FALSE(loopback.ok());
  EXPECT_TRUE(Is(loopback.error(), ErrMediaDownloadFailed)) << loopback.error().Message();
  // The same error matches both the general download failure and the specific reason, so callers
  // can test for either one.
  EXPECT_TRUE(Is(loopback.error(), ErrDownloadInternalAddress)) << loopback.error().Message();

  // Admits exactly this one address. The new rule stays in force for the rest of the test, so
  // later refusals need another cause than loopback.
  MediaAssetsTestAccess::AdmitDownloadAddresses(
      *media_, [](std::string_view a) { return a == "127.0.0.1"; });

  auto saved = media_->SaveRemoteAssetWithOptions(ctx_, "image", server.URL("/hop/1"), in_project);
  PLUVO_ASSERT_OK(saved);
  EXPECT_EQ(saved->mime_type, "image/png");
  EXPECT_EQ(saved->size_bytes, static_cast<int64_t>(kPngBytes.size()));
  EXPECT_EQ(saved->project_id, "active-db");
  // The record keeps the URL that was asked for, not /image.png where the redirects ended.
  EXPECT_EQ(saved->source_url, server.URL("/hop/1"));

  auto missing =
      media_->SaveRemoteAssetWithOptions(ctx_, "image", server.URL("/missing"), in_project);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "媒体下载失败：HTTP 404");

  // Two redirects are followed (above); a third is not.
  auto chain = media_->SaveRemoteAssetWithOptions(ctx_, "image", server.URL("/hop/2"), in_project);
  ASSERT_FALSE(chain.ok());
  EXPECT_TRUE(Is(chain.error(), ErrMediaDownloadFailed)) << chain.error().Message();
  EXPECT_TRUE(Is(chain.error(), ErrDownloadRedirectInvalid)) << chain.error().Message();

  // An account sees only the guard's verdict.
  auto scoped = media_->ForAccount("acct-1").SaveRemoteAssetWithOptions(
      ctx_, "image", "http://127.0.0.1:1/x", in_project);
  ASSERT_FALSE(scoped.ok());

  struct Refusal {
    const char* name;
    // An owning string, because server.URL() returns a temporary that a plain pointer would
    // outlive.
    std::string url;
    std::string project;
    const Error& want;
  };
  // The first three rows name a usable project, so only the URL can be at fault. The last two use
  // an image URL that the guard now admits, so only the project can be: one is missing, the other
  // is in the trash.
  const Refusal refusals[] = {
      {"user information", "http://user:pw@127.0.0.1/image.png", "active-db", ErrInvalidMediaURL},
      {"ftp scheme", "ftp://127.0.0.1/image.png", "active-db", ErrInvalidMediaURL},
      {"no host", "http:///image.png", "active-db", ErrInvalidMediaURL},
      {"no project", server.URL("/image.png"), "", domain::ErrAssetLibraryReadOnly},
      {"trashed project", server.URL("/image.png"), "gone", domain::ErrAssetLibraryReadOnly},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    MediaAssetSaveOptions options;
    options.project_id = r.project;
    auto result = media_->SaveRemoteAssetWithOptions(ctx_, "image", r.url, options);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(Is(result.error(), r.want)) << result.error().Message();
  }
}

TEST_P(MediaAssetsTest, ReadsAndRefusals) {
  // An unknown id is a successful call with found set to false, not an error.
  auto unknown = media_->Get("0123456789abcdef0123456789abcdef");
  PLUVO_ASSERT_OK(unknown);
  EXPECT_FALSE(unknown->found);

  // A blank account is different: the lookup itself fails with the not-found error, rather than
  // falling back to the unscoped view.
  auto nobody = media_->ForAccount("  ").Get("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(nobody.ok());
  EXPECT_TRUE(Is(nobody.error(), domain::ErrCatalogRecordNotFound));

  // No record has this id, yet the answer is the read-only message, so deletion is refused without
  // reporting whether the asset exists.
  auto deleted = media_->Delete("anything");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().Message(), "素材库当前为只读");

  MediaAssetSaveOptions options;
  options.project_id = "active-db";
  auto saved =
      media_->SaveBase64WithOptions("image", "image/png", EncodeBase64(kPngBytes), "", options);
  PLUVO_ASSERT_OK(saved);

  auto listed = media_->List("active-db");
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, saved->id);

  auto inline_value = media_->DataURIValue(saved.value());
  PLUVO_ASSERT_OK(inline_value);
  // Encoding the stored file gives back the very base64 that was saved, so the bytes survived the
  // round trip unchanged.
  EXPECT_EQ(*inline_value, "data:image/png;base64," + EncodeBase64(kPngBytes));

  auto path = media_->ServeFilePath(saved.value());
  PLUVO_ASSERT_OK(path);
  EXPECT_TRUE(strings::HasPrefix(*path, root_)) << *path;

  // Linking to another library-served project happens once.
  PLUVO_ASSERT_OK(media_->EnsureProjectLocalAsset(ctx_, "other-db", saved->id, {}));
  // Repeating the call with the same project and asset must succeed as well, and the record
  // returned belongs to the target project, not to "active-db" where the asset was saved.
  auto again = media_->EnsureProjectLocalAsset(ctx_, "other-db", saved->id, {});
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->project_id, "other-db");

  auto renamed = media_->UpdateFilename(saved->id, "cover.png");
  PLUVO_ASSERT_OK(renamed);
  EXPECT_EQ(renamed->asset.filename, "cover.png");
}

// Rows of the older media store: archived, so the library does not manage them and the
// facade serves their files itself.
class RowServedMediaTest : public MediaAssetsTest {
 protected:
  // Writes straight to the table, since saves through the facade would create library-managed
  // assets. The helper returns void because a fatal assertion can only return from a void
  // function.
  void AddRow(const std::string& id, const std::string& project, const std::string& rel_path,
              const std::string& payload = "{}", const std::string& mime = "image/png",
              bool archived = true) {
    // An empty project becomes SQL NULL, which marks the row as global; an empty string would be
    // stored as a project id.
    std::optional<std::string> project_id;
    if (!project.empty()) project_id = project;
    Time at = Time::Now();
    // The size of 4 matches the "data" that WriteFile() puts on disk, and the hash is derived from
    // the id, so "row-gone" is found under "hash-row-gone".
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO library_assets (id, archived, project_id, kind, "
                              "filename, mime_type, size_bytes, storage_status, payload, rel_path, "
                              "content_hash, source, created_at, updated_at) VALUES (?, ?, ?, "
                              "'image', ?, ?, 4, 'ready', ?, ?, ?, 'generation', ?, ?)",
                              id, archived, project_id, id + ".png", mime, payload, rel_path,
                              "hash-" + id, at, at)
                        .error());
  }
  MediaAsset MustGet(const std::string& id) {
    auto got = media_->Get(id);
    // A non-fatal check, because this helper returns a value. On failure the caller goes on with
    // an empty asset, so its own checks fail too. Testing ok() first keeps a failed result from
    // being dereferenced.
    EXPECT_TRUE(got.ok() && got->found) << id;
    return got.ok() ? got->asset : MediaAsset{};
  }
  // A fatal failure here leaves only this helper; the calling test still continues.
  void WriteFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs("data", f);
    fclose(f);
  }
};

TEST_P(RowServedMediaTest, RowsMapAndServeOnlyInsideTheirRoots) {
  WriteFile(root_ + "/library/a.png");
  WriteFile(dir_.path() + "/outside.png");
  // The link's own path lies inside the library directory and only its target is outside, so a
  // check that compared unresolved paths would let it through.
  ASSERT_EQ(symlink((dir_.path() + "/outside.png").c_str(), (root_ + "/library/link.png").c_str()),
            0);
  // The payload is deliberately unparsable and must not stop the row from being mapped. The type
  // is lowercased, loses its parameter and has its alias replaced: "IMAGE/JPG; q=1" becomes
  // "image/jpeg".
  AddRow("row-a", "", "library/a.png", "not json", "IMAGE/JPG; q=1");
  AddRow("row-link", "", "library/link.png");
  AddRow("row-none", "", "");

  MediaAsset a = MustGet("row-a");
  EXPECT_EQ(a.storage_kind, "local");
  EXPECT_EQ(a.mime_type, "image/jpeg");
  EXPECT_EQ(a.file_path, root_ + "/library/a.png");
  auto served = media_->ServeFilePath(a);
  PLUVO_ASSERT_OK(served);
  auto inline_value = media_->Base64Value(a);
  PLUVO_ASSERT_OK(inline_value);
  EXPECT_EQ(*inline_value, EncodeBase64("data"));

  auto outside = media_->ServeFilePath(MustGet("row-link"));
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(strings::Contains(outside.error().Message(), "path is outside allowed roots"))
      << outside.error().Message();

  auto poster = media_->ServePosterFilePath(MustGet("row-none"));
  ASSERT_FALSE(poster.ok());
  // A row without a poster reports "does not exist", so callers can tell it apart from a refusal.
  EXPECT_TRUE(IsNotExist(poster.error())) << poster.error().Message();

  // Row files are never served to an account.
  auto scoped = media_->ForAccount("acct-1").ServeFilePath(a);
  ASSERT_FALSE(scoped.ok());
  EXPECT_TRUE(Is(scoped.error(), domain::ErrCatalogRecordNotFound));
}

TEST_P(RowServedMediaTest, ProjectChecksOfProjectsTheLibraryDoesNotServe) {
  WriteFile(root_ + "/library/mine.png");
  // Stores an absolute path: dropping the first character of root_ and putting "/" back gives
  // root_ again. Absolute row paths must work just like relative ones.
  AddRow("row-mine", "gone", "/" + root_.substr(1) + "/library/mine.png");
  AddRow("row-other", "other-db", "library/other.png");
  AddRow("row-global", "", "library/global.png");

  // A row without a project can be read from any project, while a row of another project is
  // refused as foreign.
  auto global = media_->GetForProject("gone", "row-global");
  PLUVO_ASSERT_OK(global);
  EXPECT_TRUE(global->found);
  auto foreign = media_->GetForProject("gone", "row-other");
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(Is(foreign.error(), ErrAssetNotInProject));

  struct Case {
    const char* id;
    // A pointer rather than a reference, so that null can stand for the case that succeeds.
    const Error* want;  // null: succeeds
  };
  // Being readable is not enough here: the global row passed GetForProject() above, but linking it
  // would need a write to a project that the library does not serve, so it is refused as
  // read-only.
  const Case cases[] = {
      {"row-mine", nullptr},
      {"row-other", &domain::ErrCatalogConflict},
      {"row-global", &domain::ErrAssetLibraryReadOnly},
      {"no-such-row", &domain::ErrCatalogRecordNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto ensured = media_->EnsureProjectLocalAsset(ctx_, "gone", c.id, {});
    if (c.want == nullptr) {
      PLUVO_EXPECT_OK(ensured);
    } else {
      ASSERT_FALSE(ensured.ok());
      EXPECT_TRUE(Is(ensured.error(), *c.want)) << ensured.error().Message();
    }
  }
}

TEST_P(RowServedMediaTest, FindsByContentHashOnlyUsableFiles) {
  MediaAssetSaveOptions scope;
  scope.source = "somewhere";  // normalised to "generation", as saves of generation store it
  // Saved with the source "generation", so the lookup below matches only if "somewhere" is
  // normalised to the same value.
  auto saved = media_->SaveBytesForProject(kPngBytes, "a.png", "image/png", "", "", "generation");
  PLUVO_ASSERT_OK(saved);
  auto found = media_->FindByContentHashAndScope(saved->content_hash, "image", scope);
  PLUVO_ASSERT_OK(found);
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->asset.id, saved->id);

  // A live row whose file is gone is a miss, not an error.
  AddRow("row-gone", "", "library/deleted.png", "{}", "image/png", /*archived=*/false);
  auto gone = media_->FindByContentHashAndScope("hash-row-gone", "image", scope);
  PLUVO_ASSERT_OK(gone);
  EXPECT_FALSE(gone->found);
}

TEST_P(RowServedMediaTest, AssetFilePathRules) {
  // An absolute path is returned as it is; no root is put in front.
  EXPECT_EQ(media_->AssetFilePath("", "/abs/x.png"), "/abs/x.png");
  // Surrounding blanks are trimmed before the path is joined to the root.
  EXPECT_EQ(media_->AssetFilePath("", " library/sub/x.png "), root_ + "/library/sub/x.png");
  EXPECT_EQ(media_->AssetFilePath("", ".quorvel-pluvo/cache/x.jpg"),
            root_ + "/.quorvel-pluvo/cache/x.jpg");
  // With a project id, the relative path is resolved against that project's directory instead of
  // the common root.
  EXPECT_EQ(media_->AssetFilePath("active-db", "work/x.png"),
            root_ + "/projects/active-db/work/x.png");
  // An empty path stays empty; joining it would give the root directory itself.
  EXPECT_EQ(media_->AssetFilePath("", ""), "");
}

TEST(MediaAssetFilter, KindAndQueryWithoutCase) {
  std::vector<MediaAsset> assets(3);
  assets[0].kind = "image";
  assets[0].mime_type = "image/png";
  assets[1].kind = "video";
  assets[1].filename = "Clip.MP4";
  assets[2].kind = "image";
  assets[2].mime_type = "image/jpeg";
  // "ALL" in any case, like an empty kind, switches the kind filter off.
  EXPECT_EQ(FilterMediaAssets(assets, "ALL", "").size(), 3u);
  // Matches through the MIME type alone, as this asset has no file name.
  auto pngs = FilterMediaAssets(assets, "", "PNG");
  ASSERT_EQ(pngs.size(), 1u);
  EXPECT_EQ(pngs[0].mime_type, "image/png");
  EXPECT_EQ(FilterMediaAssets(assets, "image", "").size(), 2u);
  // Matches "Clip.MP4" through the file name, so the query covers both fields.
  EXPECT_EQ(FilterMediaAssets(assets, "video", "clip").size(), 1u);
}

TEST(DownloadGuardAddresses, OnlyPublicUnicast) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},
      {"2001:4860::8888", true},
      {"127.0.0.1", false},
      {"10.1.2.3", false},
      {"172.20.0.1", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::10.0.0.1", false},
      {"2002:7f00:1::", false},
      {"not an address", false},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(IsPublicUnicastAddress(address), want);
  }
}

// The guard connects to the address it checked: a pinned address replaces the lookup.
TEST(DownloadGuardPinning, ConnectsToThePinnedAddress) {
  TestServer server;
  // URL("") ends in the port, so whatever follows the last colon is the port number.
  std::string port = server.URL("").substr(server.URL("").rfind(':') + 1);
  // The .invalid domain is reserved and never resolves, so a response can only arrive through the
  // pinned address.
  httpclient::Request req{.method = "GET", .url = "http://pinned.invalid:" + port + "/image.png"};
  // A proxy taken from the environment would make the connection in the client's place, and the
  // pin would go untested.
  req.use_environment_proxy = false;
  // The entry reads host:port:address, and its host and port must equal those in the URL for the
  // pin to apply.
  req.pinned_addresses.push_back("pinned.invalid:" + port + ":127.0.0.1");
  auto resp = httpclient::Client().Do(Context::Background(), req);
  PLUVO_ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, kPngBytes);
}

TEST(Base64Reader, DecodesAcrossLineBreaksAndRefusesGarbage) {
  std::string text = "aGVsbG8g\r\nd29ybGQ=";
  Base64DecodingReader reader(text);
  std::string out;
  // Three bytes are far fewer than the 11 decoded ones, so the reader has to carry its position
  // over many calls and across the line break.
  char buf[3];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    PLUVO_ASSERT_OK(n);
    // Zero bytes without an error marks the end of the input.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "hello world");

  // In order: an incomplete group of four, padding in the middle of a group, a character outside
  // the alphabet after a valid group, and data after the padding.
  for (const char* bad : {"aGV", "a=GV", "aGVs!A==", "aA==aGVs"}) {
    SCOPED_TRACE(bad);
    Base64DecodingReader r(bad);
    // Stays empty if the reader reaches the end without complaint, and the check after the loop
    // then fails. The loop is needed because valid leading groups may be returned before the
    // error.
    Error err;
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
    }
    EXPECT_TRUE(Is(err, ErrInvalidBase64));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MediaAssetsTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);
// The derived fixture needs its own instantiation; the one for MediaAssetsTest does not cover its
// tests.
INSTANTIATE_TEST_SUITE_P(Engines, RowServedMediaTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::media
