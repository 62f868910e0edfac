// The online generation gateway's client: one JSON API below a base URL (HTTPS except on
// the local machine), called for the signed-in account.
//
//   quorvel::Gateway gateway(config);                    // defaults applied, client kept
//   PLUVO_ASSIGN_OR_RETURN(quorvel::Response r,
//                          gateway.Request(ctx, "", "GET", "/models/user", "", ""));
//
// Every call reads the account afresh, refreshes a rejected token once, never sends a body
// twice, refuses redirects and bounds what it reads: success bodies 64 MiB, error bodies
// 16 KiB. Failures carry the user's words only: no token, subject id or response body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/generationengine/providers.h"

namespace pluvo::providers::quorvel {

inline constexpr char kProviderID[] = "quorvel";

inline constexpr int64_t kMaxResponseBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxErrorBodyBytes = int64_t{16} << 10;
inline constexpr int64_t kMaxRequestBytes = int64_t{80} << 20;

// One reading of the signed-in account.
struct Credential {
  std::string access_token;
  std::string subject_id;
  std::string operation_id;    // the web generation operation; empty on the desktop
  std::string benefit_source;  // the billing source to charge; empty in the web target
};

// The account as the gateway needs it; safe for concurrent use.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  [[nodiscard]] virtual Result<Credential> Current(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<Credential> RefreshRejected(
      const Context& ctx, std::string_view rejected_access_token) = 0;
};

struct Config {
  std::string base_url;
  std::shared_ptr<CredentialSource> credentials;  // none: every call needs a sign-in
  std::optional<httpclient::Client> client;       // none: a client with a 1000 s limit
  generationengine::ArtifactSink artifacts;
  int max_concurrent = 0;  // image and video generations at once; 0: no limit
  std::chrono::milliseconds request_timeout{0};
  std::chrono::milliseconds recovery_window{0};
  std::chrono::milliseconds recovery_interval{0};
  bool remote_catalog_enabled = false;
  bool public_catalog = false;
  std::function<bool()> enabled;  // none: always enabled
};

// The configuration with its defaults applied: the client, the request time-out, the
// recovery window (from the defaulted time-out) and the recovery interval, in that order.
[[nodiscard]] Config WithDefaults(Config config);

// The request slot: the index of an image request within its sequence, read for its
// idempotency key and by the host's web generation client.
[[nodiscard]] Context WithRequestSlot(const Context& parent, int slot);
// The slot stored in ctx; 0 when there is none.
[[nodiscard]] int RequestSlot(const Context& ctx);

// Errors tested by identity.
const Error& ErrSignInRequired();      // "请登录 Quorvel 账号后再生成"
const Error& ErrResponseIncomplete();  // the answer was not received whole

// The normalised base URL: blanks and trailing "/" removed; HTTPS, or HTTP to localhost
// or a loopback address; no user information, query or fragment.
[[nodiscard]] Result<std::string> APIBaseURL(std::string_view raw);

// The credential cleaned ("Bearer " dropped from the token), or the sign-in error; a
// different subject than a non-empty expected one fails with the account-changed error.
[[nodiscard]] Result<Credential> ValidateCredential(Credential credential,
                                                    std::string_view expected_subject);
[[nodiscard]] Result<Credential> CurrentCredential(const Context& ctx, CredentialSource* source,
                                                   std::string_view expected_subject);

// The gateway's error code of an error body (a JSON string, or a number as written), empty
// when there is none.
[[nodiscard]] std::string ProviderErrorCode(std::string_view body);
// The generation runtime's HTTP error for a failure status, from the gateway's table.
[[nodiscard]] Error ProviderError(int status, std::string_view body);

// A whole number from 0 to 100 of a JSON value, or "invalid number".
[[nodiscard]] Result<int> Integer(const json::Value& value);
// The JSON encoding of a value, at most 80 MiB.
[[nodiscard]] Result<std::string> EncodeRequest(const json::Value& value);

// SHA-256 of the text as 64 lowercase hexadecimal digits, and the check of that form.
[[nodiscard]] std::string Digest(std::string_view text);
[[nodiscard]] bool ValidDigest(std::string_view text);

struct Response {
  std::string body;
  int status = 0;
};

// The common request of every gateway call, for a configuration with its defaults.
class Gateway {
 public:
  explicit Gateway(Config config);

  // The answer of a 200, 201 or 202; an error otherwise. On failure the status is given
  // through status_out when it is not null (0 when no status arrived).
  [[nodiscard]] Result<Response> Request(const Context& ctx, std::string_view expected_subject,
                                         std::string_view method, std::string_view path,
                                         std::string_view body, std::string_view idempotency_key,
                                         int* status_out = nullptr) const;

  const Config& config() const { return config_; }

 private:
  Config config_;
};

}  // namespace pluvo::providers::quorvel
