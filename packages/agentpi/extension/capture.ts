// The capture writer of a diagnosed run. When the server names a run directory in
// QUORVEL_PI_DEBUG_CAPTURE_DIR, this extension follows the run's provider requests, tool
// calls and compactions and writes, within the limits of the directory's capture.json:
// summary.json (rewritten whole, through a temporary file and a rename), trace.jsonl (one
// JSON value a line, appended) and, when captureBodies is set, each request payload and
// failed answer as a body file in bodies/. Nothing it writes holds a key in the clear: the
// values of the process's credential variables, bearer credentials and secret-key words
// are replaced, and members that carry credentials (authorization, headers, api keys and
// the like) are dropped, before anything reaches the disk. The server redacts again when
// it reads a capture back. A pi kept for its session's next run follows that run's directory
// from the run's start.
import * as fs from "node:fs";
import * as path from "node:path";
import { randomBytes } from "node:crypto";

type Contract = {
  captureBodies?: boolean;
  flushMs?: number;
  maxBodyBytes?: number;
  maxQueueBytes?: number;
  maxRunBytes?: number;
  schemaVersion?: number;
};

type RequestRecord = {
  id: string;
  model?: string;
  state: string;
  startedAt: string;
  durationMs?: number;
  firstEventMs?: number;
  headerMs?: number;
  firstTextMs?: number;
  firstThinkingMs?: number;
  firstToolArgumentsMs?: number;
  status?: number;
  bodyId?: string;
  errorBodyId?: string;
  lastEventAt?: string;
  lastOutputAt?: string;
  error?: { category: string; phase: string; source: string };
};

type ToolRecord = {
  id: string;
  name: string;
  state: string;
  startedAt: string;
  endedAt?: string;
  durationMs?: number;
  waitMs?: number;
  totalMs?: number;
};

type Compaction = { startedAt: string; durationMs: number; state: string };

const redactedText = "[redacted]";
// Member names whose values are credentials, whatever they hold.
const sensitiveName =
  /authorization|cookie|password|secret|signature|^api.?key$|^access.?token$|^refresh.?token$|^headers$|^encrypted/i;
// Credentials in text: a bearer credential, or a word of a secret API key.
const credentialPattern = /\bbearer\s+[A-Za-z0-9._~+/=-]+|\bsk-[A-Za-z0-9_-]{12,}/gi;
const secretWords = ["TOKEN", "SECRET", "PASSWORD", "KEY", "AUTH"];
const maxDepth = 64;
const maxShortText = 200; // ids, names and models in the summary and the trace

function readContract(dir: string): Contract | undefined {
  try {
    const file = path.join(dir, "capture.json");
    const st = fs.lstatSync(file);
    if (!st.isFile() || st.size > 65536) return undefined;
    const contract = JSON.parse(fs.readFileSync(file, "utf8")) as Contract;
    return contract?.schemaVersion === 1 ? contract : undefined;
  } catch {
    return undefined;
  }
}

function bounded(value: unknown, low: number, high: number, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) && value >= low && value <= high ? value : fallback;
}

// The values of the variables whose names mark them as credentials; the longest first, so
// that a key containing another is replaced whole. Values under 6 bytes are too common.
function secretValues(env: NodeJS.ProcessEnv): string[] {
  const out = new Set<string>();
  for (const [name, value] of Object.entries(env)) {
    if (!value || Buffer.byteLength(value) < 6) continue;
    const upper = name.toUpperCase();
    if (secretWords.some((word) => upper.includes(word))) out.add(value);
  }
  return [...out].sort((a, b) => b.length - a.length);
}

function short(value: unknown): string {
  return String(value ?? "").slice(0, maxShortText);
}

type Handlers = Record<string, (...args: any[]) => void>;

type Scrub = { media: boolean; truncated: boolean };

// The room of one run's directory, each figure bounded whatever its contract says.
type Room = {
  captureBodies: boolean;
  flushMs: number;
  maxBodyBytes: number;
  maxQueueBytes: number;
  summaryRoom: number;
  traceAndBodyRoom: number;
};

function roomOf(contract: Contract): Room {
  const maxRunBytes = bounded(contract.maxRunBytes, 0, 1 << 30, 4 << 20);
  // What this writer leaves in the directory stays within maxRunBytes: the summary has a
  // share of its own and the trace and the bodies share the rest.
  const summaryRoom = Math.min(1 << 20, Math.floor(maxRunBytes / 2));
  return {
    captureBodies: contract.captureBodies === true,
    flushMs: bounded(contract.flushMs, 10, 10000, 100),
    maxBodyBytes: bounded(contract.maxBodyBytes, 1024, 64 << 20, 2 << 20),
    maxQueueBytes: bounded(contract.maxQueueBytes, 1024, 64 << 20, 2 << 20),
    summaryRoom,
    traceAndBodyRoom: maxRunBytes - summaryRoom,
  };
}

