// The execution payload checks and conversions of the steps to 11 and 12.
#include "services/server/internal/repository/migrations/queue_header.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::repository::migrations {
namespace {

using nlohmann::json;

// Long enough for the 64-character rules. It can stand as request hash in executions that are not
// queued, since their hash is not compared with a request.
const std::string kHashF64(64, 'f');
// Queued() hashes this text and embeds the same bytes in the pending text; the empty Options
// object passes the rule that options must be empty.
const std::string kRequest = R"({"RouteID":"dmx.gpt-image-2","Prompt":"a cat","Options":{}})";

// One stored execution: its payload, cold texts and digest.
struct Execution {
  // Handed to the conversion separately from the payload's "id" member, so a case that needs a
  // matching pair has to change both.
  std::string id = "exec-1";
  nlohmann::ordered_json payload;  // members in the order written
  std::string result;
  std::string pending;
  std::string digest;

  // Must run again after a change to result or pending, or the case is refused for its digest
  // before the intended rule is reached. Payload changes need no new seal.
  void Seal() {
    std::string data = result;
    data.push_back('\0');
    data += pending;
    digest = crypto::Sha256Hex(data);
  }
  Result<std::string> V11() const {
    return UpgradeQueueHeaderV11(id, payload.dump(), digest, result, pending);
  }
};

// A baseline that passes the format 2 check. The default route is one whose queue the step to 11
// rewrites, and the stored limit of 2 makes the change to 0 visible. "extra" is a member no struct
// names, with its inner names out of order, to show that such data is carried over.
Execution Completed(const std::string& plugin = "jimeng",
                    const std::string& route = "jimeng.seedance-2.0-vip",
                    const std::string& target = "t9") {
  Execution e;
  e.payload = {{"version", 2},
               {"id", e.id},
               {"revision", 4},
               {"status", "completed"},
               {"queueOrder", 7},
               {"attemptId", "att"},
               {"requestHash", kHashF64},
               {"ref",
                {{"provider", plugin},
                 {"pluginId", plugin},
                 {"routeId", route},
                 {"targetId", target},
                 {"stateVersion", 2}}},
               {"queue", {{"pluginId", plugin}, {"targetId", target}, {"limit", 2}}},
               {"slotHeld", false},
               {"extra", {{"z", 1}, {"a", 2}}}};
  e.result = R"({"assets":[]})";
  e.Seal();
  return e;
}

// Turns the completed baseline into a valid waiting one: no target, no result, a pending text, and
// a request hash that matches the request. It seals again because Completed() sealed a different
// result.
Execution Queued() {
  Execution e = Completed("dmx", "dmx.gpt-image-2", "");
  e.payload["status"] = "queued";
  e.payload["requestHash"] = crypto::Sha256Hex(kRequest);
  e.payload["queue"] = {{"pluginId", "dmx"}, {"limit", 3}};
  e.result = "";
  // Joined as text so that the embedded request keeps the bytes that were hashed. A json tree with
  // sorted names would put Options before RouteID and change the hash.
  e.pending = R"({"fingerprint":")" + kHashF64 + R"(","request":)" + kRequest + "}";
  e.Seal();
  return e;
}

// Each case changes the completed baseline in a way the check allows, and all other members must
// come through unchanged. The queue is left out of that comparison because this route's queue is
// rewritten.
TEST(UpgradeQueueHeaderV11Test, ValidExecutionsMoveToFormatThree) {
  struct Case {
    std::string name;
    std::function<void(Execution&)> change;
  };
  const std::vector<Case> cases = {
      {"completed", [](Execution&) {}},
      {"failed", [](Execution& e) { e.payload["status"] = "failed"; }},
      {"canceled holding a slot",
       [](Execution& e) {
         // Canceled has no slot rule, so holding one is accepted as long as remoteSettled is
         // absent.
         e.payload["status"] = "canceled";
         e.payload["slotHeld"] = true;
       }},
      {"unknown", [](Execution& e) { e.payload["status"] = "unknown"; }},
      {"submitting",
       [](Execution& e) {
         e.payload["status"] = "submitting";
         e.payload["slotHeld"] = true;
       }},
      {"running",
       [](Execution& e) {
         e.payload["status"] = "running";
         e.payload["slotHeld"] = true;
         e.payload["ref"]["providerTaskId"] = "remote-1";
       }},
      {"settled by the operator", [](Execution& e) { e.payload["remoteSettled"] = "operator"; }},
      {"queue without target", [](Execution& e) { e.payload["queue"].erase("targetId"); }},
      {"empty result",
       [](Execution& e) {
         // An empty result skips the JSON check, but the digest still has to match it, hence the
         // new seal.
         e.result = "";
         e.Seal();
       }},
      {"member names in another case",
       [](Execution& e) {
         // The decoder accepts the name in another case, and the output must keep the spelling
         // "RequestHash" because expected is built from the changed payload.
         e.payload["RequestHash"] = e.payload["requestHash"];
         e.payload.erase("requestHash");
       }},
  };
  for (const Case& c : cases) {
    Execution e = Completed();
    c.change(e);
    auto out = e.V11();
    PLUVO_ASSERT_OK(out) << c.name << ": " << out.error().Message();
    json converted = json::parse(*out);
    EXPECT_EQ(converted["version"], 3) << c.name;
    // Parsing into the sorted json type makes the comparison independent of member order.
    json expected = json::parse(e.payload.dump());
    expected["version"] = 3;
    expected.erase("queue");
    converted.erase("queue");
    EXPECT_EQ(converted, expected) << c.name;
  }
  auto queued = Queued().V11();
  PLUVO_ASSERT_OK(queued);
  // This route is not one of the two that the step to 11 rewrites, so its queue comes back without
  // a routeId and with its limit of 3.
  EXPECT_EQ(json::parse(*queued)["queue"], json::parse(R"({"pluginId":"dmx","limit":3})"));
}

// Compares the exact text. Only the top level is sorted: "extra" keeps z before a, and ref and the
// untouched queue keep their stored order.
TEST(UpgradeQueueHeaderV11Test, WritesMembersInNameOrderKeepingTheirValues) {
  Execution e = Completed("openai", "official.gpt-image-2", "");
  e.payload["queue"] = {{"pluginId", "openai"}, {"limit", 2}};
  auto out = e.V11();
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(*out, R"({"attemptId":"att","extra":{"z":1,"a":2},"id":"exec-1","queue":)"
                  R"({"pluginId":"openai","limit":2},"queueOrder":7,"ref":{"provider":"openai",)"
                  R"("pluginId":"openai","routeId":"official.gpt-image-2","targetId":"",)"
                  R"("stateVersion":2},"requestHash":")" +
                      kHashF64 +
                      R"(","revision":4,"slotHeld":false,"status":"completed",)"
                      R"("version":3})");
}

