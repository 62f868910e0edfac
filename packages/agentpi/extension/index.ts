// The managed extension of the pluvo pi engine. It offers one command, pluvo-runtime-check,
// which connects the managed MCP servers and reports whether the required ones are ready;
// it reports model activity and the context budget as notices carrying the run's
// observation token, and asks the user through a confirmation before pi runs a tool that
// the run's policy does not allow outright. It registers the providers of the run's model
// snapshot, whose keys stay in the environment variables the snapshot names. Imports
// resolve from this file's directory.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

type ManagedServer = {
  name: string;
  url?: string;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  cwd?: string;
  bearerTokenEnvVar?: string;
  envHTTPHeaders?: Record<string, string>;
  startupTimeoutNanos?: number;
  toolTimeoutNanos?: number;
  required?: boolean;
  disabled?: boolean;
};

type Policy = { permission?: string; networkAccess?: boolean };

const token = process.env.QUORVEL_PI_OBSERVATION_TOKEN ?? "";
const mcpDisabled = process.env.QUORVEL_PI_MCP_DISABLED === "1";
const mutatingTools = new Set(["bash", "write", "edit"]);

function parseJSON<T>(text: string | undefined, fallback: T): T {
  if (!text) return fallback;
  try {
    return (JSON.parse(text) as T) ?? fallback;
  } catch {
    return fallback;
  }
}

const policy = parseJSON<Policy>(process.env.QUORVEL_PI_POLICY, {});
const servers = parseJSON<ManagedServer[]>(process.env.QUORVEL_PI_MCP_SERVERS, []);

function withTimeout<T>(promise: Promise<T>, nanos: number | undefined, fallbackMs: number) {
  const ms = nanos && nanos > 0 ? Math.ceil(nanos / 1e6) : fallbackMs;
  return Promise.race([
    promise,
    new Promise<T>((_, reject) => setTimeout(() => reject(new Error("timed out")), ms).unref()),
  ]);
}

async function connect(server: ManagedServer): Promise<Client> {
  const client = new Client({ name: "quorvel-pluvo-pi", version: "1.0.0" });
  if (server.command) {
    const env: Record<string, string> = {};
    for (const [k, v] of Object.entries(process.env)) if (v !== undefined) env[k] = v;
    Object.assign(env, server.env ?? {});
    await client.connect(
      new StdioClientTransport({ command: server.command, args: server.args ?? [], env, cwd: server.cwd }),
    );
    return client;
  }
  const headers: Record<string, string> = {};
  if (server.bearerTokenEnvVar) {
    headers.Authorization = `Bearer ${process.env[server.bearerTokenEnvVar] ?? ""}`;
  }
  for (const [header, variable] of Object.entries(server.envHTTPHeaders ?? {})) {
    headers[header] = process.env[variable] ?? "";
  }
  await client.connect(
    new StreamableHTTPClientTransport(new URL(server.url ?? ""), { requestInit: { headers } }),
  );
  return client;
}

// The snapshot the server wrote for this run: its bytes must still hash to the digest the
// server gave, so that a file changed after the preparation is never used.
function registerModelSnapshot(pi: any) {
  const path = process.env.QUORVEL_PI_MODELS_PATH;
  if (!path) return;
  const bytes = readFileSync(path);
  const digest = createHash("sha256").update(bytes).digest("hex");
  if (digest !== process.env.QUORVEL_PI_MODELS_SHA256) {
    throw new Error("model snapshot digest does not match");
  }
  const snapshot = JSON.parse(bytes.toString("utf8"));
  for (const [id, provider] of Object.entries<any>(snapshot.providers ?? {})) {
    // "${NAME}" names the variable holding the key; pi reads a bare name from the environment.
    const named = /^\$\{([A-Z0-9_]+)\}$/.exec(provider.apiKey ?? "");
    pi.registerProvider(id, {
      ...provider,
      apiKey: named ? named[1] : provider.apiKey,
      models: (provider.models ?? []).map((m: any) => ({
        cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 },
        ...m,
      })),
    });
  }
}

