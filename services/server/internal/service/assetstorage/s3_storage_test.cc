/*
 * Exercises S3Storage over real HTTP connections against two kinds of peer. The
 * S3StorageServerTest cases store, read, remove and presign objects on an S3-compatible server
 * started for each test in a temporary directory. The S3StorageTest cases mostly use a
 * RecordingServer, whose handler plays the store's part and which keeps the requests, so that a
 * test can check afterwards what was sent or that nothing was. Expected signatures are recomputed
 * from the recorded request by the testing helpers, not taken from the store.
 */
#include "services/server/internal/service/assetstorage/s3_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "packages/base/crypto.h"
#include "packages/base/http_client.h"
#include "packages/base/strings.h"
#include "packages/base/testing/refusing_port.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/assetstorage/testing/object_store_fixture.h"
#include "services/server/internal/service/assetstorage/testing/recording_server.h"
#include "services/server/internal/service/assetstorage/testing/s3rver.h"
#include "services/server/internal/service/assetstorage/testing/v4_signature.h"

namespace pluvo::service::assetstorage {
namespace {

using testing::RecordedRequest;
using testing::RecordingServer;

// A valid configuration that the tests vary. Bucket and prefix explain the paths expected below:
// the reference "library/a.png" becomes the key "assets/library/a.png" and, path-style, the
// request path "/pluvo/assets/library/a.png".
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

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  // The first term alone repeats every 256 bytes; adding i / 977 shifts the pattern as it goes on,
  // so a lost or repeated block shows up. Byte 0 is 0, while byte 1024, a multiple of 256, is 1.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return out;
}

class S3StorageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing or broken test server fails the test: it must never pass unseen.
    Result<std::unique_ptr<testing::S3rverPeer>> peer =
        testing::S3rverPeer::Start(dir_.path(), "pluvo");
    PLUVO_ASSERT_OK(peer);
    peer_ = std::move(*peer);
    store_ = std::make_unique<S3Storage>(S3Config(peer_->Endpoint()));
  }

  // Members are destroyed in reverse order: first the store, then the server it talks to, and last
  // the directory that server was started on. Keep this order when adding members.
  testsupport::TempDir dir_{"pluvo-s3"};
  std::unique_ptr<testing::S3rverPeer> peer_;
  std::unique_ptr<S3Storage> store_;
};

TEST_F(S3StorageServerTest, PutOpenRemoveRoundTrip) {
  const Context ctx = Context::Background();
  // Larger than what the download keeps waiting, so reading has to catch up with it.
  const std::string data = Pattern(3 * 1024 * 1024 + 17);
  // The space and the plus sign make the key depend on correct path encoding, since the same
  // object must be found again by Put, Open and Remove.
  const domain::AssetObject object = store_->Reference("library/ab/a b+c.bin");
  EXPECT_EQ(object, (domain::AssetObject{"s3", "pluvo", "assets/library/ab/a b+c.bin"}));

  StringReader body(data);
  PLUVO_ASSERT_OK(store_->Put(ctx, object, body, static_cast<int64_t>(data.size()),
                              "application/octet-stream"));
  Result<std::unique_ptr<ReadCloser>> in = store_->Open(ctx, object);
  PLUVO_ASSERT_OK(in);
  Result<std::string> read = testing::ReadAll(**in);
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ(read->size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies of 3 MiB.
  EXPECT_TRUE(*read == data) << "the bytes read back differ";

  PLUVO_ASSERT_OK(store_->Remove(ctx, object));
  Result<std::unique_ptr<ReadCloser>> gone = store_->Open(ctx, object);
  // The removal is proved by the failed read, not just by the success that Remove reported.
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "asset storage read failed");
}

TEST_F(S3StorageServerTest, StreamClosedEarlyStopsTheTransfer) {
  const Context ctx = Context::Background();
  const std::string data = Pattern(4 * 1024 * 1024);
  const domain::AssetObject object = store_->Reference("library/big.bin");
  StringReader body(data);
  PLUVO_ASSERT_OK(store_->Put(ctx, object, body, static_cast<int64_t>(data.size()), ""));
  Result<std::unique_ptr<ReadCloser>> in = store_->Open(ctx, object);
  PLUVO_ASSERT_OK(in);
  // Only 100 of the 4 MiB are read, so Close comes while nearly the whole object is still
  // outstanding.
  char buffer[100];
  EXPECT_THAT((*in)->Read(buffer, sizeof buffer), testsupport::IsOkAndHolds(100u));
  PLUVO_EXPECT_OK((*in)->Close());
  EXPECT_FALSE((*in)->Read(buffer, sizeof buffer).ok()) << "reading after Close must fail";
}

