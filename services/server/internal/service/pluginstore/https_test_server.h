// A real HTTPS file server on loopback for download tests: python3's http.server in an ssl
// context, with a self-signed certificate for 127.0.0.1 made by openssl when it starts.
// Files written with Put are served at URL(name); "/redirect" answers with a redirect.
#pragma once

#include <sys/wait.h>

#include <memory>
#include <string>

#include "packages/base/subprocess.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"

namespace pluvo::service::pluginstore::testing {

class HttpsTestServer {
 public:
  // Empty error text when the server runs.
  std::string Start() {
    const std::string cert = CertificatePath();
    const std::string key = dir_.Join("key.pem");
    Result<std::unique_ptr<Subprocess>> openssl = Subprocess::Start(
        Context::Background(),
        {.path = "/usr/bin/openssl",
         .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                  "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
         .env = {"PATH=/usr/bin:/bin"}});
    if (!openssl.ok()) return openssl.error().Message();
    while (true) {
      Result<std::optional<std::string>> line = (*openssl)->ReadLine(1 << 16);
      if (!line.ok() || !*line) break;
    }
    int status = (*openssl)->Close();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "openssl failed";

    WriteText(dir_.Join("www/.keep"), "");
    Result<std::unique_ptr<Subprocess>> server =
        Subprocess::Start(Context::Background(),
                          {.path = "/usr/bin/python3",
                           .args = {std::string(PLUVO_MODELPLUGINS_TESTDATA) + "/https_server.py",
                                    dir_.Join("www"), RequestLogPath(), cert, key},
                           .env = {"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"}});
    if (!server.ok()) return server.error().Message();
    server_ = std::move(server).value();
    Result<std::optional<std::string>> port = server_->ReadLine(64);
    if (!port.ok() || !*port) return "server did not start";
    port_ = **port;
    return "";
  }

  std::string URL(const std::string& name) const {
    return "https://127.0.0.1:" + port_ + "/" + name;
  }
  void Put(const std::string& name, const std::string& content) const {
    WriteText(dir_.Join("www/" + name), content);
  }
  std::string CertificatePath() const { return dir_.Join("cert.pem"); }
  // One request line per request served.
  std::string RequestLog() const { return ReadText(RequestLogPath()); }

 private:
  std::string RequestLogPath() const { return dir_.Join("requests.log"); }

  testsupport::TempDir dir_;
  std::string port_;
  std::unique_ptr<Subprocess> server_;  // last: stopped before its directory goes
};

}  // namespace pluvo::service::pluginstore::testing
