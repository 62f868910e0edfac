/*
 * Runs video generation tasks against the gateway from submission to stored result. Submission
 * checks parameters, prompt and references, uploads inline videos, posts one JSON body under an
 * idempotency key, and returns a handle whose state binds the task to endpoint, account, route and
 * model. Polling or observing first checks that state and the current credential, then reads the
 * task record; a completed poll also hands each result to the artifact sink, which pulls the bytes
 * through OpenContent. Errors wrapped as ErrNotSubmitted say that no task was created, while
 * errors after an unclear POST are left unwrapped. Resuming builds a provider without a model
 * definition that can query but not submit.
 */
#include "packages/providers/quorvel/video.h"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/content_sniff.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "packages/base/url.h"
#include "packages/base/utf8.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/prepare.h"
#include "packages/providers/protocols/chatinput/chatinput.h"
#include "packages/providers/protocols/httpstream/httpstream.h"

namespace pluvo::providers::quorvel {
namespace {

namespace gen = generationengine;
namespace chatinput = ::pluvo::providers::protocols::chatinput;
using ordered_json = nlohmann::ordered_json;

constexpr char kVideoUserAgent[] = "quorvel-pluvo";
constexpr char kKivraAdapter[] = "quorvel.kivra.video";
constexpr char kZentrabolkAdapter[] = "quorvel.zentrabolk.video";
constexpr char kZentrabolkRoute[] = "quorvel.zentrabolk-1.1";
constexpr char kZentrabolkT2V[] = "zentrabolk-1.1-t2v";
// Accepted as an upstream model on the one fixed route whose own model is the t2v name; see
// ValidVideoUpstreamModel.
constexpr char kZentrabolkR2V[] = "zentrabolk-1.1-r2v";
// 16 << 20 is 16,777,216 decoded bytes. The base64 text of a reference is longer, so
// ParseVideoReference derives a separate text limit from this one.
constexpr int64_t kImageAudioCap = int64_t{16} << 20;
constexpr int64_t kVideoReferenceCap = int64_t{50} << 20;
// Serves twice: as the longest address VidSafeAddress accepts, and as the size budgeted for an
// inline video that will be replaced by a signed address. Both uses have to agree, or the budget
// could be too low for an accepted address.
constexpr int64_t kMaxSignedURLBytes = 8192;

Error VidStateMismatch() { return Error("Quorvel 视频恢复身份、路由或端点不匹配"); }
Error VidNoVideoDeclaration() { return Error("Quorvel 视频模型声明不可用"); }
Error VidResumeIdentity() { return Error("Quorvel 视频恢复身份无效"); }
Error VidResumeProtocol() { return Error("Quorvel 视频恢复协议不受支持"); }
Error VidUploadGrantInvalid() { return Error("Quorvel 视频参考上传授权无效"); }
Error VidOverBudget() { return Error("Quorvel 视频请求超过 8 MiB，请缩小图片或音频参考素材"); }

// Marks a failure as certain to have created no task. Both errors are wrapped, so Is finds the
// marker as well as the cause. Use it just where the POST was not sent or was definitely refused.
Error VidNotSubmitted(const Error& cause) {
  return Errorf("%w: %w", gen::ErrNotSubmitted(), cause);
}

// Ends a bounded read once its cap is passed.
const Error& ErrVideoReadCapped() {
  // One static object, so Is can tell this stop, caused by our own chunk handler, from a transport
  // failure.
  static const Error err = Sentinel("quorvel video body over its cap");
  return err;
}

// The deadline of a call, released on every path out of it.
struct VideoDeadline {
  CancelFunc cancel;
  ~VideoDeadline() { cancel(); }
};

// The cap is both ceiling and default. With a cap of 30 s, a configured 10 s stays 10 s, while 45
// s, zero or a negative value gives 30 s.
std::chrono::milliseconds VidCappedTimeout(std::chrono::milliseconds configured,
                                           std::chrono::seconds cap) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(cap);
  if (configured <= std::chrono::milliseconds::zero() || configured > limit) return limit;
  return configured;
}

// Accepts 1 to 160 bytes of ASCII letters, digits, dot, underscore and hyphen, and the first byte
// must be a letter or digit. So "a.b-1" passes and ".a" does not.
bool VidIDPattern(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  for (char c : text) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// substr clamps its length, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool VidStartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Derives the key from the operation id alone, so the same operation gives the same key on
// submission and later in Subject. For "op7" the digested input is five bytes: o, p, 7, a NUL and
// the digit 0. Changing this form would make Subject refuse tasks stored under the old one.
std::string VidWebVideoKey(std::string_view operation_id) {
  std::string joined(operation_id);
  joined.push_back('\0');
  joined.push_back('0');
  return "webvid_" + Digest(joined);
}

// A text member: absent or null leaves it empty, another type spoils the record.
bool VidReadText(const ordered_json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Turns a response body into a record, or nothing if it is not a JSON object or a checked member
// has the wrong type. Parsing runs with exceptions off, so malformed input shows up as a discarded
// value. Receipt rules are not applied here; ValidVideoReceipt does that.
std::optional<VideoRecord> VidDecodeVideoRecord(std::string_view body) {
  ordered_json tree = ordered_json::parse(body, nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  VideoRecord record;
  for (auto [key, out] : {std::pair{"id", &record.id},
                          {"generation_id", &record.generation_id},
                          {"polling_url", &record.polling_url},
                          {"status", &record.status},
                          {"generation_status", &record.generation_status},
                          {"billing_status", &record.billing_status},
                          {"model", &record.model}}) {
    if (!VidReadText(tree, key, out)) return std::nullopt;
  }
  // The addresses are type-checked and counted but not kept: results are fetched later by index
  // through OpenContent. An absent or null list leaves the count at its default.
  if (auto it = tree.find("unsigned_urls"); it != tree.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const ordered_json& entry : *it) {
      if (!entry.is_string()) return std::nullopt;
    }
    record.result_count = it->size();
  }
  // Kept in whatever JSON form it came, null included, so readers of record.error have to test for
  // null themselves.
  if (auto it = tree.find("error"); it != tree.end()) record.error = json::Value(*it);
  if (auto it = tree.find("usage"); it != tree.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    // The cost is stored without a type check. Read checks that it is a finite, non-negative
    // number when a completed task is about to be stored.
    if (auto cost = it->find("cost"); cost != it->end() && !cost->is_null()) {
      record.cost = json::Value(*cost);
    }
  }
  return record;
}

// Finds the error code in a task's error member by passing it to the same rule that reads HTTP
// error bodies. A bare {"code":"400004"} is wrapped as {"error":{"code":"400004"}} first, while a
// value that already has an "error" member is used as it stands.
std::string VidErrorCodeOf(const std::optional<json::Value>& error) {
  if (!error || error->get().is_null()) return "";
  const ordered_json& tree = error->get();
  // The code rule reads an error body; a bare error object is read as the body's "error".
  ordered_json body =
      tree.is_object() && tree.contains("error") ? tree : ordered_json{{"error", tree}};
  std::string code = ProviderErrorCode(body.dump());
  // If the wrapped form gives no code, the object is tried as a body in its own right.
  if (code.empty() && tree.is_object()) code = ProviderErrorCode(tree.dump());
  return code;
}

// Public code and message for a balance failure; both point to string literals, so the row can be
// copied freely.
struct VidBalanceRow {
  const char* code;
  const char* message;
};

// Folds the different codes for a lack of balance into two public ones, and returns nothing for
// other codes so the caller keeps its own classification. VideoError and VideoTaskFailure share
// it, which keeps a refused request and a failed task worded alike.
std::optional<VidBalanceRow> VidBalanceCode(std::string_view code) {
  if (code == "400004" || code == "insufficient_quota" || code == "CREDITS_INSUFFICIENT") {
    return VidBalanceRow{"insufficient_quota",
                         "可用余额不足，无法完成本次视频生成，请检查账号余额后重试。"};
  }
  if (code == "insufficient_preconsume_quota") {
    return VidBalanceRow{"insufficient_preconsume_quota",
                         "可用余额不足，无法满足本次视频生成的预扣额度，请检查账号余额后重试。"};
  }
  return std::nullopt;
}

// Adds the bearer token and identifying headers for calls to the gateway. The PUT to a signed
// upload address does not go through here, so the account token is not sent to that address.
void VidSetVideoHeaders(httpclient::Request& request, const Credential& credential) {
  request.headers.Set("Authorization", "Bearer " + credential.access_token);
  request.headers.Set("User-Agent", kVideoUserAgent);
  request.headers.Set("X-Title", kVideoUserAgent);
  request.headers.Set("X-Quorvel-Benefit-Source", credential.benefit_source);
}

// Whether a code point is of the Han script.
bool VidIsHanRune(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},
      {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3},
      {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739}, {0x2B740, 0x2B81D},
      {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
      {0x31350, 0x323AF},
  };
  // Both ends of a range are included. The result matters just for prompts whose model counts a
  // Han character as two; see ValidateVideoRequest.
  for (const auto& [low, high] : kRanges) {
    if (r >= low && r <= high) return true;
  }
  return false;
}

// The text of a parameter in its plain form: a string as it is, a number as written.
std::optional<std::string> VidPlainText(const json::Value& value) {
  const ordered_json& tree = value.get();
  if (tree.is_string()) return tree.get<std::string>();
  if (tree.is_number_integer()) return tree.dump();
  if (tree.is_number_float()) {
    double number = tree.get<double>();
    // The bound of 1e15 keeps the value in the range where a double holds whole numbers exactly
    // and the cast to int64_t cannot overflow.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 1e15) {
      return std::to_string(static_cast<int64_t>(number));
    }
    return tree.dump();
  }
  return std::nullopt;
}

// Strict decimal reading: an optional leading minus, then digits, with no plus sign, spaces or
// fraction. The limit of 18 characters, sign included, means the sum cannot overflow int64_t. A
// lone "-" and an empty text give nothing.
std::optional<int64_t> VidDecimalInteger(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  size_t start = text.front() == '-' ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  int64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return start == 1 ? -value : value;
}

// A model with fixed audio wins over the parameter, even over an explicit false. A parameter that
// is missing or not a boolean counts as not requested.
bool VidGenerateAudioOn(const gen::Params& params, const VideoSpec& spec) {
  auto it = params.find("generateAudio");
  bool requested =
      it != params.end() && it->second.get().is_boolean() && it->second.get().get<bool>();
  return requested || spec.fixed_generate_audio;
}

bool VidContainsText(const std::vector<std::string>& list, std::string_view text) {
  for (const std::string& entry : list) {
    if (entry == text) return true;
  }
  return false;
}

// Halves away from zero.
double VidWholeSeconds(double seconds) { return std::round(seconds); }

// An MP4 starts with a four-byte box size, then "ftyp" at offset 4 and the major brand at offset
// 8, so 12 bytes are needed. The "qt  " brand is refused although its layout is the same.
bool VidIsMP4(std::string_view bytes) {
  return bytes.size() > 11 && bytes.substr(4, 4) == "ftyp" && bytes.substr(8, 4) != "qt  ";
}

// Bytes 4 to 7 hold the RIFF size and are not compared; "WAVE" at offset 8 tells this from other
// RIFF content.
bool VidIsWAV(std::string_view bytes) {
  return bytes.size() > 11 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
}

// Accepts either an ID3 tag or a plausible Layer III frame header. FF FB 90 followed by any byte
// passes: the sync bits are set, version and layer bits are valid, the bitrate index is 9 and the
// sample-rate index is 0.
bool VidIsMP3(std::string_view bytes) {
  if (bytes.substr(0, 3) == "ID3") return true;
  if (bytes.size() <= 3) return false;
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // The frame sync is eleven set bits: all of the first byte and the top three of the second,
  // hence the comparison with 0xE0.
  if (b(0) != 0xFF || b(1) < 0xE0) return false;
  // In the second byte, version bits 01 are reserved, and layer bits 01 mean Layer III, so other
  // layers are turned away here.
  if ((b(1) & 0x18) == 0x08 || (b(1) & 0x06) != 0x02) return false;
  int bitrate = b(2) >> 4;
  int rate = (b(2) >> 2) & 3;
  // Bitrate index 0 means a free format and 15 is invalid; sample-rate index 3 is reserved.
  // Refusing them lowers the chance of taking arbitrary bytes for audio.
  return bitrate != 0 && bitrate != 15 && rate != 3;
}

// The kind the content shows for its declared type; empty when none.
std::string VidRecognisedKind(std::string_view mime, std::string_view bytes) {
  if (mime == "image/png" || mime == "image/jpeg" || mime == "image/webp") {
    return SniffContentType(bytes.substr(0, kSniffLength)) == mime ? "image" : "";
  }
  if (mime == "video/mp4") return VidIsMP4(bytes) ? "video" : "";
  if (mime == "audio/wav") return VidIsWAV(bytes) ? "audio" : "";
  if (mime == "audio/mpeg") return VidIsMP3(bytes) ? "audio" : "";
  return "";
}

bool VidSafeAddress(std::string_view text, bool https_only) {
  if (text.size() > static_cast<size_t>(kMaxSignedURLBytes)) return false;
  Result<URL> url = ParseURL(text);
  if (!url.ok() || url->host.empty() || url->user.has_value() || !url->fragment.empty() ||
      text.find('#') != std::string_view::npos) {
    return false;
  }
  if (https_only) return url->scheme == "https";
  return url->scheme == "http" || url->scheme == "https";
}

// Yields the bytes read ahead, then the rest of the body; closing ends the deadline.
class VideoContentReader final : public gen::ByteStream {
 public:
  VideoContentReader(std::unique_ptr<gen::ByteStream> body, std::string head, Context ctx,
                     CancelFunc cancel)
      : body_(std::move(body)),
        head_(std::move(head)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {}
  ~VideoContentReader() override { (void)Close(); }

  // Serves the read-ahead bytes first and does not mix them with body bytes in one call, so a read
  // may return less than was asked for while more data follows. After Close, once those bytes are
  // used up, reads report the end with zero.
  Result<size_t> Read(char* buffer, size_t size) override {
    if (offset_ < head_.size()) {
      size_t n = std::min(size, head_.size() - offset_);
      std::memcpy(buffer, head_.data() + offset_, n);
      offset_ += n;
      return n;
    }
    if (!body_) return size_t{0};
    return body_->Read(buffer, size);
  }

  // The body is dropped after closing, so the destructor's Close after an explicit one does not
  // close it twice. The deadline is cancelled in both calls.
  Error Close() override {
    cancel_();
    if (!body_) return Error();
    Error err = body_->Close();
    body_.reset();
    return err;
  }

 private:
  std::unique_ptr<gen::ByteStream> body_;
  std::string head_;
  // Position of the next unread byte in head_; it stays between 0 and head_.size(), and at that
  // size reads move on to the body.
  size_t offset_ = 0;
  Context ctx_;  // keeps the deadline's context alive while the body is read
  CancelFunc cancel_;
};

// Reads at most cap bytes of an opened body and closes it.
std::string VidDrainSmall(gen::ByteStream& body, size_t cap) {
  std::string out;
  char buffer[4096];
  while (out.size() < cap) {
    Result<size_t> n = body.Read(buffer, std::min(sizeof(buffer), cap - out.size()));
    if (!n.ok() || *n == 0) break;
    out.append(buffer, *n);
  }
  (void)body.Close();
  return out;
}

Result<ordered_json> VidReadObject(std::string_view body) {
  ordered_json tree = ordered_json::parse(body, nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) return Error("not an object");
  return tree;
}

// Sets ok to false on a wrong type but never back to true, so several calls can share one flag
// that is tested at the end. An absent or null member gives an empty string and leaves the flag
// alone; the caller has to refuse emptiness where the member is required.
std::string VidTextMember(const ordered_json& object, const char* key, bool* ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (!it->is_string()) {
    *ok = false;
    return "";
  }
  return it->get<std::string>();
}

// Expects a lower-case name from the list that UploadReference allows. The last return takes any
// other name, so a header added to that list needs its own case here.
std::string VidCanonicalGrantHeader(std::string_view lower) {
  if (lower == "content-type") return "Content-Type";
  if (lower == "content-length") return "Content-Length";
  if (lower == "if-none-match") return "If-None-Match";
  return "X-Oss-Forbid-Overwrite";
}

}  // namespace

// The id is 1 to 256 bytes of ASCII letters, digits, hyphen and underscore. It becomes part of
// request paths and artifact keys, so a slash or dot in it would change their structure.
bool ValidVideoTaskID(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The key must be one of the two forms SubmitChecked makes. The offsets 9 and 7 are the lengths of
// "videoreq_" and "webvid_", and what follows has to be a well-formed digest.
bool ValidVideoRequestKey(std::string_view key) {
  if (VidStartsWith(key, "videoreq_")) return ValidDigest(key.substr(9));
  if (VidStartsWith(key, "webvid_")) return ValidDigest(key.substr(7));
  return false;
}

// Ties a record to a task: id, generation id and polling path all have to name the same id. For id
// "t1" the path must be exactly "/api/v1/videos/t1". An empty model is tolerated, but one that is
// present has to match the upstream model.
bool ValidVideoReceipt(std::string_view id, std::string_view upstream_model,
                       const VideoRecord& record) {
  return ValidVideoTaskID(id) && record.id == id && record.generation_id == id &&
         record.polling_url == "/api/v1/videos/" + std::string(id) &&
         (record.model.empty() || record.model == upstream_model);
}

// Checks the upstream model against the route before stored state is believed. The fixed route
// keeps the t2v name as its own model while the upstream name may be t2v or r2v; on other routes
// the upstream name has to equal the route's model.
bool ValidVideoUpstreamModel(std::string_view upstream, const gen::ModelRoute& route) {
  if (route.adapter == kZentrabolkAdapter) {
    return route.id == kZentrabolkRoute && route.model == kZentrabolkT2V &&
           (upstream == kZentrabolkT2V || upstream == kZentrabolkR2V);
  }
  return route.adapter == kKivraAdapter && route.provider == kProviderID &&
         route.kind == gen::kKindVideo && route.async && VidIDPattern(route.model) &&
         VidIDPattern(route.id) && VidIDPattern(route.version_id) && route.id.size() >= 8 &&
         VidStartsWith(route.id, "quorvel.") && upstream == route.model;
}

// Builds the error for an HTTP refusal. The shared classification supplies code, reason and retry
// flag; its wording speaks of images, so that word is replaced by the one for video.
Error VideoError(int status, std::string_view body) {
  auto [failure, recognised] = gen::FailureFromError(ProviderError(status, body));
  (void)recognised;
  std::string message = strings::ReplaceAll(failure.message, "图片", "视频");
  std::string code = failure.code;
  std::string reason = failure.reason;
  // The code in the body is tried before the classified one, since classification may have
  // replaced a specific balance code with a broader one.
  std::optional<VidBalanceRow> balance = VidBalanceCode(ProviderErrorCode(body));
  if (!balance) balance = VidBalanceCode(code);
  if (balance) {
    code = balance->code;
    reason = "insufficient_quota";
    message = balance->message;
  }
  // The body field carries the cleaned message rather than the raw response, so the gateway's text
  // does not travel with the error.
  Error http = gen::ToError(gen::HTTPError{
      .provider = kProviderID,
      .status_code = status,
      .body = message,
      .code = code,
      .reason = gen::FailureReason(reason),
      .message = message,
      .retryable = failure.retryable,
  });
  Error public_error = gen::ToError(
      gen::PublicError{.code = code, .message = message, .reason = gen::FailureReason(reason)});
  // Both errors are wrapped, so a caller can unwrap either the HTTP details or the public form
  // from the same value.
  return Errorf("%w: %w", http, public_error);
}

// Explains a task that ended as failed. Balance codes get their specific message; any other error
// gets a fixed text, and the gateway's own wording is not shown.
gen::PublicError VideoTaskFailure(const std::optional<json::Value>& error) {
  std::optional<VidBalanceRow> balance = VidBalanceCode(VidErrorCodeOf(error));
  if (balance) {
    return {.code = balance->code, .message = balance->message, .reason = "insufficient_quota"};
  }
  return {.code = "quorvel_video_generation_failed",
          .message = "Quorvel 视频生成失败，暂未取得具体原因，请核对原任务。",
          .reason = "provider_error"};
}

// Checks the parameters, then measures the prompt in the model's own units. Without a declared
// limit the limit is 1000 and characters above U+FFFF weigh 2, as in UTF-16. Take two Han
// characters, a letter and an emoji above U+FFFF: undeclared they weigh 1+1+1+2 = 5; declared with
// Han weight 2 they weigh 2+2+1+1 = 6.
Error ValidateVideoRequest(const gen::Params& params, int64_t count, std::string_view prompt,
                           const VideoSpec& spec) {
  PLUVO_TRY(ValidateVideoParams(params, count, spec));
  const bool declared = spec.prompt_max_length > 0;
  const int64_t limit = declared ? spec.prompt_max_length : 1000;
  const bool han_double = declared && spec.prompt_han_weight == 2;
  int64_t weight = 0;
  std::string_view rest = prompt;
  while (!rest.empty()) {
    char32_t rune = 0;
    size_t size = utf8::DecodeRune(rest, &rune);
    // A step of size zero would leave the rest unchanged and the loop would not end.
    if (size == 0) return Error("Quorvel 视频提示词无效或超过长度限制");
    rest.remove_prefix(size);
    if (han_double && VidIsHanRune(rune)) {
      weight += 2;
    } else if (!declared && rune > 0xFFFF) {
      weight += 2;
    } else {
      weight += 1;
    }
  }
  if (!utf8::Valid(prompt) || weight > limit) {
    return Error("Quorvel 视频提示词无效或超过长度限制");
  }
  return Error();
}

// Validates again although PrepareReferences already did, because the request now carries
// rewritten addresses and metadata. The body is built in a fixed member order.
Result<VideoPayload> VideoRequestPayload(const gen::Request& request, const VideoSpec& spec) {
  PLUVO_TRY(ValidateVideoRequest(
      request.params, static_cast<int64_t>(request.reference_urls.size()), request.prompt, spec));
  PLUVO_ASSIGN_OR_RETURN(std::vector<VideoReference> references,
                         ParseVideoReferences(spec, request));
  ordered_json body = {{"model", request.model}, {"prompt", request.prompt}};
  // A parameter that is absent is written as JSON null, not left out.
  auto param = [&](const char* name) -> ordered_json {
    auto it = request.params.find(name);
    return it == request.params.end() ? ordered_json() : it->second.get();
  };
  int64_t duration = 0;
  if (auto it = request.params.find("duration"); it != request.params.end()) {
    std::optional<std::string> text = VidPlainText(it->second);
    std::optional<int64_t> whole = text ? VidDecimalInteger(*text) : std::nullopt;
    // A duration that is missing or not a whole number stays 0, while "5", 5 and 5.0 all give 5.
    if (whole) duration = *whole;
  }
  body["duration"] = duration;
  body["resolution"] = param("resolution");
  body["aspect_ratio"] = param("aspectRatio");
  // The member is left out altogether for models without audio support, which differs from sending
  // false.
  if (spec.supports_generate_audio)
    body["generate_audio"] = VidGenerateAudioOn(request.params, spec);
  if (!references.empty()) {
    ordered_json list = ordered_json::array();
    for (const VideoReference& reference : references) {
      // Inline video has to be swapped for an uploaded address by PrepareReferences before this
      // point. Images and audio may stay inline.
      if (reference.kind == "video" && reference.inline_data) {
        return Error("Quorvel 视频参考尚未完成上传");
      }
      list.push_back({{"type", reference.kind}, {"url", reference.value}});
    }
    body["input_references"] = std::move(list);
  }
  Result<std::string> encoded = EncodeRequest(json::Value(std::move(body)));
  // The encoded size is measured because ParseVideoReferences works with an estimate; JSON
  // escaping can make the real body larger.
  if (!encoded.ok() || encoded->size() > static_cast<size_t>(kMaxVideoBodyBytes)) {
    return VidOverBudget();
  }
  return VideoPayload{.body = std::move(*encoded), .upstream_model = request.model};
}

// Normalises one reference. A data URI is decoded, and its kind comes from the bytes; a plain
// address is not fetched, so its kind is just what was declared, or image when nothing was.
Result<VideoReference> ParseVideoReference(std::string_view text, std::string_view declared_kind) {
  if (VidStartsWith(text, "data:")) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) return Error("Quorvel 参考素材 data URI 无效");
    std::string_view head = text.substr(5, comma - 5);
    constexpr std::string_view kSuffix = ";base64";
    // Base64 has to be the last part of the head. For "data:audio/mp3;base64,..." the head is
    // "audio/mp3;base64", which leaves "audio/mp3" and then becomes "audio/mpeg". Extra parameters
    // would stay in the type and fail to be recognised.
    if (head.size() < kSuffix.size() || head.substr(head.size() - kSuffix.size()) != kSuffix) {
      return Error("Quorvel 参考素材 data URI 无效");
    }
    std::string mime(head.substr(0, head.size() - kSuffix.size()));
    if (mime == "audio/x-wav" || mime == "audio/wave" || mime == "audio/vnd.wave") {
      mime = "audio/wav";
    } else if (mime == "audio/mp3") {
      mime = "audio/mpeg";
    }
    const int64_t cap = mime == "video/mp4" ? kVideoReferenceCap : kImageAudioCap;
    std::string_view payload = text.substr(comma + 1);
    // Limits the text before decoding, so oversized input is not decoded at all. For 16 MiB this
    // allows (16,777,216 + 2) / 3 * 4 = 22,369,624 characters.
    if (static_cast<int64_t>(payload.size()) > (cap + 2) / 3 * 4) {
      return Error("Quorvel 参考素材超过应用大小限制：图片和音频 16 MiB，视频 50 MiB");
    }
    std::string bytes;
    // The decoded size needs its own check: a text of the longest allowed length without padding
    // decodes to 16,777,218 bytes, two over the cap.
    if (!chatinput::DecodeBase64(payload, &bytes) || bytes.empty() ||
        static_cast<int64_t>(bytes.size()) > cap) {
      return Error("Quorvel 参考素材数据无效或超过大小限制");
    }
    std::string kind = VidRecognisedKind(mime, bytes);
    if (kind.empty() || (!declared_kind.empty() && declared_kind != kind)) {
      return Error("Quorvel 参考素材内容与类型不匹配，仅支持 PNG/JPEG/WebP、MP4、MP3/WAV");
    }
    // The URI is rebuilt so that it carries the normalised type, not the alias the caller used.
    return VideoReference{.value = "data:" + mime + ";base64," + std::string(payload),
                          .content_type = mime,
                          .kind = kind,
                          .inline_data = true,
                          .bytes = static_cast<int64_t>(bytes.size())};
  }
  if (!VidSafeAddress(text, false)) return Error("Quorvel 参考素材地址必须为有效 HTTP(S) URL");
  std::string kind = declared_kind.empty() ? "image" : std::string(declared_kind);
  if (kind != "image" && kind != "video" && kind != "audio") {
    return Error("Quorvel 参考素材类型无效");
  }
  return VideoReference{.value = std::string(text), .kind = kind};
}