// What leaves the process without its credentials: the values of its credential variables
// (as they are when the run's writer opens) and credential words are replaced.
class Redactor {
  constructor(private readonly secrets: string[]) {}

  redact(text: string): string {
    for (const secret of this.secrets) if (text.includes(secret)) text = text.split(secret).join(redactedText);
    return text.replace(credentialPattern, redactedText);
  }

  // A copy of a captured value without credentials; media payloads become their size.
  scrub(value: unknown, name: string, depth: number, state: Scrub): unknown {
    if (name && sensitiveName.test(name)) return redactedText;
    if (depth > maxDepth) {
      state.truncated = true;
      return "[omitted]";
    }
    if (typeof value === "string") {
      const trimmed = value.trim();
      if (trimmed.startsWith("{") || trimmed.startsWith("[")) {
        try {
          const inner = JSON.parse(trimmed);
          if (inner !== null && typeof inner === "object") {
            return JSON.stringify(this.scrub(inner, "", depth + 1, state));
          }
        } catch {}
      }
      if (value.startsWith("data:") || name === "base64" || name === "image_url") {
        state.media = true;
        return { omitted: "media", characters: Buffer.byteLength(value) };
      }
      return this.redact(value);
    }
    if (Array.isArray(value)) return value.map((item) => this.scrub(item, "", depth + 1, state));
    if (value !== null && typeof value === "object") {
      const out: Record<string, unknown> = {};
      for (const [key, item] of Object.entries(value)) out[key] = this.scrub(item, key, depth + 1, state);
      return out;
    }
    return value;
  }
}

// Writes text to file through a temporary file beside it and a rename.
function writeAtomic(file: string, text: string): boolean {
  const temp = path.join(path.dirname(file), `.diagnostic-${randomBytes(8).toString("hex")}`);
  try {
    const fd = fs.openSync(temp, "wx", 0o600);
    try {
      const bytes = Buffer.from(text);
      for (let done = 0; done < bytes.length; ) done += fs.writeSync(fd, bytes, done);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temp, file);
    return true;
  } catch {
    try {
      fs.unlinkSync(temp);
    } catch {}
    return false;
  }
}

// The files of one run's directory within its room: the summary, the trace and the bodies.
class CaptureFiles {
  readonly summary = {
    schemaVersion: 1,
    finished: false,
    partial: false,
    reason: "",
    requests: [] as RequestRecord[],
    tools: [] as ToolRecord[],
    compactions: [] as Compaction[],
  };
  private summaryFull = false; // entries are no longer kept
  private usedBytes = 0; // trace lines and bodies written or queued
  private queue: string[] = [];
  private queuedBytes = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private readonly redactor = new Redactor(secretValues(process.env));

  constructor(
    private readonly dir: string,
    private readonly room: Room,
  ) {}

  limit(reason: string): void {
    this.summary.partial = true;
    if (!this.summary.reason) this.summary.reason = reason;
  }

  keep<T>(list: T[], entry: T): boolean {
    if (this.summaryFull) {
      this.limit("capture_limit");
      return false;
    }
    list.push(entry);
    return true;
  }

  // The summary within its room: when it has outgrown it, no further entries are kept and
  // the latest ones are given up until it fits.
  private writeSummary(): void {
    const summary = this.summary;
    let text = JSON.stringify(summary);
    if (Buffer.byteLength(text) > this.room.summaryRoom) {
      this.summaryFull = true;
      this.limit("capture_limit");
      const lists: unknown[][] = [summary.requests, summary.tools, summary.compactions];
      while (Buffer.byteLength(text) > this.room.summaryRoom && lists.some((list) => list.length > 0)) {
        const longest = lists.reduce((a, b) => (b.length > a.length ? b : a));
        longest.splice(longest.length - Math.ceil(longest.length / 10));
        text = JSON.stringify(summary);
      }
      if (Buffer.byteLength(text) > this.room.summaryRoom) return;
    }
    if (!writeAtomic(path.join(this.dir, "summary.json"), text)) this.limit("capture_write_failed");
  }

