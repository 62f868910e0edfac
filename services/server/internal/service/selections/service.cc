#include "services/server/internal/service/selections/service.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/repository/errors.h"

namespace pluvo::service::selections {
namespace {

using repository::agents::AgentSelectionModel;

constexpr size_t kMaxStoredIntentBytes = 1048576;

bool SelectionDue(const AgentSelectionModel& row, const Time& now) {
  return row.status == "pending" && row.expires_at && !(now < *row.expires_at);
}

// Stored rows may come from builds that knew more keys.
const json::DecodeOptions kStoredSelectionKeys{.allow_unknown_fields = true};

class AccountView final : public SelectionStore {
 public:
  AccountView(std::shared_ptr<const Service> service, std::string account_id)
      : service_(std::move(service)), account_id_(std::move(account_id)) {}

  Result<Record> Decide(const Context& ctx, std::string_view project_id,
                        std::string_view selection_id,
                        const DecisionRequest& request) const override {
    PLUVO_ASSIGN_OR_RETURN(std::optional<Record> card, Get(ctx, project_id, selection_id));
    if (!card) return sqldb::ErrRecordNotFound();
    return service_->Decide(ctx, project_id, selection_id, request);
  }

  Result<std::optional<Record>> Get(const Context& ctx, std::string_view project_id,
                                    std::string_view selection_id) const override {
    if (service_->InitErr()) return service_->InitErr();
    Result<std::vector<AgentSelectionModel>> mine = service_->repository()->AccountSelections(
        ctx, account_id_, domain::CleanProjectID(project_id), selection_id);
    if (!mine.ok()) return mine.error();
    if (mine->empty()) return std::optional<Record>();
    return service_->Get(ctx, project_id, selection_id);
  }

  Result<std::vector<Record>> ListPending(const Context& ctx,
                                          std::string_view project_id) const override {
    if (service_->InitErr()) return service_->InitErr();
    const std::string project = domain::CleanProjectID(project_id);
    Result<std::vector<AgentSelectionModel>> mine =
        service_->repository()->AccountSelections(ctx, account_id_, project, "");
    if (!mine.ok()) return mine.error();
    std::vector<Record> pending;
    for (const AgentSelectionModel& row : *mine) {
      PLUVO_ASSIGN_OR_RETURN(std::optional<Record> card, service_->Get(ctx, project, row.id));
      if (card && card->status == "pending") pending.push_back(std::move(*card));
    }
    return pending;
  }

