// The SDK client over Streamable HTTP with a bearer header, the curl table of refusals, the rate
// limit, and automatic approval.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import {
  StreamableHTTPClientTransport,
  StreamableHTTPError,
} from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { execFileSync } from "node:child_process";
import { check, equal, finish, startHost, invoiceCount, INVOICE } from "./harness.mjs";
import { agentChecks, approvalChecks } from "./agent_checks.mjs";

async function connect(port, token) {
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "qv-peer", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// One curl request: [status, body].
function curl(url, args) {
  const out = execFileSync("curl", ["-s", "-o", "-", "-w", "\n%{http_code}", ...args, url], {
    maxBuffer: 16 << 20,
  }).toString();
  const cut = out.lastIndexOf("\n");
  return [Number(out.slice(cut + 1)), out.slice(0, cut)];
}

const host = await startHost("http", ["--wait", "0.3"]);
const { port, manager, viewer, db } = host.info;
const url = `http://127.0.0.1:${port}/mcp`;

const client = await connect(port, manager);
await agentChecks(client, await connect(port, viewer));
await approvalChecks(client, host, db);

try {
  await connect(port, "qvk_wrong");
  check(false, "a bad token connects over HTTP");
} catch (error) {
  check(error instanceof StreamableHTTPError && error.code === 401, "a bad token: StreamableHTTPError 401", String(error));
}

const ping = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" });
const auth = ["-H", `Authorization: Bearer ${manager}`];
const json = ["-H", "Content-Type: application/json"];
const deep = "[".repeat(65) + "]".repeat(65);
const rows = [
  ["foreign Host", [...auth, ...json, "-H", "Host: evil.example", "-d", ping], 421],
  ["foreign Origin", [...auth, ...json, "-H", "Origin: http://evil.example", "-d", ping], 403],
  ["text/plain", [...auth, "-H", "Content-Type: text/plain", "-d", ping], 400],
  ["GET", [...auth], 405],
  ["DELETE", [...auth, "-X", "DELETE"], 405],
  ["/MCP", [...auth, ...json, "-d", ping], 404, `http://127.0.0.1:${port}/MCP`],
  ["two Authorization headers, the last wrong", [...auth, "-H", "Authorization: Bearer qvk_x", ...json, "-d", ping], 401],
  ["two Authorization headers, the last right", ["-H", "Authorization: Bearer qvk_x", ...auth, ...json, "-d", ping], 200],
  ["/health bare", [], 200, `http://127.0.0.1:${port}/health`],
  ["oversize", [...auth, ...json, "--data-binary", "@-"], 413, url, " ".repeat((4 << 20) + 10)],
  ["depth 65", [...auth, ...json, "-d", deep], 400],
  ["batch, no version: 2025-03-26", [...auth, ...json, "-d", `[${ping}]`], 200],
  ["batch under 2025-06-18", [...auth, ...json, "-H", "MCP-Protocol-Version: 2025-06-18", "-d", `[${ping}]`], 400],
  ["unknown method", [...auth, ...json, "-d", JSON.stringify({ jsonrpc: "2.0", id: 2, method: "nope" })], 200],
  ["bad version", [...auth, ...json, "-H", "MCP-Protocol-Version: 1999-01-01", "-d", ping], 400],
];
for (const [what, args, status, target = url, input] of rows) {
  let answer;
  if (input !== undefined) {
    answer = execFileSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", ...args, target], {
      input,
    }).toString();
    equal(Number(answer), status, what);
  } else {
    const [code, body] = curl(target, args);
    equal(code, status, what);
    if (what === "unknown method") equal(JSON.parse(body).error.code, -32601, "unknown method: -32601");
    if (what === "DELETE") equal(JSON.parse(body).error.message, "Method not allowed.", "DELETE: its error");
  }
  equal((await client.ping()), {}, `ping answers after ${what}`);
}

// 241 requests of one token: 240 answers, then 429; another token goes on.
const fresh = host.info.spare;
let answered = 0;
let limited = null;
for (let i = 0; i < 241; ++i) {
  const response = await fetch(url, {
    method: "POST",
    headers: { Authorization: `Bearer ${fresh}`, "Content-Type": "application/json" },
    body: ping,
  });
  if (response.status === 200) answered += 1;
  else limited = response;
}
equal(answered, 240, "240 answers");
equal(limited?.status, 429, "then 429");
equal(limited?.headers.get("retry-after"), "10", "retry-after 10");
equal(await client.ping(), {}, "another token is unaffected");

await client.close();
await host.stop();

const auto = await startHost("auto", ["--mode", "auto"]);
const autoClient = await connect(auto.info.port, auto.info.manager);
const issued = await autoClient.callTool({ name: "create_invoice", arguments: INVOICE });
equal(issued.structuredContent.state, "done", "automatic approval issues at once");
equal(invoiceCount(auto.info.db), 1, "one invoice under automatic approval");
await autoClient.close();
await auto.stop();
finish();
