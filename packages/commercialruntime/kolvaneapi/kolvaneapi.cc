// The online business service client: base URL checks, the JSON exchange with its envelope,
// the streamed artifact download and the two-step archive upload.
#include "packages/commercialruntime/kolvaneapi/kolvaneapi.h"

#include <string.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/http_capped_body.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::commercialruntime::kolvaneapi {

using strings::TrimRight;
using strings::TrimSpace;
using strings::TrimSpaceCopy;

// Stands for a 401 answer and also for a token that is missing or cannot be obtained. CallBound
// refreshes the token on this error, so other failures must not be mapped to it.
const Error& ErrAuthenticationRequired() {
  static const Error err = Sentinel("Kolvane authentication is required");
  return err;
}
// Stands for a 403 answer. It is kept apart from the authentication error so that CallBound does
// not refresh the token for it.
const Error& ErrRejected() {
  static const Error err = Sentinel("Kolvane rejected the prompt-pack operation");
  return err;
}
// Covers transport failures, unexpected statuses and answers that do not decode. Most uses wrap it
// with "%w" and add a detail, so callers should test with Is rather than compare text.
const Error& ErrUnavailable() {
  static const Error err = Sentinel("Kolvane is unavailable", ErrorKind::kUnavailable);
  return err;
}

// Accepts 1 to 64 ASCII characters. The methods below put ids into URL paths without escaping, so
// "/", "?", "#" and "%" must stay excluded. The first character must be a letter or digit, which
// also refuses "." and "..": "a.b-1" passes, ".." does not.
bool ValidMarketplaceID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Uses explicit_bzero because a plain memset on a buffer that is not read again may be optimised
// away. The string keeps its length and then holds zero bytes; call clear() as well if it must
// become empty.
void WipeBytes(std::string& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

namespace {

// The outer object of each JSON answer. code and message accept any JSON type, so Exchange checks
// the type of code itself; data stays raw text until the calling method decodes it into its own
// type.
struct AnswerEnvelope {
  json::Value code;
  json::Value message;
  json::Raw data;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("code", &AnswerEnvelope::code),
                                                      json::Field("message", &AnswerEnvelope::message),
                                                      json::Field("data", &AnswerEnvelope::data));
};

// Where and how the archive is to be sent. UploadSubmission checks these fields before it uses
// them, since they come from the answer.
struct UploadSlot {
  std::string object_key;
  std::string upload_url;
  std::map<std::string, std::string> headers;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("objectKey", &UploadSlot::object_key),
                      json::Field("uploadUrl", &UploadSlot::upload_url),
                      json::Field("headers", &UploadSlot::headers));
};

// Reads just the link from a publisher record. PublisherPackages decodes the same array a second
// time into this type to work out can_download.
struct DownloadLink {
  std::optional<std::string> download_url;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("downloadUrl", &DownloadLink::download_url));
};

struct SlotRequest {
  std::string filename;
  int64_t size = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("filename", &SlotRequest::filename),
                                                      json::Field("size", &SlotRequest::size));
};

struct InspectRequest {
  std::string artifact_object_key;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("artifactObjectKey", &InspectRequest::artifact_object_key));
};

// The body of a draft. An empty team_id is left out of the JSON altogether, so a draft without a
// team does not mention one.
struct DraftRequest {
  std::string package_id;
  std::string name;
  std::string description;
  std::string mode;
  int64_t price = 0;
  std::optional<std::vector<std::string>> derived_from_package_ids;
  std::string team_id;
  using D = DraftRequest;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("packageId", &D::package_id), json::Field("name", &D::name),
      json::Field("description", &D::description), json::Field("mode", &D::mode),
      json::Field("price", &D::price),
      json::Field("derivedFromPackageIds", &D::derived_from_package_ids),
      json::Field("teamId", &D::team_id, json::kOmitEmpty));
};

