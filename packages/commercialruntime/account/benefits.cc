// Billing sources: the account's selection with its default, validated selections and the
// source pinned to each operation at its first request.
#include <algorithm>
#include <utility>

#include "packages/base/strings.h"
#include "packages/commercialruntime/account/internal.h"
#include "packages/commercialruntime/account/web_text.h"

namespace pluvo::commercialruntime::account {
namespace {

bool ValidSourceKey(std::string_view key) {
  if (key == "personal") return true;
  if (!strings::HasPrefix(key, "team:")) return false;
  std::string_view team = key.substr(5);
  if (team.empty() || team.size() > 128) return false;
  return std::all_of(team.begin(), team.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool Usable(const std::vector<BenefitSourceOption>& options, std::string_view key) {
  return std::any_of(options.begin(), options.end(),
                     [&](const BenefitSourceOption& o) { return o.available && o.key == key; });
}

}  // namespace

const Error& ErrBenefitSourceRequired() {
  static const Error err = Sentinel("请先在账户页选择有效的权益来源", ErrorKind::kConflict);
  return err;
}

bool BenefitSourceRequired(const Error& err) { return Is(err, ErrBenefitSourceRequired()); }

std::string DefaultBenefitSource(const std::vector<BenefitSourceOption>& options,
                                 std::string_view preferred) {
  std::vector<std::string_view> usable;
  for (const BenefitSourceOption& o : options) {
    if (o.available && ValidSourceKey(o.key)) usable.push_back(o.key);
  }
  if (usable.empty()) return std::string();
  auto has = [&](std::string_view key) {
    return std::find(usable.begin(), usable.end(), key) != usable.end();
  };
  if (!preferred.empty() && has(preferred)) return std::string(preferred);
  if (has("personal")) return "personal";
  return std::string(*std::min_element(usable.begin(), usable.end()));
}

Result<std::string> Service::SessionAccount(const Context& ctx) {
  Result<std::optional<Session>> session = GetSession(ctx);
  if (!session.ok() || !session->has_value()) return ErrSignInExpired();
  return (*session)->user.id;
}

Result<BenefitSources> Service::ListBenefitSources(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(std::string account, SessionAccount(ctx));
  std::lock_guard selection(benefit_selection_mu_);
  PLUVO_ASSIGN_OR_RETURN(json::Raw data, options_.web_mode
                                             ? WebBenefitSources(ctx)
                                             : AccountRead(ctx, "/api/v1/account/benefit-sources"));
  std::vector<BenefitSourceOption> options;
  PLUVO_TRY(internal::DecodeData(data.text(), &options));
  // The account may have changed while the list was fetched.
  Result<std::string> again = SessionAccount(ctx);
  if (!again.ok() || *again != account) return ErrSignInExpired();

  const std::string key = SourceKey(account, "selection");
  std::string stored;
  if (options_.store) {
    PLUVO_ASSIGN_OR_RETURN(StoredValue value, options_.store->Get(key));
    stored = std::move(value.value);
  }
  std::string effective = DefaultBenefitSource(options, stored);
  if (!effective.empty() && effective != stored) {
    if (!options_.store) return Error("权益偏好存储不可用");
    PLUVO_TRY(options_.store->Set(key, effective));
  }
  return BenefitSources{.selected = std::move(effective), .options = std::move(options)};
}

Result<std::string> Service::CurrentBenefitSource(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(BenefitSources sources, ListBenefitSources(ctx));
  if (sources.selected.empty() || !Usable(sources.options, sources.selected)) {
    return ErrBenefitSourceRequired();
  }
  return sources.selected;
}

Error Service::SelectBenefitSource(const Context& ctx, std::string_view key) {
  PLUVO_ASSIGN_OR_RETURN(std::string account, SessionAccount(ctx));
  if (!ValidSourceKey(key)) return Error("权益来源无效");
  PLUVO_ASSIGN_OR_RETURN(BenefitSources sources, ListBenefitSources(ctx));
  if (!Usable(sources.options, key)) return Error("权益来源已失效，请刷新后重新选择");
  Result<std::string> again = SessionAccount(ctx);
  if (!again.ok() || *again != account) return ErrSignInExpired();
  // The service must accept the source before it is stored.
  PLUVO_ASSIGN_OR_RETURN(
      json::Raw snapshot,
      AccountRead(ctx, "/api/v1/account/benefit-snapshot?source=" + QueryEscape(key)));
  (void)snapshot;
  std::lock_guard pins(benefit_mu_);
  std::lock_guard selection(benefit_selection_mu_);
  Result<std::string> still = SessionAccount(ctx);
  if (!still.ok() || *still != account) return ErrSignInExpired();
  if (!options_.store) return Error("权益偏好存储不可用");
  return options_.store->Set(SourceKey(account, "selection"), key);
}

Result<std::string> Service::OperationBenefitSource(const Context& ctx, std::string_view account_id,
                                                    std::string_view operation_key) {
  Result<std::string> account = SessionAccount(ctx);
  if (!account.ok() || *account != account_id) return ErrSignInExpired();
  if (operation_key.empty()) return CurrentBenefitSource(ctx);
  std::lock_guard pins(benefit_mu_);
  if (!options_.store) return Error("任务权益存储不可用");
  const std::string key = SourceKey(*account, "operation:" + std::string(operation_key));
  PLUVO_ASSIGN_OR_RETURN(StoredValue pinned, options_.store->Get(key));
  if (!pinned.value.empty()) {
    if (!ValidSourceKey(pinned.value)) return Error("任务权益记录无效");
    return pinned.value;
  }
  PLUVO_ASSIGN_OR_RETURN(std::string source, CurrentBenefitSource(ctx));
  Result<std::string> again = SessionAccount(ctx);
  if (!again.ok() || *again != account_id) return ErrSignInExpired();
  PLUVO_TRY(options_.store->Set(key, source));
  return source;
}

}  // namespace pluvo::commercialruntime::account
