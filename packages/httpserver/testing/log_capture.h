// LogCapture: sends the process logger's records to memory for the life of one test and
// restores the previous logger afterwards.
//
//   LogCapture logs;
//   ... run a request ...
//   std::optional<log::Record> r = logs.Find("http request");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/log.h"

namespace pluvo::httpserver::testing {

class LogCapture {
 public:
  LogCapture() : previous_(log::Default()) { log::SetDefault(log::Logger(memory_)); }
  ~LogCapture() { log::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::optional<log::Record> Find(std::string_view message) const { return memory_->Find(message); }
  std::vector<log::Record> All(std::string_view message) const {
    std::vector<log::Record> out;
    for (log::Record& r : memory_->Records()) {
      if (r.message == message) out.push_back(std::move(r));
    }
    return out;
  }
  static std::string Attr(const log::Record& record, std::string_view key) {
    return log::MemoryHandler::AttrText(record, key);
  }
  static bool Has(const log::Record& record, std::string_view key) {
    for (const log::Attr& attr : record.attrs) {
      if (attr.key == key) return true;
    }
    return false;
  }
  static std::vector<std::string> Keys(const log::Record& record) {
    std::vector<std::string> keys;
    for (const log::Attr& attr : record.attrs) keys.push_back(attr.key);
    return keys;
  }

 private:
  std::shared_ptr<log::MemoryHandler> memory_ = std::make_shared<log::MemoryHandler>();
  log::Logger previous_;
};

}  // namespace pluvo::httpserver::testing
