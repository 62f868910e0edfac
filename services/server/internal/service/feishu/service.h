// The Feishu bot bridge: one per server process. It holds the bridge configuration of the
// workspace (an app setting, with the app secret in the credential store), its connection
// status, and the loop that keeps one long connection to the open platform for the
// configured app, under a machine-wide lock file per app, running a worker pass every
// second while connected; and the one onboarding attempt that creates a Feishu app by
// self-registration.
//
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<feishu::Service> bridge, feishu::Service::New(deps));
//   std::jthread loop([&] { bridge->Run(app_ctx); });   // returns when app_ctx ends
//   PLUVO_ASSIGN_OR_RETURN(platform::feishu::FeishuConfig saved, bridge->SaveConfig(ctx, input));
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/platform/feishu/client.h"
#include "services/server/internal/platform/feishu/records.h"
#include "services/server/internal/platform/feishu/registration.h"
#include "services/server/internal/repository/feishu/store.h"
#include "services/server/internal/service/agentcontracts/session_source.h"
#include "services/server/internal/service/feishu/agent.h"
#include "services/server/internal/service/feishu/cards.h"

namespace pluvo::service::feishu {

// The texts of the error state.
inline constexpr std::string_view kRecoveryFailed = "消息恢复失败";
inline constexpr std::string_view kNoLockDir = "无法获取连接锁目录";
inline constexpr std::string_view kLockDirFailed = "无法创建连接锁";
inline constexpr std::string_view kLockHeld = "此飞书应用已由本机另一工作区连接，或连接锁不可用";
inline constexpr std::string_view kNoSecret = "请重新配置飞书应用凭据";
inline constexpr std::string_view kConnectionFailed =
    "飞书连接失败，请检查应用凭据、权限和长连接配置";
inline constexpr std::string_view kConfigUnreadable = "飞书配置无法读取，请重新保存";

// One model the agent runtime offers, with its reasoning levels.
struct ModelOption {
  std::string value;
  std::string default_reasoning;
  std::vector<std::string> reasoning_options;
};

// The status of an agent run, or nothing when the agent does not know the run.
using RunStatusFunc = std::function<Result<std::optional<std::string>>(
    const Context&, const std::string& session_id, const std::string& run_id)>;

struct Dependencies {
  std::shared_ptr<repository::feishu::Store> store;
  // The app settings.
  std::function<Result<std::optional<std::string>>(std::string_view key)> get_setting;
  std::function<Error(std::string_view key, std::string_view value)> set_setting;
  // The credential store.
  std::function<Result<std::string>(std::string_view ref)> get_credential;
  std::function<Error(std::string_view ref, std::string_view secret)> set_credential;
  std::function<Error(std::string_view ref)> clear_credential;
  // The agent's view of a run.
  RunStatusFunc run_status;
  // Makes the platform client; empty: platform::feishu::New.
  std::function<std::shared_ptr<platform::feishu::Client>(const std::string& app_id,
                                                          const std::string& secret)>
      factory;
  std::string workspace_dir;
  // Directory of the connection lock files; empty: the user's cache directory.
  std::string connection_lock_dir;
  std::function<bool(const std::string& project_id)> project_active;
  std::function<std::string(const std::string& project_id)> project_name;
  // The models the agent runtime offers in a scope (empty project id: the global one).
  std::function<Result<std::vector<ModelOption>>(const Context&, const std::string& project_id)>
      inspect;
  // App self-registration; null: Feishu's registration service.
  std::shared_ptr<platform::feishu::Registrar> registrar;
  // The wall clock of onboarding attempts; empty: Time::Now.
  std::function<Time()> now;
  // The agent and its session journal; without them no message is admitted or projected.
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Journal> journal;
  // Requests raised outside the agent (the studio's user selections): answering one,
  // whether it still waits, and the card of an event that carries one.
  std::function<Error(const Context&, const platform::feishu::FeishuAction&)> resolve_external;
  std::function<Result<bool>(const Context&, const platform::feishu::FeishuAction&)>
      external_pending;
  struct ExternalCard {
    std::string text;
    std::vector<Choice> choices;
  };
  std::function<Result<ExternalCard>(const Context&, const platform::feishu::FeishuConversation&,
                                     const agentcontracts::AgentEvent&)>
      external_actions;
};

// The command word of a message text, or empty for an ordinary message.
std::string Control(std::string_view text);

struct OnboardingAttempt;

// SHA-256 of the text as 64 lowercase hex characters.
std::string Digest(std::string_view text);
// 16 random bytes as 32 lowercase hex characters; a failing random source ends the process.
std::string NewID();
// The user list rule: trimmed, "ou_" ids of at most 128 bytes, first of repeats kept, at
// most 200; anything else is ErrFeishuInvalid.
Result<std::vector<std::string>> NormalizeUsers(const std::vector<std::string>& users);

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Reads the saved configuration; only a failed read fails.
  static Result<std::shared_ptr<Service>> New(Dependencies deps);

