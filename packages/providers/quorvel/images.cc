/*
 * Makes images through the gateway with one POST per picture and, when an answer is lost or still
 * pending, reads the gateway's record of that request instead of sending it again. Generate checks
 * parameters and references, encodes a single body and lets GenerateImageSequence call
 * GenerateImages for each slot in turn. Immediate and recovered answers both pass through
 * ImagesResult, which checks the id, the assets and the batch receipt. The request key ties the
 * steps together: the operation id, the lookup path and the id that Get resumes from all contain
 * or derive from it.
 */
#include "packages/providers/quorvel/images.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "packages/base/content_sniff.h"
#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/base/utf8.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/failures.h"
#include "packages/generationengine/prepare.h"
#include "packages/generationengine/progress.h"
#include "packages/providers/protocols/chatinput/chatinput.h"
#include "packages/providers/quorvel/image_header.h"
#include "packages/providers/quorvel/validation.h"

namespace pluvo::providers::quorvel {
namespace {

namespace gen = generationengine;
namespace chatinput = ::pluvo::providers::protocols::chatinput;
using ordered_json = nlohmann::ordered_json;

// Bounds a single lookup in RecoverImages, so that one hanging read can't use up the whole
// recovery window.
constexpr auto kRecoveryAttemptTimeout = std::chrono::seconds(30);
// Credits are summed as doubles, and 0.1 + 0.2 is not exactly 0.3, so the receipt's total is
// compared with the usage within this margin.
constexpr double kCreditTolerance = 0.000001;

Error InvalidBatch() { return Error("Quorvel 返回了无效的图片批量回执"); }
Error MismatchedResult() { return Error("Quorvel 返回了无效或不匹配的图片结果"); }
Error InvalidFailureReceipt() { return Error("Quorvel 返回了无效的图片失败回执"); }
Error MismatchedOperation() { return Error("Quorvel 返回了不匹配的图片操作"); }
// RecoverImages returns this when a lookup gives an answer that more waiting is not expected to
// change, and RecoveryStopped when its time runs out. Neither is an HTTPError, so
// DefiniteImageError leaves the outcome open and a sequence that already holds pictures is marked
// pending.
Error NotRetrievable() { return Error("Quorvel 原结果不可回取或已过期，请核对原请求；未重新生成"); }
Error RecoveryStopped() { return Error("Quorvel 图片结果回取已停止；请核对原请求，未重新生成"); }
Error NoCompiledModel() { return Error("Quorvel 模型声明不可用"); }

// A member of a gateway object, its key matched without regard to case (an exact match
// wins); null when absent.
const ordered_json* ImgMember(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  // The scan follows the order of the document, so among several keys that differ from the wanted
  // one just in case, the first wins. The returned pointer points into the object and lives no
  // longer than it.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (strings::EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Typed reads of optional members: absent or null leaves the default; a value of another
// type marks the whole record undecodable.
struct ImgReader {
  // Held by reference, so the parsed document must outlive the reader. The bad flag is sticky:
  // callers read all the fields they need and test it once before they trust any of the values.
  const ordered_json& object;
  bool bad = false;

  // Null counts as absent here. An exact key holding null still wins over a differently cased key
  // with a value, so that member reads as absent.
  const ordered_json* Present(std::string_view key) {
    const ordered_json* value = ImgMember(object, key);
    return value == nullptr || value->is_null() ? nullptr : value;
  }
  // An absent member and an empty string both come back as "", so callers that require a value
  // must test for emptiness themselves.
  std::string Text(std::string_view key) {
    const ordered_json* value = Present(key);
    if (value == nullptr) return "";
    if (!value->is_string()) {
      bad = true;
      return "";
    }
    return value->get<std::string>();
  }
  int64_t Integer(std::string_view key) {
    const ordered_json* value = Present(key);
    if (value == nullptr) return 0;
    if (value->is_number_integer()) return value->get<int64_t>();
    if (value->is_number_unsigned() && value->get<uint64_t>() <= INT64_MAX) {
      return static_cast<int64_t>(value->get<uint64_t>());
    }
    bad = true;
    return 0;
  }
  // The optional keeps "no number" apart from 0. ApplyImageBatch relies on that: a completed item
  // may cost 0 credits, but one without credits makes the receipt invalid.
  std::optional<double> Number(std::string_view key) {
    const ordered_json* value = Present(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number()) {
      bad = true;
      return std::nullopt;
    }
    return value->get<double>();
  }
};

std::string FirstBytesHex(std::string_view bytes, size_t n) {
  return crypto::HexEncode(bytes.substr(0, n));
}

bool InStatusList(int status, std::initializer_list<int> list) {
  for (int s : list) {
    if (s == status) return true;
  }
  return false;
}

// The words a user should see for err.
std::string ImgUserMessage(const Error& err) {
  if (const gen::HTTPError* http = As<gen::HTTPError>(err)) return http->message;
  return err.Message();
}

// Absent or non-numeric metadata counts as 0, which lets the sequence add up answers whose credits
// were moved away to confirmed_credits.
double MetaNumber(const gen::Params& metadata, const std::string& key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->second.get().is_number()) return 0;
  return it->second.get().get<double>();
}

json::Value ImgNum(double v) { return json::Value(ordered_json(v)); }
json::Value ImgInt(int64_t v) { return json::Value(ordered_json(v)); }
json::Value ImgFlag(bool v) { return json::Value(ordered_json(v)); }
json::Value ImgText(std::string v) { return json::Value(ordered_json(std::move(v))); }
json::Value ImgTexts(std::vector<std::string> v) { return json::Value(ordered_json(std::move(v))); }

// Moves the credits charged so far to confirmed_credits.
void MoveCreditsToConfirmed(gen::Params& metadata) {
  auto it = metadata.find("credits");
  if (it == metadata.end()) return;
  metadata["confirmed_credits"] = it->second;
  metadata.erase("credits");
}

// The error's outcome is known: nothing of the request was charged or produced.
bool DefiniteImageError(const Error& err) {
  if (Is(err, ErrSignInRequired()) || Is(err, gen::ErrNotSubmitted())) return true;
  if (const gen::HTTPError* http = As<gen::HTTPError>(err)) {
    // 408 and 499 stand for a request that timed out or was dropped by the client, so the work may
    // still have been done. They stay open, as do 5xx answers and errors that carry no HTTP
    // status.
    return http->status_code >= 400 && http->status_code <= 499 && http->status_code != 408 &&
           http->status_code != 499;
  }
  return false;
}

// Takes the number of successes from result.assets, so pictures to be kept must be appended before
// the call. It replaces any failure messages already there.
void StopMetadata(gen::Response& result, int count, int failed, std::string message) {
  result.metadata["partial_success"] = ImgFlag(true);
  result.metadata["requested_image_count"] = ImgInt(count);
  result.metadata["successful_image_count"] = ImgInt(static_cast<int64_t>(result.assets.size()));
  result.metadata["failed_image_count"] = ImgInt(failed);
  result.metadata["failure_messages"] = ImgTexts({std::move(message)});
}

// Has to run after StopMetadata, which would otherwise overwrite the pending message with its own.
// The credits summed so far belong to earlier, settled pictures and so become the confirmed part.
void PendingStop(gen::Response& result) {
  result.metadata["unconfirmed_image_count"] = ImgInt(1);
  result.metadata["settlement_status"] = ImgText("pending");
  MoveCreditsToConfirmed(result.metadata);
  result.metadata["failure_messages"] = ImgTexts({kImagesPendingMessage});
}

bool ValidHTTPImageURL(std::string_view raw) {
  if (raw.size() > 8192) return false;
  Result<URL> parsed = ParseURL(raw);
  if (!parsed.ok()) return false;
  // The search for '#' in the raw text also catches an address that ends in a bare '#', whose
  // parsed fragment is empty. Addresses with user information are refused as well.
  return (parsed->scheme == "https" || parsed->scheme == "http") && !parsed->host.empty() &&
         !parsed->user.has_value() && parsed->fragment.empty() &&
         raw.find('#') == std::string_view::npos;
}

// Builds the response from the data and usage members alone; ImagesResult has already matched the
// id and the model. One bad item rejects the whole answer, so no partly read list of assets gets
// out.
Result<gen::Response> ImageResultOf(const std::string& id, const std::string& model,
                                    const ordered_json* items, const ordered_json* usage) {
  const size_t count = items == nullptr ? 0 : items->size();
  if (count < 1 || count > static_cast<size_t>(kMaxImagesPerAnswer)) {
    return Error("Quorvel 未返回有效图片");
  }
  static const ordered_json kEmpty = ordered_json::object();
  ImgReader u{usage == nullptr ? kEmpty : *usage};
  const int64_t prompt = u.Integer("prompt_tokens");
  const int64_t completion = u.Integer("completion_tokens");
  const int64_t total = u.Integer("total_tokens");
  const double cost = u.Number("cost").value_or(0);
  const double credits = u.Number("credits").value_or(0);
  if (u.bad) return MismatchedResult();
  // The finite tests are needed besides the sign tests, because NaN compares false with "< 0" and
  // would otherwise pass into the totals.
  if (prompt < 0 || completion < 0 || total < 0 || !std::isfinite(cost) || cost < 0 ||
      !std::isfinite(credits) || credits < 0) {
    return Error("Quorvel 返回了无效用量");
  }
  gen::Response result{.id = id, .status = "completed", .model = model};
  result.usage = {.input_tokens = prompt, .output_tokens = completion, .total_tokens = total};
  result.metadata["cost"] = ImgNum(cost);
  result.metadata["credits"] = ImgNum(credits);
  for (const ordered_json& item : *items) {
    if (!item.is_object()) return MismatchedResult();
    ImgReader r{item};
    const std::string url = r.Text("url");
    const std::string b64 = r.Text("b64_json");
    const std::string media_type = r.Text("media_type");
    const std::string revised = r.Text("revised_prompt");
    if (r.bad) return MismatchedResult();
    gen::Asset asset{.kind = "image"};
    // An item must name one source. With both given the answer is refused here; with neither, the
    // empty url reaches ValidHTTPImageURL below and fails there.
    if (!url.empty() && !b64.empty()) return Error("Quorvel 图片结果存在冲突");
    if (strings::HasPrefix(url, "data:")) {
      PLUVO_ASSIGN_OR_RETURN(InlineImageData inline_image, InlineImage(url));
      asset.base64 = std::move(inline_image.base64);
      asset.mime_type = std::move(inline_image.mime_type);
    } else if (!b64.empty()) {
      // The type found in the bytes is stored, not the declared one, while the base64 text is kept
      // as it came. The decoded bytes serve just for the check.
      PLUVO_ASSIGN_OR_RETURN(asset.mime_type, ImageBytes(b64, media_type));
      asset.base64 = b64;
    } else {
      if (!ValidHTTPImageURL(url)) return Error("Quorvel 图片地址无效");
      asset.url = url;
    }
    if (!revised.empty()) asset.metadata["revised_prompt"] = ImgText(revised);
    result.assets.push_back(std::move(asset));
  }
  return result;
}

// Whether a request id may stand in a receipt: at most 256 bytes, no blank at either end,
// no control character.
bool ValidBatchRequestID(std::string_view id) {
  // The empty id passes this function; ApplyImageBatch decides by status which items may go
  // without one.
  if (id.size() > 256) return false;
  if (strings::TrimSpace(id).size() != id.size()) return false;
  std::string_view rest = id;
  while (!rest.empty()) {
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(rest, &rune);
    // A decode that consumes nothing would leave rest unchanged and loop forever, so it ends the
    // check as invalid.
    if (n == 0) return false;
    // Control characters are looked for in decoded code points, not in bytes: the UTF-8 form of 一
    // is E4 B8 80, and its last byte would wrongly match the range from 0x7F to 0x9F.
    if (rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F)) return false;
    rest.remove_prefix(n);
  }
  return true;
}

// The batch receipt in the declared form, as the result keeps it.
struct BatchItem {
  int64_t index = 0;
  std::string request_id;
  std::string status;
  std::optional<double> credits;
  std::optional<std::vector<int64_t>> data_indices;
};

// True means readable, not present: absent or null leaves out unset, while an empty array sets it
// to an empty list. It is assigned after the whole array has been read, so a bad element leaves it
// untouched.
bool ReadIndices(const ordered_json* value, std::optional<std::vector<int64_t>>* out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_array()) return false;
  std::vector<int64_t> indices;
  for (const ordered_json& v : *value) {
    if (!v.is_number_integer() && !v.is_number_unsigned()) return false;
    indices.push_back(v.get<int64_t>());
  }
  *out = std::move(indices);
  return true;
}

}  // namespace