// The stored limit is 2 in each case. The vip route ends at 0 and the plain one at 1, each with
// its routeId added; the third route is not rewritten and keeps 2. The empty target of the second
// case stays an empty string.
TEST(UpgradeQueueHeaderV11Test, ConfirmedJimengRoutesGetARouteQueue) {
  struct Case {
    std::string route;
    std::string target;
    std::string queue;
  };
  const std::vector<Case> cases = {
      {"jimeng.seedance-2.0-vip", "t9",
       R"({"limit":0,"pluginId":"jimeng","routeId":"jimeng.seedance-2.0-vip","targetId":"t9"})"},
      {"jimeng.seedance-2.0", "",
       R"({"limit":1,"pluginId":"jimeng","routeId":"jimeng.seedance-2.0","targetId":""})"},
      {"jimeng.seedream-5.0", "t9", R"({"pluginId":"jimeng","targetId":"t9","limit":2})"},
  };
  for (const Case& c : cases) {
    Execution e = Completed("jimeng", c.route, c.target);
    auto out = e.V11();
    PLUVO_ASSERT_OK(out) << c.route << ": " << out.error().Message();
    EXPECT_EQ(json::parse(*out)["queue"], json::parse(c.queue)) << c.route;
  }
}

// Each case starts from an execution that passes, so the refusal comes from the change made. Cases
// that alter the result or pending text to test a later rule seal again to get past the digest.
TEST(UpgradeQueueHeaderV11Test, RefusesCorruptExecutions) {
  struct Case {
    std::string name;
    std::function<void(Execution&)> change;
    // Selects Queued() as the baseline instead of Completed().
    bool queued = false;
  };
  const std::vector<Case> cases = {
      {"running without provider task",
       [](Execution& e) {
         e.payload["status"] = "running";
         e.payload["slotHeld"] = true;
       }},
      {"submitting without slot", [](Execution& e) { e.payload["status"] = "submitting"; }},
      {"completed holding a slot", [](Execution& e) { e.payload["slotHeld"] = true; }},
      {"completed with a pending text",
       [](Execution& e) {
         // Sealed, so the refusal comes from the rule that only a queued execution may have a
         // pending text.
         e.pending = "{}";
         e.Seal();
       }},
      {"result changed after sealing", [](Execution& e) { e.result = R"({"assets":[1]})"; }},
      {"result not JSON",
       [](Execution& e) {
         e.result = "{";
         e.Seal();
       }},
      {"version 3", [](Execution& e) { e.payload["version"] = 3; }},
      {"another id", [](Execution& e) { e.payload["id"] = "exec-2"; }},
      {"id with a slash",
       [](Execution& e) {
         // Both ids change together; otherwise the mismatch would be refused and the slash never
         // tested.
         e.id = "exec/1";
         e.payload["id"] = e.id;
       }},
      {"id of 81 bytes",
       [](Execution& e) {
         // One byte above the limit of 80.
         e.id = std::string(81, 'x');
         e.payload["id"] = e.id;
       }},
      {"revision 0", [](Execution& e) { e.payload["revision"] = 0; }},
      {"negative queue order", [](Execution& e) { e.payload["queueOrder"] = -1; }},
      {"no attempt", [](Execution& e) { e.payload["attemptId"] = ""; }},
      {"short request hash", [](Execution& e) { e.payload["requestHash"] = std::string(63, 'f'); }},
      {"state version 0", [](Execution& e) { e.payload["ref"]["stateVersion"] = 0; }},
      {"no route", [](Execution& e) { e.payload["ref"]["routeId"] = ""; }},
      {"no plug-in", [](Execution& e) { e.payload["ref"].erase("pluginId"); }},
      {"queue with a route", [](Execution& e) { e.payload["queue"]["routeId"] = "r"; }},
      {"queue of another plug-in", [](Execution& e) { e.payload["queue"]["pluginId"] = "x"; }},
      {"queue of another target", [](Execution& e) { e.payload["queue"]["targetId"] = "t1"; }},
      {"limit 129", [](Execution& e) { e.payload["queue"]["limit"] = 129; }},
      {"no queue", [](Execution& e) { e.payload.erase("queue"); }},
      {"unknown status", [](Execution& e) { e.payload["status"] = "paused"; }},
      {"settled holding a slot",
       [](Execution& e) {
         // Canceled with a slot passes on its own, so it is the combination with remoteSettled
         // that is refused here.
         e.payload["status"] = "canceled";
         e.payload["slotHeld"] = true;
         e.payload["remoteSettled"] = "observed";
       }},
      {"settled another way", [](Execution& e) { e.payload["remoteSettled"] = "guess"; }},
      {"revision of the wrong type", [](Execution& e) { e.payload["revision"] = "4"; }},
      {"queued holding a slot", [](Execution& e) { e.payload["slotHeld"] = true; }, true},
      {"queued with a provider task",
       [](Execution& e) { e.payload["ref"]["providerTaskId"] = "remote"; }, true},
      {"queued request of another hash", [](Execution& e) { e.payload["requestHash"] = kHashF64; },
       true},
      {"queued request with resolved params",
       [](Execution& e) {
         // The hash, pending text and seal are all made anew for this request, which leaves
         // ParamsResolved as the only broken rule. The next two cases do the same for options and
         // route.
         std::string request = R"({"RouteID":"dmx.gpt-image-2","ParamsResolved":true})";
         e.payload["requestHash"] = crypto::Sha256Hex(request);
         e.pending = R"({"fingerprint":")" + kHashF64 + R"(","request":)" + request + "}";
         e.Seal();
       },
       true},
      {"queued request with options",
       [](Execution& e) {
         std::string request = R"({"RouteID":"dmx.gpt-image-2","Options":{"n":2}})";
         e.payload["requestHash"] = crypto::Sha256Hex(request);
         e.pending = R"({"fingerprint":")" + kHashF64 + R"(","request":)" + request + "}";
         e.Seal();
       },
       true},
      {"queued request of another route",
       [](Execution& e) {
         std::string request = R"({"RouteID":"dmx.seedream-5-lite"})";
         e.payload["requestHash"] = crypto::Sha256Hex(request);
         e.pending = R"({"fingerprint":")" + kHashF64 + R"(","request":)" + request + "}";
         e.Seal();
       },
       true},
      {"queued with a short fingerprint",
       [](Execution& e) {
         e.pending = R"({"fingerprint":"x","request":)" + kRequest + "}";
         e.Seal();
       },
       true},
      {"queued without pending text",
       [](Execution& e) {
         // The digest matches the empty text, so the refusal comes from decoding it as a
         // submission.
         e.pending = "";
         e.Seal();
       },
       true},
      {"queued request above 8 MiB",
       [](Execution& e) {
         // The prompt alone fills the 8,388,608 bytes allowed, so the text around it takes the
         // request over. The total stays far below the 256 MiB limit, which therefore is not what
         // refuses it.
         std::string request = R"({"RouteID":"dmx.gpt-image-2","Prompt":")" +
                               std::string(8 * 1024 * 1024, 'p') + R"("})";
         e.payload["requestHash"] = crypto::Sha256Hex(request);
         e.pending = R"({"fingerprint":")" + kHashF64 + R"(","request":)" + request + "}";
         e.Seal();
       },
       true},
  };
  for (const Case& c : cases) {
    Execution e = c.queued ? Queued() : Completed();
    c.change(e);
    auto out = e.V11();
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().Message(), "unsupported or corrupt v2 execution; original data preserved")
        << c.name;
  }
}

