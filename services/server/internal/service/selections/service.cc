/*
 * Manages question cards that an agent run puts to a user: a card is created as pending, ends by a
 * decision, a cancellation or expiry, and may then authorise one action or one generation.
 * Requests are normalised before they become rows, and rows are checked again when they are
 * decoded. Expiry has no timer here; due cards are expired when they are read or swept, which is
 * why many reads hold the mutex exclusively. A use is claimed, carried out by the caller and then
 * completed with an outcome, which later claims get as a replay. An account view puts an ownership
 * check in front of the same service.
 */
#include "services/server/internal/service/selections/service.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/repository/errors.h"

namespace pluvo::service::selections {
namespace {

using repository::agents::AgentSelectionModel;
using std::chrono::seconds;

// 1 MiB, that is 1024 * 1024. It is measured on the trimmed text before parsing, so an oversized
// outcome is refused without the cost of a parse.
constexpr size_t kMaxOutcomeBytes = 1048576;
// Applies to decided cards only; a pending card can be reused for as long as it has not expired.
constexpr auto kReuseWindow = seconds(120);
// The number of rows FindReusable asks for. A matching card beyond them is not found, and the
// search ends without a result.
constexpr int kReuseCandidates = 20;

std::string Trimmed(std::string_view s) { return strings::TrimSpaceCopy(s); }
std::string TimeText(const Time& t) { return platform::timestamp::FormatRFC3339Nano(t); }

// Due from the expiry instant itself: a card that expires at 12:00:00 is due at 12:00:00. A row
// without an expiry is never due, and neither is one that has left pending, so expiry cannot
// overwrite an answer.
bool SelectionDue(const AgentSelectionModel& row, const Time& now) {
  return row.status == "pending" && row.expires_at && !(now < *row.expires_at);
}

// Same boundary as SelectionDue but without regard to status. A selected or submitted card thus
// also stops authorising new claims once its expiry has passed.
bool Expired(const AgentSelectionModel& row, const Time& now) {
  return row.expires_at && !now.Before(*row.expires_at);
}

// The lifetime of a pending card and the limit of a wait on it.
seconds Lifetime(int64_t timeout_seconds) {
  // Zero and negative values ask for the default, and the result is then kept within 30 to 600
  // seconds: 0 gives 90, 10 gives 30, 45 stays 45 and 3600 gives 600.
  const int64_t wanted = timeout_seconds <= 0 ? 90 : timeout_seconds;
  return seconds(std::clamp<int64_t>(wanted, 30, 600));
}

// A status not listed here counts as a run that is still going, so a new final status must be
// added or cards of such runs stay open to decisions. The comparison is case-sensitive.
bool RunEnded(std::string_view status) {
  const std::string s = Trimmed(status);
  return s == "failed" || s == "paused" || s == "finished" || s == "cancelled" ||
         s == "completed" || s == "interrupted";
}

// Keeps the message of the cause and wraps both the cause and ErrSelectionRefused, so that
// IsSelectionRefusal can tell a bad answer from a storage failure. Errors from the repository must
// not go through here.
Error Refusal(const Error& err) {
  return WrapWithMessage(err.Message(), {ErrSelectionRefused, err}, ErrorKind::kInvalidInput);
}

// Stored rows may come from builds that knew more keys.
const json::DecodeOptions kStoredSelectionKeys{.allow_unknown_fields = true};

// What a stored card holds, in the form the content rules work on.
struct CardContent {
  // Typed members, in contrast to Record, which carries fields and intent as raw JSON for display.
  std::vector<Option> options;
  std::vector<FormField> fields;
  std::optional<GenerationPlanIntent> intent;
};

// Decodes the three content columns of a row. One column that does not decode fails the whole
// result, so callers never work on part of a card.
Result<CardContent> ContentOfRow(const AgentSelectionModel& row) {
  CardContent content;
  Result<std::optional<GenerationPlanIntent>> intent =
      DecodeGenerationPlanIntent(row.intent_json, row.project_id);
  if (!intent.ok()) return Errorf("decoding selection intent: %w", intent.error());
  content.intent = std::move(intent).value();
  if (!strings::TrimSpace(row.options_json).empty()) {
    if (Error err = json::Unmarshal(row.options_json, &content.options, kStoredSelectionKeys)) {
      return Errorf("decoding selection options: %w", err);
    }
  }
  // Create sets no fields text for a card without a form, and blank text is not valid JSON.
  // Skipping the decoder leaves the list empty instead of turning such a card into an error.
  if (!strings::TrimSpace(row.fields_json).empty()) {
    if (Error err = json::Unmarshal(row.fields_json, &content.fields, kStoredSelectionKeys)) {
      return Errorf("decoding selection fields: %w", err);
    }
  }
  return content;
}

// Checks an outcome and returns it as compact JSON. The same function runs before storing and
// after reading, which lets the completion methods compare outcomes as plain strings. Errors wrap
// the given sentinel, and the flag selects the wording for generations. For example, { "version":
// 1, "b": 2 } becomes {"version":1,"b":2}.
Result<std::string> NormalizeOutcome(std::string_view outcome, const Error& sentinel,
                                     bool generation) {
  const std::string_view text = strings::TrimSpace(outcome);
  // Blank text is an error here. Callers for whom a blank column means that there is no outcome
  // yet have to test for it themselves.
  if (text.empty()) return Errorf("%w: outcome is required", sentinel);
  if (text.size() > kMaxOutcomeBytes) {
    return Errorf("%w: encoded size %d exceeds %d bytes", sentinel, text.size(), kMaxOutcomeBytes);
  }
  // The ordered type keeps members as they were written; the default nlohmann::json would sort
  // them by key and change the stored text.
  nlohmann::ordered_json parsed;
  // The parser reports bad input by throwing; the exception is turned into an error here so that
  // it does not leave the function.
  try {
    parsed = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("%w: %v", sentinel, std::string(e.what()));
  }
  if (generation && parsed.is_null()) return Errorf("%w: outcome must be a JSON object", sentinel);
  if (!parsed.is_object()) {
    if (generation) return Errorf("%w: outcome must be a JSON object", sentinel);
    return Errorf("%w: version must be 1", sentinel);
  }
  const auto version = parsed.find("version");
  // The end test has to come first, since a missing member must not be dereferenced. Only a JSON
  // integer counts: 1.0 and "1" are not integral and are refused.
  const bool integral = version != parsed.end() && version->is_number_integer();
  if (!generation && !(integral && version->get<int64_t>() == 1)) {
    return Errorf("%w: version must be 1", sentinel);
  }
  // Generations tell a missing or non-integer version from an unsupported one, so {"version":2} is
  // reported as unsupported version 2. Actions give the same message for both cases.
  if (generation && !integral) return Errorf("%w: integer version is required", sentinel);
  if (generation && version->get<int64_t>() != 1) {
    return Errorf("%w: unsupported version %d", sentinel, version->get<int64_t>());
  }
  // Compacting keeps the members and their order; only white space between tokens goes.
  return parsed.dump();
}

// Limits the service to the cards of one account. Each call first looks the card up among the
// account's own, and a card outside them gets the same answer as one that does not exist. After
// that check the service does the work under its usual rules.
class AccountView final : public SelectionStore {
 public:
  AccountView(std::shared_ptr<const Service> service, std::string account_id)
      : service_(std::move(service)), account_id_(std::move(account_id)) {}

