// The file side of the process logger: one JSON object per line with "time" (local time,
// RFC 3339 with milliseconds and the numeric offset), "level", "msg", then the attributes
// in order, groups as nested objects. Attributes attached with WithAttrs are encoded once,
// when attached, so each record only encodes its own attributes.
//
//   auto handler = NewJSONFileHandler(
//       [writer](std::string_view line) { return writer->Write(line).error(); }, log::kInfo);
//   log::Logger(handler).Info("server started", {{"port", 8080}});
//   // {"time":"2026-12-21T20:42:13.123+08:00","level":"INFO","msg":"server started","port":8080}
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/log.h"

namespace pluvo::platform::logging {

// Receives one whole line, line break included, in a single call.
using LineWriter = std::function<Error(std::string_view line)>;

// The writer of a handler and of every handler derived from it: its lock keeps whole lines
// apart, unless the writer is concurrent (it does that itself).
struct SharedLineWriter {
  std::mutex mu;
  LineWriter write;
  bool concurrent = false;

  Error Write(std::string_view line) {
    if (concurrent) return write(line);
    std::lock_guard lock(mu);
    return write(line);
  }
};

// Records below min_level are not enabled. The handler and every handler derived from it
// share one lock around write, so lines never interleave, unless concurrent_writer says
// that write keeps whole lines apart itself (a queue) and may be called from any thread.
std::shared_ptr<log::Handler> NewJSONFileHandler(LineWriter write, int min_level,
                                                 bool concurrent_writer = false);

// The JSON text of one line for the record, as the handler above writes it (tests and
// benchmarks use it to look at the bytes without a file).
std::string EncodeJSONRecord(const log::Record& record);

}  // namespace pluvo::platform::logging