  platform::feishu::FeishuConfig Config() const;
  Result<platform::feishu::FeishuStatus> Status(const Context& ctx) const;
  // The app-setting key of this workspace's configuration.
  const std::string& SettingKey() const { return key_; }

  // The background loop; returns when ctx ends or start-up recovery fails.
  void Run(const Context& ctx);

  // Settings, bindings and chats.
  Result<platform::feishu::FeishuConfig> SaveConfig(
      const Context& ctx, const platform::feishu::FeishuConfigInput& input);
  Result<platform::feishu::FeishuChats> Chats(const Context& ctx, std::string_view page_token);
  Result<platform::feishu::FeishuBinding> Binding(const Context& ctx,
                                                  const std::string& project_id);
  Result<platform::feishu::FeishuBinding> SaveBinding(
      const Context& ctx, const std::string& project_id,
      const platform::feishu::FeishuBindingInput& input);
  Result<platform::feishu::FeishuIdentity> Check(const Context& ctx);
  Error Reconnect(const Context& ctx);
  std::optional<agentcontracts::SessionSource> Source(const Context& ctx,
                                                      const std::string& session_id);
  bool Authorized(const Context& ctx, const std::string& sender,
                  const platform::feishu::FeishuConfig& config,
                  const platform::feishu::FeishuConversation& conversation);
  // The accepted model, reasoning and permission for a scope.
  Result<platform::feishu::FeishuRuntime> Runtime(const Context& ctx, const std::string& project_id,
                                                  platform::feishu::FeishuRuntime wanted);
  Error ChatRemoved(const Context& ctx, const platform::feishu::FeishuChatRemoved& removed,
                    const platform::feishu::FeishuConfig& connection);

  // Conversations. Receive and Resolve run on the platform client's threads; the steps of
  // the worker pass run under the same read lock, with the connection's configuration.
  Error Receive(const Context& ctx, const platform::feishu::FeishuConfig& config,
                const platform::feishu::FeishuMessage& message);
  void Admit(const Context& ctx, const platform::feishu::FeishuConfig& config);
  void ProjectEvents(const Context& ctx, const platform::feishu::FeishuConfig& config);
  // No error: the press was taken and its answer is applied by the next pass.
  Error Resolve(const Context& ctx, const platform::feishu::FeishuConfig& config,
                const platform::feishu::FeishuCardAction& press);
  void ProcessActions(const Context& ctx, const platform::feishu::FeishuConfig& config);
  void ReconcileCards(const Context& ctx, const platform::feishu::FeishuConfig& config);
  void Deliver(const Context& ctx, platform::feishu::Client& client,
               const platform::feishu::FeishuConfig& config);
  bool DeliveryValid(const Context& ctx, const platform::feishu::FeishuConfig& config,
                     const platform::feishu::FeishuDelivery& delivery);
  // Expires the open answer slots of a run's cards (one request's when request_id is set)
  // and queues the closed card over each one already sent.
  Error CloseCards(const Context& ctx, std::string_view session_id, std::string_view run_id,
                   std::string_view request_id);

