/*
 * Checks the signer against fixed inputs with known results. The vector file supplies suite
 * requests, S3 requests and presigned addresses, and its loops run whatever cases it lists; one
 * suite case is also written out in the code. The fixed times matter as much as the keys, since
 * the date enters both the derived key and the signed text. The last test covers the shared
 * canonical forms directly.
 */
#include "services/server/internal/service/assetstorage/sigv4.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::service::assetstorage::sigv4 {
namespace {

using signing::Credentials;
using signing::kUnsignedPayload;
using signing::Request;
using std::chrono::system_clock;

// Made by testdata/make_sigv4_vectors.js with an independent signer.
nlohmann::json Vectors() {
  // Found beside this source through __FILE__, so the path as compiled must still lead there when
  // the test runs.
  std::filesystem::path file =
      std::filesystem::path(__FILE__).parent_path() / "testdata" / "sigv4_vectors.json";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

system_clock::time_point At(int64_t unix_seconds) {
  return system_clock::time_point(std::chrono::seconds(unix_seconds));
}

// Lists of pairs keep order and repeated names, which a JSON object would not preserve and which
// the canonical forms have to cope with.
signing::Params Pairs(const nlohmann::json& list) {
  signing::Params out;
  for (const auto& pair : list) out.emplace_back(pair[0], pair[1]);
  return out;
}

// The x-amz-date the vectors were signed at.
const system_clock::time_point kSuiteTime = At(1440938160);  // 2015-08-30T12:36:00Z
const system_clock::time_point kStoreTime = At(1709967904);  // 2024-03-09T07:05:04Z

TEST(SigV4Test, MatchesThePublishedSuiteCases) {
  const Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  nlohmann::json suite = Vectors()["suite"];
  // An empty or shortened list would let the loop below pass while checking little or nothing.
  ASSERT_GE(suite.size(), 9u);
  for (const auto& c : suite) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Request request{.method = c["method"],
                    .canonical_uri = c["path"],
                    .query = Pairs(c["query"]),
                    .headers = Pairs(c["headers"]),
                    .payload_hash = crypto::Sha256Hex(c["body"].get<std::string>())};
    EXPECT_EQ(Authorization(request, credentials, {"us-east-1", "service"}, kSuiteTime),
              c["authorization"].get<std::string>());
  }
}

TEST(SigV4Test, GetVanillaGivesThePublishedSignature) {
  // Written out here as well, so the vector file cannot drift unnoticed.
  Request request{
      .method = "GET",
      .canonical_uri = "/",
      .headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
      .payload_hash = crypto::Sha256Hex("")};
  EXPECT_EQ(Authorization(request, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                          {"us-east-1", "service"}, kSuiteTime),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4Test, MatchesStoreRequestVectors) {
  for (const auto& c : Vectors()["s3"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    signing::Params headers = Pairs(c["headers"]);
    std::string payload_hash;
    for (const auto& [name, value] : headers) {
      // The payload hash is the last line of the canonical request and also a signed header.
      // Taking it from the header keeps the two equal, as Sign does the other way round.
      if (strings::EqualFoldASCII(name, "x-amz-content-sha256")) payload_hash = value;
    }
    Request request{.method = c["method"],
                    .canonical_uri = c["path"],
                    .headers = headers,
                    .payload_hash = payload_hash};
    EXPECT_EQ(Authorization(request, {"S3RVER", "S3RVER"}, {"us-east-1", "s3"}, kStoreTime),
              c["authorization"].get<std::string>());
  }
}

TEST(SigV4Test, MatchesPresignedQueryVectors) {
  for (const auto& c : Vectors()["presign"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Request request{.method = "GET",
                    .canonical_uri = c["path"],
                    .query = Pairs(c["query"]),
                    .headers = {{"host", c["host"]}},
                    .payload_hash = kUnsignedPayload};
    std::string query = PresignedQuery(request, {"S3RVER", "S3RVER"}, {"us-east-1", "s3"},
                                       kStoreTime, std::chrono::seconds(300));

    // The expected parameters, each encoded as the signer must send it.
    std::map<std::string, std::string> want;
    for (const auto& [name, value] : c["presigned"].items()) {
      want[EscapeUnreserved(name)] = EscapeUnreserved(value.get<std::string>());
    }
    std::map<std::string, std::string> got;
    // Splitting at "&" is sound because an ampersand inside a name or value is encoded as "%26".
    for (const std::string& part : strings::Split(query, "&")) {
      size_t eq = part.find('=');
      // Parameters without a value must still have their "=", since SigV4 uses CanonicalQuery with
      // its default for empty values.
      ASSERT_NE(eq, std::string::npos) << part;
      got[part.substr(0, eq)] = part.substr(eq + 1);
    }
    // Comparing maps ignores the order of the parameters, so the place of the signature needs the
    // separate check that follows. The signature value itself is compared here, as one of the
    // entries.
    EXPECT_EQ(got, want);
    EXPECT_TRUE(strings::HasPrefix(query.substr(query.rfind('&') + 1), "X-Amz-Signature="))
        << "the signature must come last: " << query;
  }
}

TEST(SigningTest, EncodesQueriesAndHeaderValuesCanonically) {
  // The input is out of order by name and, for "a", by value too: "z" is given before "y" and must
  // come after it.
  EXPECT_EQ(signing::CanonicalQuery({{"b", "2"}, {"a", "z"}, {"a", "y"}, {"c", ""}}),
            "a=y&a=z&b=2&c=");
  // The flag drops the "=" of the empty parameter only; "a" keeps its own.
  EXPECT_EQ(signing::CanonicalQuery({{"x-oss-process", ""}, {"a", "1"}}, true),
            "a=1&x-oss-process");
  EXPECT_EQ(signing::CanonicalHeaderValue("  a   b \t c  "), "a b c");
  EXPECT_EQ(signing::CompactTime(kSuiteTime), "20150830T123600Z");
}

}  // namespace
}  // namespace pluvo::service::assetstorage::sigv4