export default function (pi: any) {
  registerModelSnapshot(pi);
  let ready: Promise<{ ready: boolean; failed: string[] }> | undefined;

  async function connectAll() {
    const failed: string[] = [];
    let requiredMissing = false;
    if (mcpDisabled) return { ready: true, failed };
    for (const server of servers) {
      if (server.disabled) continue;
      try {
        const client = await withTimeout(connect(server), server.startupTimeoutNanos, 30000);
        const { tools } = await client.listTools();
        for (const tool of tools) {
          pi.registerTool({
            name: `${server.name}_${tool.name}`.replace(/-/g, "_"),
            label: tool.name,
            description: tool.description ?? tool.name,
            parameters: tool.inputSchema,
            async execute(_id: string, params: any) {
              const result: any = await withTimeout(
                client.callTool({ name: tool.name, arguments: params ?? {} }),
                server.toolTimeoutNanos,
                600000,
              );
              return { content: result.content ?? [], details: {}, isError: result.isError };
            },
          });
        }
      } catch {
        failed.push(server.name);
        if (server.required) requiredMissing = true;
      }
    }
    return { ready: !requiredMissing, failed };
  }

  function notice(type: string, extra: Record<string, unknown>) {
    return JSON.stringify({ type, version: 1, token, ...extra });
  }

  pi.registerCommand("pluvo-runtime-check", {
    description: "Report whether the managed runtime is ready",
    handler: async (_args: string, ctx: any) => {
      ready ??= connectAll();
      const status = await ready;
      if (status.failed.length > 0) {
        ctx.ui.notify(`MCP servers need attention: ${status.failed.join(", ")}`, "warning");
      }
      ctx.ui.notify(
        JSON.stringify({ type: "pluvo_runtime_status", ready: status.ready, version: "1" }),
        "info",
      );
    },
  });

  // Model activity: one request per provider call, numbered from 1.
  let requestNumber = 0;
  let startedAt = "";
  let replying = false;
  function activity(ctx: any, phase: string, active: boolean, extra: Record<string, unknown> = {}) {
    const now = new Date().toISOString();
    ctx.ui.notify(
      notice("pluvo_model_activity", {
        activity: {
          requestId: `request-${requestNumber}`,
          phase,
          active,
          transition: true,
          startedAt,
          observedAt: now,
          observation: "provider",
          ...extra,
        },
      }),
      "info",
    );
  }
  pi.on("before_provider_request", (_event: any, ctx: any) => {
    requestNumber += 1;
    startedAt = new Date().toISOString();
    replying = false;
    activity(ctx, "waiting", true);
  });
  pi.on("after_provider_response", (event: any, ctx: any) => {
    if (typeof event.status === "number" && event.status >= 400) {
      const status = event.status >= 100 && event.status <= 599 ? event.status : undefined;
      activity(ctx, "failed", false, {
        failureCategory: event.status === 429 ? "rate_limit" : event.status >= 500 ? "upstream" : "invalid_request",
        failurePhase: "waiting",
        observedHttpStatus: status,
      });
    }
  });
  pi.on("message_update", (event: any, ctx: any) => {
    const kind = event.assistantMessageEvent?.type;
    if (!replying && (kind === "text_delta" || kind === "thinking_delta")) {
      replying = true;
      activity(ctx, kind === "text_delta" ? "replying" : "thinking", true);
    }
  });
  pi.on("message_end", (event: any, ctx: any) => {
    if (event.message?.role !== "assistant" || requestNumber === 0) return;
    const reason = event.message.stopReason;
    if (reason === "error") activity(ctx, "failed", false, { failureCategory: "unknown", failurePhase: replying ? "replying" : "waiting" });
    else if (reason === "aborted") activity(ctx, "cancelled", false);
    else activity(ctx, "completed", false);
  });

  // Context budget: a rough count of the conversation against the model's window.
  pi.on("context", (event: any, ctx: any) => {
    const window = ctx.model?.contextWindow;
    if (!window) return;
    const estimate = Math.ceil(JSON.stringify(event.messages ?? []).length / 4);
    if (estimate > window) {
      ctx.ui.notify(notice("pluvo_context_budget", {}), "warning");
      ctx.abort?.();
    }
  });

  // Tool approvals: "ask" confirms every tool that changes something, "read-only" refuses it.
  pi.on("tool_call", async (event: any, ctx: any) => {
    const permission = policy.permission ?? "ask";
    if (!mutatingTools.has(event.toolName)) return;
    if (permission === "full-access" || permission === "workspace-write") return;
    if (permission === "read-only") return { block: true, reason: "The run is read-only." };
    const approved = await ctx.ui.confirm(
      "Pi tool approval",
      JSON.stringify({
        type: "pluvo_tool_approval",
        version: 1,
        toolName: event.toolName,
        toolCallId: event.toolCallId,
        workingDirectory: ctx.cwd ?? process.cwd(),
        input: event.input ?? {},
      }),
    );
    if (!approved) return { block: true, reason: "The user declined this tool call." };
  });
}
