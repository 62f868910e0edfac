/*
 * Answers two kinds of plug-in request in the middle of a call: storing an artifact and looking up
 * or saving a project's binding. For an artifact, the sink pulls bytes through a stream that takes
 * chunk lines from the plug-in's output, and the plug-in is sent the stored asset afterwards. For
 * a project, a get takes a lock that the matching put gives back, so two calls sharing the lock
 * table can't both find nothing and create the same project. Storage failures of a project are
 * answered to the plug-in, while protocol mistakes are returned as errors.
 */
#include "packages/generationengine/pluginrpc/host_callbacks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "packages/base/filepath.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/generationengine/errors.h"

namespace pluvo::generationengine::pluginrpc {

// Waits until key is free or ctx ends, then returns the function that frees it. That function
// keeps a pointer to this table, so the table must outlive it.
Result<ProjectLocks::Release> ProjectLocks::Acquire(const Context& ctx, const std::string& key) {
  // Wakes the waiters when ctx ends, so a waiter never outlives its context. Registered
  // before the guard is taken: on a context already done it runs at once.
  CancelRegistration woken = ctx.AfterCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  // refs counts the holder and the waiters together, so an entry survives a release while others
  // still wait for it and is erased when the last one drops. One holder and one waiter make 2.
  ++entries_[key].refs;
  auto drop = [this, key] {
    auto it = entries_.find(key);
    if (--it->second.refs == 0) entries_.erase(it);
  };
  cv_.wait(lock, [&] { return !entries_[key].held || ctx.Done(); });
  // The wait can end with the key free and ctx done, and the key is then taken. Still held at this
  // point means ctx ended first.
  if (entries_[key].held) {
    drop();
    // The callback takes mu_, so mu_ is given up before Stop; a running callback and Stop then
    // can't block each other.
    lock.unlock();
    woken.Stop();
    return ctx.Err();
  }
  entries_[key].held = true;
  lock.unlock();
  woken.Stop();
  // Copies of the returned function share this flag, so a second call does nothing, even through
  // another copy.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return Release([this, key, once, drop] {
    if (once->exchange(true)) return;
    std::lock_guard<std::mutex> g(mu_);
    // Cleared before drop, which may erase the entry; in the other order operator[] would put a
    // fresh entry in its place.
    entries_[key].held = false;
    drop();
    // One condition variable serves the whole table, so waking a single waiter might pick one that
    // wants another key.
    cv_.notify_all();
  });
}

size_t ProjectLocks::EntriesForTesting() {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size();
}

// Looks up with find, since operator[] would add an entry for an unknown key.
int ProjectLocks::RefsForTesting(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.refs;
}

namespace internal {
namespace {

constexpr size_t kMaxChunk = 65536;
// Any longer Base64 text decodes to more than kMaxChunk bytes: refused before decoding.
constexpr size_t kMaxEncodedChunk = (kMaxChunk + 2) / 3 * 4;
constexpr size_t kMaxKey = 4096;

const Error& ErrInvalidStream() {
  static const Error err = Sentinel("invalid plugin artifact stream");
  return err;
}

// The plug-in's bytes of one artifact, chunk by chunk, on the calling thread.
class ArtifactReader : public ByteStream {
 public:
  ArtifactReader(Client::Process& process, int64_t id)
      : process_(process), id_(id), id_text_(std::to_string(id)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    // A result of 0 means the end of the stream, so an empty request returns before it can pull a
    // chunk.
    if (size == 0) return size_t{0};
    while (offset_ == pending_.size() && !eof_) PLUVO_TRY(NextChunk());
    // Hands out what is left of the current chunk and no more, so a read may be shorter than size.
    // After the end flag and the last byte, n is 0.
    size_t n = std::min(size, pending_.size() - offset_);
    std::memcpy(buffer, pending_.data() + offset_, n);
    offset_ += n;
    return n;
  }

  Error Close() override {
    // Closing early leaves chunk lines unread in the plug-in's output, where the next message is
    // expected, so the process is cancelled.
    if (!Finished()) process_.Cancel();
    return Error();
  }

  // Needs the end flag as well as the last byte: when the end comes in an empty last chunk, the
  // sink has to read once more after the data.
  bool Finished() const { return eof_ && offset_ == pending_.size(); }

