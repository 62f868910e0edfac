#!/usr/bin/env node
// The official MCP SDK client against one of our servers, for the server's tests.
//   sdk_client.cjs --npm <dir holding node_modules> --out <file> (--url <endpoint> | --stdio)
// With --stdio the client speaks over its own standard input and output. It initialises,
// lists the tools, calls "echo" (its structured content checked by the client against the
// output schema), calls "echo" with an undeclared argument and "fail", and with --stdio
// also cancels a call of "wait" once the server reports it waiting. The outcome of each
// step goes to the --out file as one JSON object.
const path = require("path");
const fs = require("fs");
const { createRequire } = require("module");

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const sdk = createRequire(path.join(option("--npm", "."), "package.json"));
const { Client } = sdk("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = sdk("@modelcontextprotocol/sdk/client/streamableHttp.js");
const { ReadBuffer, serializeMessage } = sdk("@modelcontextprotocol/sdk/shared/stdio.js");
const { LATEST_PROTOCOL_VERSION } = sdk("@modelcontextprotocol/sdk/types.js");

// The client end of a stdio connection over this process's own streams.
class OwnStdioTransport {
  constructor() {
    this.buffer = new ReadBuffer();
  }
  setProtocolVersion(version) {
    this.protocolVersion = version;
  }
  async start() {
    process.stdin.on("data", (chunk) => {
      this.buffer.append(chunk);
      for (let m = this.buffer.readMessage(); m; m = this.buffer.readMessage()) this.onmessage?.(m);
    });
    process.stdin.on("end", () => this.onclose?.());
  }
  async send(message) {
    process.stdout.write(serializeMessage(message));
  }
  async close() {
    process.stdin.pause();
    this.onclose?.();
  }
}

async function main() {
  const out = {};
  const stdio = args.includes("--stdio");
  const transport = stdio
    ? new OwnStdioTransport()
    : new StreamableHTTPClientTransport(new URL(option("--url", "")));
  const client = new Client({ name: "sdk-client-test", version: "1.0.0" });
  await client.connect(transport);
  out.requested = LATEST_PROTOCOL_VERSION;
  out.negotiated = transport.protocolVersion ?? transport._protocolVersion;
  out.server = client.getServerVersion();
  out.instructions = client.getInstructions();
  out.capabilities = client.getServerCapabilities();
  out.tools = (await client.listTools()).tools;
  out.echo = await client.callTool({ name: "echo", arguments: { text: "hi", count: 2 } });
  out.undeclared = await client.callTool({ name: "echo", arguments: { text: "hi", count: 1, extra: true } });
  out.fail = await client.callTool({ name: "fail", arguments: { text: "boom", count: 0 } });
  if (stdio) {
    const abort = new AbortController();
    const waiting = client
      .callTool({ name: "wait", arguments: { text: "", count: 0 } }, undefined, { signal: abort.signal })
      .then(() => "answered", (err) => "rejected: " + err.message);
    const state = async () =>
      (await client.callTool({ name: "state", arguments: { text: "", count: 0 } })).content[0].text;
    while ((await state()) !== "waiting") await new Promise((r) => setTimeout(r, 20));
    abort.abort();
    out.waited = await waiting;
    while ((await state()) === "waiting") await new Promise((r) => setTimeout(r, 20));
    out.waitEnd = await state();
  }
  fs.writeFileSync(option("--out", "/dev/stderr"), JSON.stringify(out));
  await client.close();
  process.exit(0);
}

main().catch((err) => {
  fs.writeFileSync(option("--out", "/dev/stderr"), JSON.stringify({ error: String(err && err.stack || err) }));
  process.exit(1);
});
