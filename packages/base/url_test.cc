#include "packages/base/url.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo {
namespace {

TEST(ParseURLTest, SplitsTheParts) {
  auto url = ParseURL("HTTPS://user:p%40ss@Example.com:8443/a%20b/c?x=1&y=2#frag%20ment");
  PLUVO_ASSERT_OK(url);
  EXPECT_EQ(url->scheme, "https");
  ASSERT_TRUE(url->user.has_value());
  EXPECT_EQ(url->user->username, "user");
  EXPECT_EQ(url->user->password, "p@ss");
  EXPECT_TRUE(url->user->has_password);
  EXPECT_EQ(url->host, "Example.com:8443");
  EXPECT_EQ(url->path, "/a b/c");
  EXPECT_EQ(url->raw_query, "x=1&y=2");
  EXPECT_EQ(url->fragment, "frag ment");
}

TEST(ParseURLTest, StringGivesTheCanonicalForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"HTTP://example.com", "http://example.com"},
      {"https://example.com/", "https://example.com/"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://example.com/a%2Fb", "https://example.com/a%2Fb"},  // the written form is kept
      {"https://[::1]:80/x?", "https://[::1]:80/x?"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"/relative/path?q", "/relative/path?q"},
      {"file:///etc/hosts", "file:///etc/hosts"},
  };
  for (const Case& c : cases) {
    auto url = ParseURL(c.in);
    PLUVO_ASSERT_OK(url) << c.in << ": " << url.error().Message();
    EXPECT_EQ(url->String(), c.want) << c.in;
  }
}

// Which characters each part takes as they are: sub-delimiters pass in hosts, user names and
// written paths; anything else is refused there or escaped on the way out.
TEST(ParseURLTest, EachPartKeepsItsOwnCharacterSet) {
  struct Case {
    const char* in;
    const char* want;  // String() of the parsed URL; null when the parse must fail
  };
  const Case cases[] = {
      {"http://a!$&'()*+,;=b/", "http://a!$&'()*+,;=b/"},
      {"http://a<b>\"c/", "http://a<b>\"c/"},
      {"http://a{b/", nullptr},
      {"http://a!$&'()*+,;=:p~-._@host/", "http://a%21$&%27%28%29%2A+,;=:p~-._@host/"},
      {"http://a{b@host/", nullptr},
      {"http://h/a!$&'()*+,;=:@[]b", "http://h/a!$&'()*+,;=:@[]b"},
      {"http://h/a{b%41", "http://h/a%7BbA"},
      {"http://h/#a!$&'()*+,;=:@[]/?b", "http://h/#a!$&'()*+,;=:@[]/?b"},
      {"http://h/#a{b", "http://h/#a%7Bb"},
  };
  for (const Case& c : cases) {
    auto url = ParseURL(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(url.ok()) << c.in;
      continue;
    }
    PLUVO_ASSERT_OK(url) << c.in << ": " << url.error().Message();
    EXPECT_EQ(url->String(), c.want) << c.in;
  }
}

TEST(ParseURLTest, OpaqueAndAuthorityForms) {
  auto opaque = ParseURL("https:example.com");
  PLUVO_ASSERT_OK(opaque);
  EXPECT_EQ(opaque->opaque, "example.com");
  EXPECT_TRUE(opaque->host.empty());

  auto no_host = ParseURL("https:///path");
  PLUVO_ASSERT_OK(no_host);
  EXPECT_TRUE(no_host->host.empty());
  EXPECT_EQ(no_host->path, "/path");

  auto user_only = ParseURL("https://name@host");
  PLUVO_ASSERT_OK(user_only);
  ASSERT_TRUE(user_only->user.has_value());
  EXPECT_FALSE(user_only->user->has_password);
}