 private:
  std::shared_ptr<const Service> service_;
  std::string account_id_;
};

}  // namespace

bool IsSelectionRefusal(const Error& err) { return Is(err, ErrSelectionRefused); }

Service::Service(std::shared_ptr<repository::agents::AgentSelectionRepository> repository,
                 Error init_error)
    : repository_(std::move(repository)), init_error_(std::move(init_error)) {
  if (!init_error_ && !repository_) init_error_ = Error("agent selection repository is nil");
}

std::shared_ptr<Service> NewService(
    std::shared_ptr<repository::agents::AgentSelectionRepository> repository, Error init_error) {
  return std::make_shared<Service>(std::move(repository), std::move(init_error));
}

Result<Record> RecordFromModel(const AgentSelectionModel& row) {
  Record card;
  card.id = row.id;
  card.project_id = row.project_id;
  card.session_id = row.session_id;
  card.run_id = row.run_id;
  card.kind = row.kind;
  card.title = row.title;
  card.prompt = row.prompt;
  card.allow_custom = row.allow_custom;
  card.status = row.status;
  card.created_at = domain::StringFromTime(row.created_at);
  if (row.decided_at) card.decided_at = domain::StringFromTime(*row.decided_at);
  if (row.expires_at) card.expires_at = domain::StringFromTime(*row.expires_at);
  if (!strings::TrimSpace(row.intent_json).empty()) {
    if (row.intent_json.size() > kMaxStoredIntentBytes) {
      return Errorf(
          "decoding selection intent: invalid generation plan intent: encoded size %d "
          "exceeds %d bytes",
          row.intent_json.size(), kMaxStoredIntentBytes);
    }
    Result<json::Value> intent = json::Parse(row.intent_json);
    if (!intent.ok()) return Errorf("decoding selection intent: %w", intent.error());
    if (!intent->is_null()) card.intent = std::move(intent).value();
  }
  if (!strings::TrimSpace(row.options_json).empty()) {
    if (Error err = json::Unmarshal(row.options_json, &card.options, kStoredSelectionKeys)) {
      return Errorf("decoding selection options: %w", err);
    }
  }
  if (!strings::TrimSpace(row.fields_json).empty()) {
    if (Error err = json::Unmarshal(row.fields_json, &card.fields)) {
      return Errorf("decoding selection fields: %w", err);
    }
  }
  if (!strings::TrimSpace(row.decision_json).empty()) {
    Decision decision;
    if (Error err = json::Unmarshal(row.decision_json, &decision, kStoredSelectionKeys)) {
      return Errorf("decoding selection decision: %w", err);
    }
    card.decision = std::move(decision);
  }
  return card;
}

Result<std::optional<Record>> Service::Get(const Context& ctx, std::string_view project_id,
                                           std::string_view selection_id) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  const std::string id = strings::TrimSpaceCopy(selection_id);
  std::lock_guard lock(mu_);
  Result<AgentSelectionModel> row = repository_->GetAgentSelection(ctx, project, id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return std::optional<Record>();
    return row.error();
  }
  if (const Time now = Time::Now(); SelectionDue(*row, now)) {
    Result<int64_t> expired = repository_->ExpirePendingAgentSelections(
        ctx, project, {id}, now, platform::timestamp::FormatRFC3339Nano(now));
    if (!expired.ok()) return Errorf("expiring due agent selection: %w", expired.error());
    row = repository_->GetAgentSelection(ctx, project, id);
    if (!row.ok()) {
      if (repository::IsRecordNotFound(row.error())) return std::optional<Record>();
      return row.error();
    }
  }
  PLUVO_ASSIGN_OR_RETURN(Record card, RecordFromModel(*row));
  return std::optional<Record>(std::move(card));
}

Result<std::vector<Record>> Service::ListPending(const Context& ctx,
                                                 std::string_view project_id) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  std::lock_guard lock(mu_);
  Result<std::vector<AgentSelectionModel>> rows =
      repository_->ListPendingAgentSelections(ctx, project);
  if (!rows.ok()) return Errorf("reading agent selections: %w", rows.error());
  const Time now = Time::Now();
  std::vector<std::string> due;
  for (const AgentSelectionModel& row : *rows) {
    if (SelectionDue(row, now)) due.push_back(row.id);
  }
  if (!due.empty()) {
    PLUVO_TRY(repository_
                  ->ExpirePendingAgentSelections(ctx, project, due, now,
                                                 platform::timestamp::FormatRFC3339Nano(now))
                  .error());
    rows = repository_->ListPendingAgentSelections(ctx, project);
    if (!rows.ok()) return Errorf("reading agent selections: %w", rows.error());
  }
  std::vector<Record> cards;
  cards.reserve(rows->size());
  for (const AgentSelectionModel& row : *rows) {
    PLUVO_ASSIGN_OR_RETURN(Record card, RecordFromModel(row));
    cards.push_back(std::move(card));
  }
  return cards;
}

Result<Record> Service::Decide(const Context& ctx, std::string_view project_id,
                               std::string_view selection_id, const DecisionRequest&) const {
  PLUVO_ASSIGN_OR_RETURN(std::optional<Record> card, Get(ctx, project_id, selection_id));
  if (!card) return sqldb::ErrRecordNotFound();
  if (card->status != "pending") return std::move(*card);
  return WrapWithMessage("选择请求暂不可提交", {ErrSelectionRefused}, ErrorKind::kUnavailable);
}

std::shared_ptr<SelectionStore> Service::ForAccount(std::string_view account_id) const {
  return std::make_shared<AccountView>(shared_from_this(), strings::TrimSpaceCopy(account_id));
}

}  // namespace pluvo::service::selections
