/*
 * Turns chat messages and image references into message content, and refuses references that break
 * an ImagePolicy. Messages attaches images to the last user message but does not apply the policy;
 * that is the work of ValidateImages and NormalizeImages. Both check the total size first and then
 * use NormalizeImage, which separates data URIs from HTTP addresses. Inline data is decoded, its
 * type sniffed by DetectMIME and, where the policy asks, a GIF walked by StaticGIF; an address is
 * judged by its text alone and is not fetched.
 */
#include "packages/providers/protocols/chatinput/chatinput.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "packages/base/base64.h"
#include "packages/base/content_sniff.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/base/utf8.h"

namespace pluvo::providers::protocols::chatinput {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Decodes in groups of four, skipping line breaks; a character outside the alphabet, misplaced
// padding or text after a padded group fails. On false, out may already hold bytes from earlier
// groups. Empty text succeeds with empty output, so a caller that needs data has to check for
// that.
bool DecodeBase64(std::string_view text, std::string* out) {
  static constexpr std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (size_t i = 0; i < kBase64Alphabet.size(); ++i) {
      values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    }
    return values;
  }();
  out->clear();
  out->reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  int have = 0;
  int pad = 0;
  bool finished = false;  // a padded group ended the text
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (finished) return false;
    if (ch == '=') {
      if (have < 2) return false;
      ++pad;
      quad[have++] = 0;
    } else {
      // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed;
      // they land on -1 entries and are refused.
      const int8_t v = kValues[static_cast<unsigned char>(ch)];
      if (v < 0 || pad > 0) return false;
      quad[have++] = static_cast<uint32_t>(v);
    }
    if (have < 4) continue;
    // For "TWE=" the values 19, 22, 4 and 0 give 0x4D6100: the low byte is zero, so 0x4D and 0x61
    // come out as "Ma". "TWF=" gives 0x4D6140 and is refused.
    const uint32_t bits = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    // The bits a padded group leaves over must be zero, so one text has one decoding.
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) return false;
    out->push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out->push_back(static_cast<char>(bits >> 8));
    if (pad < 1) out->push_back(static_cast<char>(bits));
    finished = pad > 0;
    have = 0;
  }
  // A group left unfinished fails, such as "TWE" without its padding.
  return have == 0;
}

