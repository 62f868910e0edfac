/*
 * Passes each record to the handlers in list order and derives a new tee by deriving every one of
 * them, leaving the original list untouched.
 */
#include "services/server/internal/platform/logging/tee_handler.h"

namespace pluvo::platform::logging {

bool TeeHandler::Enabled(int level) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

Error TeeHandler::Handle(const log::Record& record) {
  Error first;
  for (const auto& h : handlers_) {
    // The tee counts as enabled when a single handler is, so each one's own level must be tested
    // again here.
    if (!h->Enabled(record.level)) continue;
    Error err = h->Handle(record);
    // Later failures are dropped, but the loop goes on.
    if (err && !first) first = err;
  }
  return first;
}

std::shared_ptr<log::Handler> TeeHandler::WithAttrs(const log::Attrs& attrs) {
  std::vector<std::shared_ptr<log::Handler>> next;
  next.reserve(handlers_.size());
  for (const auto& h : handlers_) next.push_back(h->WithAttrs(attrs));
  return std::make_shared<TeeHandler>(std::move(next));
}

std::shared_ptr<log::Handler> TeeHandler::WithGroup(std::string_view name) {
  std::vector<std::shared_ptr<log::Handler>> next;
  next.reserve(handlers_.size());
  for (const auto& h : handlers_) next.push_back(h->WithGroup(name));
  return std::make_shared<TeeHandler>(std::move(next));
}

}  // namespace pluvo::platform::logging