  Result<Record> Decide(const Context& ctx, std::string_view project_id,
                        std::string_view selection_id,
                        const DecisionRequest& request) const override {
    // This lookup is the ownership check, so it has to come before the service call, which knows
    // nothing of accounts.
    PLUVO_ASSIGN_OR_RETURN(std::optional<Record> card, Get(ctx, project_id, selection_id));
    if (!card) return sqldb::ErrRecordNotFound();
    return service_->Decide(ctx, project_id, selection_id, request);
  }

  Result<std::optional<Record>> Get(const Context& ctx, std::string_view project_id,
                                    std::string_view selection_id) const override {
    // Must precede any use of repository(), because a service built without a repository holds a
    // null pointer and reports it through InitErr.
    if (service_->InitErr()) return service_->InitErr();
    Result<std::vector<AgentSelectionModel>> mine = service_->repository()->AccountSelections(
        ctx, account_id_, domain::CleanProjectID(project_id), selection_id);
    if (!mine.ok()) return mine.error();
    // An empty value rather than an error; the methods that change a card turn it into a not-found
    // error.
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
      // Read again through the service, which expires the card if it is due. The status is
      // therefore tested on the fresh card and not on the listed row, which may still say pending.
      PLUVO_ASSIGN_OR_RETURN(std::optional<Record> card, service_->Get(ctx, project, row.id));
      if (card && card->status == "pending") pending.push_back(std::move(*card));
    }
    return pending;
  }

  Result<UseClaimResult> ClaimGenerationUse(const Context& ctx, std::string_view project_id,
                                            std::string_view session_id, std::string_view run_id,
                                            std::string_view selection_id,
                                            std::string_view fingerprint) const override {
    PLUVO_ASSIGN_OR_RETURN(std::optional<Record> card, Get(ctx, project_id, selection_id));
    // Another session or run is reported as not found, so the caller does not learn that the
    // account has such a card elsewhere.
    if (!card || card->session_id != session_id || card->run_id != run_id) {
      return sqldb::ErrRecordNotFound();
    }
    return service_->ClaimGenerationUse(ctx, project_id, session_id, run_id, selection_id,
                                        fingerprint);
  }

  Error CompleteGenerationUse(const Context& ctx, std::string_view project_id,
                              std::string_view selection_id, std::string_view fingerprint,
                              std::string_view outcome) const override {
    PLUVO_ASSIGN_OR_RETURN(std::optional<Record> card, Get(ctx, project_id, selection_id));
    if (!card) return sqldb::ErrRecordNotFound();
    return service_->CompleteGenerationUse(ctx, project_id, selection_id, fingerprint, outcome);
  }

 private:
  // Shared ownership keeps the service alive for as long as a view of it is in use.
  std::shared_ptr<const Service> service_;
  std::string account_id_;
};

}  // namespace

bool IsSelectionRefusal(const Error& err) { return Is(err, ErrSelectionRefused); }

Result<std::string> NormalizeActionOutcome(std::string_view outcome) {
  return NormalizeOutcome(outcome, ErrInvalidActionOutcome, false);
}

Result<std::string> NormalizeGenerationOutcome(std::string_view outcome) {
  return NormalizeOutcome(outcome, ErrInvalidGenerationOutcome, true);
}

// Returns the time within start and end that is covered by at least one interval, counting
// overlaps once. With a range of 0 to 100 s and intervals 10-30, 20-50 and 60-70, the first two
// merge into 10-50 and the result is 40 + 10 = 50 s.
std::chrono::nanoseconds WaitDuration(const std::vector<WaitInterval>& intervals, Time start,
                                      Time end) {
  std::vector<WaitInterval> clipped;
  for (const WaitInterval& w : intervals) {
    // Cut to the range. An interval wholly outside it ends up with a start that is not before its
    // end and is dropped below, as are empty and reversed ones.
    WaitInterval c{w.start.Before(start) ? start : w.start, w.end.After(end) ? end : w.end};
    if (c.start.Before(c.end)) clipped.push_back(c);
  }
  // The merge compares each interval only with the one still open, which is correct only when the
  // starts are in ascending order.
  std::sort(clipped.begin(), clipped.end(),
            [](const WaitInterval& a, const WaitInterval& b) { return a.start.Before(b.start); });
  std::chrono::nanoseconds total{0};
  std::optional<WaitInterval> open;
  for (const WaitInterval& w : clipped) {
    // Intervals that merely touch are joined as well: 10-30 and 30-40 become 10-40.
    if (open && !open->end.Before(w.start)) {
      // The end only ever moves forward, so an interval nested in the open one, such as 12-20 in
      // 10-30, does not shorten it.
      if (w.end.After(open->end)) open->end = w.end;
      continue;
    }
    if (open) total += open->end.Sub(open->start);
    open = w;
  }
  // The loop adds an interval only when a later, separate one begins, so the last one is still to
  // be counted.
  if (open) total += open->end.Sub(open->start);
  return total;
}

// A missing repository becomes an initialisation error unless one was already given, which is
// kept. Methods that use the repository return this error first, so they never reach a null
// pointer.
Service::Service(std::shared_ptr<repository::agents::AgentSelectionRepository> repository,
                 Error init_error)
    : repository_(std::move(repository)), init_error_(std::move(init_error)) {
  if (!init_error_ && !repository_) init_error_ = Error("agent selection repository is nil");
}

std::shared_ptr<Service> NewService(
    std::shared_ptr<repository::agents::AgentSelectionRepository> repository, Error init_error) {
  return std::make_shared<Service>(std::move(repository), std::move(init_error));
}

// May be called while decisions are under way. Decide takes its own copy of the pointer, so a
// guard that is replaced stays alive until the decisions using it are done.
void Service::SetRunDecisionGuard(std::shared_ptr<const RunDecisionGuard> guard) {
  std::unique_lock lock(mu_);
  guard_ = std::move(guard);
}