// The zero byte keeps the two parts apart: subject "ab" with key "c" would otherwise hash like "a"
// with "bc". Sixteen bytes of the digest give 32 hex digits after the prefix. The gateway must
// report the same id, since ValidatePending and ImagesResult compare it, so the recipe can't
// change on one side alone.
std::string OperationID(std::string_view subject, std::string_view key) {
  std::string joined(subject);
  joined.push_back('\0');
  joined.append(key);
  return "imggen_" + FirstBytesHex(crypto::Sha256(joined), 16);
}

// Decodes the text, finds the type from the leading bytes and returns that type. An empty declared
// type accepts whichever of the four formats is found; a non-empty one has to agree, so JPEG bytes
// declared as image/png are refused.
Result<std::string> ImageBytes(std::string_view base64, std::string_view declared_type) {
  // Tested on the encoded length, before decoding allocates anything for an oversized answer.
  if (static_cast<int64_t>(base64.size()) > kMaxImageBase64Bytes) {
    return Error("Quorvel 图片超过大小限制");
  }
  std::string bytes;
  if (!chatinput::DecodeBase64(base64, &bytes) || bytes.empty()) {
    return Error("Quorvel 图片编码无效");
  }
  const std::string sniffed = SniffContentType(std::string_view(bytes).substr(0, kSniffLength));
  std::string declared(declared_type);
  // The sniffed type is compared with "image/jpeg", so the common alias is mapped to it first.
  if (declared == "image/jpg") declared = "image/jpeg";
  const bool accepted = sniffed == "image/png" || sniffed == "image/jpeg" ||
                        sniffed == "image/webp" || sniffed == "image/gif";
  if (!accepted || (!declared.empty() && declared != sniffed)) {
    return Error("Quorvel 图片字节与类型不符");
  }
  return sniffed;
}

