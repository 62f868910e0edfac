// The managed extension of the pluvo pi engine. It offers two commands: pluvo-runtime-check,
// which connects the managed MCP servers and reports whether the required ones are ready, and
// pluvo-run-bind, which hands a pi kept for the session's next run that run's servers, policy
// and run variables (refused when the servers' tools are not the ones pi already offers; a pi
// started ahead of its session's first run, which offers none yet, takes the servers' tools);
// it reports model activity and the context budget as notices carrying the run's
// observation token, and asks the user through a confirmation before pi runs a tool that
// the run's policy does not allow outright. It registers the providers of the run's model
// snapshot, whose keys stay in the environment variables the snapshot names, and watches
// every model answer: a 200 that is not the protocol, a stream that closes before its end
// marker, or a model that sends nothing of the protocol for the idle limit (keep-alive
// comments do not count) fails the turn with a message saying what came back. Imports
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

let policy = parseJSON<Policy>(process.env.QUORVEL_PI_POLICY, {});
const servers = parseJSON<ManagedServer[]>(process.env.QUORVEL_PI_MCP_SERVERS, []);

function positiveInteger(text: string | undefined): number | undefined {
  const n = Number(text);
  return text && Number.isSafeInteger(n) && n > 0 ? n : undefined;
}
const modelIdleMs = positiveInteger(process.env.QUORVEL_PI_MODEL_IDLE_TIMEOUT_MS) ?? 120000;

function withTimeout<T>(promise: Promise<T>, nanos: number | undefined, fallbackMs: number) {
  const ms = nanos && nanos > 0 ? Math.ceil(nanos / 1e6) : fallbackMs;
  return Promise.race([
    promise,
    new Promise<T>((_, reject) => setTimeout(() => reject(new Error("timed out")), ms).unref()),
  ]);
}

// The text of a failed MCP result, which pi hands the model as the tool's result.
function toolErrorText(content: any[], tool: string): string {
  const text = content
    .filter((part) => part?.type === "text" && typeof part.text === "string")
    .map((part) => part.text)
    .join("\n");
  return text.trim() ? text : `MCP tool ${tool} failed without a message`;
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

// The variables holding the snapshot providers' keys, masked wherever an answer is shown.
const keyVariables: string[] = [];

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
    if (named) keyVariables.push(named[1]);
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

// Model answers, watched where they arrive: the model SDK pi uses calls the global fetch for
// every provider request and would take a 200 page without one event as an empty success, and
// nothing bounds how long it waits for the next byte. A failure here errors the answer's body
// with a message saying what came back, which pi reports as the turn's errorMessage; the words
// of pi's retry rule are avoided so that only transient failures are retried.
const shownBytes = 200;
const headBytes = 1024; // masked before the first shownBytes are cut, so no key is cut in half
const watchedMarker = "x-pluvo-watch";
const modelBases = new Set<string>();
let watchFailure: string | undefined; // failure category of the last answer the watch ended
let watchStatus: number | undefined; // HTTP status of the last answer refused with one
// The refusal of the current request as the capture writer beside this extension reads it.
const refusalKey = Symbol.for("pluvo.modelRefusal");

// The failure category of a model's refusal by its HTTP status.
function statusCategory(status: number): string {
  if (status === 401 || status === 403) return "auth";
  if (status === 408) return "timeout";
  if (status === 429) return "rate_limit";
  return status >= 500 ? "upstream" : "invalid_request";
}

function maskSecrets(text: string, secrets: string[]): string {
  for (const secret of secrets) if (secret.length >= 8) text = text.split(secret).join("***");
  return text
    .replace(/\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+/gi, "$1 ***")
    .replace(/\bsk-[A-Za-z0-9_-]{4,}/g, "sk-***");
}

// At most shownBytes of text: keys and tokens masked, control characters blanked.
function shown(text: string, secrets: string[]): string {
  const blanked = maskSecrets(text, secrets).replace(/[\u0000-\u001f\u007f-\u009f]/g, " ");
  const runes = Array.from(blanked);
  let out = "";
  let bytes = 0;
  for (const rune of runes) {
    bytes += Buffer.byteLength(rune);
    if (bytes > shownBytes) break;
    out += rune;
  }
  return out;
}

function requestSecrets(init: any): string[] {
  const out: string[] = [];
  try {
    const headers = new Headers(init?.headers);
    for (const name of ["authorization", "api-key", "x-api-key"]) {
      const value = headers.get(name)?.trim();
      if (!value) continue;
      out.push(value);
      const credential = /^\S+\s+(\S+)$/.exec(value);
      if (credential) out.push(credential[1]);
    }
  } catch {}
  for (const name of keyVariables) {
    const value = process.env[name]?.trim();
    if (value) out.push(value);
  }
  return out.sort((a, b) => b.length - a.length);
}

function requestURL(input: any): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return typeof input?.url === "string" ? input.url : "";
}

