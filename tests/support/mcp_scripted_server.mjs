#!/usr/bin/env node
// An MCP server over stdio that does on demand what real servers will not: crash in the middle
// of a call, hang at start-up, print garbage on stdout, speak 2026-07-28 (server/discover, no
// initialize), announce that its tools changed, take longer than a call may. Options:
//
//   --era legacy|modern     which protocol it speaks (legacy: initialize, 2025-11-25)
//   --version V             the version a legacy server answers to initialize
//   --discover error|silent how a legacy server takes server/discover (an error, or no answer)
//   --hang                  reads its input and answers nothing, ever
//   --garbage               prints lines that are no MCP messages before each message
//   --ping                  asks the client for a ping once it is initialized
//   --stderr TEXT           writes TEXT to stderr at start
//   --record FILE           appends every line it reads to FILE
//   --page-size N           tools per tools/list page (2)
//   --stderr-env NAME       writes the variable NAME's value to stderr at start
//   --stubborn              ignores the end of its input and SIGTERM, and starts a `sleep` that
//                           stays in its process group
//   --many-tools N          offers N more tools, tool-1 to tool-N, which answer their name
//   --http                  speaks 2026-07-28 over Streamable HTTP on a free loopback port
//                           instead (printing "listening PORT"): it checks the MCP headers of
//                           each POST against its body, answers JSON, and streams change
//                           notifications on a subscriptions/listen request's answer
//
// Tools: echo {text}, slow {seconds}, crash, change, structured, mixed, fails, meta, pid,
// env {name}.
import { spawn } from "node:child_process";
import { appendFileSync } from "node:fs";
import { createServer } from "node:http";
import { createInterface } from "node:readline";

const options = { era: "legacy", version: "2025-11-25", discover: "error", pageSize: 2 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const flag = argv[i];
  if (flag === "--era") options.era = argv[++i];
  else if (flag === "--version") options.version = argv[++i];
  else if (flag === "--discover") options.discover = argv[++i];
  else if (flag === "--hang") options.hang = true;
  else if (flag === "--garbage") options.garbage = true;
  else if (flag === "--ping") options.ping = true;
  else if (flag === "--stderr") process.stderr.write(argv[++i] + "\n");
  else if (flag === "--record") options.record = argv[++i];
  else if (flag === "--page-size") options.pageSize = Number(argv[++i]);
  else if (flag === "--stderr-env") process.stderr.write(`${process.env[argv[++i]]}\n`);
  else if (flag === "--stubborn") options.stubborn = true;
  else if (flag === "--http") options.http = true;
  else if (flag === "--many-tools") options.manyTools = Number(argv[++i]);
}
if (options.http) options.era = "modern";
if (options.stubborn) {
  process.on("SIGTERM", () => {});
  spawn("sleep", ["300"], { stdio: "ignore" });
}

const modern = options.era === "modern";
const tools = [
  { name: "echo", title: "Echo", description: "Says the text back",
    inputSchema: { type: "object", properties: { text: { type: "string" } }, required: ["text"] } },
  { name: "slow", description: "Waits a number of seconds",
    inputSchema: { type: "object", properties: { seconds: { type: "number" } } } },
  { name: "crash", description: "Ends the process in the middle of the call" },
  { name: "change", description: "Adds a tool and says the list changed" },
  { name: "structured", description: "Answers structured content only" },
  { name: "mixed", description: "Answers text, an image and a resource link" },
  { name: "fails", description: "Answers a tool error" },
  { name: "meta", description: "Answers the _meta of its request" },
  { name: "pid", description: "Answers its process id" },
  { name: "env", description: "Answers a variable of its environment" },
];
for (let n = 1; n <= (options.manyTools ?? 0); n++) {
  tools.push({ name: `tool-${n}`, description: `Tool number ${n}`, inputSchema: { type: "object" } });
}
const running = new Map();  // id -> timer of a slow call
let listenId = null;

// Where messages go: stdout, or the answer to the HTTP request being handled.
let out = (message) => {
  if (options.garbage) process.stdout.write("garbage: not a message\n{\"half\": \n");
  process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
};
let notify = (message) => out(message);  // change notifications
const send = (message) => out(message);
const answer = (id, result) =>
  send({ id, result: modern ? { resultType: "complete", ...result } : result });
const refuse = (id, code, message) => send({ id, error: { code, message } });

function textResult(text) {
  return { content: [{ type: "text", text }] };
}

function callTool(id, params) {
  const args = params.arguments ?? {};
  switch (params.name) {
    case "echo": return answer(id, textResult(`echo: ${args.text}`));
    case "slow": {
      const reply = out;
      running.set(id, setTimeout(() => {
        running.delete(id);
        reply({ jsonrpc: "2.0", id, result: { ...(modern ? { resultType: "complete" } : {}), ...textResult("slow: done") } });
      }, (args.seconds ?? 60) * 1000));
      return;
    }
    case "crash":
      process.stderr.write("crashing now, as asked\n");
      process.exit(3);
    case "change":
      if (!tools.some((t) => t.name === "added")) {
        tools.push({ name: "added", description: "Came with a change" });
      }
      if (!modern) send({ method: "notifications/tools/list_changed" });
      else if (listenId !== null) {
        notify({ method: "notifications/tools/list_changed",
                 params: { _meta: { "io.modelcontextprotocol/subscriptionId": listenId } } });
      }
      return answer(id, textResult("changed"));
    case "structured":
      return answer(id, { content: [], structuredContent: { answer: 42, unit: "none" } });
    case "mixed":
      return answer(id, { content: [
        { type: "text", text: "first" },
        { type: "image", data: "iVBORw0KGgo=", mimeType: "image/png" },
        { type: "resource_link", uri: "file:///tmp/x.txt", name: "x" },
      ] });
    case "fails":
      return answer(id, { content: [{ type: "text", text: "it went wrong" }], isError: true });
    case "meta":
      return answer(id, textResult(JSON.stringify(params._meta ?? null)));
    case "pid":
      return answer(id, textResult(String(process.pid)));
    case "env":
      return answer(id, textResult(process.env[args.name] ?? "(unset)"));
    default:
      if (tools.some((t) => t.name === params.name)) return answer(id, textResult(params.name));
      return refuse(id, -32602, `Unknown tool: ${params.name}`);
  }
}

