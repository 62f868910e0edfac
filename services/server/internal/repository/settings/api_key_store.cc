/*
 * Reads, writes and deletes api_keys rows, passing each value through the SecretBox on the way in
 * and out. Get, Set and Clear return init_error_ first, so past that check box_ and db_ are both
 * non-null. Get opens a sealed value, but returns clear text as it is and hands the row to
 * SealLegacyKey, which rewrites it. Set, Clear and that rewrite hold mu_ exclusively around their
 * statement, while the select in Get takes no lock.
 */
#include "services/server/internal/repository/settings/api_key_store.h"

#include <mutex>

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/settings/models.h"

namespace pluvo::repository::settings {
namespace {

using platform::secretbox::SecretBox;

constexpr std::string_view kSelectKey =
    "SELECT key_name, api_key, updated_at FROM api_keys WHERE key_name = ?";
constexpr std::string_view kUpsertKey =
    "INSERT INTO api_keys (key_name, api_key, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT (key_name) DO UPDATE SET api_key = excluded.api_key, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kDeleteKey = "DELETE FROM api_keys WHERE key_name = ?";
// Only replaces the exact clear text read, so a concurrent Set is never undone.
constexpr std::string_view kSealInPlace =
    "UPDATE api_keys SET api_key = ? WHERE key_name = ? AND api_key = ?";

// Binds a sealed value to its row: moved to another key name, it no longer opens.
std::string SealContext(std::string_view key_name) { return "api_keys:" + std::string(key_name); }

}  // namespace

APIKeyStore::APIKeyStore(std::shared_ptr<sqldb::Handle> db, std::shared_ptr<const SecretBox> box,
                         Error init_error)
    : db_(std::move(db)), box_(std::move(box)), init_error_(std::move(init_error)) {
  // An error passed in by the caller wins over both checks. The box is checked before the
  // database, so with both null the store reports ErrAPIKeyEncryptionUnavailable.
  if (!init_error_ && !box_) init_error_ = ErrAPIKeyEncryptionUnavailable;
  if (!init_error_ && !db_) init_error_ = Error("api key store has no database");
}

Result<APIKeyLookup> APIKeyStore::Get(std::string_view key_name) const {
  PLUVO_TRY(init_error_);
  Result<APIKeyModel> row = db_->Get<APIKeyModel>(Context(), kSelectKey, key_name);
  if (!row.ok()) {
    // Only a missing row counts as "no key"; other database errors reach the caller, so a failed
    // query is not mistaken for an unset key.
    if (IsRecordNotFound(row.error())) {
      return APIKeyLookup{"", std::string(kAPIKeySourceNone)};
    }
    return row.error();
  }
  std::string key;
  if (SecretBox::IsSealed(row->api_key)) {
    // The context is rebuilt from the requested name, "api_keys:openai" for "openai", and must
    // equal the one the value was sealed with.
    Result<std::string> opened = box_->Open(row->api_key, SealContext(key_name));
    if (!opened.ok()) return Errorf("reading api key %q: %w", key_name, opened.error());
    key = std::move(*opened);
  } else {
    key = row->api_key;
    // A blank clear value is left unsealed and reads as none below. The value is passed on
    // untrimmed because the update compares it with the column.
    if (!strings::TrimSpace(key).empty()) SealLegacyKey(row->key_name, row->api_key);
  }
  std::string trimmed = strings::TrimSpaceCopy(key);
  if (trimmed.empty()) return APIKeyLookup{"", std::string(kAPIKeySourceNone)};
  return APIKeyLookup{std::move(trimmed), std::string(kAPIKeySourceSettings)};
}

void APIKeyStore::SealLegacyKey(const std::string& key_name, const std::string& stored) const {
  // Seals the trimmed key but keeps the stored text, padding included, for the WHERE clause.
  Result<std::string> sealed = box_->Seal(strings::TrimSpaceCopy(stored), SealContext(key_name));
  Error err = sealed.error();
  if (!err) {
    std::unique_lock lock(mu_);
    err = db_->Exec(Context(), kSealInPlace, *sealed, key_name, stored).error();
  }
  // The clear row stays readable; the next read tries again.
  if (err) Log().Warn("sealing stored api key failed", {{"key_name", key_name}, {"error", err}});
}

Error APIKeyStore::Set(std::string_view key_name, std::string_view key) {
  PLUVO_TRY(init_error_);
  // Sealing comes before the write, so a failure leaves the old row untouched. A blank key is
  // stored as a sealed empty string, which Get reports as "none".
  PLUVO_ASSIGN_OR_RETURN(std::string sealed,
                         box_->Seal(strings::TrimSpace(key), SealContext(key_name)));
  std::unique_lock lock(mu_);
  return db_->Exec(Context(), kUpsertKey, key_name, sealed, db_->Now()).error();
}

Error APIKeyStore::Clear(std::string_view key_name) {
  PLUVO_TRY(init_error_);
  std::unique_lock lock(mu_);
  return db_->Exec(Context(), kDeleteKey, key_name).error();
}

}  // namespace pluvo::repository::settings