// auto_version keeps its default of true because SubmitRelease does not set it, so the flag goes
// out even when a version is given.
struct ReleaseRequest {
  std::string version;
  bool auto_version = true;
  std::string artifact_object_key;
  std::string original_filename;
  using R = ReleaseRequest;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("version", &R::version), json::Field("autoVersion", &R::auto_version),
      json::Field("artifactObjectKey", &R::artifact_object_key),
      json::Field("originalFilename", &R::original_filename));
};

struct TargetRequest {
  std::string local_package_id;
  PublicationTargetRecord target;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("localPackageId", &TargetRequest::local_package_id),
                      json::Field("target", &TargetRequest::target));
};

// A transport failure as the callers see it: the context's own error once it has ended.
Error TransportFailure(const Context& ctx, const Error& err, std::string_view what) {
  // A cancelled or expired context usually shows up as a transport error too; checking it first
  // keeps the caller's own cancellation from being reported as an outage.
  if (Error ended = ctx.Err()) return ended;
  // "%w" keeps ErrUnavailable recognisable to Is, while "%v" adds the transport error as text
  // only.
  if (what.empty()) return Errorf("%w: %v", ErrUnavailable(), err);
  return Errorf("%w: %s", ErrUnavailable(), std::string(what));
}

// Decodes a data member into out: null leaves it as it is, absent data is a fault.
template <typename T>
Error DecodeData(const json::Raw& data, T* out) {
  if (data.empty()) return Errorf("%w: invalid response data", ErrUnavailable());
  // On null, out keeps what the caller put there, which for the callers here is a
  // default-constructed value. A caller that needs certain fields must check them afterwards, as
  // UploadSubmission and PublicationTarget do.
  if (TrimSpace(data.text()) == "null") return Error();
  // Unknown fields are accepted so that the service can add members without breaking this client.
  if (json::Unmarshal(data.text(), out, {.allow_unknown_fields = true})) {
    return Errorf("%w: invalid response data", ErrUnavailable());
  }
  return Error();
}

// Keeps null and an empty list apart: null gives an empty optional, "[]" gives a vector with no
// elements. Absent data or an element that does not fit T fails the whole list.
template <typename T>
Result<std::optional<std::vector<T>>> DecodeList(const json::Raw& data) {
  if (data.empty()) return Errorf("%w: invalid response data", ErrUnavailable());
  if (TrimSpace(data.text()) == "null") return std::optional<std::vector<T>>();
  std::vector<T> list;
  if (json::Unmarshal(data.text(), &list, {.allow_unknown_fields = true})) {
    return Errorf("%w: invalid response data", ErrUnavailable());
  }
  return std::optional<std::vector<T>>(std::move(list));
}

}  // namespace

Result<Client> Client::New(std::string_view base_url, ClientOptions options, TokenFunc token) {
  std::string_view text = TrimRight(TrimSpace(base_url), "/");
  Result<URL> parsed = ParseURL(text);
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty()) {
    return Error("invalid Kolvane base URL");
  }
  const URL& u = *parsed;
  // A host such as ":8080" is not empty but has a port and no name.
  const bool no_name = u.host.front() == ':';
  // Paths are appended to the base as plain text, so a query or fragment would swallow them.
  // force_query covers a bare "?" at the end, and the search for '#' catches an empty fragment,
  // which the parsed fragment field cannot show.
  if (no_name || u.user.has_value() || !u.raw_query.empty() || u.force_query ||
      !u.fragment.empty() || text.find('#') != std::string_view::npos ||
      (u.scheme != "http" && u.scheme != "https")) {
    return Error("Kolvane base URL must use HTTP(S) without credentials, queries or fragments");
  }
  Client c;
  c.base_url_ = u.String();
  // Scheme and host are kept separately for UploadSubmission, which compares an upload destination
  // with them.
  c.base_scheme_ = u.scheme;
  c.base_host_ = u.host;
  c.timeout_ = options.timeout;
  // The client itself sets no limit: each exchange carries its own (see ClientOptions).
  c.http_ = std::make_shared<const httpclient::Client>(
      httpclient::ClientOptions{.timeout = std::chrono::milliseconds(0),
                                .transport = std::move(options.transport)});
  // The function may be empty. Construction still succeeds, and the methods that need a token then
  // fail with ErrAuthenticationRequired.
  c.token_ = std::move(token);
  return c;
}

