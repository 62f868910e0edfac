#!/usr/bin/env node
// A standard-input MCP server built with the official SDK for the managed extension's tests:
//   mcp_echo_server.cjs <dir holding node_modules>
// It lists two tools: "echo", which answers its arguments as text (and the value of ECHO_RUN
// when its environment has one), and "fail", which answers a failed result whose text names
// its arguments.
const path = require("path");
const { createRequire } = require("module");

const sdk = createRequire(path.join(process.argv[2], "package.json"));
const { Server } = sdk("@modelcontextprotocol/sdk/server/index.js");
const { StdioServerTransport } = sdk("@modelcontextprotocol/sdk/server/stdio.js");
const { ListToolsRequestSchema, CallToolRequestSchema } = sdk("@modelcontextprotocol/sdk/types.js");

const server = new Server({ name: "echo", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [
    {
      name: "echo",
      description: "echoes its arguments",
      inputSchema: { type: "object", properties: { text: { type: "string" } } },
    },
    {
      name: "fail",
      description: "fails",
      inputSchema: { type: "object", properties: { text: { type: "string" } } },
    },
  ],
}));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const args = JSON.stringify(request.params.arguments);
  if (request.params.name === "fail") {
    return { isError: true, content: [{ type: "text", text: "cannot do " + args }] };
  }
  const run = process.env.ECHO_RUN ? " in " + process.env.ECHO_RUN : "";
  return { content: [{ type: "text", text: "echoed " + args + run }] };
});
server.connect(new StdioServerTransport());
