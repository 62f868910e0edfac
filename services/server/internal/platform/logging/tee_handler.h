// Offers every record to several handlers in order; the process logger tees the console
// handler and the JSON file handler.
//
//   auto tee = std::make_shared<TeeHandler>(
//       std::vector<std::shared_ptr<log::Handler>>{console, file});
//   log::SetDefault(log::Logger(tee));
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "packages/base/log.h"

namespace pluvo::platform::logging {

class TeeHandler : public log::Handler {
 public:
  explicit TeeHandler(std::vector<std::shared_ptr<log::Handler>> handlers)
      : handlers_(std::move(handlers)) {}

  // True when any handler is enabled for the level.
  bool Enabled(int level) const override;
  // Every enabled handler gets the record, even after an earlier one failed (a console
  // that went away must not cost the log file its records); the first failure is the
  // result.
  Error Handle(const log::Record& record) override;
  std::shared_ptr<log::Handler> WithAttrs(const log::Attrs& attrs) override;
  std::shared_ptr<log::Handler> WithGroup(std::string_view name) override;

  const std::vector<std::shared_ptr<log::Handler>>& handlers() const { return handlers_; }

 private:
  std::vector<std::shared_ptr<log::Handler>> handlers_;
};

}  // namespace pluvo::platform::logging