// Turns a row into the card shown to callers. Missing times stay empty text and blank JSON columns
// are skipped, but a column that is present and does not decode fails the whole card; callers
// choose whether to skip such a row or pass the error on.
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
  card.generation_claim_fingerprint = row.generation_claim_fingerprint;
  if (row.generation_claimed_at) {
    card.generation_claimed_at = domain::StringFromTime(*row.generation_claimed_at);
  }
  if (row.generation_completed_at) {
    card.generation_completed_at = domain::StringFromTime(*row.generation_completed_at);
  }
  card.action_fingerprint = row.action_fingerprint;
  if (row.action_claimed_at)
    card.action_claimed_at = domain::StringFromTime(*row.action_claimed_at);
  if (row.action_completed_at) {
    card.action_completed_at = domain::StringFromTime(*row.action_completed_at);
  }
  if (!strings::TrimSpace(row.action_outcome_json).empty()) {
    // Checked and compacted again on reading, so a stored outcome that breaks the version rule
    // surfaces as an error instead of being handed on.
    Result<std::string> outcome = NormalizeActionOutcome(row.action_outcome_json);
    if (!outcome.ok()) return Errorf("decoding selection action outcome: %w", outcome.error());
    card.action_outcome = std::move(outcome).value();
  }
  if (!strings::TrimSpace(row.generation_outcome_json).empty()) {
    Result<std::string> outcome = NormalizeGenerationOutcome(row.generation_outcome_json);
    if (!outcome.ok()) return Errorf("decoding selection generation outcome: %w", outcome.error());
    card.generation_outcome = std::move(outcome).value();
  }
  if (!strings::TrimSpace(row.intent_json).empty()) {
    // The intent is shown as stored, once it passes the intent rule.
    Result<std::optional<GenerationPlanIntent>> checked =
        DecodeGenerationPlanIntent(row.intent_json, row.project_id);
    if (!checked.ok()) return Errorf("decoding selection intent: %w", checked.error());
    Result<json::Value> intent = json::Parse(row.intent_json);
    if (!intent.ok()) return Errorf("decoding selection intent: %w", intent.error());
    // A stored null counts as no intent, so the card leaves the key out instead of sending null.
    if (!intent->is_null()) card.intent = std::move(intent).value();
  }
  if (!strings::TrimSpace(row.options_json).empty()) {
    if (Error err = json::Unmarshal(row.options_json, &card.options, kStoredSelectionKeys)) {
      return Errorf("decoding selection options: %w", err);
    }
  }
  if (!strings::TrimSpace(row.fields_json).empty()) {
    // Needs no allowance for unknown keys, since the elements are raw JSON values and keep
    // whatever they contain.
    if (Error err = json::Unmarshal(row.fields_json, &card.fields)) {
      return Errorf("decoding selection fields: %w", err);
    }
  }
  if (!strings::TrimSpace(row.decision_json).empty()) {
    // Read as a request and not as a Decision, because the field list of Decision has no key for
    // the references and they would be lost in decoding.
    DecisionRequest stored;
    if (Error err = json::Unmarshal(row.decision_json, &stored, kStoredSelectionKeys)) {
      return Errorf("decoding selection decision: %w", err);
    }
    card.decision = Decision{stored.option_id, stored.custom_text, stored.cancelled,
                             std::move(stored.values), std::move(stored.generation_references)};
  }
  return card;
}

// Reads one row and expires it first if it is due. The caller must hold mu_ exclusively, because
// this read can write. A missing row is an empty value, while other failures are errors.
Result<std::optional<AgentSelectionModel>> Service::ReadLocked(const Context& ctx,
                                                               const std::string& project,
                                                               const std::string& id) const {
  Result<AgentSelectionModel> row = repository_->GetAgentSelection(ctx, project, id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return std::optional<AgentSelectionModel>();
    return row.error();
  }
  if (const Time now = Time::Now(); SelectionDue(*row, now)) {
    Result<int64_t> expired =
        repository_->ExpirePendingAgentSelections(ctx, project, {id}, now, TimeText(now));
    if (!expired.ok()) return Errorf("expiring due agent selection: %w", expired.error());
    // The row in hand still says pending. Reading it again shows the state now stored, whether
    // this call expired the card or another writer settled it first, so the number of changed rows
    // is not needed. The row may also be gone by now.
    row = repository_->GetAgentSelection(ctx, project, id);
    if (!row.ok()) {
      if (repository::IsRecordNotFound(row.error())) return std::optional<AgentSelectionModel>();
      return row.error();
    }
  }
  return std::optional<AgentSelectionModel>(std::move(row).value());
}

// Expires the due cards of a project in a single repository call. The caller must hold mu_
// exclusively. All rows are judged against one instant, which is also the time passed on for the
// change.
Error Service::SweepLocked(const Context& ctx, const std::string& project) const {
  Result<std::vector<AgentSelectionModel>> rows =
      repository_->ListPendingAgentSelections(ctx, project);
  if (!rows.ok()) return Errorf("reading agent selections: %w", rows.error());
  const Time now = Time::Now();
  std::vector<std::string> due;
  for (const AgentSelectionModel& row : *rows) {
    if (SelectionDue(row, now)) due.push_back(row.id);
  }
  // With nothing due there is nothing to write, and the repository is not called with an empty
  // list.
  if (due.empty()) return Error();
  return repository_->ExpirePendingAgentSelections(ctx, project, due, now, TimeText(now)).error();
}

// Checks and normalises the whole request before it builds a row, so a refused request leaves
// nothing in storage. The fields come first because the checks of the options and the intent
// depend on them. The lock covers only the insert.
Result<Record> Service::Create(const Context& ctx, std::string_view project_id,
                               const CreateRequest& request) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  const std::string title = Trimmed(request.title);
  if (title.empty()) return Error("selection title is required");
  const std::string kind = Trimmed(request.kind);
  Result<std::vector<FormField>> normalized = NormalizeFields(request.fields);
  if (!normalized.ok()) {
    if (kind == kGenerationPlanKind) {
      // Marks a bad plan form with its own sentinel. The cause is included as text only, so
      // callers can test for the sentinel but not for the cause.
      return Errorf("%w: %v", ErrInvalidGenerationPlanForm, normalized.error().Message());
    }
    return normalized.error();
  }
  std::vector<FormField> fields = std::move(normalized).value();
  PLUVO_TRY(ValidateGenerationPlanFields(kind, fields));
  PLUVO_ASSIGN_OR_RETURN(std::vector<Option> options,
                         NormalizeOptions(request.options, !fields.empty()));
  PLUVO_ASSIGN_OR_RETURN(
      std::optional<GenerationPlanIntent> intent,
      NormalizeAndValidateSelectionIntent(project, kind, fields, request.intent));

  AgentSelectionModel row;
  Result<std::string> options_json = json::MarshalChecked(options);
  if (!options_json.ok()) return Errorf("encoding selection options: %w", options_json.error());
  row.options_json = std::move(options_json).value();
  if (!fields.empty()) {
    Result<std::string> fields_json = json::MarshalChecked(fields);
    if (!fields_json.ok()) return Errorf("encoding selection fields: %w", fields_json.error());
    row.fields_json = std::move(fields_json).value();
  }
  PLUVO_ASSIGN_OR_RETURN(row.intent_json, EncodeGenerationPlanIntent(intent));
  const Time now = Time::Now();
  row.project_id = project;
  row.id = platform::id::MustRandomID("selection");
  row.session_id = Trimmed(request.session_id);
  row.run_id = Trimmed(request.run_id);
  row.kind = kind;
  row.title = title;
  row.prompt = Trimmed(request.prompt);
  row.allow_custom = request.allow_custom;
  row.status = "pending";
  // Fixed at creation: ClaimActionUse later accepts only a claim that presents this same
  // fingerprint.
  row.action_fingerprint = Trimmed(request.action_fingerprint);
  row.created_at = now;
  // Counted from the same instant as created_at, so the stored lifetime is exactly the clamped
  // one. A request for 10 seconds yields a card that expires 30 seconds after its creation.
  row.expires_at = now.Add(Lifetime(request.timeout_seconds));
  {
    std::unique_lock lock(mu_);
    PLUVO_TRY(repository_->CreateAgentSelection(ctx, row));
  }
  return RecordFromModel(repository::agents::NormalizeAgentSelection(row));
}

