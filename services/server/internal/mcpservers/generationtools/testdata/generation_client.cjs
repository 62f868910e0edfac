#!/usr/bin/env node
// The official MCP SDK client against a generation MCP server, for the server's tests.
//   generation_client.cjs --npm <dir holding node_modules> --out <file> --calls <json file>
//       (--url <endpoint> [--bearer <token>] | --command <exe> [--arg <a>]... [--env K=V]...)
// It connects over streamable HTTP or by starting the command with a stdio transport, lists
// the tools and makes each call of the calls file ([{name, arguments}]) in order. The report
// {server, tools, results} goes to the --out file as one JSON object.
const path = require("path");
const fs = require("fs");
const { createRequire } = require("module");

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const all = (name) => args.flatMap((a, i) => (a === name ? [args[i + 1]] : []));
const sdk = createRequire(path.join(option("--npm", "."), "package.json"));
const { Client } = sdk("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = sdk("@modelcontextprotocol/sdk/client/streamableHttp.js");
const { StdioClientTransport } = sdk("@modelcontextprotocol/sdk/client/stdio.js");

async function main() {
  const calls = JSON.parse(fs.readFileSync(option("--calls"), "utf8"));
  let transport;
  if (option("--url")) {
    const bearer = option("--bearer");
    transport = new StreamableHTTPClientTransport(new URL(option("--url")), {
      requestInit: bearer ? { headers: { Authorization: "Bearer " + bearer } } : undefined,
    });
  } else {
    const env = {};
    for (const pair of all("--env")) {
      const at = pair.indexOf("=");
      env[pair.slice(0, at)] = pair.slice(at + 1);
    }
    transport = new StdioClientTransport({
      command: option("--command"),
      args: all("--arg"),
      env,
      stderr: "inherit",
    });
  }
  const client = new Client({ name: "generation-client-test", version: "1.0.0" });
  await client.connect(transport);
  const out = { server: client.getServerVersion(), tools: (await client.listTools()).tools, results: [] };
  for (const call of calls) out.results.push(await client.callTool(call));
  fs.writeFileSync(option("--out", "/dev/stderr"), JSON.stringify(out));
  await client.close();
  process.exit(0);
}

main().catch((err) => {
  fs.writeFileSync(option("--out", "/dev/stderr"), JSON.stringify({ error: String((err && err.stack) || err) }));
  process.exit(1);
});