// Applies the model's limits to the counts per kind and then to their sum, so three kinds within
// their own limits can still fail together. Counts are signed and come from the caller, hence the
// test for negatives.
Error ValidateVideoReferenceCounts(int64_t images, int64_t videos, int64_t audios,
                                   const VideoSpec& spec) {
  if (images < spec.min_reference_images) {
    return Error(Sprintf("当前 Quorvel 视频型号至少需要 %d 张参考图", spec.min_reference_images));
  }
  if (images < 0 || videos < 0 || audios < 0 || images > spec.max_images ||
      videos > spec.max_videos || audios > spec.max_audios) {
    return Error(Sprintf("当前视频型号最多支持 %d 张图片、%d 段视频和 %d 段音频参考",
                         spec.max_images, spec.max_videos, spec.max_audios));
  }
  if (spec.references == nullptr) return Error("Quorvel 视频参考素材声明不可用");
  if (images + videos + audios > spec.references->max_total) {
    return Error("当前视频型号的参考素材总数超过限制");
  }
  // Audio on its own is refused for these models; one image or one video is enough to satisfy the
  // rule.
  if (spec.references->audio_requires_visual && audios > 0 && images == 0 && videos == 0) {
    return Error("当前视频型号的音频参考需要搭配图片或视频参考");
  }
  return Error();
}