// The copy shares the HTTP client through its shared pointer and differs just in the token
// function, so making one per call is cheap and leaves the original client unchanged.
Client Client::WithToken(TokenFunc token) const {
  Client c = *this;
  c.token_ = std::move(token);
  return c;
}

// Asks the token function anew for each exchange. A failure or a blank token becomes
// ErrAuthenticationRequired, and the function's own error is not passed on. Surrounding white
// space is trimmed so that it does not end up in the header.
Result<std::string> Client::BearerToken(const Context& ctx) const {
  if (!token_) return ErrAuthenticationRequired();
  Result<std::string> token = token_(ctx);
  if (!token.ok() || TrimSpace(*token).empty()) {
    return Errorf("%w: account token is unavailable", ErrAuthenticationRequired());
  }
  return TrimSpaceCopy(*token);
}

// Sends one request and reduces the answer to the envelope's data. Failures are sorted in order:
// transport, status, envelope, then missing data. data may be null when the caller needs no more
// than success.
Error Client::Exchange(const Context& ctx, std::string_view method, std::string_view path,
                       const std::optional<std::string>& body, bool with_token,
                       json::Raw* data) const {
  httpclient::Request req{.method = std::string(method), .url = base_url_ + std::string(path)};
  req.headers.Set("Accept", "application/json");
  if (body.has_value()) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  if (with_token) {
    // The token is fetched before anything is sent, so a missing one fails without network
    // traffic.
    PLUVO_ASSIGN_OR_RETURN(std::string token, BearerToken(ctx));
    req.headers.Set("Authorization", "Bearer " + token);
  }
  req.timeout = timeout_;
  // A longer answer is cut at the limit and then fails to decode.
  req.max_response_bytes = 0;
  std::string answer;
  // Zero means that no response head has been seen. CappedBody is given this variable, so its
  // value tells a failed connection from a body that broke off.
  int status = 0;
  Result<httpclient::Response> resp = http_->Stream(
      ctx, req, httpclient::CappedBody(&status, &answer, static_cast<size_t>(kMaxAnswerBytes)));
  if (!resp.ok()) {
    // The head arrived but the body did not finish. If the context has ended, the next line
    // reports that instead.
    if (status != 0 && !ctx.Done()) return Errorf("%w: reading response", ErrUnavailable());
    return TransportFailure(ctx, resp.error(), "");
  }
  status = resp->status;
  // The status is judged before the body is parsed, because an error answer need not contain an
  // envelope.
  if (status == 401) return ErrAuthenticationRequired();
  if (status == 403) return ErrRejected();
  if (status < 200 || status > 299) {
    return Errorf("%w: status %d", ErrUnavailable(), status);
  }
  AnswerEnvelope envelope;
  // Success is the string "0"; a numeric 0 is refused. is_string must come before
  // get<std::string>, which throws on another type.
  if (json::Unmarshal(answer, &envelope, {.allow_unknown_fields = true}) ||
      !envelope.code.get().is_string() || envelope.code.get().get<std::string>() != "0") {
    return Errorf("%w: invalid response envelope", ErrUnavailable());
  }
  // Missing data is a fault only for a caller that asked for it.
  if (data != nullptr) {
    if (envelope.data.empty()) return Errorf("%w: invalid response data", ErrUnavailable());
    *data = std::move(envelope.data);
  }
  return Error();
}

// Sent without a token, so the catalog can be read when nobody is signed in. An empty optional
// means that the service answered null.
Result<std::optional<std::vector<MarketplacePackage>>> Client::Catalog(const Context& ctx) const {
  json::Raw data;
  PLUVO_TRY(Exchange(ctx, "GET", "/api/v1/prompt-packs/catalog", std::nullopt, false, &data));
  return DecodeList<MarketplacePackage>(data);
}

