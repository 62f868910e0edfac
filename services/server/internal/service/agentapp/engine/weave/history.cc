/*
 * Keeps a session's model history as JSON snapshots named by the SHA-256 of their bytes, and turns
 * a stored snapshot back into a history that a run can continue. WriteHistory encodes, hashes,
 * derives the path and publishes through a HistoryStore; ReadHistory loads through a store and
 * accepts the bytes only if digest, version and owner ids agree. InitialHistory chooses between
 * such a read and an empty start. A snapshot has to be written before a checkpoint names it, and
 * RunSnapshots::Checkpointed then deletes the ones it replaces. RepairInterruptedHistory closes
 * tool calls that a stopped run left open.
 */
#include "services/server/internal/service/agentapp/engine/weave/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"

namespace pluvo::service::agentapp::engine::weave {

namespace {

constexpr std::string_view kSnapshotTempPrefix = ".history-";

}  // namespace

// The 16 must agree with Publish, whose RandomHex(8) gives 8 bytes as 16 digits. If only one of
// them changes, temporary files left by a crash are no longer recognised.
bool IsHistorySnapshotTempName(std::string_view name) {
  return IsHexTempName(name, kSnapshotTempPrefix, 16);
}

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty strings and zero numbers are left out, so a reader cannot tell an unset field from an
// empty one.
Json ResourceJson(const agentcontracts::AgentResource& r) {
  Json out = Json::object();
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  text("id", r.id);
  text("kind", r.kind);
  text("name", r.name);
  text("path", r.path);
  text("mimeType", r.mime_type);
  if (r.size_bytes != 0) out["sizeBytes"] = r.size_bytes;
  text("sha256", r.sha256);
  text("documentId", r.document_id);
  text("sectionId", r.section_id);
  if (r.version != 0) out["version"] = r.version;
  return out;
}

// A missing key, a value of another type and an object argument that is no object each give an
// empty string. Callers can therefore compare at once, but cannot tell absent from empty.
std::string JsonText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads a whole file of at most limit bytes; too_large when it holds more.
Error ReadAllBounded(int fd, size_t limit, std::string* out, bool* too_large) {
  // The limit is tested after a chunk is appended, so out may exceed it by up to one buffer. With
  // a limit of 10, a 10-byte file passes, while a 25-byte file sets too_large and still returns no
  // error. Callers must look at both results and pass in an empty string.
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", "", errno);
    }
    if (n == 0) return Error();
    out->append(buffer, static_cast<size_t>(n));
    if (out->size() > limit) {
      *too_large = true;
      return Error();
    }
  }
}

// Syncing a file does not cover its directory entry. The directory needs its own fsync for a newly
// linked name to survive a power loss.
Error SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return SysError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return SysError("fsync", dir, errno);
  return Error();
}

}  // namespace

Result<std::string> EncodeHistory(const HistorySnapshot& snapshot) {
  Json out = Json::object();
  out["version"] = snapshot.version;
  out["accountId"] = snapshot.account_id;
  out["projectId"] = snapshot.project_id;
  out["sessionId"] = snapshot.session_id;
  out["engineSessionId"] = snapshot.engine_session_id;
  // Written only when true; ReadHistory takes a missing key as false.
  if (snapshot.pending_model) out["pendingModel"] = true;
  out["messages"] = Json::array();
  for (const Json& message : snapshot.messages) out["messages"].push_back(message);
  // dump throws on text that is not valid UTF-8. That becomes an error here, since replacing
  // characters would silently alter the history.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("encoding Weave history: %s", e.what());
  }
}

