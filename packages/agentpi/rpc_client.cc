/*
 * Start launches pi and two threads: one reads its output line by line, the other reaps the
 * process once the reader has ended. The reader hands each "response" line to the Call waiting
 * under its id and queues other records, joining text deltas when many are waiting, until the
 * engine takes them with TryNextEvent. Call registers its reply slot, writes through Send and then
 * sleeps until the reply, a failure or the end of its context. The first error given to Fail is
 * latched and wakes the waiting calls. mu_ guards the shared queue and tables, write_mu_ the
 * input, and reap_mu_ keeps kill and reap apart; where the last two are held together, write_mu_
 * is taken first.
 */
#include "packages/agentpi/rpc_client.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/thread_start.h"

namespace pluvo::agentpi {

// Where the reader leaves the reply for one Call. Both hold it by shared pointer, so a reply that
// arrives just as the Call gives up still has a place to go. data and err count only once ready is
// set, and all three are guarded by mu.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::string data;
  Error err;
};

namespace {

Result<Record> DecodeRecord(std::string_view line) {
  Record record;
  json::DecodeOptions options;
  options.allow_unknown_fields = true;
  PLUVO_TRY(json::UnmarshalComplete(line, &record, options));
  return record;
}

// The object text with "id" and "type" set over whatever members of those names it had. The
// usual parameters have neither: their closing brace is then replaced in place, so a prompt
// carrying images is never copied.
Result<std::string> CommandLine(std::string params, const std::string& id, std::string_view type) {
  // The two members as an object of their own, such as {"id":"pluvo-1","type":"get_state"}. It is
  // the whole command when there are no parameters, and the text to splice in otherwise.
  std::string tail;
  {
    json::Writer w;
    w.BeginObject();
    w.Key("id");
    w.String(id);
    w.Key("type");
    w.String(type);
    w.EndObject();
    PLUVO_ASSIGN_OR_RETURN(tail, std::move(w).Take());
  }
  if (params.empty()) return tail;
  PLUVO_ASSIGN_OR_RETURN(size_t end, json::ScanValue(params));
  PLUVO_TRY(json::internal::CheckTrailing(params, end));
  json::Reader reader(std::string_view(params).substr(0, end), json::DecodeOptions{});
  if (reader.Peek() != json::Kind::kObject) {
    Record wrong;
    return json::UnmarshalComplete(params, &wrong);
  }
  bool members = false;
  bool clash = false;
  reader.BeginObject();
  // Looks at top-level names only; an "id" inside a nested value is skipped with that value and is
  // no clash.
  for (std::string key; reader.NextKey(&key);) {
    members = true;
    clash = clash || key == "id" || key == "type";
    reader.Skip();
  }
  if (!clash) {
    // {"a":1} loses its closing brace, gets a comma and then the tail without its opening brace:
    // {"a":1,"id":"pluvo-1","type":"get_state"}. An empty object gets no comma, since that would
    // not be valid JSON.
    params.resize(end);
    while (!params.empty() && params.back() != '}') params.pop_back();
    params.pop_back();
    params += members ? "," : "";
    params.append(tail, 1, std::string::npos);
    return params;
  }
  // The slower way for a clash: the members are written again from the sorted map, so they come
  // out in name order, with the caller's "id" and "type" left out.
  Record decoded;
  PLUVO_TRY(json::UnmarshalComplete(params, &decoded));
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, value] : decoded) {
    if (name == "id" || name == "type") continue;
    w.Key(name);
    w.RawJSON(value.text());
  }
  w.Key("id");
  w.String(id);
  w.Key("type");
  w.String(type);
  w.EndObject();
  return std::move(w).Take();
}

// Takes the raw wait status, not an exit code: a process that exited with code 3 gives "exit
// status 3".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "exit status unknown";
}

