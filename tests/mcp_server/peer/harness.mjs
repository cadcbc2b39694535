// Shared steps of the peer scripts: the test host as a child process (its first line gives the
// port and the tokens; approvals are written to its standard input), checks that collect
// failures, and the sqlite3 count of stored invoices.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const HOST = process.env.QV_MCP_TEST_HOST;
export const PROGRAM = process.env.QV_PROGRAM;
export const WORK = mkdtempSync(join(process.env.QV_WORK_DIR || tmpdir(), "qv-mcp-peer-"));

const failures = [];

export function check(condition, what, detail) {
  if (!condition) failures.push(detail === undefined ? what : `${what}: ${JSON.stringify(detail)}`);
}

export function equal(actual, expected, what) {
  check(JSON.stringify(actual) === JSON.stringify(expected), what, { actual, expected });
}

export function finish() {
  if (failures.length) {
    console.error(failures.join("\n"));
    process.exit(1);
  }
  process.exit(0);
}

// Starts a test host, with `env` over this process's environment; answers
// {info, command(line), stop()}.
export async function startHost(name, args = [], env = {}) {
  const child = spawn(HOST, ["--data", join(WORK, name), ...args], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, ...env },
  });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const info = await next();
  return {
    info,
    command: (line) => {
      const answer = next();
      child.stdin.write(line + "\n");
      return answer;
    },
    stop: () =>
      new Promise((resolve) => {
        child.on("exit", resolve);
        child.stdin.end();
      }),
  };
}

export function invoiceCount(db) {
  return Number(execFileSync("sqlite3", ["-cmd", ".timeout 30000", db, "SELECT COUNT(*) FROM invoices"]).toString().trim());
}

export const INVOICE = {
  recipient_name: "Ayuntamiento de Prueba",
  items: [{ description: "Servicio", quantity: 2, unit_price: 50.5 }],
};

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until `probe` answers a true value, at most `ms` milliseconds.
export async function until(probe, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value || Date.now() > end) return value;
    await sleep(20);
  }
}
