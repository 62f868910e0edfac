/*
 * Pins what log sanitizing keeps and what it replaces, from nested JSON values down to single
 * strings. The string and size tests run tables of cases, each under a SCOPED_TRACE so that a
 * failure shows its row. They compare the full output, so text that must survive is held as firmly
 * as text that must go. Two tests enter through SanitizedLogString, which tries a data URI, then a
 * single URL, then free text; the length test calls RedactedLogText directly.
 */
#include "services/server/internal/service/generation/calllog/sanitized_values.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvo::service::generation::calllog {
namespace {

using nlohmann::ordered_json;

// The rows cover the data URI, lone URL and free text routes. "a cat, a dog" has a comma, but "a
// cat" is not "data:", so it falls through to the URL check. A lone URL is trimmed first, while "
// padded  " has no scheme and is passed on untrimmed. The marker counts payload characters, not
// decoded bytes, and ";base64" is written even for "data:text/plain,hi", which had none.
TEST(SanitizedLogStringTest, InlineDataAndURLSecretsNeverPass) {
  const std::string jpeg_payload(1000, 'A');
  struct Case {
    const char* name;
    // A std::string, because the first row joins a literal to the 1000-character payload.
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

// No row is a data URI or a lone URL, so each text reaches RedactedLogText unchanged and meets its
// passes in order: URLs, JSON members, Authorization headers, bearer tokens, named values. In
// "next=token=t2" the name "next" is no credential, so the search resumes right after "next=" and
// finds "token=t2"; the wss row needs the same step after "wss:". "token_count" does name a
// credential through its word "token" and stays only because the JSON pattern wants a quoted
// value. "X-Amz-Date" is redacted for its prefix alone.
TEST(SanitizedLogStringTest, CredentialsAndURLQueriesInsideTextBecomeMarkers) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"signed url in a sentence",
       "upload to https://s3.example.com/b/k.png?X-Amz-Signature=abc&X-Amz-Date=1 failed: 403",
       "upload to https://s3.example.com/b/k.png failed: 403"},
      {"text starting with a url", "https://x.example/y failed: Bearer sk-123 refused",
       "https://x.example/y failed: [redacted] refused"},
      {"bearer token in a sentence", "request with bearer sk-123.ab_c/d= was refused",
       "request with [redacted] was refused"},
      {"token in a url fragment", "redirected to https://app.example/cb#access_token=at1&state=s",
       "redirected to https://app.example/cb"},
      {"user information of a url in text", "via http://u:pw@proxy.example:8080/p?x=1 then",
       "via http://proxy.example:8080/p then"},
      {"header lines",
       "POST /v1/images\nAuthorization: AWS4-HMAC-SHA256 Credential=AKIA/s3, Signature=f0\n"
       "X-Api-Key: key-999\nX-Amz-Security-Token: FQoG/abc==\nContent-Type: application/json",
       "POST /v1/images\nAuthorization: [redacted]\nX-Api-Key: [redacted]\n"
       "X-Amz-Security-Token: [redacted]\nContent-Type: application/json"},
      {"authorization header in a sentence", "sent (Authorization: Basic dXNlcjpw) and got 401",
       "sent (Authorization: [redacted]"},
      {"json members",
       R"({"error":{"message":"bad key","api_key":"sk-live-1","apiKey" : "k2",)"
       R"("access_token":"t\"q","signature":"s","token_count":12,"Authorization":"Bearer b"}})",
       R"({"error":{"message":"bad key","api_key":"[redacted]","apiKey" : "[redacted]",)"
       R"("access_token":"[redacted]","signature":"[redacted]","token_count":12,)"
       R"("Authorization":"[redacted]"}})"},
      {"pairs outside a url", "body grant_type=x&client_secret=cs1&token=t1&signature=s1&apikey=k1",
       "body grant_type=x&client_secret=[redacted]&token=[redacted]&signature=[redacted]&"
       "apikey=[redacted]"},
      {"every X-Amz- pair", "canonical X-Amz-Credential=AKIA/2024/s3;X-Amz-Date=20240101T0Z ok",
       "canonical X-Amz-Credential=[redacted];X-Amz-Date=[redacted] ok"},
      {"pair inside the value of another", "next=token=t2", "next=token=[redacted]"},
      {"query of a url that is not http", "wss://rt.example/s?token=t3 closed",
       "wss://rt.example/s?token=[redacted] closed"},
      // Texts without credentials stay as they are.
      {"counts and plain fields", "max_tokens=4096 keyframes=3 seed=42 ratio 16:9 status: 400",
       "max_tokens=4096 keyframes=3 seed=42 ratio 16:9 status: 400"},
      {"url without query in a sentence", "https://cdn.example.com/a/b.png is ready",
       "https://cdn.example.com/a/b.png is ready"},
      {"words without a value", "the token was rejected; check your api key and Authorization",
       "the token was rejected; check your api key and Authorization"},
      {"other headers", "Content-Type: application/json\r\nX-Request-Id: r-1\r\nauthor: Ann",
       "Content-Type: application/json\r\nX-Request-Id: r-1\r\nauthor: Ann"},
      {"other json members", R"({"model":"m1","size":"1024x1024","tokens":"12"})",
       R"({"model":"m1","size":"1024x1024","tokens":"12"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact equality also fixes how far a match reaches: an Authorization value takes the rest of
    // its line, ") and got 401" included, and the "==" padding of X-Amz-Security-Token goes with
    // its value.
    EXPECT_EQ(SanitizedLogString(c.in), c.want);
  }
}

