// The checks every transport must pass, given SDK clients of a manager and of a viewer token.
import { check, equal, invoiceCount, INVOICE } from "./harness.mjs";

const FAKE_TOOLS = ["list_invoices", "create_invoice", "explode", "reveal"];

export async function agentChecks(client, viewerClient) {
  equal(client.getServerVersion()?.name, "Quorvanta", "server name");
  check(/^\d+\.\d+\.\d+$/.test(client.getServerVersion()?.version), "server version");
  const instructions = client.getInstructions();
  check(instructions?.startsWith("Quorvanta is a Spanish invoicing app"), "instructions", instructions);
  equal(instructions?.split("\n").length, 14, "fourteen instruction lines");
  check(!instructions?.endsWith("\n"), "no trailing line feed");
  equal(await client.ping(), {}, "ping");

  // The host's fake tools, listed before the program's own.
  const fakes = (listed) => listed.tools.map((tool) => tool.name).filter((name) => FAKE_TOOLS.includes(name));
  const names = fakes(await client.listTools());
  equal(names, ["list_invoices", "create_invoice", "explode", "reveal"], "a manager lists every tool");
  const viewerNames = fakes(await viewerClient.listTools());
  equal(viewerNames, ["list_invoices", "explode", "reveal"], "a viewer does not see the issue tool");

  const revealed = await client.callTool({ name: "reveal", arguments: {} });
  const text = revealed.content[0].text;
  equal(text, JSON.stringify(revealed.structuredContent), "the text is the compact structured content");
  check(text.includes("Logroño, 12 €"), "€ and ñ unescaped", text);
  check(!/s3cret|Registro|sk_live/.test(text), "no secrets or XML", text);
  equal(revealed.structuredContent.rows, { columns: ["n", "day"], rows: [[1, "2024-05-01"]] }, "rows compacted");
  equal(revealed.isError, false, "a success is no error");

  const exploded = await client.callTool({ name: "explode", arguments: {} });
  equal(exploded.isError, true, "a raising tool is an error");
  equal(exploded.structuredContent.reason, "exception", "its reason");

  const invalid = await client.callTool({ name: "list_invoices", arguments: { limit: "x" } });
  equal(invalid.isError, true, "arguments outside the schema");
  check(invalid.content[0].text.startsWith("Input validation error: "), "the validation text", invalid.content[0].text);

  const parallel = await Promise.all(
    [0, 1, 2, 3, 4].map(() => client.callTool({ name: "list_invoices", arguments: { limit: 0 } })),
  );
  check(parallel.every((r) => r.isError === false && r.structuredContent.total === 0), "five calls at once", parallel);
}

export async function approvalChecks(client, host, db) {
  const first = await client.callTool({ name: "create_invoice", arguments: INVOICE });
  const id = first.structuredContent.confirmation_id;
  equal(first.structuredContent.status, "awaiting_user_confirmation", "an issue call awaits the user");
  const retry = await client.callTool({ name: "create_invoice", arguments: INVOICE });
  equal(retry.structuredContent.confirmation_id, id, "a retry gets the same confirmation id");
  equal((await host.command("pending")).length, 1, "one action awaits the user");
  equal((await host.command(`approve ${id}`)).state, "executing", "approve");
  const done = await host.command(`wait ${id}`);
  equal(done.state, "done", "the approved invoice was issued", done);
  equal(invoiceCount(db), 1, "exactly one invoice stored");

  const other = { ...INVOICE, recipient_name: "Otro cliente" };
  const second = await client.callTool({ name: "create_invoice", arguments: other });
  await host.command(`decline ${second.structuredContent.confirmation_id}`);
  const declined = await host.command(`wait ${second.structuredContent.confirmation_id}`);
  equal(declined.result.reason, "user_declined", "a decline");
  equal(invoiceCount(db), 1, "a declined invoice is not issued");

  await host.command("page off");
  const unavailable = await client.callTool({ name: "create_invoice", arguments: other });
  equal(unavailable.structuredContent.reason, "confirmation_unavailable", "no page: confirmation_unavailable");
  equal(unavailable.isError, true, "which is an error");
  await host.command("page on");
}