// String() must read back as the same reference: a path that starts with "//" where no
// authority is written would otherwise come back as a host.
TEST(ParseURLTest, StringReadsBackAsTheSameReference) {
  struct Case {
    URL url;
    const char* want;
  };
  const Case cases[] = {
      {URL{.path = "//evil.example/x"}, "/%2Fevil.example/x"},
      {URL{.scheme = "http", .path = "//evil.example/x", .omit_host = true},
       "http:/%2Fevil.example/x"},
      {URL{.scheme = "file", .path = "//share/x"}, "file:////share/x"},
      {URL{.host = "h", .path = "//x"}, "//h//x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.url.String(), c.want);
    auto back = ParseURL(c.url.String());
    PLUVO_ASSERT_OK(back);
    EXPECT_EQ(back->host, c.url.host);
    EXPECT_EQ(back->path, c.url.path);
    EXPECT_EQ(back->String(), c.url.String());
  }

  const char* written[] = {
      "/%2fevil.example/\xc3\xa9", "/%2F%2Fa", "///a", "http:/%2Fa/b", "/a//b", "//h/%2F/x"};
  for (const char* in : written) {
    SCOPED_TRACE(in);
    auto first = ParseURL(in);
    PLUVO_ASSERT_OK(first);
    auto again = ParseURL(first->String());
    PLUVO_ASSERT_OK(again);
    EXPECT_EQ(again->host, first->host);
    EXPECT_EQ(again->path, first->path);
    EXPECT_EQ(again->String(), first->String());
  }
}

TEST(ParseURLTest, RefusesMalformedReferences) {
  const char* cases[] = {
      "://missing-scheme",
      "http://host:port/",   // port must be digits
      "http://[::1/",        // missing ']'
      "http://ho st/",       // blank in host
      "http://host/%zz",     // bad escape
      "http://host/%4",      // truncated escape
      "http://host/\x01",    // control character
      "http://us er@host/",  // bad user info
      "a:b/c:d",             // fine: scheme a, opaque (checked below)
  };
  for (size_t i = 0; i + 1 < std::size(cases); ++i) {
    auto url = ParseURL(cases[i]);
    EXPECT_FALSE(url.ok()) << cases[i];
  }
  PLUVO_EXPECT_OK(ParseURL(cases[std::size(cases) - 1]));
  EXPECT_FALSE(ParseURL("1a:b").ok() && ParseURL("1a:b")->scheme == "1a");
}

TEST(ParseURLTest, ErrorsNeverQuoteTheUserPart) {
  auto url = ParseURL("http://name:sec ret@host/");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().Message().find("sec"), std::string::npos) << url.error().Message();
}

TEST(EscapeUnreservedTest, KeepsOnlyUnreservedBytesAndSlashWhenAsked) {
  struct Case {
    std::string text;
    std::string plain;
    std::string keep_slash;
  } cases[] = {
      {"", "", ""},
      {"aZ09-._~", "aZ09-._~", "aZ09-._~"},
      {"a b+c", "a%20b%2Bc", "a%20b%2Bc"},
      {"/d/e/", "%2Fd%2Fe%2F", "/d/e/"},
      {"%2F?#&=:@!*'()", "%252F%3F%23%26%3D%3A%40%21%2A%27%28%29",
       "%252F%3F%23%26%3D%3A%40%21%2A%27%28%29"},
      {"\xe7\xb4\xa0/\x7f\x01", "%E7%B4%A0%2F%7F%01", "%E7%B4%A0/%7F%01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(EscapeUnreserved(c.text), c.plain);
    EXPECT_EQ(EscapeUnreserved(c.text, true), c.keep_slash);
    EXPECT_EQ(PercentDecode(c.plain), c.text);  // every reader gets the bytes back
  }
}

TEST(EscapePathSegmentTest, KeepsSegmentBytesAndTheDecoderReadsItBack) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"aZ09-_.~$&+:=@", "aZ09-_.~$&+:=@"},
      {"a b/\xc3\xa9~+", "a%20b%2F%C3%A9~+"},
      {"x/y (1)", "x%2Fy%20%281%29"},
      {";,?#%[]!*'", "%3B%2C%3F%23%25%5B%5D%21%2A%27"},
      {"\x01\x7f", "%01%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapePathSegment(c.text), c.want);
    EXPECT_EQ(PercentDecode(c.want), c.text);
  }
}

