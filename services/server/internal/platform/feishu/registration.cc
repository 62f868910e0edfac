/*
 * Runs Feishu's app registration as form posts to one endpoint and turns the JSON answers into
 * tickets and poll states. Begin makes two exchanges, one to learn the offered auth methods and
 * one to get the device code and link; the caller then hands that device code to Poll, which makes
 * one exchange per call. Both go through Exchange, which encodes the form and decodes the answer.
 * The client remembers no device code or interval between calls, so spacing the polls and stopping
 * at the expiry is up to the caller.
 */
#include "services/server/internal/platform/feishu/registration.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/platform/feishu/errors.h"

namespace pluvo::platform::feishu {
namespace {

using nlohmann::json;

constexpr auto kRegistrationTimeout = std::chrono::seconds(10);
constexpr int64_t kMaxRegistrationAnswer = 65536;
constexpr size_t kMaxDeviceCode = 8192;
constexpr size_t kMaxLink = 4096;
constexpr auto kMinInterval = std::chrono::seconds(2);
constexpr auto kDefaultInterval = std::chrono::seconds(5);
constexpr auto kMaxInterval = std::chrono::seconds(30);
constexpr auto kMaxExpiry = std::chrono::seconds(600);

// The members of an answer the bridge reads; a member of the wrong type spoils the answer.
struct RegistrationAnswer {
  std::vector<std::string> auth_methods;
  std::string device_code;
  std::string link;
  int64_t interval = 0;
  int64_t expire_in = 0;
  std::string client_id;
  std::string client_secret;
  std::string error;
  std::string open_id;
  std::string tenant_brand;
};

// A missing or null member leaves *out untouched and still counts as success, so the caller sees
// the field's default. Only a present value of another type fails.
bool ReadText(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Follows the same rule as ReadText. A quoted "5" or a fractional 5.5 is refused rather than
// converted.
bool ReadInt(const json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

// On false, *out may already hold some members, so it must be dropped, as Exchange does.
bool DecodeAnswer(const std::string& body, RegistrationAnswer* out) {
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value,
  // which the next check catches.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  if (auto it = doc.find("supported_auth_methods"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const json& m : *it) {
      if (!m.is_string()) return false;
      out->auth_methods.push_back(m.get<std::string>());
    }
  }
  if (!ReadText(doc, "device_code", &out->device_code) ||
      !ReadText(doc, "verification_uri_complete", &out->link) ||
      !ReadInt(doc, "interval", &out->interval) || !ReadInt(doc, "expire_in", &out->expire_in) ||
      !ReadText(doc, "client_id", &out->client_id) ||
      !ReadText(doc, "client_secret", &out->client_secret) ||
      !ReadText(doc, "error", &out->error)) {
    return false;
  }
  // The approving user's members sit one level down, so they are read from the nested object and
  // not from doc. Without user_info both stay empty, and AcceptableApproval then refuses the
  // answer.
  if (auto it = doc.find("user_info"); it != doc.end() && !it->is_null()) {
    if (!it->is_object() || !ReadText(*it, "open_id", &out->open_id) ||
        !ReadText(*it, "tenant_brand", &out->tenant_brand)) {
      return false;
    }
  }
  return true;
}

// Joins the fields in the order given, e.g. action=poll&device_code=dc-1&tp=ob_app. Escaping both
// sides keeps an '&' or '=' inside a device code from splitting the field.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key) + "=" + QueryEscape(value);
  }
  return out;
}

// Decides whether an answer without an error word really is an approval. Searching backwards from
// position 0 can match only at the start, so rfind serves as a prefix test: "cli_new" with
// "ou_owner" passes, while "cli_a/b" fails on the slash and the user id "on_x" on its prefix.
bool AcceptableApproval(const RegistrationAnswer& a) {
  const bool app_ok = a.client_id.rfind("cli_", 0) == 0 && a.client_id.size() >= 4 &&
                      a.client_id.size() <= 128 &&
                      a.client_id.find_first_of(" /\\\t\n") == std::string::npos;
  const bool secret_ok = !a.client_secret.empty() && a.client_secret.size() <= 1024;
  const bool user_ok = a.open_id.rfind("ou_", 0) == 0 && a.open_id.size() <= 128;
  return app_ok && secret_ok && user_ok;
}

}  // namespace

// The length is checked first, so an overlong link is never parsed.
bool ValidVerificationLink(std::string_view link) {
  if (link.size() > kMaxLink) return false;
  Result<URL> url = ParseURL(link);
  if (!url.ok() || url->scheme != "https" || url->user.has_value()) return false;
  std::string host = url->host;
  // The host may still carry its port, which would spoil the domain comparison.
  // "open.feishu.cn:443" is cut to "open.feishu.cn", while ":8443" is refused.
  if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    if (host.substr(colon + 1) != "443") return false;
    host.resize(colon);
  }
  host = strings::ToLowerASCII(host);
  const std::string domain(kFeishuWebDomain);
  if (host == domain) return true;
  // Comparing with the dot in front keeps the match on a label boundary: the last ten characters
  // of "evilfeishu.cn" are "lfeishu.cn", not ".feishu.cn". The size test comes first so that the
  // subtraction cannot wrap for a short host.
  return host.size() > domain.size() + 1 &&
         host.compare(host.size() - domain.size() - 1, std::string::npos, "." + domain) == 0;
}

