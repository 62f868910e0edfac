// Names of the environment variables that configuration and start-up read, in one place
// so that each is searchable by its name.
#pragma once

namespace pluvo::config {

// Database settings.
inline constexpr char kEnvDBDriver[] = "QUORVEL_DB_DRIVER";
// The value is taken untrimmed, so spaces around it survive. A DSN needs the postgres driver, set
// in the file or by the variable above; with another driver DatabaseFromEnvironment fails.
inline constexpr char kEnvPostgresDSN[] = "QUORVEL_POSTGRES_DSN";
// ReadCount prints the names of the three pool settings through %s, which relies on these arrays
// ending in a null character. Setting one of them to an empty string is an error, not a way to
// unset it.
inline constexpr char kEnvDBMaxOpenConns[] = "QUORVEL_DB_MAX_OPEN_CONNS";
inline constexpr char kEnvDBMaxIdleConns[] = "QUORVEL_DB_MAX_IDLE_CONNS";
inline constexpr char kEnvDBConnMaxLifetimeSeconds[] = "QUORVEL_DB_CONN_MAX_LIFETIME_SECONDS";

// Asset storage settings.
inline constexpr char kEnvAssetStorage[] = "QUORVEL_ASSET_STORAGE";
// The value oss is refused when the storage backend is local.
inline constexpr char kEnvMediaProcessor[] = "QUORVEL_MEDIA_PROCESSOR";
inline constexpr char kEnvAssetEndpoint[] = "QUORVEL_ASSET_ENDPOINT";
inline constexpr char kEnvAssetRegion[] = "QUORVEL_ASSET_REGION";
inline constexpr char kEnvAssetBucket[] = "QUORVEL_ASSET_BUCKET";
inline constexpr char kEnvAssetPrefix[] = "QUORVEL_ASSET_PREFIX";
inline constexpr char kEnvAssetAccessKeyID[] = "QUORVEL_ASSET_ACCESS_KEY_ID";
// The assets record that Load decodes has no key for the two credentials and drops keys it does
// not know, so a credential written there has no effect.
inline constexpr char kEnvAssetSecretAccessKey[] = "QUORVEL_ASSET_SECRET_ACCESS_KEY";

// Overrides of the configuration file, in the order they are applied.
inline constexpr char kEnvAppTarget[] = "QUORVEL_APP_TARGET";
inline constexpr char kEnvModelPluginCatalogURL[] = "QUORVEL_MODEL_PLUGIN_CATALOG_URL";
inline constexpr char kEnvWebOrigin[] = "QUORVEL_WEB_ORIGIN";
inline constexpr char kEnvRemoteModelCatalog[] = "QUORVEL_REMOTE_MODEL_CATALOG";
inline constexpr char kEnvWorkspaceDir[] = "QUORVEL_WORKSPACE_DIR";
inline constexpr char kEnvAgentBinDir[] = "QUORVEL_AGENT_BIN_DIR";
inline constexpr char kEnvAgentModelIdleTimeoutSeconds[] =
    "QUORVEL_AGENT_MODEL_IDLE_TIMEOUT_SECONDS";
inline constexpr char kEnvModelPlatform[] = "QUORVEL_MODEL_PLATFORM";
inline constexpr char kEnvGenerationCLIs[] = "QUORVEL_GENERATION_CLIS";
// Given a file, Load derives kolvane_api_base_url and quorvel_base_url from the file's values
// before it returns. Replacing the base URL alone after that leaves both derived fields as they
// were.
inline constexpr char kEnvKolvaneBaseURL[] = "QUORVEL_KOLVANE_BASE_URL";
inline constexpr char kEnvKolvaneAPIBaseURL[] = "QUORVEL_KOLVANE_API_BASE_URL";
inline constexpr char kEnvKolvaneModelAPIBaseURL[] = "QUORVEL_KOLVANE_MODEL_API_BASE_URL";
inline constexpr char kEnvFFmpegPath[] = "QUORVEL_FFMPEG_PATH";
inline constexpr char kEnvFFmpegBinDir[] = "QUORVEL_FFMPEG_BIN_DIR";
inline constexpr char kEnvServerPort[] = "QUORVEL_SERVER_PORT";
inline constexpr char kEnvLogLevel[] = "QUORVEL_LOG_LEVEL";
inline constexpr char kEnvEventStreamHeartbeatSeconds[] = "QUORVEL_EVENT_STREAM_HEARTBEAT_SECONDS";
inline constexpr char kEnvEventStreamAccountCheckSeconds[] =
    "QUORVEL_EVENT_STREAM_ACCOUNT_CHECK_SECONDS";

// Sidecar mode and process behaviour.
inline constexpr char kEnvSidecarMode[] = "QUORVEL_SIDECAR_MODE";
inline constexpr char kEnvSidecarToken[] = "QUORVEL_SIDECAR_TOKEN";
inline constexpr char kEnvServerPortFallback[] = "QUORVEL_SERVER_PORT_FALLBACK";
inline constexpr char kEnvExitOnStdinClose[] = "QUORVEL_EXIT_ON_STDIN_CLOSE";
inline constexpr char kEnvShellUpdatesDir[] = "QUORVEL_SHELL_UPDATES_DIR";

// The running server's internal API, handed to its child processes.
inline constexpr char kEnvInternalAPIURL[] = "VESK_INTERNAL_API_URL";
// A blank value counts as unset: InternalAPIFromConfigLookup then takes the configured token.
// These two names have another prefix than the rest, so a search for QUORVEL_ misses them.
inline constexpr char kEnvInternalAPIToken[] = "VESK_INTERNAL_API_TOKEN";

}  // namespace pluvo::config