// A missing card is an empty value, not an error.
Result<std::optional<Record>> Service::Get(const Context& ctx, std::string_view project_id,
                                           std::string_view selection_id) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  const std::string id = Trimmed(selection_id);
  // Exclusive although this looks like a plain read, because ReadLocked may have to expire the
  // card.
  std::unique_lock lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(std::optional<AgentSelectionModel> row, ReadLocked(ctx, project, id));
  if (!row) return std::optional<Record>();
  PLUVO_ASSIGN_OR_RETURN(Record card, RecordFromModel(*row));
  return std::optional<Record>(std::move(card));
}

Result<std::vector<Record>> Service::ListPending(const Context& ctx,
                                                 std::string_view project_id) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  std::unique_lock lock(mu_);
  // Sweeping comes before the listing so that cards already due are expired and do not show up as
  // open questions.
  PLUVO_TRY(SweepLocked(ctx, project));
  Result<std::vector<AgentSelectionModel>> rows =
      repository_->ListPendingAgentSelections(ctx, project);
  if (!rows.ok()) return Errorf("reading agent selections: %w", rows.error());
  std::vector<Record> cards;
  cards.reserve(rows->size());
  for (const AgentSelectionModel& row : *rows) {
    // One bad row must not hide the user's other questions; it stays for inspection.
    Result<Record> card = RecordFromModel(row);
    if (!card.ok()) {
      Log().Warn("skipping agent selection that does not decode",
                 {{"selection_id", row.id},
                  {"project_id", domain::DiagnosticProjectID(project)},
                  {"error", card.error().Message()}});
      continue;
    }
    cards.push_back(std::move(card).value());
  }
  return cards;
}

// Returns the decided cards of a session, leaving out rows that do not decode. The result can
// therefore be shorter than the limit even when the repository returned that many rows.
Result<std::vector<Record>> Service::ListDecidedBySession(const Context& ctx,
                                                          std::string_view project_id,
                                                          std::string_view session_id,
                                                          int limit) const {
  if (init_error_) return init_error_;
  // A shared lock is enough, since nothing is expired or otherwise written here.
  std::shared_lock lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(std::vector<AgentSelectionModel> rows,
                         repository_->ListDecidedAgentSelectionsBySession(
                             ctx, domain::CleanProjectID(project_id), Trimmed(session_id), limit));
  std::vector<Record> cards;
  for (const AgentSelectionModel& row : rows) {
    if (Result<Record> card = RecordFromModel(row); card.ok()) {
      cards.push_back(std::move(card).value());
    }
  }
  return cards;
}

// Looks for a card of the same run that already asks the same question, so the user need not be
// asked twice. A match is still pending or was answered a short while ago, and its content has the
// same fingerprint as the request. The first match in the repository's order is returned, or an
// empty value if there is none.
Result<std::optional<Record>> Service::FindReusable(const Context& ctx, std::string_view project_id,
                                                    const ReuseRequest& request) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  const std::string run_id = Trimmed(request.run_id);
  const std::string session_id = Trimmed(request.session_id);
  const std::string kind = Trimmed(request.kind);
  const std::string title = Trimmed(request.title);
  const ReusableQuestion question{kind,           request.prompt, request.options,
                                  request.fields, request.intent, request.allow_custom};
  // Without a run or a title there is nothing to search by. For a generation plan the fingerprint
  // is still computed, purely for its error, so an invalid plan is reported instead of looking
  // like a search without a match.
  if (run_id.empty() || title.empty()) {
    if (kind == kGenerationPlanKind) {
      PLUVO_TRY(ReusableSelectionFingerprint(project, question).error());
    }
    return std::optional<Record>();
  }
  PLUVO_ASSIGN_OR_RETURN(std::string wanted, ReusableSelectionFingerprint(project, question));
  std::unique_lock lock(mu_);
  // Overdue pending cards are settled before the candidates are read, so they are not offered for
  // reuse.
  PLUVO_TRY(SweepLocked(ctx, project));
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<AgentSelectionModel> rows,
      repository_->ListAgentSelectionsByRun(ctx, project, run_id, kReuseCandidates));
  const Time now = Time::Now();
  for (const AgentSelectionModel& row : rows) {
    if (Trimmed(row.kind) != kind || Trimmed(row.title) != title) continue;
    // A request without a session accepts a card from any session of the run.
    if (!session_id.empty() && Trimmed(row.session_id) != session_id) continue;
    // A card whose generation has been claimed is spent; offering it again would tie a new
    // question to an old use.
    if (!row.generation_claim_fingerprint.empty() || row.generation_claimed_at) continue;
    // Needed for answered cards as well, since the sweep deals only with pending ones.
    if (Expired(row, now)) continue;
    PLUVO_ASSIGN_OR_RETURN(Record card, RecordFromModel(row));
    PLUVO_ASSIGN_OR_RETURN(CardContent content, ContentOfRow(row));
    // No fingerprint of the question is read from the row. It is computed from the stored content
    // by the same function as the wanted one, so both sides follow the same rules. A card for
    // which this fails is passed over.
    Result<std::string> theirs = ReusableSelectionFingerprint(
        project,
        {kind, row.prompt, content.options, content.fields, content.intent, row.allow_custom});
    if (!theirs.ok() || *theirs != wanted) continue;
    // Cancelled and expired cards are not in this list and so are never reused.
    const bool decided =
        row.status == "selected" || row.status == "custom" || row.status == "submitted";
    // The limit is inclusive: a card answered at 12:00:00 can be reused at 12:02:00, when 120
    // seconds have passed, but not at 12:02:01.
    const bool recent = decided && row.decided_at && now.Sub(*row.decided_at) <= kReuseWindow;
    if (row.status == "pending" || recent) return std::optional<Record>(std::move(card));
  }
  return std::optional<Record>();
}

// Returns what is stored after an attempted write instead of what the write intended. If another
// writer settled the card first, the caller sees that result. The caller must hold mu_
// exclusively, as for ReadLocked.
Result<Record> Service::ReadBack(const Context& ctx, const std::string& project,
                                 const std::string& id) const {
  PLUVO_ASSIGN_OR_RETURN(std::optional<AgentSelectionModel> row, ReadLocked(ctx, project, id));
  if (!row) return sqldb::ErrRecordNotFound();
  return RecordFromModel(*row);
}