  // Onboarding by app self-registration: at most one attempt at a time, polled by the web
  // client at the pace the view announces. A failed begin or poll shows in the view.
  Result<platform::feishu::FeishuOnboarding> BeginOnboarding(
      const Context& ctx, const platform::feishu::FeishuOnboardingInput& input);
  Result<platform::feishu::FeishuOnboarding> PollOnboarding(const Context& ctx,
                                                            const std::string& id);
  Result<platform::feishu::FeishuOnboarding> CancelOnboarding(const std::string& id);

 private:
  explicit Service(Dependencies deps);

  void SetState(const std::string& state, std::string_view last_error = "");
  void Signal();
  Result<std::shared_ptr<platform::feishu::Client>> ClientFor(
      const platform::feishu::FeishuConfig& config);
  void RunConnection(const Context& ctx, const platform::feishu::FeishuConfig& config);
  void Work(const Context& ctx, platform::feishu::Client& client,
            const platform::feishu::FeishuConfig& config);
  void SuspendInactive(const Context& ctx, const platform::feishu::FeishuConfig& config);
  // The configuration in force is still the connection's; callers hold gate_.
  bool StillCurrent(const platform::feishu::FeishuConfig& config) const;
  Error Notice(const Context& ctx, std::string_view key, std::string_view text,
               const platform::feishu::FeishuConversation& conversation);
  void Reject(const Context& ctx, std::string_view text, const platform::feishu::FeishuInbox& entry,
              const platform::feishu::FeishuConversation& conversation);
  void Command(const Context& ctx, const std::string& word,
               const platform::feishu::FeishuInbox& entry,
               const platform::feishu::FeishuConversation& conversation);
  void ProjectConversation(const Context& ctx, const platform::feishu::FeishuConfig& config,
                           const platform::feishu::FeishuConversation& conversation);
  void BuildDeliveries(const platform::feishu::FeishuConversation& conversation,
                       const agentcontracts::AgentEvent& ev,
                       const platform::feishu::FeishuInbox& entry, std::string text,
                       std::vector<Choice> choices,
                       std::vector<platform::feishu::FeishuDelivery>* deliveries,
                       std::vector<platform::feishu::FeishuAction>* actions);
  void IdleCheck(const Context& ctx, const platform::feishu::FeishuConversation& conversation);
  void ApplyAction(const Context& ctx, const platform::feishu::FeishuAction& slot);
  void AdmitOne(const Context& ctx, const platform::feishu::FeishuConfig& config,
                const platform::feishu::FeishuInbox& entry);
  Result<platform::feishu::FeishuConfig> CommitConfig(const Context& ctx,
                                                      const platform::feishu::FeishuConfig& from,
                                                      platform::feishu::FeishuConfig next,
                                                      const std::optional<std::string>& secret);
  Error CheckAccountIdle(const Context& ctx, const std::string& account_id);
  std::string LockDir(bool* ok) const;
  Time Now() const;
  // Cancels a live onboarding attempt; the loop calls it on its way out.
  void CloseOnboarding();

  Dependencies deps_;
  mutable std::shared_mutex gate_;
  platform::feishu::FeishuConfig config_;
  // The saved value did not decode; the bridge stays in "error" until the next save.
  bool config_unreadable_ = false;
  mutable std::mutex mu_;
  platform::feishu::FeishuStatus status_;
  std::mutex changed_mu_;
  std::condition_variable changed_cv_;
  bool changed_ = false;
  std::string key_;
  // Taken before gate_, never while holding it, and released around registration calls.
  std::mutex onboard_mu_;
  std::shared_ptr<OnboardingAttempt> onboard_;
};

}  // namespace pluvo::service::feishu
