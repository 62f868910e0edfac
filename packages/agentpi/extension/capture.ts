// The capture writer of a diagnosed run. When the server names a run directory in
// QUORVEL_PI_DEBUG_CAPTURE_DIR, this extension follows the run's provider requests, tool
// calls and compactions and writes, within the limits of the directory's capture.json:
// summary.json (rewritten whole, through a temporary file and a rename), trace.jsonl (one
// JSON value a line, appended) and, when captureBodies is set, each request payload and
// failed answer as a body file in bodies/. The server reads these back and redacts them.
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

export default function (pi: any) {
  const dir = process.env.QUORVEL_PI_DEBUG_CAPTURE_DIR ?? "";
  if (!dir || !path.isAbsolute(dir)) return;
  const contract = readContract(dir);
  if (!contract) return;
  const captureBodies = contract.captureBodies === true;
  const flushMs = bounded(contract.flushMs, 10, 10000, 100);
  const maxBodyBytes = bounded(contract.maxBodyBytes, 1024, 64 << 20, 2 << 20);
  const maxQueueBytes = bounded(contract.maxQueueBytes, 1024, 64 << 20, 2 << 20);
  const maxRunBytes = bounded(contract.maxRunBytes, 0, 1 << 30, 4 << 20);

  const summary = {
    schemaVersion: 1,
    finished: false,
    partial: false,
    reason: "",
    requests: [] as RequestRecord[],
    tools: [] as ToolRecord[],
    compactions: [] as { startedAt: string; durationMs: number; state: string }[],
  };
  let usedBytes = 0; // trace lines and bodies written or queued
  let queue: string[] = [];
  let queuedBytes = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let requestStart = 0;
  let current: RequestRecord | undefined;
  const toolStarts = new Map<string, number>();
  let compactionStart: number | undefined;

  const limit = (reason: string) => {
    summary.partial = true;
    if (!summary.reason) summary.reason = reason;
  };

  const writeAtomic = (file: string, text: string) => {
    const temp = path.join(path.dirname(file), `.diagnostic-${randomBytes(8).toString("hex")}`);
    try {
      fs.writeFileSync(temp, text, { mode: 0o600 });
      fs.renameSync(temp, file);
    } catch {
      try {
        fs.unlinkSync(temp);
      } catch {}
    }
  };

  const flush = () => {
    if (timer) {
      clearTimeout(timer);
      timer = undefined;
    }
    if (queue.length > 0) {
      try {
        fs.appendFileSync(path.join(dir, "trace.jsonl"), queue.join(""), { mode: 0o600 });
      } catch {
        limit("capture_write_failed");
      }
      queue = [];
      queuedBytes = 0;
    }
    writeAtomic(path.join(dir, "summary.json"), JSON.stringify(summary));
  };

  const schedule = () => {
    if (!timer) timer = setTimeout(flush, flushMs);
  };

  const trace = (type: string, fields: Record<string, unknown>) => {
    const line = JSON.stringify({ type, at: new Date().toISOString(), ...fields }) + "\n";
    const bytes = Buffer.byteLength(line);
    if (usedBytes + bytes > maxRunBytes) return limit("capture_limit");
    if (queuedBytes + bytes > maxQueueBytes) flush();
    queue.push(line);
    queuedBytes += bytes;
    usedBytes += bytes;
    schedule();
  };

  // Writes one body file; answers its id, or nothing when bodies are off or out of room.
  const body = (id: string, kind: string, content: unknown): string | undefined => {
    if (!captureBodies) return undefined;
    let text: string;
    try {
      text = JSON.stringify({ id, kind, content: content ?? null, truncated: false, redacted: false });
    } catch {
      text = JSON.stringify({ id, kind, content: null, truncated: true, redacted: false, omitted: ["content"] });
    }
    if (Buffer.byteLength(text) > maxBodyBytes) {
      text = JSON.stringify({ id, kind, content: null, truncated: true, redacted: false, omitted: ["content"] });
    }
    const bytes = Buffer.byteLength(text);
    if (usedBytes + bytes > maxRunBytes) {
      limit("capture_limit");
      return undefined;
    }
    try {
      fs.mkdirSync(path.join(dir, "bodies"), { recursive: true, mode: 0o700 });
      writeAtomic(path.join(dir, "bodies", `${id}.json`), text);
    } catch {
      limit("capture_write_failed");
      return undefined;
    }
    usedBytes += bytes;
    return id;
  };

  const since = (start: number) => Date.now() - start;

  pi.on("before_provider_request", (event: any, ctx: any) => {
    requestStart = Date.now();
    current = {
      id: `request-${summary.requests.length + 1}`,
      model: ctx?.model?.id,
      state: "running",
      startedAt: new Date(requestStart).toISOString(),
    };
    summary.requests.push(current);
    current.bodyId = body(current.id, "provider-request", event?.payload);
    trace("provider_request", { requestId: current.id, model: current.model });
  });

  pi.on("after_provider_response", (event: any) => {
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
    trace("provider_response", { requestId: current.id, status: current.status });
  });

  pi.on("message_update", (event: any) => {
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
  });

  pi.on("message_end", (event: any) => {
    const message = event?.message;
    if (!current || message?.role !== "assistant") return;
    current.durationMs = since(requestStart);
    const reason = message.stopReason;
    if (reason === "error") {
      current.state = "failed";
      current.error ??= { category: "unknown", phase: current.firstEventMs === undefined ? "waiting" : "replying", source: "provider" };
      current.errorBodyId = body(`${current.id}-error`, "provider-error", { message: message.errorMessage ?? "" });
    } else if (reason === "aborted") {
      current.state = "cancelled";
    } else if (current.state === "running") {
      current.state = "complete";
    }
    trace("provider_request_end", { requestId: current.id, state: current.state, durationMs: current.durationMs });
    current = undefined;
  });

  pi.on("tool_call", (event: any) => {
    toolStarts.set(String(event?.toolCallId ?? ""), Date.now());
  });

  pi.on("tool_execution_start", (event: any) => {
    const id = String(event?.toolCallId ?? "");
    const now = Date.now();
    const seen = toolStarts.get(id) ?? now;
    toolStarts.set(id, seen);
    summary.tools.push({
      id,
      name: String(event?.toolName ?? ""),
      state: "running",
      startedAt: new Date(now).toISOString(),
      waitMs: now - seen,
    });
    trace("tool_start", { toolCallId: id, name: event?.toolName });
  });

  pi.on("tool_execution_end", (event: any) => {
    const id = String(event?.toolCallId ?? "");
    const tool = summary.tools.find((t) => t.id === id && t.state === "running");
    if (!tool) return;
    const now = Date.now();
    tool.state = event?.isError ? "failed" : "complete";
    tool.endedAt = new Date(now).toISOString();
    tool.durationMs = now - Date.parse(tool.startedAt);
    tool.totalMs = now - (toolStarts.get(id) ?? now);
    toolStarts.delete(id);
    trace("tool_end", { toolCallId: id, state: tool.state, durationMs: tool.durationMs });
  });

  pi.on("session_before_compact", () => {
    compactionStart = Date.now();
  });

  pi.on("session_compact", () => {
    const start = compactionStart ?? Date.now();
    summary.compactions.push({ startedAt: new Date(start).toISOString(), durationMs: since(start), state: "complete" });
    compactionStart = undefined;
    trace("compaction", {});
  });

  pi.on("agent_end", () => {
    summary.finished = true;
    for (const tool of summary.tools) {
      if (tool.state === "running") {
        tool.state = "interrupted";
        limit("tool_interrupted");
      }
    }
    trace("run_end", {});
    flush();
  });

  pi.on("session_shutdown", () => flush());
  process.on("exit", () => flush());
}