  flush(): void {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = undefined;
    }
    if (this.queue.length > 0) {
      try {
        fs.appendFileSync(path.join(this.dir, "trace.jsonl"), this.queue.join(""), { mode: 0o600 });
      } catch {
        this.limit("capture_write_failed");
      }
      this.queue = [];
      this.queuedBytes = 0;
    }
    this.writeSummary();
  }

  trace(type: string, fields: Record<string, unknown>): void {
    const line = JSON.stringify({ type, at: new Date().toISOString(), ...fields }) + "\n";
    const bytes = Buffer.byteLength(line);
    if (this.usedBytes + bytes > this.room.traceAndBodyRoom) return this.limit("capture_limit");
    if (this.queuedBytes + bytes > this.room.maxQueueBytes) this.flush();
    this.queue.push(line);
    this.queuedBytes += bytes;
    this.usedBytes += bytes;
    if (!this.timer) this.timer = setTimeout(() => this.flush(), this.room.flushMs);
  }

  // Writes one body file; answers its id, or nothing when bodies are off or out of room.
  body(id: string, kind: string, content: unknown): string | undefined {
    if (!this.room.captureBodies) return undefined;
    const text = this.bodyText(id, kind, content);
    const bytes = Buffer.byteLength(text);
    if (this.usedBytes + bytes > this.room.traceAndBodyRoom) {
      this.limit("capture_limit");
      return undefined;
    }
    try {
      fs.mkdirSync(path.join(this.dir, "bodies"), { recursive: true, mode: 0o700 });
    } catch {}
    if (!writeAtomic(path.join(this.dir, "bodies", `${id}.json`), text)) {
      this.limit("capture_write_failed");
      return undefined;
    }
    this.usedBytes += bytes;
    return id;
  }

  // A body file's text: the scrubbed content, or none when it does not fit a body.
  private bodyText(id: string, kind: string, content: unknown): string {
    const state: Scrub = { media: false, truncated: false };
    const omitted: string[] = [];
    let text: string | undefined;
    try {
      const scrubbed = this.redactor.scrub(content ?? null, "", 0, state);
      if (state.media) omitted.push("media");
      text = JSON.stringify({
        id,
        kind,
        content: scrubbed,
        truncated: state.truncated,
        redacted: true,
        ...(omitted.length > 0 ? { omitted } : {}),
      });
    } catch {}
    if (text === undefined || Buffer.byteLength(text) > this.room.maxBodyBytes) {
      omitted.push("content");
      text = JSON.stringify({ id, kind, content: null, truncated: true, redacted: true, omitted });
    }
    return text;
  }
}

const since = (start: number) => Date.now() - start;

// The handlers that follow the model requests of the run.
function requestHandlers(files: CaptureFiles): Handlers {
  let requestCount = 0; // numbered as the managed extension numbers its model activity
  let requestStart = 0;
  let current: RequestRecord | undefined;
  return {
    before_provider_request: (event: any, ctx: any) => {
      requestCount += 1;
      requestStart = Date.now();
      const request: RequestRecord = {
        id: `request-${requestCount}`,
        model: ctx?.model?.id === undefined ? undefined : short(ctx.model.id),
        state: "running",
        startedAt: new Date(requestStart).toISOString(),
      };
      current = files.keep(files.summary.requests, request) ? request : undefined;
      if (!current) return;
      current.bodyId = files.body(current.id, "provider-request", event?.payload);
      files.trace("provider_request", { requestId: current.id, model: current.model });
    },

    after_provider_response: (event: any) => {
      // The managed extension's stand-in for a head that never came is no answer of the model.
      if (!current || event?.headers?.["x-pluvo-watch"]) return;
      current.headerMs = since(requestStart);
      if (typeof event?.status === "number") current.status = event.status;
      if (typeof event?.status === "number" && event.status >= 400) {
        current.state = "failed";
        current.error = {
          category: event.status === 429 ? "rate_limit" : event.status >= 500 ? "upstream" : "invalid_request",
          phase: "waiting",
          source: "provider",
        };
      }
      files.trace("provider_response", { requestId: current.id, status: current.status });
    },

    message_update: (event: any) => {
      if (!current) return;
      const elapsed = since(requestStart);
      const now = new Date().toISOString();
      current.firstEventMs ??= elapsed;
      current.lastEventAt = now;
      const kind = event?.assistantMessageEvent?.type;
      if (kind === "text_delta") current.firstTextMs ??= elapsed;
      if (kind === "thinking_delta") current.firstThinkingMs ??= elapsed;
      if (kind === "toolcall_delta") current.firstToolArgumentsMs ??= elapsed;
      if (kind === "text_delta" || kind === "thinking_delta" || kind === "toolcall_delta") current.lastOutputAt = now;
    },

    message_end: (event: any) => {
      const message = event?.message;
      if (!current || message?.role !== "assistant") return;
      current.durationMs = since(requestStart);
      const reason = message.stopReason;
      if (reason === "error") {
        failRequest(files, current, message);
      } else if (reason === "aborted") {
        current.state = "cancelled";
      } else if (current.state === "running") {
        current.state = "complete";
      }
      files.trace("provider_request_end", { requestId: current.id, state: current.state, durationMs: current.durationMs });
      current = undefined;
    },
  };
}