function listTools(id, params) {
  const start = params.cursor ? Number(params.cursor) : 0;
  const page = tools.slice(start, start + options.pageSize);
  const next = start + options.pageSize < tools.length ? String(start + options.pageSize) : undefined;
  answer(id, next ? { tools: page, nextCursor: next } : { tools: page });
}

function hasModernMeta(params) {
  const meta = params?._meta ?? {};
  return meta["io.modelcontextprotocol/protocolVersion"] === "2026-07-28" &&
    typeof meta["io.modelcontextprotocol/clientCapabilities"] === "object";
}

function take(message) {
  const { id, method, params } = message;
  if (method === undefined) return;  // an answer to our ping
  if (method === "notifications/cancelled") {
    const timer = running.get(params.requestId);
    if (timer) clearTimeout(timer);
    running.delete(params.requestId);
    return;
  }
  if (id === undefined) {
    if (method === "notifications/initialized" && options.ping) {
      send({ id: "ping-1", method: "ping" });
    }
    return;
  }
  if (modern) {
    if (method === "initialize") return refuse(id, -32601, "initialize: this server speaks 2026-07-28");
    if (!hasModernMeta(params)) return refuse(id, -32602, "the request lacks its _meta");
  }
  switch (method) {
    case "server/discover":
      if (!modern) {
        if (options.discover === "silent") return;
        return refuse(id, -32601, "Method not found");
      }
      return answer(id, {
        supportedVersions: ["2026-07-28"],
        capabilities: { tools: { listChanged: true } },
        _meta: { "io.modelcontextprotocol/serverInfo": { name: "scripted", version: "1.0.0" } },
      });
    case "initialize":
      return answer(id, {
        protocolVersion: options.version,
        capabilities: { tools: { listChanged: true } },
        serverInfo: { name: "scripted", version: "1.0.0" },
      });
    case "subscriptions/listen":
      listenId = id;
      return send({ method: "notifications/subscriptions/acknowledged",
                    params: { _meta: { "io.modelcontextprotocol/subscriptionId": id },
                              notifications: { toolsListChanged: true } } });
    case "tools/list": return listTools(id, params ?? {});
    case "tools/call": return callTool(id, params ?? {});
    default: return refuse(id, -32601, `Method not found: ${method}`);
  }
}

function record(line) {
  if (options.record) appendFileSync(options.record, line + "\n");
}

// Streamable HTTP, 2026-07-28: one message a POST, its headers checked against its body.
function serveHttp() {
  const server = createServer((req, res) => {
    if (req.method !== "POST") {
      res.writeHead(405).end();
      return;
    }
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      record(`${req.headers["mcp-protocol-version"]} ${req.headers["mcp-method"]} ` +
             `${req.headers["mcp-name"] ?? "-"} ${req.headers["authorization"] ?? "-"} ${body}`);
      let message;
      try {
        message = JSON.parse(body);
      } catch {
        res.writeHead(400).end();
        return;
      }
      const mismatch =
        req.headers["mcp-protocol-version"] !== "2026-07-28" ||
        req.headers["mcp-method"] !== message.method ||
        (message.method === "tools/call" && req.headers["mcp-name"] !== message.params?.name);
      if (mismatch) {
        res.writeHead(400, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ jsonrpc: "2.0", id: message.id ?? null,
                                 error: { code: -32020, message: "Header mismatch" } }));
        return;
      }
      if (message.id === undefined) {
        res.writeHead(202).end();
        return take(message);
      }
      if (message.method === "subscriptions/listen") {
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        notify = (m) => res.write(`data: ${JSON.stringify({ jsonrpc: "2.0", ...m })}\n\n`);
        out = notify;
        take(message);
        return;
      }
      out = (m) => {
        res.writeHead(m.error && m.error.code === -32602 ? 400 : 200,
                      { "Content-Type": "application/json" });
        res.end(JSON.stringify({ jsonrpc: "2.0", ...m }));
      };
      // The closed answer is the cancellation.
      res.on("close", () => {
        if (!res.writableEnded && running.has(message.id)) {
          clearTimeout(running.get(message.id));
          running.delete(message.id);
          record(`closed ${message.id}`);
        }
      });
      take(message);
    });
  });
  server.listen(0, "127.0.0.1", () => console.log(`listening ${server.address().port}`));
}

if (options.http) {
  serveHttp();
} else {
  startStdio();
}

function startStdio() {
const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  record(line);
  if (options.hang) return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  take(message);
});
lines.on("close", () => {
  if (!options.stubborn) process.exit(0);
});
}
