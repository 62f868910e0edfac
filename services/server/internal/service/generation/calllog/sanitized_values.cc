#include "services/server/internal/service/generation/calllog/sanitized_values.h"

#include <re2/re2.h>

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

bool HasBlank(std::string_view text) {
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// Patterns over outside text: RE2 keeps every pass linear in the text's length.
const RE2& URLInText() {
  static const RE2 re(R"re((?i)https?://[^\s<>"'\\]+)re");
  return re;
}

// A JSON member with a string value, the value unterminated when the text was cut in it.
const RE2& JSONMember() {
  static const RE2 re(R"re("([A-Za-z0-9_.\-]{1,64})"(\s*:\s*)"(?:[^"\\]|\\.)*("|$))re");
  return re;
}

// Its value runs to the end of the line: schemes put blanks and commas inside it.
const RE2& AuthorizationHeader() {
  static const RE2 re(R"re((?i)\b((?:proxy-)?authorization:[ \t]*)[^\r\n"]+)re");
  return re;
}

const RE2& BearerToken() {
  static const RE2 re(R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=\-]+)re");
  return re;
}

// name=value as in a query or a form, or "Name: value" as in a header. The value holds no
// "=" or ":" but its Base64 padding, so that a value searched again for a pair inside it is
// searched only once.
const RE2& NamedValue() {
  static const RE2 re(
      R"re(\b([A-Za-z][A-Za-z0-9_.\-]{0,63})(=|:[ \t]*)[^\s&#"'<>,;:=()\[\]{}]+=*)re");
  return re;
}

bool NamesSecretInText(std::string_view name) {
  return NamesCredential(name) ||
         (name.size() > 6 && strings::EqualFoldASCII(name.substr(0, 6), "x-amz-"));
}

// The text with every match of re replaced by what replace appends for it. replace gets
// the whole match first, then the capturing groups, and returns how many bytes of the match
// it stands for; the search goes on after them, so a match kept in part is searched again.
template <typename Replace>
std::string ReplaceEach(const RE2& re, std::string_view text, Replace replace) {
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> match(static_cast<size_t>(groups));
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  const re2::StringPiece whole(text.data(), text.size());
  while (pos < text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, match.data(), groups)) {
    size_t start = static_cast<size_t>(match[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    size_t used = replace(match, out);
    // None of the patterns matches the empty text; this only guards the loop.
    if (used == 0) {
      out.push_back(text[start]);
      used = 1;
    }
    pos = start + used;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string_view View(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

// The longest prefix of at most max bytes that does not end inside a UTF-8 sequence.
std::string_view CutAtCharacter(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string RedactedLogText(std::string_view text) {
  std::string_view kept = CutAtCharacter(text, kMaxLoggedTextBytes);
  std::string out = ReplaceEach(URLInText(), kept, [](const auto& m, std::string& to) {
    to += httpclient::RedactURL(View(m[0]));
    return m[0].size();
  });
  out = ReplaceEach(JSONMember(), out, [](const auto& m, std::string& to) {
    if (NamesSecretInText(View(m[1]))) {
      to += '"';
      to += View(m[1]);
      to += '"';
      to += View(m[2]);
      to += '"';
      to += kRedactedValue;
      to += View(m[3]);
    } else {
      // A string value of another member is no member itself, whatever it holds.
      to += View(m[0]);
    }
    return m[0].size();
  });
  out = ReplaceEach(AuthorizationHeader(), out, [](const auto& m, std::string& to) {
    to += View(m[1]);
    to += kRedactedValue;
    return m[0].size();
  });
  out = ReplaceEach(BearerToken(), out, [](const auto& m, std::string& to) {
    to += kRedactedValue;
    return m[0].size();
  });
  out = ReplaceEach(NamedValue(), out, [](const auto& m, std::string& to) {
    to += View(m[1]);
    to += View(m[2]);
    if (!NamesSecretInText(View(m[1]))) {
      // The value may hold a pair of its own ("a=token=x").
      return m[1].size() + m[2].size();
    }
    to += kRedactedValue;
    return m[0].size();
  });
  if (kept.size() < text.size()) {
    out += "<omitted:";
    out += std::to_string(text.size() - kept.size());
    out += " bytes>";
  }
  return out;
}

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
  if (!StartsWithSchemeAndAuthority(trimmed) || HasBlank(trimmed)) return RedactedLogText(text);
  return RedactedLogText(httpclient::RedactURL(trimmed));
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

nlohmann::ordered_json SanitizedLogValue(const generationengine::Params& params) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, element] : params) {
    out[key] = NamesCredential(key) ? nlohmann::ordered_json(kOmittedValue)
                                    : SanitizedLogValue(element.get());
  }
  return out;
}

}  // namespace pluvo::service::generation::calllog
