/*
 * Drives a tee over two recording handlers that append to one shared list, so the list shows both
 * who received a record and in which order. The tests cover level filtering, carrying on after a
 * failure, and derivation.
 */
#include "services/server/internal/platform/logging/tee_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::platform::logging {
namespace {

// Records what reaches it and fails when told to.
class Probe : public log::Handler {
 public:
  // The list is borrowed and must outlive the probe and whatever is derived from it.
  Probe(std::string name, int level, std::vector<std::string>* seen, Error fail = Error())
      : name_(std::move(name)), level_(level), seen_(seen), fail_(std::move(fail)) {}
  bool Enabled(int level) const override { return level >= level_; }
  Error Handle(const log::Record& r) override {
    std::string entry = name_ + ":" + r.message;
    for (const auto& a : r.attrs) entry += " " + a.key;
    seen_->push_back(entry);
    return fail_;
  }
  std::shared_ptr<log::Handler> WithAttrs(const log::Attrs& attrs) override {
    // The derivation is written into the name, where later entries reveal it. front() needs at
    // least one attribute.
    return std::make_shared<Probe>(name_ + "+" + attrs.front().key, level_, seen_, fail_);
  }
  std::shared_ptr<log::Handler> WithGroup(std::string_view name) override {
    return std::make_shared<Probe>(name_ + "/" + std::string(name), level_, seen_, fail_);
  }

 private:
  std::string name_;
  int level_;
  std::vector<std::string>* seen_;
  Error fail_;
};

log::Record Rec(int level, std::string msg) { return log::Record{Time::Now(), level, msg, {}}; }

TEST(TeeHandlerTest, OffersRecordsInOrderToEnabledHandlers) {
  std::vector<std::string> seen;
  // The differing levels separate the two: an info record reaches only "console", an error record
  // both.
  TeeHandler tee({std::make_shared<Probe>("console", log::kInfo, &seen),
                  std::make_shared<Probe>("file", log::kWarn, &seen)});
  EXPECT_FALSE(tee.Enabled(log::kDebug));
  EXPECT_TRUE(tee.Enabled(log::kInfo));
  PLUVO_EXPECT_OK(tee.Handle(Rec(log::kInfo, "a")));
  PLUVO_EXPECT_OK(tee.Handle(Rec(log::kError, "b")));
  EXPECT_EQ(seen, (std::vector<std::string>{"console:a", "console:b", "file:b"}));
}

TEST(TeeHandlerTest, AFailingConsoleDoesNotCostTheFileItsRecord) {
  std::vector<std::string> seen;
  Error broken("write /dev/stderr: broken pipe");
  // Both handlers fail with different errors, so the result shows which one the tee keeps.
  TeeHandler tee({std::make_shared<Probe>("console", log::kDebug, &seen, broken),
                  std::make_shared<Probe>("file", log::kDebug, &seen, Error("disk full"))});
  Error err = tee.Handle(Rec(log::kInfo, "a"));
  // The console comes first in the list, so its error is returned and "disk full" is not.
  EXPECT_TRUE(Is(err, broken));
  EXPECT_EQ(seen, (std::vector<std::string>{"console:a", "file:a"}));
}

TEST(TeeHandlerTest, DerivesEveryHandler) {
  std::vector<std::string> seen;
  TeeHandler tee({std::make_shared<Probe>("c", log::kDebug, &seen),
                  std::make_shared<Probe>("f", log::kDebug, &seen)});
  auto derived = tee.WithGroup("g")->WithAttrs({{"k", 1}});
  PLUVO_EXPECT_OK(derived->Handle(Rec(log::kInfo, "m")));
  // "/g" before "+k" shows that both steps reached each handler in the order they were called.
  EXPECT_EQ(seen, (std::vector<std::string>{"c/g+k:m", "f/g+k:m"}));
}

}  // namespace
}  // namespace pluvo::platform::logging
