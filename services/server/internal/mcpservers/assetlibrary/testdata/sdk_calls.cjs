#!/usr/bin/env node
// The official MCP SDK client against the asset library endpoint, for the server's tests.
//   sdk_calls.cjs --npm <dir holding node_modules> --url <endpoint> --token <bearer>
//                 --calls <file> --out <file>
// It initialises, lists the tools, then calls each {name, arguments} of the calls file in
// order (the client checks structured content against each tool's output schema) and
// writes {server, instructions, tools, results} to the out file; a call the client rejects
// is reported as {rejected: message}.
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

async function main() {
  const out = {};
  const transport = new StreamableHTTPClientTransport(new URL(option("--url", "")), {
    requestInit: { headers: { Authorization: "Bearer " + option("--token", "") } },
  });
  const client = new Client({ name: "asset-library-test", version: "1.0.0" });
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.instructions = client.getInstructions();
  out.tools = (await client.listTools()).tools;
  out.results = [];
  const calls = JSON.parse(fs.readFileSync(option("--calls", ""), "utf8"));
  for (const call of calls) {
    try {
      out.results.push(await client.callTool({ name: call.name, arguments: call.arguments }));
    } catch (err) {
      out.results.push({ rejected: String(err && err.message) });
    }
  }
  fs.writeFileSync(option("--out", "/dev/stderr"), JSON.stringify(out));
  await client.close();
  process.exit(0);
}

main().catch((err) => {
  fs.writeFileSync(option("--out", "/dev/stderr"), JSON.stringify({ error: String(err && err.stack) }));
  process.exit(1);
});