// Expects the caller to have tested for the "data:" prefix, as ImageResultOf and ImageReference
// both do, because a missing prefix is not noticed here. The returned payload is the original
// base64 text, paired with the type found in its bytes.
Result<InlineImageData> InlineImage(std::string_view data_uri) {
  const size_t comma = data_uri.find(',');
  if (comma == std::string_view::npos ||
      !strings::HasSuffix(data_uri.substr(0, comma), ";base64")) {
    return Error("Quorvel 图片 data URI 无效");
  }
  // For "data:image/png;base64,AAAA" the header ends at the first comma and leaves "image/png". A
  // further parameter, as in "image/png;name=x", stays in the type and fails the comparison below.
  std::string_view type =
      strings::TrimSuffix(strings::TrimPrefix(data_uri.substr(0, comma), "data:"), ";base64");
  if (type != "image/png" && type != "image/jpeg" && type != "image/jpg" && type != "image/webp" &&
      type != "image/gif") {
    return Error("Quorvel 图片 data URI 类型无效");
  }
  std::string_view payload = data_uri.substr(comma + 1);
  PLUVO_ASSIGN_OR_RETURN(std::string sniffed, ImageBytes(payload, type));
  return InlineImageData{.mime_type = std::move(sniffed), .base64 = std::string(payload)};
}

// An empty Error means that the receipt belongs to this request and waiting may go on. The id and
// the polling path must both match, so a record of another request can't start or prolong a
// recovery.
Error ValidatePending(std::string_view body, std::string_view operation_id, std::string_view key) {
  Result<json::Value> parsed = json::Parse(body);
  if (!parsed.ok() || !parsed->get().is_object()) return MismatchedOperation();
  ImgReader r{parsed->get()};
  const std::string id = r.Text("id");
  const std::string status = r.Text("status");
  const std::string polling = r.Text("polling_url");
  const std::string submission = r.Text("submission_status");
  if (r.bad || id != operation_id || status != "pending" ||
      polling != "/api/v1/images/results/" + std::string(key)) {
    return MismatchedOperation();
  }
  // The gateway itself doesn't know the outcome here, so this ends the wait with an error that
  // asks the user to check the request.
  if (submission == "unknown") {
    return Error("Quorvel 图片请求的结果和费用仍待确认，请核对原请求；未重新生成");
  }
  return Error();
}

