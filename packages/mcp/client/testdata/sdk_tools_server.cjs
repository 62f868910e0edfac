#!/usr/bin/env node
// An MCP server built with the official SDK, for the client's tests, over stdio or, with
// --http, over streamable HTTP on a loopback port it prints as its first line of output.
//   sdk_tools_server.cjs --npm <dir holding node_modules> --mode <mode> [--pidfile <path>]
//                        [--env-out <path>] [--http [--json] [--bearer <token>]]
// Modes: "tools:<n>" lists n object tools (pages of 50, with cursors), or with n = 0 the
// tools echo, env, sleep and big; "empty" lists none; "duplicate:<i>" lists 60 tools
// whose last is named like tool i (on the first page: a repeat across pages; from 50 on,
// on the same page); "array" lists one tool whose input is an array; "silent" never
// answers (and keeps a child of its own in its process group); "docs" lists "doc.read"
// (annotated read-only) and "doc.write", which both echo their arguments. --env-out writes the
// process environment as JSON; --json answers HTTP requests as JSON, not event streams;
// --bearer refuses (401) a request without that bearer token.
const path = require("path");
const fs = require("fs");
const { createRequire } = require("module");

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const mode = option("--mode", "tools:0");
const pidfile = option("--pidfile", "");
if (pidfile) fs.writeFileSync(pidfile, String(process.pid));
const envOut = option("--env-out", "");
if (envOut) fs.writeFileSync(envOut, JSON.stringify(process.env));

if (mode === "silent") {
  require("child_process").spawn("sleep", ["600"], { stdio: "ignore" });
  setInterval(() => {}, 1000);
  return;
}

const sdk = createRequire(path.join(option("--npm", "."), "package.json"));
const { Server } = sdk("@modelcontextprotocol/sdk/server/index.js");
const { StdioServerTransport } = sdk("@modelcontextprotocol/sdk/server/stdio.js");
const { ListToolsRequestSchema, CallToolRequestSchema } = sdk("@modelcontextprotocol/sdk/types.js");

const objectInput = { type: "object", properties: { text: { type: "string" } } };
let tools = [];
if (mode === "array") {
  tools = [{ name: "listy", description: "array input", inputSchema: { type: "array" } }];
} else if (mode === "docs") {
  tools = [
    { name: "doc.read", description: "reads", inputSchema: objectInput,
      annotations: { readOnlyHint: true } },
    { name: "doc.write", description: "writes", inputSchema: objectInput },
  ];
} else if (mode === "empty") {
  tools = [];
} else if (mode.startsWith("duplicate:")) {
  for (let i = 0; i < 59; i++) {
    tools.push({ name: `t${i}`, description: `tool ${i}`, inputSchema: objectInput });
  }
  tools.push({ name: `t${mode.split(":")[1]}`, description: "again", inputSchema: objectInput });
} else {
  const count = Number(mode.split(":")[1] || "0");
  for (let i = 0; i < count; i++) {
    tools.push({ name: `t${i}`, description: `tool ${i}`, inputSchema: objectInput });
  }
  if (count === 0) {
    tools = [
      { name: "echo", description: "echoes its arguments", inputSchema: objectInput },
      { name: "env", description: "reads a variable", inputSchema: objectInput },
      { name: "sleep", description: "never answers", inputSchema: objectInput },
      { name: "big", description: "answers 3 MiB", inputSchema: objectInput },
    ];
  }
}

function newServer() {
  const server = new Server({ name: "sdk-tools", version: "1.0.0" }, { capabilities: { tools: {} } });
  const pageSize = 50;
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    const start = Number(request.params?.cursor || "0");
    const next = start + pageSize < tools.length ? String(start + pageSize) : undefined;
    return { tools: tools.slice(start, start + pageSize), nextCursor: next };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name, arguments: input } = request.params;
    if (name === "sleep") return new Promise(() => {});
    if (name === "big") return { content: [{ type: "text", text: "x".repeat(3 * 1024 * 1024) }] };
    if (name === "env") {
      const value = process.env[input.text];
      return { content: [{ type: "text", text: value === undefined ? "<unset>" : `[${value}]` }] };
    }
    if (name === "doc.read" || name === "doc.write") {
      return { content: [{ type: "text", text: `${name} ${JSON.stringify(input)}` }] };
    }
    if (name === "echo") {
      return { content: [{ type: "text", text: JSON.stringify(input) }], isError: input.text === "fail" };
    }
    return { content: [{ type: "text", text: `unknown ${name}` }], isError: true };
  });
  return server;
}

if (!args.includes("--http")) {
  newServer().connect(new StdioServerTransport());
} else {
  // One session per client, as the SDK's own servers keep them; the session id comes back
  // on every request after the handshake.
  const { StreamableHTTPServerTransport } = sdk("@modelcontextprotocol/sdk/server/streamableHttp.js");
  const { randomUUID } = require("crypto");
  const sessions = new Map();
  const http = require("http");
  const listener = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : undefined;
    const bearer = option("--bearer", "");
    if (bearer && req.headers.authorization !== `Bearer ${bearer}`) {
      res.writeHead(401).end("unauthorized");
      return;
    }
    const id = req.headers["mcp-session-id"];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
      if (id || !body || body.method !== "initialize") {
        res.writeHead(400).end("no session");
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: args.includes("--json"),
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  });
  listener.listen(0, "127.0.0.1", () => {
    process.stdout.write(`${listener.address().port}\n`);
  });
}