// Parses the references in order and checks each against the model's policy, keeping running
// counts, durations and a size estimate. The output has the same order and length as the request's
// addresses, which PrepareReferences relies on when it writes results back by index.
Result<std::vector<VideoReference>> ParseVideoReferences(const VideoSpec& spec,
                                                         const gen::Request& request) {
  if (spec.references == nullptr) return Error("Quorvel 视频参考素材声明不可用");
  const gen::ReferencePolicy& policy = *spec.references;
  const bool with_metadata = !request.reference_metadata.empty();
  if (with_metadata && request.reference_metadata.size() != request.reference_urls.size()) {
    return Error("Quorvel 参考素材元数据不匹配");
  }
  // Estimates the body size early, with 4096 bytes for the fixed members and 128 of overhead per
  // reference. A 200-byte prompt with one inline image of 1,000,000 characters counts as 200 +
  // 4096 + 128 + 1,000,000 = 1,004,424.
  int64_t budget = static_cast<int64_t>(request.prompt.size()) + 4096;
  int64_t images = 0, videos = 0, audios = 0;
  double video_seconds = 0, audio_seconds = 0;
  std::vector<VideoReference> out;
  for (size_t i = 0; i < request.reference_urls.size(); ++i) {
    gen::ReferenceMetadata meta =
        with_metadata ? request.reference_metadata[i] : gen::ReferenceMetadata{};
    PLUVO_ASSIGN_OR_RETURN(VideoReference reference,
                           ParseVideoReference(request.reference_urls[i], meta.kind));
    bool allowed = VidContainsText(policy.types, reference.kind);
    // Type and size can be checked here just for inline data, because the content behind a plain
    // address is not known.
    if (allowed && reference.inline_data) {
      auto mimes = policy.mime_types.find(reference.kind);
      auto bytes = policy.max_bytes.find(reference.kind);
      // A kind without a declared size gets a limit of 0, and since decoded data is never empty,
      // such a reference is refused.
      int64_t max_bytes = bytes == policy.max_bytes.end() ? 0 : bytes->second;
      allowed = mimes != policy.mime_types.end() &&
                VidContainsText(mimes->second, reference.content_type) &&
                reference.bytes <= max_bytes;
    }
    if (!allowed) return Error("Quorvel 参考素材类型或大小不符合当前模型要求");
    if (!std::isfinite(meta.duration_seconds) || meta.duration_seconds < 0) {
      return Error("Quorvel 参考素材时长无效");
    }
    if (reference.kind == "image") ++images;
    if (reference.kind == "video") ++videos;
    if (reference.kind == "audio") ++audios;
    if (reference.kind == "video" || reference.kind == "audio") {
      const bool video = reference.kind == "video";
      // Video lengths are rounded to whole seconds and audio lengths are not. With a minimum of 2
      // s, a 1.6 s video counts as 2 and passes while 1.6 s of audio fails. A length of 0 means
      // unknown and skips the minimum.
      double seconds = video ? VidWholeSeconds(meta.duration_seconds) : meta.duration_seconds;
      if (meta.duration_seconds > 0 && seconds < policy.min_duration_seconds) {
        return Error(
            Sprintf("Quorvel 视频、音频参考单段至少需要 %g 秒", policy.min_duration_seconds));
      }
      // Video and audio have separate totals under the same maximum. With a maximum of 15 s,
      // videos of 7.4 s and 8.4 s count as 7 + 8 = 15 and pass, while audio of the same lengths
      // adds up to 15.8 and fails.
      double& total = video ? video_seconds : audio_seconds;
      total += seconds;
      if (total > policy.max_duration_seconds) {
        return Error(Sprintf("当前视频型号的参考视频、参考音频各自总时长不能超过 %g 秒",
                             policy.max_duration_seconds));
      }
    }
    if (reference.kind == "image" || reference.kind == "video") {
      if (meta.width < 0 || meta.height < 0) return Error("Quorvel 参考素材尺寸无效");
      // Size rules apply when both sides are known; a zero for either one means unknown. A maximum
      // of zero or less in the policy means no upper limit.
      if (meta.width > 0 && meta.height > 0) {
        const int64_t w = meta.width, h = meta.height;
        const double ratio = static_cast<double>(w) / static_cast<double>(h);
        bool sides = w >= policy.min_dimension && h >= policy.min_dimension &&
                     (policy.max_dimension <= 0 ||
                      (w <= policy.max_dimension && h <= policy.max_dimension)) &&
                     ratio >= policy.min_aspect_ratio &&
                     (policy.max_aspect_ratio <= 0 || ratio <= policy.max_aspect_ratio);
        if (!sides) return Error("Quorvel 参考素材的边长或比例不符合当前模型要求");
        const int64_t pixels = w * h;
        // Videos have a lower and an upper pixel limit, images just an upper one.
        bool pixels_ok =
            reference.kind == "video"
                ? pixels >= policy.min_video_pixels &&
                      (policy.max_video_pixels <= 0 || pixels <= policy.max_video_pixels)
                : (policy.max_image_pixels <= 0 || pixels <= policy.max_image_pixels);
        if (!pixels_ok) return Error("Quorvel 参考素材的像素数不符合当前模型要求");
      }
    }
    // An inline video will leave the body as a signed address, so it is charged the longest
    // address allowed instead of its base64 length. Without this, videos within their own limit
    // would exceed the body budget.
    budget += 128 + (reference.kind == "video" && reference.inline_data
                         ? kMaxSignedURLBytes
                         : static_cast<int64_t>(reference.value.size()));
    out.push_back(std::move(reference));
  }
  PLUVO_TRY(ValidateVideoReferenceCounts(images, videos, audios, spec));
  if (budget > kMaxVideoBodyBytes) return VidOverBudget();
  return out;
}

