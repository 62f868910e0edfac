#include "services/server/internal/service/generation/results/asset_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/generation/results/message_turn.h"
#include "services/server/internal/service/generation/results/metadata_values.h"
#include "services/server/internal/service/generation/results/save_options.h"
#include "services/server/internal/service/generation/results/saved_assets.h"

namespace pluvo::service::generation::results {
namespace asset_cache_test {

using generationengine::Asset;
using generationengine::Response;

// Records every call; a save returns a library asset named after the save's position.
class RecordingStore final : public AssetStore {
 public:
  struct Call {
    std::string op;  // "base64", "reader", "remote", "rename"
    std::string kind;
    std::string mime_type;
    std::string data;  // payload, stream content, URL or new file name
    media::MediaAssetSaveOptions options;
  };

  Result<media::MediaAsset> SaveBase64WithContext(
      const Context&, std::string_view kind, std::string_view mime_type, std::string_view payload,
      std::string_view, const media::MediaAssetSaveOptions& options) const override {
    return Saved(
        {"base64", std::string(kind), std::string(mime_type), std::string(payload), options});
  }
  Result<media::MediaAsset> SaveReaderWithOptions(
      const Context&, assetstorage::Reader& body, std::string_view kind, std::string_view mime_type,
      std::string_view, const media::MediaAssetSaveOptions& options) const override {
    std::string content;
    char buffer[4];
    for (;;) {
      Result<size_t> n = body.Read(buffer, sizeof buffer);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      content.append(buffer, *n);
    }
    return Saved({"reader", std::string(kind), std::string(mime_type), content, options});
  }
  Result<media::MediaAsset> SaveRemoteAssetWithOptions(
      const Context&, std::string_view kind, std::string_view url,
      const media::MediaAssetSaveOptions& options) const override {
    if (strings::Contains(url, "fail")) return Error("connection refused");
    Result<media::MediaAsset> saved =
        Saved({"remote", std::string(kind), "", std::string(url), options});
    saved->source_url = std::string(url);
    saved->filename = remote_filename;
    return saved;
  }
  Result<RenamedAsset> UpdateFilename(std::string_view asset_id,
                                      std::string_view filename) const override {
    calls.push_back({"rename", "", "", std::string(filename), {}});
    media::MediaAsset renamed{.id = std::string(asset_id), .filename = std::string(filename)};
    renamed.url = "/api/v1/media-assets/" + renamed.id + "/content";
    return RenamedAsset{.asset = renamed, .changed = true};
  }

  std::string remote_filename = "download.png";
  mutable std::vector<Call> calls;

