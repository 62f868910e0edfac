#!/usr/bin/env node
// An MCP server over stdio built with the official SDK, for the client's tests.
//   sdk_tools_server.cjs --npm <dir holding node_modules> --mode <mode> [--pidfile <path>]
// Modes: "tools:<n>" lists n object tools (pages of 50, with cursors) beside the tools
// echo, env, sleep and big; "array" lists one tool whose input is an array; "silent"
// never answers (and keeps a child of its own in its process group).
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
  if (name === "echo") {
    return { content: [{ type: "text", text: JSON.stringify(input) }], isError: input.text === "fail" };
  }
  return { content: [{ type: "text", text: `unknown ${name}` }], isError: true };
});
server.connect(new StdioServerTransport());