bool ValidSignedReferenceURL(std::string_view text) { return VidSafeAddress(text, true); }

// Demands more than 30 seconds of remaining life, so an address that expires in 20 seconds is
// refused even though it still works now. Text that is not RFC 3339 fails too.
bool ValidReferenceExpiry(std::string_view text) {
  Result<Time> at = ParseRFC3339(text);
  return at.ok() && at->After(Time::Now().Add(std::chrono::seconds(30)));
}

// The endpoint id is a digest of the base URL after defaults are applied, and stored states are
// compared with it. It reads config_, so config_ has to stay declared before endpoint_id_, because
// members are initialised in declaration order.
VideoProvider::VideoProvider(Config config, gen::ModelRoute route,
                             std::optional<RemoteModel> definition, bool recovery_only)
    : config_(WithDefaults(std::move(config))),
      route_(route.Clone()),
      definition_(std::move(definition)),
      endpoint_id_(Digest(config_.base_url)),
      recovery_only_(recovery_only) {}

Result<gen::TaskHandle> VideoProvider::Submit(const Context& ctx, const gen::Request& request,
                                              const std::string& attempt_id) {
  return SubmitChecked(ctx, request, attempt_id);
}

// Everything before Call is wrapped as not submitted, so the caller knows that no task exists.
// From Call on, errors pass through unchanged, because Call alone knows whether the POST may have
// been accepted.
Result<gen::TaskHandle> VideoProvider::SubmitChecked(const Context& ctx,
                                                     const gen::Request& request,
                                                     const std::string& attempt_id) {
  if (recovery_only_) return VidNotSubmitted(Error("恢复中的 Quorvel 视频仅允许查询原任务"));
  Result<gen::Request> prepared = gen::PreparePluginRequest(request, route_);
  if (!prepared.ok()) return VidNotSubmitted(prepared.error());
  if (strings::TrimSpace(attempt_id).empty()) {
    return VidNotSubmitted(Error("Quorvel 视频缺少本次提交标识"));
  }
  // With a definition, the credential has to belong to the account the definition was read for. An
  // empty string names no expected account.
  const std::string expected = definition_ ? definition_->subject : "";
  Result<Credential> credential = CurrentCredential(ctx, config_.credentials.get(), expected);
  if (!credential.ok()) return VidNotSubmitted(credential.error());
  if (!definition_) return VidNotSubmitted(Error("Quorvel 模型声明不可用"));
  if (Error err = ValidateParams(definition_->entry, prepared->params,
                                 static_cast<int64_t>(prepared->reference_urls.size()))) {
    return VidNotSubmitted(err);
  }
  if (!definition_->entry.video) return VidNotSubmitted(VidNoVideoDeclaration());
  const VideoSpec spec = VideoSpecOf(definition_->entry);
  // Rewrites the prepared request in place and may upload videos, so it has to run before the
  // payload is built from that request.
  if (Error err = PrepareReferences(ctx, credential->subject_id, *prepared)) {
    return VidNotSubmitted(err);
  }
  Result<VideoPayload> payload = VideoRequestPayload(*prepared, spec);
  if (!payload.ok()) return VidNotSubmitted(payload.error());

  // A credential bound to an operation gives a key that depends on that operation, so another
  // attempt under it reuses the key. Otherwise the key follows the attempt id.
  const std::string key = !credential->operation_id.empty()
                              ? VidWebVideoKey(credential->operation_id)
                              : "videoreq_" + Digest(attempt_id);
  PLUVO_ASSIGN_OR_RETURN(VideoRecord receipt,
                         Call(ctx, credential->subject_id, "POST", "/videos", payload->body, key,
                              payload->upstream_model, ""));
  // Compares the receipt with its own id, since no id was known before. A failure here is not
  // marked as not submitted: the gateway answered with success, so a task may exist.
  if (!ValidVideoReceipt(receipt.id, payload->upstream_model, receipt)) {
    return Error("Quorvel 视频提交结果不确定：缺少完整回执，请核对原请求");
  }
  // Keeps what later calls need to prove they are about the same task. The account is stored as a
  // digest, so Subject can compare it without the id appearing in the state.
  VideoState state{.task_id = receipt.id,
                   .endpoint_id = endpoint_id_,
                   .subject_hash = Digest(credential->subject_id),
                   .route_id = route_.id,
                   .model = route_.model,
                   .upstream_model = payload->upstream_model,
                   .kind = "video",
                   .request_key = key};
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, json::MarshalChecked(state));
  return gen::TaskHandle{.id = receipt.id, .state = json::Raw(std::move(encoded))};
}

