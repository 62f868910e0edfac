// The user-facing settings of the bridge: the configuration and its secret, project
// bindings with their notice to the group, the bot's chats, who may use the bot, and the
// bot's removal from a group.
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/service/feishu/saved_config.h"
#include "services/server/internal/service/feishu/service.h"

namespace pluvo::service::feishu {
namespace {

using platform::feishu::FeishuBinding;
using platform::feishu::FeishuConfig;

// Applies after trimming: 1024 bytes pass and 1025 are refused.
constexpr size_t kMaxSecretBytes = 1024;

// Exact, case-sensitive match. Besides user ids it also serves to look up a reasoning level among
// a model's options.
bool HasUser(const std::vector<std::string>& list, const std::string& id) {
  for (const std::string& s : list)
    if (s == id) return true;
  return false;
}

// An empty id passes, so a disabled configuration can be saved without an app; SaveConfig refuses
// it once the bridge is enabled.
bool ValidFeishuAppID(const std::string& id) {
  return id.size() <= 128 && id.find_first_of(" /\\\t\n") == std::string::npos;
}

// The id follows from project and revision alone: p1 at revision 1 hashes "binding/p1/1" and keeps
// the first 32 characters. SaveBinding writes the notice under it and Binding computes it again to
// find the notice, so changing the format would cut existing notices off from their bindings.
std::string NoticeID(const std::string& project_id, int64_t revision) {
  return Digest(Sprintf("binding/%s/%d", project_id, revision)).substr(0, 32);
}

}  // namespace

// Checks a wanted runtime against the models on offer and returns it with the gaps filled. With
// one model "gpt" whose default is "medium", {gpt, no reasoning, no permission} becomes {gpt,
// medium, ask}. Callers pass an empty project id for the bridge-wide configuration.
Result<platform::feishu::FeishuRuntime> Service::Runtime(const Context& ctx,
                                                         const std::string& project_id,
                                                         platform::feishu::FeishuRuntime wanted) {
  wanted.model = strings::TrimSpaceCopy(wanted.model);
  if (wanted.model.empty()) return platform::feishu::ErrFeishuInvalid;
  if (wanted.permission.empty()) wanted.permission = "ask";
  if (wanted.permission != "ask") return platform::feishu::ErrFeishuInvalid;
  if (!deps_.inspect) return platform::feishu::ErrFeishuUnavailable;
  Result<std::vector<ModelOption>> options = deps_.inspect(ctx, project_id);
  // A failed inspection and an empty list both mean the choice cannot be judged now, which is
  // reported apart from a model that is not on offer.
  if (!options.ok() || options->empty()) return platform::feishu::ErrFeishuUnavailable;
  const ModelOption* found = nullptr;
  for (const ModelOption& o : *options) {
    // The pointer leads into options, which lives until the method returns. If a value appears
    // twice, the last entry wins.
    if (o.value == wanted.model) found = &o;
  }
  if (found == nullptr) return platform::feishu::ErrFeishuInvalid;
  // The default is filled in before the check, so it too must be among the options. A model
  // without a default passes with no reasoning set.
  if (wanted.reasoning.empty()) wanted.reasoning = found->default_reasoning;
  if (!wanted.reasoning.empty() && !HasUser(found->reasoning_options, wanted.reasoning)) {
    return platform::feishu::ErrFeishuInvalid;
  }
  return wanted;
}

// Prepares and checks the new configuration on a copy, without holding gate_ across the identity
// lookup and the model inspection. CommitConfig then compares the revision again under the lock
// and does the writing.
Result<FeishuConfig> Service::SaveConfig(const Context& ctx,
                                         const platform::feishu::FeishuConfigInput& input) {
  const FeishuConfig current = Config();
  if (input.expected_revision != current.revision) return platform::feishu::ErrFeishuConflict;

  // Starting from the current configuration carries over what the input does not hold, such as the
  // account id, the credential reference and the bot's name.
  FeishuConfig next = current;
  next.app_id = strings::TrimSpaceCopy(input.app_id);
  next.enabled = input.enabled;
  next.runtime = input.runtime;
  PLUVO_ASSIGN_OR_RETURN(next.authorized_users, NormalizeUsers(input.authorized_users));
  if (!ValidFeishuAppID(next.app_id)) return platform::feishu::ErrFeishuInvalid;
  // Another app means another account. The old secret and bot identity do not belong to it, so
  // enabling a new app needs its secret in the same input.
  if (next.app_id != current.app_id) {
    next.account_id = NewID();
    next.credential_ref.clear();
    next.bot_open_id.clear();
    next.bot_name.clear();
  }
  // Reached when the app id is unchanged but no account exists yet, as in a first save with an
  // empty app id.
  if (next.account_id.empty()) next.account_id = NewID();
  // Enabled is turned off here, before the completeness check below, so an input that asks for
  // both is accepted and ends up disabled.
  if (input.clear_secret) {
    next.credential_ref.clear();
    next.enabled = false;
  }

  std::string secret;
  // The stored secret is loaded so that an input without one can still enable the bridge or keep
  // it enabled.
  if (!next.credential_ref.empty()) {
    if (!deps_.get_credential) return platform::feishu::ErrFeishuUnavailable;
    PLUVO_ASSIGN_OR_RETURN(secret, deps_.get_credential(next.credential_ref));
  }
  // A blank secret counts as not given and leaves the loaded one in place.
  if (input.app_secret && !strings::TrimSpace(*input.app_secret).empty()) {
    secret = strings::TrimSpaceCopy(*input.app_secret);
    if (secret.size() > kMaxSecretBytes) return platform::feishu::ErrFeishuInvalid;
  }
  // Clearing wins over a secret sent in the same input.
  if (input.clear_secret) secret.clear();

  if (next.enabled && (next.app_id.empty() || secret.empty() || next.authorized_users.empty() ||
                       strings::TrimSpace(next.runtime.model).empty())) {
    return platform::feishu::ErrFeishuInvalid;
  }
  // Asking for the bot's identity tries the app id and secret before anything is stored. A
  // disabled save that brings no secret skips this and needs no client.
  if (!secret.empty() && (next.enabled || input.app_secret.has_value())) {
    std::shared_ptr<platform::feishu::Client> client = deps_.factory(next.app_id, secret);
    if (!client) return platform::feishu::ErrFeishuUnavailable;
    PLUVO_ASSIGN_OR_RETURN(platform::feishu::FeishuIdentity bot, client->Identity(ctx));
    next.bot_open_id = bot.open_id;
    next.bot_name = bot.name;
  }
  // The runtime of a disabled configuration is kept as given; it is checked when a later save
  // enables the bridge.
  if (next.enabled) {
    PLUVO_ASSIGN_OR_RETURN(next.runtime, Runtime(ctx, "", next.runtime));
  }
  std::optional<std::string> new_secret;
  // Without a value here CommitConfig keeps the credential reference it is given.
  if (input.app_secret.has_value() && !secret.empty()) new_secret = secret;
  return CommitConfig(ctx, current, std::move(next), new_secret);
}

// The order keeps a usable configuration at each failure: store the new secret, save the setting
// that refers to it, replace config_, and only then clear the old secret. gate_ is held
// exclusively throughout.
Result<FeishuConfig> Service::CommitConfig(const Context& ctx, const FeishuConfig& from,
                                           FeishuConfig next,
                                           const std::optional<std::string>& secret) {
  std::unique_lock lock(gate_);
  PLUVO_TRY(ctx.Err());
  // Another save may have been committed while SaveConfig was working without the lock.
  if (config_.revision != from.revision) return platform::feishu::ErrFeishuConflict;
  const FeishuConfig old = config_;
  if (next.app_id != old.app_id) PLUVO_TRY(CheckAccountIdle(ctx, old.account_id));
  if (secret) {
    if (!deps_.set_credential) return platform::feishu::ErrFeishuUnavailable;
    // A fresh reference for each new secret leaves the old one readable until the setting has been
    // saved, so a failed save does not damage the configuration in force.
    next.credential_ref = "feishu/" + next.account_id + "/" + NewID();
    PLUVO_TRY(deps_.set_credential(next.credential_ref, *secret));
  }
  next.revision = from.revision + 1;
  next.secret_configured = !next.credential_ref.empty();
  Error saved = deps_.set_setting ? deps_.set_setting(key_, internal::MarshalSaved(next))
                                  : Error("feishu: settings are unavailable");
  if (saved) {
    // No saved setting refers to the new secret now, so it is taken out again. The save error is
    // the one returned, whatever the cleanup does.
    if (secret && next.credential_ref != old.credential_ref && deps_.clear_credential) {
      deps_.clear_credential(next.credential_ref).Ignore();
    }
    return saved;
  }
  // The setting is saved, so the new configuration is in force from here on; an error from a later
  // step does not undo it.
  config_ = next;
  config_unreadable_ = false;
  if (!next.enabled) {
    if (Error err = deps_.store->PauseAccount(ctx, next.account_id)) {
      // The signal is given on this path too, so a failure to pause does not hide the change from
      // whoever waits for it.
      Signal();
      return err;
    }
  }
  Signal();
  // Runs only when the account was replaced; on a first save there is no old account to
  // invalidate.
  if (!old.account_id.empty() && old.account_id != next.account_id) {
    PLUVO_TRY(deps_.store->Invalidate(ctx, old.account_id));
  }
  // Comes last, when neither the saved setting nor config_ refers to the old secret any more. A
  // failure is ignored because the new configuration does not depend on it.
  if (!old.credential_ref.empty() && old.credential_ref != next.credential_ref &&
      deps_.clear_credential) {
    deps_.clear_credential(old.credential_ref).Ignore();
  }
  return next;
}

// Called with gate_ held before an account is replaced. It settles finished inbox entries as it
// goes, and those before a busy one keep their new state even though the check fails.
Error Service::CheckAccountIdle(const Context& ctx, const std::string& account_id) {
  if (account_id.empty()) return Error();
  PLUVO_ASSIGN_OR_RETURN(std::vector<platform::feishu::FeishuInbox> admitted,
                         deps_.store->AdmittedInbox(ctx, account_id));
  for (const platform::feishu::FeishuInbox& entry : admitted) {
    // Without a way to ask about runs, an admitted entry has to be taken as still running.
    if (!deps_.run_status) return platform::feishu::ErrFeishuBusy;
    PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> status,
                           deps_.run_status(ctx, entry.session_id, entry.run_id));
    // No status means there is no run to wait for, so the entry is rejected. A run that ended in
    // one of the three final states makes it done, and another status blocks the change.
    if (!status) {
      PLUVO_TRY(deps_.store->SetInboxState(ctx, entry.id, "rejected"));
    } else if (*status == "succeeded" || *status == "failed" || *status == "cancelled") {
      PLUVO_TRY(deps_.store->SetInboxState(ctx, entry.id, "done"));
    } else {
      return platform::feishu::ErrFeishuBusy;
    }
  }
  return Error();
}

