// Module http: the Feishu bridge over the workspace's Feishu store, the app settings, the
// credential store and the workspace registry. Its loop is the first the workers start.
#include <memory>
#include <string>

#include "packages/base/env.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/app/agent/picker_options.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/feishu_external.h"
#include "services/server/internal/platform/feishu/client.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/service/agent/application.h"
#include "services/server/internal/service/agent/contracts/agent_payloads.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/feishu/service.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::app {
namespace {

constexpr std::string_view kFeishuOpenBaseEnv = "QUORVEL_FEISHU_OPEN_BASE_URL";

// A loopback open-platform address for local test servers; anything else is ignored with a
// warning, so that the app secret never goes to a host other than Feishu's own.
std::string FeishuOpenBaseURL() {
  // Surrounding blanks are trimmed first, so a variable holding only spaces counts as unset and
  // returns without the warning below.
  const std::string raw = strings::TrimSpaceCopy(Getenv(kFeishuOpenBaseEnv));
  if (raw.empty()) return "";
  Result<URL> url = ParseURL(raw);
  // A URL that fails to parse leaves the host empty, which matches none of the loopback names, so
  // reading it needs no separate error path.
  std::string host = url.ok() ? url->host : "";
  if (const size_t colon = host.rfind(':');
      colon != std::string::npos && host.find(']') == std::string::npos) {
    host = host.substr(0, colon);
  }
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  // Loopback alone is not enough: the scheme must be http or https, and a URL with user
  // information is refused even when it points to localhost.
  if (!url.ok() || (url->scheme != "http" && url->scheme != "https") || !loopback ||
      url->user.has_value()) {
    // The warning names the variable but not its value, since a refused URL may contain a user
    // name and password.
    Log().Warn("ignoring a Feishu open platform address that is not on loopback",
               {{"variable", std::string(kFeishuOpenBaseEnv)}});
    return "";
  }
  return raw;
}

// The bridge's view of the agent application: it reads only a session's run in flight and a
// run's status word.
class FeishuAgentAdapter final : public service::feishu::Agent {
 public:
  explicit FeishuAgentAdapter(std::shared_ptr<service::agent::AgentApplication> app)
      : app_(std::move(app)) {}

  Result<service::feishu::AgentRunView> Run(const Context& ctx, std::string_view session_id,
                                            std::string_view run_id) override {
    // The lookup's error is returned unchanged; the run is reduced to strings only when it
    // succeeds. The other calls that return a view follow the same pattern.
    PLUVO_ASSIGN_OR_RETURN(::pluvo::agent::Run run, app_->Run(ctx, session_id, run_id));
    return RunView(run);
  }
  Result<service::feishu::AgentSessionView> Session(const Context& ctx, std::string_view project_id,
                                                    std::string_view session_id) override {
    PLUVO_ASSIGN_OR_RETURN(::pluvo::agent::Session session,
                           app_->Session(ctx, project_id, session_id));
    return SessionView(session);
  }
  Result<service::feishu::AgentSessionView> CreateSession(const Context& ctx,
                                                          std::string_view project_id,
                                                          std::string_view session_id,
                                                          std::string_view title) override {
    PLUVO_ASSIGN_OR_RETURN(::pluvo::agent::Session session,
                           app_->CreateSession(ctx, project_id, session_id, title));
    return SessionView(session);
  }
  Result<service::feishu::AgentRunView> SubmitMessageWithAdmission(
      const Context& ctx, const service::agent::contracts::AgentMessageRequest& request,
      std::string_view run_id) override {
    PLUVO_ASSIGN_OR_RETURN(::pluvo::agent::Run run,
                           app_->SubmitMessageWithAdmission(ctx, request, run_id));
    return RunView(run);
  }
  Error CancelRun(const Context& ctx, std::string_view project_id, std::string_view session_id,
                  std::string_view run_id) override {
    return app_->CancelRun(ctx, project_id, session_id, run_id);
  }
  Error ResolveInteraction(
      const Context& ctx,
      const service::agent::contracts::AgentInteractionDecisionRequest& decision) override {
    return app_->ResolveInteraction(ctx, decision);
  }

 private:
  // RunView and SessionView are the only places where agent types become the bridge's types, so a
  // field the bridge newly needs is added here once for every call.
  static service::feishu::AgentRunView RunView(const ::pluvo::agent::Run& run) {
    return {.id = run.id.String(), .status = run.status.String()};
  }
  static service::feishu::AgentSessionView SessionView(const ::pluvo::agent::Session& session) {
    return {.id = session.id.String(), .active_run_id = session.active_run_id.String()};
  }