std::string EncodeCheckpointMetadata(const CheckpointMetadata& metadata) {
  Json out = Json::object();
  out["runtime"] = metadata.runtime;
  out["version"] = metadata.version;
  out["provider"] = metadata.provider;
  out["model"] = metadata.model;
  out["digest"] = metadata.digest;
  if (!metadata.product_resources.empty()) {
    Json resources = Json::array();
    for (const agentcontracts::AgentResource& r : metadata.product_resources) {
      resources.push_back(ResourceJson(r));
    }
    out["productResources"] = std::move(resources);
  }
  // Unlike in EncodeHistory, invalid UTF-8 is replaced instead of refused, so encoding cannot fail
  // on a resource name. The digest consists of hex digits and is not affected.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<CheckpointMetadata> DecodeCheckpointMetadata(std::string_view text) {
  const Error invalid("Weave 历史元数据无效，原始数据已保留");
  Json parsed = Json::parse(text, nullptr, false);
  // Bad JSON does not throw here: the parser returns a discarded value, which is not an object and
  // so ends in the same error as a wrong shape.
  if (!parsed.is_object()) return invalid;
  auto version = parsed.find("version");
  if (version == parsed.end() || !version->is_number_integer() || version->get<int64_t>() != 1 ||
      JsonText(parsed, "runtime") != kEngineID) {
    return invalid;
  }
  CheckpointMetadata out;
  // These three are taken unchecked, and a missing one comes back empty. An empty digest is
  // refused later, when SnapshotPath asks for 64 digits. Product resources are not read back.
  out.provider = JsonText(parsed, "provider");
  out.model = JsonText(parsed, "model");
  out.digest = JsonText(parsed, "digest");
  return out;
}

// The text must be the prefix followed by exactly count hex digits of either case. With an empty
// prefix and a count of 4, "ab12" passes, while "ab1" and "ab1g" do not.
bool ValidHexID(std::string_view text, std::string_view prefix, size_t count) {
  if (!strings::HasPrefix(text, prefix)) return false;
  std::string_view rest = text.substr(prefix.size());
  if (rest.size() != count) return false;
  for (char c : rest) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

Result<std::string> SnapshotPath(std::string_view session_dir, std::string_view engine_session_id,
                                 std::string_view digest) {
  // Both parts become path elements, so they are checked before the join; hex digits cannot bring
  // in a slash or "..". Account and project are not part of the path, which is why ReadHistory
  // compares them with the contents.
  if (!ValidHexID(engine_session_id, kEngineSessionPrefix, 32) || !ValidHexID(digest, "", 64)) {
    return Error("invalid Weave history identity");
  }
  return filepath::Join(session_dir, kHistoryDirName, engine_session_id,
                        std::string(digest) + ".json");
}

namespace {

// The snapshots as files at their paths.
class HistoryFileStore final : public HistoryStore {
 public:
  // Returns true if this call created the file and false if the same bytes were already there;
  // other bytes under the same digest are an error. The data is written and synced under a
  // temporary name and linked to path afterwards, so path does not show a half-written snapshot.
  Result<bool> Publish(const Context&, const std::string& path, const HistoryKey&,
                       const std::string& bytes) override {
    const std::string dir = filepath::Dir(path);
    PLUVO_TRY(MkdirAll(dir, 0700));
    {
      // With O_NOFOLLOW a symbolic link at path makes open fail with something other than ENOENT,
      // so it is reported and not followed.
      UniqueFd existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (existing) {
        std::string stored;
        bool too_large = false;
        // The expected size is a sufficient bound: a longer file cannot be equal, so reading stops
        // early and the file counts as changed.
        PLUVO_TRY(ReadAllBounded(existing.get(), bytes.size(), &stored, &too_large));
        if (!too_large && stored == bytes) return false;
        return Error("Weave history snapshot changed");
      }
      if (errno != ENOENT) return SysError("open", path, errno);
    }
    PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
    // The temporary file lies in the target's own directory because a hard link cannot cross file
    // systems. O_EXCL below makes a name that already exists an error instead of reusing that
    // file.
    const std::string temporary = filepath::Join(dir, std::string(kSnapshotTempPrefix) + suffix);
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return SysError("open", temporary, errno);
    bool published = false;
    // Covers the early returns from here on, including the one where another writer published the
    // same bytes first, so that the temporary name does not stay behind.
    OnExit cleanup([&] {
      if (!published) ::unlink(temporary.c_str());
    });
    if (WriteAll(fd.get(), bytes) != 0) return SysError("write", temporary, errno);
    // The contents must reach the disk before the final name exists. In the other order a crash
    // could leave the digest's name on an incomplete file.
    if (::fsync(fd.get()) != 0) return SysError("fsync", temporary, errno);
    // Closed by hand because some file systems report a failed write only at this point and a
    // destructor could not pass that on. release keeps UniqueFd from closing the descriptor a
    // second time.
    if (::close(fd.release()) != 0) return SysError("close", temporary, errno);
    // A file that appeared meanwhile under the digest is checked, never replaced.
    if (::link(temporary.c_str(), path.c_str()) != 0) {
      if (errno != EEXIST) return SysError("link", path, errno);
      UniqueFd existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      std::string stored;
      bool too_large = false;
      if (!existing || ReadAllBounded(existing.get(), bytes.size(), &stored, &too_large) ||
          too_large || stored != bytes) {
        return Error("Weave history snapshot changed");
      }
      return false;
    }
    ::unlink(temporary.c_str());
    published = true;
    PLUVO_TRY(SyncDirectory(dir));
    return true;
  }

  Result<std::string> Load(const Context&, const std::string& path, const HistoryKey&) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
      return Errorf("读取 Weave 历史失败，原始数据已保留: %w", SysError("open", path, errno));
    }
    // The check uses the open descriptor and not the path, so it describes the very file that is
    // read next.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxHistoryBytes) {
      return Error("Weave 历史不是有效的有界普通文件");
    }
    std::string bytes;
    bool too_large = false;
    // The limit applies again during the read, because the file may have grown since fstat.
    if (ReadAllBounded(fd.get(), kMaxHistoryBytes, &bytes, &too_large) || too_large) {
      return Error("读取 Weave 历史失败或历史过大");
    }
    return bytes;
  }

  // The result of unlink is ignored, so a snapshot that is already gone counts as removed.
  void Remove(const Context&, const std::string& path, const HistoryKey&) override {
    ::unlink(path.c_str());
  }
};

}  // namespace

