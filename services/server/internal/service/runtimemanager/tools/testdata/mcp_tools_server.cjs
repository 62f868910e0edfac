#!/usr/bin/env node
// An MCP server over stdio built with the official SDK, for the tool listing tests.
//   mcp_tools_server.cjs --npm <dir holding node_modules> [--mode <mode>] [--env-out <path>]
//                        [--pidfile <path>]
// Modes: "two" lists the tools zeta and alpha, in that order; "duplicate" lists one name
// twice; "silent" never answers and keeps a child of its own in its process group.
// --env-out writes the server's environment as a JSON object before it serves.
const path = require("path");
const fs = require("fs");
const { createRequire } = require("module");

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const mode = option("--mode", "two");
const envOut = option("--env-out", "");
const pidfile = option("--pidfile", "");
if (envOut) fs.writeFileSync(envOut, JSON.stringify(process.env));

if (mode === "silent") {
  const child = require("child_process").spawn("sleep", ["600"], { stdio: "ignore" });
  if (pidfile) fs.writeFileSync(pidfile, String(child.pid));
  setInterval(() => {}, 1000);
  return;
}

const sdk = createRequire(path.join(option("--npm", "."), "package.json"));
const { Server } = sdk("@modelcontextprotocol/sdk/server/index.js");
const { StdioServerTransport } = sdk("@modelcontextprotocol/sdk/server/stdio.js");
const { ListToolsRequestSchema } = sdk("@modelcontextprotocol/sdk/types.js");

const input = { type: "object", properties: { text: { type: "string" } } };
const tools =
  mode === "duplicate"
    ? [
        { name: "same", description: "first", inputSchema: input },
        { name: "same", description: "second", inputSchema: input },
      ]
    : [
        { name: "zeta", description: "the last tool", inputSchema: input },
        { name: "alpha", description: "the first tool", inputSchema: input },
      ];

const server = new Server({ name: "runtime-tools-test", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.connect(new StdioServerTransport());
