// The channel to the business service: URLs, requests with the bearer token, the answer's
// envelope and its failures; the usage reads and the reference upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/http_client.h"
#include "packages/base/strings.h"
#include "packages/base/unique_fd.h"
#include "packages/base/url.h"
#include "packages/commercialruntime/account/internal.h"
#include "packages/commercialruntime/account/web_text.h"

namespace pluvo::commercialruntime::account {
namespace {

// Talks to the business service and turns its answers into raw JSON or a RemoteError. GetRemote
// and PostRemote resolve the path, add the token and meet in DoRemote, which insists on an
// envelope; PostRemoteOrDirect also accepts a bare body. Each request goes through SendLimited,
// which caps how much of the answer is kept. The usage reads build a query and pass it to
// AccountRead, which checks afterwards that its token is still the stored one. UploadReference
// first has the upload signed, then streams the file from a single open descriptor.
constexpr int64_t kEnvelopeLimit = 4194304;
constexpr int64_t kSignatureLimit = 1048576;
// Counted in bytes; this much of the storage's answer is kept, for use in the error text.
constexpr int64_t kUploadErrorLimit = 200;
constexpr auto kUploadStall = std::chrono::seconds(30);

using internal::DecodeEnvelope;
using internal::Envelope;
using internal::Succeeded;

// A missing message and a blank one both become empty, which makes callers use their own text.
std::string Trimmed(const std::optional<std::string>& message) {
  return message ? strings::TrimSpaceCopy(*message) : std::string();
}

// Ends a transfer once the body reached its limit; what came so far is the answer.
const Error& ErrLimitReached() {
  // One shared instance, so SendLimited can tell its own stop from a real transfer failure.
  static const Error err = Sentinel("answer limit reached");
  return err;
}

}  // namespace

namespace internal {

// Reaching the limit is not an error: the caller gets the real status and headers with a cut body,
// and must expect incomplete content.
Result<httpclient::Response> SendLimited(const httpclient::Client& client, const Context& ctx,
                                         httpclient::Request request, int64_t limit) {
  // The limit is applied in on_chunk instead, which keeps the part already received.
  request.max_response_bytes = 0;
  std::string body;
  httpclient::Response head;
  bool reached = false;
  Result<httpclient::Response> sent =
      client.Stream(ctx, request,
                    {.on_head =
                         [&](const httpclient::Response& h) {
                           head = h;
                           return Error();
                         },
                     .on_chunk =
                         [&](std::string_view chunk) {
                           // The body never grows past limit, so the subtraction cannot wrap. With
                           // limit 200, 150 bytes held and a chunk of 80, room is 50; 50 bytes are
                           // appended and the transfer stops.
                           size_t room = static_cast<size_t>(limit) - body.size();
                           body.append(chunk.substr(0, room));
                           if (chunk.size() >= room && body.size() >= static_cast<size_t>(limit)) {
                             reached = true;
                             return ErrLimitReached();
                           }
                           return Error();
                         }});
  // Both the flag and the sentinel are needed; any other error discards the partial body and is
  // returned.
  if (!sent.ok() && !(reached && Is(sent.error(), ErrLimitReached()))) return sent.error();
  // A stopped transfer yields an error instead of a response, so the head saved by on_head
  // supplies status and headers.
  httpclient::Response out = sent.ok() ? std::move(sent).value() : head;
  out.body = std::move(body);
  return out;
}

}  // namespace internal

namespace {
using internal::SendLimited;
}  // namespace

Result<std::string> Service::Resolve(std::string_view path) const {
  if (api_base_.empty()) return Error("Quorvel 账号服务尚未配置");
  PLUVO_ASSIGN_OR_RETURN(URL base, ParseURL(api_base_));
  PLUVO_ASSIGN_OR_RETURN(URL resolved, internal::ResolveOn(base, path));
  return resolved.String();
}

// An empty token sends no Authorization header. The path may carry a query, as the usage reads do.
Error Service::GetRemote(const Context& ctx, std::string_view path, std::string_view token,
                         json::Raw* out) {
  PLUVO_ASSIGN_OR_RETURN(std::string url, Resolve(path));
  httpclient::Request req{.method = "GET", .url = url};
  req.headers.Set("Accept", "application/json");
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + std::string(token));
  return DoRemote(ctx, req, out);
}

Error Service::PostRemote(const Context& ctx, std::string_view path, std::string body,
                          std::string_view token, json::Raw* out) {
  PLUVO_ASSIGN_OR_RETURN(std::string url, Resolve(path));
  httpclient::Request req{.method = "POST", .url = url, .body = std::move(body)};
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Content-Type", "application/json");
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + std::string(token));
  return DoRemote(ctx, req, out);
}