// Decodes a stored state and compares it with this provider, without any network call. Size,
// completeness, task id, endpoint, route, model, kind and key format all have to hold, and every
// failure gives the same error, so the caller does not learn which part differed.
Result<VideoState> VideoProvider::State(std::string_view task_id, const json::Raw& raw) const {
  const std::string& text = raw.text();
  VideoState state;
  if (text.empty() || static_cast<int64_t>(text.size()) > kMaxVideoStateBytes ||
      json::UnmarshalComplete(text, &state) || !ValidVideoTaskID(task_id)) {
    return VidStateMismatch();
  }
  bool ok = state.task_id == task_id && state.endpoint_id == endpoint_id_ &&
            state.route_id == route_.id && state.model == route_.model && state.kind == "video" &&
            ValidVideoUpstreamModel(state.upstream_model, route_) &&
            ValidDigest(state.subject_hash) && ValidVideoRequestKey(state.request_key);
  if (!ok) return VidStateMismatch();
  return state;
}

// Confirms that the signed-in account is the one that submitted the task and returns its id for
// the next call. No expected subject can be passed in, because the state holds just its digest.
Result<std::string> VideoProvider::Subject(const Context& ctx, const VideoState& state) const {
  PLUVO_ASSIGN_OR_RETURN(Credential credential,
                         CurrentCredential(ctx, config_.credentials.get(), ""));
  if (Digest(credential.subject_id) != state.subject_hash) {
    return Error("Quorvel 账号与原视频任务不一致，未继续查询或下载");
  }
  // A credential bound to an operation may reach just the task submitted under that operation. A
  // state whose key starts with "videoreq_" therefore fails here, while a credential without an
  // operation id skips the test.
  if (!credential.operation_id.empty() &&
      state.request_key != VidWebVideoKey(credential.operation_id)) {
    return Error("Quorvel 视频不属于当前 Web 生成操作");
  }
  return credential.subject_id;
}