// Checks the receipt against the assets and credits that ImageResultOf put into result, so it must
// run after that. Request ids are written to assets while the items are still being checked; on an
// error the result is half marked and has to be dropped, as ImagesResult does.
Error ApplyImageBatch(gen::Response& result, const json::Value& batch, int expected_count) {
  const ordered_json& receipt = batch.get();
  if (!receipt.is_object()) return InvalidBatch();
  ImgReader r{receipt};
  const int64_t requested = r.Integer("requested_count");
  const int64_t completed_count = r.Integer("completed_count");
  const int64_t output_count = r.Integer("output_count");
  const std::string settlement = r.Text("settlement_status");
  const ordered_json* items_json = r.Present("items");
  if (r.bad || (items_json != nullptr && !items_json->is_array())) return InvalidBatch();
  std::vector<BatchItem> items;
  if (items_json != nullptr) {
    for (const ordered_json& item_json : *items_json) {
      if (!item_json.is_object()) return InvalidBatch();
      ImgReader ir{item_json};
      BatchItem item{.index = ir.Integer("index"),
                     .request_id = ir.Text("request_id"),
                     .status = ir.Text("status"),
                     .credits = ir.Number("credits")};
      if (ir.bad || !ReadIndices(ir.Present("data_indices"), &item.data_indices)) {
        return InvalidBatch();
      }
      items.push_back(std::move(item));
    }
  }
  const int64_t images = static_cast<int64_t>(result.assets.size());
  // The receipt has to describe the request that was sent: one item for each requested image, and
  // as many outputs as the answer has assets.
  if (requested != expected_count || requested < 1 || requested > kMaxImagesPerAnswer ||
      static_cast<int64_t>(items.size()) != requested || output_count != images ||
      (settlement != "settled" && settlement != "pending")) {
    return InvalidBatch();
  }

  int64_t completed = 0;
  int64_t unconfirmed = 0;
  double completed_credits = 0;
  // Items must form a run of completed ones, then at most one failed or unknown, then not_started
  // ones. Completed, failed, not_started is valid; completed, not_started is not, because nothing
  // explains the stop.
  bool seen_incomplete = false;
  std::set<std::string> ids;
  std::set<int64_t> named;
  for (size_t i = 0; i < items.size(); ++i) {
    const BatchItem& item = items[i];
    if (item.index != static_cast<int64_t>(i) || !ValidBatchRequestID(item.request_id)) {
      return InvalidBatch();
    }
    // Empty ids are left out of the duplicate test, since several not_started items may have none.
    if (!item.request_id.empty() && !ids.insert(item.request_id).second) return InvalidBatch();
    if (item.credits && (!std::isfinite(*item.credits) || *item.credits < 0)) {
      return InvalidBatch();
    }
    const bool has_indices = item.data_indices.has_value() && !item.data_indices->empty();
    if (item.status == "completed") {
      if (seen_incomplete || item.request_id.empty() || !has_indices || !item.credits) {
        return InvalidBatch();
      }
      ++completed;
      completed_credits += *item.credits;
    } else if (item.status == "failed") {
      if (seen_incomplete || item.request_id.empty() || item.credits || has_indices) {
        return InvalidBatch();
      }
      seen_incomplete = true;
    } else if (item.status == "unknown") {
      // An unknown item may still name assets that arrived, but no credits, as its charge isn't
      // settled. A second one would fail on seen_incomplete, so unconfirmed ends as 0 or 1.
      if (seen_incomplete || item.request_id.empty() || item.credits) return InvalidBatch();
      seen_incomplete = true;
      ++unconfirmed;
    } else if (item.status == "not_started") {
      if (!seen_incomplete || has_indices || item.credits) return InvalidBatch();
    } else {
      return InvalidBatch();
    }
    if (item.data_indices) {
      for (int64_t position : *item.data_indices) {
        // The insert fails when two items claim the same asset. Together with the size test after
        // the loop this gives each asset exactly one owner: for three images, [0, 1] and [2] pass,
        // while [0, 1] and [1] fail here.
        if (position < 0 || position >= images || !named.insert(position).second) {
          return InvalidBatch();
        }
        gen::Asset& asset = result.assets[static_cast<size_t>(position)];
        asset.metadata["request_id"] = ImgText(item.request_id);
        asset.metadata["batch_index"] = ImgInt(item.index);
      }
    }
  }
  // An unknown item requires a pending settlement, though a pending one may come without it. The
  // credit comparison reads "credits", so it has to precede MoveCreditsToConfirmed.
  if (completed_count != completed || static_cast<int64_t>(named.size()) != images ||
      (unconfirmed > 0 && settlement != "pending") ||
      std::fabs(completed_credits - MetaNumber(result.metadata, "credits")) > kCreditTolerance) {
    return InvalidBatch();
  }

  // Rebuilt from the checked values, so the stored receipt has fixed key names whatever case the
  // gateway used, and fields not read above are dropped.
  ordered_json kept = {{"requested_count", requested},
                       {"completed_count", completed_count},
                       {"output_count", output_count},
                       {"settlement_status", settlement},
                       {"items", ordered_json::array()}};
  for (const BatchItem& item : items) {
    ordered_json one = {
        {"index", item.index}, {"request_id", item.request_id}, {"status", item.status}};
    if (item.credits) one["credits"] = *item.credits;
    if (item.data_indices) one["data_indices"] = *item.data_indices;
    kept["items"].push_back(std::move(one));
  }
  result.metadata["batch"] = json::Value(std::move(kept));
  result.metadata["settlement_status"] = ImgText(settlement);
  result.metadata["requested_image_count"] = ImgInt(requested);
  result.metadata["successful_image_count"] = ImgInt(images);
  if (settlement == "pending") MoveCreditsToConfirmed(result.metadata);
  // Failed here means not completed: for completed, completed, unknown, not_started, the counts
  // are 2 failed and 1 unconfirmed out of 4. The pending message then replaces the general one.
  if (completed < requested) {
    result.metadata["partial_success"] = ImgFlag(true);
    result.metadata["failed_image_count"] = ImgInt(requested - completed);
    result.metadata["failure_messages"] =
        ImgTexts({"部分图片未完成，已保留生成结果；未自动重新生成。"});
    if (unconfirmed > 0) {
      result.metadata["unconfirmed_image_count"] = ImgInt(unconfirmed);
      result.metadata["failure_messages"] = ImgTexts({kImagesPendingMessage});
    }
  }
  return Error();
}

