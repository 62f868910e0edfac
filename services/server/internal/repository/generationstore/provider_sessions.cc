// Remote sessions of command-line providers, one per project, provider and provider
// account.
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/repositories.h"
#include "services/server/internal/repository/generationstore/task_text.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::generationstore {
namespace {

// Keeps one row per project, provider and provider account, and finds it again by those three
// values. Get, Upsert and Delete first send the key through NormalizeProviderSessionKey, so stored
// and looked-up keys are cleaned alike and a blank part fails before the database is asked.
// HasProvider goes by the provider alone and skips that step. The methods share nothing but the
// database handle.
struct SessionKey {
  std::string project_id;
  std::string provider;
  std::string account_key;
};

// A part that is blank after cleaning counts as missing: provider "  " trims to "" and gives the
// identity error, whatever the other two parts hold.
Result<SessionKey> NormalizeProviderSessionKey(std::string_view project_id,
                                               std::string_view provider,
                                               std::string_view account_key) {
  SessionKey key{domain::CleanProjectID(project_id), internal::Trimmed(provider),
                 internal::Trimmed(account_key)};
  if (key.project_id.empty() || key.provider.empty() || key.account_key.empty()) {
    return ErrProviderSessionIdentityRequired();
  }
  return key;
}

}  // namespace

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid for callers that keep it.
const Error& ErrProviderSessionIdentityRequired() {
  static const Error err("generation provider session identity is required");
  return err;
}

Result<bool> GenerationProviderSessionRepository::HasProvider(const Context& ctx,
                                                              std::string_view provider) const {
  // LIMIT 1 lets the query stop at the first match. No match arrives as the record-not-found
  // error, which becomes false below; other errors go back to the caller as they are.
  Result<int64_t> one = db_->Get<int64_t>(
      ctx, "SELECT 1 FROM generation_provider_sessions WHERE provider = ? LIMIT 1",
      internal::Trimmed(provider));
  if (!one.ok()) return IsRecordNotFound(one.error()) ? Result<bool>(false) : one.error();
  return *one == 1;
}

Result<GenerationProviderSessionModel> GenerationProviderSessionRepository::Get(
    const Context& ctx, std::string_view project_id, std::string_view provider,
    std::string_view account_key) const {
  PLUVO_ASSIGN_OR_RETURN(SessionKey key,
                         NormalizeProviderSessionKey(project_id, provider, account_key));
  Result<GenerationProviderSessionModel> row = db_->Get<GenerationProviderSessionModel>(
      ctx,
      "SELECT " + ColumnList<GenerationProviderSessionModel>() +
          " FROM generation_provider_sessions WHERE project_id = ? AND provider = ? AND "
          "account_key = ? LIMIT 1",
      key.project_id, key.provider, key.account_key);
  // Record-not-found passes through unwrapped. Real failures get the context text, with %w keeping
  // the cause.
  if (!row.ok() && !IsRecordNotFound(row.error())) {
    return Errorf("getting generation provider session: %w", row.error());
  }
  return row;
}

// The row is taken by value, so it can be cleaned and completed in place without changing the
// caller's own copy.
Error GenerationProviderSessionRepository::Upsert(const Context& ctx,
                                                  GenerationProviderSessionModel row) const {
  PLUVO_ASSIGN_OR_RETURN(
      SessionKey key, NormalizeProviderSessionKey(row.project_id, row.provider, row.account_key));
  row.project_id = key.project_id;
  row.provider = key.provider;
  row.account_key = key.account_key;
  row.remote_session_id = internal::Trimmed(row.remote_session_id);
  row.remote_session_name = internal::Trimmed(row.remote_session_name);
  // A session without a remote id or name is refused with the same error as an incomplete key.
  if (row.remote_session_id.empty() || row.remote_session_name.empty()) {
    return ErrProviderSessionIdentityRequired();
  }
  const Time now = db_->Now();
  // Times set by the caller are kept. Zero ones are filled from a single clock reading, so a new
  // row without times gets the same value in both.
  if (row.created_at.IsZero()) row.created_at = now;
  if (row.updated_at.IsZero()) row.updated_at = now;
  sqldb::Args args;
  AppendInsertArgs(row, &args);
  // The conflict clause leaves out created_at: a row created at 10:00 and upserted at 11:00 keeps
  // 10:00 and takes 11:00 as updated_at. The three columns it names must be covered by a unique
  // index, or the database rejects the statement.
  Result<sqldb::ExecResult> res = db_->ExecArgs(
      ctx,
      InsertSQL<GenerationProviderSessionModel>("generation_provider_sessions", 1) +
          " ON CONFLICT (project_id, provider, account_key) DO UPDATE SET remote_session_id = "
          "excluded.remote_session_id, remote_session_name = excluded.remote_session_name, "
          "updated_at = excluded.updated_at",
      std::move(args));
  if (!res.ok()) return Errorf("upserting generation provider session: %w", res.error());
  return Error();
}

Error GenerationProviderSessionRepository::Delete(const Context& ctx, std::string_view project_id,
                                                  std::string_view provider,
                                                  std::string_view account_key) const {
  PLUVO_ASSIGN_OR_RETURN(SessionKey key,
                         NormalizeProviderSessionKey(project_id, provider, account_key));
  Result<sqldb::ExecResult> res = db_->Exec(
      ctx,
      "DELETE FROM generation_provider_sessions WHERE project_id = ? AND provider = ? AND "
      "account_key = ?",
      key.project_id, key.provider, key.account_key);
  // The number of deleted rows is not looked at, so an absent key ends in success too.
  if (!res.ok()) return Errorf("deleting generation provider session: %w", res.error());
  return Error();
}

}  // namespace pluvo::repository::generationstore