Result<platform::feishu::FeishuChats> Service::Chats(const Context& ctx,
                                                     std::string_view page_token) {
  // Held across the platform call as well, so the account compared below is the one the client was
  // made for.
  std::shared_lock lock(gate_);
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<platform::feishu::Client> client, ClientFor(config_));
  PLUVO_ASSIGN_OR_RETURN(platform::feishu::FeishuChats page, client->Chats(ctx, page_token));
  Result<std::vector<FeishuBinding>> bindings = deps_.store->Bindings(ctx);
  if (!bindings.ok()) return bindings.error();
  for (platform::feishu::FeishuChat& chat : page.items) {
    for (const FeishuBinding& b : *bindings) {
      // Bindings that are disabled or belong to an earlier account do not mark a chat as taken.
      if (b.status == "active" && b.account_id == config_.account_id && b.chat_id == chat.id) {
        chat.bound_project_id = b.project_id;
      }
    }
  }
  return page;
}

Result<FeishuBinding> Service::Binding(const Context& ctx, const std::string& project_id) {
  Result<FeishuBinding> b = deps_.store->Binding(ctx, project_id);
  if (!b.ok()) {
    // Only a missing row becomes "unbound"; other store errors are passed on, so a failing
    // database does not look like a free project.
    if (!Is(b.error(), platform::feishu::ErrFeishuNotFound)) return b.error();
    FeishuBinding unbound;
    unbound.project_id = project_id;
    unbound.status = "unbound";
    return unbound;
  }
  // The notice is looked up by the id derived from this revision, so a notice of an earlier
  // binding is not reported. If none is found, the binding is returned without an error.
  if (b->status == "active") {
    Result<platform::feishu::FeishuDelivery> notice =
        deps_.store->Delivery(ctx, NoticeID(b->project_id, b->revision));
    if (notice.ok()) b->notification_state = notice->state;
  }
  return b;
}

