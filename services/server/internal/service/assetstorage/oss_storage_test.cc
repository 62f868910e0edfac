/*
 * Runs OSSStorage over HTTP against FakeOSS, an in-process server that verifies the signature of a
 * request before it looks at its stored objects. The store under test and the verification share
 * the key constants below, so a store configured with another secret is refused. RecordingServer
 * keeps the requests it receives, which lets a test check afterwards what was sent, or that
 * nothing was. The last test needs no server and looks at a built address alone.
 */
#include "services/server/internal/service/assetstorage/oss_storage.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "packages/base/http_client.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/assetstorage/testing/object_store_fixture.h"
#include "services/server/internal/service/assetstorage/testing/recording_server.h"
#include "services/server/internal/service/assetstorage/testing/v4_signature.h"

namespace pluvo::service::assetstorage {
namespace {

using testing::ReadAll;
using testing::RecordedRequest;
using testing::RecordingServer;

constexpr char kKeyID[] = "LTAI-test-key";
constexpr char kSecret[] = "oss-test-secret";
constexpr char kRegion[] = "cn-hangzhou";

// The prefix "assets" is what Reference puts in front of a key, and what the test of outside
// objects relies on.
config::assetstorage::Config StoreConfig(const std::string& endpoint) {
  return {.backend = "oss",
          .processor = "oss",
          .endpoint = endpoint,
          .region = kRegion,
          .bucket = "pluvo",
          .prefix = "assets",
          .access_key_id = kKeyID,
          .secret_access_key = kSecret};
}

// Whether the request carries a valid signature, in its header or its query.
bool SignatureValid(const RecordedRequest& r) {
  // Checks against the constants above, whatever secret the sending store was given.
  return testing::OSSSignatureValid(r, testing::OSSScope(kKeyID, kSecret, kRegion));
}

// A small stand-in for the OSS service: objects in memory, signatures checked, overwrite
// refused when asked, processing and response overrides applied.
class FakeOSS {
 public:
  FakeOSS()
      : server_([this](const RecordedRequest& r, httplib::Response& res) { Serve(r, res); }) {}

  std::string Endpoint() const { return server_.Endpoint(); }
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  void Serve(const RecordedRequest& r, httplib::Response& res) {
    // Comes before the lock and the method, so a badly signed request of any kind gets 403 and
    // cannot change the stored objects.
    if (!SignatureValid(r)) {
      res.status = 403;
      res.set_content("<Error><Code>SignatureDoesNotMatch</Code></Error>", "application/xml");
      return;
    }
    std::lock_guard lock(mu_);
    if (r.method == "PUT") {
      // Both conditions are needed: without the header an existing object is replaced, as the fake
      // would then fall through to the assignment. The lock is held from this check to the
      // assignment, so two uploads of one path cannot both find it free.
      if (r.Header("x-oss-forbid-overwrite") == "true" && objects_.count(r.path) > 0) {
        res.status = 409;
        res.set_content("<Error><Code>FileAlreadyExists</Code><Key>" + r.path + "</Key></Error>",
                        "application/xml");
        return;
      }
      // The path is the whole identity of an object. On the fake's address it includes the bucket,
      // as in "/pluvo/assets/library/cd/clip.mp4".
      objects_[r.path] = r.body;
      res.status = 200;
    } else if (r.method == "GET") {
      auto it = objects_.find(r.path);
      if (it == objects_.end()) {
        res.status = 404;
        return;
      }
      auto process = r.params.find("x-oss-process");
      // No real processing takes place: the instruction "image/info" gives the body
      // "processed:image/info", which tells a test that the parameter arrived.
      std::string body = process == r.params.end() ? it->second : "processed:" + process->second;
      std::string type = "application/octet-stream";
      if (auto t = r.params.find("response-content-type"); t != r.params.end()) type = t->second;
      // The query parameter "response-cache-control" becomes the header "cache-control"; an
      // override that was not asked for sets no header.
      for (const char* name : {"content-disposition", "cache-control"}) {
        auto o = r.params.find(std::string("response-") + name);
        if (o != r.params.end()) res.set_header(name, o->second);
      }
      res.set_content(body, type);
    } else if (r.method == "DELETE") {
      // Erasing a path that is not stored does nothing, and the answer is 204 all the same.
      objects_.erase(r.path);
      res.status = 204;
    }
  }

  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  // Declared last, so that the mutex and the map exist before the server can call Serve and are
  // destroyed after it.
  RecordingServer server_;
};

TEST(OSSStorageTest, SignedRoundTripThatNeverReplaces) {
  FakeOSS oss;
  OSSStorage store(StoreConfig(oss.Endpoint()));
  const Context ctx = Context::Background();
  const domain::AssetObject object = store.Reference("library/ab/素材 a+b.png");
  EXPECT_EQ(object, (domain::AssetObject{"oss", "pluvo", "assets/library/ab/素材 a+b.png"}));

  const std::string data(200000, 'q');
  StringReader body(data);
  PLUVO_ASSERT_OK(store.Put(ctx, object, body, static_cast<int64_t>(data.size()), "image/png"));
  StringReader again("other");
  // The fake answers this with 409, which the store reports as a failed upload.
  Error err = store.Put(ctx, object, again, 5, "image/png");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "asset storage upload failed");

  Result<std::unique_ptr<ReadCloser>> in = store.Open(ctx, object);
  PLUVO_ASSERT_OK(in);
  // Getting the first content back, not "other", shows that the refused upload replaced nothing.
  EXPECT_THAT(ReadAll(**in), testsupport::IsOkAndHolds(data));
  Result<std::unique_ptr<ReadCloser>> info = store.OpenProcessed(ctx, object, "image/info");
  PLUVO_ASSERT_OK(info);
  EXPECT_THAT(ReadAll(**info), testsupport::IsOkAndHolds(std::string("processed:image/info")));

