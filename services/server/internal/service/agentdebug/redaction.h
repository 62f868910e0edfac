// Redaction of run diagnostics: everything captured from an agent run passes through these
// rules before it is shown or exported. Secret values of the agent process's environment,
// bearer and basic credentials and key-like words in text, credentials, queries and
// fragments of URLs, sensitive members of JSON documents and media payloads are replaced;
// the body sanitiser also caps a body's size, depth, breadth and text.
//
//   std::vector<std::string> secrets = agentdebug::Secrets(environment);
//   std::string shown = agentdebug::Redact(text, secrets);
//   agentdebug::SanitizedBody body = agentdebug::SanitizeBody(raw_json, "", 2 << 20);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pluvo::service::agentdebug {

inline constexpr char kRedacted[] = "[redacted]";
inline constexpr char kOmitted[] = "[omitted]";
inline constexpr char kURLOmitted[] = "[url omitted]";
inline constexpr char kInvalidBody[] = "[invalid captured body]";
inline constexpr char kBodyTooLarge[] = "[body exceeds display limit]";
// The largest body the sanitiser looks at, whatever the caller's limit.
inline constexpr size_t kMaxSanitizedInput = 2097152;

// The values of the NAME=value entries whose upper-cased name holds TOKEN, SECRET,
// PASSWORD, KEY or AUTH, in the order given (empty values too).
std::vector<std::string> Secrets(const std::vector<std::string>& environment);

// The text with each secret value of at least 6 bytes and every credential replaced.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

// Redact without secret values, then every URL written again without its user
// information, query and fragment ("[url omitted]" when it does not parse).
std::string SanitizeText(std::string_view text);

// Whether a JSON member of this name holds a credential.
bool SensitiveMemberName(std::string_view name);

struct SanitizedBody {
  std::string json;        // the sanitised body as JSON text
  bool shortened = false;  // something was cut or left out (redaction does not count)
};

// A JSON body made fit to show: sensitive members redacted, media replaced by their size,
// strings holding JSON sanitised inside, text cut to limit/8 bytes in all, depth 32,
// 20,000 values and 2,000 elements per list; numbers keep their literal text and members
// come out sorted by name. member_name is the name the body was found under ("" for a
// whole body). A body that is not JSON or too large becomes a JSON string saying so.
SanitizedBody SanitizeBody(std::string_view json, std::string_view member_name, size_t limit);

}  // namespace pluvo::service::agentdebug