std::shared_ptr<HistoryStore> FileHistoryStore() {
  static const std::shared_ptr<HistoryStore> files = std::make_shared<HistoryFileStore>();
  return files;
}

// A null store selects the file store, which the static pointer keeps alive; passing a temporary
// null pointer is therefore fine. A store that is given is only borrowed: the caller's shared_ptr
// must outlive the reference.
HistoryStore& StoreOrFiles(const std::shared_ptr<HistoryStore>& store) {
  static const std::shared_ptr<HistoryStore> files = FileHistoryStore();
  return store ? *store : *files;
}

Result<HistorySnapshot> ReadHistory(const Context& ctx, HistoryStore& store,
                                    const std::string& path, std::string_view digest,
                                    std::string_view account_id, std::string_view project_id,
                                    std::string_view session_id,
                                    std::string_view engine_session_id) {
  HistoryKey key{.account_id = std::string(account_id),
                 .project_id = std::string(project_id),
                 .session_id = std::string(session_id),
                 .engine_session_id = std::string(engine_session_id),
                 .digest = std::string(digest)};
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, store.Load(ctx, path, key));
  // The file store keeps this limit itself; the repeated check covers other stores that a
  // configuration may supply.
  if (bytes.size() > kMaxHistoryBytes) return Error("读取 Weave 历史失败或历史过大");
  // The hash is compared before parsing, so only the bytes that the digest names are interpreted.
  // A damaged snapshot is reported as such and not as a wrong owner.
  if (crypto::Sha256Hex(bytes) != digest) return Error("Weave 历史摘要不匹配，原始数据已保留");
  const Error mismatch("Weave 历史与当前账号和会话不匹配");
  Json parsed = Json::parse(bytes, nullptr, false);
  if (!parsed.is_object()) return mismatch;
  auto version = parsed.find("version");
  // Ownership is decided by the ids inside the snapshot. A missing id reads as empty and so does
  // not match a real one.
  if (version == parsed.end() || !version->is_number_integer() || version->get<int64_t>() != 1 ||
      JsonText(parsed, "accountId") != account_id || JsonText(parsed, "projectId") != project_id ||
      JsonText(parsed, "sessionId") != session_id ||
      JsonText(parsed, "engineSessionId") != engine_session_id) {
    return mismatch;
  }
  HistorySnapshot snapshot{.account_id = std::string(account_id),
                           .project_id = std::string(project_id),
                           .session_id = std::string(session_id),
                           .engine_session_id = std::string(engine_session_id)};
  if (auto pending = parsed.find("pendingModel"); pending != parsed.end()) {
    if (!pending->is_boolean()) return mismatch;
    snapshot.pending_model = pending->get<bool>();
  }
  // Missing or null messages mean an empty history. Any other value must be an array of objects,
  // and one bad entry refuses the whole snapshot.
  if (auto messages = parsed.find("messages"); messages != parsed.end() && !messages->is_null()) {
    if (!messages->is_array()) return Error("Weave 历史消息无效");
    for (Json& message : *messages) {
      if (!message.is_object()) return Error("Weave 历史消息无效");
      snapshot.messages.push_back(std::move(message));
    }
  }
  return snapshot;
}