// Works in two steps: the checks that call the platform and inspect models run without gate_, then
// the revision is compared and the binding written under it.
Result<FeishuBinding> Service::SaveBinding(const Context& ctx, const std::string& project_id,
                                           const platform::feishu::FeishuBindingInput& input) {
  const FeishuConfig config = Config();
  if (project_id.empty() || !deps_.project_active || !deps_.project_active(project_id)) {
    return platform::feishu::ErrFeishuNotFound;
  }
  FeishuBinding b;
  b.project_id = project_id;
  b.account_id = config.account_id;
  b.chat_id = strings::TrimSpaceCopy(input.chat_id);
  b.runtime = input.runtime;
  b.updated_at = Time::Now();
  // Becomes "active" only after all checks below. An empty chat id skips them and saves the
  // binding as disabled, which is how a project is unbound.
  b.status = "disabled";
  PLUVO_ASSIGN_OR_RETURN(b.allowed_users, NormalizeUsers(input.allowed_users));
  if (!b.chat_id.empty()) {
    if (!config.enabled || b.allowed_users.empty()) return platform::feishu::ErrFeishuInvalid;
    for (const std::string& user : b.allowed_users) {
      // A project can narrow the bridge's list of users but not extend it.
      if (!HasUser(config.authorized_users, user)) return platform::feishu::ErrFeishuForbidden;
    }
    PLUVO_ASSIGN_OR_RETURN(platform::feishu::FeishuRuntime accepted,
                           Runtime(ctx, project_id, b.runtime ? *b.runtime : config.runtime));
    // Without a runtime of its own the project is checked against the bridge's, but the field
    // stays unset and no copy is stored.
    if (b.runtime) b.runtime = accepted;
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<platform::feishu::Client> client, ClientFor(config));
    // Besides giving the name, this lookup fails for a chat the platform client does not know, so
    // such an id is never stored.
    PLUVO_ASSIGN_OR_RETURN(platform::feishu::FeishuChat chat, client->Chat(ctx, b.chat_id));
    b.chat_name = chat.name;
    b.status = "active";
  }
  {
    std::unique_lock lock(gate_);
    // The checks above relied on a copy of the configuration and an earlier look at the project;
    // both are confirmed now that the lock rules out a concurrent commit.
    if (config_.revision != config.revision) return platform::feishu::ErrFeishuConflict;
    if (!deps_.project_active(project_id)) return platform::feishu::ErrFeishuNotFound;
    std::vector<platform::feishu::FeishuDelivery> notices;
    if (b.status == "active") {
      // Must equal the revision the store gives the binding, or Binding would look for the notice
      // under another id. An expected revision of 0 gives a notice for revision 1.
      const int64_t revision = input.expected_revision + 1;
      const std::string name = deps_.project_name ? deps_.project_name(project_id) : project_id;
      const Time now = Time::Now();
      notices.push_back({.id = NoticeID(project_id, revision),
                         .account_id = b.account_id,
                         .chat_id = b.chat_id,
                         .project_id = project_id,
                         .binding_revision = revision,
                         .kind = "binding",
                         .body = "此群已绑定 Pluvo 项目「" + name +
                                 "」。授权成员 @机器人 即可开始项目任务；绑定在 Pluvo "
                                 "项目设置中管理。",
                         .state = "pending",
                         .retry_at = now,
                         .created_at = now});
    }
    PLUVO_TRY(deps_.store->SaveBinding(ctx, b, input.expected_revision, std::move(notices)));
  }
  // Read back after the write, so the caller gets the stored revision and the state of the notice.
  return Binding(ctx, project_id);
}

