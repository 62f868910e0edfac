// The receipts of background management operations: writing them, reading an operation
// back (live, or from its receipt, where a running one of an earlier server run reads as
// interrupted) and cancelling.
#include <utility>

#include "packages/base/confined_root.h"
#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/pluginstore/management_actions.h"
#include "services/server/internal/service/pluginstore/record_files.h"

namespace pluvo::service::pluginstore {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// At 5 bits a letter, 26 letters carry 130 random bits.
constexpr size_t kControlOperationIDLength = 26;
// The accepted range is wider than the 26 letters generated here, so ids of other lengths from 16
// to 80 can be read too.
constexpr size_t kMinControlOperationID = 16;
constexpr size_t kMaxControlOperationID = 80;
// latest holds one id; anything longer is not a pointer this server wrote.
constexpr size_t kMaxLatestBytes = 4096;

std::string ReceiptDir(const std::string& plugin_id) {
  return std::string(kControlOperationsDir) + "/" + plugin_id;
}

}  // namespace

Result<std::string> NewControlOperationID() {
  // One random byte is drawn for each letter of the id.
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, crypto::RandomBytes(kControlOperationIDLength));
  std::string id;
  id.reserve(bytes.size());
  // 256 is a multiple of 32, so every letter is equally likely.
  for (unsigned char byte : bytes) id.push_back(kBase32Alphabet[byte % kBase32Alphabet.size()]);
  return id;
}

// The id becomes a file name, so the allowed characters leave out dots and slashes; an id
// containing "../" is refused.
bool ValidControlOperationID(std::string_view id) {
  if (id.size() < kMinControlOperationID || id.size() > kMaxControlOperationID) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Error ManagementActions::SaveControl(const pluginstore::ControlOperation& record,
                                     bool move_latest) const {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  const std::string dir = ReceiptDir(record.plugin_id);
  PLUVO_TRY(root.MkdirAll(dir, 0700));
  Result<std::string> bytes = json::MarshalChecked(record);
  // ControlOperation reads with the same limit, so a larger receipt could be written but not read
  // back.
  if (!bytes.ok() || bytes->size() > kMaxControlReceiptBytes) {
    return Error("control receipt exceeds limits");
  }
  PLUVO_TRY(WriteAtomic(root, dir + "/" + record.id + ".json", *bytes));
  // The pointer moves after the receipt is written. If that first write fails, latest still names
  // the earlier operation.
  if (move_latest)
    PLUVO_TRY(WriteAtomic(root, dir + "/" + std::string(kControlLatestName), record.id));
  return Error();
}

Result<std::optional<ControlOperation>> ManagementActions::ControlOperation(
    const std::string& plugin_id, const std::string& operation_id) {
  if (!plugins_->Lookup(plugin_id)) return Error("unknown plugin");
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  const std::string dir = ReceiptDir(plugin_id);
  std::string id = operation_id;
  if (id.empty()) {
    Result<std::string> latest =
        root.ReadFile(dir + "/" + std::string(kControlLatestName), kMaxLatestBytes);
    if (!latest.ok()) {
      // No latest file means no operation has been recorded, which is an empty answer and not an
      // error.
      if (IsNotExist(latest.error())) return std::optional<pluginstore::ControlOperation>();
      if (Is(latest.error(), kErrFileTooLarge)) return Error("invalid control receipt");
      return latest.error();
    }
    id = std::move(*latest);
  }
  // Covers both an id given by the caller and one read from latest, before either becomes part of
  // a path.
  if (!ValidControlOperationID(id)) return Error("invalid control receipt");
  {
    // A live operation is preferred to its receipt, which may lag behind. The lock ends with this
    // block, before the file is read.
    std::lock_guard lock(mu_);
    auto it = operations_.find(id);
    if (it != operations_.end() && it->second.value.plugin_id == plugin_id) {
      return std::optional<pluginstore::ControlOperation>(it->second.value);
    }
  }
  Result<std::string> bytes = root.ReadFile(dir + "/" + id + ".json", kMaxControlReceiptBytes);
  // An oversized file falls through to the invalid-receipt error below; other read errors, a
  // missing file among them, are returned as they are.
  if (!bytes.ok() && !Is(bytes.error(), kErrFileTooLarge)) return bytes.error();
  pluginstore::ControlOperation stored;
  // A failed read is tested first so that bytes is not dereferenced without a value. The stored
  // ids must also agree with the path the receipt was found under.
  if (!bytes.ok() || json::UnmarshalComplete(*bytes, &stored) || stored.id != id ||
      stored.plugin_id != plugin_id) {
    return Error("invalid control receipt; original retained");
  }
  // No live operation matched, so an unfinished state has nothing running behind it here. Only the
  // returned copy changes; the file keeps its state.
  if (stored.state == kControlRunning || stored.state == kControlCanceling) {
    stored.state = std::string(kControlInterrupted);
  }
  return std::optional<pluginstore::ControlOperation>(std::move(stored));
}

Result<ControlOperation> ManagementActions::CancelControl(const std::string& plugin_id,
                                                          const std::string& operation_id) {
  {
    // Held until the receipt is written, so the state saved is the state returned. SaveControl
    // does not take mu_ itself and must stay that way.
    std::lock_guard lock(mu_);
    auto it = operations_.find(operation_id);
    if (it != operations_.end()) {
      LiveOperation& live = it->second;
      if (live.value.plugin_id != plugin_id) {
        return Error("control operation belongs to another plugin");
      }
      // A second cancel finds the state already changed and does not call cancel again, though the
      // receipt is still rewritten.
      if (live.value.state == kControlRunning) {
        live.value.state = std::string(kControlCanceling);
        if (live.cancellable) live.cancel();
      }
      // Passing false leaves latest alone, so cancelling an older operation does not make it the
      // latest.
      PLUVO_TRY(SaveControl(live.value, false));
      return live.value;
    }
  }
  // ControlOperation locks mu_ itself, so it is called after the block above has released it. An
  // operation that is no longer live is reported from its receipt, with nothing to cancel.
  PLUVO_ASSIGN_OR_RETURN(std::optional<pluginstore::ControlOperation> stored,
                         ControlOperation(plugin_id, operation_id));
  if (!stored) return Error("invalid control receipt");
  return std::move(*stored);
}

}  // namespace pluvo::service::pluginstore