  PLUVO_ASSERT_OK(store.Remove(ctx, object));
  Result<std::unique_ptr<ReadCloser>> gone = store.Open(ctx, object);
  ASSERT_FALSE(gone.ok());
  // The object is gone, so the fake answers 404. The wording comes from read_operation in
  // kOSSProtocol and is the same for a plain read as for a processed one.
  EXPECT_EQ(gone.error().Message(), "asset storage read or process failed");

  // The fake does check: a store with another secret is refused.
  config::assetstorage::Config wrong = StoreConfig(oss.Endpoint());
  wrong.secret_access_key = "not-the-secret";
  StringReader refused("x");
  EXPECT_EQ(OSSStorage(wrong).Put(ctx, object, refused, 1, "").Message(),
            "asset storage upload failed");

  std::vector<RecordedRequest> requests = oss.Requests();
  // Two uploads, a read, a processed read, a removal, the read of the removed object and the
  // upload with the wrong secret make seven. The last is dropped before the loop, because its
  // signature is meant to be invalid and it has no content type to compare.
  ASSERT_EQ(requests.size(), 7u);
  requests.pop_back();
  for (const RecordedRequest& r : requests) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.path, "/pluvo/assets/library/ab/素材 a+b.png");  // path style on an address
    EXPECT_TRUE(SignatureValid(r));
    // Covers the refused upload as well as the accepted one.
    if (r.method == "PUT") {
      EXPECT_EQ(r.Header("x-oss-forbid-overwrite"), "true");
      EXPECT_EQ(r.Header("Content-Type"), "image/png");
    }
  }
}

TEST(OSSStorageTest, PresignedAddressCarriesTheOverrides) {
  FakeOSS oss;
  OSSStorage store(StoreConfig(oss.Endpoint()));
  const domain::AssetObject object = store.Reference("library/cd/clip.mp4");
  StringReader body("video bytes");
  // The size, 11, is the length of "video bytes".
  PLUVO_ASSERT_OK(store.Put(Context::Background(), object, body, 11, "video/mp4"));

  for (const testing::CachingCase& c : testing::CachingCases()) {
    SCOPED_TRACE(c.name);
    Result<std::string> url =
        store.AccessURL(c.ctx, object, "video/mp4", "inline; filename=\"clip.mp4\"");
    PLUVO_ASSERT_OK(url);
    // The 300 seconds are kPresignedURLLifetime.
    EXPECT_NE(url->find("x-oss-expires=300"), std::string::npos) << *url;
    Result<httpclient::Response> got =
        httpclient::Client().Do(Context::Background(), {.url = *url});
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(got->status, 200) << "the fake refused the signature";
    EXPECT_EQ(got->body, "video bytes");
    EXPECT_EQ(got->headers.Get("Content-Type"), "video/mp4");
    EXPECT_EQ(got->headers.Get("Content-Disposition"), "inline; filename=\"clip.mp4\"");
    // The expected value depends on c.ctx, since AccessURL asks for "private, no-store" when the
    // context carries an account.
    EXPECT_EQ(got->headers.Get("Cache-Control"), c.cache_control);
  }
}

TEST(OSSStorageTest, ObjectsOutsideTheStoreFailBeforeAnyRequest) {
  FakeOSS oss;
  OSSStorage store(StoreConfig(oss.Endpoint()));
  const Context ctx = Context::Background();
  // Each entry breaks one condition: a key without the prefix, a key that has the prefix but
  // climbs out of it with "..", another bucket, another backend.
  const domain::AssetObject outside[] = {
      {"oss", "pluvo", "library/a.png"},
      {"oss", "pluvo", "assets/../x.png"},
      {"oss", "other", "assets/a.png"},
      {"s3", "pluvo", "assets/a.png"},
  };
  for (const domain::AssetObject& object : outside) {
    SCOPED_TRACE(object.backend + " " + object.bucket + " " + object.key);
    StringReader body("x");
    EXPECT_TRUE(Is(store.Put(ctx, object, body, 1, ""), ErrAssetOutsideStore));
    EXPECT_FALSE(store.Open(ctx, object).ok());
    EXPECT_FALSE(store.OpenProcessed(ctx, object, "image/info").ok());
    EXPECT_TRUE(Is(store.Remove(ctx, object), ErrAssetOutsideStore));
    Result<std::string> url = store.AccessURL(ctx, object, "", "");
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().Message(), "asset object is outside the configured store");
  }
  // An empty record shows that the objects were refused by the store itself and not by the fake.
  EXPECT_TRUE(oss.Requests().empty());
}

TEST(OSSStorageTest, BucketGoesIntoTheHostOfANamedEndpoint) {
  // Nothing listens there; only the address the store builds is of interest.
  OSSStorage store(StoreConfig("https://oss-cn-hangzhou.aliyuncs.example"));
  Result<std::string> url =
      store.AccessURL(Context::Background(), store.Reference("a/b.png"), "image/png", "");
  PLUVO_ASSERT_OK(url);
  // The bucket is put before the host and is absent from the path. Ending the expected text with
  // "?" also pins the end of the key, while the signing parameters after it vary with the time.
  EXPECT_TRUE(
      strings::HasPrefix(*url, "https://pluvo.oss-cn-hangzhou.aliyuncs.example/assets/a/b.png?"))
      << *url;
}

}  // namespace
}  // namespace pluvo::service::assetstorage