// Tries the identity, the chat list and the model choice in turn and saves nothing. The first
// failure is returned.
Result<platform::feishu::FeishuIdentity> Service::Check(const Context& ctx) {
  const FeishuConfig config = Config();
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<platform::feishu::Client> client, ClientFor(config));
  PLUVO_ASSIGN_OR_RETURN(platform::feishu::FeishuIdentity bot, client->Identity(ctx));
  PLUVO_TRY(client->Chats(ctx, "").error());
  PLUVO_TRY(Runtime(ctx, "", config.runtime).error());
  std::shared_lock lock(gate_);
  // The result describes the copy taken at the start, so it is withheld if the configuration was
  // replaced in the meantime.
  if (config_.revision != config.revision) return platform::feishu::ErrFeishuConflict;
  return bot;
}

// Only gives the signal; the connection itself is handled elsewhere, and success here does not
// mean that it is up.
Error Service::Reconnect(const Context& ctx) {
  std::unique_lock lock(gate_);
  PLUVO_TRY(ctx.Err());
  if (!config_.enabled) return platform::feishu::ErrFeishuUnavailable;
  Signal();
  return Error();
}

// Without a readable conversation there is no source to name. An empty project id marks a direct
// chat, and the others are groups.
std::optional<agentcontracts::SessionSource> Service::Source(const Context& ctx,
                                                             const std::string& session_id) {
  Result<platform::feishu::FeishuConversation> c = deps_.store->Conversation(ctx, session_id);
  if (!c.ok()) return std::nullopt;
  if (c->project_id.empty()) return agentcontracts::SessionSource{"feishu", "p2p", "飞书单聊"};
  agentcontracts::SessionSource source{"feishu", "group", "飞书群"};
  Result<FeishuBinding> b = deps_.store->Binding(ctx, c->project_id);
  // The stored chat name is used only while the project is still bound to the chat this
  // conversation came from; otherwise the general group label stays.
  if (b.ok() && b->chat_id == c->chat_id && !b->chat_name.empty()) source.name = b->chat_name;
  return source;
}