 private:
  // The next chunk's bytes into pending_, its end flag into eof_.
  Error NextChunk() {
    offset_ = 0;
    Result<std::optional<std::string>> line = process_.NextLine();
    bool eof = false;
    // The order matters: the line is dereferenced once it is known to be there. A failed read or
    // the end of the output goes to Decode, which turns it into a reply or an error.
    if (!line.ok() || !*line || !PlainChunk(**line)) {
      auto [reply, err] = Client::Process::Decode(line);
      if (err) return err;
      if (reply.done || reply.artifact || !reply.chunk || reply.chunk->id != id_ ||
          reply.chunk->data.size() > kMaxEncodedChunk ||
          !DecodeBase64To(reply.chunk->data, &pending_)) {
        pending_.clear();
        return ErrInvalidStream();
      }
      eof = reply.chunk->eof;
    }
    // The limit on the encoded text isn't enough: 87,384 characters without padding decode to
    // 65,538 bytes, two over the limit. An empty chunk without the end flag is refused because it
    // brings the stream no further.
    if (pending_.size() > kMaxChunk || (pending_.empty() && !eof)) {
      pending_.clear();
      return ErrInvalidStream();
    }
    // Set after the checks, so a refused chunk doesn't mark the end.
    eof_ = eof;
    return Error();
  }

  // Decodes the line a compact encoder writes for a chunk of this artifact with data and
  // without the end, {"protocol":1,"chunk":{"id":N,"data":"..."}}, into pending_, skipping
  // the general decoder for the bulk of an artifact. The line decodes to exactly these
  // values, since Base64 holds no quote or escape; anything else is left to the decoder.
  bool PlainChunk(std::string_view line) {
    constexpr std::string_view kHead = R"({"protocol":1,"chunk":{"id":)";
    constexpr std::string_view kData = R"(,"data":")";
    constexpr std::string_view kTail = R"("}})";
    // Head and tail can't overlap, since the head has no closing brace and doesn't end in a quote,
    // so the length computed below can't wrap around.
    if (!strings::HasPrefix(line, kHead) || !strings::HasSuffix(line, kTail)) return false;
    line = line.substr(kHead.size(), line.size() - kHead.size() - kTail.size());
    if (!strings::HasPrefix(line, id_text_)) return false;
    line.remove_prefix(id_text_.size());
    // Also settles the id: for id 1, a line with id 11 passes the prefix test above but has a 1
    // here in place of the comma.
    if (!strings::HasPrefix(line, kData)) return false;
    line.remove_prefix(kData.size());
    return line.size() <= kMaxEncodedChunk && DecodeBase64To(line, &pending_);
  }

  Client::Process& process_;
  int64_t id_;
  std::string id_text_;
  std::string pending_;
  size_t offset_ = 0;
  bool eof_ = false;
};

// The key must equal its own cleaned form. Otherwise "gen/out/../x" would pass a prefix test for
// "gen/out/" and still name a path outside it. The explicit length 4 keeps the NUL in the set of
// refused characters.
bool CleanKey(std::string_view key) {
  return filepath::Clean(key) == key &&
         key.find_first_of(std::string_view("\\\0\r\n", 4)) == key.npos;
}

}  // namespace

bool DecodeBase64To(std::string_view text, std::string* out) {
  // Artifact bytes pass through here chunk by chunk: a table and one pass, no branches per
  // character beyond the validity test.
  static constexpr std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < kAlphabet.size(); ++i) {
      values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return values;
  }();
  out->clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  // At least four characters are left here, so looking at the second last is in range.
  const size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  const size_t groups = text.size() / 4;
  // The buffer of the previous chunk is reused: no fresh pages per chunk.
  out->resize(groups * 3 - pad);
  auto in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out->data();
  // A padded last group is left to the code after the loop. An equals sign elsewhere maps to -1
  // and fails.
  const size_t whole = pad == 0 ? groups : groups - 1;
  for (size_t g = 0; g < whole; ++g, in += 4) {
    const int a = kValues[in[0]], b = kValues[in[1]], c = kValues[in[2]], d = kValues[in[3]];
    // The sign bit survives the OR, so one test catches an invalid character in the group.
    if ((a | b | c | d) < 0) {
      out->clear();
      return false;
    }
    const uint32_t bits = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
    *o++ = static_cast<char>(bits >> 16);
    *o++ = static_cast<char>(bits >> 8);
    *o++ = static_cast<char>(bits);
  }
  if (pad > 0) {
    // For "aGk=" the values are 26, 6 and 36, which make bits 0x686900; the upper two bytes are
    // "hi".
    const int a = kValues[in[0]], b = kValues[in[1]], c = pad == 2 ? 0 : kValues[in[2]];
    if ((a | b | c) < 0) {
      out->clear();
      return false;
    }
    const uint32_t bits = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    *o++ = static_cast<char>(bits >> 16);
    if (pad == 1) *o++ = static_cast<char>(bits >> 8);
  }
  return true;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  if (!DecodeBase64To(text, &out)) return std::nullopt;
  return out;
}