Result<HistorySnapshot> ReadHistory(const std::string& path, std::string_view digest,
                                    std::string_view account_id, std::string_view project_id,
                                    std::string_view session_id,
                                    std::string_view engine_session_id) {
  return ReadHistory(Context::Background(), StoreOrFiles(nullptr), path, digest, account_id,
                     project_id, session_id, engine_session_id);
}

Result<WrittenHistory> WriteHistory(const Context& ctx, HistoryStore& store,
                                    std::string_view session_dir, const HistorySnapshot& snapshot) {
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, EncodeHistory(snapshot));
  // Tested before anything is published, so a history that has grown too large leaves the earlier
  // snapshots as they were.
  if (bytes.size() > kMaxHistoryBytes) {
    return Error("Weave 会话上下文过大，请新建会话；现有历史已保留");
  }
  // The digest covers exactly the bytes handed to the store. Saving the same bytes twice gives the
  // same path, and the second time created is false.
  WrittenHistory written{.digest = crypto::Sha256Hex(bytes)};
  PLUVO_ASSIGN_OR_RETURN(std::string path,
                         SnapshotPath(session_dir, snapshot.engine_session_id, written.digest));
  HistoryKey key{.account_id = snapshot.account_id,
                 .project_id = snapshot.project_id,
                 .session_id = snapshot.session_id,
                 .engine_session_id = snapshot.engine_session_id,
                 .digest = written.digest};
  PLUVO_ASSIGN_OR_RETURN(written.created, store.Publish(ctx, path, key, bytes));
  return written;
}

Result<WrittenHistory> WriteHistory(std::string_view session_dir, const HistorySnapshot& snapshot) {
  return WriteHistory(Context::Background(), StoreOrFiles(nullptr), session_dir, snapshot);
}

void RemoveHistorySnapshots(const Context& ctx, HistoryStore& store, std::string_view session_dir,
                            std::string_view session_id, std::string_view engine_session_id,
                            const std::vector<std::string>& digests) {
  for (const std::string& digest : digests) {
    Result<std::string> path = SnapshotPath(session_dir, engine_session_id, digest);
    // An id or digest that gives no path is skipped, and removal goes on with the rest.
    if (!path.ok()) continue;
    store.Remove(ctx, *path,
                 HistoryKey{.session_id = std::string(session_id),
                            .engine_session_id = std::string(engine_session_id),
                            .digest = digest});
  }
}

// Deletes the listed snapshots that this checkpoint replaces, apart from kept_digest_. If a, b and
// c are listed and c is checkpointed, a and b go and c stays listed; once d is saved and
// checkpointed, c goes too. Call it only after the checkpoint is stored, or a crash could leave
// the stored checkpoint naming a deleted file.
void RunSnapshots::Checkpointed(const std::string& digest) {
  std::vector<std::string> superseded;
  bool named = false;
  for (const std::string& d : unnamed_) {
    if (d == digest) {
      named = true;
    } else if (d != kept_digest_) {
      superseded.push_back(d);
    }
  }
  RemoveHistorySnapshots(ctx_, StoreOrFiles(store_), session_dir_, session_id_, engine_session_id_,
                         superseded);
  unnamed_.clear();
  if (named) unnamed_.push_back(digest);
}

// A tool result is a user message with one block, whose payload sits under a key equal to the
// block's type. RepairInterruptedHistory looks for call_id in that place, so the nesting here and
// the lookup there must change together.
Json ToolResultMessage(std::string_view call_id, std::string_view name, std::string_view text) {
  Json result = Json::object();
  result["call_id"] = call_id;
  result["name"] = name;
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = Json{{"text", text}};
  result["content"] = Json::array({part});
  Json block = Json::object();
  block["type"] = "function_tool_result";
  block["function_tool_result"] = std::move(result);
  Json message = Json::object();
  message["role"] = "user";
  message["content_blocks"] = Json::array({block});
  return message;
}