RegistrationClient::RegistrationClient(RegistrationOptions options)
    : http_({.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRegistrationTimeout),
             .transport = std::move(options.transport)}) {
  // kRegistrationPath starts with a slash, so trailing slashes are dropped here to avoid a doubled
  // one in the endpoint.
  std::string base = std::move(options.base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  endpoint_ = base + std::string(kRegistrationPath);
}

namespace {

// One registration request; every failure is unavailable and carries nothing of the
// request, which may hold the device code.
Result<RegistrationAnswer> Exchange(const Context& ctx, const httpclient::Client& http,
                                    const std::string& endpoint,
                                    const std::vector<std::pair<std::string, std::string>>& form) {
  httpclient::Request req{.method = "POST", .url = endpoint, .body = FormBody(form)};
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.max_response_bytes = kMaxRegistrationAnswer;
  Result<httpclient::Response> resp = http.Do(ctx, req);
  // The error from Do is replaced and not wrapped, so callers see the same unavailable error for
  // every failed call.
  if (!resp.ok()) return Errorf("feishu registration failed: %w", ErrFeishuUnavailable);
  // Status 400 is let through because error words such as authorization_pending may arrive with
  // it; the callers read them from the decoded answer. Other statuses fail before the body is
  // looked at.
  if (resp->status != 200 && resp->status != 400) {
    return Errorf("feishu registration answered status %d: %w", resp->status, ErrFeishuUnavailable);
  }
  RegistrationAnswer answer;
  if (!DecodeAnswer(resp->body, &answer)) {
    return Errorf("feishu registration answer unreadable: %w", ErrFeishuUnavailable);
  }
  return answer;
}

}  // namespace

Result<RegistrationTicket> RegistrationClient::Begin(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(RegistrationAnswer init,
                         Exchange(ctx, http_, endpoint_, {{"action", "init"}}));
  // The second request asks for the client_secret method, so Begin stops here unless the service
  // listed it. An init answer without a method list fails here too.
  if (std::find(init.auth_methods.begin(), init.auth_methods.end(), "client_secret") ==
      init.auth_methods.end()) {
    return Errorf("feishu registration offers no client secret: %w", ErrFeishuUnavailable);
  }
  PLUVO_ASSIGN_OR_RETURN(RegistrationAnswer begun, Exchange(ctx, http_, endpoint_,
                                                            {{"action", "begin"},
                                                             {"archetype", "PersonalAgent"},
                                                             {"auth_method", "client_secret"},
                                                             {"request_user_info", "open_id"}}));
  // Exchange accepts a 400 with an error word as a good answer, so a refusal has to be caught
  // here.
  if (!begun.error.empty()) {
    return Errorf("feishu registration refused the begin: %w", ErrFeishuUnavailable);
  }
  // A missing member decodes to an empty string, so this also catches an answer without a code or
  // link. The link is checked before it enters the ticket because the user is meant to open it.
  if (begun.device_code.empty() || begun.device_code.size() > kMaxDeviceCode ||
      !ValidVerificationLink(begun.link)) {
    return Errorf("feishu registration ticket unusable: %w", ErrFeishuUnavailable);
  }
  RegistrationTicket ticket;
  ticket.device_code = std::move(begun.device_code);
  ticket.url = std::move(begun.link);
  std::chrono::seconds interval(begun.interval);
  // Zero also stands for a missing interval, so it takes the default instead of the minimum. In
  // seconds: 0 and -3 become 5, 1 becomes 2, 7 stays, and 60 is cut to 30 below.
  if (interval <= std::chrono::seconds(0)) {
    interval = kDefaultInterval;
  } else if (interval < kMinInterval) {
    interval = kMinInterval;
  }
  ticket.interval = std::min(interval, std::chrono::seconds(kMaxInterval));
  std::chrono::seconds expiry(begun.expire_in);
  // The cap doubles as the fallback: a missing, zero or negative expiry becomes 600 seconds, 3600
  // is cut to 600, and 120 stays.
  if (expiry <= std::chrono::seconds(0)) expiry = kMaxExpiry;
  ticket.expires_in = std::min(expiry, std::chrono::seconds(kMaxExpiry));
  return ticket;
}

Result<RegistrationResult> RegistrationClient::Poll(const Context& ctx,
                                                    const std::string& device_code) {
  PLUVO_ASSIGN_OR_RETURN(
      RegistrationAnswer got,
      Exchange(ctx, http_, endpoint_,
               {{"action", "poll"}, {"device_code", device_code}, {"tp", "ob_app"}}));
  RegistrationResult out;
  if (got.error.empty()) {
    // Only this branch fills the app id, secret and open id; in the other states they stay empty
    // even if the answer carried them.
    if (AcceptableApproval(got)) {
      out.state = "authorized";
      out.app_id = std::move(got.client_id);
      out.app_secret = std::move(got.client_secret);
      out.open_id = std::move(got.open_id);
    } else if (!got.tenant_brand.empty() && got.tenant_brand != "feishu") {
      // The brand is looked at only after the approval check failed, so it explains an incomplete
      // answer and does not veto a complete one.
      out.state = "unsupported";
    } else {
      out.state = "failed";
    }
  } else if (got.error == "authorization_pending") {
    out.state = "pending";
  } else if (got.error == "slow_down") {
    // Poll does not wait or change any interval itself; the caller has to slow down on this state.
    out.state = "slow_down";
  } else if (got.error == "access_denied") {
    out.state = "denied";
  } else if (got.error == "expired_token") {
    out.state = "expired";
  } else {
    // Unknown error words, such as "server_error", end up here and are not reported as a call
    // error.
    out.state = "failed";
  }
  return out;
}

}  // namespace pluvo::platform::feishu
