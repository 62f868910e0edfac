// Test pieces for the runtime manager and its callers: a catalog directory with one
// installable project whose primary service is a real local HTTP service writing a log of a
// chosen size, a process-compose stand-in that supervises it, and a runtime opened on them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "packages/runtime/catalog/open.h"
#include "services/server/internal/service/runtimemanager/local_runtime.h"

namespace pluvo::service::runtimemanager::testing {

inline void WriteFixtureFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The catalog project "demo" (runtime project "acme.demo", named "Demo") below catalog_dir,
// installed natively from a local source without install commands. Its service "web" is
// log_service.py writing log_bytes of log lines before it answers on its reserved port;
// open_path is the page the project opens there.
inline void WriteDemoCatalog(const std::string& catalog_dir, const std::string& source_dir,
                             int log_bytes, const std::string& open_path = "/view?tab=1") {
  WriteFixtureFile(source_dir + "/app.py", "print(1)\n");
  WriteFixtureFile(source_dir + "/.tool-versions", "python 3.12\n");
  WriteFixtureFile(catalog_dir + "/demo/project.json",
                   R"({"id":"demo","runtimeProjectId":"acme.demo","name":"Demo",)"
                   R"("description":"A demo service","category":"image","version":"1.0",)"
                   R"("repository":")" +
                       source_dir +
                       R"(","environment":"native","install":[],"primaryService":"web",)"
                       R"("openPath":")" +
                       open_path + R"(","details":["local"]})");
  WriteFixtureFile(catalog_dir + "/demo/adapter.json",
                   R"({"services":{"web":{"command":{"executable":"python3","args":[")" +
                       std::string(PLUVO_RUNTIMEMANAGER_TESTDATA) +
                       R"(/log_service.py","${RUNTIME_SERVICE_PORT}",")" +
                       std::to_string(log_bytes) +
                       R"("]},"endpoint":{"port":0},"readiness":{"path":"/"}}}})");
}

// A process-compose stand-in at path that runs the services as child processes.
inline std::string WriteFakeProcessCompose(const std::string& path) {
  WriteFixtureFile(path, "#!/bin/sh\nexec python3 '" PLUVO_PROCESSCOMPOSE_TESTDATA
                         "/fake-process-compose.py' \"$@\"\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The runtime library on dir with the catalog and the stand-in; null after a failure.
inline std::shared_ptr<LocalRuntime> OpenFixtureRuntime(const std::string& dir,
                                                        const std::string& catalog_dir,
                                                        const std::string& process_compose) {
  Result<runtime::catalog::OpenedRuntime> opened =
      runtime::catalog::OpenRuntime({.workspace_dir = dir,
                                     .process_compose_binary = process_compose,
                                     .catalog_dir = catalog_dir});
  if (!opened.ok()) return nullptr;
  return LocalRuntime::Make(std::move(*opened));
}

}  // namespace pluvo::service::runtimemanager::testing
