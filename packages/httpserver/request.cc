/*
 * Moves one request's body from its BodySource to the handler, whole through Body() or in pieces
 * through StreamBody and ReceiveBody, and keeps the request's other data beside it. The source is
 * read once: body_state_ then leaves kUnread, and body_error_ repeats a failure to later callers.
 * A whole body stays in body_ while body_kept_ is set, and body_held_ records what DropBody must
 * give back to the budget. For a deferred body, ReceiveBody stores the writer and the done
 * callback, and EndDeferredBody runs that callback after the handler returned, so the Request and
 * the writer must live until then.
 */
#include "packages/httpserver/request.h"

#include <algorithm>

#include "packages/base/format.h"
#include "packages/httpserver/body_budget.h"

namespace pluvo::httpserver {

const Error& ErrBodyTooLarge() {
  static const Error err = Sentinel("http: request body too large", ErrorKind::kInvalidInput);
  return err;
}

const Error& ErrBodyRead() {
  static const Error err = Sentinel("http: reading request body failed", ErrorKind::kInvalidInput);
  return err;
}

const Error& ErrBodyBudget() {
  static const Error err =
      Sentinel("http: request bodies held in memory are over the server's budget; try again later",
               ErrorKind::kUnavailable);
  return err;
}

const Error& ErrBodyStopped() {
  static const Error err = Sentinel(
      "http: the server's stop ended the request body before it arrived", ErrorKind::kUnavailable);
  return err;
}

Request::Request(internal::RequestInit init)
    : method_(std::move(init.method)),
      path_(std::move(init.path)),
      target_(std::move(init.target)),
      proto_(std::move(init.proto)),
      headers_(std::move(init.headers)),
      query_(std::move(init.query)),
      remote_addr_(std::move(init.remote_addr)),
      remote_port_(init.remote_port),
      context_(std::move(init.context)),
      server_stopping_(init.server_stopping),
      content_length_(init.content_length),
      body_limit_(init.body_limit),
      body_source_(init.body),
      body_budget_(init.body_budget) {
  // Without a source the declared length is dropped, so HasBody() is false and the body methods
  // return before they would call through a null pointer.
  if (body_source_ == nullptr) content_length_ = 0;
}

Request::~Request() { DropBody(); }

// Splits at the first "?" only: "/a?b=c?d" gives "b=c?d", and "/a?" gives the empty text just as
// "/a" does.
std::string Request::RawQuery() const {
  size_t mark = target_.find('?');
  return mark == std::string::npos ? std::string() : target_.substr(mark + 1);
}

std::string Request::Query(std::string_view name) const {
  return FindQuery(name).value_or(std::string());
}

std::optional<std::string> Request::FindQuery(std::string_view name) const {
  for (const auto& [key, value] : query_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

bool Request::HasQuery(std::string_view name) const {
  for (const auto& entry : query_) {
    if (entry.first == name) return true;
  }
  return false;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : query_) {
    if (key == name) values.push_back(value);
  }
  return values;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return std::string();
}

bool Request::HasParam(std::string_view name) const {
  for (const auto& entry : params_) {
    if (entry.first == name) return true;
  }
  return false;
}

void Request::Set(std::string_view key, std::any value) {
  for (auto& entry : values_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  // The few values the middleware chain sets, with room taken once.
  constexpr size_t kUsualValues = 4;
  if (values_.capacity() == 0) values_.reserve(kUsualValues);
  values_.emplace_back(std::string(key), std::move(value));
}

// The pointer leads into values_: a later Set of the same key changes what it shows, and one of a
// new key may move the entries and leave it dangling.
const std::any* Request::Value(std::string_view key) const {
  for (const auto& entry : values_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

void Request::AddError(Error err) {
  // An empty Error is skipped, so a caller may pass on a result without testing it first.
  if (err) errors_.push_back(std::move(err));
}

void Request::SetRoute(std::string pattern,
                       std::vector<std::pair<std::string, std::string>> params) {
  route_pattern_ = std::move(pattern);
  params_ = std::move(params);
}

Result<std::string_view> Request::Body() {
  if (!HasBody()) return std::string_view();
  if (!body_kept_) {
    // Reached when the body was streamed or failed before: a failure is repeated, while a body
    // streamed to its end gives "already read".
    if (body_state_ != BodyState::kUnread) {
      return body_error_ ? body_error_ : Errorf("http: request body already read");
    }
    Error err = ReadBody(nullptr);
    if (err) {
      DropBody();
      return err;
    }
    body_kept_ = true;
  }
  // A body gathered before the handler lowered the limit must still fit the new one.
  if (body_.size() > body_limit_) {
    DropBody();
    body_kept_ = false;
    // The state is now kBroken, so later calls get this error again even if the limit is raised.
    return FailBody(ErrBodyTooLarge());
  }
  return std::string_view(body_);
}

Error Request::StreamBody(const std::function<Error(std::string_view chunk)>& receive) {
  if (body_kept_) return ReplayBody(receive);
  return ReadBody(&receive);
}

Error Request::ReplayBody(const std::function<Error(std::string_view chunk)>& receive) {
  if (body_.size() > body_limit_) return ErrBodyTooLarge();
  constexpr size_t kPiece = 256 * 1024;
  std::string_view rest(body_);
  while (!rest.empty()) {
    const size_t n = std::min(rest.size(), kPiece);
    if (Error err = receive(rest.substr(0, n))) return err;
    rest.remove_prefix(n);
  }
  return Error();
}

Error Request::ReadBody(const std::function<Error(std::string_view chunk)>* receive) {
  if (!HasBody()) return Error();
  if (body_state_ != BodyState::kUnread || body_source_ == nullptr) {
    return body_error_ ? body_error_ : Errorf("http: request body already read");
  }
  // The sign is tested before the cast: an unknown length of -1 would turn into a huge unsigned
  // number and refuse every chunked body.
  if (content_length_ > 0 && static_cast<uint64_t>(content_length_) > body_limit_) {
    // The declared length already says no: nothing is read, the connection closes.
    return FailBody(ErrBodyTooLarge());
  }
  size_t total = 0;
  if (receive == nullptr) {
    // What the connection read ahead becomes the start of the kept body, counted once.
    // The rest is counted as it arrives, never as declared: a client that declares much
    // and sends little holds no more of the budget than it sent.
    body_ = body_source_->TakeBuffered();
    total = body_.size();
    // Assigned without Take, because the source hands over its share of the budget with these
    // bytes; taking it here would count them twice.
    if (body_budget_ != nullptr) body_held_ = total;
    if (total > body_limit_) return FailBody(ErrBodyTooLarge());
  }
  Error stopped;
  bool complete = body_source_->Read([&](const char* data, size_t size) {
    total += size;
    // A body of exactly body_limit_ bytes passes; the first byte beyond it ends the read.
    if (total > body_limit_) {
      stopped = ErrBodyTooLarge();
      return false;
    }
    if (receive != nullptr) {
      stopped = (*receive)(std::string_view(data, size));
      return !stopped;
    }
    // The budget is asked before the append, so body_ never grows by bytes that were not granted.
    if (!HoldBody(size)) {
      stopped = ErrBodyBudget();
      return false;
    }
    body_.append(data, size);
    return true;
  });
  // Checked before complete: a callback that returned false also makes Read give false, and its
  // own reason would be lost as ErrBodyRead.
  if (stopped) return FailBody(stopped);
  if (!complete) return FailBody(body_source_->Stopped() ? ErrBodyStopped() : ErrBodyRead());
  body_state_ = BodyState::kDone;
  return Error();
}

void Request::ReceiveBody(ResponseWriter& w, BodyPieceFunc receive, BodyDoneFunc done) {
  if (!HasBody()) return done(Error(), *this, w);
  if (body_kept_) return done(ReplayBody(receive), *this, w);
  if (body_state_ != BodyState::kUnread || body_source_ == nullptr) {
    return done(body_error_ ? body_error_ : Errorf("http: request body already read"), *this, w);
  }
  if (content_length_ > 0 && static_cast<uint64_t>(content_length_) > body_limit_) {
    return done(FailBody(ErrBodyTooLarge()), *this, w);
  }
  // Runs once per piece after this method has returned, so the running total lives in a member and
  // receive is copied, which also leaves it usable for StreamBody below.
  auto limited = [this, receive](std::string_view piece) -> Error {
    deferred_total_ += piece.size();
    if (deferred_total_ > body_limit_) return ErrBodyTooLarge();
    return receive(piece);
  };
  if (body_source_->Defer(limited)) {
    deferred_writer_ = &w;
    // Moved only once the source has accepted, since the fallback below still needs done.
    deferred_done_ = std::move(done);
    w.Defer();
    return;
  }
  Error err = StreamBody(receive);
  done(err, *this, w);
}

void Request::ReceiveWholeBody(ResponseWriter& w, BodyDoneFunc done) {
  // A body that is here whole, or that cannot arrive later, is read by Body() itself.
  if (!CanDeferBody()) return done(Error(), *this, w);
  ReceiveBody(
      w,
      [this](std::string_view piece) -> Error {
        if (!HoldBody(piece.size())) return ErrBodyBudget();
        body_.append(piece);
        return Error();
      },
      [done = std::move(done)](const Error& err, Request& req, ResponseWriter& w) {
        if (err) {
          req.DropBody();
        } else {
          // Set before done runs, so that Body() inside it returns the gathered bytes instead of
          // reporting the body as already read.
          req.body_kept_ = true;
        }
        done(err, req, w);
      });
}

bool Request::CanDeferBody() const {
  return HasBody() && body_state_ == BodyState::kUnread && !body_kept_ && body_source_ != nullptr &&
         body_source_->CanDefer();
}

void Request::EndDeferredBody(const Error& err) {
  // A second call, or one for a body that was not deferred, finds no callback and changes nothing.
  if (!deferred_done_) return;
  if (err) {
    body_state_ = BodyState::kBroken;
    body_error_ = err;
  } else {
    body_state_ = BodyState::kDone;
  }
  // Taken out of the member before it runs, and the member cleared explicitly because a moved-from
  // std::function has no specified content.
  BodyDoneFunc done = std::move(deferred_done_);
  deferred_done_ = nullptr;
  done(body_error_, *this, *deferred_writer_);
}

Error Request::FailBody(const Error& err) {
  body_state_ = BodyState::kBroken;
  body_error_ = err;
  return body_error_;
}

bool Request::HoldBody(size_t n) {
  if (body_budget_ == nullptr) return true;
  if (!body_budget_->Take(n)) return false;
  body_held_ += n;
  return true;
}

void Request::DropBody() {
  // Swapping with an empty string frees the memory, where clear() would keep the capacity although
  // the budget is told the bytes are gone.
  std::string().swap(body_);
  if (body_budget_ != nullptr) body_budget_->Give(body_held_);
  body_held_ = 0;
}

}  // namespace pluvo::httpserver