class UpgradeQueueHeaderV12Test : public ::testing::Test {
 protected:
  // Loads the embedded rule file for each test, so these tests run against the real frozen list.
  void SetUp() override {
    auto rules = ModelQueueRulesV12();
    PLUVO_ASSERT_OK(rules);
    rules_ = *rules;
  }
  // The execution after the step to 11.
  static Execution Upgraded(Execution e) {
    // Result, pending text and digest are carried over as they are, which keeps the digest valid
    // for the next step. A fatal assertion cannot be used in a function that returns a value, so a
    // failure is recorded and "{}" is parsed instead.
    auto out = e.V11();
    PLUVO_EXPECT_OK(out);
    e.payload = nlohmann::ordered_json::parse(out.value_or("{}"));
    return e;
  }
  // Takes the payload as text so that a test can choose its spacing and compare bytes.
  Result<std::string> V12(const Execution& e, const std::string& payload) const {
    return UpgradeQueueHeaderV12(e.id, payload, e.digest, e.result, e.pending, rules_);
  }
  ModelQueueRulesByRoute rules_;
};

TEST_F(UpgradeQueueHeaderV12Test, TheRuleFileHoldsTheFrozenRoutes) {
  EXPECT_EQ(rules_.size(), 53u);
  for (const auto& [key, rule] : rules_) {
    // The vip route is the one rule that sets a limit; every other rule keeps the stored one.
    const bool vip = key.first == "jimeng" && key.second == "jimeng.seedance-2.0-vip";
    EXPECT_EQ(rule.preserve_limit, !vip) << key.second;
  }
  EXPECT_EQ(rules_.at({"jimeng", "jimeng.seedance-2.0-vip"}).limit, 0);
  EXPECT_EQ(rules_.at({"aliyun", "official.zentrabolk-1.1"}).limit, 5);
  EXPECT_EQ(rules_.at({"quorvel", "quorvel.zentrabolk-1.1"}).limit, 2);
}