namespace {

// The host of "host:port", "[v6]:port" or a bare host, without the port.
std::string_view HostWithoutPort(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  const size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool Allowed(const ImagePolicy& policy, std::string_view type) {
  return std::find(policy.allowed_mime_types.begin(), policy.allowed_mime_types.end(), type) !=
         policy.allowed_mime_types.end();
}

// Counts references as given, before trimming or decoding. Subtracting from what is left avoids a
// sum that could overflow: with a budget of 10 and sizes 6 and 5, the first leaves 4 and the
// second is refused.
Error ValidateImageBudget(const std::vector<std::string>& references, const ImagePolicy& policy) {
  int64_t remaining = policy.max_total_bytes;
  for (const std::string& ref : references) {
    const auto size = static_cast<int64_t>(ref.size());
    if (remaining < size) return Error("图片引用总量超过请求预算", ErrorKind::kInvalidInput);
    remaining -= size;
  }
  return Error();
}

Error InvalidImage(std::string_view message) {
  return Error(std::string(message), ErrorKind::kInvalidInput);
}

Result<std::string> NormalizeDataURI(std::string_view text, const ImagePolicy& policy) {
  // A limit of zero or less refuses every data URI here, whereas max_decoded_bytes below sets no
  // limit unless it is positive.
  if (policy.max_data_uri_bytes <= 0 ||
      policy.max_data_uri_bytes < static_cast<int64_t>(text.size())) {
    return InvalidImage("内联图片超过大小限制");
  }
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return InvalidImage("图片需要 base64 data URI");
  const std::string header = strings::ToLowerASCII(text.substr(0, comma));
  if (!header.ends_with(";base64")) return InvalidImage("图片需要 base64 data URI");
  // 5 is the length of "data:", which NormalizeImage has already matched, and 7 that of ";base64".
  // "data:image/png;base64" has 21 characters, so the 9 of "image/png" remain.
  std::string type = header.substr(5, header.size() - 5 - 7);
  if (type == "image/jpg") type = "image/jpeg";
  if (!Allowed(policy, type)) return InvalidImage("不支持此图片格式");
  std::string decoded;
  if (!DecodeBase64(text.substr(comma + 1), &decoded) || decoded.empty() ||
      DetectMIME(decoded) != type) {
    return InvalidImage("图片编码与实际格式不匹配");
  }
  if (policy.max_decoded_bytes > 0 &&
      policy.max_decoded_bytes < static_cast<int64_t>(decoded.size())) {
    return InvalidImage("内联图片原始数据超过大小限制");
  }
  if (type == "image/gif" && policy.require_static_gif && !internal::StaticGIF(decoded)) {
    return InvalidImage("仅支持有效的静态 GIF");
  }
  // Encoding afresh gives one spelling: a lower-case header, image/jpeg for image/jpg and no line
  // breaks kept from the input.
  return "data:" + type + ";base64," + EncodeBase64(decoded);
}

struct ExtensionImageType {
  std::string_view extension;
  std::string_view type;
};

constexpr ExtensionImageType kImageExtensions[] = {
    {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
    {".webp", "image/webp"}, {".gif", "image/gif"},  {".heic", "image/heic"},
    {".heif", "image/heif"},
};

constexpr std::string_view kNonImageExtensions[] = {
    ".svg", ".pdf", ".mp4", ".mov", ".webm", ".mp3", ".wav", ".m4a", ".ogg", ".flac", ".aac",
};

Result<std::string> NormalizeImageURL(std::string_view text, const ImagePolicy& policy) {
  if (policy.max_url_bytes <= 0 || policy.max_url_bytes < static_cast<int64_t>(text.size())) {
    return InvalidImage("图片地址超过大小限制");
  }
  if (policy.max_url_units > 0 &&
      static_cast<int64_t>(utf8::CountUTF16Units(text)) > policy.max_url_units) {
    return InvalidImage("图片地址超过字符限制");
  }
  Result<URL> parsed = ParseURL(text);
  // The search for '#' also catches an address that ends in a bare '#', whose fragment is empty.
  if (!parsed.ok() || (parsed->scheme != "https" && parsed->scheme != "http") ||
      HostWithoutPort(parsed->host).empty() || parsed->user.has_value() ||
      !parsed->fragment.empty() || !parsed->raw_fragment.empty() ||
      text.find('#') != std::string_view::npos) {
    return InvalidImage("图片需要无内嵌凭据的 HTTP(S) 地址或 data URI");
  }
  const std::string& path = parsed->path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "/v1.2/cat" counts as having no
  // extension and passes, as does an unlisted extension such as ".bin".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string extension = strings::ToLowerASCII(std::string_view(path).substr(dot));
    for (const ExtensionImageType& known : kImageExtensions) {
      if (known.extension == extension && !Allowed(policy, known.type)) {
        return InvalidImage("此引用不是受支持的图片格式");
      }
    }
    for (std::string_view refused : kNonImageExtensions) {
      if (refused == extension) return InvalidImage("此引用不是受支持的图片格式");
    }
  }
  return std::string(text);
}

Result<std::string> NormalizeImage(std::string_view reference, const ImagePolicy& policy) {
  const std::string_view text = strings::TrimSpace(reference);
  if (!utf8::Valid(text)) return InvalidImage("图片引用编码无效");
  if (strings::HasPrefix(strings::ToLowerASCII(text.substr(0, 5)), "data:")) {
    return NormalizeDataURI(text, policy);
  }
  return NormalizeImageURL(text, policy);
}

// Skips data sub-blocks from at; false when one runs past the end.
bool SkipSubBlocks(std::string_view data, size_t* at) {
  // Each block is a length byte followed by that many bytes, and a zero length ends the run: the
  // bytes 2, x, y, 0 move at forward by four.
  while (true) {
    if (*at >= data.size()) return false;
    const auto length = static_cast<unsigned char>(data[*at]);
    ++*at;
    if (length == 0) return true;
    if (data.size() - *at < length) return false;
    *at += length;
  }
}

// Bit 7 says whether a table follows and the low three bits give its size: 0x80 means 2 colours in
// 6 bytes, 0xF7 means 256 colours in 768 bytes.
size_t ColourTableSize(unsigned char packed) {
  return (packed & 0x80) ? 3 * (size_t{1} << ((packed & 7) + 1)) : 0;
}

}  // namespace

Result<std::vector<Message>> Messages(const std::vector<generationengine::TextMessage>& messages,
                                      const std::vector<std::string>& images) {
  std::vector<Message> out;
  out.reserve(messages.size());
  std::optional<size_t> last_user;
  for (size_t i = 0; i < messages.size(); ++i) {
    const generationengine::TextMessage& m = messages[i];
    if (!utf8::Valid(m.content)) return InvalidImage("文本输入编码无效");
    out.push_back({m.role, json::Value(nlohmann::ordered_json(m.content))});
    if (m.role == "user") last_user = i;
  }
  if (images.empty()) return out;
  if (!last_user) return InvalidImage("图片输入需要用户消息");
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  nlohmann::ordered_json text_part = {{"type", "text"}};
  if (!messages[*last_user].content.empty()) text_part["text"] = messages[*last_user].content;
  parts.push_back(std::move(text_part));
  for (const std::string& image : images) {
    if (strings::TrimSpace(image).empty() || !utf8::Valid(image)) {
      return InvalidImage("图片引用为空或编码无效");
    }
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", image}}}});
  }
  // out holds one entry per message, so the index found in messages fits here too. For user,
  // assistant, user it is 2, and the earlier messages keep plain string content.
  out[*last_user].content = json::Value(std::move(parts));
  return out;
}

Error ValidateImages(const std::vector<std::string>& references, const ImagePolicy& policy) {
  PLUVO_TRY(ValidateImageBudget(references, policy));
  for (size_t i = 0; i < references.size(); ++i) {
    const std::string_view text = strings::TrimSpace(references[i]);
    if (text.empty() || !utf8::Valid(text)) {
      return KindErrorf(ErrorKind::kInvalidInput, "图片 %d: 引用为空或编码无效", i + 1);
    }
    Result<URL> parsed = ParseURL(text);
    // A relative reference such as "/files/a.png" passes with only the size and encoding checks;
    // NormalizeImages refuses it for lack of a scheme.
    if (parsed.ok() && parsed->scheme.empty() && parsed->host.empty()) continue;
    Result<std::string> normalized = NormalizeImage(text, policy);
    if (!normalized.ok()) {
      return KindErrorf(ErrorKind::kInvalidInput, "图片 %d: %w", i + 1, normalized.error());
    }
  }
  return Error();
}

Result<std::vector<std::string>> NormalizeImages(const std::vector<std::string>& references,
                                                 const ImagePolicy& policy) {
  PLUVO_TRY(ValidateImageBudget(references, policy));
  std::vector<std::string> out;
  out.reserve(references.size());
  for (size_t i = 0; i < references.size(); ++i) {
    Result<std::string> normalized = NormalizeImage(references[i], policy);
    if (!normalized.ok()) {
      return KindErrorf(ErrorKind::kInvalidInput, "图片 %d: %w", i + 1, normalized.error());
    }
    out.push_back(std::move(normalized).value());
  }
  return out;
}

std::string DetectMIME(std::string_view data) {
  std::string sniffed = SniffContentType(data);
  if (data.size() < 12 || data.substr(4, 4) != "ftyp") return sniffed;
  const std::string_view brand = data.substr(8, 4);
  for (std::string_view heic : {"heic", "heim", "heis", "heix", "hevc", "hevm", "hevs", "hevx"}) {
    if (brand == heic) return "image/heic";
  }
  // These general container brands are shared by HEIF and AVIF, so the brands listed near the
  // start decide; with avif or avis among them, the sniffed type stands.
  if (brand == "mif1" || brand == "msf1") {
    const std::string_view head = data.substr(0, std::min<size_t>(data.size(), 64));
    if (head.find("avif") != std::string_view::npos ||
        head.find("avis") != std::string_view::npos) {
      return sniffed;
    }
    return "image/heif";
  }
  return sniffed;
}

namespace internal {

// Walks the block structure without decompressing pixels. It needs exactly one image and a trailer
// as the last byte, so a second frame, bytes after the trailer or a cut-off file fails.
bool StaticGIF(std::string_view data) {
  if (data.size() < 13 || (!data.starts_with("GIF87a") && !data.starts_with("GIF89a"))) {
    return false;
  }
  // 13 is the six-byte signature plus the seven-byte screen descriptor, whose packed byte sits at
  // offset 10.
  size_t at = 13 + ColourTableSize(static_cast<unsigned char>(data[10]));
  int images = 0;
  while (at < data.size()) {
    const char block = data[at];
    if (block == '!') {
      if (data.size() - at < 2) return false;
      at += 2;
      if (!SkipSubBlocks(data, &at)) return false;
    } else if (block == ',') {
      // Nine descriptor bytes follow the comma, the packed one last; hence at + 9 to read it and
      // 10 to step past them all.
      if (++images > 1 || data.size() - at - 1 < 9) return false;
      const auto packed = static_cast<unsigned char>(data[at + 9]);
      at += 10 + ColourTableSize(packed);
      if (at >= data.size()) return false;
      ++at;  // LZW minimum code size
      if (!SkipSubBlocks(data, &at)) return false;
    } else if (block == ';') {
      return images == 1 && at == data.size() - 1;
    } else {
      return false;
    }
  }
  return false;
}

}  // namespace internal

}  // namespace pluvo::providers::protocols::chatinput