// Turns the JSON of a finished request into a response or an error. GenerateImages calls it on a
// direct answer and RecoverImages on a looked-up one, so both meet the same checks. An empty model
// is tolerated, but a missing or different id is not.
Result<gen::Response> ImagesResult(std::string_view body, std::string_view upstream_model,
                                   std::string_view operation_id, int expected_count) {
  Result<json::Value> parsed = json::Parse(body);
  if (!parsed.ok() || !parsed->get().is_object()) return MismatchedResult();
  const ordered_json& answer = parsed->get();
  ImgReader r{answer};
  const std::string id = r.Text("id");
  const std::string model = r.Text("model");
  const std::string status = r.Text("status");
  const int64_t created = r.Integer("created");
  const ordered_json* data = r.Present("data");
  const ordered_json* usage = r.Present("usage");
  const ordered_json* batch = r.Present("batch");
  const ordered_json* error = r.Present("error");
  if (r.bad || (data != nullptr && !data->is_array()) ||
      (usage != nullptr && !usage->is_object()) || id != operation_id ||
      (!model.empty() && model != upstream_model)) {
    return MismatchedResult();
  }

  if (status == "failed") {
    // A failure must carry an error object and no images; an empty data array is still accepted.
    if (error == nullptr || !error->is_object() || (data != nullptr && !data->empty())) {
      return InvalidFailureReceipt();
    }
    ImgReader fr{*error};
    const int64_t failure_status = fr.Integer("status");
    const std::string code = fr.Text("code");
    if (fr.bad || failure_status < 400 || failure_status > 599) return InvalidFailureReceipt();
    // Being a plain Error, this counts as an open outcome in DefiniteImageError, although the
    // status is in the 4xx range.
    if (code == "image_result_expired" && failure_status == 410) {
      return Error("Quorvel 图片结果已过期，请核对原请求；未重新生成");
    }
    if (code == "image_upstream_rejected" && failure_status == 451) {
      // Built as an HTTPError so that DefiniteImageError sees the 451 and counts the outcome as
      // known: a sequence with earlier pictures then stops without being marked pending.
      return gen::ToError(gen::HTTPError{
          .provider = kProviderID,
          .status_code = 451,
          .code = "image_upstream_rejected",
          .reason = std::string(gen::kReasonProviderError),
          .message = "图片渠道未返回图片，请核对原请求；未自动重新生成",
          .retryable = false,
      });
    }
    return ProviderError(static_cast<int>(failure_status), error->dump());
  }
  // An absent status is read as completed, provided that no error is given. Null members count as
  // absent, so "error": null doesn't spoil a good answer.
  if ((status.empty() || status == "completed") && error == nullptr) {
    PLUVO_ASSIGN_OR_RETURN(gen::Response result,
                           ImageResultOf(id, std::string(upstream_model), data, usage));
    result.metadata["created"] = ImgInt(created);
    if (batch != nullptr) PLUVO_TRY(ApplyImageBatch(result, json::Value(*batch), expected_count));
    return result;
  }
  return Error("Quorvel 返回了无效的图片结果状态");
}