// Records the model's failed answer to the request, with its error body.
function failRequest(files: CaptureFiles, current: RequestRecord, message: any): void {
  current.state = "failed";
  // The managed extension keeps the status of a refusal, whose after_provider_response
  // never comes.
  const refusal = (globalThis as any)[Symbol.for("pluvo.modelRefusal")];
  if (refusal) {
    current.status ??= refusal.status;
    current.error ??= { category: refusal.category, phase: "waiting", source: "provider" };
  }
  current.error ??= { category: "unknown", phase: current.firstEventMs === undefined ? "waiting" : "replying", source: "provider" };
  current.errorBodyId = files.body(`${current.id}-error`, "provider-error", { message: message.errorMessage ?? "" });
}

// The handlers that follow the run's tool calls.
function toolHandlers(files: CaptureFiles): Handlers {
  const toolStarts = new Map<string, number>();
  return {
    tool_call: (event: any) => {
      toolStarts.set(short(event?.toolCallId), Date.now());
    },

    tool_execution_start: (event: any) => {
      const id = short(event?.toolCallId);
      const now = Date.now();
      const seen = toolStarts.get(id) ?? now;
      toolStarts.set(id, seen);
      const tool: ToolRecord = {
        id,
        name: short(event?.toolName),
        state: "running",
        startedAt: new Date(now).toISOString(),
        waitMs: now - seen,
      };
      if (!files.keep(files.summary.tools, tool)) return;
      files.trace("tool_start", { toolCallId: id, name: tool.name });
    },

    tool_execution_end: (event: any) => {
      const id = short(event?.toolCallId);
      const tool = files.summary.tools.find((t) => t.id === id && t.state === "running");
      if (!tool) return;
      const now = Date.now();
      tool.state = event?.isError ? "failed" : "complete";
      tool.endedAt = new Date(now).toISOString();
      tool.durationMs = now - Date.parse(tool.startedAt);
      tool.totalMs = now - (toolStarts.get(id) ?? now);
      toolStarts.delete(id);
      files.trace("tool_end", { toolCallId: id, state: tool.state, durationMs: tool.durationMs });
    },
  };
}

// The handlers of the run's compactions, its end and the process's.
function runHandlers(files: CaptureFiles): Handlers {
  let compactionStart: number | undefined;
  return {
    session_before_compact: () => {
      compactionStart = Date.now();
    },

    session_compact: () => {
      const start = compactionStart ?? Date.now();
      compactionStart = undefined;
      const compaction = { startedAt: new Date(start).toISOString(), durationMs: since(start), state: "complete" };
      if (!files.keep(files.summary.compactions, compaction)) return;
      files.trace("compaction", {});
    },

    agent_end: () => {
      files.summary.finished = true;
      for (const tool of files.summary.tools) {
        if (tool.state === "running") {
          tool.state = "interrupted";
          files.limit("tool_interrupted");
        }
      }
      files.trace("run_end", {});
      files.flush();
    },

    session_shutdown: () => files.flush(),
    exit: () => files.flush(),
  };
}

// The writer of one run's directory, as handlers of pi's events by name; none when the
// directory holds no contract.
function openCapture(dir: string): Handlers | undefined {
  if (!dir || !path.isAbsolute(dir)) return undefined;
  const contract = readContract(dir);
  if (!contract) return undefined;
  const files = new CaptureFiles(dir, roomOf(contract));
  return { ...requestHandlers(files), ...toolHandlers(files), ...runHandlers(files) };
}

const events = [
  "before_provider_request",
  "after_provider_response",
  "message_update",
  "message_end",
  "tool_call",
  "tool_execution_start",
  "tool_execution_end",
  "session_before_compact",
  "session_compact",
  "agent_end",
  "session_shutdown",
];

export default function (pi: any) {
  let dir = process.env.QUORVEL_PI_DEBUG_CAPTURE_DIR ?? "";
  let capture = openCapture(dir);
  // A pi kept for its session's next run is handed that run's directory before the run
  // starts: what was written for the last one is flushed there and the new one begins.
  pi.on("agent_start", () => {
    const next = process.env.QUORVEL_PI_DEBUG_CAPTURE_DIR ?? "";
    if (next === dir) return;
    capture?.session_shutdown?.();
    dir = next;
    capture = openCapture(dir);
  });
  for (const name of events) {
    pi.on(name, (...args: any[]) => {
      capture?.[name]?.(...args);
    });
  }
  process.on("exit", () => capture?.exit?.());
}