Json UserTextMessage(std::string_view text) {
  Json block = Json::object();
  block["type"] = "user_input_text";
  block["user_input_text"] = Json{{"text", text}};
  Json message = Json::object();
  message["role"] = "user";
  message["content_blocks"] = Json::array({block});
  return message;
}

void RepairInterruptedHistory(HistorySnapshot& snapshot) {
  std::set<std::string> answered;
  for (const Json& message : snapshot.messages) {
    auto blocks = message.find("content_blocks");
    if (blocks == message.end() || !blocks->is_array()) continue;
    for (const Json& block : *blocks) {
      if (JsonText(block, "type") != "function_tool_result") continue;
      auto result = block.find("function_tool_result");
      if (result != block.end() && result->is_object())
        answered.insert(JsonText(*result, "call_id"));
    }
  }
  std::vector<Json> repairs;
  for (const Json& message : snapshot.messages) {
    auto blocks = message.find("content_blocks");
    if (blocks == message.end() || !blocks->is_array()) continue;
    for (const Json& block : *blocks) {
      if (JsonText(block, "type") != "function_tool_call") continue;
      auto call = block.find("function_tool_call");
      if (call == block.end() || !call->is_object()) continue;
      std::string id = JsonText(*call, "call_id");
      if (answered.contains(id)) continue;
      // From here on the id counts as answered, so a call id that occurs twice gets one result.
      answered.insert(id);
      repairs.push_back(ToolResultMessage(id, JsonText(*call, "name"), kInterruptedToolResult));
    }
  }
  // A model call that was outstanding without any open tool call adds the notice alone.
  const bool interrupted = snapshot.pending_model || !repairs.empty();
  for (Json& repair : repairs) snapshot.messages.push_back(std::move(repair));
  if (interrupted) snapshot.messages.push_back(UserTextMessage(kInterruptedNotice));
  // With the flag cleared and the calls answered, running the repair again changes nothing.
  snapshot.pending_model = false;
}

Result<std::pair<pluvo::agent::EngineBinding, HistorySnapshot>> InitialHistory(
    const Context& ctx, HistoryStore& store, std::string_view session_dir,
    const pluvo::agent::RunRequest& request, const CoordinatorRunPlan& plan) {
  // Instruction digest and route come from the current request and plan even when a session
  // continues, so the returned binding can differ from the one in the request.
  pluvo::agent::EngineBinding binding{.configuration_id = std::string(kConfigurationID),
                                      .engine_id = std::string(kEngineID),
                                      .instruction_digest = request.prompt.digest,
                                      .runtime_route = plan.request.runtime_route};
  const std::string session_id = request.session_id.String();
  if (request.binding) {
    if (request.binding->engine_id != kEngineID ||
        request.binding->configuration_id != kConfigurationID) {
      return Error("Weave 不读取其他引擎或未知版本的原生历史");
    }
    binding.session_id = request.binding->session_id;
    // The path is derived from the binding and the digest and must equal the plan's after
    // cleaning. An id or digest of the wrong form ends in the same error, and the read below uses
    // the derived path.
    Result<std::string> path =
        SnapshotPath(session_dir, binding.session_id, plan.request.history_bootstrap_digest);
    if (!path.ok() || *path != filepath::Clean(plan.request.history_bootstrap_path)) {
      return Error("Weave 历史路径与当前账号会话不匹配");
    }
    PLUVO_ASSIGN_OR_RETURN(HistorySnapshot snapshot,
                           ReadHistory(ctx, store, *path, plan.request.history_bootstrap_digest,
                                       plan.request.owner_account_id, plan.request.project_id,
                                       session_id, binding.session_id));
    return std::pair{std::move(binding), std::move(snapshot)};
  }
  // Without a binding a new engine session starts: 16 random bytes give the 32 hex digits that
  // SnapshotPath requires. Nothing is written here; the snapshot has no messages and reaches the
  // store with the first WriteHistory.
  PLUVO_ASSIGN_OR_RETURN(std::string random, crypto::RandomHex(16));
  binding.session_id = std::string(kEngineSessionPrefix) + random;
  HistorySnapshot snapshot{.account_id = plan.request.owner_account_id,
                           .project_id = plan.request.project_id,
                           .session_id = session_id,
                           .engine_session_id = binding.session_id};
  return std::pair{std::move(binding), std::move(snapshot)};
}

}  // namespace pluvo::service::agentapp::engine::weave