// Applies an answer to a pending card. When the card belongs to a run and a guard is set, the
// decision is made inside the guard's callback, with the run status just reported; otherwise it is
// made directly. The actual checks and the write are in DecideLocked.
Result<Record> Service::Decide(const Context& ctx, std::string_view project_id,
                               std::string_view selection_id,
                               const DecisionRequest& request) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  const std::string id = Trimmed(selection_id);
  PLUVO_ASSIGN_OR_RETURN(std::optional<Record> card, Get(ctx, project, id));
  if (!card) return sqldb::ErrRecordNotFound();
  // A card that is already settled is returned unchanged and without an error, so sending a
  // decision twice does not alter the first one.
  if (card->status != "pending") return std::move(*card);
  std::shared_ptr<const RunDecisionGuard> guard;
  {
    // Only the pointer is copied under the lock. Holding mu_ while the guard runs would deadlock,
    // because the callback takes the same mutex exclusively.
    std::shared_lock lock(mu_);
    guard = guard_;
  }
  const std::string session_id = Trimmed(card->session_id);
  const std::string run_id = Trimmed(card->run_id);
  // Without a guard, or for a card that is not tied to both a session and a run, there is no
  // status to check, and DecideLocked skips the run rule.
  if (!guard || session_id.empty() || run_id.empty()) {
    std::unique_lock lock(mu_);
    return DecideLocked(ctx, project, id, request, std::nullopt);
  }
  // Stays empty if the guard never calls back, which is how that case is told from a failed
  // decision.
  std::optional<Result<Record>> decided;
  Error guard_err = guard->WithRunStatus(
      ctx, session_id, run_id, [&](std::string_view status, bool found) -> Error {
        std::unique_lock lock(mu_);
        decided = DecideLocked(ctx, project, id, request, RunStatus{std::string(status), found});
        return decided->ok() ? Error() : decided->error();
      });
  // The decision's own error comes first and is passed on as it is. The guard may return the same
  // error, and reporting that one would put a refused answer under a message about checking the
  // run.
  if (decided && !decided->ok()) return decided->error();
  if (guard_err) return Errorf("checking agent run before deciding selection: %w", guard_err);
  // The guard reported success without calling back, so nothing was decided, and that must not
  // pass for an answer.
  if (!decided) {
    return Errorf("checking agent run before deciding selection: %s", "the run was not reported");
  }
  return std::move(*decided);
}

// Settles the card under a lock that the caller already holds exclusively. An empty run means that
// no run check applies. The run rule goes first, then the answer is checked against the stored
// content, and only the accepted parts are written.
Result<Record> Service::DecideLocked(const Context& ctx, const std::string& project,
                                     const std::string& id, const DecisionRequest& request,
                                     const std::optional<RunStatus>& run) const {
  PLUVO_ASSIGN_OR_RETURN(std::optional<AgentSelectionModel> row, ReadLocked(ctx, project, id));
  if (!row) return sqldb::ErrRecordNotFound();
  // Checked again although Decide did so, because the lock was free in between and the card may
  // have been settled meanwhile.
  if (row->status != "pending") return RecordFromModel(*row);
  const Time now = Time::Now();
  // The answer comes too late when the run is gone or has ended, and its content is not looked at.
  // The card closes as cancelled if the run was cancelled and as expired otherwise, so even a
  // valid option sent after a run has finished yields an expired card.
  if (run && (!run->found || RunEnded(run->status))) {
    const bool cancelled = Trimmed(run->status) == "cancelled";
    Result<bool> finished = repository_->DecidePendingAgentSelection(
        ctx, project, id, cancelled ? "cancelled" : "expired", now, TimeText(now),
        cancelled ? R"({"cancelled":true})" : "");
    if (!finished.ok()) {
      return Errorf("finishing selection for terminal agent run: %w", finished.error());
    }
    return ReadBack(ctx, project, id);
  }
  PLUVO_ASSIGN_OR_RETURN(CardContent content, ContentOfRow(*row));
  DecisionRequest stored;
  std::string status;
  // Null and an empty object both count as no values, so a body with values {} and an optionId is
  // handled as an option. Any other value, even an array, goes to form validation.
  const bool has_values = !request.values.is_null() &&
                          !(request.values.get().is_object() && request.values.get().empty());
  // The order settles bodies that give more than one answer: cancelled wins over form values,
  // these over an option, and an option over custom text. Only the winner is copied into stored,
  // so optionId "a" with customText "b" is kept as the option alone.
  if (request.cancelled) {
    status = "cancelled";
    stored.cancelled = true;
  } else if (!has_values) {
    const std::string option_id = Trimmed(request.option_id);
    const std::string custom = Trimmed(request.custom_text);
    // References are checked against the plan together with a submitted form, so on an option or a
    // custom answer they are refused instead of being dropped unnoticed.
    if (!request.generation_references.empty()) {
      return Refusal(Error("generationReferences require submitted form values"));
    }
    if (!option_id.empty()) {
      // An option must be one the card offered. The list comes from the stored row, not from the
      // request.
      const bool known = std::any_of(content.options.begin(), content.options.end(),
                                     [&](const Option& o) { return o.id == option_id; });
      if (!known) return Refusal(Errorf("unknown selection option %q", option_id));
      status = "selected";
      stored.option_id = option_id;
    } else if (!custom.empty()) {
      if (!row->allow_custom) return Refusal(Error("selection does not allow custom input"));
      status = "custom";
      stored.custom_text = custom;
    } else {
      return Refusal(Error("selection decision requires optionId, customText, or cancelled"));
    }
  } else {
    // The result of validation is what gets stored, not the raw values of the request.
    Result<json::Value> values = ValidateFormValues(content.fields, request.values);
    if (!values.ok()) return Refusal(values.error());
    Result<std::vector<GenerationReferenceSnapshot>> references =
        NormalizeGenerationReferenceSnapshots(request.generation_references, row->kind,
                                              content.intent);
    if (!references.ok()) return Refusal(references.error());
    status = "submitted";
    stored.values = std::move(values).value();
    stored.generation_references = std::move(references).value();
  }
  Result<std::string> decision_json = json::MarshalChecked(stored);
  if (!decision_json.ok()) return Errorf("encoding selection decision: %w", decision_json.error());
  // The written flag is not examined, because the read that follows returns the stored card
  // whether or not this write took effect.
  Result<bool> written = repository_->DecidePendingAgentSelection(ctx, project, id, status, now,
                                                                  TimeText(now), *decision_json);
  if (!written.ok()) return Errorf("updating agent selection: %w", written.error());
  return ReadBack(ctx, project, id);
}

// Ends a pending card without an answer. It takes the lock itself, so the caller must not hold it.
// A card that was answered just before is returned with its answer, which thus wins over the
// timeout.
Result<Record> Service::FinishPending(const Context& ctx, const std::string& project,
                                      const std::string& id, std::string_view status) const {
  std::unique_lock lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(std::optional<AgentSelectionModel> row, ReadLocked(ctx, project, id));
  if (!row) return sqldb::ErrRecordNotFound();
  if (row->status != "pending") return RecordFromModel(*row);
  const Time now = Time::Now();
  Result<bool> written =
      repository_->DecidePendingAgentSelection(ctx, project, id, status, now, TimeText(now), "");
  if (!written.ok()) return Errorf("expiring timed-out agent selection: %w", written.error());
  return ReadBack(ctx, project, id);
}

