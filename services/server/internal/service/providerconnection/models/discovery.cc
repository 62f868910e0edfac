// Model discovery: the model ids an OpenAI-compatible endpoint lists at GET base + "/models".
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::service::providerconnection::models {
namespace {

constexpr auto kDiscoveryTimeout = std::chrono::seconds(20);
// The limit is inclusive: a key of 16384 bytes passes and one byte more is refused.
constexpr size_t kMaxDiscoveryKeyBytes = 16384;
// Counts the raw entries of the answer, before empty or repeated ids are dropped; going over it
// refuses the whole list.
constexpr size_t kMaxDiscoveredModels = 4096;
// Measured in bytes after trimming, not in characters. A longer id drops its entry, while a longer
// name is just blanked.
constexpr size_t kMaxDiscoveredText = 256;

// The code is the tail of the reason, so "unreachable" becomes
// profile_model_discovery_unreachable, carried both in the message and in the payload. The kind is
// invalid input even when the remote end is what failed.
Error DiscoveryFailure(std::string_view code) {
  std::string reason = "profile_model_discovery_" + std::string(code);
  return WithPayload("model discovery: " + reason, ModelDiscoveryError{reason}, {},
                     ErrorKind::kInvalidInput);
}

Error MissingFields(std::vector<std::string> fields) {
  std::string reason = "profile_model_discovery_missing_fields";
  // Built before the payload takes the fields by move; the other way round the list would be
  // empty. With both absent the message ends in "baseURL, protocol".
  std::string message = "model discovery: " + reason + ": " + strings::JoinStrings(fields, ", ");
  return WithPayload(std::move(message), ModelDiscoveryError{reason, std::move(fields)}, {},
                     ErrorKind::kInvalidInput);
}

// C0, DEL and C1 controls, the latter as UTF-8 code points.
bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and then a UTF-8 byte such as 0xe6 would be negative, fall below
    // 0x20 and count as a control.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are encoded as c2 80 to c2 9f. A no-break space, c2 a0, lies just past that
    // range and passes.
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

Result<std::vector<DiscoveredModel>> ParseModelList(std::string_view body) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // catches first.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("data") || !doc["data"].is_array() ||
      doc["data"].size() > kMaxDiscoveredModels) {
    return DiscoveryFailure("invalid_response");
  }
  std::vector<DiscoveredModel> out;
  std::set<std::string> seen;
  for (const nlohmann::json& entry : doc["data"]) {
    if (!entry.is_object()) return DiscoveryFailure("invalid_response");
    // An absent or null member reads as empty, but one of another type fails the whole list, not
    // just its entry.
    auto text = [&](const char* key) -> Result<std::string> {
      if (!entry.contains(key) || entry[key].is_null()) return std::string();
      if (!entry[key].is_string()) return DiscoveryFailure("invalid_response");
      return strings::TrimSpaceCopy(entry[key].get<std::string>());
    };
    PLUVO_ASSIGN_OR_RETURN(std::string id, text("id"));
    PLUVO_ASSIGN_OR_RETURN(std::string name, text("name"));
    // The insert comes last, so ids refused for another reason are not remembered. Of repeated ids
    // the first keeps its place and its name; "a" and " a " are the same id after trimming.
    if (id.empty() || id.size() > kMaxDiscoveredText || HasControl(id) || !seen.insert(id).second) {
      continue;
    }
    if (name.size() > kMaxDiscoveredText || HasControl(name)) name.clear();
    out.push_back(DiscoveredModel{.id = std::move(id), .name = std::move(name)});
  }
  // Ids are unique by now, so the order is fully determined. It compares bytes, which puts "B"
  // before "a".
  std::sort(out.begin(), out.end(),
            [](const DiscoveredModel& a, const DiscoveredModel& b) { return a.id < b.id; });
  return out;
}

}  // namespace