// Runs the slots one after another and merges their answers. An error reaches the caller as an
// error while no picture has arrived; after that it ends the loop and the result is returned as a
// partial success.
Result<gen::Response> GenerateImageSequence(const Context& ctx, std::string_view model, int count,
                                            const OneImage& one) {
  gen::Response result{.status = "completed", .model = std::string(model)};
  result.metadata["requested_image_count"] = ImgInt(count);
  std::vector<std::string> request_ids;
  double cost = 0;
  double credits = 0;
  for (int i = 0; i < count; ++i) {
    if (Error err = ctx.Err()) {
      if (result.assets.empty()) return err;
      // Slot i has not been sent yet, so it counts among the missing ones: with count 4 and i = 1,
      // three are reported as failed.
      StopMetadata(result, count, count - i, "生成已停止，已保留收到的图片，未提交剩余请求。");
      break;
    }
    // The slot number travels in the context; GenerateImages mixes it into the key of a web
    // operation, so each picture has its own gateway record.
    Result<gen::Response> answer = one(WithRequestSlot(ctx, i));
    if (!answer.ok()) {
      if (result.assets.empty()) return answer.error();
      StopMetadata(result, count, count - i, ImgUserMessage(answer.error()));
      // After a lost or unclear answer this slot may still have been charged, so the result is
      // marked pending and no further slot is sent.
      if (!DefiniteImageError(answer.error())) PendingStop(result);
      break;
    }
    if (result.id.empty()) result.id = answer->id;
    request_ids.push_back(answer->id);
    result.metadata["request_ids"] = ImgTexts(request_ids);
    for (gen::Asset& asset : answer->assets) {
      // A request id that ApplyImageBatch took from the receipt is kept. The batch index is
      // replaced, because in a receipt for one image it is 0 whatever the slot.
      if (asset.metadata.count("request_id") == 0)
        asset.metadata["request_id"] = ImgText(answer->id);
      asset.metadata["batch_index"] = ImgInt(i);
      result.assets.push_back(std::move(asset));
    }
    result.usage.input_tokens += answer->usage.input_tokens;
    result.usage.output_tokens += answer->usage.output_tokens;
    result.usage.total_tokens += answer->usage.total_tokens;
    cost += MetaNumber(answer->metadata, "cost");
    credits += MetaNumber(answer->metadata, "credits");
    result.metadata["cost"] = ImgNum(cost);
    result.metadata["credits"] = ImgNum(credits);

    auto settlement = answer->metadata.find("settlement_status");
    // The answer's pictures are already merged, but its settlement is open, so no more requests
    // follow.
    if (settlement != answer->metadata.end() && settlement->second.get() == "pending") {
      StopMetadata(result, count, count - i, kImagesPendingMessage);
      result.metadata["unconfirmed_image_count"] = ImgInt(1);
      result.metadata["settlement_status"] = ImgText("pending");
      MoveCreditsToConfirmed(result.metadata);
      // ApplyImageBatch has moved this answer's credits to confirmed_credits, so the sum above
      // counted them as 0. If earlier slots cost 6 and this one confirmed 2, the total becomes 6 +
      // 2 = 8.
      result.metadata["confirmed_credits"] =
          ImgNum(MetaNumber(result.metadata, "confirmed_credits") +
                 MetaNumber(answer->metadata, "confirmed_credits"));
      auto batch = answer->metadata.find("batch");
      if (batch != answer->metadata.end()) result.metadata["unconfirmed_batch"] = batch->second;
      break;
    }
    // Reported after each settled slot with everything gathered so far. If the report fails, the
    // loop stops before paying for pictures whose progress couldn't be recorded; slot i itself
    // succeeded, hence i + 1 below.
    if (Error err =
            gen::ReportProgress(ctx, {.response = result,
                                      .completed = static_cast<int64_t>(result.assets.size()),
                                      .total = count})) {
      StopMetadata(result, count, count - (i + 1),
                   "图片保存进度未完成，已停止后续生成；请核对已有结果后再操作。");
      break;
    }
  }
  result.metadata["request_ids"] = ImgTexts(request_ids);
  return result;
}

// gateway_ is built from the config_ member, after the defaults are filled in, so config_ must
// stay declared before gateway_ in the class.
ImageProvider::ImageProvider(Config config, gen::ModelRoute route,
                             std::optional<RemoteModel> definition)
    : config_(WithDefaults(std::move(config))),
      route_(route.Clone()),
      definition_(std::move(definition)),
      gateway_(config_) {}

namespace {

// The id under which a run waiting for the gateway's record of one image request is taken
// up again: the request's key, for whom, and the model and count its answer is read with.
struct ImageResume {
  // Missing fields keep defaults that Get refuses: version 0, an empty key and count 0.
  int64_t version = 0;
  std::string key;
  std::string subject;
  std::string model;
  int64_t count = 0;

  // These names are the stored form of the id. Renaming "v", "key" or "count" would make Get turn
  // away runs that were reported before the change.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("v", &ImageResume::version), json::Field("key", &ImageResume::key),
      json::Field("subject", &ImageResume::subject), json::Field("model", &ImageResume::model),
      json::Field("count", &ImageResume::count));
};

}  // namespace

Result<gen::Response> ImageProvider::Get(const Context& ctx, const std::string& id) {
  ImageResume resume;
  const bool read = !json::UnmarshalComplete(id, &resume);
  // These are the two prefixes that GenerateImages gives its keys, so an id of another kind is
  // turned away before any lookup.
  const bool keyed =
      strings::HasPrefix(resume.key, "imgreq_") || strings::HasPrefix(resume.key, "webimg_");
  if (!read || resume.version != 1 || !keyed || resume.key.size() > 128 || resume.count < 1 ||
      resume.count > 16) {
    return Error("Quorvel 图片仅支持当前请求内的短期结果回取；无持久远端任务");
  }
  // Only the gateway's record is read again: the request itself is never sent twice.
  return RecoverImages(ctx, resume.subject, resume.model, resume.key,
                       OperationID(resume.subject, resume.key), static_cast<int>(resume.count));
}

Error ImageProvider::ValidateParams(const gen::Params& params, int64_t count) const {
  if (!definition_) return NoCompiledModel();
  // The full qualification is needed because the member of the same name hides the free function.
  return ::pluvo::providers::quorvel::ValidateParams(definition_->entry, params, count);
}