// The kind and content index of a text or thinking delta ("text_delta/0"), with its text;
// an empty key for every other event.
std::string DeltaKey(const Record& record, std::string* delta) {
  if (RecordString(record, "type") != "message_update") return "";
  auto update = record.find("assistantMessageEvent");
  if (update == record.end()) return "";
  json::Reader reader(update->second.text(), json::DecodeOptions{.allow_unknown_fields = true});
  if (reader.Peek() != json::Kind::kObject) return "";
  // An update without a contentIndex counts as index 0. The index stays raw JSON text because it
  // is only compared, never calculated with.
  std::string kind, index = "0", text;
  reader.BeginObject();
  for (std::string key; reader.NextKey(&key);) {
    if (key == "type" && reader.Peek() == json::Kind::kString) {
      kind = reader.ReadString();
    } else if (key == "delta" && reader.Peek() == json::Kind::kString) {
      reader.ReadString(&text);
    } else if (key == "contentIndex") {
      index = std::string(reader.ReadRaw());
    } else {
      reader.Skip();
    }
  }
  if (reader.error() || (kind != "text_delta" && kind != "thinking_delta")) return "";
  // Set only once the event is known to be a delta; on the other returns the caller's string is
  // left alone.
  if (delta != nullptr) *delta = std::move(text);
  return kind + "/" + index;
}

// Whether next, a delta of the same kind and content index as the last queued event, was
// joined to it.
bool JoinDelta(internal::QueuedEvent& last, const Record& next) {
  // The last event is decoded once, at the first attempt to join it, and its key is kept. Later
  // pieces then cost only their own decoding, however long the text has grown.
  if (!last.keyed) {
    last.keyed = true;
    last.join_key = DeltaKey(last.record, &last.own);
  }
  // Two events that are not deltas both have an empty key. Without this check they would compare
  // equal and the second would be lost.
  if (last.join_key.empty()) return false;
  std::string text;
  if (DeltaKey(next, &text) != last.join_key) return false;
  last.joined += text;
  return true;
}

// The event's update with its own delta and every joined one as one delta.
void WriteJoinedDelta(internal::QueuedEvent& event) {
  // The member is there: joined text exists only after DeltaKey found this update in the same
  // record.
  auto update = event.record.find("assistantMessageEvent");
  json::Reader reader(update->second.text(), json::DecodeOptions{.allow_unknown_fields = true});
  json::Writer w;
  w.Reserve(event.own.size() + event.joined.size() + 64);
  w.BeginObject();
  reader.BeginObject();
  for (std::string key; reader.NextKey(&key);) {
    // The old delta is left out and written once at the end with the full text; the other members
    // are copied as they stand.
    if (key == "delta") {
      reader.Skip();
      continue;
    }
    w.Key(key);
    w.EncodedJSON(reader.ReadRaw());
  }
  w.Key("delta");
  w.String(event.own + event.joined);
  w.EndObject();
  Result<std::string> joined = std::move(w).Take();
  if (joined.ok()) update->second = json::Raw(std::move(*joined));
}

}  // namespace

namespace internal {

// mu_ is held only to look at and change held_, so a holder can spend a long time in a write while
// others wait with a limit of their own.
void WriteLock::lock() {
  std::unique_lock<std::mutex> guard(mu_);
  cv_.wait(guard, [&] { return !held_; });
  held_ = true;
}

bool WriteLock::try_lock_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(mu_);
  if (!cv_.wait_for(guard, limit, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void WriteLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    held_ = false;
  }
  // Only one waiter can take the lock, so waking one is enough.
  cv_.notify_one();
}

}  // namespace internal

std::string RecordString(const Record& record, std::string_view name) {
  auto it = record.find(std::string(name));
  if (it == record.end()) return "";
  std::string out;
  if (json::UnmarshalComplete(it->second.text(), &out)) return "";
  return out;
}

bool RecordBool(const Record& record, std::string_view name) {
  auto it = record.find(std::string(name));
  if (it == record.end()) return false;
  bool out = false;
  if (json::UnmarshalComplete(it->second.text(), &out)) return false;
  return out;
}

void Wakeup::Notify() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

uint64_t Wakeup::Generation() {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

// The caller reads the generation first, then looks at its sources, then waits here. A Notify in
// between has already changed the number, so the wait returns at once and no event is slept
// through.
void Wakeup::WaitUntil(uint64_t generation, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return generation_ != generation; });
}