// Sends one JSON request and decodes the record, for both submission and query. The main concern
// is what a failed POST means: mark wraps an error as not submitted when that is certain and
// leaves it alone otherwise. For a GET, mark changes nothing.
Result<VideoRecord> VideoProvider::Call(const Context& parent, std::string_view expected_subject,
                                        std::string_view method, std::string_view path,
                                        std::string_view body, std::string_view idempotency_key,
                                        std::string_view upstream_model,
                                        std::string_view expected_task) const {
  const bool post = method == "POST";
  auto mark = [post](const Error& err) -> Error { return post ? VidNotSubmitted(err) : err; };
  // One deadline covers the credential lookup and both possible rounds: at most 120 seconds for a
  // POST and 30 for a GET.
  auto [ctx, cancel] = WithTimeout(
      parent, VidCappedTimeout(config_.request_timeout, std::chrono::seconds(post ? 120 : 30)));
  VideoDeadline deadline{cancel};

  Result<Credential> credential =
      CurrentCredential(ctx, config_.credentials.get(), expected_subject);
  if (!credential.ok()) return mark(credential.error());

  // Runs at most twice, as the one path that continues requires attempt 0. Both rounds send the
  // same idempotency key.
  for (int attempt = 0;; ++attempt) {
    Result<URL> target = ParseURL(config_.base_url + std::string(path));
    if (!target.ok()) return mark(Error("Quorvel 视频请求无效"));
    httpclient::Request request{.method = std::string(method),
                                .url = config_.base_url + std::string(path),
                                .body = std::string(body)};
    request.max_response_bytes = 0;  // bounded below
    // A redirect is not followed, so the token and the body go to the configured address alone.
    request.follow_redirects = false;
    VidSetVideoHeaders(request, *credential);
    request.headers.Set("Accept", "application/json");
    request.headers.Set("Content-Type", "application/json");
    if (!idempotency_key.empty()) {
      request.headers.Set("Idempotency-Key", std::string(idempotency_key));
    }
    // Checked right before sending, so a call that was already cancelled can still be reported as
    // not submitted.
    if (Error err = ctx.Err()) return mark(err);

    int status = 0;
    bool over = false;
    std::string received;
    httpclient::StreamHandler handler{
        .on_head =
            [&](const httpclient::Response& head) {
              status = head.status;
              return Error();
            },
        .on_chunk =
            [&](std::string_view chunk) {
              // The size is tested before appending, so the buffer stays within the cap. Returning
              // the sentinel stops the stream.
              if (received.size() + chunk.size() > static_cast<size_t>(kMaxVideoRecordBytes)) {
                over = true;
                return ErrVideoReadCapped();
              }
              received.append(chunk);
              return Error();
            },
    };
    Result<httpclient::Response> sent = config_.client->Stream(ctx, request, handler);
    bool read_ok = sent.ok();
    // With no status received, the outcome of a POST is open and the error says so, unless the
    // transport itself reports that nothing was sent. Once a status is known, a broken or capped
    // body does not hide it, and the code below decides by status.
    if (!sent.ok() && !Is(sent.error(), ErrVideoReadCapped()) && status == 0) {
      if (Is(sent.error(), gen::ErrNotSubmitted())) return sent.error();
      return ErrResponseIncomplete();
    }
    std::optional<VideoRecord> record;
    if (read_ok && !over) record = VidDecodeVideoRecord(received);

    // A complete receipt proves that the task exists, so it is accepted before the status is
    // looked at. Otherwise an error status could make the caller submit again.
    if (post && record && ValidVideoReceipt(record->id, upstream_model, *record)) return *record;
    // A rejected token is replaced once. The fresh credential has to belong to the same account,
    // or the request could continue under another one. A second 401 falls through to the error
    // handling below.
    if (status == 401 && attempt == 0) {
      Result<Credential> fresh =
          config_.credentials->RefreshRejected(ctx, credential->access_token);
      if (!fresh.ok()) return mark(ErrSignInRequired());
      Result<Credential> valid = ValidateCredential(std::move(*fresh), expected_subject);
      if (!valid.ok()) return mark(valid.error());
      credential = std::move(valid);
      continue;
    }
    if (status == 200 || (post && (status == 201 || status == 202))) {
      if (!record) return Error("Quorvel 视频响应不完整或无效，请核对原任务");
      // A query names the task it expects, so the record is checked here. A POST record is
      // returned as it is, and SubmitChecked judges it.
      if (!post && !ValidVideoReceipt(expected_task, upstream_model, *record)) {
        return Error("Quorvel 视频查询回执与原任务不匹配");
      }
      return *record;
    }
    // An incomplete or overlong body is replaced by an empty one, so the error is then classified
    // by status alone.
    std::string error_body =
        read_ok && !over && received.size() <= kMaxErrorBodyBytes ? received : std::string();
    Error err = VideoError(status, error_body);
    // These statuses count as a refusal of the request itself, so no task was created. Others,
    // such as 409 or 500, leave open whether the gateway accepted it, and their errors stay
    // unmarked.
    const bool definite = status == 400 || status == 401 || status == 402 || status == 403 ||
                          status == 404 || status == 413 || status == 422 || status == 429;
    return definite ? mark(err) : err;
  }
}

// Opens one result of a finished task as a stream, after checking the account again. The artifact
// sink calls it through the closure made in Read. On success the returned reader owns both the
// body and the deadline.
Result<std::unique_ptr<gen::ByteStream>> VideoProvider::OpenContent(const Context& parent,
                                                                    std::string_view task_id,
                                                                    int index,
                                                                    const VideoState& state) const {
  // The limit of at most 600 seconds covers reading the body as well as opening it, which is why
  // the reader has to keep the context.
  auto [ctx, cancel] =
      WithTimeout(parent, VidCappedTimeout(config_.request_timeout, std::chrono::seconds(600)));
  VideoDeadline deadline{cancel};
  PLUVO_ASSIGN_OR_RETURN(std::string subject, Subject(ctx, state));
  PLUVO_ASSIGN_OR_RETURN(Credential credential,
                         CurrentCredential(ctx, config_.credentials.get(), subject));
  const std::string url = config_.base_url + "/videos/" + EscapeUnreserved(task_id) +
                          "/content?index=" + std::to_string(index);
  for (int attempt = 0;; ++attempt) {
    if (!ParseURL(url).ok()) return Error("Quorvel 视频内容请求无效");
    httpclient::Request request{.method = "GET", .url = url};
    request.max_response_bytes = 0;  // the artifact sink bounds what it stores
    request.follow_redirects = false;
    VidSetVideoHeaders(request, credential);
    request.headers.Set("Accept", "video/mp4");
    Result<protocols::httpstream::OpenedStream> opened =
        protocols::httpstream::OpenStream(ctx, *config_.client, std::move(request));
    if (!opened.ok()) return Error("Quorvel 视频内容连接失败");
    const int status = opened->head.status;
    // The refused body is closed before the single retry, and the new credential must belong to
    // the same account.
    if (status == 401 && attempt == 0) {
      (void)opened->body->Close();
      Result<Credential> fresh = config_.credentials->RefreshRejected(ctx, credential.access_token);
      if (!fresh.ok()) return ErrSignInRequired();
      PLUVO_ASSIGN_OR_RETURN(credential, ValidateCredential(std::move(*fresh), subject));
      continue;
    }
    if (status != 200) {
      std::string body = VidDrainSmall(*opened->body, kMaxErrorBodyBytes);
      return VideoError(status, body);
    }
    std::string type(strings::TrimSpace(opened->head.headers.Get("Content-Type")));
    // Drops parameters and case, so "Video/MP4; codecs=x" compares as "video/mp4".
    type = strings::ToLowerASCII(std::string(strings::TrimSpace(type.substr(0, type.find(';')))));
    // The generic binary type is tolerated because the first bytes are examined below.
    if (type != "video/mp4" && type != "application/octet-stream") {
      (void)opened->body->Close();
      return Error("Quorvel 视频内容类型无效");
    }
    std::string length(strings::TrimSpace(opened->head.headers.Get("Content-Length")));
    // Refuses an oversized video before its body is read, when the server declares a length. A
    // response without one goes on.
    if (!length.empty()) {
      std::optional<int64_t> declared = VidDecimalInteger(length);
      if (declared && *declared > kMaxVideoContentBytes) {
        (void)opened->body->Close();
        return Error("Quorvel 视频超过 200 MiB 暂存上限");
      }
    }
    std::string head;
    char buffer[12];
    // One read may return fewer bytes than asked for, for example 5 and then 7, so the loop
    // gathers 12 before the header is tested.
    while (head.size() < 12) {
      Result<size_t> n = opened->body->Read(buffer, 12 - head.size());
      if (!n.ok() || *n == 0) break;
      head.append(buffer, *n);
    }
    if (head.size() < 12 || head.substr(4, 4) != "ftyp") {
      (void)opened->body->Close();
      return Error("Quorvel 视频内容没有 MP4 文件头");
    }
    // The reader owns the deadline from here on.
    deadline.cancel = CancelFunc();
    // The 12 bytes already taken from the body go along as the head, so the consumer still sees
    // the video from its first byte.
    return std::unique_ptr<gen::ByteStream>(std::make_unique<VideoContentReader>(
        std::move(opened->body), std::move(head), ctx, cancel));
  }
}

Result<gen::TaskUpdate> VideoProvider::Poll(const Context& ctx, const gen::TaskHandle& handle) {
  return Read(ctx, handle, false);
}

Result<gen::TaskUpdate> VideoProvider::Observe(const Context& ctx, const gen::TaskHandle& handle) {
  return Read(ctx, handle, true);
}