// Accepts a reference as an inline data URI, checks it against the model's policy and returns it
// rebuilt. The tests go from encoded length through type and decoded size to pixel dimensions.
Result<std::string> ImageProvider::ImageReference(std::string_view reference) const {
  if (!definition_) return NoCompiledModel();
  const gen::ReferencePolicy& policy = definition_->entry.references;
  if (policy.max_images == 0 || !strings::HasPrefix(reference, "data:") ||
      static_cast<int64_t>(reference.size()) > kMaxReferenceDataURIBytes) {
    return Error("当前 Quorvel 型号仅接受从素材库解析的图片参考");
  }
  Error unfit("Quorvel 参考图片格式或大小不符合当前模型要求");
  Result<InlineImageData> image = InlineImage(reference);
  if (!image.ok()) return unfit;
  auto types = policy.mime_types.find("image");
  bool listed = false;
  if (types != policy.mime_types.end()) {
    for (const std::string& type : types->second) listed = listed || type == image->mime_type;
  }
  auto limit = policy.max_bytes.find("image");
  // Without a byte limit for "image" the limit is 0, and the length test below then refuses any
  // image.
  const int64_t max_bytes = limit == policy.max_bytes.end() ? 0 : limit->second;
  // Base64 uses four characters for every three bytes, rounded up: a limit of 10 bytes allows 4 *
  // (12 / 3) = 16 characters. Those can decode to 12 bytes, so the exact size is tested again
  // after decoding.
  if (!listed || static_cast<int64_t>(image->base64.size()) > 4 * ((max_bytes + 2) / 3)) {
    return unfit;
  }
  std::string bytes;
  if (!chatinput::DecodeBase64(image->base64, &bytes) ||
      static_cast<int64_t>(bytes.size()) > max_bytes) {
    return Error("Quorvel 参考图片超过当前模型的大小限制");
  }
  std::optional<ImageDimensions> size = ReadImageDimensions(bytes);
  if (!size || size->width <= 0 || size->height <= 0) return Error("Quorvel 参考图片内容无效");
  const double ratio = static_cast<double>(size->width) / static_cast<double>(size->height);
  // For the pixel count, the largest side and the largest ratio, 0 in the policy means no limit.
  // The ratio is width over height, so 1024 by 512 gives 2.0.
  if ((policy.max_image_pixels > 0 && size->width * size->height > policy.max_image_pixels) ||
      size->width < policy.min_dimension || size->height < policy.min_dimension ||
      (policy.max_dimension > 0 &&
       (size->width > policy.max_dimension || size->height > policy.max_dimension)) ||
      ratio < policy.min_aspect_ratio ||
      (policy.max_aspect_ratio > 0 && ratio > policy.max_aspect_ratio)) {
    return Error("Quorvel 参考图片尺寸不符合当前模型要求");
  }
  // Rebuilt with the sniffed type, so a reference declared as image/jpg goes out as image/jpeg.
  return "data:" + image->mime_type + ";base64," + image->base64;
}

Result<gen::Response> ImageProvider::Generate(const Context& ctx, const gen::Request& request) {
  PLUVO_ASSIGN_OR_RETURN(gen::Request prepared, gen::PreparePluginRequest(request, route_));
  PLUVO_TRY(ValidateParams(prepared.params, static_cast<int64_t>(prepared.reference_urls.size())));
  // The limit counts code points, not bytes, so a Chinese character of three UTF-8 bytes uses up
  // one.
  if (static_cast<int64_t>(utf8::CountRunes(prepared.prompt)) > kMaxImagePromptRunes) {
    return Error("图片提示词不能超过 32000 个字符");
  }
  int count = 1;
  for (const char* name : {"n", "outputCompression"}) {
    auto it = prepared.params.find(name);
    if (it == prepared.params.end()) continue;
    Result<int> number = Integer(it->second);
    if (!number.ok()) return Errorf("参数 %s 必须为整数", std::string(name));
    // Both parameters must be integers, but n alone is used here, as the number of slots;
    // outputCompression is copied into the body further down.
    if (std::string_view(name) == "n") count = *number;
  }
  std::vector<std::string> references;
  for (const std::string& reference : prepared.reference_urls) {
    PLUVO_ASSIGN_OR_RETURN(std::string data_uri, ImageReference(reference));
    references.push_back(std::move(data_uri));
  }
  const std::string expected = definition_ ? definition_->subject : "";
  PLUVO_ASSIGN_OR_RETURN(Credential credential,
                         CurrentCredential(ctx, config_.credentials.get(), expected));

  std::string quality_text;
  if (auto it = prepared.params.find("quality");
      it != prepared.params.end() && it->second.get().is_string()) {
    quality_text = it->second.get().get<std::string>();
  }
  // A quality option can bring its own upstream model, and the first match that names one wins.
  // That name goes into the body and is also what ImagesResult expects in the answer.
  std::string upstream = route_.model;
  const ImageBlock* image =
      definition_ && definition_->entry.image ? &*definition_->entry.image : nullptr;
  if (image != nullptr) {
    for (const ImageQuality& option : image->quality_options) {
      if (option.value == quality_text && !option.model.empty()) {
        upstream = option.model;
        break;
      }
    }
  }

  // n stays 1 whatever the caller asked for, because each picture is a request of its own, with
  // its own key and record.
  ordered_json body = {{"model", upstream}, {"prompt", prepared.prompt}, {"n", 1}};
  std::vector<std::pair<std::string, std::string>> names;
  if (route_.adapter == "quorvel.chat.image") {
    names = {{"aspectRatio", "aspect_ratio"}};
    if (prepared.model != "gemini-2.5-flash-image") names.push_back({"imageSize", "resolution"});
  } else {
    names = {{"size", "size"},
             {"quality", "quality"},
             {"outputFormat", "output_format"},
             {"outputCompression", "output_compression"},
             {"background", "background"}};
  }
  for (const auto& [param, key] : names) {
    auto it = prepared.params.find(param);
    if (it == prepared.params.end()) continue;
    const ordered_json& value = it->second.get();
    // Null and empty strings count as not set and are left out; 0 and false are sent.
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) continue;
    body[key] = value;
  }
  if (image != nullptr) {
    // The chosen quality is sent for either adapter, even though the chat adapter's list above
    // doesn't include it. The model's fixed quality fills in when the caller gave none.
    const std::string quality = !quality_text.empty() ? quality_text : image->fixed_quality;
    if (!quality.empty()) body["quality"] = quality;
  }
  if (!references.empty()) {
    ordered_json list = ordered_json::array();
    for (const std::string& reference : references) {
      list.push_back({{"type", "image_url"}, {"image_url", {{"url", reference}}}});
    }
    body["input_references"] = std::move(list);
  }
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, EncodeRequest(json::Value(std::move(body))));

  const std::string subject = credential.subject_id;
  // The captures by reference hold because GenerateImageSequence calls the lambda before it
  // returns. Every slot sends the same encoded body and expects the subject found above.
  return GenerateImageSequence(ctx, prepared.model, count, [&](const Context& slot_ctx) {
    return GenerateImages(slot_ctx, subject, upstream, encoded, 1);
  });
}

