#include "services/server/internal/service/generation/calllog/sanitized_values.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvo::service::generation::calllog {
namespace {

using nlohmann::ordered_json;

TEST(SanitizedLogStringTest, InlineDataAndURLSecretsNeverPass) {
  const std::string jpeg_payload(1000, 'A');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"jpeg data uri", "data:image/jpeg;base64," + jpeg_payload,
       "data:image/jpeg;base64,<omitted:1000 chars>"},
      {"blanks around a data uri", "  data:image/png;base64,AAAA \n",
       "data:image/png;base64,<omitted:4 chars>"},
      {"data uri without base64 marker", "data:text/plain,hi",
       "data:text/plain;base64,<omitted:2 chars>"},
      // The test is case-blind, the removal of "data:" is not.
      {"upper-case scheme", "DATA:image/png;base64,AAAA",
       "data:DATA:image/png;base64,<omitted:4 chars>"},
      {"no comma", "plain words", "plain words"},
      {"comma but no data scheme", "a cat, a dog", "a cat, a dog"},
      {"other text keeps its blanks", "  padded  ", "  padded  "},
      {"signed url loses its query",
       "https://bucket.example.com/a.png?X-Amz-Signature=abc123&X-Amz-Credential=AKIA",
       "https://bucket.example.com/a.png"},
      {"fragment and user information dropped", " https://user:pw@host.example/p#frag ",
       "https://host.example/p"},
      {"artifact url unchanged", "generation-artifact://art-1", "generation-artifact://art-1"},
      {"question mark in plain text kept", "why? because", "why? because"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizedLogString(c.in), c.want);
  }
}

TEST(EstimatedBase64DecodedBytesTest, LengthLessPaddingNeverNegative) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"", 0},     {"   ", 0},      {"AAAA", 3}, {" AAAA ", 3}, {"AA==", 1},
      {"AAA=", 2}, {"AAAAAAAA", 6}, {"=", 0},    {"==", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EstimatedBase64DecodedBytes(c.in), c.want);
  }
}

TEST(NamesCredentialTest, WordsEndingInCredentialNames) {
  for (const char* key :
       {"api_key", "apiKey", "APIKey", "apikey", "api_keys", "X-Amz-Signature", "X-Amz-Credential",
        "access_token", "sessionToken", "client_secret", "password", "Authorization", "x-auth"}) {
    EXPECT_TRUE(NamesCredential(key)) << key;
  }
  for (const char* key :
       {"max_tokens", "maxTokens", "keyframes", "seed", "prompt", "author", "size", ""}) {
    EXPECT_FALSE(NamesCredential(key)) << key;
  }
}

TEST(SanitizedLogValueTest, WalksNestedListsAndObjects) {
  ordered_json in = ordered_json::parse(R"({
    "size": "1024x1024",
    "n": 2,
    "ratio": 1.5,
    "flag": true,
    "none": null,
    "apiKey": {"nested": "sk-live-123"},
    "images": ["data:image/png;base64,AAAA", {"url": "https://h/x.png?token=t", "token": 7}],
    "tags": ["a", "b"]
  })");
  ordered_json want = ordered_json::parse(R"({
    "size": "1024x1024",
    "n": 2,
    "ratio": 1.5,
    "flag": true,
    "none": null,
    "apiKey": "<omitted>",
    "images": ["data:image/png;base64,<omitted:4 chars>", {"url": "https://h/x.png",
               "token": "<omitted>"}],
    "tags": ["a", "b"]
  })");
  EXPECT_EQ(SanitizedLogValue(in), want);
  EXPECT_EQ(SanitizedLogValue(ordered_json(7)), ordered_json(7));
  EXPECT_TRUE(SanitizedLogValue(ordered_json()).is_null());
}

TEST(SanitizedLogValueTest, ParamsMapLikeAnObject) {
  ::pluvo::generation::Params params;
  params["secret_key"] = json::Value(ordered_json("abc"));
  params["reference"] = json::Value(ordered_json("https://h/r.png?sig=1#top"));
  params["steps"] = json::Value(ordered_json(30));
  EXPECT_EQ(SanitizedLogValue(params), ordered_json::parse(R"({
    "reference": "https://h/r.png", "secret_key": "<omitted>", "steps": 30})"));
  EXPECT_EQ(SanitizedLogValue(::pluvo::generation::Params{}), ordered_json::object());
}

}  // namespace
}  // namespace pluvo::service::generation::calllog
