// The peer of the MCP benchmark: the official TypeScript SDK's client calling server-everything's
// `echo` over stdio N times, one after another. Prints one JSON line:
// {"firstUseMs": ..., "medianUs": ..., "worstUs": ...}.
//
//   node bench/mcp_sdk_client.mjs SERVER_PROGRAM CALLS
import { createRequire } from "node:module";
import { dirname, resolve } from "node:path";

const [program, callsText] = process.argv.slice(2);
const calls = Number(callsText ?? 1000);
// The SDK comes with the pinned servers in tests/mcp-peers.
const require = createRequire(resolve(dirname(dirname(program))) + "/");
const sdk = (path) => import(require.resolve(`@modelcontextprotocol/sdk/${path}`));
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const started = process.hrtime.bigint();
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: program, args: ["stdio"], stderr: "ignore" }));
await client.listTools();
const firstUseMs = Number(process.hrtime.bigint() - started) / 1e6;

const times = [];
for (let i = 0; i < calls; i++) {
  const t = process.hrtime.bigint();
  await client.callTool({ name: "echo", arguments: { message: `call ${i}` } });
  times.push(Number(process.hrtime.bigint() - t) / 1e3);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({
  firstUseMs,
  medianUs: times[Math.floor(times.length / 2)],
  worstUs: times[times.length - 1],
}));
await client.close();