TEST_F(S3StorageServerTest, PresignedAddressAnswersWithTheOverrides) {
  const std::string data = "presigned bytes";
  const domain::AssetObject object = store_->Reference("library/cd/素材 1.png");
  StringReader body(data);
  PLUVO_ASSERT_OK(store_->Put(Context::Background(), object, body,
                              static_cast<int64_t>(data.size()), "image/png"));
  // The value already contains percent signs, and these must survive being carried in the address:
  // the answer has to show "%E7" exactly as written here, neither decoded nor encoded twice.
  const std::string disposition = "attachment; filename*=UTF-8''%E7%B4%A0%E6%9D%90%201.png";
  for (const testing::CachingCase& c : testing::CachingCases()) {
    SCOPED_TRACE(c.name);
    // Each case asks for its own address, because the caching wish comes from the context passed
    // in and the address is signed for its exact query.
    Result<std::string> url = store_->AccessURL(c.ctx, object, "image/webp", disposition);
    PLUVO_ASSERT_OK(url);
    EXPECT_TRUE(strings::HasPrefix(*url, peer_->Endpoint() + "/pluvo/assets/library/cd/"));
    EXPECT_NE(url->find("X-Amz-Expires=300"), std::string::npos) << *url;

    // A plain GET with nothing but the address, as a browser would follow the redirect.
    Result<httpclient::Response> got =
        httpclient::Client().Do(Context::Background(), {.url = *url});
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(got->status, 200) << got->body;
    EXPECT_EQ(got->body, data);
    EXPECT_EQ(got->headers.Get("Content-Type"), "image/webp");
    EXPECT_EQ(got->headers.Get("Content-Disposition"), disposition);
    // An empty expectation means that no caching override was asked for. The server may then send
    // a Cache-Control of its own, so only the private value is ruled out.
    if (c.cache_control.empty()) {
      EXPECT_NE(got->headers.Get("Cache-Control"), "private, no-store");
    } else {
      EXPECT_EQ(got->headers.Get("Cache-Control"), c.cache_control);
    }
  }
}

TEST(S3StorageTest, SecondPutOfAKeyNeverReplacesIt) {
  // Guards stored, which the handler reads and changes while requests are being answered.
  std::mutex mu;
  std::set<std::string> stored;
  RecordingServer server([&](const RecordedRequest& r, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The store's promise rests on the condition: without it this server would replace.
    if (r.Header("If-None-Match") == "*" && stored.count(r.path) > 0) {
      res.status = 412;
      res.set_content("<Error><Code>PreconditionFailed</Code><Key>" + r.path + "</Key></Error>",
                      "application/xml");
      return;
    }
    stored.insert(r.path);
    res.status = 200;
  });
  S3Storage store(S3Config(server.Endpoint()));
  const domain::AssetObject object = store.Reference("library/ef/one.png");
  const Context ctx = Context::Background();

  StringReader first("first");
  PLUVO_ASSERT_OK(store.Put(ctx, object, first, 5, "image/png"));
  // As long as the first body, so the declared size of 5 is right both times and only the
  // If-None-Match condition can make this upload fail.
  StringReader second("other");
  Error err = store.Put(ctx, object, second, 5, "image/png");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "asset storage upload failed");

  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const RecordedRequest& r = requests[i];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, "/pluvo/assets/library/ef/one.png");
    EXPECT_EQ(r.Header("If-None-Match"), "*");
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    // The header must hold the hash of the bytes that arrived, so an upload sent as an unsigned
    // payload would fail here.
    EXPECT_EQ(r.Header("X-Amz-Content-Sha256"), crypto::Sha256Hex(r.body));
    EXPECT_EQ(r.body, i == 0 ? "first" : "other");
    std::string auth = r.Header("Authorization");
    EXPECT_TRUE(strings::HasPrefix(auth, "AWS4-HMAC-SHA256 Credential=S3RVER/")) << auth;
    EXPECT_NE(auth.find("if-none-match"), std::string::npos) << "the condition must be signed";
    // Recomputed from the request as received, so a header changed or added after signing would
    // show as a different signature.
    EXPECT_EQ(auth, testing::ExpectedS3Authorization(
                        r, testing::S3Scope("S3RVER", "S3RVER", "us-east-1")));
  }
}