// Sends one POST and either reads its answer or goes on to look up its record. The key is settled
// before sending, since operation id, lookup and resume id all depend on it.
Result<gen::Response> ImageProvider::GenerateImages(const Context& ctx,
                                                    std::string_view expected_subject,
                                                    std::string_view upstream_model,
                                                    std::string_view body,
                                                    int expected_count) const {
  Result<std::string> random = crypto::RandomHex(16);
  if (!random.ok()) return Error("无法创建 Quorvel 图片请求标识");
  PLUVO_ASSIGN_OR_RETURN(Credential credential,
                         CurrentCredential(ctx, config_.credentials.get(), expected_subject));
  std::string key = "imgreq_" + *random;
  if (!credential.operation_id.empty()) {
    // A web operation asked again for the same slot must reach the same gateway record.
    std::string joined = credential.operation_id;
    // The zero byte parts the operation id from the slot number: "op1" with slot 2 and "op" with
    // slot 12 would otherwise hash alike.
    joined.push_back('\0');
    joined.append(std::to_string(RequestSlot(ctx)));
    key = "webimg_" + Digest(joined);
  }
  const std::string operation = OperationID(expected_subject, key);

  int status = 0;
  Result<Response> sent =
      gateway_.Request(ctx, expected_subject, "POST", "/images", body, key, &status);
  if (sent.ok()) {
    // A body that isn't valid JSON falls through to the recovery below, while one that parses is
    // final here, be it a result or an error.
    if (sent->status == 200 || sent->status == 201) {
      if (json::Parse(sent->body).ok()) {
        return ImagesResult(sent->body, upstream_model, operation, expected_count);
      }
      // An answer cut short is an open outcome like a lost one.
    } else {
      PLUVO_TRY(ValidatePending(sent->body, operation, key));
    }
  } else if (!Is(sent.error(), ErrResponseIncomplete()) && !InStatusList(status, {502, 503, 504})) {
    return sent.error();
  }
  // From here the gateway's record is only read: a process that takes the run up after this
  // one died reads it by the same key.
  Result<std::string> resume_id =
      json::MarshalChecked(ImageResume{.version = 1,
                                       .key = key,
                                       .subject = std::string(expected_subject),
                                       .model = std::string(upstream_model),
                                       .count = expected_count});
  // The report's outcome is ignored, and so is a failed encoding: this process can go on
  // recovering even if no other could take over.
  if (resume_id.ok()) (void)gen::ReportResumable(ctx, *resume_id);
  return RecoverImages(ctx, expected_subject, upstream_model, key, operation, expected_count);
}

// Polls the record until it holds a final answer, shows that waiting is pointless, or the window
// closes. It sends just GET requests, so calling it again for the same key starts no new
// generation.
Result<gen::Response> ImageProvider::RecoverImages(
    const Context& ctx, std::string_view expected_subject, std::string_view upstream_model,
    std::string_view key, std::string_view operation_id, int expected_count) const {
  auto window = config_.recovery_window;
  // Each further image adds one request timeout: an expected count of 3 waits for the window plus
  // two timeouts, and a count of 1 for the window alone.
  if (expected_count > 1) window += (expected_count - 1) * config_.request_timeout;
  auto [recovery_ctx, cancel] = WithTimeout(ctx, window);
  OnExit cancel_on_return([&cancel] { cancel(); });
  const std::string path = "/images/results/" + std::string(key);
  while (!recovery_ctx.Done()) {
    // Reset for each attempt, so a status from an earlier round can't decide whether this one
    // waits.
    int status = 0;
    Result<Response> answer = [&] {
      auto [attempt_ctx, attempt_cancel] = WithTimeout(recovery_ctx, kRecoveryAttemptTimeout);
      Result<Response> got =
          gateway_.Request(attempt_ctx, expected_subject, "GET", path, "", "", &status);
      attempt_cancel();
      return got;
    }();
    bool wait = false;
    if (answer.ok()) {
      if (answer->status == 200) {
        return ImagesResult(answer->body, upstream_model, operation_id, expected_count);
      }
      if (answer->status != 202) return NotRetrievable();
      // A receipt that belongs to another request, or reports an unknown outcome, ends the
      // recovery with its own error.
      PLUVO_TRY(ValidatePending(answer->body, operation_id, key));
      wait = true;
    } else {
      // Broken answers, 429 and server errors are worth another attempt; any other failure is
      // final. The pause after this test lies under the recovery context, whose end is noticed by
      // the loop condition.
      wait = Is(answer.error(), ErrResponseIncomplete()) || status == 429 || status >= 500;
    }
    if (!wait) return NotRetrievable();
    (void)SleepFor(recovery_ctx, config_.recovery_interval);
  }
  return RecoveryStopped();
}

}  // namespace pluvo::providers::quorvel