// Writes out only on success, which needs both a 2xx status and an envelope with a success code
// and data.
Error Service::DoRemote(const Context& ctx, const httpclient::Request& request, json::Raw* out) {
  if (api_base_.empty()) return Error("Quorvel 账号服务尚未配置");
  Result<httpclient::Response> resp = SendLimited(*client_, ctx, request, kEnvelopeLimit);
  if (!resp.ok()) return Errorf("Quorvel 账号请求失败: %w", resp.error());
  Envelope envelope;
  bool decoded = DecodeEnvelope(resp->body, &envelope);
  if (decoded && Succeeded(envelope)) {
    if (resp->status >= 200 && resp->status <= 299) {
      *out = envelope.data;
      return Error();
    }
    // A success code in the envelope does not override a failing HTTP status.
    return internal::NewRemoteError(envelope.message.value_or(""), resp->status);
  }
  std::string message = decoded ? Trimmed(envelope.message) : std::string();
  // Reached when the body is no envelope or names no reason: a 502 with an HTML page becomes
  // "Quorvel 账号请求失败（502）".
  if (message.empty()) message = Sprintf("Quorvel 账号请求失败（%d）", resp->status);
  return internal::NewRemoteError(std::move(message), resp->status);
}

// Like PostRemote, but a 2xx body without an envelope is itself the data. It does not use
// DoRemote, which would reject such a body.
Error Service::PostRemoteOrDirect(const Context& ctx, std::string_view path, std::string body,
                                  std::string_view token, json::Raw* out) {
  PLUVO_ASSIGN_OR_RETURN(std::string url, Resolve(path));
  httpclient::Request req{.method = "POST", .url = url, .body = std::move(body)};
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Content-Type", "application/json");
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + std::string(token));
  Result<httpclient::Response> resp = SendLimited(*client_, ctx, req, kSignatureLimit);
  if (!resp.ok()) return Errorf("Quorvel 账号请求失败: %w", resp.error());
  Envelope envelope;
  // Unknown fields are allowed, so a bare JSON object also decodes as an Envelope, only with an
  // empty code. The code is what tells the two apart.
  bool enveloped =
      DecodeEnvelope(resp->body, &envelope) && !strings::TrimSpace(envelope.code.text()).empty();
  if (resp->status >= 200 && resp->status <= 299) {
    if (!enveloped) {
      *out = json::Raw(resp->body);
      return Error();
    }
    // Code "0" without data fails here too, because Succeeded requires both.
    if (!Succeeded(envelope)) {
      std::string message = Trimmed(envelope.message);
      if (message.empty()) message = "Quorvel 账号请求失败";
      return internal::NewRemoteError(std::move(message), resp->status);
    }
    *out = envelope.data;
    return Error();
  }
  std::string message = enveloped ? Trimmed(envelope.message) : std::string();
  if (message.empty()) message = Sprintf("Quorvel 账号请求失败（%d）", resp->status);
  return internal::NewRemoteError(std::move(message), resp->status);
}

Result<json::Raw> Service::AccountRead(const Context& ctx, std::string_view path_and_query) {
  if (options_.web_mode) return WebAccountRead(ctx, path_and_query);
  PLUVO_ASSIGN_OR_RETURN(std::string token, AccessToken(ctx));
  json::Raw data;
  // The error is held back, so if the session changed meanwhile the caller learns that rather than
  // the request's own failure.
  Error got = GetRemote(ctx, path_and_query, token, &data);
  // An answer that arrived after a sign-out or a new sign-in is not this account's.
  PLUVO_TRY(RequireCurrentAccountToken(ctx, token));
  PLUVO_TRY(got);
  return data;
}

// days is sent even when empty, while an empty source or member is left out of the query.
Result<json::Raw> Service::Usage(const Context& ctx, std::string_view days, std::string_view source,
                                 std::string_view member) {
  std::multimap<std::string, std::string> query = {{"days", std::string(days)}};
  if (!source.empty()) query.emplace("source", std::string(source));
  if (!member.empty()) query.emplace("member", std::string(member));
  return AccountRead(ctx, "/api/v1/account/usage?" + internal::EncodeQuery(query));
}

// Page and page size travel as text, unchecked here; source and member are optional as in Usage.
Result<json::Raw> Service::UsageTasks(const Context& ctx, std::string_view page,
                                      std::string_view page_size, std::string_view source,
                                      std::string_view member) {
  std::multimap<std::string, std::string> query = {{"page", std::string(page)},
                                                   {"pageSize", std::string(page_size)}};
  if (!source.empty()) query.emplace("source", std::string(source));
  if (!member.empty()) query.emplace("member", std::string(member));
  return AccountRead(ctx, "/api/v1/account/usage/tasks?" + internal::EncodeQuery(query));
}

namespace {

struct Signature {
  std::string expires_at;
  std::string final_url;
  std::map<std::string, std::string> headers;
  std::string upload_url;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("expiresAt", &Signature::expires_at),
      json::Field("finalUrl", &Signature::final_url), json::Field("headers", &Signature::headers),
      json::Field("uploadUrl", &Signature::upload_url));
};

// size is taken from the open descriptor and is also the exact length of the upload that follows.
struct SignRequest {
  std::string kind;
  std::string filename;
  std::string content_type;
  int64_t size = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &SignRequest::kind), json::Field("filename", &SignRequest::filename),
      json::Field("contentType", &SignRequest::content_type),
      json::Field("size", &SignRequest::size));
};

}  // namespace