Result<std::shared_ptr<RPCClient>> RPCClient::Start(const Context& ctx, ClientConfig config) {
  if (ctx.Done()) return ctx.Err();
  auto client = std::shared_ptr<RPCClient>(new RPCClient());
  if (config.max_message_bytes > 0) client->max_message_bytes_ = config.max_message_bytes;
  if (config.close_timeout.count() > 0) client->close_timeout_ = config.close_timeout;
  client->trim_event_ = std::move(config.trim_event);
  // The run's cancellation stops pi through the engine's own stop order, never through the
  // process runner's SIGTERM.
  PLUVO_ASSIGN_OR_RETURN(client->process_, Subprocess::Start(Context::Background(),
                                                             {.path = std::move(config.executable),
                                                              .args = std::move(config.arguments),
                                                              .dir = std::move(config.working_dir),
                                                              .env = std::move(config.environment),
                                                              .stderr_fd = config.stderr_fd,
                                                              .kill_at_once = true}));
  client->pid_ = client->process_->pid();
  // The threads get a plain pointer: a shared one would let them keep their own client alive. It
  // stays valid because the destructor joins both.
  Result<std::thread> reader = StartThread<std::thread>([raw = client.get()] { raw->ReadLoop(); });
  Result<std::thread> waiter = Error();
  if (reader.ok()) {
    client->reader_ = std::move(*reader);
    waiter = StartThread<std::thread>([raw = client.get()] { raw->WaitLoop(); });
  }
  if (waiter.ok()) {
    client->waiter_ = std::move(*waiter);
    return client;
  }
  // Without its threads pi cannot be spoken to: it is stopped and reaped here.
  client->KillGroup();
  // WaitLoop first waits for the reader's end. When no reader was started nobody else would fire
  // this, and the call below would block for good.
  if (!reader.ok()) client->reader_ended_.Fire();
  client->WaitLoop();
  return Errorf("starting pi's readers: %w", reader.ok() ? waiter.error() : reader.error());
}

RPCClient::~RPCClient() {
  // Close has to come before the joins, since both threads run until pi's output has ended and the
  // process is gone.
  Close().Ignore();
  if (reader_.joinable()) reader_.join();
  if (waiter_.joinable()) waiter_.join();
}

void RPCClient::Poke() {
  std::shared_ptr<Wakeup> wakeup;
  {
    std::lock_guard<std::mutex> lock(mu_);
    wakeup = wakeup_;
  }
  // Notified after mu_ is released, so the wakeup's own mutex is never taken inside the client's
  // here.
  if (wakeup) wakeup->Notify();
}

std::shared_ptr<Wakeup> RPCClient::EnsureWakeup() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!wakeup_) wakeup_ = std::make_shared<Wakeup>();
  return wakeup_;
}

bool RPCClient::QueuedEventOfType(std::string_view type) {
  // Holds mu_ while it decodes the type of the queued events, so the reader cannot queue anything
  // meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  for (const internal::QueuedEvent& event : events_) {
    if (RecordString(event.record, "type") == type) return true;
  }
  return false;
}

void RPCClient::SetWakeup(std::shared_ptr<Wakeup> wakeup) {
  std::lock_guard<std::mutex> lock(mu_);
  wakeup_ = std::move(wakeup);
}

void RPCClient::Fail(const Error& err) {
  std::vector<std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Later failures are dropped, so callers see the cause and not what followed from it.
    if (err_) return;
    err_ = err;
    for (const auto& [id, slot] : pending_) waiting.push_back(slot);
  }
  // err_ is set before this fires, so whoever sees done_ fired also finds the error in Err.
  done_.Fire();
  // Taking and releasing each slot's mutex closes a gap: a Call that has checked its condition but
  // does not sleep yet still holds that mutex, and a notify sent then would be missed.
  for (const auto& slot : waiting) {
    { std::lock_guard<std::mutex> lock(slot->mu); }
    slot->cv.notify_all();
  }
  Poke();
}

Error RPCClient::Err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void RPCClient::KillGroup() {
  std::lock_guard<std::mutex> lock(reap_mu_);
  if (!reaped_) ::killpg(pid_, SIGKILL);
}