// Shared by Poll and Observe. It checks the state, then the account, then fetches the record and
// maps its status. With observe set it stops after the mapping, so nothing is downloaded and the
// cost is not examined.
Result<gen::TaskUpdate> VideoProvider::Read(const Context& ctx, const gen::TaskHandle& handle,
                                            bool observe) {
  PLUVO_ASSIGN_OR_RETURN(VideoState state, State(handle.id, handle.state));
  PLUVO_ASSIGN_OR_RETURN(std::string subject, Subject(ctx, state));
  PLUVO_ASSIGN_OR_RETURN(VideoRecord record,
                         Call(ctx, subject, "GET", "/videos/" + EscapeUnreserved(handle.id), "", "",
                              state.upstream_model, handle.id));
  if (!ValidVideoReceipt(handle.id, state.upstream_model, record)) {
    return Error("Quorvel 返回了不匹配的视频任务");
  }
  gen::TaskUpdate update;
  if (record.status == "pending" || record.status == "running") {
    update.status = "running";
    // The video can be done while its billing is still open. The update then stays "running", and
    // the billing and generation statuses let the caller see why.
    if (record.billing_status == "awaiting_usage" ||
        record.billing_status == "needs_reconciliation") {
      update.billing_status = record.billing_status;
      if (record.generation_status == "completed") update.generation_status = "completed";
    }
  } else if (record.status == "completed") {
    update.status = "completed";
    update.progress = 1;
  } else if (record.status == "failed") {
    update.status = "failed";
  } else if (record.status == "cancelled") {
    // The gateway's spelling has two l's and the status used by this program has one.
    update.status = "canceled";
  } else {
    return Error("Quorvel 视频状态未知，请继续核对原任务");
  }
  if (record.error) {
    const ordered_json& error = record.error->get();
    // Null and an empty string count as no error. Anything else contradicts a running or completed
    // task, so the update is refused instead of reporting a success that carries an error.
    bool empty = error.is_null() || (error.is_string() && error.get<std::string>().empty());
    if (!empty && (update.status == "running" || update.status == "completed")) {
      return Error("Quorvel 视频状态不一致");
    }
  }
  gen::Response& result = update.result;
  result.id = handle.id;
  result.status = update.status;
  result.model = route_.model;
  result.metadata["provider_status"] = json::Value(ordered_json(record.status));
  result.metadata["upstream_model"] = json::Value(ordered_json(state.upstream_model));
  if (update.status == "failed") result.failure = VideoTaskFailure(record.error);
  // Cost, result count and sink are all checked before the first result is stored, so a bad record
  // does not leave some of its results behind.
  if (update.status == "completed" && !observe) {
    if (record.cost) {
      const ordered_json& cost = record.cost->get();
      if (!cost.is_number() || !std::isfinite(cost.get<double>()) || cost.get<double>() < 0) {
        return Error("Quorvel 视频用量无效");
      }
      result.metadata["credits"] = json::Value(cost);
    }
    if (record.result_count < 1 || record.result_count > kMaxVideoResults) {
      return Error("Quorvel 视频已结束，但结果数量无效");
    }
    if (!config_.artifacts) {
      return Errorf("Quorvel 视频已生成，结果暂存未完成：%w", Error("no artifact sink"));
    }
    // Results are stored in index order, and the first failure ends the call with an error, so a
    // completed update carries all of its assets or is not returned. The key is built from
    // endpoint, account digest, task and index, and is therefore the same on a repeated poll.
    for (size_t i = 0; i < record.result_count; ++i) {
      const int index = static_cast<int>(i);
      gen::ArtifactInput input{
          .key = "quorvel/videos/v1/" + state.endpoint_id + "/" + state.subject_hash + "/" +
                 handle.id + "/" + std::to_string(i),
          .kind = std::string(gen::kKindVideo),
          .mime_type = "video/mp4",
          .open = [this, id = handle.id, index, state](
                      const Context& open_ctx) { return OpenContent(open_ctx, id, index, state); },
      };
      Result<gen::Asset> asset = config_.artifacts(ctx, input);
      if (!asset.ok()) return Errorf("Quorvel 视频已生成，结果暂存未完成：%w", asset.error());
      result.assets.push_back(std::move(*asset));
    }
  }
  return update;
}

// Brings references into the form the payload needs. Local checks come first, then the gateway's
// declared abilities, then uploads, so a request that would be refused uploads nothing. The
// request is changed just at the end; an error leaves it as it was.
Error VideoProvider::PrepareReferences(const Context& ctx, std::string_view subject,
                                       gen::Request& request) const {
  if (!definition_ || !definition_->entry.video) {
    return Error("Quorvel 视频型号未声明参考素材协议");
  }
  const VideoSpec spec = VideoSpecOf(definition_->entry);
  PLUVO_TRY(ValidateVideoRequest(
      request.params, static_cast<int64_t>(request.reference_urls.size()), request.prompt, spec));
  PLUVO_ASSIGN_OR_RETURN(std::vector<VideoReference> references,
                         ParseVideoReferences(spec, request));
  if (references.empty()) return Error();
  PLUVO_TRY(CheckReferenceCapabilities(ctx, subject, request.model, references));
  std::vector<std::string> urls = request.reference_urls;
  std::vector<gen::ReferenceMetadata> metadata = request.reference_metadata;
  if (metadata.empty()) metadata.resize(references.size());
  for (size_t i = 0; i < references.size(); ++i) {
    const VideoReference& reference = references[i];
    // The kind is written down for each reference because the payload step parses them again. An
    // uploaded video is then a plain address, which without a declared kind would be taken for an
    // image.
    metadata[i].kind = reference.kind;
    urls[i] = reference.value;
    if (reference.kind == "video" && reference.inline_data) {
      std::string bytes;
      std::string_view payload(reference.value);
      // Skips the "data:...;base64," head up to and including the comma, leaving the base64 text
      // that ParseVideoReference already decoded once.
      payload.remove_prefix(payload.find(',') + 1);
      if (!chatinput::DecodeBase64(payload, &bytes)) return Error("Quorvel 视频参考数据无效");
      PLUVO_ASSIGN_OR_RETURN(
          urls[i], UploadReference(ctx, subject, request.model, reference.content_type, bytes));
    }
  }
  request.reference_urls = std::move(urls);
  request.reference_metadata = std::move(metadata);
  return Error();
}

// Asks the gateway which reference types it takes for this model, before anything is uploaded or
// submitted. An ability that is not declared counts as missing.
Error VideoProvider::CheckReferenceCapabilities(
    const Context& parent, std::string_view subject, std::string_view upstream_model,
    const std::vector<VideoReference>& references) const {
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(30));
  VideoDeadline deadline{cancel};
  Gateway gateway(config_);
  int status = 0;
  PLUVO_ASSIGN_OR_RETURN(Response answer,
                         gateway.Request(ctx, subject, "GET", "/videos/models", "", "", &status));
  Result<ordered_json> list = VidReadObject(answer.body);
  // Points into the parsed list, as entry does below, so the list has to stay alive until the
  // checks are done.
  const ordered_json* data = nullptr;
  if (answer.status == 200 && list.ok()) {
    auto it = list->find("data");
    if (it != list->end() && it->is_array()) data = &*it;
  }
  if (data == nullptr) return Error("Quorvel 视频参考能力无法确认");
  const ordered_json* entry = nullptr;
  for (const ordered_json& model : *data) {
    // An entry that is not an object before the match makes the whole answer unusable; entries
    // after the match are not looked at.
    if (!model.is_object()) return Error("Quorvel 视频参考能力无法确认");
    auto id = model.find("id");
    if (id != model.end() && id->is_string() && id->get<std::string>() == upstream_model) {
      entry = &model;
      break;
    }
  }
  if (entry == nullptr) return Error("当前 Quorvel 网关未声明此视频模型；尚未提交生成");
  bool data_urls = false;
  if (auto it = entry->find("supports_image_data_urls"); it != entry->end() && it->is_boolean()) {
    data_urls = it->get<bool>();
  }
  std::vector<std::string> types;
  if (auto it = entry->find("supported_reference_types"); it != entry->end() && it->is_array()) {
    for (const ordered_json& type : *it) {
      if (type.is_string()) types.push_back(type.get<std::string>());
    }
  }
  for (const VideoReference& reference : references) {
    bool ok = true;
    // Video and audio need their type in the list, whether inline or by address. Inline images
    // need the data URL flag, and an image given by address needs neither.
    if (reference.kind == "video" || reference.kind == "audio") {
      ok = VidContainsText(types, reference.kind);
    } else if (reference.inline_data) {
      ok = data_urls;
    }
    if (!ok) {
      return Error("当前 Quorvel 网关未声明所需参考素材类型支持，请先更新网关；尚未提交生成");
    }
  }
  return Error();
}