function isModelRequest(input: any, init: any): boolean {
  const method = String(init?.method ?? input?.method ?? "GET").toUpperCase();
  if (method !== "POST") return false;
  const url = requestURL(input);
  for (const base of modelBases) {
    if (url === base || url.startsWith(base + "/") || url.startsWith(base + "?")) return true;
  }
  return false;
}

function asksForStream(init: any): boolean {
  if (typeof init?.body !== "string") return false;
  try {
    return JSON.parse(init.body)?.stream === true;
  } catch {
    return false;
  }
}

function seconds(ms: number): string {
  const value = Number((ms / 1000).toFixed(3));
  return `${value} ${value === 1 ? "second" : "seconds"}`;
}

function silenceError(): Error {
  watchFailure = "timeout";
  return new Error(`the model sent nothing for ${seconds(modelIdleMs)}`);
}

// How each streamed protocol says its answer is whole, by the path it is asked at: a stream
// that closes before it is cut, however well formed its events were.
type EndMarker = { name: string; seen: (data: string, event: any) => boolean };
const endMarkers: { path: string; marker: EndMarker }[] = [
  {
    path: "/chat/completions",
    marker: {
      name: "data: [DONE]",
      seen: (data, event) =>
        data.startsWith("[DONE]") ||
        (Array.isArray(event?.choices) && event.choices.some((c: any) => c?.finish_reason)),
    },
  },
  {
    path: "/responses",
    marker: {
      name: "response.completed",
      seen: (_data, event) =>
        ["response.completed", "response.incomplete", "response.failed"].includes(event?.type),
    },
  },
  {
    path: "/messages",
    marker: { name: "message_stop", seen: (_data, event) => event?.type === "message_stop" },
  },
];

function endMarkerOf(url: string): EndMarker | undefined {
  let path = url;
  try {
    path = new URL(url).pathname;
  } catch {}
  path = path.replace(/\/+$/, "");
  return endMarkers.find((m) => path.endsWith(m.path))?.marker;
}

// The event-stream framing as the model SDK reads it: an event ends at a blank line and its
// data lines are joined; data that is neither JSON nor "[DONE]" is a broken answer.
class EventCheck {
  private decoder = new TextDecoder();
  private line = "";
  private named = false;
  private data: string[] = [];
  events = 0;
  broken: string | undefined;
  // Grows with every byte of the protocol's fields, never with comments or blank lines, which
  // keep a connection open without saying anything.
  progress = 0;
  ended = false;

  constructor(private readonly marker?: EndMarker) {}

  // At the end a last line without its line end is dropped, as the SDK drops it.
  feed(bytes: Uint8Array, end = false): void {
    const pending = this.fieldBytes(this.line);
    let text = this.line + this.decoder.decode(bytes, { stream: !end });
    // A trailing "\r" may be the first half of "\r\n".
    const held = !end && text.endsWith("\r") ? "\r" : "";
    if (held) text = text.slice(0, -1);
    const lines = text.split(/\r\n|\n|\r/);
    const last = lines.pop() ?? "";
    this.line = end ? "" : last + held;
    let grown = -pending + this.fieldBytes(this.line);
    for (const line of lines) grown += this.fieldBytes(line);
    this.progress += Math.max(0, grown);
    for (const line of lines) {
      if (this.broken !== undefined) return;
      this.take(line);
    }
  }

  private fieldBytes(line: string): number {
    return line === "" || line.startsWith(":") ? 0 : line.length;
  }