std::optional<Record> RPCClient::TryNextEvent() {
  internal::QueuedEvent next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (events_.empty()) return std::nullopt;
    next = std::move(events_.front());
    events_.pop_front();
  }
  // Done after mu_ is released, so that building a long text does not hold up the reader.
  if (!next.joined.empty()) WriteJoinedDelta(next);
  return std::move(next.record);
}

size_t RPCClient::QueuedEvents() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

void RPCClient::ReadLoop() {
  while (true) {
    Result<std::optional<std::string>> line = process_->ReadLine(max_message_bytes_);
    if (!line.ok()) {
      if (Is(line.error(), kErrLineTooLong)) {
        const size_t mib = max_message_bytes_ >> 20;
        // The default bound of 96 << 20 bytes reads "96 MiB"; a bound below one MiB is given in
        // bytes.
        const std::string bound =
            mib > 0 ? std::to_string(mib) + " MiB" : std::to_string(max_message_bytes_) + " bytes";
        Fail(
            Errorf("%w: Agent 的回答过长，单条消息超过 %s 的上限，已停止；已收到的内容已保留 / "
                   "The agent's answer is too long: one message passed the %s bound, so it "
                   "was stopped; what arrived is kept",
                   kErrMessageTooLarge, bound, bound));
      } else {
        Fail(Errorf("reading Pi RPC: %w", line.error()));
      }
      break;
    }
    if (!line.value()) {
      Fail(kErrEOF);
      break;
    }
    Result<Record> record = DecodeRecord(**line);
    if (!record.ok()) {
      Fail(kErrInvalidJSONL);
      break;
    }
    if (RecordString(*record, "type") == "response") {
      std::shared_ptr<ReplySlot> slot;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The slot leaves the table under mu_ and is filled under its own mutex, so the two locks
        // are never held together here. A second reply with the same id finds nothing and is
        // dropped.
        auto it = pending_.find(RecordString(*record, "id"));
        if (it != pending_.end()) {
          slot = std::move(it->second);
          pending_.erase(it);
        }
      }
      if (!slot) continue;  // nobody waits for it (any more)
      {
        std::lock_guard<std::mutex> lock(slot->mu);
        auto data = record->find("data");
        if (data != record->end()) slot->data = data->second.text();
        // A reply without a "success" member, or with one that is not a boolean, counts as
        // rejected too.
        if (!RecordBool(*record, "success")) slot->err = kErrCommandRejected;
        slot->ready = true;
      }
      slot->cv.notify_all();
      continue;
    }
    // Runs before joining, so a trim that removes "type", or the type, index or delta inside the
    // update, changes what can be joined.
    if (trim_event_) trim_event_(*record);
    bool full = false;
    bool failed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      failed = static_cast<bool>(err_);
      // With 31 events waiting a delta is queued as the 32nd; with 32 waiting it may join the last
      // one. Joining is tried before the capacity check, so a matching delta still fits when all
      // 512 places are taken.
      if (events_.size() >= kJoinDeltasFrom && JoinDelta(events_.back(), *record)) {
        // joined the delta before it: nothing more waits
      } else if (events_.size() >= kEventQueueCapacity) {
        full = true;
      } else {
        events_.push_back({.record = std::move(*record)});
      }
    }
    if (!full) {
      Poke();
      continue;
    }
    if (failed) break;
    // A consumer that far behind ends the run instead of letting memory grow.
    Fail(kErrEventQueueFull);
    // Nothing reads pi's output from here on and pi could block on a full pipe. The kill lets
    // WaitLoop reap it without waiting for Close.
    KillGroup();
    break;
  }
  reader_ended_.Fire();
}