// The cut comes before the redaction, so a pattern may see only the front of a secret and must
// still match it.
TEST(RedactedLogTextTest, LongTextIsCutAtACharacterAndStillRedacted) {
  // Leaves 12 bytes up to the bound. In the first row eleven "b" and the byte C3 fill them; the
  // next byte, A9, continues that character, so the cut steps back one and 15 bytes are omitted.
  // The second row keeps " token=abcde" and counts "fgh" as omitted. The third ends inside its
  // value, where the JSON pattern accepts the end of the text in place of the closing quote.
  const std::string filler(kMaxLoggedTextBytes - 12, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"cut inside a two-byte character", filler + "bbbbbbbbbbb\xC3\xA9 token=abcdef",
       filler + "bbbbbbbbbbb<omitted:15 bytes>"},
      {"cut inside a secret value", filler + " token=abcdefgh",
       filler + " token=[redacted]<omitted:3 bytes>"},
      {"cut inside a json string", filler + R"("api_key":"sk-abc")",
       filler + R"("api_key":"[redacted]<omitted:6 bytes>)"},
      {"huge text", std::string(8 << 20, 'x'),
       std::string(kMaxLoggedTextBytes, 'x') +
           "<omitted:" + std::to_string((8 << 20) - kMaxLoggedTextBytes) + " bytes>"},
      {"text of exactly the bound", std::string(kMaxLoggedTextBytes, 'y'),
       std::string(kMaxLoggedTextBytes, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactedLogText(c.in), c.want);
  }
}

// The estimate is length * 3 / 4 in whole numbers, less one or two for padding: "AA==" gives 3 - 2
// = 1. For "==" it is 1 - 2 = -1, which is raised to 0.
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
  // "APIKey" splits before the "K", because a lower-case letter follows it, into api and key.
  // "apikey" stays one word and matches by its ending.
  for (const char* key :
       {"api_key", "apiKey", "APIKey", "apikey", "api_keys", "X-Amz-Signature", "X-Amz-Credential",
        "access_token", "sessionToken", "client_secret", "password", "Authorization", "x-auth"}) {
    EXPECT_TRUE(NamesCredential(key)) << key;
  }
  // Near misses: no listed ending fits "tokens", "keyframes" and "author" only begin with a listed
  // word, and the empty key yields no words to test.
  for (const char* key :
       {"max_tokens", "maxTokens", "keyframes", "seed", "prompt", "author", "size", ""}) {
    EXPECT_FALSE(NamesCredential(key)) << key;
  }
}

TEST(SanitizedLogValueTest, WalksNestedListsAndObjects) {
  // The key decides before the value is looked at, so the object under "apiKey" and the number
  // under "token" are both replaced whole.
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
  // A bare number or null is neither string, list nor object, so it comes back as it is.
  EXPECT_EQ(SanitizedLogValue(ordered_json(7)), ordered_json(7));
  EXPECT_TRUE(SanitizedLogValue(ordered_json()).is_null());
}

TEST(SanitizedLogValueTest, ParamsMapLikeAnObject) {
  generationengine::Params params;
  params["secret_key"] = json::Value(ordered_json("abc"));
  // "sig" is not a credential word; it goes because the URL loses its whole query, and "#top" with
  // it.
  params["reference"] = json::Value(ordered_json("https://h/r.png?sig=1#top"));
  params["steps"] = json::Value(ordered_json(30));
  EXPECT_EQ(SanitizedLogValue(params), ordered_json::parse(R"({
    "reference": "https://h/r.png", "secret_key": "<omitted>", "steps": 30})"));
  // An empty map gives an empty object, not null, because the result starts out as an object.
  EXPECT_EQ(SanitizedLogValue(generationengine::Params{}), ordered_json::object());
}

}  // namespace
}  // namespace pluvo::service::generation::calllog
