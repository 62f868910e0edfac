// Manager: the subscription sign-in of the coding agent, performed by the pi program itself.
// Each operation starts pi in RPC mode with a private home and the sign-in extension, names
// the action in QUORVEL_PI_AUTH_ACTION ("status", "login" or "logout") and reads the
// extension's "pluvo_auth" events from pi's output. The stored sign-in lives in the pi
// home; the Manager keeps only its in-memory login attempts. One sign-in runs at a time and
// outlives the request that began it (at most 10 minutes); the browser finishes it, or the
// user pastes the callback address or code, which goes to the extension's input request.
//
//   Manager pi(pi_path, pi_home, auth_extension);
//   PLUVO_ASSIGN_OR_RETURN(LoginAttempt a, pi.BeginLogin(ctx, {}));   // a.auth_url to open
//   ... pi.SubmitLoginInput(ctx, a.login_id, pasted) / pi.Login(ctx, a.login_id)
//   pi.Close(ctx);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"
#include "services/server/internal/service/providerconnection/login/lifecycle.h"

namespace pluvo::service::providerconnection::piaccount {

// "Pi account service is unavailable": no usable pi program, or it gave no answer.
const Error& ErrUnavailable();
// "Pi login attempt was not found".
const Error& ErrLoginNotFound();
// "Pi login input is invalid or no longer requested".
const Error& ErrInvalidInput();
// A closing Manager answers the provider sign-in service's closing error (login::ErrClosing).

inline constexpr size_t kMaxOutputLine = 1048576;
inline constexpr size_t kMaxLoginInput = 16384;
inline constexpr std::string_view kInputPrompt = "请粘贴浏览器授权回调地址或授权码";
inline constexpr std::string_view kLoginIncomplete = "ChatGPT 登录未完成，请重试。";

struct AccountStatus {
  std::string status;  // "loggedIn", "loggedOut", "unavailable" or the extension's own state
  bool available = false;
  std::string email;
  std::string plan_type;
  std::string pi_home;
  std::string pi_version;
  bool shared = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("status", &AccountStatus::status),
                      json::Field("available", &AccountStatus::available),
                      json::Field("email", &AccountStatus::email, json::kOmitEmpty),
                      json::Field("planType", &AccountStatus::plan_type, json::kOmitEmpty),
                      json::Field("piHome", &AccountStatus::pi_home),
                      json::Field("piVersion", &AccountStatus::pi_version, json::kOmitEmpty),
                      json::Field("shared", &AccountStatus::shared));
};

struct LoginAttempt {
  bool shared = false;
  std::string login_id;
  std::string auth_url;
  std::string status;  // "pending", "completed", "failed", "canceled" or "expired"
  std::string error;
  bool input_required = false;
  std::string input_prompt;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("shared", &LoginAttempt::shared), json::Field("loginId", &LoginAttempt::login_id),
      json::Field("authUrl", &LoginAttempt::auth_url, json::kOmitEmpty),
      json::Field("status", &LoginAttempt::status),
      json::Field("error", &LoginAttempt::error, json::kOmitEmpty),
      json::Field("inputRequired", &LoginAttempt::input_required, json::kOmitEmpty),
      json::Field("inputPrompt", &LoginAttempt::input_prompt, json::kOmitEmpty));
};

struct LoginOptions {
  bool force_browser = false;  // a new browser sign-in even when one is pending or signed in
};

// True for an https address with a host and no user information.
bool ValidAuthURL(std::string_view raw);

class Manager {
 public:
  using Release = std::function<void()>;
  using WorkspaceAdmission = std::function<Result<Release>(const Context&)>;
  using AvailabilityResolver = std::function<bool(const Context&, bool signed_in)>;
  using PluginAvailability = std::function<bool()>;
  using PluginAdmission = std::function<Result<Release>()>;

  // What the sign-in runs inside and asks; each may be absent.
  struct Hooks {
    // Held by every operation; absent: always admitted.
    WorkspaceAdmission workspace_admission;
    // Whether a signed-in account is offered; absent: exactly when signed in.
    AvailabilityResolver availability;
    // Whether a plug-in owns the sign-in; absent: always.
    PluginAvailability plugin_available;
    // Holds that plug-in for each sign-in; absent: nothing to hold.
    PluginAdmission plugin_admission;
  };

  // The executable is trimmed of surrounding white space.
  Manager(std::string executable, std::string home, std::string extension, Hooks hooks = {});
  ~Manager();  // Close with the background context
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Changes when a sign-out starts and ends and when a sign-in settles.
  uint64_t Revision() const { return revision_.load(); }
  const std::string& Home() const { return home_; }

  Result<AccountStatus> Account(const Context& ctx);
  Result<AccountStatus> Logout(const Context& ctx);
  // Answers the pending attempt again unless options.force_browser.
  Result<LoginAttempt> BeginLogin(const Context& ctx, LoginOptions options = {});
  Result<LoginAttempt> Login(const Context& ctx, std::string_view login_id);
  Result<LoginAttempt> CancelLogin(const Context& ctx, std::string_view login_id);
  // The value goes to pi as given (not trimmed).
  Result<LoginAttempt> SubmitLoginInput(const Context& ctx, std::string_view login_id,
                                        std::string_view value);
  // Ends every running operation (a pending sign-in settles "canceled") and waits for
  // them, or answers the context's error when it ends first. Later calls fail closing.
  Error Close(const Context& ctx);

  struct AuthProcess;  // one started pi program
  struct Pending;      // the running sign-in

 private:
  struct Entered {
    Context ctx;
    login::OnceRelease leave;
  };
  Result<Entered> Enter(const Context& ctx);
  Result<std::shared_ptr<AuthProcess>> Start(const Context& ctx, std::string_view action);
  Result<AccountStatus> RunStatus(const Context& ctx, std::string_view action);
  Error CancelPending(const Context& ctx);
  void WatchLogin(std::shared_ptr<Pending> pending, Context login_ctx, CancelFunc login_cancel,
                  login::OnceRelease leave, OneShot ready);
  AccountStatus DefaultStatus() const;

  const std::string executable_;
  const std::string home_;
  const std::string extension_;
  std::atomic<uint64_t> revision_{0};
  login::Slot control_;
  login::Lifecycle life_;

  std::mutex mu_;  // guards attempts_, pending_ and the pending sign-in's fields
  std::map<std::string, LoginAttempt, std::less<>> attempts_;
  std::shared_ptr<Pending> pending_;

  const WorkspaceAdmission workspace_admission_;
  const AvailabilityResolver availability_;
  const PluginAvailability plugin_available_;
  const PluginAdmission plugin_admission_;
};

}  // namespace pluvo::service::providerconnection::piaccount