// Uploads one video in three steps: obtain a grant from the gateway, PUT the bytes to the signed
// address, and confirm. The address returned comes from the confirmation, not from the grant, and
// has its own expiry. The whole exchange has 300 seconds.
Result<std::string> VideoProvider::UploadReference(const Context& parent, std::string_view subject,
                                                   std::string_view upstream_model,
                                                   std::string_view mime_type,
                                                   const std::string& bytes) const {
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(300));
  VideoDeadline deadline{cancel};
  Gateway gateway(config_);
  const std::string size = std::to_string(bytes.size());
  ordered_json start = {{"model", upstream_model},
                        {"contentType", mime_type},
                        {"size", static_cast<int64_t>(bytes.size())}};
  PLUVO_ASSIGN_OR_RETURN(
      Response granted,
      gateway.Request(ctx, subject, "POST", "/videos/references/uploads", start.dump(), ""));
  // The flag starts with status and size and then collects type errors from the members read
  // below, so one test covers them all.
  bool ok = (granted.status == 200 || granted.status == 201) && granted.body.size() <= 32768;
  Result<ordered_json> grant = ok ? VidReadObject(granted.body) : Error("too large");
  if (!grant.ok()) return VidUploadGrantInvalid();
  const std::string upload_id = VidTextMember(*grant, "uploadId", &ok);
  const std::string upload_url = VidTextMember(*grant, "uploadUrl", &ok);
  const std::string expires = VidTextMember(*grant, "expiresAt", &ok);
  std::vector<std::pair<std::string, std::string>> headers;
  if (auto it = grant->find("headers"); it != grant->end() && !it->is_null()) {
    if (!it->is_object()) ok = false;
    for (auto h = it->begin(); ok && h != it->end(); ++h) {
      if (!h.value().is_string()) {
        ok = false;
        break;
      }
      headers.emplace_back(h.key(), h.value().get<std::string>());
    }
  }
  if (!ok || upload_id.empty() || upload_id.size() > 4096 || !ValidSignedReferenceURL(upload_url) ||
      !ValidReferenceExpiry(expires)) {
    return VidUploadGrantInvalid();
  }
  // The account is checked again after the round trip, so the bytes are not sent if the user has
  // changed in the meantime. The check is repeated before the final address is returned.
  PLUVO_TRY(CurrentCredential(ctx, config_.credentials.get(), subject).error());

  httpclient::Request put{.method = "PUT", .url = upload_url, .body = bytes};
  put.follow_redirects = false;
  put.max_response_bytes = 0;
  if (!ParseURL(upload_url).ok()) return Error("Quorvel 视频参考上传请求无效");
  // The grant may set just four headers. A line break in a value is refused because it would begin
  // another header line.
  for (const auto& [name, value] : headers) {
    const std::string lower = strings::ToLowerASCII(name);
    bool allowed = lower == "content-type" || lower == "content-length" ||
                   lower == "if-none-match" || lower == "x-oss-forbid-overwrite";
    if (!allowed || value.find_first_of("\r\n") != std::string::npos) {
      return Error("Quorvel 视频参考上传授权头无效");
    }
    // Each fixed header has one acceptable value. The length is compared as text, so for 1000
    // bytes "1000" matches and "01000" does not.
    if ((lower == "content-length" && value != size) ||
        (lower == "if-none-match" && value != "*") ||
        (lower == "x-oss-forbid-overwrite" && value != "true")) {
      return Error("Quorvel 视频参考上传授权头不匹配");
    }
    // The transport writes the exact length of the body itself.
    if (lower != "content-length") put.headers.Set(VidCanonicalGrantHeader(lower), value);
  }
  // The type sent has to equal the one the grant was requested for.
  if (put.headers.Get("Content-Type") != mime_type) {
    return Error("Quorvel 视频参考上传类型不匹配");
  }
  int status = 0;
  size_t discarded = 0;
  httpclient::StreamHandler handler{
      .on_head =
          [&](const httpclient::Response& head) {
            status = head.status;
            return Error();
          },
      .on_chunk =
          [&](std::string_view chunk) {
            // The answer's body is not needed, so its bytes are counted and dropped, and the
            // stream is stopped once more than 4096 have arrived.
            discarded += chunk.size();
            return discarded > 4096 ? ErrVideoReadCapped() : Error();
          },
  };
  // The signed address is a credential of its own: it is never put into an error or a log.
  Result<httpclient::Response> sent = config_.client->Stream(ctx, put, handler);
  // After a status has arrived, a stream error no longer matters. A 200 whose body ran over the
  // cap still counts as uploaded.
  if (!sent.ok() && status == 0) return Error("Quorvel 视频参考上传未完成，尚未提交生成");
  if (status < 200 || status > 299) return Error("Quorvel 视频参考上传失败，尚未提交生成");

  PLUVO_ASSIGN_OR_RETURN(
      Response confirmed,
      gateway.Request(ctx, subject, "POST",
                      "/videos/references/uploads/" + EscapeUnreserved(upload_id) + "/confirm",
                      ordered_json{{"model", upstream_model}}.dump(), ""));
  ok = (confirmed.status == 200 || confirmed.status == 201) && confirmed.body.size() <= 16384;
  Result<ordered_json> confirmation = ok ? VidReadObject(confirmed.body) : Error("too large");
  if (!confirmation.ok()) return Error("Quorvel 视频参考上传确认无效");
  const std::string url = VidTextMember(*confirmation, "url", &ok);
  const std::string url_expires = VidTextMember(*confirmation, "expiresAt", &ok);
  // The confirmed address takes the place of the inline video in the request body, so it has to
  // meet the same https, length and expiry rules as the upload address.
  if (!ok || !ValidSignedReferenceURL(url) || !ValidReferenceExpiry(url_expires)) {
    return Error("Quorvel 视频参考上传确认无效");
  }
  PLUVO_TRY(CurrentCredential(ctx, config_.credentials.get(), subject).error());
  return url;
}

// Rebuilds a provider from a stored task reference, so an earlier task can still be polled. It is
// returned just after State has matched the reference and Subject has matched the account, which
// means a wrong account is refused here and not at the first poll.
Result<std::shared_ptr<gen::AsyncProvider>> ResumeVideoProvider(const Context& ctx,
                                                                const Config& config,
                                                                const gen::TaskRef& ref) {
  // The artifact sink is required up front because a completed poll cannot deliver its results
  // without one.
  if (ref.plugin_id != kProviderID || ref.provider != kProviderID || ref.kind != gen::kKindVideo ||
      ref.state_version != 1 || !ref.target_id.empty() || !config.artifacts) {
    return VidResumeIdentity();
  }
  if ((ref.adapter != kKivraAdapter && ref.adapter != kZentrabolkAdapter) ||
      !VidIDPattern(ref.model) || !VidIDPattern(ref.route_id) ||
      !VidStartsWith(ref.route_id, "quorvel.")) {
    return VidResumeProtocol();
  }
  gen::ModelRoute route;
  route.id = ref.route_id;
  // ValidVideoUpstreamModel wants a well-formed version id on this route, and the model name has
  // already passed the same pattern above.
  route.version_id = ref.model;
  route.model = ref.model;
  route.adapter = ref.adapter;
  route.kind = std::string(gen::kKindVideo);
  route.provider = kProviderID;
  route.async = true;
  // The endpoint id is a digest of this normalised base URL, so State refuses a task that was
  // submitted to a different endpoint.
  PLUVO_ASSIGN_OR_RETURN(std::string base, APIBaseURL(config.base_url));
  Config rebuilt = config;
  rebuilt.base_url = std::move(base);
  auto provider = std::make_shared<VideoProvider>(std::move(rebuilt), std::move(route),
                                                  std::nullopt, /*recovery_only=*/true);
  PLUVO_ASSIGN_OR_RETURN(VideoState state, provider->State(ref.provider_task_id, ref.state));
  PLUVO_TRY(provider->Subject(ctx, state).error());
  return std::shared_ptr<gen::AsyncProvider>(provider);
}

}  // namespace pluvo::providers::quorvel