// The start-up check against a stand-in that answers as the service does: it knows one key
// id and checks the signature with the secret, as the S3-compatible test server does not.
TEST(S3StorageTest, CheckAccessTellsWhichSettingIsWrong) {
  const testing::V4Scope known = testing::S3Scope("S3RVER", "S3RVER", "us-east-1");
  auto error_document = [](httplib::Response& res, int status, const std::string& code) {
    res.status = status;
    res.set_content("<Error><Code>" + code + "</Code></Error>", "application/xml");
  };
  RecordingServer server([&](const RecordedRequest& r, httplib::Response& res) {
    const std::string auth = r.Header("Authorization");
    // The checks run from the key id to the signature to the bucket, and the first that fails
    // decides the answer. A case with one wrong setting therefore gets the error code of that
    // setting alone.
    if (auth.find("Credential=S3RVER/") == std::string::npos) {
      return error_document(res, 403, "InvalidAccessKeyId");
    }
    if (auth != testing::ExpectedS3Authorization(r, known)) {
      return error_document(res, 403, "SignatureDoesNotMatch");
    }
    // With path-style addresses the first path segment is the bucket, so changing the bucket in a
    // case changes the branch taken here: "moved" gives 301, "private" 403 and "absent" 404.
    if (r.path.rfind("/pluvo/", 0) != 0) {
      if (r.path.rfind("/moved/", 0) == 0) return error_document(res, 301, "PermanentRedirect");
      if (r.path.rfind("/private/", 0) == 0) return error_document(res, 403, "AccessDenied");
      return error_document(res, 404, "NoSuchBucket");
    }
    // Key, signature and bucket were all accepted and just the object is missing. For the check
    // this is the good outcome, as the case "as configured" shows.
    error_document(res, 404, "NoSuchKey");
  });
  struct Case {
    const char* name;
    std::function<void(config::assetstorage::Config&)> change;
    Error want;  // empty: the store passes
  };
  // The same status can mean different things, so the check has to go by the error code. 403
  // passes with AccessDenied, where key and signature were accepted, but fails with
  // InvalidAccessKeyId; 404 passes with NoSuchKey but fails with NoSuchBucket. The 301 has no
  // error of its own and ends in the general ErrStoreCheckRefused.
  const Case cases[] = {
      {"as configured", [](auto&) {}, Error()},
      {"a key allowed objects only", [](auto& c) { c.bucket = "private"; }, Error()},
      {"unknown key id", [](auto& c) { c.access_key_id = "NOBODY"; }, ErrStoreAccessKeyRefused},
      {"wrong secret", [](auto& c) { c.secret_access_key = "other"; }, ErrStoreSignatureRefused},
      {"missing bucket", [](auto& c) { c.bucket = "absent"; }, ErrStoreBucketMissing},
      {"bucket in another region", [](auto& c) { c.bucket = "moved"; }, ErrStoreCheckRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::assetstorage::Config cfg = S3Config(server.Endpoint());
    // Changes a fresh copy of the valid configuration, so no case inherits the setting of an
    // earlier one.
    c.change(cfg);
    Error err = S3Storage(cfg).CheckAccess(Context::Background());
    if (!c.want) {
      PLUVO_EXPECT_OK(err);
    } else {
      EXPECT_TRUE(Is(err, c.want)) << err.Message();
      // A failed check must not carry the configured secret in its message.
      EXPECT_EQ(err.Message().find(cfg.secret_access_key), std::string::npos) << err.Message();
    }
  }
  // Every check read one object below the prefix, which no upload writes.
  for (const RecordedRequest& r : server.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_NE(r.path.find("/assets/storage-check/absent"), std::string::npos) << r.path;
  }

  // Here no HTTP answer arrives at all, which has to be told apart from a store that answers with
  // a refusal.
  testsupport::RefusingPort nobody;
  Error unreachable = S3Storage(S3Config(nobody.Origin())).CheckAccess(Context::Background());
  EXPECT_TRUE(Is(unreachable, ErrStoreUnreachable)) << unreachable.Message();
}

TEST(S3StorageTest, ObjectsOutsideTheStoreFailBeforeAnyRequest) {
  // Answers 200 to whatever arrives, so an object that slipped past the store's own check would
  // show up as a success and as a recorded request.
  RecordingServer server([](const RecordedRequest&, httplib::Response& res) { res.status = 200; });
  S3Storage store(S3Config(server.Endpoint()));
  const Context ctx = Context::Background();
  const domain::AssetObject outside[] = {
      {"s3", "pluvo", "library/a.png"},    // no prefix
      {"s3", "pluvo", "assetsX/a.png"},    // a longer first segment
      {"s3", "pluvo", "assets"},           // the prefix alone
      {"s3", "pluvo", "assets/../a.png"},  // leaves the prefix
      {"s3", "pluvo", "assets/.hidden"},   // hidden segment
      {"s3", "other", "assets/a.png"},     // another bucket
      {"oss", "pluvo", "assets/a.png"},    // another store
      {"local", "", "assets/a.png"},
  };
  // Put, Open, Remove and AccessURL must each refuse the object with the same error; checking it
  // in just some of them would leave a way to reach keys outside the prefix or bucket.
  for (const domain::AssetObject& object : outside) {
    SCOPED_TRACE(object.backend + " " + object.bucket + " " + object.key);
    StringReader body("x");
    EXPECT_TRUE(Is(store.Put(ctx, object, body, 1, "text/plain"), ErrAssetOutsideStore));
    Result<std::unique_ptr<ReadCloser>> in = store.Open(ctx, object);
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error().Message(), "asset object is outside the configured store");
    EXPECT_TRUE(Is(store.Remove(ctx, object), ErrAssetOutsideStore));
    Result<std::string> url = store.AccessURL(ctx, object, "text/plain", "");
    ASSERT_FALSE(url.ok());
    EXPECT_TRUE(Is(url.error(), ErrAssetOutsideStore));
  }
  EXPECT_TRUE(server.Requests().empty()) << server.Requests().size() << " requests went out";
}

