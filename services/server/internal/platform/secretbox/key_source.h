// Where the key of the SecretBox comes from. The key is never kept in the workspace: in
// the web target it is the setting QUORVEL_SECRETS_KEY (64 hexadecimal digits, the same
// for every instance sharing the database); on the desktop that setting wins when given,
// else the key lives in a 0600 file of the user's configuration directory, created from
// the secure random source on first use.
//
//   PLUVO_ASSIGN_OR_RETURN(auto box, secretbox::LoadSecretBox({.web_target = false,
//                                                               .env = pluvo::ProcessEnv()}));
//   PLUVO_ASSIGN_OR_RETURN(auto box2, secretbox::LoadOrCreateKeyFile("/home/u/.config/x.key"));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "packages/base/env.h"
#include "packages/base/result.h"
#include "services/server/internal/platform/secretbox/secret_box.h"

namespace pluvo::platform::secretbox {

inline constexpr char kSecretsKeyVariable[] = "QUORVEL_SECRETS_KEY";
inline constexpr char kKeyFileName[] = "secrets.key";

struct KeySourceOptions {
  bool web_target = false;
  EnvLookup env;  // the process environment when empty
};

// "$XDG_CONFIG_HOME/quorvel-pluvo/secrets.key" (an absolute XDG_CONFIG_HOME only), else
// "$HOME/.config/quorvel-pluvo/secrets.key"; nothing when neither is known.
[[nodiscard]] std::optional<std::string> DefaultKeyFilePath(const EnvLookup& env);

// The box of the key file at path, creating the file (0600, its directory 0700 when new)
// with a fresh random key when it does not exist. Two processes creating it at once end
// with the same key. An existing file that is not a regular file or does not hold 64
// hexadecimal digits is refused and left as it is. The temporary file of a creation that
// a kill cut short (".secrets-<16 hex>.tmp", older than this process) is removed first.
[[nodiscard]] Result<std::shared_ptr<const SecretBox>> LoadOrCreateKeyFile(const std::string& path);

// The box of the configured key source (see the file comment).
[[nodiscard]] Result<std::shared_ptr<const SecretBox>> LoadSecretBox(
    const KeySourceOptions& options);

}  // namespace pluvo::platform::secretbox