Error StoreArtifact(const Client& client, Client::Process& process, const ArtifactRequest& request,
                    int64_t expected_id) {
  // A client with cli set is judged by the declaration in cli alone, even when that one is empty.
  const std::optional<ArtifactStorage>& declaration =
      client.cli ? client.cli->artifacts : client.artifact_storage;
  bool accepted = declaration && CleanKey(request.key) &&
                  std::find(declaration->kinds.begin(), declaration->kinds.end(), request.kind) !=
                      declaration->kinds.end() &&
                  declaration->service == "generation-artifacts@1" &&
                  strings::HasPrefix(request.key, declaration->namespace_path) &&
                  strings::HasPrefix(request.mime_type, request.kind + "/") &&
                  request.id == expected_id && request.key.size() <= kMaxKey;
  if (!accepted) return Error("invalid plugin artifact identity");

  // Shared with the handle given to the sink, so it can still be asked for its state after the
  // sink has destroyed that handle.
  std::shared_ptr<ArtifactReader> opened;
  ArtifactInput input{.key = request.key, .kind = request.kind, .mime_type = request.mime_type};
  // The sink owns the stream it opens; this call still needs to know how far it read.
  input.open = [&](const Context&) -> Result<std::unique_ptr<ByteStream>> {
    // The plug-in is told to send the bytes by one read command, so a second open is refused.
    if (opened) return Error("artifact stream already opened");
    PLUVO_ASSIGN_OR_RETURN(std::string read,
                           json::MarshalChecked(ArtifactCommand{.id = request.id, .read = true}));
    PLUVO_TRY(process.Write(read));
    opened = std::make_shared<ArtifactReader>(process, request.id);
    struct Handle : ByteStream {
      std::shared_ptr<ArtifactReader> reader;
      Result<size_t> Read(char* b, size_t n) override { return reader->Read(b, n); }
      Error Close() override { return reader->Close(); }
    };
    auto handle = std::make_unique<Handle>();
    handle->reader = opened;
    return std::unique_ptr<ByteStream>(std::move(handle));
  };
  // input.open refers to locals of this function, so the sink must be done with it when it
  // returns.
  Result<Asset> asset = client.artifacts(process.ctx(), input);
  if (!asset.ok()) return asset.error();
  // A sink that didn't open the stream passes: no read command went out, so no bytes are pending.
  // One that stopped midway fails, even though it returned an asset.
  if (opened && !opened->Finished()) {
    process.Cancel();
    return Error("artifact storage incomplete");
  }
  Result<std::string> command =
      json::MarshalChecked(ArtifactCommand{.id = request.id, .asset = *asset});
  if (!command.ok()) return command.error();
  return process.Write(*command);
}

Error StoreProject(const Client& client, Client::Process& process, const ProjectRequest& request,
                   ProjectTransaction& transaction) {
  if (!client.projects || !client.project_locks || !client.cli || !client.cli->projects ||
      client.cli->projects->service != "account-projects@1") {
    return Error("project channel unavailable");
  }
  if (request.account.empty() || request.account.size() > 128 || request.project.empty() ||
      request.project.size() > 512) {
    return Error("invalid project identity");
  }
  ProjectReply answer;
  Error store_err;
  if (request.operation == "get") {
    // Checked before Acquire, since a call that asks for the lock it already holds would wait for
    // itself.
    if (transaction.release) return Error("unfinished project transaction");
    // The NUL keeps account "a" with project "bc" apart from account "ab" with project "c".
    std::string key = request.account + std::string(1, '\0') + request.project;
    PLUVO_ASSIGN_OR_RETURN(transaction.release, client.project_locks->Acquire(process.ctx(), key));
    transaction.account = request.account;
    transaction.project = request.project;
    Result<FoundProjectBinding> found =
        client.projects->Get(process.ctx(), request.account, request.project);
    if (found.ok()) {
      answer.binding = found->binding;
      answer.found = found->found;
    } else {
      store_err = found.error();
    }
    // Nothing found keeps the lock, so the plug-in can create the remote project and put
    // its binding before another call looks at that project.
    if (!found.ok() || found->found) transaction.ReleaseHeld();
  } else if (request.operation == "put") {
    // A put is accepted just for the project whose get left the lock held, and the binding must
    // name that same account and project.
    if (!transaction.release || transaction.account != request.account ||
        transaction.project != request.project || !request.binding ||
        request.binding->account_key != request.account ||
        request.binding->project_key != request.project) {
      return Error("project transaction mismatch");
    }
    store_err = client.projects->Put(process.ctx(), *request.binding);
    // Given back whether or not the put succeeded; after a failure the plug-in has to start again
    // with a get.
    transaction.ReleaseHeld();
  } else {
    return Error("unknown project operation");
  }
  // The plug-in learns one of two words, not the text of the store's error, and the call goes on.
  if (store_err)
    answer.error = Is(store_err, ErrProjectBindingNoAccount()) ? "unscoped" : "storage";
  return process.Write(json::Marshal(answer));
}

}  // namespace internal
}  // namespace pluvo::generationengine::pluginrpc