 private:
  Result<media::MediaAsset> Saved(Call call) const {
    media::MediaAsset asset;
    asset.id = "lib-" + std::to_string(calls.size());
    asset.url = "/api/v1/media-assets/" + asset.id + "/content";
    asset.mime_type = call.mime_type.empty() ? "image/png" : call.mime_type;
    asset.download_path = "/downloads/" + asset.id;
    asset.filename = "asset.png";
    calls.push_back(std::move(call));
    return asset;
  }
};

class StringStream final : public generationengine::ByteStream {
 public:
  StringStream(std::string data, bool* closed) : data_(std::move(data)), closed_(closed) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    size_t n = std::min(size, data_.size() - pos_);
    data_.copy(buffer, n, pos_);
    pos_ += n;
    return n;
  }
  Error Close() override {
    *closed_ = true;
    return Error();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool* closed_;
};

class MapArtifacts final : public generationengine::artifacts::ArtifactReader {
 public:
  Result<std::unique_ptr<generationengine::ByteStream>> Read(const Context&,
                                                             const Asset& asset) override {
    auto it = contents.find(asset.url);
    if (it == contents.end()) return Error("artifact record mismatch");
    return std::unique_ptr<generationengine::ByteStream>(
        std::make_unique<StringStream>(it->second, &closed));
  }
  std::map<std::string, std::string> contents;
  bool closed = false;
};

const std::string kArtifactURL = "generation-artifact://art-1";

Response MixedResponse() {
  return Response{
      .id = "resp-1",
      .model = "m",
      .assets = {
          Asset{.kind = "image", .url = kArtifactURL, .mime_type = "image/webp"},
          Asset{.kind = "image", .url = "https://cdn.example.com/x.png", .base64 = "QUJD"},
          Asset{.kind = "image", .url = "/api/v1/media-assets/lib-old/content"},
          Asset{.kind = "image", .url = " DATA:image/png;base64,QUJD"},
          Asset{.kind = "image", .url = "HTTPS://cdn.example.com/y.png"},
          Asset{.kind = "image", .url = "ftp://files.example.com/z.png"},
          Asset{.kind = "image", .url = "/tmp/z.png"},
          Asset{.kind = "image", .url = "https://cdn.example.com/fail.png?sig=secret"},
          Asset{.kind = "image"},
      }};
}

TEST(AssetCacheTest, EachAssetTakesItsRouteIntoTheLibrary) {
  auto store = std::make_shared<RecordingStore>();
  auto artifacts = std::make_shared<MapArtifacts>();
  artifacts->contents[kArtifactURL] = "webp-bytes";
  Cache cache{.store = store, .artifacts = artifacts};

  Response out = cache.StoreResponse(Context::Background(), MixedResponse(),
                                     MediaSaveOptions("active-db", "conv-1", ""));

  ASSERT_EQ(store->calls.size(), 4u);
  EXPECT_EQ(store->calls[0].op, "reader");
  EXPECT_EQ(store->calls[0].data, "webp-bytes");
  EXPECT_EQ(store->calls[0].mime_type, "image/webp");
  EXPECT_TRUE(artifacts->closed);
  EXPECT_EQ(store->calls[1].op, "base64");  // inline content wins over the URL
  EXPECT_EQ(store->calls[1].data, "QUJD");
  EXPECT_EQ(store->calls[2].op, "base64");  // the whole data URI, as given
  EXPECT_EQ(store->calls[2].data, " DATA:image/png;base64,QUJD");
  EXPECT_EQ(store->calls[3].op, "remote");
  EXPECT_EQ(store->calls[3].data, "HTTPS://cdn.example.com/y.png");

  const Asset& saved = out.assets[1];
  EXPECT_TRUE(IsLocalMediaAssetURL(saved.url)) << saved.url;
  EXPECT_EQ(saved.base64, "");
  EXPECT_EQ(StringFromMetadata(saved.metadata, "asset_id"), "lib-1");
  EXPECT_EQ(StringFromMetadata(saved.metadata, "download_path"), "/downloads/lib-1");
  EXPECT_EQ(saved.metadata.count("poster_url"), 0u);
  EXPECT_EQ(out.assets[2].url, "/api/v1/media-assets/lib-old/content");  // already saved
  EXPECT_TRUE(out.assets[2].metadata.empty());

  // The refused and failed assets keep what they had and are reported in order.
  EXPECT_EQ(out.assets[5].url, "ftp://files.example.com/z.png");
  EXPECT_EQ(
      StringSliceFromMetadata(out.metadata, "asset_cache_warnings"),
      (std::vector<std::string>{"unsupported generated asset url \"ftp://files.example.com/z.png\"",
                                "unsupported generated asset url \"/tmp/z.png\"",
                                "caching remote asset: connection refused"}));
  EXPECT_TRUE(NeedsAssetCacheRetry(out));
  EXPECT_EQ(FromPlugin("image", out).message,
            "生成请求已完成。 本地素材缓存失败："
            "unsupported generated asset url \"ftp://files.example.com/z.png\"；"
            "unsupported generated asset url \"/tmp/z.png\"；"
            "caching remote asset: connection refused");

  Response retry = ForAssetCacheRetry(out);
  EXPECT_EQ(retry.status, "submitted");
  ASSERT_EQ(retry.assets.size(), 5u);  // the four just saved and the one saved before
}

TEST(AssetCacheTest, ArtifactsNeedTheirStore) {
  auto store = std::make_shared<RecordingStore>();
  Response response{.assets = {Asset{.kind = "image", .url = kArtifactURL},
                               Asset{.kind = "image", .url = "generation-artifact://missing"}}};
  Response without = Cache{.store = store}.StoreResponse(Context::Background(), response,
                                                         MediaSaveOptions("", "", ""));
  Response with =
      Cache{.store = store, .artifacts = std::make_shared<MapArtifacts>()}.StoreResponse(
          Context::Background(), response, {});
  EXPECT_EQ(StringSliceFromMetadata(without.metadata, "asset_cache_warnings"),
            (std::vector<std::string>{"生成结果暂存不可用", "生成结果暂存不可用"}));
  EXPECT_EQ(StringSliceFromMetadata(with.metadata, "asset_cache_warnings")[1],
            "读取生成结果暂存失败: artifact record mismatch");
  EXPECT_TRUE(store->calls.empty());

  Response untouched = Cache{}.StoreResponse(Context::Background(), response, {});
  EXPECT_EQ(untouched, response);
}

TEST(AssetCacheTest, CacheKeysAreStablePerPositionAndScope) {
  auto store = std::make_shared<RecordingStore>();
  Cache cache{.store = store};
  Response response{.id = "resp-1",
                    .assets = {Asset{.kind = "image", .base64 = "QUJD"},
                               Asset{.kind = "image", .base64 = "QUJD"}}};
  media::MediaAssetSaveOptions options = MediaSaveOptions("active-db", "conv-1", "sec-1");
  options.operation_id = "caller-op";
  (void)cache.StoreResponse(Context::Background(), response, options);
  (void)cache.StoreResponse(Context::Background(), response, options);
  options.section_id = "sec-2";
  (void)cache.StoreResponse(Context::Background(), response, options);

  ASSERT_EQ(store->calls.size(), 6u);
  std::vector<std::string> keys;
  for (const RecordingStore::Call& call : store->calls) {
    const std::string& key = call.options.operation_id;
    EXPECT_TRUE(strings::HasPrefix(key, "generation-")) << key;
    EXPECT_EQ(key.size(), std::string("generation-").size() + 64) << key;
    keys.push_back(key);
  }
  // Project, conversation, section, response id, position, URL and base64, zero-separated.
  std::string material = "active-db";
  for (std::string_view part : {"conv-1", "sec-1", "resp-1", "0", "", "QUJD"}) {
    material.push_back('\0');
    material.append(part);
  }
  EXPECT_EQ(keys[0], "generation-" + crypto::Sha256Hex(material));
  EXPECT_EQ(keys[0], keys[2]);  // same response, same position
  EXPECT_EQ(keys[1], keys[3]);
  EXPECT_NE(keys[0], keys[1]);  // same content, other position
  EXPECT_NE(keys[0], keys[4]);  // other section
  EXPECT_EQ(store->calls[0].options.project_id, "active-db");
  EXPECT_EQ(store->calls[0].options.source, "generation");
}

TEST(AssetCacheTest, RemoteDownloadsAreNamedAfterTheTitle) {
  struct Case {
    const char* name;
    const char* title;
    const char* stored_name;
    const char* want_rename;  // "" for none
  };
  const Case cases[] = {
      {"title without extension", " Hero ", "download.png", "Hero.png"},
      {"title with its own extension", "Hero.jpeg", "download.png", "Hero.jpeg"},
      {"dot only in a directory part", "v1.2/Hero", "download.png", "v1.2/Hero.png"},
      {"stored name without extension", "Hero", "download", "Hero"},
      {"already named", "Hero", "Hero.png", ""},
      {"no title", " ", "download.png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<RecordingStore>();
    store->remote_filename = c.stored_name;
    Response response{.assets = {Asset{.kind = "image", .url = "https://cdn.example.com/a"}}};
    Response out = Cache{.store = store}.StoreResponse(
        Context::Background(), response, MediaSaveOptionsWithTitle("p", "", "", c.title));
    std::string renamed;
    for (const RecordingStore::Call& call : store->calls) {
      if (call.op == "rename") renamed = call.data;
      if (call.op == "remote") {
        EXPECT_EQ(call.options.filename, "");  // named afterwards
      }
    }
    EXPECT_EQ(renamed, c.want_rename);
  }
}

TEST(AssetCacheTest, FailedSavesAreLoggedWithoutCredentials) {
  struct Case {
    const char* name;
    const char* url;
    const char* logged;
  };
  const Case cases[] = {
      {"signed query", "https://cdn.example.com/fail.png?X-Sig=secret",
       "https://cdn.example.com/fail.png"},
      {"fragment", "https://cdn.example.com/fail.png#token=secret",
       "https://cdn.example.com/fail.png"},
      {"user and password", "https://user:secret@cdn.example.com/fail.png",
       "https://cdn.example.com/fail.png"},
      {"user, password and query", "http://user:secret@cdn.example.com:8080/fail.png?sig=secret",
       "http://cdn.example.com:8080/fail.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<log::MemoryHandler>();
    log::Logger previous = log::Default();
    log::SetDefault(log::Logger(memory));
    auto store = std::make_shared<RecordingStore>();
    Response response{
        .id = "resp-9", .model = "m", .assets = {Asset{.kind = "image", .url = c.url}}};
    (void)Cache{.store = store}.StoreResponse(Context::Background(), response, {});
    (void)Cache{.store = store}.StoreResponse(domain::WithAccount(Context::Background(), "acct-1"),
                                              response, {});
    log::SetDefault(previous);

    std::vector<log::Record> records = memory->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "generation asset cache failed");
    EXPECT_EQ(records[0].level, log::kWarn);
    EXPECT_EQ(log::MemoryHandler::AttrText(records[0], "response_id"), "resp-9");
    EXPECT_EQ(log::MemoryHandler::AttrText(records[0], "asset_url"), c.logged);
    EXPECT_EQ(log::MemoryHandler::AttrText(records[0], "error"),
              "caching remote asset: connection refused");
    EXPECT_EQ(log::MemoryHandler::AttrText(records[1], "asset_url"), "private-web-asset");
  }
}

TEST(AssetCacheTest, RefusedAddressesAreReportedWithoutCredentials) {
  auto memory = std::make_shared<log::MemoryHandler>();
  log::Logger previous = log::Default();
  log::SetDefault(log::Logger(memory));
  Response response{
      .id = "resp-7",
      .assets = {Asset{.kind = "image",
                       .url = "ftp://user:secret@files.example.com/z.png?sig=secret#t=secret"}}};
  Response out = Cache{.store = std::make_shared<RecordingStore>()}.StoreResponse(
      Context::Background(), response, {});
  log::SetDefault(previous);

  const std::string want = "unsupported generated asset url \"ftp://files.example.com/z.png\"";
  EXPECT_EQ(StringSliceFromMetadata(out.metadata, "asset_cache_warnings"),
            std::vector<std::string>{want});
  std::vector<log::Record> records = memory->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(log::MemoryHandler::AttrText(records[0], "error"), want);
  EXPECT_EQ(log::MemoryHandler::AttrText(records[0], "asset_url"), "ftp://files.example.com/z.png");
}

TEST(SaveOptionsTest, SourceFollowsTheScope) {
  struct Case {
    const char* project;
    const char* conversation;
    const char* source;
  };
  const Case cases[] = {{"p", "c", "generation"},
                        {" ", "c", "toolbox"},
                        {"", "", "generation"},
                        {"", " ", "generation"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.project) + "|" + c.conversation);
    media::MediaAssetSaveOptions options = MediaSaveOptions(c.project, c.conversation, " s ");
    EXPECT_EQ(options.source, c.source);
    EXPECT_EQ(options.project_id, c.project);  // kept as passed
    EXPECT_EQ(options.section_id, " s ");
  }
  EXPECT_EQ(MediaSaveOptionsWithTitle("p", "", "", " Hero ").filename, "Hero");
}

TEST(SavedAssetsTest, OnlyLibraryURLsCountAsSaved) {
  EXPECT_TRUE(IsLocalMediaAssetURL("/api/v1/media-assets/a1/content"));
  EXPECT_TRUE(IsLocalMediaAssetURL("http://127.0.0.1:8080/api/v1/asset-catalog/assets/a1/content"));
  EXPECT_FALSE(IsLocalMediaAssetURL("/api/v1/projects/p/assets/a1/content"));  // project store
  EXPECT_FALSE(IsLocalMediaAssetURL("https://cdn.example.com/api/v1/media-assets/a1/content"));

  Response none{.status = "completed",
                .assets = {Asset{.kind = "image", .url = "https://cdn.example.com/a.png"},
                           Asset{.kind = "image", .base64 = " "}}};
  EXPECT_TRUE(NeedsAssetCacheRetry(none));
  Response retry = ForAssetCacheRetry(none);
  EXPECT_TRUE(retry.assets.empty());
  EXPECT_EQ(retry.status, "submitted");

  Response blank{.assets = {Asset{.kind = "image", .url = " ", .base64 = "  "}}};
  EXPECT_FALSE(NeedsAssetCacheRetry(blank));
}

}  // namespace asset_cache_test
}  // namespace pluvo::service::generation::results
