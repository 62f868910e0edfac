// The official MCP SDK client (generation_client.cjs) run once against a target, for the tests
// of the executable: it lists the tools, makes the given calls and writes its report. The run
// has a time budget, so a client that hangs ends the test instead of stalling it.
//
//   json report = RunSDKClient({"--url", "http://127.0.0.1:" + port + "/mcp"}, json::array());
//   ASSERT_FALSE(report.contains("error")) << report.dump();
//   for (const json& tool : report["tools"]) ...
#pragma once

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/subprocess.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::cmd::testing {

// target: the client's "--url <url>" or "--command <exe> [--arg a]... [--env e]...". The report
// holds the client's output under "log"; {"error": ...} when the client did not run or wrote
// no report in time.
inline nlohmann::json RunSDKClient(const std::vector<std::string>& target,
                                   const nlohmann::json& calls,
                                   std::chrono::seconds budget = std::chrono::seconds(180)) {
  ::pluvo::testsupport::TempDir dir;
  const std::string out = dir.path() + "/out.json", calls_file = dir.path() + "/calls.json";
  std::ofstream(calls_file) << calls.dump();
  std::vector<std::string> args = {"--npm", PLUVO_NPM_DIR, "--out", out, "--calls", calls_file};
  args.insert(args.end(), target.begin(), target.end());
  // Cancelling ends the client's process group, and with it the read below.
  auto [ctx, cancel] = WithTimeout(Context::Background(), budget);
  auto child = Subprocess::Start(
      ctx, {.path = std::string(PLUVO_MCP_GENERATION_TESTDATA) + "/generation_client.cjs",
            .args = args,
            .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
            .stderr_to_stdout = true});
  if (!child.ok()) {
    cancel();
    return nlohmann::json{{"error", child.error().Message()}};
  }
  std::string log;
  while (true) {
    auto line = (*child)->ReadLine(1 << 20);
    if (!line.ok() || !line->has_value()) break;
    log += **line + "\n";
  }
  const bool timed_out = ctx.Done();
  (*child)->Close();
  cancel();
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json report = nlohmann::json::parse(text.str(), nullptr, false);
  if (timed_out || report.is_discarded()) {
    return nlohmann::json{{"error", timed_out ? "the client ran out of time" : "no report"},
                          {"log", log}};
  }
  report["log"] = log;
  return report;
}

}  // namespace pluvo::cmd::testing