TEST(QueryEscapeTest, KeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(QueryEscape("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(QueryEscape("team:a b/c?&=+"), "team%3Aa+b%2Fc%3F%26%3D%2B");
  EXPECT_EQ(QueryEscape("\xe4\xb8\xad"), "%E4%B8%AD");
}

TEST(PercentDecodeTest, PathAndFormRulesStrictAndLenient) {
  struct Case {
    std::string text;
    bool plus_is_space;
    std::optional<std::string> strict;
    std::string lenient;
  } cases[] = {
      {"a%20b+c", false, "a b+c", "a b+c"},
      {"a%20b+c", true, "a b c", "a b c"},
      {"%E4%B8%ad", false, "\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"%2B+", true, "+ ", "+ "},  // an escaped plus stays a plus
      {"100%", false, std::nullopt, "100%"},
      {"%4", false, std::nullopt, "%4"},
      {"%zz+%41", true, std::nullopt, "%zz A"},
      {"%%41", false, std::nullopt, "%A"},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (c.plus_is_space ? " (form)" : " (path)"));
    EXPECT_EQ(PercentDecode(c.text, c.plus_is_space), c.strict);
    EXPECT_EQ(PercentDecodeLenient(c.text, c.plus_is_space), c.lenient);
  }
}

TEST(ParseQueryTest, DecodesPairsInOrderAndDropsWhatDoesNotDecode) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string raw;
    Pairs drops_pair;  // QuerySemicolon::kDropsPair
    Pairs is_text;     // QuerySemicolon::kIsText
  } cases[] = {
      {"", {}, {}},
      {"a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}, {{"a", "1"}, {"b", "x y!"}}},
      {"b=2&a=1&b=1", {{"b", "2"}, {"a", "1"}, {"b", "1"}}, {{"b", "2"}, {"a", "1"}, {"b", "1"}}},
      {"&&flag&=v&", {{"flag", ""}, {"", "v"}}, {{"flag", ""}, {"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}, {{"k", "a=b"}}},
      {"%6B%2B=%26", {{"k+", "&"}}, {{"k+", "&"}}},
      {"bad=%zz&%4=x&ok=1", {{"ok", "1"}}, {{"ok", "1"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}, {{"a", "1;b=2"}, {"c", "3"}}},
      {"a%3Bb=1", {{"a;b", "1"}}, {{"a;b", "1"}}},  // an escaped ";" is text either way
      {"x=\xe4\xb8\xad&y=%E4%B8%AD",
       {{"x", "\xe4\xb8\xad"}, {"y", "\xe4\xb8\xad"}},
       {{"x", "\xe4\xb8\xad"}, {"y", "\xe4\xb8\xad"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ParseQuery(c.raw, QuerySemicolon::kDropsPair), c.drops_pair);
    EXPECT_EQ(ParseQuery(c.raw, QuerySemicolon::kIsText), c.is_text);
  }
}

TEST(EncodeQueryTest, SortsByKeyKeepsTheOrderOfOneKeysValuesAndEscapes) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Pairs pairs;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "1"}}, "a=1&b=2"},
      {{{"k", "z"}, {"a", "1"}, {"k", "y"}}, "a=1&k=z&k=y"},
      {{{"B", "1"}, {"a", "1"}, {"_", "1"}}, "B=1&_=1&a=1"},  // byte order
      {{{"a b", "x&y=z"}, {"", ""}}, "=&a+b=x%26y%3Dz"},
      {{{"path", "/d/\xe4\xb8\xad"}}, "path=%2Fd%2F%E4%B8%AD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeQuery(c.pairs), c.want);
    // What ParseQuery reads back from the text is the same pairs in encoded order.
    Pairs back = ParseQuery(c.want, QuerySemicolon::kDropsPair);
    EXPECT_EQ(EncodeQuery(back), c.want);
  }
}

TEST(IsLoopbackHostTest, NamesThisMachineWithOrWithoutAPort) {
  struct Case {
    std::string_view host_port;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:80", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"::1", true},   // a bare IPv6 address: its colons are no port
      {"[::1", true},  // an unclosed bracket reads to the end
      {"", false},
      {"127.0.0.2", false},
      {"localhost.example.com", false},
      {"[::2]:80", false},
      {"::1:80", false},
      {"example.com:localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_port);
    EXPECT_EQ(IsLoopbackHost(c.host_port), c.loopback);
  }
}

}  // namespace
}  // namespace pluvo
