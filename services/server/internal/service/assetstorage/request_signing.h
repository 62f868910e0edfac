// Pieces shared by the object stores' request signers: the request, credentials and scope
// they sign with and the shape of a signer; the sorted canonical query and headers (names
// and values percent-encoded by EscapeUnreserved), the compact UTC time stamp, and the
// HMAC-SHA256 chain that both signature schemes derive their signature with.
//
//   std::string query = signing::CanonicalQuery({{"b", "2"}, {"a", "1"}});  // "a=1&b=2"
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pluvo::service::assetstorage::signing {

// Names and values as they are meant, not yet encoded; order as given.
using Params = std::vector<std::pair<std::string, std::string>>;

inline constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

struct Scope {
  std::string region;
  std::string service;
};

struct Request {
  std::string method;
  // The path exactly as it goes on the wire, already percent-encoded.
  std::string canonical_uri;
  Params query;
  // The headers sent, each with its value as sent; names in any case. Each scheme signs
  // those it names.
  Params headers;
  // Lowercase hexadecimal SHA-256 of the body, or kUnsignedPayload.
  std::string payload_hash;
  // The object as meant, not encoded, for a scheme that names it by bucket and key
  // whatever the address.
  std::string bucket;
  std::string key;
};

// What tells two schemes of the same HMAC-SHA256 construction apart.
struct Scheme {
  const char* algorithm;   // the first line of the text to sign
  const char* key_prefix;  // put before the secret to make the first key
  const char* terminator;  // the last part of the credential scope
};

// A signature scheme as an object store uses it, with the service it signs for.
struct Signer {
  const char* service;  // of the credential scope
  // Adds the scheme's own headers to request (its time, its payload hash, and the host
  // where it signs that) and gives the request's Authorization header at time.
  std::string (*sign)(Request& request, std::string_view host, const Credentials& credentials,
                      const Scope& scope, std::chrono::system_clock::time_point time);
  // The encoded query of a presigned address of request, valid for expires from time.
  std::string (*presign)(const Request& request, std::string_view host,
                         const Credentials& credentials, const Scope& scope,
                         std::chrono::system_clock::time_point time, std::chrono::seconds expires);
};

// Each name and value encoded, the pairs sorted by encoded name and then value, joined
// with "&". With bare_empty_names a pair without value is written as its name alone.
std::string CanonicalQuery(const Params& query, bool bare_empty_names = false);

// "20150830T123600Z".
std::string CompactTime(std::chrono::system_clock::time_point time);
// "20150830".
std::string CompactDate(std::chrono::system_clock::time_point time);

// Trimmed, with every run of blanks inside collapsed to one: the canonical header value.
std::string CanonicalHeaderValue(std::string_view value);

// Lowercase names in order, each with its canonical values joined by ",".
std::map<std::string, std::string> CanonicalHeaders(const Params& headers);

// "<date>/<region>/<service>/<terminator>".
std::string CredentialScope(const Scheme& scheme, const Scope& scope,
                            std::chrono::system_clock::time_point time);

// "<access key id>/<credential scope>", as the Authorization header and a presigned query
// name the key.
std::string Credential(const Scheme& scheme, const Credentials& credentials, const Scope& scope,
                       std::chrono::system_clock::time_point time);

// The hexadecimal signature of a canonical request at time: its hash signed with the key
// derived from the secret through the date and the scope.
std::string Signature(const Scheme& scheme, std::string_view canonical_request,
                      const Credentials& credentials, const Scope& scope,
                      std::chrono::system_clock::time_point time);

}  // namespace pluvo::service::assetstorage::signing