Result<std::vector<DiscoveredModel>> Connections::DiscoverModels(const Context& ctx,
                                                                 std::string_view profile_id,
                                                                 std::string_view base_url,
                                                                 std::string_view protocol,
                                                                 std::string_view api_key) {
  PLUVO_TRY(ctx.Err());
  std::optional<modelplugins::pluginapi::AgentContribution> declaration = ProfileDeclaration();
  if (!declaration) return ErrPluginMissing;
  std::vector<std::string> missing;
  if (strings::TrimSpace(base_url).empty()) missing.push_back("baseURL");
  if (strings::TrimSpace(protocol).empty()) missing.push_back("protocol");
  if (!missing.empty()) return MissingFields(std::move(missing));
  auto api = declaration->protocols.find(std::string(protocol));
  // The end check has to come first, as api->second may not be read without a match. A declared
  // protocol that maps to any other API is refused too.
  if (api == declaration->protocols.end() ||
      (api->second != "openai-responses" && api->second != "openai-completions")) {
    return DiscoveryFailure("unsupported");
  }
  const std::string base(strings::TrimRight(strings::TrimSpace(base_url), "/"));
  if (!ValidHTTPURL(base)) return DiscoveryFailure("invalid_endpoint");
  std::string key = strings::TrimSpaceCopy(api_key);
  // A key given by the caller wins and the store is not read at all. If the id matches no stored
  // profile, the key stays empty and the request goes out without an Authorization header.
  if (key.empty() && !profile_id.empty()) {
    // A stored key is only ever sent to the host it was saved for, as a save keeps it.
    PLUVO_ASSIGN_OR_RETURN(Stored stored, Load());
    for (const ProfileMutation& p : stored.profiles) {
      if (p.id != profile_id) continue;
      PLUVO_ASSIGN_OR_RETURN(settings::StoredCredential saved, ProfileKey(p.id));
      // A profile with no saved key may be asked about at any host, since there is nothing to
      // send.
      if (!saved.value.empty() && !SameKeyOrigin(p.base_url, base)) {
        return DiscoveryFailure("saved_key_endpoint_changed");
      }
      key = saved.value;
      break;
    }
  }
  // Such a key cannot go into a header: refused as what it is, before anything is asked.
  if (key.size() > kMaxDiscoveryKeyBytes || HasControl(key)) {
    return DiscoveryFailure("invalid_api_key");
  }
  Result<URL> url = ParseURL(base);
  if (!url.ok()) return DiscoveryFailure("invalid_endpoint");
  url->path = std::string(strings::TrimRight(url->path, "/")) + "/models";
  url->raw_path.clear();
  // Redirects are not followed, so the Authorization header goes to the checked host alone and a
  // 3xx status ends as request_failed below.
  httpclient::Request request{.url = url->String(),
                              .timeout = kDiscoveryTimeout,
                              .max_response_bytes = kMaxModelCatalogBytes,
                              .follow_redirects = false};
  request.headers.Set("Accept", "application/json");
  if (!key.empty()) request.headers.Set("Authorization", "Bearer " + key);
  Result<httpclient::Response> response = client_.Do(ctx, request);
  if (!response.ok()) {
    if (Is(response.error(), httpclient::ErrResponseTooLarge())) {
      return DiscoveryFailure("invalid_response");
    }
    if (Is(response.error(), httpclient::ErrInvalidRequest())) {
      return DiscoveryFailure("invalid_endpoint");
    }
    // No connection, no answer within the time limit, or an answer broken off.
    if (Is(response.error(), httpclient::ErrUnavailable()) ||
        Is(response.error(), httpclient::ErrTimeout())) {
      return DiscoveryFailure("unreachable");
    }
    return DiscoveryFailure("request_failed");
  }
  switch (response->status) {
    case 200:
      return ParseModelList(response->body);
    case 401:
    case 403:
      return DiscoveryFailure("unauthorized");
    // An endpoint that answers but has no such route or method shares its code with an unsupported
    // protocol, apart from the failures where a list was expected.
    case 404:
    case 405:
      return DiscoveryFailure("unsupported");
    default:
      return DiscoveryFailure("request_failed");
  }
}

}  // namespace pluvo::service::providerconnection::models