  private take(line: string): void {
    if (line === "") {
      if (!this.named && this.data.length === 0) return;
      const data = this.data.join("\n");
      this.named = false;
      this.data = [];
      this.events += 1;
      if (data.startsWith("[DONE]")) {
        if (this.marker?.seen(data, undefined)) this.ended = true;
        return;
      }
      let event: any;
      try {
        event = JSON.parse(data);
      } catch {
        this.broken = data;
        return;
      }
      if (this.marker?.seen(data, event)) this.ended = true;
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") this.named = true;
    if (field === "data") this.data.push(value);
  }
}

function readWithin(reader: ReadableStreamDefaultReader<Uint8Array>, ms: number) {
  return new Promise<ReadableStreamReadResult<Uint8Array> | "silent">((resolve, reject) => {
    const timer = setTimeout(() => resolve("silent"), ms);
    reader.read().then(
      (chunk) => {
        clearTimeout(timer);
        resolve(chunk);
      },
      (err) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

// The answer with its body passed through the idle limit and, for a 2xx answer to a streamed
// request, the event-stream check.
function watchedAnswer(
  response: Response,
  checked: boolean,
  marker: EndMarker | undefined,
  secrets: string[],
  upstream: AbortController,
): Response {
  const source = response.body;
  if (!source) return response;
  const reader = source.getReader();
  const check = new EventCheck(marker);
  // The idle limit runs from the protocol's last byte: keep-alive comments do not renew it.
  let spokeAt = Date.now();
  const head = new Uint8Array(headBytes);
  let headLength = 0;
  const type = response.headers.get("content-type")?.trim() || "none";
  const what = `HTTP ${response.status}, content type ${type}`;
  type Controller = ReadableStreamDefaultController<Uint8Array>;
  const fail = (controller: Controller, err: Error) => {
    upstream.abort(err);
    reader.cancel(err).catch(() => {});
    controller.error(err);
  };
  const notProtocol = (controller: Controller) => {
    watchFailure = "protocol";
    if (check.broken !== undefined) {
      const data = shown(check.broken.slice(0, headBytes), secrets);
      const text = `model answer has an event that is not JSON (${what}): "${data}"`;
      return fail(controller, new Error(text));
    }
    const body = new TextDecoder().decode(head.subarray(0, headLength), { stream: true });
    const start =
      headLength === 0 ? "the body is empty" : `the body begins "${shown(body, secrets)}"`;
    return fail(controller, new Error(`model answer is not an event stream (${what}): ${start}`));
  };
  const body = new ReadableStream<Uint8Array>({
    async pull(controller) {
      let chunk;
      try {
        chunk = await readWithin(reader, Math.max(1, spokeAt + modelIdleMs - Date.now()));
      } catch (err) {
        controller.error(err);
        return;
      }
      if (chunk === "silent") return fail(controller, silenceError());
      if (chunk.done) {
        if (checked) check.feed(new Uint8Array(), true);
        if (checked && (check.broken !== undefined || check.events === 0)) {
          return notProtocol(controller);
        }
        if (checked && marker && !check.ended) {
          watchFailure = "connection";
          const text = `the model's answer stopped before its end (${marker.name} never came)`;
          return fail(controller, new Error(text));
        }
        controller.close();
        return;
      }
      const bytes = chunk.value;
      if (headLength < headBytes) {
        const taken = bytes.subarray(0, headBytes - headLength);
        head.set(taken, headLength);
        headLength += taken.length;
      }
      if (checked) {
        const before = check.progress;
        check.feed(bytes);
        if (check.broken !== undefined) return notProtocol(controller);
        if (check.progress > before) spokeAt = Date.now();
      } else {
        spokeAt = Date.now();
      }
      controller.enqueue(bytes);
    },
    cancel(reason) {
      return reader.cancel(reason);
    },
  });
  const { status, statusText, headers } = response;
  return new Response(body, { status, statusText, headers });
}

// An answer whose head never came: a 200 whose body fails at once, so that the SDK hands the
// message to pi instead of its own connection text.
function silentAnswer(err: Error): Response {
  const body = new ReadableStream<Uint8Array>({ start: (controller) => controller.error(err) });
  const headers = { "content-type": "text/event-stream", [watchedMarker]: "silent" };
  return new Response(body, { status: 200, headers });
}

// A rate-limited model says in "Retry-After" when to ask again. Up to this long, the next
// request waits for that time (pi's own backoff is far shorter); a longer wait ends the turn at
// once, as no retry within it can succeed.
const maxRetryAfterMs = 60000;
let retryAfterUntil = 0; // when the next model request may go, in ms since the epoch

// The wait "Retry-After" asks for in ms (seconds or an HTTP date), or undefined.
function retryAfterMs(response: Response): number | undefined {
  const value = response.headers.get("retry-after")?.trim();
  if (!value) return undefined;
  if (/^\d+$/.test(value)) return Number(value) * 1000;
  const at = Date.parse(value);
  return Number.isNaN(at) ? undefined : Math.max(0, at - Date.now());
}

function sleepUnless(ms: number, signal: AbortSignal | undefined): Promise<void> {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve();
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal?.removeEventListener("abort", done);
      resolve();
    }
    signal?.addEventListener("abort", done, { once: true });
  });
}

// The refusal pi gets for a wait above the bound: a status it does not retry and a text that
// names none of the failures it retries, which the server words for the user.
function waitBeyondBoundAnswer(): Response {
  const message = "模型服务限流，要求的等待超过 60 秒 (Retry-After beyond the agent's 60 s bound)";
  return new Response(JSON.stringify({ error: { message, type: "invalid_request_error" } }), {
    status: 400,
    headers: { "content-type": "application/json", "x-pluvo-rate-limited": "1" },
  });
}

function installModelWatch() {
  const marker = Symbol.for("pluvo.modelWatch");
  const global = globalThis as any;
  if (global[marker]) return;
  const baseFetch: typeof fetch = globalThis.fetch;
  global[marker] = true;
  globalThis.fetch = async function (input: any, init?: any): Promise<Response> {
    if (!isModelRequest(input, init)) return baseFetch(input, init);
    const secrets = requestSecrets(init);
    const upstream = new AbortController();
    const caller: AbortSignal | undefined = init?.signal ?? input?.signal;
    const wait = retryAfterUntil - Date.now();
    if (wait > 0) await sleepUnless(wait, caller);
    const follow = () => upstream.abort(caller?.reason);
    if (caller?.aborted) follow();
    else caller?.addEventListener("abort", follow, { once: true });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const silent = new Promise<"silent">((resolve) => {
      timer = setTimeout(() => resolve("silent"), modelIdleMs);
    });
    const pending = baseFetch(input, { ...init, signal: upstream.signal });
    pending.catch(() => {});
    try {
      const first = await Promise.race([pending, silent]);
      if (first === "silent") {
        const err = silenceError();
        upstream.abort(err);
        return silentAnswer(err);
      }
      // The model SDK throws on a refusal before pi's after_provider_response is emitted, so
      // the status is kept here for the activity that reports the failed request.
      if (!first.ok && first.status >= 400 && first.status <= 599) {
        watchStatus = first.status;
        watchFailure = statusCategory(first.status);
        global[refusalKey] = { status: watchStatus, category: watchFailure };
        const asked = first.status === 429 || first.status === 503 ? retryAfterMs(first) : undefined;
        if (asked !== undefined && asked > maxRetryAfterMs) {
          await first.body?.cancel().catch(() => {});
          return waitBeyondBoundAnswer();
        }
        if (asked !== undefined) retryAfterUntil = Date.now() + asked;
      }
      const checked = first.ok && asksForStream(init);
      return watchedAnswer(first, checked, endMarkerOf(requestURL(input)), secrets, upstream);
    } finally {
      clearTimeout(timer);
    }
  } as typeof fetch;
}

// The servers of a run once connected: whether the required ones are, which failed, their
// clients and tools, and a print of what they offer.
type Connected = {
  ready: boolean;
  failed: string[];
  clients: Map<string, Client>;
  tools: { server: ManagedServer; tool: any }[];
  print: string;
};

// The servers connected side by side, with their tools and a print of what they offer.
async function connectServers(list: ManagedServer[]): Promise<Connected> {
  const enabled = mcpDisabled ? [] : list.filter((server) => !server.disabled);
  const results = await Promise.all(
    enabled.map(async (server) => {
      try {
        const client = await withTimeout(connect(server), server.startupTimeoutNanos, 30000);
        try {
          const { tools } = await client.listTools();
          return { server, client, tools };
        } catch (err) {
          await client.close().catch(() => {});
          throw err;
        }
      } catch {
        return { server, client: undefined, tools: [] as any[] };
      }
    }),
  );
  const out: Connected = { ready: true, failed: [], clients: new Map(), tools: [], print: "" };
  const print: unknown[] = [];
  for (const { server, client, tools } of results) {
    if (!client) {
      out.failed.push(server.name);
      if (server.required) out.ready = false;
      print.push([server.name, null]);
      continue;
    }
    out.clients.set(server.name, client);
    for (const tool of tools) out.tools.push({ server, tool });
    print.push([
      server.name,
      server.toolTimeoutNanos ?? 0,
      tools.map((t: any) => [t.name, t.description ?? "", t.inputSchema ?? null]),
    ]);
  }
  out.print = JSON.stringify(print);
  return out;
}

async function closeClients(list: Map<string, Client>) {
  await Promise.all([...list.values()].map((client) => client.close().catch(() => {})));
}

// What pi is told as notices: one JSON line carrying the run's observation token.
function notice(type: string, extra: Record<string, unknown>) {
  return JSON.stringify({ type, version: 1, token, ...extra });
}

// pi writes every update of a streamed answer with the whole message so far, twice (the
// update's "message" and its "partial"), so an answer in n pieces cost the square of its
// length to write and to read. The server reads an update's delta alone, and the message
// whole at its end, so each update goes out with only what it adds. Both objects are this
// update's own (the message is a copy made for it, the partial is read before it is sent):
// the answer pi keeps and sends at the message's end is untouched.
function sendOnlyWhatUpdatesAdd(pi: any) {
  pi.on("message_update", (event: any) => {
    if (event.message && typeof event.message === "object") event.message.content = [];
    if (event.assistantMessageEvent && typeof event.assistantMessageEvent === "object") {
      delete event.assistantMessageEvent.partial;
    }
  });
}

// Model activity: one request per provider call, numbered from 1, with the milliseconds
// since the request and its current phase began. Gives what starts the numbering again for
// the next run of a kept pi.
function reportModelActivity(pi: any) {
  let requestNumber = 0;
  let startedAt = "";
  let requestStartMs = 0;
  let phase = "";
  let phaseStartMs = 0;
  let replying = false;
  function activity(ctx: any, next: string, active: boolean, extra: Record<string, unknown> = {}) {
    const nowMs = Date.now();
    if (next !== phase) {
      phase = next;
      phaseStartMs = nowMs;
    }
    ctx.ui.notify(
      notice("pluvo_model_activity", {
        activity: {
          requestId: `request-${requestNumber}`,
          phase: next,
          active,
          transition: true,
          startedAt,
          observedAt: new Date(nowMs).toISOString(),
          elapsedMs: Math.max(0, nowMs - requestStartMs),
          phaseElapsedMs: Math.max(0, nowMs - phaseStartMs),
          observation: "provider",
          ...extra,
        },
      }),
      "info",
    );
  }
  pi.on("before_provider_request", (_event: any, ctx: any) => {
    const base = String(ctx.model?.baseUrl ?? "").replace(/\/+$/, "");
    if (base) modelBases.add(base);
    watchFailure = undefined;
    watchStatus = undefined;
    (globalThis as any)[refusalKey] = undefined;
    requestNumber += 1;
    requestStartMs = Date.now();
    startedAt = new Date(requestStartMs).toISOString();
    phase = "";
    replying = false;
    activity(ctx, "waiting", true);
  });
  pi.on("after_provider_response", (event: any, ctx: any) => {
    if (typeof event.status === "number" && event.status >= 400) {
      // The stand-in for a rate limit whose wait is beyond the bound reports the limit.
      const limited = event.headers?.["x-pluvo-rate-limited"] !== undefined;
      const status = limited ? 429 : event.status >= 100 && event.status <= 599 ? event.status : undefined;
      activity(ctx, "failed", false, {
        failureCategory: statusCategory(status ?? event.status),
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
    if (reason === "error") {
      activity(ctx, "failed", false, {
        failureCategory: watchFailure ?? "unknown",
        failurePhase: replying ? "replying" : "waiting",
        observedHttpStatus: watchStatus,
      });
    } else if (reason === "aborted") activity(ctx, "cancelled", false);
    else activity(ctx, "completed", false);
  });
  return () => {
    requestNumber = 0;
    phase = "";
    replying = false;
    watchFailure = undefined;
    watchStatus = undefined;
  };
}

// The two commands of the managed runtime: the check, which connects the servers pi was
// started with, and the bind, which hands a kept pi the next run's servers, policy and
// variables; a bound run restarts the request numbering.
function registerRuntimeCommands(pi: any, restartActivity: () => void) {
  let ready: Promise<{ ready: boolean; failed: string[] }> | undefined;
  // The connected servers of the current run by name; the registered tools call through it,
  // so that a kept pi's next run reaches that run's servers.
  let clients = new Map<string, Client>();
  let offered = ""; // what the registered tools are, to compare a later run's against

  async function connectAll(list: ManagedServer[]) {
    const connected = await connectServers(list);
    clients = connected.clients;
    offered = connected.print;
    for (const { server, tool } of connected.tools) {
      pi.registerTool({
        name: `${server.name}_${tool.name}`.replace(/-/g, "_"),
        label: tool.name,
        description: tool.description ?? tool.name,
        parameters: tool.inputSchema,
        async execute(_id: string, params: any) {
          const client = clients.get(server.name);
          if (!client) throw new Error(`MCP server ${server.name} is not connected`);
          const result: any = await withTimeout(
            client.callTool({ name: tool.name, arguments: params ?? {} }),
            server.toolTimeoutNanos,
            600000,
          );
          const content = result.content ?? [];
          // pi marks a tool failed only when execute throws.
          if (result.isError) throw new Error(toolErrorText(content, tool.name));
          return { content, details: {} };
        },
      });
    }
    return { ready: connected.ready, failed: connected.failed };
  }

  // The binding of a run: the file the server wrote, which must still hash to the digest it
  // gave; its variables (null unsets one), policy and servers replace the last run's.
  async function bindRun(args: string) {
    const [path, digest] = args.trim().split(/\s+/);
    const bytes = readFileSync(path);
    if (createHash("sha256").update(bytes).digest("hex") !== digest) {
      throw new Error("run binding digest does not match");
    }
    const binding = JSON.parse(bytes.toString("utf8"));
    for (const [name, value] of Object.entries<any>(binding.env ?? {})) {
      if (value === null) delete process.env[name];
      else process.env[name] = String(value);
    }
    if (!ready) {
      // A pi started ahead of its session's first run has offered no tools yet: the run's
      // servers become its tools, as they would in a pi started for the run.
      policy = binding.policy ?? {};
      ready = connectAll(binding.servers ?? []);
      const status = await ready;
      return { ready: status.ready, bound: true, failed: status.failed };
    }
    const next = await connectServers(binding.servers ?? []);
    if (next.print !== offered) {
      await closeClients(next.clients);
      return { ready: false, bound: false, failed: next.failed };
    }
    const previous = clients;
    clients = next.clients;
    policy = binding.policy ?? {};
    await closeClients(previous);
    return { ready: next.ready, bound: true, failed: next.failed };
  }

  pi.registerCommand("pluvo-runtime-check", {
    description: "Report whether the managed runtime is ready",
    handler: async (_args: string, ctx: any) => {
      ready ??= connectAll(servers);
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

  pi.registerCommand("pluvo-run-bind", {
    description: "Take the next run's servers, policy and variables",
    handler: async (args: string, ctx: any) => {
      let status = { ready: false, bound: false, failed: [] as string[] };
      try {
        await ready;
        status = await bindRun(args);
      } catch {}
      // The run's requests are numbered from 1, as in a pi of its own.
      if (status.bound) restartActivity();
      if (status.failed.length > 0) {
        ctx.ui.notify(`MCP servers need attention: ${status.failed.join(", ")}`, "warning");
      }
      ctx.ui.notify(
        JSON.stringify({
          type: "pluvo_runtime_status",
          ready: status.ready,
          bound: status.bound,
          version: "1",
        }),
        "info",
      );
    },
  });
}

// Context budget: a rough count of the conversation against the model's window.
function watchContextBudget(pi: any) {
  pi.on("context", (event: any, ctx: any) => {
    const window = ctx.model?.contextWindow;
    if (!window) return;
    const estimate = Math.ceil(JSON.stringify(event.messages ?? []).length / 4);
    if (estimate > window) {
      ctx.ui.notify(notice("pluvo_context_budget", {}), "warning");
      ctx.abort?.();
    }
  });
}

// The argument text of each streamed tool call, by its place in the message while it streams
// and by its id once it ended: pi reads a cut text as far as it goes and would run the call
// with what was there.
function watchToolArguments(pi: any) {
  const streaming = new Map<number, string>();
  const ended = new Map<string, string>();
  // Only a new answer of the model starts anew: the results of its calls are messages too,
  // and come between the calls that are still to run.
  pi.on("message_start", (event: any) => {
    if (event.message?.role !== "assistant") return;
    streaming.clear();
    ended.clear();
  });
  pi.on("message_update", (event: any) => {
    const update = event.assistantMessageEvent;
    if (!update || typeof update.contentIndex !== "number") return;
    if (update.type === "toolcall_start") streaming.set(update.contentIndex, "");
    else if (update.type === "toolcall_delta" && typeof update.delta === "string") {
      streaming.set(update.contentIndex, (streaming.get(update.contentIndex) ?? "") + update.delta);
    } else if (update.type === "toolcall_end") {
      const id = update.toolCall?.id;
      if (typeof id === "string" && id) ended.set(id, streaming.get(update.contentIndex) ?? "");
      streaming.delete(update.contentIndex);
    }
  });
  return (toolCallId: string): boolean => {
    const text = ended.get(toolCallId);
    // No arguments at all is a call without any, which pi reads as {}.
    if (text === undefined || text.trim() === "") return true;
    try {
      const value = JSON.parse(text);
      return value !== null && typeof value === "object" && !Array.isArray(value);
    } catch {
      return false;
    }
  };
}

// A call the model sent broken is not run: the model gets the reason as the tool's error,
// and the chat shows the refusal.
function refuseBrokenToolCalls(pi: any) {
  const whole = watchToolArguments(pi);
  pi.on("tool_call", (event: any) => {
    if (typeof event.toolCallId !== "string" || !event.toolCallId || !event.toolName) {
      return {
        block: true,
        reason:
          "模型发送的工具调用不完整（缺少调用 id 或工具名），未执行 / The model sent a broken " +
          "tool call (no call id or tool name); it was not run.",
      };
    }
    if (!whole(event.toolCallId)) {
      return {
        block: true,
        reason:
          "模型发送的工具参数不完整（不是完整的 JSON 对象），未执行；请重新发送完整的调用 / " +
          "The model's tool arguments stopped halfway (not a whole JSON object), so the tool " +
          "was not run; send the whole call again.",
      };
    }
  });
}

// Tool approvals: "ask" confirms every tool that changes something, "read-only" refuses it.
function askBeforeTools(pi: any) {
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

// pi writes its events to a pipe that the server reads; an asynchronous pipe queues every
// line pi writes faster than the server reads in pi's memory, and a long answer (each of its
// updates carries the whole text so far) then grows it without bound until a write fails and
// pi dies mid-line. Blocking writes make pi wait for the reader instead.
function writeEventsBlocking() {
  const handle = (process.stdout as any)._handle;
  if (handle && typeof handle.setBlocking === "function") handle.setBlocking(true);
}

export default function (pi: any) {
  writeEventsBlocking();
  registerModelSnapshot(pi);
  installModelWatch();
  const restartActivity = reportModelActivity(pi);
  sendOnlyWhatUpdatesAdd(pi);
  registerRuntimeCommands(pi, restartActivity);
  watchContextBudget(pi);
  refuseBrokenToolCalls(pi);
  askBeforeTools(pi);
}