// Polls a card until it is settled or the wait ends, then finishes it if it is still pending. The
// wait runs on the steady time source while the card's stored expiry is wall time, so the limit is
// worked out on the former and carried over to the latter. No lock is held between polls, which
// lets a decision come in.
Result<Record> Service::WaitForSelection(const Context& ctx, std::string_view project_id,
                                         std::string_view selection_id,
                                         std::chrono::nanoseconds timeout,
                                         std::chrono::nanoseconds poll_interval,
                                         const TimeSource& time) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  const std::string id = Trimmed(selection_id);
  // Rounds up so that a short positive timeout is not mistaken for none: 0.4 s becomes 1 and is
  // raised to 30, whereas rounding down would give 0 and with it the default of 90. In the same
  // way 45.2 s becomes 46.
  const auto limit = Lifetime(
      timeout <= std::chrono::nanoseconds(0) ? 0 : std::chrono::ceil<seconds>(timeout).count());
  const Clock::time_point steady_now = time.Now();
  Clock::time_point deadline = steady_now + limit;
  // The caller's deadline is on the steady clock: what is left of it counts from now.
  if (std::optional<Clock::time_point> caller = ctx.Deadline()) {
    // The time left is measured on the caller's own clock and added to the start of this wait.
    // With 20 s left and a limit of 90 s, the wait ends after 20 s.
    deadline = std::min(deadline, steady_now + (*caller - Clock::now()));
  }
  // Carries the remaining span over to the wall clock. If the caller's deadline has already
  // passed, the span is negative and this instant lies in the past.
  const Time wall_deadline = Time::Now().Add(deadline - steady_now);
  // Done before the first poll, so that the row has its limit while others read the card during
  // the wait.
  PLUVO_TRY(repository_->LimitPendingAgentSelectionDeadline(ctx, project, id, wall_deadline));
  // An interval of zero or less would turn the loop below into a busy one.
  if (poll_interval <= std::chrono::nanoseconds(0)) poll_interval = seconds(1);
  // The reads end with the caller; the wait's own end comes from time.
  while (true) {
    Result<std::optional<Record>> read = Get(ctx, project, id);
    // A read cut off by the caller's deadline is the end of the wait, not a failure: the
    // card falls due at that very moment and is finished below.
    if (!read.ok() && ctx.Done()) break;
    PLUVO_ASSIGN_OR_RETURN(std::optional<Record> card, std::move(read));
    if (!card) return sqldb::ErrRecordNotFound();
    if (card->status != "pending") return std::move(*card);
    const Clock::time_point now = time.Now();
    // Tested after the read, so an answer that is already stored is returned even when the time
    // has run out.
    if (now >= deadline) break;
    // Never sleeps past the deadline: with a 5 s interval and 2 s left it sleeps 2 s and reads
    // once more. A false result ends the wait early.
    if (!time.SleepUntil(std::min(now + poll_interval, deadline), ctx.StopToken())) break;
  }
  // The reads below run on a context that has not ended.
  const Context finishing = WithoutCancel(ctx);
  // A caller that gave up cancels the card and gets its own error back, joined with any failure to
  // finish the card. A caller whose deadline passed is treated as an ordinary timeout: the card is
  // expired and returned.
  if (Error caller = ctx.Err(); caller && !Is(caller, ErrDeadlineExceeded())) {
    Result<Record> finished = FinishPending(finishing, project, id, "cancelled");
    return Join(caller, finished.ok() ? Error() : finished.error());
  }
  return FinishPending(finishing, project, id, "expired");
}

// Closes the pending cards of a run as cancelled and returns the count from the repository. The
// decision text passed here is in the form RecordFromModel reads, so these cards carry a decision
// with its cancelled flag set.
Result<int64_t> Service::CancelPendingByRun(const Context& ctx, std::string_view project_id,
                                            std::string_view run_id) const {
  if (init_error_) return init_error_;
  const std::string run = Trimmed(run_id);
  if (run.empty()) return Error("selection run id is required");
  std::unique_lock lock(mu_);
  Result<int64_t> changed = repository_->CancelPendingAgentSelectionsByRun(
      ctx, domain::CleanProjectID(project_id), run, TimeText(Time::Now()), R"({"cancelled":true})");
  if (!changed.ok()) return Errorf("cancelling pending selections by run: %w", changed.error());
  return changed;
}

// Works like CancelPendingByRun but hands over no decision text, since expiry is not an answer.
Result<int64_t> Service::ExpirePendingByRun(const Context& ctx, std::string_view project_id,
                                            std::string_view run_id) const {
  if (init_error_) return init_error_;
  const std::string run = Trimmed(run_id);
  if (run.empty()) return Error("selection run id is required");
  std::unique_lock lock(mu_);
  Result<int64_t> changed = repository_->ExpirePendingAgentSelectionsByRun(
      ctx, domain::CleanProjectID(project_id), run, TimeText(Time::Now()));
  if (!changed.ok()) return Errorf("expiring pending selections by run: %w", changed.error());
  return changed;
}

// Lists the spans in which the run was waiting on a card, for use with WaitDuration. Spans may
// overlap when several cards were open at once; they are not merged here.
Result<std::vector<WaitInterval>> Service::RunWaitIntervals(const Context& ctx,
                                                            std::string_view project_id,
                                                            std::string_view session_id,
                                                            std::string_view run_id,
                                                            Time now) const {
  if (init_error_) return init_error_;
  PLUVO_ASSIGN_OR_RETURN(std::vector<repository::agents::AgentSelectionWindow> windows,
                         repository_->AgentSelectionWindows(ctx, domain::CleanProjectID(project_id),
                                                            session_id, run_id));
  std::vector<WaitInterval> intervals;
  for (const auto& w : windows) {
    // The span ends at the earliest of now, the decision and the expiry. A card created at
    // 10:00:00, decided at 10:00:40 and due at 10:01:30 counts 40 s, however late the question is
    // asked.
    Time end = now;
    if (w.decided_at && w.decided_at->Before(end)) end = *w.decided_at;
    if (w.expires_at && w.expires_at->Before(end)) end = *w.expires_at;
    // Drops empty and reversed spans, such as that of a card created after the given now.
    if (end.After(w.created_at)) intervals.push_back({w.created_at, end});
  }
  return intervals;
}

// Returns the confirmation card for an action and whether this call created it. An existing card
// is used if it is still live or has already been claimed; otherwise a new one is made.
Result<std::pair<Record, bool>> Service::EnsureActionConfirmation(
    const Context& ctx, std::string_view project_id, const CreateRequest& request) const {
  if (init_error_) return init_error_;
  if (!repository_) return Error("selection repository is unavailable");
  const std::string fingerprint = Trimmed(request.action_fingerprint);
  if (request.session_id.empty() || request.run_id.empty() || request.kind.empty() ||
      fingerprint.empty()) {
    return ErrActionUseNotAuthorized;
  }
  // Held from the search to the creation, so two calls on this service cannot both find nothing
  // and ask twice. Create takes mu_ inside it, so code that holds mu_ must not go on to take this
  // mutex.
  std::lock_guard prompt_lock(action_prompt_mu_);
  const std::string project = domain::CleanProjectID(project_id);
  Result<AgentSelectionModel> found = repository_->FindActionConfirmation(
      ctx, project, request.session_id, request.run_id, request.kind, fingerprint);
  // Not finding a card is the normal way to a new one; other errors end the call.
  if (!found.ok() && !repository::IsRecordNotFound(found.error())) return found.error();
  if (found.ok()) {
    const bool live = !Expired(*found, Time::Now()) &&
                      (found->status == "pending" || found->status == "selected");
    // A claimed card is returned even after it has expired, because its action may have been
    // carried out and asking again could lead to a second one. An unclaimed card that was
    // cancelled or has expired makes way for a new question.
    if (found->action_claimed_at || live) {
      PLUVO_ASSIGN_OR_RETURN(Record card, RecordFromModel(*found));
      return std::make_pair(std::move(card), false);
    }
  }
  Result<Record> created = Create(ctx, project, request);
  if (!created.ok()) return created.error();
  return std::make_pair(std::move(created).value(), true);
}