TEST_F(UpgradeQueueHeaderV12Test, ListedRoutesGetARouteQueue) {
  // The saved limit is kept...
  Execution dmx = Upgraded(Queued());
  auto out = V12(dmx, dmx.payload.dump());
  PLUVO_ASSERT_OK(out);
  json payload = json::parse(*out);
  EXPECT_EQ(payload["queue"],
            json::parse(R"({"limit":3,"pluginId":"dmx","routeId":"dmx.gpt-image-2"})"));
  EXPECT_EQ(payload["version"], 3);
  // ...except on the one route whose rule sets it.
  Execution vip = Completed();
  // Only the version is set by hand. The real step to 11 would already have given this queue its
  // route, and the step to 12 would then return it unchanged instead of applying the rule that
  // turns 2 into 0.
  vip.payload["version"] = 3;
  auto vip_out = V12(vip, vip.payload.dump());
  PLUVO_ASSERT_OK(vip_out);
  EXPECT_EQ(json::parse(*vip_out)["queue"],
            json::parse(R"({"limit":0,"pluginId":"jimeng","routeId":"jimeng.seedance-2.0-vip",)"
                        R"("targetId":"t9"})"));
}

TEST_F(UpgradeQueueHeaderV12Test, LeavesOtherExecutionsByteForByte) {
  Execution unlisted = Upgraded(Completed("jimeng", "jimeng.unlisted", "t9"));
  // Indented output differs from the compact text of a rebuilt payload, so a needless rewrite
  // would show.
  const std::string spaced = unlisted.payload.dump(1);
  auto out = V12(unlisted, spaced);
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(*out, spaced);
  Execution routed = Upgraded(Completed());  // the step to 11 gave it its route
  // The vip route is in the rule list, but its queue already names the route, so the rule is not
  // applied a second time.
  const std::string stored = routed.payload.dump();
  auto same = V12(routed, stored);
  PLUVO_ASSERT_OK(same);
  EXPECT_EQ(*same, stored);
}

// The baseline is already routed with target "t9", so the first two cases break the match between
// queue and ref. The last one changes the result without sealing, which the rebuilt format 2 check
// refuses by its digest.
TEST_F(UpgradeQueueHeaderV12Test, RefusesInconsistentQueues) {
  struct Case {
    std::string name;
    std::function<void(Execution&)> change;
  };
  const std::vector<Case> cases = {
      {"route of another route", [](Execution& e) { e.payload["queue"]["routeId"] = "x"; }},
      {"routed with another target", [](Execution& e) { e.payload["queue"]["targetId"] = "t1"; }},
      {"still version 2", [](Execution& e) { e.payload["version"] = 2; }},
      {"queue null", [](Execution& e) { e.payload["queue"] = nullptr; }},
      {"fails the version 2 check", [](Execution& e) { e.result = "{}"; }},
  };
  for (const Case& c : cases) {
    Execution e = Upgraded(Completed());
    c.change(e);
    auto out = V12(e, e.payload.dump());
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().Message(), "unsupported or corrupt v3 execution; original data preserved")
        << c.name;
  }
}

}  // namespace
}  // namespace pluvo::repository::migrations