TEST(S3StorageTest, FailuresNameOnlyTheOperation) {
  RecordingServer server([](const RecordedRequest& r, httplib::Response& res) {
    res.status = r.method == "DELETE" ? 403 : 500;
    // The error document names the bucket and the key on purpose: the exact message comparisons
    // below fail if any of the store's answer leaks into an error.
    res.set_content("<Error><BucketName>pluvo</BucketName><Key>" + r.path + "</Key></Error>",
                    "application/xml");
  });
  S3Storage store(S3Config(server.Endpoint()));
  const Context ctx = Context::Background();
  const domain::AssetObject object = store.Reference("library/secret-name.png");

  StringReader body("12345");
  EXPECT_EQ(store.Put(ctx, object, body, 5, "image/png").Message(), "asset storage upload failed");
  Result<std::unique_ptr<ReadCloser>> in = store.Open(ctx, object);
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().Message(), "asset storage read failed");
  EXPECT_EQ(store.Remove(ctx, object).Message(), "asset storage remove incomplete upload failed");

  // A body that is not the declared size is refused before anything is sent.
  size_t before = server.Requests().size();
  // Ten bytes declared as eleven. The count taken before must stay the same, which shows that the
  // size is compared before a request goes out.
  StringReader short_body("0123456789");
  EXPECT_TRUE(Is(store.Put(ctx, object, short_body, 11, "image/png"), ErrAssetSizeMismatch));
  EXPECT_EQ(server.Requests().size(), before);

  // An ended context stays itself, so callers can tell it from a store failure.
  auto [cancelled, cancel] = WithCancel(ctx);
  // Cancelled before either call, so both must report the cancellation and not the "upload failed"
  // or "read failed" message that the same server caused above.
  cancel();
  StringReader again("12345");
  EXPECT_TRUE(Is(store.Put(cancelled, object, again, 5, "image/png"), ErrCanceled()));
  Result<std::unique_ptr<ReadCloser>> cancelled_open = store.Open(cancelled, object);
  ASSERT_FALSE(cancelled_open.ok());
  EXPECT_TRUE(Is(cancelled_open.error(), ErrCanceled())) << cancelled_open.error().Message();

  // Unreachable store: still only the operation.
  S3Storage unreachable(S3Config("http://127.0.0.1:1"));
  StringReader body2("12345");
  EXPECT_EQ(unreachable.Put(ctx, unreachable.Reference("a.png"), body2, 5, "").Message(),
            "asset storage upload failed");
}

}  // namespace
}  // namespace pluvo::service::assetstorage