// Judges an action claim against a row without changing anything. An error means that the card
// does not authorise the action, an empty value that the claim is still free, and a result that it
// was taken earlier. The arguments must already be trimmed, since only the row's side is trimmed
// here.
Result<std::optional<UseClaimResult>> Service::AnswerActionClaim(
    const AgentSelectionModel& row, std::string_view session_id, std::string_view run_id,
    std::string_view kind, std::string_view fingerprint) const {
  const bool matches = Trimmed(row.session_id) == session_id && Trimmed(row.run_id) == run_id &&
                       Trimmed(row.kind) == kind &&
                       Trimmed(row.action_fingerprint) == fingerprint && row.status == "selected";
  if (!matches) return ErrActionUseNotAuthorized;
  Result<Record> card = RecordFromModel(row);
  if (!card.ok() || !card->decision) return ErrActionUseNotAuthorized;
  const Decision& d = *card->decision;
  // Only a plain choice of the option "apply" authorises the action. Custom text or form values
  // next to it void the claim.
  if (d.cancelled || Trimmed(d.option_id) != "apply" || !Trimmed(d.custom_text).empty() ||
      !(d.values.is_null() || (d.values.get().is_object() && d.values.get().empty()))) {
    return ErrActionUseNotAuthorized;
  }
  if (!row.action_claimed_at) return std::optional<UseClaimResult>();
  // For a blank column the normalisation returns an error that is simply not used; the blank test
  // then leads on to the result below.
  if (Result<std::string> outcome = NormalizeActionOutcome(row.action_outcome_json);
      !strings::TrimSpace(row.action_outcome_json).empty() && outcome.ok()) {
    return std::optional<UseClaimResult>(UseClaimResult{"replay", std::move(outcome).value()});
  }
  // Claimed but without a stored outcome: the action may still be running, or it may have stopped
  // before it was completed. The two cannot be told apart here, so the claim is not given out
  // again.
  return std::optional<UseClaimResult>(UseClaimResult{"in_progress_or_unknown", ""});
}

// Lets one caller carry out the confirmed action. It judges the row, then tries to claim it, and
// after a lost attempt judges it once more. It does not take mu_; the repository's answer decides
// who holds the claim. The results are claimed, replay with the stored outcome, or
// in_progress_or_unknown.
Result<UseClaimResult> Service::ClaimActionUse(const Context& ctx, std::string_view project_id,
                                               std::string_view session_id_arg,
                                               std::string_view run_id_arg,
                                               std::string_view selection_id,
                                               std::string_view kind_arg,
                                               std::string_view fingerprint_arg) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  const std::string session_id = Trimmed(session_id_arg), run_id = Trimmed(run_id_arg),
                    id = Trimmed(selection_id), kind = Trimmed(kind_arg),
                    fingerprint = Trimmed(fingerprint_arg);
  if (session_id.empty() || run_id.empty() || id.empty() || kind.empty() || fingerprint.empty()) {
    return ErrActionUseNotAuthorized;
  }
  Result<AgentSelectionModel> row = repository_->GetAgentSelection(ctx, project, id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return ErrActionUseNotAuthorized;
    return row.error();
  }
  PLUVO_ASSIGN_OR_RETURN(std::optional<UseClaimResult> answer,
                         AnswerActionClaim(*row, session_id, run_id, kind, fingerprint));
  // Comes before the expiry check, so an action that was already claimed can be replayed after its
  // card has expired. Expiry only bars new claims.
  if (answer) return std::move(*answer);
  const Time now = Time::Now();
  if (Expired(*row, now)) return ErrActionUseNotAuthorized;
  PLUVO_ASSIGN_OR_RETURN(
      bool claimed, repository_->ClaimAgentSelectionActionUse(ctx, project, session_id, run_id, id,
                                                              kind, fingerprint, now));
  if (claimed) return UseClaimResult{"claimed", ""};
  // The claim was not granted, possibly because another caller took it after the first read. The
  // fresh row then shows that caller's outcome or its unfinished claim.
  row = repository_->GetAgentSelection(ctx, project, id);
  if (!row.ok()) return ErrActionUseNotAuthorized;
  PLUVO_ASSIGN_OR_RETURN(answer, AnswerActionClaim(*row, session_id, run_id, kind, fingerprint));
  if (answer) return std::move(*answer);
  // The row looks free and yet could not be claimed; the call refuses instead of trying again.
  return ErrActionUseNotAuthorized;
}

// Stores the outcome of a claimed action. If the repository does not store it, the row is read to
// find the reason: no such claim, the same outcome stored before, or a different one.
Error Service::CompleteActionUse(const Context& ctx, std::string_view project_id,
                                 std::string_view selection_id, std::string_view fingerprint_arg,
                                 std::string_view outcome) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  const std::string id = Trimmed(selection_id), fingerprint = Trimmed(fingerprint_arg);
  if (id.empty() || fingerprint.empty()) return ErrActionUseNotAuthorized;
  // Normalised before it is stored, because the comparison further down works on text.
  PLUVO_ASSIGN_OR_RETURN(std::string normalized, NormalizeActionOutcome(outcome));
  PLUVO_ASSIGN_OR_RETURN(bool stored, repository_->CompleteAgentSelectionActionUse(
                                          ctx, project, id, fingerprint, normalized, Time::Now()));
  if (stored) return Error();
  Result<AgentSelectionModel> row = repository_->GetAgentSelection(ctx, project, id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return ErrActionUseNotAuthorized;
    return row.error();
  }
  if (Trimmed(row->action_fingerprint) != fingerprint || !row->action_claimed_at) {
    return ErrActionUseNotAuthorized;
  }
  // Completing again with the same outcome succeeds, so a caller may repeat the call after a lost
  // reply. White space makes no difference, but the same members in another order do, and then the
  // call ends in a conflict.
  if (Trimmed(row->action_outcome_json) == normalized && row->action_completed_at) return Error();
  return ErrActionUseConflict;
}

