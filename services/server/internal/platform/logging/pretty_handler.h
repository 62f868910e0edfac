// The console side of the process logger: one compact line per record meant for people,
// optionally coloured with ANSI sequences.
//
// A general record reads "14:03:07.045  INFO   project created", followed by one indented
// "key=value" line per attribute in key order. A request record (it has "method", "path"
// and a non-empty "status") reads as one aligned line of time, level, status, method,
// path, duration and client address, followed by indented detail lines for the error, the
// routing framework's errors, the request id of a failed request and an unusual message.
//
//   auto console = std::make_shared<PrettyHandler>(StderrLineWriter(), log::kInfo,
//                                                  /*color=*/true);
//   log::Logger(console).Info("http request", {{"method", "GET"}, {"path", "/api/v1/x"},
//                                              {"status", 200}, {"duration_ms", 3}});
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/log.h"
#include "services/server/internal/platform/logging/json_file_handler.h"

namespace pluvo::platform::logging {

// The request log's attribute holding the errors the routing framework collected for a
// request; the console shows it as a detail line of the request line.
inline constexpr std::string_view kHandlerErrorsKey = "handler_errors";

// Writes a line to standard error (the line carries its own line break).
LineWriter StderrLineWriter();

class PrettyHandler : public log::Handler {
 public:
  // An empty writer means standard error. Handlers derived from this one share a lock
  // around the writer unless concurrent_writer says it keeps whole lines apart itself.
  PrettyHandler(LineWriter writer, int min_level, bool color, bool concurrent_writer = false);

  bool Enabled(int level) const override { return level >= level_; }
  Error Handle(const log::Record& record) override;
  std::shared_ptr<log::Handler> WithAttrs(const log::Attrs& attrs) override;
  std::shared_ptr<log::Handler> WithGroup(std::string_view name) override;

  // The text of the record without the final line break.
  std::string Format(const log::Record& record) const;
  // Appends that text to line.
  void FormatInto(std::string& line, const log::Record& record) const;

 private:
  std::shared_ptr<SharedLineWriter> sink_;
  int level_;
  bool color_;
  log::Attrs attrs_;  // attached in advance; shown under the current group path
  std::string group_;
};

}  // namespace pluvo::platform::logging