Error Client::ClaimFree(const Context& ctx, std::string_view package_id) const {
  if (!ValidMarketplaceID(package_id)) return Error("invalid package id");
  // The body is an empty JSON object, and the answer's data is ignored.
  return Exchange(ctx, "POST", "/api/v1/prompt-packs/" + std::string(package_id) + "/claim-free",
                  std::string("{}"), true, nullptr);
}

// Streams the artifact into sink piece by piece without holding it in memory. The sink may already
// have received bytes when an error is returned, so the caller must keep the result only on
// success.
Error Client::DownloadArtifact(const Context& ctx, std::string_view release_id, const Sink& sink,
                               int64_t maximum_bytes) const {
  if (!ValidMarketplaceID(release_id) || maximum_bytes <= 0) {
    return Error("invalid release download");
  }
  if (!token_) return ErrAuthenticationRequired();
  Result<std::string> token = token_(ctx);
  if (!token.ok() || token->empty()) return ErrAuthenticationRequired();
  httpclient::Request req{
      .method = "GET",
      .url = base_url_ + "/api/v1/prompt-packs/releases/" + std::string(release_id) + "/artifact"};
  req.headers.Set("Authorization", "Bearer " + *token);
  // Connecting and every stretch without progress are limited; the transfer as a whole is
  // bounded by the caller's context, since 512 MiB on a slow line take longer than that.
  req.connect_timeout = timeout_;
  req.stall_timeout = timeout_;
  req.max_response_bytes = 0;
  // Returned from the callbacks to end the transfer on purpose. The checks after Stream use it to
  // tell such a stop from a real transport error.
  static const Error kStop = Sentinel("download stopped");
  int status = 0;
  int64_t copied = 0;
  bool too_large = false;
  Error sink_error;
  Result<httpclient::Response> resp = http_->Stream(
      ctx, req,
      {.on_head =
           [&](const httpclient::Response& head) -> Error {
             status = head.status;
             // The body of an error answer must not reach the sink; the saved status is turned
             // into an error below.
             if (status != 200) return kStop;
             std::string declared = head.headers.Get("Content-Length");
             if (!declared.empty()) {
               char* end = nullptr;
               errno = 0;
               long long n = strtoll(declared.c_str(), &end, 10);
               // A declared length above the limit stops the transfer before any byte is written.
               // A header that does not parse as a whole number is ignored, since the count in
               // on_chunk still applies.
               if (errno == 0 && end != nullptr && *end == '\0' && n > maximum_bytes) {
                 too_large = true;
                 return kStop;
               }
             }
             return Error();
           },
       .on_chunk =
           [&](std::string_view chunk) -> Error {
             // Lets one byte past the limit through, so that an oversized body can be told from
             // one of exactly the permitted size. With a limit of 10 and 8 bytes copied, room is
             // 3; a chunk of 5 is cut to 3, copied becomes 11 and the transfer stops.
             int64_t room = maximum_bytes + 1 - copied;
             if (room <= 0) return kStop;
             std::string_view part = chunk.substr(0, std::min<size_t>(chunk.size(), room));
             if (Error err = sink(part)) {
               // Stream ends with kStop in this case, so the sink's failure has to be remembered
               // separately.
               sink_error = err;
               return kStop;
             }
             copied += static_cast<int64_t>(part.size());
             return copied > maximum_bytes ? kStop : Error();
           }});
  // Must come first: the status is 200 here and the stop would otherwise look like an empty
  // download.
  if (too_large) return Error("package exceeds size limit");
  // No head arrived, so there is no status to judge.
  if (!resp.ok() && status == 0) {
    if (Error ended = ctx.Err()) return ended;
    return Errorf("%w: download failed", ErrUnavailable());
  }
  if (status == 401) return ErrAuthenticationRequired();
  if (status == 403) return ErrRejected();
  // Statuses are handled before the stop marker, because on_head also returns kStop for each
  // status other than 200.
  if (status != 200) return Errorf("%w: download status %d", ErrUnavailable(), status);
  // The connection broke in mid-body. Deliberate stops pass through to the two checks below.
  if (!resp.ok() && !Is(resp.error(), kStop)) {
    if (Error ended = ctx.Err()) return ended;
    return Errorf("%w: incomplete download", ErrUnavailable());
  }
  // The caller gets the context's error or ErrUnavailable here, not the sink's own error.
  if (sink_error) {
    if (Error ended = ctx.Err()) return ended;
    return Errorf("%w: incomplete download", ErrUnavailable());
  }
  // Rejects an empty body as well as one that ran past the limit by the extra byte.
  if (copied <= 0 || copied > maximum_bytes) return Error("invalid package download size");
  return Error();
}