// The counterpart of AnswerActionClaim for generation plans, with the same three kinds of answer.
// It also puts the stored card through the rules Create applied, so a row that no longer meets
// them authorises nothing.
Result<std::optional<UseClaimResult>> Service::AnswerGenerationClaim(
    const AgentSelectionModel& row, std::string_view session_id, std::string_view run_id,
    std::string_view fingerprint) const {
  if (Trimmed(row.session_id) != session_id || Trimmed(row.run_id) != run_id ||
      Trimmed(row.kind) != kGenerationPlanKind) {
    return ErrGenerationUseNotAuthorized;
  }
  // The contract is judged without the stored outcome, which the replay judges itself.
  AgentSelectionModel contract_row = row;
  // With the outcome left in, an unreadable one would fail the decoding and make the claim look
  // unauthorised. Cleared, it leads to in_progress_or_unknown at the end, which does not deny that
  // the card was used.
  contract_row.generation_outcome_json.clear();
  Result<Record> card = RecordFromModel(contract_row);
  Result<CardContent> content = ContentOfRow(row);
  if (!card.ok() || !content.ok() || !content->intent) return ErrGenerationUseNotAuthorized;
  std::vector<FormField> fields = content->fields;
  Result<std::vector<FormField>> normalized = NormalizeFields(fields);
  if (!normalized.ok()) return ErrGenerationUseNotAuthorized;
  fields = std::move(normalized).value();
  // The first call returns an error object, which is true on failure, while the other two return
  // results that have to be ok.
  if (ValidateGenerationPlanFields(kGenerationPlanKind, fields) ||
      !NormalizeOptions(content->options, !fields.empty()).ok() ||
      !NormalizeAndValidateSelectionIntent(row.project_id, kGenerationPlanKind, fields,
                                           content->intent)
           .ok()) {
    return ErrGenerationUseNotAuthorized;
  }
  const std::optional<Decision>& d = card->decision;
  // The card must hold a submitted form with at least one value and no other kind of answer, and
  // the values must still pass against the normalised fields.
  if (row.status != "submitted" || !d || d->cancelled || !Trimmed(d->option_id).empty() ||
      !Trimmed(d->custom_text).empty() || d->values.is_null() ||
      (d->values.get().is_object() && d->values.get().empty()) ||
      !ValidateFormValues(fields, d->values).ok()) {
    return ErrGenerationUseNotAuthorized;
  }
  // A claim consists of both a fingerprint and a time. If either is missing, the card counts as
  // unclaimed.
  if (strings::TrimSpace(row.generation_claim_fingerprint).empty() || !row.generation_claimed_at) {
    return std::optional<UseClaimResult>();
  }
  // The first claim fixes the fingerprint. If it was "f1", a later claim with "f1" goes on to the
  // replay, and one with "f2" gets conflict as a result, not as an error.
  if (Trimmed(row.generation_claim_fingerprint) != fingerprint) {
    return std::optional<UseClaimResult>(UseClaimResult{"conflict", ""});
  }
  if (Result<std::string> outcome = NormalizeGenerationOutcome(row.generation_outcome_json);
      !strings::TrimSpace(row.generation_outcome_json).empty() && outcome.ok()) {
    return std::optional<UseClaimResult>(UseClaimResult{"replay", std::move(outcome).value()});
  }
  return std::optional<UseClaimResult>(UseClaimResult{"in_progress_or_unknown", ""});
}

// Follows the same steps as ClaimActionUse, but the fingerprint is not known to the card
// beforehand: it is bound by the claim that succeeds. This adds conflict to the possible results.
Result<UseClaimResult> Service::ClaimGenerationUse(const Context& ctx, std::string_view project_id,
                                                   std::string_view session_id_arg,
                                                   std::string_view run_id_arg,
                                                   std::string_view selection_id,
                                                   std::string_view fingerprint_arg) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  const std::string session_id = Trimmed(session_id_arg), run_id = Trimmed(run_id_arg),
                    id = Trimmed(selection_id), fingerprint = Trimmed(fingerprint_arg);
  if (project.empty() || session_id.empty() || run_id.empty() || id.empty() ||
      fingerprint.empty()) {
    return ErrGenerationUseNotAuthorized;
  }
  Result<AgentSelectionModel> row = repository_->GetAgentSelection(ctx, project, id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return ErrGenerationUseNotAuthorized;
    return row.error();
  }
  PLUVO_ASSIGN_OR_RETURN(std::optional<UseClaimResult> answer,
                         AnswerGenerationClaim(*row, session_id, run_id, fingerprint));
  // An earlier claim is answered before expiry is considered, so its outcome stays available after
  // the card has expired.
  if (answer) return std::move(*answer);
  const Time now = Time::Now();
  if (Expired(*row, now)) return ErrGenerationUseNotAuthorized;
  PLUVO_ASSIGN_OR_RETURN(bool claimed, repository_->ClaimAgentSelectionGenerationUse(
                                           ctx, project, session_id, run_id, id, fingerprint, now));
  if (claimed) return UseClaimResult{"claimed", ""};
  row = repository_->GetAgentSelection(ctx, project, id);
  if (!row.ok()) return ErrGenerationUseNotAuthorized;
  // After a lost attempt the fresh row can also answer conflict, namely when the winner used a
  // different fingerprint.
  PLUVO_ASSIGN_OR_RETURN(answer, AnswerGenerationClaim(*row, session_id, run_id, fingerprint));
  if (answer) return std::move(*answer);
  return ErrGenerationUseNotAuthorized;
}

// Stores the outcome of a claimed generation and treats a repeated call as CompleteActionUse does.
// The fingerprint must be the one the claim was made with.
Error Service::CompleteGenerationUse(const Context& ctx, std::string_view project_id,
                                     std::string_view selection_id,
                                     std::string_view fingerprint_arg,
                                     std::string_view outcome) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  const std::string id = Trimmed(selection_id), fingerprint = Trimmed(fingerprint_arg);
  if (project.empty() || id.empty() || fingerprint.empty()) return ErrGenerationUseNotAuthorized;
  PLUVO_ASSIGN_OR_RETURN(std::string normalized, NormalizeGenerationOutcome(outcome));
  PLUVO_ASSIGN_OR_RETURN(bool stored, repository_->CompleteAgentSelectionGenerationUse(
                                          ctx, project, id, fingerprint, normalized, Time::Now()));
  if (stored) return Error();
  Result<AgentSelectionModel> row = repository_->GetAgentSelection(ctx, project, id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return ErrGenerationUseNotAuthorized;
    return row.error();
  }
  // Tells a caller that never held the claim from one that held it but brings a second outcome,
  // which is the conflict below.
  if (Trimmed(row->generation_claim_fingerprint) != fingerprint || !row->generation_claimed_at) {
    return ErrGenerationUseNotAuthorized;
  }
  if (Trimmed(row->generation_outcome_json) == normalized && row->generation_completed_at) {
    return Error();
  }
  return ErrGenerationUseConflict;
}

// Needs a service owned by a shared_ptr, as NewService creates it; shared_from_this throws for one
// that is not. The account id is trimmed once here and used as it is in the view's lookups.
std::shared_ptr<SelectionStore> Service::ForAccount(std::string_view account_id) const {
  return std::make_shared<AccountView>(shared_from_this(), strings::TrimSpaceCopy(account_id));
}

}  // namespace pluvo::service::selections
