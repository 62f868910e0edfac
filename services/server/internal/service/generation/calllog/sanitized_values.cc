#include "services/server/internal/service/generation/calllog/sanitized_values.h"

#include <array>
#include <cctype>
#include <vector>

#include "packages/base/http_client.h"
#include "packages/base/json_value.h"
#include "packages/base/strings.h"

namespace pluvo::service::generation::calllog {

namespace {

// Counts of tokens ("max_tokens") are not credentials, so "tokens" is not among them.
constexpr std::array<std::string_view, 13> kCredentialWordEnds = {
    "key",      "keys",      "token",      "secret",      "secrets", "signature",    "signatures",
    "password", "passwords", "credential", "credentials", "auth",    "authorization"};

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsUpper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool IsLower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }

// "X-Amz-Signature" gives x, amz, signature; "accessToken" access, token; "APIKey" api, key.
std::vector<std::string> KeyWords(std::string_view key) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (!IsAlnum(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    bool camel_start = IsUpper(c) && !word.empty() &&
                       (!IsUpper(key[i - 1]) || (i + 1 < key.size() && IsLower(key[i + 1])));
    if (camel_start) {
      words.push_back(std::move(word));
      word.clear();
    }
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// RFC 3986: a letter, then letters, digits, "+", "-" or ".", then "://".
bool StartsWithSchemeAndAuthority(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::optional<DataURIParts> SplitDataURI(std::string_view text) {
  text = strings::TrimSpace(text);
  size_t comma = text.find(',');
  if (text.empty() || comma == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, comma);
  if (head.size() < 5 || !strings::EqualFoldASCII(head.substr(0, 5), "data:")) {
    return std::nullopt;
  }
  std::string_view media = strings::TrimSuffix(strings::TrimPrefix(head, "data:"), ";base64");
  return DataURIParts{media, text.substr(comma + 1)};
}

int64_t EstimatedBase64DecodedBytes(std::string_view text) {
  text = strings::TrimSpace(text);
  if (text.empty()) return 0;
  int64_t estimate = static_cast<int64_t>(text.size()) * 3 / 4;
  if (strings::HasSuffix(text, "==")) {
    estimate -= 2;
  } else if (strings::HasSuffix(text, "=")) {
    estimate -= 1;
  }
  return estimate < 0 ? 0 : estimate;
}

std::string SanitizedURLString(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  if (!StartsWithSchemeAndAuthority(trimmed)) return std::string(text);
  return httpclient::RedactURL(trimmed);
}

std::string SanitizedLogString(std::string_view text) {
  if (std::optional<DataURIParts> uri = SplitDataURI(text)) {
    std::string out = "data:";
    out += uri->media_type;
    out += ";base64,<omitted:";
    out += std::to_string(uri->payload.size());
    out += " chars>";
    return out;
  }
  return SanitizedURLString(text);
}

bool NamesCredential(std::string_view key) {
  for (const std::string& word : KeyWords(key)) {
    for (std::string_view end : kCredentialWordEnds) {
      if (strings::HasSuffix(word, end)) return true;
    }
  }
  return false;
}

nlohmann::ordered_json SanitizedLogValue(const nlohmann::ordered_json& value) {
  if (value.is_string()) return SanitizedLogString(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(SanitizedLogValue(element));
    return out;
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, element] : value.items()) {
      out[key] =
          NamesCredential(key) ? nlohmann::ordered_json(kOmittedValue) : SanitizedLogValue(element);
    }
    return out;
  }
  return value;
}

nlohmann::ordered_json SanitizedLogValue(const ::pluvo::generation::Params& params) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, element] : params) {
    out[key] = NamesCredential(key) ? nlohmann::ordered_json(kOmittedValue)
                                    : SanitizedLogValue(element.get());
  }
  return out;
}

}  // namespace pluvo::service::generation::calllog