Result<std::vector<PublisherRecord>> Client::PublisherPackages(const Context& ctx) const {
  json::Raw data;
  PLUVO_TRY(Exchange(ctx, "GET", "/api/v1/prompt-packs/mine", std::nullopt, true, &data));
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::vector<PublisherRecord>> records,
                         DecodeList<PublisherRecord>(data));
  // Decodes the same text as above, so both lists are null together or have equal length. That is
  // what makes indexing links by the record's position valid below.
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::vector<DownloadLink>> links,
                         DecodeList<DownloadLink>(data));
  // A null answer becomes an empty vector, unlike in Catalog, and the loop then does not touch
  // links.
  std::vector<PublisherRecord> out = records.value_or(std::vector<PublisherRecord>{});
  for (size_t i = 0; i < out.size(); ++i) {
    const std::optional<std::string>& url = (*links)[i].download_url;
    // A package counts as downloadable when it has both a current release and a link, each present
    // and not empty.
    out[i].can_download = out[i].current_release_id.has_value() &&
                          !out[i].current_release_id->empty() && url.has_value() && !url->empty();
  }
  return out;
}

// Asks the service for an upload slot, checks it, then sends the archive there with PUT. The
// returned object key is the one the service assigned, in the form InspectSubmission and
// SubmitRelease take.
Result<std::string> Client::UploadSubmission(const Context& ctx, std::string_view file_name,
                                             std::string_view bytes,
                                             const std::function<Error()>& before_upload) const {
  json::Raw data;
  PLUVO_TRY(Exchange(ctx, "POST", "/api/v1/prompt-packs/uploads",
                     json::Marshal(SlotRequest{.filename = std::string(file_name),
                                               .size = static_cast<int64_t>(bytes.size())}),
                     true, &data));
  UploadSlot slot;
  PLUVO_TRY(DecodeData(data, &slot));
  Result<URL> target = ParseURL(slot.upload_url);
  bool destination_ok = target.ok() && !target->host.empty() && !target->user.has_value() &&
                        target->fragment.empty() &&
                        slot.upload_url.find('#') == std::string::npos &&
                        (target->scheme == "https" ||
                         (target->scheme == "http" && base_scheme_ == "http" &&
                          target->host == base_host_)) &&
                        !slot.object_key.empty();
  if (!destination_ok) return Errorf("%w: invalid upload destination", ErrUnavailable());
  // Content-Type must be the single header the slot asks for. contains is tested before
  // operator[], which would insert a missing key.
  if (slot.headers.size() != 1 || !slot.headers.contains("Content-Type") ||
      slot.headers["Content-Type"] != kPackContentType) {
    return Errorf("%w: invalid upload headers", ErrUnavailable());
  }
  // This request carries no account token, as the destination may be a different server.
  httpclient::Request put{.method = "PUT", .url = slot.upload_url};
  // Sent from the caller's buffer as it is read: an archive may be hundreds of megabytes.
  size_t sent = 0;
  put.body_size = static_cast<int64_t>(bytes.size());
  // Each call hands over the next piece and 0 marks the end: 10 bytes with a buffer of 4 go out as
  // 4, 4, 2, 0. bytes is a view and sent is held by reference, so the caller's buffer and this
  // frame must last until Stream returns.
  put.body_source = [bytes, &sent](char* buffer, size_t size) -> Result<size_t> {
    size_t n = std::min(size, bytes.size() - sent);
    if (n > 0) memcpy(buffer, bytes.data() + sent, n);
    sent += n;
    return n;
  };
  put.headers.Set("Content-Type", std::string(kPackContentType));
  put.connect_timeout = timeout_;
  put.stall_timeout = timeout_;
  put.max_response_bytes = 0;
  // Runs after the slot has been checked and just before the archive is sent, giving the caller a
  // last chance to stop; its error is returned unchanged.
  if (before_upload) PLUVO_TRY(before_upload());
  size_t drained = 0;
  int status = 0;
  Result<httpclient::Response> resp = http_->Stream(
      ctx, put,
      {.on_head =
           [&](const httpclient::Response& head) {
             status = head.status;
             return Error();
           },
       .on_chunk = [&](std::string_view chunk) -> Error {
         // Up to 4 KiB is read so the connection can be reused; the rest is not wanted.
         drained += chunk.size();
         // The error ends reading early and makes Stream report a failure, although the upload
         // itself was answered.
         return drained > 4096 ? Error("upload answer drained") : Error();
       }});
  // For that reason a failed Stream counts only when no head arrived; otherwise the status
  // decides.
  if (!resp.ok() && status == 0) {
    if (Error ended = ctx.Err()) return ended;
    return Errorf("%w: upload failed", ErrUnavailable());
  }
  if (status < 200 || status > 299) return Errorf("%w: upload status %d", ErrUnavailable(), status);
  return slot.object_key;
}