void RPCClient::WaitLoop() {
  reader_ended_.Wait();
  // Waited for without a lock, so that Send and KillGroup still work while pi runs.
  process_->AwaitExit(std::chrono::milliseconds(-1));
  int status = 0;
  {
    // Writes to a gone child fail at once, so the lock comes free.
    std::lock_guard<internal::WriteLock> writing(write_mu_);
    stdin_closed_ = true;
    // Reaping and setting reaped_ happen under one hold, so KillGroup sees either a process not
    // reaped yet or the flag, never the moment between.
    std::lock_guard<std::mutex> lock(reap_mu_);
    status = process_->Close();
    reaped_ = true;
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    Fail(Errorf("Pi process exited: %w", Error(ExitText(status))));
  }
  // Fired after reaped_ is set and a bad exit is reported, because Close returns on the strength
  // of it.
  waited_.Fire();
  Poke();
}

Error RPCClient::Send(const Context& ctx, std::string_view json_object) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard<internal::WriteLock> lock(write_mu_);
  // Checked again because the wait for the lock can outlast the context.
  if (ctx.Done()) return ctx.Err();
  if (done_.Fired()) return Err();
  Error err = stdin_closed_ ? Error("standard input closed") : process_->WriteStdin(json_object);
  // Written under the same lock as the object, so lines of two callers never mix. The object
  // itself must hold no raw line break, or pi would read it as two lines.
  if (!err) err = process_->WriteStdin("\n");
  // A failed write ends the whole client: part of the line may be in the pipe already, and the
  // next command would run into it.
  if (err) Fail(err);
  return err;
}

Result<std::string> RPCClient::Call(const Context& ctx, std::string_view type, std::string params) {
  const std::string id = "pluvo-" + std::to_string(++seq_);
  PLUVO_ASSIGN_OR_RETURN(std::string line, CommandLine(std::move(params), id, type));
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Registered before sending, since the reply can arrive before Send returns and would be
    // dropped if no slot were found.
    pending_[id] = slot;
  }
  // Removes the slot on each way out, a failed send included. After a reply the reader has already
  // taken the entry, and erasing an absent id does nothing.
  struct Unregister {
    RPCClient* client;
    const std::string& id;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(client->mu_);
      client->pending_.erase(id);
    }
  } unregister{this, id};
  Error sent = Send(ctx, line);
  // Frees the command text, which can hold whole images, before a wait that may be long.
  line = std::string();
  PLUVO_TRY(sent);

  // The slot's wait also wakes on the client's failure and on the context's end.
  auto wake = [slot] {
    { std::lock_guard<std::mutex> lock(slot->mu); }
    slot->cv.notify_all();
  };
  CancelRegistration on_cancel = ctx.AfterCancel(wake);
  std::unique_lock<std::mutex> lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->ready || ctx.Done() || done_.Fired(); });
  // A reply that has arrived wins over a cancel or failure at the same moment.
  if (slot->ready) {
    if (slot->err) return slot->err;
    return std::move(slot->data);
  }
  // wake takes this mutex too, so it is released before the callback is stopped.
  lock.unlock();
  on_cancel.Stop();
  if (done_.Fired()) return Err();
  return ctx.Err();
}

Error RPCClient::Close() {
  // A second caller waits here until the first has finished, so it also returns only after the
  // reap.
  std::call_once(close_once_, [this] {
    // A client whose process never started has nothing to stop, and no group to kill.
    if (!process_) {
      Fail(kErrEOF);
      return;
    }
    // A write stuck on a full pipe keeps the lock; the kill breaks it.
    if (!write_mu_.try_lock_for(close_timeout_)) {
      KillGroup();
      write_mu_.lock();
    }
    // WaitLoop may have closed the input already when pi left by itself.
    if (!stdin_closed_) process_->CloseStdin();
    stdin_closed_ = true;
    // Has to be released before the wait below: WaitLoop takes this lock before it fires waited_,
    // so keeping it would block both threads for good.
    write_mu_.unlock();
    // The limit starts anew after the wait for the lock. With the default of 3000 ms, a lock that
    // comes free just in time puts the kill at nearly six seconds.
    auto [limit, cancel] = WithTimeout(Context::Background(), close_timeout_);
    if (!waited_.WaitOrEnd(limit)) {
      KillGroup();
      waited_.Wait();
    }
    cancel();
    Fail(kErrEOF);
  });
  return Error();
}

}  // namespace pluvo::agentpi