// Checks the request and the file before any network call. The access token goes with the signing
// request only; the PUT carries the headers the signature names. On success the result is the
// signature's final_url, not the address uploaded to.
Result<std::string> Service::UploadReference(const Context& ctx,
                                             const ReferenceUploadRequest& request) {
  const std::string path = strings::TrimSpaceCopy(request.source_path);
  const std::string content_type = strings::TrimSpaceCopy(request.content_type);
  const std::string kind = strings::TrimSpaceCopy(request.kind);
  if (path.empty()) return Error("参考素材路径无效");
  if (kind != "image" && kind != "video" && kind != "audio") return Error("参考素材类型无效");
  // The slash matters: for kind "image", "image/png" and "IMAGE/PNG" pass, while "image" alone
  // does not. The type is sent on in its original case.
  if (!strings::HasPrefix(strings::ToLowerASCII(content_type), kind + "/")) {
    return Errorf("参考素材 MIME 类型与 %s 不一致", kind);
  }
  // Opened once, without following a link; that descriptor is checked and uploaded.
  const Error unreadable("参考素材文件不存在或不可读取");
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; O_NOFOLLOW refuses a link
  // as the last path component.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return unreadable;
  struct stat st;
  // Asking the descriptor rather than the path means a file swapped in later under the same name
  // is not what gets read. Directories, devices and pipes are refused.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unreadable;
  if (st.st_size < 1 || st.st_size > kMaxReferenceBytes) {
    return Error("单个参考素材大小必须在 1 字节到 200MB 之间");
  }
  // Non-blocking mode was wanted for the open alone; the reads below expect ordinary blocking
  // behaviour.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  const int64_t size = st.st_size;

  PLUVO_ASSIGN_OR_RETURN(std::string token, AccessToken(ctx));
  std::string filename = strings::TrimSpaceCopy(request.filename);
  if (filename.empty()) filename = filepath::Base(path);
  SignRequest sign{.kind = kind, .filename = filename, .content_type = content_type, .size = size};
  json::Raw data;
  PLUVO_TRY(PostRemoteOrDirect(ctx, "/api/v1/creator/oss/sign", json::Marshal(sign), token, &data));
  Signature signature;
  const Error bad_signature("Quorvel 返回的 OSS 上传地址无效");
  if (internal::DecodeData(data.text(), &signature)) return bad_signature;
  Result<URL> upload = ParseURL(strings::TrimSpace(signature.upload_url));
  // final_url is checked before sending, since without it a finished upload would have nothing to
  // return.
  if (!upload.ok() || (upload->scheme != "http" && upload->scheme != "https") ||
      signature.final_url.empty()) {
    return bad_signature;
  }

  httpclient::Request put{.method = "PUT", .url = strings::TrimSpaceCopy(signature.upload_url)};
  for (const auto& [name, value] : signature.headers)
    put.headers.Set(httpclient::CanonicalHeaderKey(name), value);
  // No header of the client's own: the signature's headers are the whole set.
  if (!put.headers.Has("Accept-Encoding")) put.headers.Set("Accept-Encoding", "identity");
  int64_t sent = 0;
  put.body_size = size;
  // Borrows fd and sent by reference, so both must live until SendLimited returns. It reads
  // forward only and has no way to rewind.
  put.body_source = [&fd, &sent, size](char* buffer, size_t want) -> Result<size_t> {
    // Never reads beyond the announced size, even if the file has grown: with size 100, 90 sent
    // and want 64, n is 10. Once everything is sent n is 0, which ends the body.
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), size - sent));
    if (n == 0) return size_t{0};
    for (;;) {
      ssize_t got = ::read(fd.get(), buffer, n);
      if (got < 0 && errno == EINTR) continue;
      // End of file before size bytes means the file shrank; ending quietly would break the length
      // already announced in body_size.
      if (got <= 0) return Error("参考素材文件不存在或不可读取");
      sent += got;
      return static_cast<size_t>(got);
    }
  };
  // The upload may be long: only connecting and a stall end it early.
  put.timeout = options_.upload_timeout;
  put.connect_timeout = kUploadStall;
  put.stall_timeout = kUploadStall;
  Result<httpclient::Response> resp = SendLimited(*client_, ctx, std::move(put), kUploadErrorLimit);
  if (!resp.ok()) {
    // Separates a request that could not be formed from the signature's data from a transfer that
    // failed.
    if (Is(resp.error(), httpclient::ErrInvalidRequest())) {
      return Errorf("creating OSS upload request: %w", resp.error());
    }
    return Errorf("上传参考素材失败: %w", resp.error());
  }
  // The storage's answer is judged by HTTP status alone; its body is not an envelope and only adds
  // detail to a failure.
  if (resp->status >= 200 && resp->status <= 299) return signature.final_url;
  std::string detail = strings::TrimSpaceCopy(resp->body);
  return Errorf("OSS 上传失败（%d）%s", resp->status, detail.empty() ? "" : "：" + detail);
}

}  // namespace pluvo::commercialruntime::account