Result<InspectedSubmission> Client::InspectSubmission(const Context& ctx,
                                                      std::string_view object_key) const {
  json::Raw data;
  PLUVO_TRY(Exchange(ctx, "POST", "/api/v1/prompt-packs/uploads/inspect",
                     json::Marshal(InspectRequest{.artifact_object_key = std::string(object_key)}),
                     true, &data));
  InspectedSubmission out;
  // If the service answers null, the default-constructed result is returned as a success.
  PLUVO_TRY(DecodeData(data, &out));
  return out;
}

Error Client::DraftSubmissionForTarget(const Context& ctx, std::string_view package_id,
                                       std::string_view name, std::string_view description,
                                       const std::vector<std::string>& derived_ids,
                                       std::string_view mode, int64_t price,
                                       std::string_view team_id) const {
  DraftRequest body{.package_id = std::string(package_id),
                    .name = std::string(name),
                    .description = std::string(description),
                    .mode = std::string(mode),
                    .price = price,
                    .team_id = std::string(team_id)};
  // With no ids the field stays unset instead of holding an empty list.
  if (!derived_ids.empty()) body.derived_from_package_ids = derived_ids;
  return Exchange(ctx, "POST", "/api/v1/prompt-packs/drafts", json::Marshal(body), true, nullptr);
}

Result<PublisherRelease> Client::SubmitRelease(const Context& ctx, std::string_view package_id,
                                               std::string_view object_key,
                                               std::string_view version,
                                               std::string_view file_name) const {
  // The id becomes part of the path, so it is checked before the request is built; the object key
  // travels in the JSON body.
  if (!ValidMarketplaceID(package_id)) return Error("invalid package id");
  json::Raw data;
  PLUVO_TRY(Exchange(ctx, "POST", "/api/v1/prompt-packs/" + std::string(package_id) + "/releases",
                     json::Marshal(ReleaseRequest{.version = std::string(version),
                                                  .artifact_object_key = std::string(object_key),
                                                  .original_filename = std::string(file_name)}),
                     true, &data));
  PublisherRelease out;
  PLUVO_TRY(DecodeData(data, &out));
  return out;
}

