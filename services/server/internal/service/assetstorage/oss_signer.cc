/*
 * Builds the canonical text of an OSS request and turns it into an Authorization value or a
 * presigned query. Sign and Presign first add their signing fields to the request and then hand it
 * to Signature, so the fields sent are also the fields signed. The signature is appended
 * afterwards and is not part of the text it covers.
 */
#include "services/server/internal/service/assetstorage/oss_signer.h"

#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::service::assetstorage::oss {
namespace {

constexpr char kAlgorithm[] = "OSS4-HMAC-SHA256";
constexpr signing::Scheme kOSSScheme{
    .algorithm = kAlgorithm, .key_prefix = "aliyun_v4", .terminator = "aliyun_v4_request"};

// Expects a lower-case name: "Content-Type" as usually written would not match.
bool Signed(const std::string& lower_name) {
  return strings::HasPrefix(lower_name, "x-oss-") || lower_name == "content-type" ||
         lower_name == "content-md5";
}

std::string CanonicalRequest(const signing::Request& request) {
  std::string header_block;
  for (const auto& [name, value] : signing::CanonicalHeaders(request.headers)) {
    if (Signed(name)) header_block += name + ":" + value + "\n";
  }
  // Independent of the address: key "assets/a.png" in bucket "pluvo" gives "/pluvo/assets/a.png"
  // even when the bucket is in the host name.
  std::string uri = "/";
  if (!request.bucket.empty()) {
    uri += request.bucket + "/" + EscapeUnreserved(request.key, /*keep_slash=*/true);
  }
  // No additional headers are signed, so their line stays empty.
  return request.method + "\n" + uri + "\n" +
         signing::CanonicalQuery(request.query, /*bare_empty_names=*/true) + "\n" + header_block +
         "\n" + "\n" + signing::kUnsignedPayload;
}

std::string Signature(const signing::Request& request, const signing::Credentials& credentials,
                      const signing::Scope& scope, std::chrono::system_clock::time_point time) {
  return signing::Signature(kOSSScheme, CanonicalRequest(request), credentials, scope, time);
}

std::string Sign(signing::Request& request, std::string_view /*host*/,
                 const signing::Credentials& credentials, const signing::Scope& scope,
                 std::chrono::system_clock::time_point time) {
  // Both headers must be in place before Signature runs, since x-oss-* headers are signed. They
  // are added to the caller's request, which has to send them.
  request.headers.emplace_back("x-oss-content-sha256", signing::kUnsignedPayload);
  request.headers.emplace_back("x-oss-date", signing::CompactTime(time));
  return std::string(kAlgorithm) +
         " Credential=" + signing::Credential(kOSSScheme, credentials, scope, time) +
         ",Signature=" + Signature(request, credentials, scope, time);
}

std::string Presign(const signing::Request& request, std::string_view /*host*/,
                    const signing::Credentials& credentials, const signing::Scope& scope,
                    std::chrono::system_clock::time_point time, std::chrono::seconds expires) {
  // Works on a copy, so the caller's request stays unchanged. The returned query is built by the
  // same CanonicalQuery call that CanonicalRequest signs.
  signing::Request presigned = request;
  presigned.query.emplace_back("x-oss-signature-version", kAlgorithm);
  presigned.query.emplace_back("x-oss-credential",
                               signing::Credential(kOSSScheme, credentials, scope, time));
  presigned.query.emplace_back("x-oss-date", signing::CompactTime(time));
  presigned.query.emplace_back("x-oss-expires", std::to_string(expires.count()));
  return signing::CanonicalQuery(presigned.query, /*bare_empty_names=*/true) +
         "&x-oss-signature=" + Signature(presigned, credentials, scope, time);
}

}  // namespace

const signing::Signer kSigner{.service = "oss", .sign = Sign, .presign = Presign};

}  // namespace pluvo::service::assetstorage::oss