  std::shared_ptr<service::agent::AgentApplication> app_;
};

// Lets the bridge read a session's agent events through the chat service. The sequence and limit
// are passed on untouched, and the shared pointer keeps the chat service alive as long as the
// adapter.
class FeishuJournalAdapter final : public service::feishu::Journal {
 public:
  explicit FeishuJournalAdapter(std::shared_ptr<service::chat::Service> chat)
      : chat_(std::move(chat)) {}
  Result<std::vector<service::agent::contracts::AgentEvent>> LoadAgentEvents(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      int64_t after_sequence, int limit) override {
    return chat_->LoadAgentEvents(ctx, project_id, session_id, after_sequence, limit);
  }

 private:
  std::shared_ptr<service::chat::Service> chat_;
};

constexpr std::string_view kFeishuWaitingText =
    "Agent 正在等待确认，请在 Pluvo 中查看完整内容并处理。";

// These are the choice kinds that FeishuExternalActions puts on a card. A new kind must be added
// here as well: otherwise ResolveFeishuExternal answers ErrFeishuInvalid and FeishuExternalPending
// answers false for it.
bool FeishuSelectionKind(std::string_view kind) {
  return kind == "selection" || kind == "selection_form" || kind == "selection_custom";
}

// Reads an optional string: a missing key and a value of another type both give empty text. The
// type check comes before get, which would throw on a number or an object.
std::string FeishuJSONText(const nlohmann::ordered_json& field, const char* key) {
  const auto it = field.find(key);
  return it != field.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Turns an agent event into chat text and, where the question can be answered in the chat, into
// choices. There are three outcomes: an empty card when the event does not concern this
// conversation or is already settled, text alone when the user must answer in the studio, and text
// with choices. Only a failed selection lookup is returned as an error.
Result<service::feishu::Dependencies::ExternalCard> FeishuExternalActions(
    const service::selections::SelectionStore& selections, const Context& ctx,
    const platform::feishu::FeishuConversation& conversation,
    const service::agent::contracts::AgentEvent& event) {
  using Card = service::feishu::Dependencies::ExternalCard;
  const std::string waiting(kFeishuWaitingText);
  if (!event.card) return Card{};
  service::agent::contracts::AgentCardPayload card;
  // A payload that cannot be decoded, has a version other than 1 or is of the legacy kind gives an
  // empty card instead of an error.
  if (json::Unmarshal(event.card->text(), &card) || card.version != 1 || card.kind == "legacy") {
    return Card{};
  }
  // A form is announced by its title only and offers no choices. A form card without its form
  // payload falls through to the next check and gets the bare waiting text.
  if (card.kind == "form" && card.form) return Card{.text = card.form->title + "\n" + waiting};
  if (card.kind != "selection" || !card.selection) return Card{.text = waiting};
  const service::agent::contracts::AgentSelectionCardContext& named = *card.selection;
  // The card must name this conversation's project and session and the event's own run. Otherwise
  // a question from one session could be shown, and answered, in another session's chat.
  if (named.project_id != conversation.project_id || named.session_id != conversation.session_id ||
      named.run_id != event.run_id) {
    return Card{};
  }
  PLUVO_ASSIGN_OR_RETURN(std::optional<service::selections::Record> record,
                         selections.Get(ctx, conversation.project_id, named.id));
  // The stored record decides, not the event: an event can describe a question that has since been
  // answered, and such a question must not be offered again.
  if (!record || record->session_id != conversation.session_id || record->run_id != event.run_id ||
      record->status != "pending") {
    return Card{};
  }
  const Card title_only{.text = record->title + "\n" + waiting};
  // A record with a kind of its own gets no choices here, in step with ResolveFeishuExternal,
  // which refuses a decision on one with ErrFeishuConflict.
  if (!record->kind.empty()) return title_only;

  // The text is built as title, prompt, then one line per option. An option labelled A with the
  // description fast adds the line A：fast; without a description it adds just A.
  Card out{.text = record->title + "\n" + record->prompt};
  for (const service::selections::Option& option : record->options) {
    out.text += "\n" + option.label;
    if (!option.description.empty()) out.text += "：" + option.description;
    // The option's id travels as action_id and comes back in the user's action, where
    // ResolveFeishuExternal copies it into the decision's option_id.
    out.choices.push_back({.label = option.label,
                           .kind = "selection",
                           .request_id = record->id,
                           .action_id = option.id});
  }
  if (!record->fields.empty()) {
    // Five fields are still shown as a form; with six the whole card falls back to title_only,
    // which also drops the option choices collected above.
    if (record->fields.size() > 5) return title_only;
    std::vector<service::feishu::TextField> fields;
    for (const json::Value& value : record->fields) {
      const nlohmann::ordered_json& field = value.get();
      // One field that is not a plain text field turns the whole card into title_only, so the chat
      // never offers a form in which part of the question is missing.
      if (!field.is_object() || FeishuJSONText(field, "type") != "text" ||
          !FeishuJSONText(field, "kind").empty()) {
        return title_only;
      }
      const auto required = field.find("required");
      // The name is the field's id, which ties an answer to its field. The label always holds a
      // line break, even when the description is empty. A required flag that is missing or not a
      // boolean counts as false.
      fields.push_back(
          {.name = FeishuJSONText(field, "id"),
           .label = FeishuJSONText(field, "label") + "\n" + FeishuJSONText(field, "description"),
           .required = required != field.end() && required->is_boolean() && required->get<bool>()});
    }
    out.choices.push_back({.label = "提交回答",
                           .kind = "selection_form",
                           .request_id = record->id,
                           .action_id = "submit",
                           .fields = std::move(fields)});
  }
  // This choice is added beside the options and the form, so a single card can carry all three
  // kinds. ResolveFeishuExternal reads the answer under the same customText key, so the two names
  // must change together.
  if (record->allow_custom) {
    out.choices.push_back(
        {.label = "提交自定义回答",
         .kind = "selection_custom",
         .request_id = record->id,
         .action_id = "submit",
         .fields = {{.name = "customText", .label = "自定义回答", .required = true}}});
  }
  return out;
}

// Applies a choice made in the chat to the stored selection. An unknown kind or unreadable values
// give ErrFeishuInvalid; a record that is gone, belongs to another session or run, or is no longer
// pending gives ErrFeishuConflict.
Error ResolveFeishuExternal(const service::selections::SelectionStore& selections,
                            const Context& ctx, const platform::feishu::FeishuAction& action) {
  if (!FeishuSelectionKind(action.kind)) return platform::feishu::ErrFeishuInvalid;
  PLUVO_ASSIGN_OR_RETURN(std::optional<service::selections::Record> record,
                         selections.Get(ctx, action.project_id, action.request_id));
  // The record is read again because a card can stay in the chat after the question was settled
  // elsewhere. The ids in the action are checked against it, not taken as given.
  if (!record || record->session_id != action.session_id || record->run_id != action.run_id ||
      record->status != "pending" || !record->kind.empty()) {
    return platform::feishu::ErrFeishuConflict;
  }
  service::selections::DecisionRequest decision;
  if (action.kind == "selection") {
    decision.option_id = action.action_id;
  } else {
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object,
    // so the check below reports it as ErrFeishuInvalid instead of throwing.
    nlohmann::ordered_json values =
        nlohmann::ordered_json::parse(action.values, nullptr, /*allow_exceptions=*/false);
    if (!values.is_object()) return platform::feishu::ErrFeishuInvalid;
    if (action.kind == "selection_custom") {
      decision.custom_text = FeishuJSONText(values, "customText");
    } else {
      // The answers are passed on as one object, moved out of values, which must not be read
      // afterwards.
      decision.values = json::Value(std::move(values));
    }
  }
  return selections.Decide(ctx, action.project_id, action.request_id, decision).error();
}

// Reads without deciding anything. An unknown kind, a missing record or one from another session
// or run gives false, while a failed lookup is returned as an error so that it is not mistaken for
// a settled question.
Result<bool> FeishuExternalPending(const service::selections::SelectionStore& selections,
                                   const Context& ctx,
                                   const platform::feishu::FeishuAction& action) {
  if (!FeishuSelectionKind(action.kind)) return false;
  PLUVO_ASSIGN_OR_RETURN(std::optional<service::selections::Record> record,
                         selections.Get(ctx, action.project_id, action.request_id));
  return record && record->session_id == action.session_id && record->run_id == action.run_id &&
         record->status == "pending";
}

Error ApplicationAssembly::WireFeishu() {
  // Without a Feishu store the start goes on successfully and the feishu member is left unset, so
  // code that uses it has to allow for that.
  if (!workspace_repos.feishu) return Error();
  service::feishu::Dependencies deps;
  deps.store = workspace_repos.feishu;
  // The hooks capture their own shared pointer instead of the assembly, so each keeps its service
  // alive. Without the settings repository both hooks stay empty.
  if (std::shared_ptr<repository::settings::AppSettingRepository> settings =
          settings_repos.app_settings) {
    deps.get_setting = [settings](std::string_view key) { return settings->GetAppSetting(key); };
    deps.set_setting = [settings](std::string_view key, std::string_view value) {
      return settings->SetAppSetting(key, value);
    };
  }
  if (std::shared_ptr<service::credentials::Service> store = credentials) {
    deps.get_credential = [store](std::string_view ref) -> Result<std::string> {
      PLUVO_ASSIGN_OR_RETURN(service::settings::StoredCredential got, store->Get(ref));
      return got.value;
    };
    deps.set_credential = [store](std::string_view ref, std::string_view secret) {
      return store->Set(ref, secret);
    };
    deps.clear_credential = [store](std::string_view ref) { return store->Clear(ref); };
  }
  // The factory is set only for an accepted loopback address; otherwise the dependency keeps its
  // default.
  if (const std::string base = FeishuOpenBaseURL(); !base.empty()) {
    deps.factory = [base](const std::string& app_id, const std::string& secret) {
      return platform::feishu::New(app_id, secret, {.base_url = base});
    };
  }
  deps.workspace_dir = workspace_paths.root;
  std::shared_ptr<repository::projects::WorkspaceRepository> registry = workspace_repos.workspace;
  // A missing registry, a failed lookup and an unknown project all count as not active. The hook
  // receives no context, so the lookup runs under a fresh one and is not cancelled with a caller.
  deps.project_active = [registry](const std::string& id) {
    if (!registry) return false;
    Result<repository::projects::WorkspaceProjectModel> p = registry->GetProject(Context(), id);
    return p.ok() && p->status == "active" &&
           p->storage_mode == repository::projects::kStorageModeDocumentDB;
  };
  // Falls back to the id, so there is a name to show even when the lookup fails.
  deps.project_name = [registry](const std::string& id) {
    if (!registry) return id;
    Result<repository::projects::WorkspaceProjectModel> p = registry->GetProject(Context(), id);
    return p.ok() ? p->name : id;
  };
  // The models the agent offers in the chat's scope, from the inspector the runtime
  // configuration routes share: a configuration can be turned on and messages run.
  if (std::shared_ptr<agentmodule::RuntimeConfigInspector> inspector = agent_runtime_inspector) {
    deps.inspect = [inspector](const Context& ctx, const std::string& project_id)
        -> Result<std::vector<service::feishu::ModelOption>> {
      PLUVO_ASSIGN_OR_RETURN(service::agent::engine::AgentRuntimeConfigResponse config,
                             inspector->Inspect(ctx, project_id));
      std::vector<service::feishu::ModelOption> options;
      // A configuration without a model section gives an empty list, not an error.
      if (!config.model) return options;
      for (const service::agent::engine::AgentRuntimeSelectOption& model : config.model->options) {
        service::feishu::ModelOption option{.value = model.value,
                                            .default_reasoning = model.default_reasoning};
        for (const auto& level : model.reasoning_options) {
          option.reasoning_options.push_back(level.value);
        }
        options.push_back(std::move(option));
      }
      return options;
    };
  }
  // The agent, its journal and the studio's selection cards; without the agent application
  // no chat message becomes a run.
  if (agent_application) deps.agent = std::make_shared<FeishuAgentAdapter>(agent_application);
  if (std::shared_ptr<service::chat::Service> chat =
          workspace_state ? workspace_state->Chat() : nullptr) {
    deps.journal = std::make_shared<FeishuJournalAdapter>(std::move(chat));
  }
  // The three hooks are set together over one selections service: the first offers choices, the
  // second applies them and the third tells whether one is still open.
  if (std::shared_ptr<service::selections::Service> selections =
          workspace_state ? workspace_state->Selections() : nullptr) {
    deps.external_actions = [selections](const Context& ctx,
                                         const platform::feishu::FeishuConversation& conversation,
                                         const service::agent::contracts::AgentEvent& event) {
      return FeishuExternalActions(*selections, ctx, conversation, event);
    };
    deps.resolve_external = [selections](const Context& ctx,
                                         const platform::feishu::FeishuAction& action) {
      return ResolveFeishuExternal(*selections, ctx, action);
    };
    deps.external_pending = [selections](const Context& ctx,
                                         const platform::feishu::FeishuAction& action) {
      return FeishuExternalPending(*selections, ctx, action);
    };
  }
  // The dependencies are moved into the service here, so every hook must be set before this line.
  // A failure to build it is returned to the caller.
  PLUVO_ASSIGN_OR_RETURN(feishu, service::feishu::Service::New(std::move(deps)));
  return Error();
}

}  // namespace pluvo::app