// Asks the service which publication a local package maps to. The arguments are checked against
// the scope before sending, and the answer is checked against the request afterwards.
Result<PublicationIdentity> Client::PublicationTarget(const Context& ctx,
                                                      std::string_view local_package_id,
                                                      std::string_view scope,
                                                      std::string_view team_id,
                                                      std::string_view publication_id) const {
  bool valid = ValidMarketplaceID(local_package_id);
  // A team target needs a team id and may name an existing publication. A market target must leave
  // both ids empty, and other scopes are refused.
  if (scope == "team") {
    valid = valid && ValidMarketplaceID(team_id) &&
            (publication_id.empty() || ValidMarketplaceID(publication_id));
  } else if (scope == "market") {
    valid = valid && team_id.empty() && publication_id.empty();
  } else {
    valid = false;
  }
  if (!valid) return Error("invalid publication target");
  PublicationTargetRecord target{.scope = std::string(scope),
                                 .team_id = std::string(team_id),
                                 .publication_id = std::string(publication_id)};
  json::Raw data;
  PLUVO_TRY(Exchange(ctx, "POST", "/api/v1/prompt-packs/publication-targets",
                     json::Marshal(TargetRequest{.local_package_id = std::string(local_package_id),
                                                 .target = target}),
                     true, &data));
  PublicationIdentity identity;
  Error decoded = DecodeData(data, &identity);
  // The answer must repeat the requested target exactly, so an identity for another team or
  // publication is not taken for this one.
  if (decoded || !ValidMarketplaceID(identity.publication_id) || identity.version.empty() ||
      !(identity.target == target)) {
    return Errorf("%w: invalid publication identity", ErrUnavailable());
  }
  return identity;
}

// An empty team_id addresses the collection itself. suffix is appended unchanged and must bring
// its own "/": team "t1" with "/members" gives "/api/v1/teams/t1/members". The data is returned
// undecoded.
Result<json::Raw> Client::TeamRequest(const Context& ctx, std::string_view method,
                                      std::string_view team_id, std::string_view suffix,
                                      const json::Raw& body) const {
  std::string path = "/api/v1/teams";
  if (!team_id.empty()) {
    if (!ValidMarketplaceID(team_id)) return Error("invalid team id");
    path += "/" + std::string(team_id);
  }
  path += suffix;
  json::Raw data;
  std::optional<std::string> payload;
  // An empty body sends no payload, and then no Content-Type header either.
  if (!body.empty()) payload = body.text();
  PLUVO_TRY(Exchange(ctx, method, path, payload, true, &data));
  return data;
}

// Unlike Catalog this sends the account's token. An empty optional again stands for a null answer.
Result<std::optional<std::vector<MarketplacePackage>>> Client::TeamCatalog(
    const Context& ctx, std::string_view team_id) const {
  if (!ValidMarketplaceID(team_id)) return Error("invalid team id");
  json::Raw data;
  PLUVO_TRY(Exchange(ctx, "GET", "/api/v1/prompt-packs/teams/" + std::string(team_id) + "/packages",
                     std::nullopt, true, &data));
  return DecodeList<MarketplacePackage>(data);
}

Result<json::Raw> Client::TeamMaintenance(const Context& ctx, std::string_view team_id,
                                          std::string_view package_id,
                                          const json::Raw& body) const {
  // Both ids go into the path, so both must pass before anything is sent.
  if (!ValidMarketplaceID(team_id) || !ValidMarketplaceID(package_id)) {
    return Error("invalid team package identity");
  }
  json::Raw data;
  std::optional<std::string> payload;
  if (!body.empty()) payload = body.text();
  PLUVO_TRY(Exchange(ctx, "POST",
                     "/api/v1/prompt-packs/teams/" + std::string(team_id) + "/packages/" +
                         std::string(package_id) + "/maintenance",
                     payload, true, &data));
  return data;
}

}  // namespace pluvo::commercialruntime::kolvaneapi
