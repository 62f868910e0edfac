/*
 * Turns a declared command into one the runner can start: it settles the working directory, merges
 * the environment, expands placeholders and lets the toolchain resolve the result. PrepareCommand
 * drives the other functions and stops at the first error. An empty run directory stands for "no
 * run" throughout, which drops the run's variables and refuses the cwd names that need one.
 */
#include "packages/runtime/actions/command.h"

#include <utility>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/runtime/handle/services.h"
#include "packages/runtime/install/commands.h"

namespace pluvo::runtime::actions {

// The input and output paths must match the directories RunAction creates under the run directory;
// the names are spelled out in both places.
Values RuntimeValues(const records::Project& project, std::string_view run_dir) {
  Values values = {
      {"RUNTIME_PROJECT_ID", project.id},         {"RUNTIME_PROJECT_DIR", project.root_dir},
      {"RUNTIME_SOURCE_DIR", project.source_dir}, {"RUNTIME_ENV_DIR", project.environment_dir},
      {"RUNTIME_CACHE_DIR", project.cache_dir},   {"RUNTIME_DATA_DIR", project.data_dir},
  };
  if (!run_dir.empty()) {
    values["RUNTIME_RUN_DIR"] = std::string(run_dir);
    values["RUNTIME_INPUT_DIR"] = filepath::Join(run_dir, "input");
    values["RUNTIME_OUTPUT_DIR"] = filepath::Join(run_dir, "output");
  }
  return values;
}

// The reserved names match only as a whole, so a source subdirectory called data is reached as
// "./data". Other relative paths start at the source directory.
Result<std::string> ResolveCwd(std::string_view cwd, std::string_view run_dir,
                               const records::Project& project) {
  std::string target;
  std::string base;
  if (cwd.empty() || cwd == "." || cwd == "source") {
    target = base = project.source_dir;
  } else if (cwd == "data") {
    target = base = project.data_dir;
  } else if (cwd == "project") {
    target = base = project.root_dir;
  } else if (cwd == "environment") {
    target = base = project.environment_dir;
  } else if (cwd == "run" || cwd == "input" || cwd == "output") {
    if (run_dir.empty()) return Errorf("cwd %q is only valid for actions", cwd);
    target = base = cwd == "run" ? std::string(run_dir) : filepath::Join(run_dir, cwd);
  } else if (strings::HasPrefix(cwd, "/")) {
    return Error("absolute cwd is not allowed");
  } else {
    base = project.source_dir;
    target = filepath::Join(base, cwd);
  }
  // Cleaning resolves the ".." steps first, so the check sees where the path really ends: source
  // plus "a/../../x" becomes a sibling of source, its relative path is "../x", and it is refused.
  // Testing for "../" and not just ".." still admits a directory named "..x".
  target = filepath::Clean(target);
  Result<std::string> rel = filepath::Rel(base, target);
  if (!rel.ok() || *rel == ".." || strings::HasPrefix(*rel, "../")) {
    return Error("cwd escapes its Runtime-owned directory");
  }
  return target;
}

Result<std::map<std::string, std::string>> ResolveAdapterEnv(
    handle::Runtime& rt, const Context& ctx, const std::map<std::string, records::EnvValue>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, entry] : env) {
    // A secret reference wins over a plain value in the same entry. The resolver is required only
    // once such an entry is met, so adapters without secrets work with none configured.
    if (entry.secret_ref.empty()) {
      out[name] = entry.value;
      continue;
    }
    const handle::SecretResolver& resolve = rt.config().resolve_secret;
    if (!resolve) {
      return Errorf("environment %q uses secretRef %q but no SecretResolver is configured", name,
                    entry.secret_ref);
    }
    Result<std::string> secret = resolve(ctx, entry.secret_ref);
    if (!secret.ok()) return Errorf("resolve secret %q: %w", entry.secret_ref, secret.error());
    out[name] = std::move(*secret);
  }
  return out;
}

Result<runner::Command> PrepareCommand(handle::Runtime& rt, const Context& ctx,
                                       const records::Command& command, std::string_view run_dir,
                                       const Values& extra, const records::Project& project,
                                       const records::ProjectSpec& spec) {
  // The cwd is checked before the environment, so a bad one fails without asking for any secret.
  PLUVO_ASSIGN_OR_RETURN(std::string cwd, ResolveCwd(command.cwd, run_dir, project));
  PLUVO_ASSIGN_OR_RETURN(auto env, ResolveAdapterEnv(rt, ctx, spec.adapter.env));
  Values values = RuntimeValues(project, run_dir);
  // Extra values join the runtime's own, and so reach both the environment and the expansion.
  for (const auto& [name, value] : extra) values[name] = value;
  // Later writes win: adapter, then command, then runtime values. With B=1 in the adapter and B=2
  // in the command the process gets 2, and a RUNTIME_DATA_DIR set by either is replaced by the
  // project's.
  for (const auto& [name, value] : command.env) env[name] = value;
  for (const auto& [name, value] : values) env[name] = value;
  handle::ExpandedCommand expanded = handle::ExpandCommand(
      command.executable, command.args, std::move(cwd), std::move(env), command.timeout, values);

  std::vector<std::string> mise_urls;
  // Without an entry for mise the list stays empty.
  if (auto it = spec.engine_download_base_urls.find("mise");
      it != spec.engine_download_base_urls.end()) {
    mise_urls = it->second;
  }
  // The spec states the fallback as disabled while this parameter takes it as allowed, hence the
  // negation.
  Result<runner::Command> resolved = rt.toolchain().ResolveWithDownloadPolicy(
      ctx, spec.environment, project.root_dir, project.environment_dir, spec.tools, mise_urls,
      !spec.disable_official_fallback,
      runner::Command{.executable = std::move(expanded.executable),
                      .args = std::move(expanded.args),
                      .cwd = std::move(expanded.dir),
                      .env = std::move(expanded.env),
                      .timeout = expanded.timeout.Value()});
  if (!resolved.ok()) return install::MapToolchainError(resolved.error());
  return resolved;
}

}  // namespace pluvo::runtime::actions