// Answers no on doubt: a store error or a missing binding refuses the sender just as a mismatch
// does.
bool Service::Authorized(const Context& ctx, const std::string& sender, const FeishuConfig& config,
                         const platform::feishu::FeishuConversation& conversation) {
  if (!HasUser(config.authorized_users, sender)) return false;
  // A direct conversation belongs to the user who opened it, so another authorized user is
  // refused.
  if (conversation.project_id.empty()) return sender == conversation.sender_open_id;
  if (!deps_.project_active || !deps_.project_active(conversation.project_id)) return false;
  Result<FeishuBinding> b = deps_.store->Binding(ctx, conversation.project_id);
  // Comparing revisions ends access through older conversations when a project is bound again: one
  // from revision 1 is refused once the binding is at 2, even for the same chat.
  return b.ok() && b->status == "active" && b->account_id == config.account_id &&
         b->chat_id == conversation.chat_id && b->revision == conversation.binding_revision &&
         b->tenant_key == conversation.tenant_key && HasUser(b->allowed_users, sender);
}

// Events from a connection whose configuration has been replaced, or that lack a needed field, are
// dropped with success, so the caller does not see them as failures.
Error Service::ChatRemoved(const Context& ctx, const platform::feishu::FeishuChatRemoved& removed,
                           const FeishuConfig& connection) {
  std::unique_lock lock(gate_);
  if (!config_.enabled || config_.account_id != connection.account_id ||
      config_.revision != connection.revision || removed.app_id != config_.app_id ||
      removed.tenant_key.empty() || removed.chat_id.empty() || removed.created_at.IsZero()) {
    return Error();
  }
  Result<FeishuBinding> b = deps_.store->BindingForChat(ctx, config_.account_id, removed.chat_id);
  // A chat with no binding has nothing to suspend.
  if (!b.ok()) return Is(b.error(), platform::feishu::ErrFeishuNotFound) ? Error() : b.error();
  if (!b->tenant_key.empty() && b->tenant_key != removed.tenant_key) return Error();
  // An event from before the last update of the binding concerns an earlier stay in the group, and
  // the bot may have been added again since. Equal times still suspend the project.
  if (removed.created_at.UnixNano() < b->updated_at.UnixNano()) return Error();
  return deps_.store->SuspendProject(ctx, b->project_id);
}

}  // namespace pluvo::service::feishu
