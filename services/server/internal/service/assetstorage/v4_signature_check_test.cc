// The test-side V4 checker that the store stand-ins use: it must accept what an independent
// signer wrote and refuse a request changed in any signed part, or the store tests prove
// nothing about signatures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "packages/base/url.h"
#include "services/server/internal/service/assetstorage/oss_signer.h"
#include "services/server/internal/service/assetstorage/testing/v4_signature.h"

namespace pluvo::service::assetstorage::testing {
namespace {

// Made by testdata/make_sigv4_vectors.js with an independent signer.
nlohmann::json StoreVectors() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" /
                   "sigv4_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  // An unopened file leaves text empty, and parse throws on that. A missing "s3" entry gives null,
  // whose size of 0 fails the size check in the test.
  return nlohmann::json::parse(text.str())["s3"];
}

// The request as the loopback server records it: the path decoded.
RecordedRequest Recorded(const nlohmann::json& vector) {
  RecordedRequest r;
  r.method = vector["method"];
  // V4Signature escapes the path again, so an escaped one would be escaped twice, "%20" becoming
  // "%2520". A path that cannot be decoded turns into a fixed word and fails the signature
  // comparison. params stays empty, so the vectors have to be requests without a query.
  r.path = PercentDecode(vector["path"].get<std::string>()).value_or("undecodable");
  for (const auto& pair : vector["headers"]) r.headers.emplace(pair[0], pair[1]);
  r.headers.emplace("Authorization", vector["authorization"]);
  return r;
}

void SetHeader(RecordedRequest& r, const std::string& name, const std::string& value) {
  // headers is a multimap, so emplace alone would add a second value and Header could still return
  // the old one. Its comparison ignores case, so the old entry goes however its name was written.
  r.headers.erase(name);
  r.headers.emplace(name, value);
}

// Changes to a signed part of a request; each must break the signature.
const std::vector<std::pair<const char*, std::function<void(RecordedRequest&)>>>& Tampering() {
  // Built on the first call and never freed, so the returned reference holds for the whole run.
  static const auto* changes =
      new std::vector<std::pair<const char*, std::function<void(RecordedRequest&)>>>{
          {"method", [](RecordedRequest& r) { r.method = r.method == "GET" ? "PUT" : "GET"; }},
          {"path", [](RecordedRequest& r) { r.path += "x"; }},
          {"query", [](RecordedRequest& r) { r.params.emplace("added", "1"); }},
          {"content type", [](RecordedRequest& r) { SetHeader(r, "Content-Type", "text/html"); }},
      };
  return *changes;
}

TEST(V4SignatureCheckTest, S3AuthorizationOfIndependentVectorsAndTamperedCopies) {
  const V4Scope scope = S3Scope("S3RVER", "S3RVER", "us-east-1");
  const nlohmann::json vectors = StoreVectors();
  // With an empty list the loop below would run zero times and the test would pass without
  // checking a signature.
  ASSERT_GE(vectors.size(), 3u);
  for (const auto& vector : vectors) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    const RecordedRequest r = Recorded(vector);
    // The signed header names come from r's own Authorization value; the rest of that value is
    // rebuilt and compared as a whole.
    EXPECT_EQ(ExpectedS3Authorization(r, scope), r.Header("Authorization"));

    V4Scope other_secret = scope;
    other_secret.secret = "not-the-secret";
    EXPECT_NE(ExpectedS3Authorization(r, other_secret), r.Header("Authorization"));
    for (const auto& [name, change] : Tampering()) {
      SCOPED_TRACE(name);
      RecordedRequest changed = r;
      change(changed);
      // Content-Type is signed only where the request lists it.
      if (std::string(name) == "content type" && r.Header("Content-Type").empty()) continue;
      // The copy keeps its Authorization header, so the list of signed names is the same and only
      // the recomputed signature can differ.
      EXPECT_NE(ExpectedS3Authorization(changed, scope), r.Header("Authorization"));
    }
  }
}

TEST(V4SignatureCheckTest, OSSHeaderAndQuerySignaturesOfTheStoreSignerAndTamperedCopies) {
  const V4Scope scope = OSSScope("LTAI-test-key", "oss-test-secret", "cn-hangzhou");
  // Month, day, hour, minute and second of this UTC time are all below ten, so the signed date is
  // right only if each is padded with a zero.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1709967904));
  const std::string key = "assets/ab/素材 a+b.png";
  signing::Request request{
      .method = "PUT",
      .canonical_uri = "/pluvo/" + EscapeUnreserved(key, true),
      .headers = {{"Content-Type", "image/png"}, {"x-oss-forbid-overwrite", "true"}},
      .payload_hash = signing::kUnsignedPayload,
      .bucket = "pluvo",
      .key = key};
  // The headers are copied from request only after this call: the checker reads x-oss-date and
  // x-oss-content-sha256, which request does not have until it is signed.
  const std::string auth = oss::kSigner.sign(request, "127.0.0.1:9", {scope.key_id, scope.secret},
                                             {scope.region, "oss"}, now);
  // The path is recorded unescaped, unlike canonical_uri above, because the checker does the
  // escaping; the space and the plus in key must come out the same on both sides.
  RecordedRequest header_signed{.method = "PUT", .path = "/pluvo/" + key};
  for (const auto& [name, value] : request.headers) header_signed.headers.emplace(name, value);
  header_signed.headers.emplace("Authorization", auth);

  signing::Request get = request;
  get.method = "GET";
  // get was copied after signing and still holds those headers. query_signed records none, so a
  // header left here would be signed but missing from the checker's input.
  get.headers.clear();
  // The empty x-oss-process value covers the OSS rule for parameters without a value: the checker
  // writes "x-oss-process", where S3 would have "x-oss-process=".
  get.query = {{"response-content-type", "image/png"}, {"x-oss-process", ""}};
  RecordedRequest query_signed{.method = "GET", .path = "/pluvo/" + key};
  for (const auto& [name, value] :
       ParseQuery(oss::kSigner.presign(get, "127.0.0.1:9", {scope.key_id, scope.secret},
                                       {scope.region, "oss"}, now, std::chrono::seconds(300)),
                  QuerySemicolon::kDropsPair)) {
    query_signed.params.emplace(name, value);
  }
  ASSERT_EQ(query_signed.params.count("x-oss-signature"), 1u);

  for (const RecordedRequest* r : {&header_signed, &query_signed}) {
    SCOPED_TRACE(r->method);
    // The checker picks its branch by whether Authorization is present, so these two requests take
    // one branch each.
    EXPECT_TRUE(OSSSignatureValid(*r, scope));
    V4Scope other_secret = scope;
    other_secret.secret = "not-the-secret";
    EXPECT_FALSE(OSSSignatureValid(*r, other_secret));
    for (const auto& [name, change] : Tampering()) {
      SCOPED_TRACE(name);
      if (r == &query_signed && std::string(name) == "content type") continue;  // none signed
      RecordedRequest changed = *r;
      change(changed);
      EXPECT_FALSE(OSSSignatureValid(changed, scope));
    }
  }
  // A header signature holds only with the unsigned payload it declares.
  RecordedRequest hashed = header_signed;
  // This name starts with x-oss-, so the new value changes the signed headers as well as failing
  // the checker's direct comparison with "UNSIGNED-PAYLOAD".
  SetHeader(hashed, "x-oss-content-sha256", "0000");
  EXPECT_FALSE(OSSSignatureValid(hashed, scope));
}

}  // namespace
}  // namespace pluvo::service::assetstorage::testing
