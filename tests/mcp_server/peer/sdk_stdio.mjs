// The SDK client over standard input and output: `quorvanta --mcp-stdio` started by
// StdioClientTransport, forwarding to the test host.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { check, equal, finish, startHost, invoiceCount, INVOICE, PROGRAM, WORK } from "./harness.mjs";
import { agentChecks, approvalChecks } from "./agent_checks.mjs";

function relay(port, token, extra = {}) {
  const transport = new StdioClientTransport({
    command: PROGRAM,
    args: ["--mcp-stdio", "--port", String(port)],
    env: { QUORVANTA_MCP_TOKEN: token, TEMP: WORK, ...extra },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (chunk) => (stderr += chunk));
  return { transport, stderr: () => stderr };
}

async function connect(port, token) {
  const { transport, stderr } = relay(port, token);
  const client = new Client({ name: "qv-peer", version: "1.0.0" });
  await client.connect(transport);
  return { client, stderr };
}

// Raw lines through the relay: every stdout line is one JSON value; the answers of the lines.
async function rawRelay(port, token, lines) {
  const child = spawn(PROGRAM, ["--mcp-stdio", "--port", String(port)], {
    env: { ...process.env, QUORVANTA_MCP_TOKEN: token, TEMP: WORK },
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  child.stderr.on("data", (chunk) => (err += chunk));
  child.stdin.end(lines.join("\n") + "\n");
  const status = await new Promise((resolve) => child.on("exit", resolve));
  const parsed = out
    .split("\n")
    .filter((line, i, all) => i < all.length - 1 || line !== "")
    .map((line) => {
      try {
        return JSON.parse(line);
      } catch {
        return { unparsed: line };
      }
    });
  return { status, parsed, out, err };
}

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const host = await startHost("stdio", ["--wait", "0.3"]);
const { port, manager, viewer, db } = host.info;

const session = await connect(port, manager);
await agentChecks(session.client, (await connect(port, viewer)).client);
await approvalChecks(session.client, host, db);
check(!session.stderr().includes(manager), "the relay never writes the token to stderr");

const raw = await rawRelay(port, manager, [
  JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  "not json {",
  "",
  JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }),
  JSON.stringify({ jsonrpc: "2.0", id: "t", method: "tools/call", params: { name: "reveal" } }),
]);
equal(raw.status, 0, "the relay ends with status 0 at the end of its input");
check(raw.parsed.every((line) => !line.unparsed), "every stdout line parses", raw.out);
check(raw.out.endsWith("\n") && !raw.out.includes("\r"), "lines end in a single LF");
check(raw.out.includes("Logroño, 12 €"), "non-ASCII text travels unescaped", raw.out);
equal(raw.parsed.length, 3, "a ping, a parse error and a call answer; nothing for blanks and notifications");
check(raw.parsed.some((m) => m.id === null && m.error?.code === -32700), "a line that is no JSON: -32700");
check(!raw.err.includes(manager), "no token on stderr");

// Outside input that is JSON but odd, or not JSON at all: every request the relay can identify
// is answered with its own id, the rest with id null.
const lone = await session.client.callTool({ name: "no_such_tool_\ud800" });
equal(lone.isError, true, "a lone surrogate in a call is read, and the call answered");
const odd = await rawRelay(port, manager, [
  JSON.stringify({ jsonrpc: "2.0", id: "big", method: "tools/call", params: { name: "x".repeat(5 << 20) } }),
  '{"jsonrpc": "2.0", "id": 21, "method": "tools/call", "params": {"name": "preview_invoice", "arguments": {"discount": NaN}}}',
  JSON.stringify({ jsonrpc: "2.0", id: { a: 1 }, method: "ping" }),
  JSON.stringify([{ jsonrpc: "2.0", id: 31, method: "ping" }, { jsonrpc: "2.0", id: "b", method: "ping" }]),
]);
const byId = (id) => odd.parsed.filter((m) => JSON.stringify(m.id) === JSON.stringify(id));
equal(byId("big").map((m) => m.error?.code), [-32600], "a 5 MiB line: the endpoint's 413 with its id");
equal(byId(null).map((m) => m.error?.code).sort(), [-32700, -32600].sort(), "NaN: -32700; an object id: -32600");
equal([...byId(31), ...byId("b")].map((m) => m.result), [{}, {}], "a batch: each answered");
equal(odd.parsed.length, 5, "one answer per request");

const bad = await rawRelay(port, "qvk_wrong", [JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" })]);
equal(bad.parsed[0]?.error?.code, -32001, "a wrong token: -32001");
check(bad.parsed[0]?.error?.message.startsWith("Quorvanta rejected the token. "), "the rejection message");
try {
  const { client } = await connect(port, "qvk_wrong");
  await client.ping();
  check(false, "an SDK client with a bad token connects");
} catch (error) {
  equal(error.code, -32001, "the SDK sees -32001 for a bad token");
}

const off = await rawRelay(await freePort(), manager, [JSON.stringify({ jsonrpc: "2.0", id: 7, method: "ping" })]);
equal(off.parsed, [{ jsonrpc: "2.0", id: 7, error: { code: -32000, message: "Quorvanta is not running, or its MCP server is off (Settings > AI agents)." } }], "server off: -32000");

await session.client.close();
await host.stop();

const auto = await startHost("auto", ["--mode", "auto"]);
const autoSession = await connect(auto.info.port, auto.info.manager);
const issued = await autoSession.client.callTool({ name: "create_invoice", arguments: INVOICE });
equal(issued.structuredContent.state, "done", "automatic approval issues at once");
equal(invoiceCount(auto.info.db), 1, "one invoice under automatic approval");
await autoSession.client.close();
await auto.stop();
finish();
