/*
 * Implements Signature Version 4 on top of the shared signing helpers. Sign completes a request's
 * headers and passes it to Authorization; Presign reduces a copy to the host header and an
 * unsigned payload and passes it to PresignedQuery. Both paths end in the same canonical request
 * text and signature, and kS3Signer offers them to the store as function pointers. Whatever is to
 * be signed has to be in the request before Authorization or PresignedQuery is called.
 */
#include "services/server/internal/service/assetstorage/sigv4.h"

namespace pluvo::service::assetstorage::sigv4 {
namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";
constexpr signing::Scheme kSigV4Scheme{
    .algorithm = kAlgorithm, .key_prefix = "AWS4", .terminator = "aws4_request"};

// The canonical request text; signed_headers receives the ";"-joined header names.
std::string CanonicalRequest(const signing::Request& request, std::string* signed_headers) {
  std::string header_block;
  std::string names;
  // The map yields lowercase names in sorted order, so the header lines and the list of names
  // agree.
  for (const auto& [name, value] : signing::CanonicalHeaders(request.headers)) {
    header_block += name + ":" + value + "\n";
    if (!names.empty()) names.push_back(';');
    names += name;
  }
  if (signed_headers != nullptr) *signed_headers = names;
  std::string uri = request.canonical_uri.empty() ? "/" : request.canonical_uri;
  // Each header line already ends in a newline; the extra one makes the empty line that separates
  // the headers from their names. A GET of "/" with only a host reads "GET", "/", an empty query
  // line, "host:h", an empty line, "host" and the payload hash.
  return request.method + "\n" + uri + "\n" + signing::CanonicalQuery(request.query) + "\n" +
         header_block + "\n" + names + "\n" + request.payload_hash;
}

std::string Signature(const signing::Request& request, const signing::Credentials& credentials,
                      const signing::Scope& scope, std::chrono::system_clock::time_point time) {
  return signing::Signature(kSigV4Scheme, CanonicalRequest(request, nullptr), credentials, scope,
                            time);
}

std::string Sign(signing::Request& request, std::string_view host,
                 const signing::Credentials& credentials, const signing::Scope& scope,
                 std::chrono::system_clock::time_point time) {
  // These headers go in before Authorization, which signs every header it finds. Sign a request
  // once only: a second call would add them again, and repeated names are signed with joined
  // values.
  request.headers.insert(request.headers.begin(), {"Host", std::string(host)});
  request.headers.emplace_back("X-Amz-Content-Sha256", request.payload_hash);
  request.headers.emplace_back("X-Amz-Date", signing::CompactTime(time));
  return Authorization(request, credentials, scope, time);
}

std::string Presign(const signing::Request& request, std::string_view host,
                    const signing::Credentials& credentials, const signing::Scope& scope,
                    std::chrono::system_clock::time_point time, std::chrono::seconds expires) {
  signing::Request presigned = request;
  presigned.headers = {{"host", std::string(host)}};
  presigned.payload_hash = signing::kUnsignedPayload;
  return PresignedQuery(presigned, credentials, scope, time, expires);
}

}  // namespace

std::string Authorization(const signing::Request& request, const signing::Credentials& credentials,
                          const signing::Scope& scope, std::chrono::system_clock::time_point time) {
  std::string signed_headers;
  CanonicalRequest(request, &signed_headers);
  return std::string(kAlgorithm) +
         " Credential=" + signing::Credential(kSigV4Scheme, credentials, scope, time) +
         ", SignedHeaders=" + signed_headers +
         ", Signature=" + Signature(request, credentials, scope, time);
}

std::string PresignedQuery(const signing::Request& request, const signing::Credentials& credentials,
                           const signing::Scope& scope, std::chrono::system_clock::time_point time,
                           std::chrono::seconds expires) {
  std::string signed_headers;
  // The names are needed first, because X-Amz-SignedHeaders is itself one of the signed query
  // parameters.
  CanonicalRequest(request, &signed_headers);
  signing::Request presigned = request;
  presigned.query.emplace_back("X-Amz-Algorithm", kAlgorithm);
  presigned.query.emplace_back("X-Amz-Credential",
                               signing::Credential(kSigV4Scheme, credentials, scope, time));
  presigned.query.emplace_back("X-Amz-Date", signing::CompactTime(time));
  presigned.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  presigned.query.emplace_back("X-Amz-SignedHeaders", signed_headers);
  // The signature covers the query including the parameters added above, but cannot cover itself,
  // so it is appended after the sorted part.
  return signing::CanonicalQuery(presigned.query) +
         "&X-Amz-Signature=" + Signature(presigned, credentials, scope, time);
}

const signing::Signer kS3Signer{.service = "s3", .sign = Sign, .presign = Presign};

}  // namespace pluvo::service::assetstorage::sigv4
