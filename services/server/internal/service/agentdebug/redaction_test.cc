/*
 * Checks the redaction rules from the smallest to the largest: secret names, text patterns, URLs,
 * member names, then whole bodies and their limits. The body tests mostly go through Sanitized,
 * which parses the output again, so they also fail when the result is not valid JSON. Several
 * expected values follow from the limits in redaction.cc and have to move with them.
 */
#include "services/server/internal/service/agentdebug/redaction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace pluvo::service::agentdebug {
namespace {

using nlohmann::json;

TEST(RedactionTest, SecretsComeFromNamesThatHoldSecretWords) {
  // "keyboard" counts because it contains KEY, and "DB_PASSWORD=" yields an empty value; "PATH"
  // holds none of the words and "NOEQUALS" has no value to give.
  EXPECT_EQ(Secrets({"OPENAI_API_KEY=sk-value", "github_token=t1", "HTTP_AUTH=a", "PATH=/bin",
                     "NOEQUALS", "DB_PASSWORD=", "keyboard=k"}),
            (std::vector<std::string>{"sk-value", "t1", "a", "", "k"}));
}

TEST(RedactionTest, TextRules) {
  struct Case {
    std::string in;
    std::vector<std::string> secrets;
    std::string want;
  };
  // The two keys sit on either side of the 12-character minimum after "sk-".
  const std::string key12 = "sk-" + std::string(12, 'a');
  const std::string key11 = "sk-" + std::string(11, 'a');
  for (const Case& c : std::vector<Case>{
           {"use abcdef and abcdef", {"abcdef"}, "use [redacted] and [redacted]"},
           {"use abcde", {"abcde"}, "use abcde"},
           {"Authorization: Bearer abc.def", {}, "Authorization: [redacted]"},
           {"header bearer\t x_y~+/=-z tail", {}, "header [redacted] tail"},
           {"the bearer.", {}, "the bearer."},
           {"a bearer alone", {}, "a [redacted]"},
           {"Authorization: Basic dXNlcjpwYXNz", {}, "Authorization: [redacted]"},
           {"proxy-authorization=basic dXNl", {}, "proxy-authorization=[redacted]"},
           {"a basic idea", {}, "a basic idea"},
           {"key " + key12 + " end", {}, "key [redacted] end"},
           {"key " + key11 + " end", {}, "key " + key11 + " end"},
           {"ask-" + std::string(20, 'b'), {}, "ask-" + std::string(20, 'b')},
       }) {
    EXPECT_EQ(Redact(c.in, c.secrets), c.want) << c.in;
  }
}

TEST(RedactionTest, TextURLsLoseCredentialsQueriesAndFragments) {
  EXPECT_EQ(SanitizeText("see https://u:p@h/x?sig=1#f now"), "see https://h/x now");
  EXPECT_EQ(SanitizeText("<http://h:8080/a/b?x=1>"), "<http://h:8080/a/b>");
  // "%zz" is not a valid escape, so the URL does not parse and is replaced as a whole.
  EXPECT_EQ(SanitizeText("bad http://h%zz/x end"), "bad [url omitted] end");
  EXPECT_EQ(SanitizeText("plain http text"), "plain http text");
}

TEST(RedactionTest, SensitiveMemberNames) {
  for (const char* name :
       {"Authorization", "apiKey", "api_key", "api-key", "passwordHint", "encryptedContent",
        "headers", "x-api-key", "id_token", "access_token", "refreshToken", "OPENAI_API_KEY",
        "privateKey", "clientSecret", "credentials", "Cookie", "signature"}) {
    EXPECT_TRUE(SensitiveMemberName(name)) << name;
  }
  // Near misses: "requestHeaders" is not exactly "headers", "inputTokens" ends in a plural, and
  // "monkey" and "keys" hold "key" without "api" or "private".
  for (const char* name :
       {"keys", "requestHeaders", "sessionId", "inputTokens", "model", "monkey", ""}) {
    EXPECT_FALSE(SensitiveMemberName(name)) << name;
  }
}

json Sanitized(const std::string& body, bool* shortened = nullptr, size_t limit = 2097152) {
  SanitizedBody out = SanitizeBody(body, "", limit);
  if (shortened != nullptr) *shortened = out.shortened;
  // Throws on malformed output, which fails the calling test.
  return json::parse(out.json);
}

TEST(RedactionTest, BodyMembersMediaAndNestedJSON) {
  // Starts as true so that the check below proves the flag was really written; redaction and media
  // do not set it.
  bool shortened = true;
  json got = Sanitized(
      R"({"Authorization":"Bearer x","keys":["a"],"x-api-key":"k","id_token":"t",)"
      R"("img":"data:image/png;base64,AAAA","image_url":"https://h/i.png",)"
      R"("args":"{\"password\":\"p\",\"n\":1.50}","num":1.50,"big":12345678901234567890123,)"
      R"("text":"see https://u:p@h/x?q=1"})",
      &shortened);
  EXPECT_FALSE(shortened);
  EXPECT_EQ(got["Authorization"], "[redacted]");
  EXPECT_EQ(got["x-api-key"], "[redacted]");
  EXPECT_EQ(got["id_token"], "[redacted]");
  EXPECT_EQ(got["keys"], json::array({"a"}));
  // The length covers the whole string, prefix included: 22 bytes up to the comma and 4 of data.
  EXPECT_EQ(got["img"], (json{{"omitted", "media"}, {"characters", 26}}));
  EXPECT_EQ(got["image_url"], (json{{"omitted", "media"}, {"characters", 15}}));
  // The value is still a string. Its members are sorted and 1.50 keeps its last zero, which a
  // round trip through a double would drop.
  EXPECT_EQ(got["args"], R"({"n":1.50,"password":"[redacted]"})");
  EXPECT_EQ(got["text"], "see https://h/x");
  // Numbers keep the text they were written with.
  EXPECT_NE(SanitizeBody(R"({"num":1.50,"big":12345678901234567890123})", "", 1 << 20)
                .json.find(R"("big":12345678901234567890123,"num":1.50)"),
            std::string::npos);
}

TEST(RedactionTest, BodyBudgets) {
  bool shortened = false;
  json numbers = json::array();
  for (int i = 0; i < 2500; ++i) numbers.push_back(i);
  json got = Sanitized(numbers.dump(), &shortened);
  EXPECT_EQ(got.size(), 2000u);
  EXPECT_TRUE(shortened);

  std::string deep = "1";
  // Puts the 1 at depth 33, one past the limit. After 32 steps inwards the list at depth 32 is
  // left, holding only the placeholder.
  for (int i = 0; i < 33; ++i) deep = "[" + deep + "]";
  got = Sanitized(deep, &shortened);
  json at = got;
  for (int i = 0; i < 32; ++i) at = at[0];
  EXPECT_EQ(at, json::array({"[omitted]"}));
  EXPECT_TRUE(shortened);

  // 2,000 strings of 200 bytes: 262,144 bytes of text, then omitted.
  json texts = json::array();
  // Each string is 201 bytes, as the last character takes two. 1,304 of them use 262,104 bytes,
  // the next is cut to the remaining 40, and the other 95 are omitted.
  for (int i = 0; i < 1400; ++i) texts.push_back(std::string(199, 'x') + "\xc3\xa9");
  got = Sanitized(texts.dump(), &shortened);
  EXPECT_TRUE(shortened);
  size_t kept = 0;
  size_t omitted = 0;
  for (const json& t : got) {
    if (t == "[omitted]") {
      ++omitted;
    } else {
      kept += t.get<std::string>().size();
    }
  }
  EXPECT_LE(kept, 262144u);
  EXPECT_GT(kept, 262144u - 201);
  EXPECT_GT(omitted, 0u);
  EXPECT_NO_THROW(json::parse(got.dump()));  // the cut kept whole characters

  EXPECT_EQ(Sanitized("not json", &shortened), "[invalid captured body]");
  EXPECT_TRUE(shortened);
  // The two quotes bring the input to 2,097,154 bytes, just over the cap, so it is refused before
  // parsing.
  EXPECT_EQ(Sanitized("\"" + std::string(2097152, 'a') + "\"", &shortened),
            "[body exceeds display limit]");
  // The text budget is 10 / 8 = 1, so the number is written, but the finished output of 16 bytes
  // exceeds the limit of 10.
  EXPECT_EQ(Sanitized(R"({"a":1234567890})", &shortened, 10), "[body exceeds display limit]");
}

TEST(RedactionTest, DeepNestingDoesNotExhaustTheStack) {
  // 2,000,000 bytes is below the input cap, so the brackets do reach the parser. The tree must
  // stop at the stub depth for the recursive code after it to cope.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  SanitizedBody out = SanitizeBody(deep, "", 2097152);
  EXPECT_TRUE(out.shortened);
  EXPECT_NO_THROW(json::parse(out.json));
}

}  // namespace
}  // namespace pluvo::service::agentdebug
