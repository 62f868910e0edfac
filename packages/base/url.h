// URL: a parsed reference (scheme, authority, path, query, fragment) with the usual
// web semantics: the scheme is lower-cased, the path and fragment are kept both decoded
// and as written, the query stays raw, and String() writes the reference back in
// canonical escaped form.
//
//   PLUVO_ASSIGN_OR_RETURN(pluvo::URL u, pluvo::ParseURL("HTTPS://example.com/a%20b?x=1"));
//   u.scheme == "https"; u.host == "example.com"; u.path == "/a b"; u.raw_query == "x=1";
//   u.String() == "https://example.com/a%20b?x=1"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/result.h"

namespace pluvo {

// The user part of an authority ("name:secret@host").
struct URLUserInfo {
  std::string username;
  std::string password;
  bool has_password = false;
};

struct URL {
  std::string scheme;               // lower-cased; empty for a relative reference
  std::string opaque;               // "mailto:x" style references keep their rest here
  std::optional<URLUserInfo> user;  // present when the authority had an "@"
  std::string host;                 // host or host:port, decoded
  std::string path;                 // decoded
  std::string raw_path;      // the path as written, when it differs from the default encoding
  bool omit_host = false;    // "scheme:/path" with no authority
  bool force_query = false;  // a trailing "?" with an empty query
  std::string raw_query;     // without the "?"
  std::string fragment;      // decoded, without the "#"
  std::string raw_fragment;  // as written, when it differs from the default encoding

  // The path in escaped form: raw_path when it is a valid encoding of path.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The reference in canonical form. The password, when present, is written as given.
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Fails on control characters, a bad
// scheme, a bad port, invalid percent escapes or forbidden characters in the host.
[[nodiscard]] Result<URL> ParseURL(std::string_view raw);

// Every byte outside the unreserved set (letters, digits, "-._~") as "%XX" in upper case, and
// "/" too unless keep_slash: the one form every reader decodes to the same bytes, as path
// segments, query components of other services and request signatures want it.
//   EscapeUnreserved("a b/c+") == "a%20b%2Fc%2B";  EscapeUnreserved("a b/c", true) == "a%20b/c"
std::string EscapeUnreserved(std::string_view text, bool keep_slash = false);

// One URL path segment, as links carry ids: letters, digits and "-_.~$&+:=@" stay, every
// other byte (blanks, brackets, "/", non-ASCII) becomes "%XX" in upper case.
//   EscapePathSegment("x/y (1)") == "x%2Fy%20%281%29"
std::string EscapePathSegment(std::string_view text);

// A query key or value in form encoding: letters, digits and "-._~" stay, a space becomes
// "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

// Percent-decoding: each "%XX" becomes its byte. With plus_is_space (form encoding, as in a
// query) "+" becomes a blank; by path rules it stays. Nothing for a broken escape.
//   PercentDecode("a%20b+c") == "a b+c";  PercentDecode("a+b", true) == "a b";
//   PercentDecode("100%") == std::nullopt
[[nodiscard]] std::optional<std::string> PercentDecode(std::string_view text,
                                                       bool plus_is_space = false);
// As PercentDecode, but a broken escape stays as written, as a lenient reader takes it.
std::string PercentDecodeLenient(std::string_view text, bool plus_is_space = false);

// What a ";" inside a query pair means: the old separator, refused today, so the pair is
// dropped; or plain text of the key or value.
enum class QuerySemicolon { kDropsPair, kIsText };

// The pairs of a raw query ("a=1&b=x+y"), in order, key and value decoded by form rules; a
// pair without "=" has an empty value. Empty pairs and pairs that do not decode are dropped.
//   ParseQuery("a=1&&b=%zz&c") == {{"a", "1"}, {"c", ""}}
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw,
                                                            QuerySemicolon semicolon);

// "k=v&k2=v2" with keys in sorted order (values of one key keep their order), each part
// through QueryEscape: the same pairs always give the same text.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

// Whether a URL's host, with or without its port ("[::1]:8080", "LOCALHOST:80"), is
// "localhost", "127.0.0.1" or "::1", without regard to ASCII case.
bool IsLoopbackHost(std::string_view host_port);

}  // namespace pluvo
