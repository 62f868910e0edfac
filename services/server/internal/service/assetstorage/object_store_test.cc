/*
 * Pins what the S3 and OSS stores hand to their HTTP transport, and how their presigned addresses
 * read, without using a network. A table row builds a fresh store over a RecordingTransport, runs
 * one operation on the same object, then compares the recorded request or the returned address
 * with literal text. The time and the signature differ between runs, so Stamped first swaps them
 * for placeholders, using the time found in the request or address itself. The value of a
 * signature is therefore not checked here, just its place and its length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/http_client.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/assetstorage/oss_storage.h"
#include "services/server/internal/service/assetstorage/s3_storage.h"

namespace pluvo::service::assetstorage {
namespace {

// A request as the store handed it to the transport.
struct Sent {
  std::string method;
  std::string url;
  std::vector<httpclient::Headers::Entry> headers;
  std::string body;
  // Taken from the RoundTrip argument; the connection timeout and the limits below are copied out
  // of the request.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  int64_t max_response_bytes = 0;
  bool follow_redirects = false;
};

// Keeps every request, reads its whole body and answers 200 without a body.
class RecordingTransport final : public httpclient::Transport {
 public:
  Error RoundTrip(const Context&, const httpclient::Request& request,
                  std::chrono::milliseconds timeout, httpclient::ResponseSink& sink) override {
    Sent sent{.method = request.method,
              .url = request.url,
              .headers = request.headers.entries(),
              .body = request.body,
              .timeout = timeout,
              .connect_timeout = request.connect_timeout,
              .max_response_bytes = request.max_response_bytes,
              .follow_redirects = request.follow_redirects};
    if (request.body_source) {
      char buffer[4096];
      // Stops at body_size, or earlier when the source reports zero bytes, so a source that ends
      // short cannot loop forever. With a body_size of 5, a first read of 5 bytes ends the loop
      // without asking again.
      while (static_cast<int64_t>(sent.body.size()) < request.body_size) {
        // A failing source ends the round trip here, before the request is recorded and before the
        // sink sees a status.
        PLUVO_ASSIGN_OR_RETURN(size_t n, request.body_source(buffer, sizeof buffer));
        if (n == 0) break;
        sent.body.append(buffer, n);
      }
    }
    {
      // The body is read before the lock is taken, so a slow source does not block Take or another
      // request.
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(sent));
    }
    return sink.OnHead(httpclient::Response{.status = 200});
  }

  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    // Leaves an empty vector behind, so a later call returns just the requests made since.
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// Any backend other than "s3" gets the OSS values. Region and key id are repeated literally in
// S3Signed, OSSSigned and the presigned expectations, so they must change together.
config::assetstorage::Config Cloud(const std::string& backend, const std::string& endpoint) {
  bool s3 = backend == "s3";
  return {.backend = backend,
          .processor = s3 ? "local" : "oss",
          .endpoint = endpoint,
          .region = s3 ? "us-east-1" : "cn-hangzhou",
          .bucket = "pluvo",
          .prefix = "assets",
          .access_key_id = s3 ? "S3RVER" : "LTAI-test-key",
          .secret_access_key = s3 ? "S3RVER" : "oss-test-secret"};
}

std::unique_ptr<AssetStorage> NewStore(const config::assetstorage::Config& config,
                                       std::shared_ptr<httpclient::Transport> transport) {
  if (config.backend == "s3") return std::make_unique<S3Storage>(config, std::move(transport));
  return std::make_unique<OSSStorage>(config, std::move(transport));
}

// The text with the signing time as "{time}", its day as "{day}" and the hexadecimal
// signature that ends it as "{sig}": what the clock changes from one run to the next.
std::string Stamped(std::string text, const std::string& time) {
  // Eight digits, a T, six digits and a Z make 16 characters. The callers pass an empty time when
  // they found none, and that must stop here: an empty search text matches at every position, so
  // the loop below would insert placeholders without end.
  if (time.size() != 16) return "no signing time in: " + text;
  // The whole time goes first because the day is its first eight characters; replacing the day
  // first would break up the time and leave it unmatched.
  for (const auto& [from, to] :
       {std::pair{time, "{time}"}, std::pair{time.substr(0, 8), "{day}"}}) {
    // The search resumes at the placeholder itself, which ends because neither placeholder
    // contains the digits looked for.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
    }
  }
  // Without its first letter the word matches both "Signature=" and "x-oss-signature=", but not
  // "x-oss-signature-version=", where no equals sign follows. Its 9 characters are skipped, and
  // exactly 64 must remain, the hexadecimal length of a SHA-256 value. A signature of another
  // length, or one with text after it, stays as it is and fails the comparison.
  size_t at = text.rfind("ignature=");
  if (at != std::string::npos && text.size() - at - 9 == 64) text.replace(at + 9, 64, "{sig}");
  return text;
}

// The value of a query parameter of an address, as written.
std::string QueryValue(const std::string& url, const std::string& name) {
  size_t at = url.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  // When no "&" follows, find gives npos, and npos - at is still at least what is left, so substr
  // runs to the end of the address.
  return url.substr(at, url.find('&', at) - at);
}

// The key "library/ab/素材 a+b.png" behind the prefix "assets": slashes stay, the space becomes %20
// rather than a plus, the plus becomes %2B, and each Chinese character becomes three escaped UTF-8
// bytes.
const char kEncodedKey[] = "assets/library/ab/%E7%B4%A0%E6%9D%90%20a%2Bb.png";
const char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using Entries = std::vector<httpclient::Headers::Entry>;

// An S3 request's headers: its Host first, then the operation's, then the signing ones.
Entries S3Signed(const std::string& host, Entries operation, const std::string& payload_hash,
                 const std::string& signed_headers) {
  // The tests compare headers as an ordered list, so a header that merely moves fails them too.
  Entries out = {{"Host", host}};
  out.insert(out.end(), operation.begin(), operation.end());
  out.insert(out.end(), {{"X-Amz-Content-Sha256", payload_hash},
                         {"X-Amz-Date", "{time}"},
                         {"Authorization",
                          "AWS4-HMAC-SHA256 Credential=S3RVER/{day}/us-east-1/s3/aws4_request, "
                          "SignedHeaders=" +
                              signed_headers + ", Signature={sig}"}});
  return out;
}

// An OSS request's headers: the operation's, then the signing ones.
Entries OSSSigned(Entries operation) {
  // No Host entry is expected, and the payload hash is the same fixed word with or without a body,
  // since the OSS signer signs neither the host nor the body.
  operation.insert(operation.end(),
                   {{"x-oss-content-sha256", "UNSIGNED-PAYLOAD"},
                    {"x-oss-date", "{time}"},
                    {"Authorization",
                     "OSS4-HMAC-SHA256 Credential=LTAI-test-key/{day}/cn-hangzhou/oss/"
                     "aliyun_v4_request,Signature={sig}"}});
  return operation;
}

Error PutHello(const AssetStorage& store, const domain::AssetObject& object) {
  // The size must equal the length of "hello": it is expected back as Content-Length.
  StringReader body("hello");
  return store.Put(Context::Background(), object, body, 5, "image/png");
}

Error ReadAndClose(Result<std::unique_ptr<ReadCloser>> in) {
  // A failed open is returned before *in is touched. On success the stream is closed unread, since
  // the request is what matters here.
  PLUVO_TRY(in.error());
  return (*in)->Close();
}

Error Open(const AssetStorage& store, const domain::AssetObject& object) {
  return ReadAndClose(store.Open(Context::Background(), object));
}

Error OpenInfo(const AssetStorage& store, const domain::AssetObject& object) {
  // The cast to a reference throws std::bad_cast for another kind of store, so this belongs in
  // rows with the "oss" backend.
  return ReadAndClose(dynamic_cast<const OSSStorage&>(store).OpenProcessed(Context::Background(),
                                                                           object, "image/info"));
}

Error Remove(const AssetStorage& store, const domain::AssetObject& object) {
  return store.Remove(Context::Background(), object);
}

TEST(ObjectStoreTest, RequestsGoOutAsEachProtocolWritesThem) {
  using std::chrono::milliseconds;
  const std::string address = "http://127.0.0.1:9";
  const std::string named_oss = "https://oss-cn-hangzhou.example";
  const std::string path_style = address + "/pluvo/" + kEncodedKey;
  // With a named host the bucket moves from the path into the host name; the encoded key stays the
  // same.
  const std::string virtual_hosted =
      "https://pluvo.oss-cn-hangzhou.example/" + std::string(kEncodedKey);
  // Names are in lower case, sorted and joined by semicolons. An upload also signs its length, its
  // type and the header that refuses to overwrite, so its row spells out a longer list.
  const std::string s3_get_signed = "host;x-amz-content-sha256;x-amz-date";
  const Entries put = {{"Content-Length", "5"}, {"Content-Type", "image/png"}};
  Entries s3_put = put;
  s3_put.emplace_back("If-None-Match", "*");
  Entries oss_put = put;
  oss_put.emplace_back("x-oss-forbid-overwrite", "true");
  // config and call produce the request; the remaining members are what it must look like once
  // Stamped has put in the placeholders.
  struct Case {
    const char* name;
    config::assetstorage::Config config;
    std::function<Error(const AssetStorage&, const domain::AssetObject&)> call;
    std::string method;
    std::string url;
    Entries headers;
  } cases[] = {
      {"s3 put", Cloud("s3", address), PutHello, "PUT", path_style,
       S3Signed("127.0.0.1:9", s3_put, crypto::Sha256Hex("hello"),
                "content-length;content-type;host;if-none-match;x-amz-content-sha256;x-amz-date")},
      {"s3 open", Cloud("s3", address), Open, "GET", path_style,
       S3Signed("127.0.0.1:9", {}, kEmptySha256, s3_get_signed)},
      {"s3 remove on a named endpoint", Cloud("s3", "https://objects.example:8443"), Remove,
       "DELETE", std::string("https://objects.example:8443/pluvo/") + kEncodedKey,
       S3Signed("objects.example:8443", {}, kEmptySha256, s3_get_signed)},
      {"oss put on an address", Cloud("oss", address), PutHello, "PUT", path_style,
       OSSSigned(oss_put)},
      {"oss put on a named endpoint", Cloud("oss", named_oss), PutHello, "PUT", virtual_hosted,
       OSSSigned(oss_put)},
      {"oss open", Cloud("oss", named_oss), Open, "GET", virtual_hosted, OSSSigned({})},
      {"oss open processed", Cloud("oss", address), OpenInfo, "GET",
       path_style + "?x-oss-process=image%2Finfo", OSSSigned({})},
      {"oss remove", Cloud("oss", address), Remove, "DELETE", path_style, OSSSigned({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport per row makes the count of one below belong to this row alone.
    auto transport = std::make_shared<RecordingTransport>();
    std::unique_ptr<AssetStorage> store = NewStore(c.config, transport);
    PLUVO_ASSERT_OK(c.call(*store, store->Reference("library/ab/素材 a+b.png")));
    std::vector<Sent> sent = transport->Take();
    ASSERT_EQ(sent.size(), 1u);
    Sent got = sent[0];
    std::string time;
    // The two protocols name their date header differently. If neither is there, time stays empty
    // and Stamped turns each value into a "no signing time in" text, which shows up in the header
    // comparison.
    for (const auto& [name, value] : got.headers) {
      if (strings::EqualFoldASCII(name, "x-amz-date") ||
          strings::EqualFoldASCII(name, "x-oss-date")) {
        time = value;
      }
    }
    // Values without a time or a signature, such as "5" or "image/png", come back unchanged.
    for (auto& [name, value] : got.headers) value = Stamped(value, time);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.headers, c.headers);
    EXPECT_EQ(got.body, c.method == "PUT" ? "hello" : "");
    EXPECT_EQ(got.timeout, milliseconds(300000));
    // Only the OSS store bounds the connection on its own.
    EXPECT_EQ(got.connect_timeout, milliseconds(c.config.backend == "oss" ? 10000 : 0));
    // A download's consumer bounds what it keeps; other answers are short.
    EXPECT_EQ(got.max_response_bytes, c.method == "GET" ? 0 : 64 * 1024);
    // The S3 signature covers the host, so it would not hold for a redirect to another one.
    EXPECT_FALSE(got.follow_redirects);
  }
}

TEST(ObjectStoreTest, PresignedAddressesAreWrittenAsEachProtocolSignsThem) {
  const std::string disposition = "attachment; filename=\"a b.png\"";
  const Context account = domain::WithAccount(Context::Background(), "acct-1");
  // The parameters in canonical order: upper case before lower.
  const std::string s3_signing =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=S3RVER%2F{day}%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date={time}&X-Amz-Expires=300&X-Amz-SignedHeaders=host";
  // These sort after the response-* overrides, as "r" comes before "x", while the S3 names begin
  // with a capital and sort before them. That is why the rows below put the signing parameters on
  // opposite sides of the overrides.
  const std::string oss_signing =
      "x-oss-credential=LTAI-test-key%2F{day}%2Fcn-hangzhou%2Foss%2Faliyun_v4_request"
      "&x-oss-date={time}&x-oss-expires=300&x-oss-signature-version=OSS4-HMAC-SHA256";
  // Kept apart from the other overrides because just the rows with an account expect it. It comes
  // first among them, "cache-control" sorting before "content-disposition".
  const std::string no_store = "response-cache-control=private%2C%20no-store&";
  const std::string overrides =
      "response-content-disposition=attachment%3B%20filename%3D%22a%20b.png%22"
      "&response-content-type=image%2Fpng";
  const std::string path_style = "http://127.0.0.1:9/pluvo/" + std::string(kEncodedKey);
  const std::string virtual_hosted =
      "https://pluvo.oss-cn-hangzhou.example/" + std::string(kEncodedKey);
  struct Case {
    const char* name;
    config::assetstorage::Config config;
    Context ctx;
    std::string want;
  } cases[] = {
      {"s3 anonymous", Cloud("s3", "http://127.0.0.1:9"), Context::Background(),
       path_style + "?" + s3_signing + "&" + overrides + "&X-Amz-Signature={sig}"},
      {"s3 account", Cloud("s3", "http://127.0.0.1:9"), account,
       path_style + "?" + s3_signing + "&" + no_store + overrides + "&X-Amz-Signature={sig}"},
      {"oss account on a named endpoint", Cloud("oss", "https://oss-cn-hangzhou.example"), account,
       virtual_hosted + "?" + no_store + overrides + "&" + oss_signing + "&x-oss-signature={sig}"},
      {"oss anonymous on an address", Cloud("oss", "http://127.0.0.1:9"), Context::Background(),
       path_style + "?" + overrides + "&" + oss_signing + "&x-oss-signature={sig}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<RecordingTransport>();
    std::unique_ptr<AssetStorage> store = NewStore(c.config, transport);
    Result<std::string> url = store->AccessURL(c.ctx, store->Reference("library/ab/素材 a+b.png"),
                                               "image/png", disposition);
    PLUVO_ASSERT_OK(url);
    // The parameter name is matched with its case, hence one spelling per protocol. A missing one
    // gives an empty time, which Stamped reports.
    std::string time = QueryValue(*url, c.config.backend == "s3" ? "X-Amz-Date" : "x-oss-date");
    // Comparing the whole address also catches a parameter that is added, dropped or moved, and a
    // signature that is no longer last.
    EXPECT_EQ(Stamped(*url, time), c.want);
    EXPECT_TRUE(transport->Take().empty()) << "signing an address sends nothing";
  }
}

}  // namespace
}  // namespace pluvo::service::assetstorage
