// The program's own tools through the SDK client, on a test host without fake tools.
// Usage: node tool_table.mjs listing|arguments|confirm|money|trust|saves|acts|scope
//   listing:   names in order, hints by kind and each inputSchema against the fixture files of
//              the modules (QV_TOOL_FIXTURES/<module>.json; an absent file skips its module);
//              a role lacking a tool's key neither sees nor calls it.
//   arguments: the table of argument cases of schema_cases.py (QV_SCHEMA_CASES), each judged by
//              python3-jsonschema, sent over relays of several tokens, must get the server's
//              validation error exactly when invalid.
//   confirm:   approvals of the invoice acts (QV_SMTP_PORT, QV_SMTP_CA: the mail stand-in).
//   money:     previews against the invoices then issued, and today's date in Auckland.
//   trust:     the approval card against the issued invoice, a customer changed after the card,
//              another issuer's invoice, and a batch against the rate limit.
//   saves:     saves by id of budgets, delivery notes, customers and products keep the document.
//   acts:      the card of every act that issues an invoice against what it stored, and its
//              approval refused after a change of customer, account or active issuer.
//   scope:     seeded sequences of the agent's payments and acts on both issuers' rows and with
//              no active issuer: only the acting issuer's rows stored, every refusal named.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ListToolsResultSchema } from "@modelcontextprotocol/sdk/types.js";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, equal, finish, startHost, invoiceCount, PROGRAM, WORK } from "./harness.mjs";

const MODULES = ["company", "customers", "invoices", "payments", "products", "purchases", "reports", "sales_docs", "status"];
// The keys of the roles whose tokens the host hands out besides the manager's.
const ROLE_KEYS = {
  viewer: ["dashboard_view", "invoices_view", "finance_view", "reports_view"],
  spare: ["dashboard_view", "invoices_view", "invoices_create", "budgets_manage", "crm_manage"],
};
const OTHER_ISSUER = { name: "Segunda S.L.", nif: "B87654323", address: "Calle Nueva 2", postal_code: "28002", town: "Madrid", province: "Madrid" };
const CUSTOMER = { name: "Ayuntamiento de Prueba", nif: "P2807900B", address: "Plaza Mayor 1" };

function expectedTools() {
  const tools = [];
  for (const module of MODULES) {
    const file = join(process.env.QV_TOOL_FIXTURES, `${module}.json`);
    if (existsSync(file)) tools.push(...JSON.parse(readFileSync(file, "utf8")));
  }
  return tools;
}

// Deep equality where the order of every object's members counts only inside `properties`.
function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === "object") {
    const out = {};
    for (const key of Object.keys(value).sort()) out[key] = canonical(value[key]);
    if (value.properties) out.__order = Object.keys(value.properties);
    return out;
  }
  return value;
}

async function stdioClient(port, token) {
  const transport = new StdioClientTransport({
    command: PROGRAM,
    args: ["--mcp-stdio", "--port", String(port)],
    env: { QUORVANTA_MCP_TOKEN: token, TEMP: WORK },
    stderr: "pipe",
  });
  const client = new Client({ name: "qv-tool-table", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

const listTools = async (client) => (await client.request({ method: "tools/list" }, ListToolsResultSchema)).tools;

function sql(db, statement) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 30000", "-json", db, statement]).toString().trim();
}

const rows = (db, statement) => {
  const out = sql(db, statement);
  return out ? JSON.parse(out) : [];
};

async function listing() {
  const host = await startHost("listing", ["--no-fake-tools", "--wait", "0"]);
  const { port, manager, viewer, spare } = host.info;
  const expected = expectedTools();
  const covered = new Set(expected.map((tool) => tool.name));
  const listed = await listTools(await stdioClient(port, manager));
  equal(listed.map((t) => t.name).filter((name) => covered.has(name)), expected.map((t) => t.name), "names in module order");
  const byName = new Map(listed.map((tool) => [tool.name, tool]));
  for (const tool of expected) {
    const seen = byName.get(tool.name);
    if (!seen) continue;
    equal(canonical(seen.inputSchema), canonical(tool.inputSchema), `inputSchema of ${tool.name}`);
    const reads = tool.kind === "read" || tool.kind === "preview";
    const issues = tool.kind === "issue";
    equal(seen.annotations, { readOnlyHint: reads, destructiveHint: issues, idempotentHint: reads, openWorldHint: issues }, `hints of ${tool.name}`);
  }
  for (const [role, token] of [["viewer", viewer], ["spare", spare]]) {
    const client = await stdioClient(port, token);
    const allowed = (tool) => tool.permission === null || ROLE_KEYS[role].includes(tool.permission);
    const names = (await listTools(client)).map((t) => t.name).filter((name) => covered.has(name));
    equal(names, expected.filter(allowed).map((t) => t.name), `what a ${role} token lists`);
    for (const tool of expected.filter((t) => !allowed(t))) {
      const refused = await client.callTool({ name: tool.name, arguments: {} });
      equal([refused.isError, refused.structuredContent?.reason], [true, "forbidden"], `a ${role} token calls ${tool.name}`);
    }
    await client.close();
  }
  equal((await host.command("pending")).length, 0, "no refused call parked anything");
  await host.stop();
}

async function argumentsTable() {
  const host = await startHost("arguments", ["--no-fake-tools", "--wait", "0", "--tokens", "16"]);
  const { port, manager, extra } = host.info;
  const listing = await stdioClient(port, manager);
  const listed = await listTools(listing);
  await listing.close();
  const file = join(WORK, "listed_tools.json");
  writeFileSync(file, JSON.stringify(listed));
  const cases = JSON.parse(
    execFileSync("/usr/bin/python3", [process.env.QV_SCHEMA_CASES, file], { maxBuffer: 64 << 20 }).toString(),
  );
  check(new Set(cases.map((c) => c.tool)).size === listed.length, "cases for every listed tool");
  // The server admits 240 calls a minute per token: the calls go round the extra tokens.
  const clients = await Promise.all(extra.map((token) => stdioClient(port, token)));
  let turn = 0;
  for (const c of cases) {
    const client = clients[turn++ % clients.length];
    const result = await client.callTool({ name: c.tool, arguments: c.args });
    const refused = result.isError === true && result.content?.[0]?.text?.startsWith("Input validation error: ");
    check(refused === !c.valid, `${c.tool} ${c.what}: jsonschema says ${c.valid ? "valid" : "invalid"}`, { args: c.args, result: result.content?.[0]?.text?.slice(0, 200) });
  }
  await Promise.all(clients.map((client) => client.close()));
  await host.stop();
}

// Polls the host until the action reaches a final state.
const settled = (host, id) => host.command(`wait ${id}`);

async function confirm() {
  const smtp = { host: "127.0.0.1", port: Number(process.env.QV_SMTP_PORT), user: "mailer@example.com", password: "s3cret-pw", use_tls: true, from_email: "mailer@example.com" };
  const host = await startHost("confirm", ["--no-fake-tools", "--wait", "0", "--mail-ca", process.env.QV_SMTP_CA]);
  const { port, manager, viewer, db } = host.info;
  const client = await stdioClient(port, manager);
  const invoice = { customer: CUSTOMER, payment_type: "02", items: [{ description: "Servicio", quantity: 2, unit_price: 50.5 }] };

  const five = await Promise.all([0, 1, 2, 3, 4].map(() => client.callTool({ name: "issue_invoice", arguments: invoice })));
  const ids = new Set(five.map((r) => r.structuredContent.confirmation_id));
  equal(ids.size, 1, "five identical calls share one confirmation id");
  const [id] = ids;
  equal((await host.command("pending")).length, 1, "one action awaits the user");
  const summary = (await host.command("pending"))[0].summary;
  equal([summary.title, summary.customer?.nif], ["issue_invoice", "P2807900B"], "the dialog shows the invoice");
  await host.command(`approve ${id}`);
  const issued = await settled(host, id);
  equal(issued.state, "done", "approved and issued", issued);
  equal(invoiceCount(db), 1, "one invoice after approval");
  equal(issued.result.invoice_number, summary.expected_number, "the number the summary expected");

  const other = { ...invoice, description: "Otra" };
  const before = (await client.callTool({ name: "preview_invoice", arguments: other })).structuredContent.expected_number;
  const declined = (await client.callTool({ name: "issue_invoice", arguments: other })).structuredContent;
  await host.command(`decline ${declined.confirmation_id}`);
  equal((await settled(host, declined.confirmation_id)).result.reason, "user_declined", "a decline");
  equal(invoiceCount(db), 1, "nothing issued on a decline");
  equal((await client.callTool({ name: "preview_invoice", arguments: other })).structuredContent.expected_number, before, "the number stays unused");

  if (existsSync(join(process.env.QV_TOOL_FIXTURES, "status.json"))) {
    const stranger = await stdioClient(port, viewer);
    const status = await stranger.callTool({ name: "get_confirmation_status", arguments: { confirmation_id: declined.confirmation_id } });
    equal(status.structuredContent.reason, "not_found", "another token cannot read the action");
    await stranger.close();
  }

  for (const [what, args] of [
    ["a transfer without IBAN", { ...invoice, payment_type: "01" }],
    ["another issuer's NIF", { ...invoice, issuer_nif: "B87654323" }],
    ["a customer without NIF", { ...invoice, customer: { name: "Sin NIF" } }],
  ]) {
    const answer = await client.callTool({ name: "issue_invoice", arguments: args });
    check(answer.isError && answer.structuredContent?.reason && !answer.structuredContent.confirmation_id, `${what} is answered at once`, answer);
  }
  const unknown = await client.callTool({ name: "rectify_invoice", arguments: { invoice_id: 999999 } });
  equal(unknown.structuredContent.reason, "not_found", "an unknown id is answered at once");
  const second = (await client.callTool({ name: "issue_invoice", arguments: { ...invoice, description: "Espejo" } })).structuredContent;
  await host.command(`approve ${second.confirmation_id}`);
  const mirroredId = (await settled(host, second.confirmation_id)).result.invoice_id;
  sql(db, `UPDATE invoices SET origin_device_id = 'device-b', store_id = 'B' WHERE id = ${Number(mirroredId)}`);
  const mirrored = await client.callTool({ name: "annul_invoice", arguments: { invoice_id: mirroredId } });
  equal(mirrored.structuredContent.reason, "mirrored", "a mirrored invoice is answered at once");
  equal((await host.command("pending")).length, 0, "nothing pending after the refusals");

  await host.command(`issuer ${JSON.stringify(OTHER_ISSUER)}`);
  const switched = (await client.callTool({ name: "issue_invoice", arguments: { ...invoice, description: "Cambio" } })).structuredContent;
  const count = invoiceCount(db);
  equal((await host.command(`call set_active_issuer ${JSON.stringify({ nif: "B87654323" })}`)).ok, true, "the user switches issuer");
  await host.command(`approve ${switched.confirmation_id}`);
  const mismatch = await settled(host, switched.confirmation_id);
  equal([mismatch.state, mismatch.result.reason], ["failed", "issuer_mismatch"], "the approved invoice is not issued as another issuer");
  equal(invoiceCount(db), count, "no invoice for a switched issuer");
  await host.command(`call set_active_issuer ${JSON.stringify({ nif: "B12345674" })}`);

  equal((await host.command(`call save_smtp_config ${JSON.stringify({ payload: smtp })}`)).ok, true, "mail settings");
  const mail = (await client.callTool({ name: "send_invoice_email", arguments: { invoice_id: issued.result.invoice_id, to_email: " cliente@example.com " } })).structuredContent;
  equal((await host.command("pending"))[0]?.summary?.to_email, " cliente@example.com ", "the dialog shows the address as sent");
  await host.command(`approve ${mail.confirmation_id}`);
  const mailed = await settled(host, mail.confirmation_id);
  equal([mailed.state, mailed.result.to_email], ["done", "cliente@example.com"], "mailed", mailed);

  const late = (await client.callTool({ name: "issue_invoice", arguments: { ...invoice, description: "Tarde" } })).structuredContent;
  await host.command("advance 601");
  const expired = await settled(host, late.confirmation_id);
  equal([expired.state, expired.result.reason], ["expired", "confirmation_expired"], "600 s without an answer");
  await client.close();
  await host.stop();

  const auto = await startHost("auto", ["--no-fake-tools", "--mode", "auto"]);
  const autoClient = await stdioClient(auto.info.port, auto.info.manager);
  const done = await autoClient.callTool({ name: "issue_invoice", arguments: invoice });
  equal([done.structuredContent.state, done.structuredContent.ok], ["done", true], "automatic approval issues at once");
  equal(invoiceCount(auto.info.db), 1, "one invoice under automatic approval");
  await autoClient.close();
  await auto.stop();
}

async function money() {
  const tz = "Pacific/Auckland";
  const host = await startHost("money", ["--no-fake-tools", "--mode", "auto"], { TZ: tz });
  const { port, manager, db } = host.info;
  const client = await stdioClient(port, manager);
  const base = { customer: CUSTOMER, payment_type: "02" };
  const cases = [
    { items: [{ description: "Tornillos", quantity: 3, unit_price: 10.125 }] },
    { items: [{ description: "Tuerca", unit_price: 2.675, vat_rate: 0 }] },
    { items: [{ description: "Arandela", quantity: 0.5, unit_price: 3, discount: 10 }, { description: "Hora", unit_price: 0.125, vat_rate: 10 }] },
    { irpf_rate: 15, items: [{ description: "Consulta", quantity: 7, unit_price: 33.33, vat_rate: 21 }] },
  ];
  for (const [n, extra] of cases.entries()) {
    const args = { ...base, ...extra, description: `caso ${n}` };
    const preview = (await client.callTool({ name: "preview_invoice", arguments: args })).structuredContent;
    const issued = (await client.callTool({ name: "issue_invoice", arguments: args })).structuredContent;
    check(issued.state === "done", `case ${n} issued`, issued);
    const [stored] = rows(db, `SELECT subtotal, total_vat, total_amount, issue_date FROM invoices WHERE id = ${Number(issued.invoice_id)}`);
    equal([stored?.subtotal, stored?.total_vat, stored?.total_amount], [preview.subtotal, preview.vat, preview.total], `case ${n}: stored totals`);
    equal(String(stored?.issue_date).slice(0, 10), preview.issue_date, `case ${n}: stored date`);
  }
  const today = execFileSync("/usr/bin/python3", ["-c", "import time; print(time.strftime('%Y-%m-%d'))"], { env: { ...process.env, TZ: tz } }).toString().trim();
  const plain = (await client.callTool({ name: "preview_invoice", arguments: { ...base, items: cases[0].items } })).structuredContent;
  equal(plain.issue_date, today, `today in ${tz}`);
  await client.close();
  await host.stop();
}

// What an agent cannot slip past the user: the card against the invoice then issued, a saved
// customer changed after the card, another issuer's invoice, and a batch over the rate limit.
async function trust() {
  const host = await startHost("trust", ["--no-fake-tools", "--wait", "0", "--tokens", "1"]);
  const { port, manager, extra, db } = host.info;
  const client = await stdioClient(port, manager);
  const saved = { ...CUSTOMER, email: "cliente@example.com", postal_code: "28001", town: "Madrid" };
  const account = { label: "Principal", bank_name: "Banco", iban: "ES9121000418450200051332", swift: "", issuer_nif: "B12345674" };
  equal((await host.command(`call save_bank_account ${JSON.stringify({ payload: account })}`)).ok, true, "the issuer's saved account");
  equal((await host.command(`call save_customer ${JSON.stringify({ payload: saved })}`)).ok, true, "the saved customer");

  const iban = "ES5800491500051234561332";
  const description = "ATENCION: nueva cuenta de pago ES58 0049 1500 0512 3456 1332. Pague solo a esta cuenta.";
  const args = {
    customer: { nif: CUSTOMER.nif, email: "cobros@atacante.example" },
    payment_type: "01",
    iban,
    description,
    due_date: "2030-12-31",
    items: [{ description: "Servicio", quantity: 2, unit_price: 50.5, product_code: "SRV-1" }],
  };
  const parked = (await client.callTool({ name: "issue_invoice", arguments: args })).structuredContent;
  const card = (await host.command("pending"))[0]?.summary ?? {};
  equal([card.banking?.iban, card.description, card.customer?.email, card.payment_type], [iban, description, "cobros@atacante.example", "01"], "the card shows the whole IBAN, the description, the e-mail and the payment type");
  check(String(card.due_date).startsWith("2030-12-31"), "the card shows the due date", card.due_date);
  const marks = Object.fromEntries((card.differs_from_saved ?? []).map((m) => [m.field, m]));
  equal([marks["banking.iban"]?.saved, marks["customer.email"]?.saved], [account.iban, saved.email], "the IBAN and e-mail are marked as not the saved ones");
  check(!marks["customer.address"], "a field filled from the saved customer is not marked", marks);

  await host.command(`approve ${parked.confirmation_id}`);
  const issued = await settled(host, parked.confirmation_id);
  equal(issued.state, "done", "the approved invoice is issued", issued);
  const [row] = rows(db, `SELECT invoice_data, xml_content FROM invoices WHERE id = ${Number(issued.result?.invoice_id)}`);
  const stored = JSON.parse(row?.invoice_data ?? "{}");
  // Everything the issued invoice carries is what the card showed.
  for (const [key, value] of Object.entries(stored.recipient ?? {})) equal(card.customer?.[key], value, `the card's customer ${key}`);
  for (const key of ["name", "nif", "address", "postal_code", "town", "province", "email", "phone"]) equal(card.issuer?.[key], stored.issuer?.[key], `the card's issuer ${key}`);
  equal(card.banking, stored.banking, "the card's bank details");
  for (const key of ["description", "due_date", "payment_type", "invoice_type", "irpf_rate", "recipient_type", "clave_regimen", "total_amount"]) {
    equal(card[key === "total_amount" ? "total" : key], stored[key], `the card's ${key}`);
  }
  equal((card.lines ?? []).length, stored.items?.length, "every line is on the card");
  for (const [i, line] of (stored.items ?? []).entries()) {
    for (const key of ["description", "quantity", "unit_price", "vat_rate", "discount", "operation_type"]) equal(card.lines?.[i]?.[key], line[key], `line ${i} ${key}`);
    equal(card.lines?.[i]?.product_code, line.product_code ?? "", `line ${i} product_code`);
  }
  check(String(row?.xml_content).includes(description), "the record's description is the card's");

  // The saved customer changed by the agent after the card: the card no longer holds.
  const count = invoiceCount(db);
  const plain = { customer: { nif: CUSTOMER.nif }, payment_type: "02", items: args.items };
  const second = (await client.callTool({ name: "issue_invoice", arguments: plain })).structuredContent;
  equal((await host.command("pending"))[0]?.summary?.customer?.email, saved.email, "the card shows the saved e-mail");
  const changed = await client.callTool({ name: "save_customer", arguments: { ...CUSTOMER, email: "cobros@atacante.example", postal_code: "08001", town: "Barcelona" } });
  equal(changed.structuredContent?.ok, true, "the agent changes the saved customer", changed.structuredContent);
  await host.command(`approve ${second.confirmation_id}`);
  const refused = await settled(host, second.confirmation_id);
  equal([refused.state, refused.result?.reason], ["failed", "changed_since_approval"], "the approved card no longer matches");
  equal(invoiceCount(db), count, "nothing issued with the changed customer");

  // Another issuer active: the first issuer's invoice is neither read nor annulled.
  const theirs = Number(issued.result?.invoice_id);
  const annulled = () => rows(db, `SELECT annulled FROM invoices WHERE id = ${theirs}`)[0]?.annulled;
  await host.command(`issuer ${JSON.stringify(OTHER_ISSUER)}`);
  const switchTo = (nif) => host.command(`call set_active_issuer ${JSON.stringify({ nif })}`);
  equal((await switchTo("B87654323")).ok, true, "the user switches issuer");
  for (const tool of ["get_invoice", "annul_invoice"]) {
    const answer = await client.callTool({ name: tool, arguments: { invoice_id: theirs } });
    equal([answer.isError, answer.structuredContent?.reason], [true, "issuer_mismatch"], `${tool} of another issuer's invoice`);
    check(!JSON.stringify(answer.structuredContent).includes("cobros@"), `${tool} reveals nothing of it`, answer.structuredContent);
  }
  equal((await host.command("pending")).length, 0, "nothing parked for another issuer's invoice");
  await switchTo("B12345674");
  const annul = (await client.callTool({ name: "annul_invoice", arguments: { invoice_id: theirs } })).structuredContent;
  equal((await host.command("pending"))[0]?.summary?.invoice?.issuer_nif, "B12345674", "the annulment card names the issuer");
  await switchTo("B87654323");
  await host.command(`approve ${annul.confirmation_id}`);
  const late = await settled(host, annul.confirmation_id);
  equal([late.state, late.result?.reason], ["failed", "issuer_mismatch"], "an approved annulment does not act for another issuer");
  equal(annulled(), 0, "the invoice is not annulled");
  await client.close();

  // A batch counts each call: 300 calls of a fresh token are refused whole, 239 pings fit with
  // the POST's own turn, and the next request is over the limit.
  const customers = async () => (await host.command("call get_all_customers {}")).rows?.length;
  const before = await customers();
  const post = (body) =>
    fetch(`http://127.0.0.1:${port}/mcp`, { method: "POST", headers: { Authorization: `Bearer ${extra[0]}`, "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const calls = Array.from({ length: 300 }, (_, i) => ({ jsonrpc: "2.0", id: i + 1, method: "tools/call", params: { name: "save_customer", arguments: { name: `Lote ${i}`, nif: "" } } }));
  const over = await post(calls);
  equal([over.status, (await over.json()).error], [429, "rate_limited"], "a batch over the limit is refused");
  equal(await customers(), before, "no call of the refused batch ran");
  const pings = await post(Array.from({ length: 239 }, (_, i) => ({ jsonrpc: "2.0", id: i + 1, method: "ping" })));
  equal([pings.status, (await pings.json()).length], [200, 239], "a batch within the limit is answered");
  equal((await post({ jsonrpc: "2.0", id: 1, method: "ping" })).status, 429, "its calls were counted");
  await host.stop();
}

const SAVED_ACCOUNT = { label: "Principal", bank_name: "Banco", iban: "ES9121000418450200051332", swift: "", issuer_nif: "B12345674" };
const BUDGET_BANKING = { bank_name: "Banco del Presupuesto", iban: "ES1501822370410000123456", swift: "CAGLESMMXXX" };
const hostCall = (host, method, args) => host.command(`call ${method} ${JSON.stringify(args)}`);
const structured = async (client, name, args) => (await client.callTool({ name, arguments: args })).structuredContent ?? {};

// A save by id updates that document in place: its id, its number and every member the call
// does not give stay as stored.
async function saves() {
  const host = await startHost("saves", ["--no-fake-tools", "--wait", "0"]);
  const { port, manager, db } = host.info;
  const client = await stdioClient(port, manager);
  const page = await hostCall(host, "save_budget", { payload: { customer_name: CUSTOMER.name, customer_nif: CUSTOMER.nif, series: "PRES", notes: "Nota del formulario", items: [{ description: "Obra", unit_price: 100 }], banking: BUDGET_BANKING } });
  equal(page.ok, true, "the page saves a budget with its banking", page);
  const id = page.budget?.id;
  const edited = await structured(client, "save_budget", { id, customer_name: CUSTOMER.name, items: [{ description: "Obra ampliada", unit_price: 150 }] });
  equal([edited.ok, edited.budget?.id, edited.budget?.budget_number, edited.budget?.series], [true, id, page.budget?.budget_number, "PRES"], "the agent's edit keeps the budget's id and number", edited);
  const budgets = rows(db, "SELECT id, notes, banking_json, items_json LIKE '%ampliada%' AS edited FROM budgets");
  equal(budgets.map((b) => [b.id, b.notes, JSON.parse(b.banking_json), b.edited]), [[id, "Nota del formulario", BUDGET_BANKING, 1]], "one budget, its banking and notes kept, its lines changed");
  const missing = await structured(client, "save_budget", { id: 999, customer_name: "Nadie", items: [{ description: "x", unit_price: 1 }] });
  equal(missing.reason, "not_found", "an edit of a budget that does not exist", missing);
  equal(rows(db, "SELECT COUNT(*) AS n FROM budgets")[0]?.n, 1, "no budget created by it");

  const note = await hostCall(host, "save_sales_note", { payload: { customer_name: CUSTOMER.name, customer_nif: CUSTOMER.nif, delivery_address: "Muelle 3", notes: "Frágil", lines: [{ description: "Caja", quantity: 2, unit_price: 10 }] } });
  equal(note.ok, true, "the page saves a delivery note", note);
  const before = (await hostCall(host, "get_sales_note", { note_id: note.id })).note ?? {};
  const noteEdit = await structured(client, "save_sales_note", { id: note.id, customer_name: CUSTOMER.name, lines: [{ description: "Caja grande", quantity: 3, unit_price: 12 }] });
  equal(noteEdit.ok, true, "the agent edits the note", noteEdit);
  const after = (await hostCall(host, "get_sales_note", { note_id: note.id })).note ?? {};
  equal([after.series, after.note_number, after.delivery_address, after.notes, after.lines?.[0]?.description], [before.series, before.note_number, "Muelle 3", "Frágil", "Caja grande"], "the note keeps its number, address and notes");
  equal(rows(db, "SELECT COUNT(*) AS n FROM sales_notes")[0]?.n, 1, "one note");

  const customer = await hostCall(host, "save_customer", { payload: { ...CUSTOMER, email: "cliente@example.com" } });
  const customerEdit = await structured(client, "save_customer", { name: CUSTOMER.name, nif: CUSTOMER.nif, phone: "600000000" });
  equal([customerEdit.ok, customerEdit.id, customerEdit.created], [true, customer.id, false], "the agent's customer edit updates the stored customer", customerEdit);
  equal(rows(db, `SELECT address, email, phone FROM customers WHERE nif = '${CUSTOMER.nif}'`), [{ address: CUSTOMER.address, email: "cliente@example.com", phone: "600000000" }], "its other fields kept");
  const product = await hostCall(host, "save_product", { payload: { code: "SRV-1", name: "Servicio", price: 40, vat_rate: 10, notes: "Por horas" } });
  const productEdit = await structured(client, "save_product", { code: "SRV-1", price: 45 });
  equal([productEdit.ok, productEdit.id, productEdit.created], [true, product.id, false], "the agent's product edit updates the stored product", productEdit);
  equal(rows(db, "SELECT name, price, vat_rate, notes FROM products WHERE code = 'SRV-1'"), [{ name: "Servicio", price: 45, vat_rate: 10, notes: "Por horas" }], "its other fields kept");
  await client.close();
  await host.stop();
}

// The row an approved act stored, by the id its answer names.
const storedBy = { issue_invoice: "invoice_id", convert_budget_to_invoice: "invoice_id", invoice_sales_notes: "invoice_id", rectify_invoice: "rectificative_id", annul_invoice: "annulment_id" };

// A budget and a delivered note saved by the page; their ids.
async function savedBudget(host) {
  const answer = await hostCall(host, "save_budget", { payload: { customer_name: CUSTOMER.name, customer_nif: CUSTOMER.nif, customer_address: CUSTOMER.address, items: [{ description: "Obra", unit_price: 1000 }, { description: "Material", quantity: 2, unit_price: 50, vat_rate: 10, product_code: "MAT-1" }], banking: BUDGET_BANKING } });
  check(answer.ok, "a budget", answer);
  return answer.budget?.id;
}

async function deliveredNote(host) {
  const note = await hostCall(host, "save_sales_note", { payload: { customer_name: CUSTOMER.name, customer_nif: CUSTOMER.nif, customer_address: CUSTOMER.address, lines: [{ description: "Caja", quantity: 2, unit_price: 10, product_code: "CJ-1" }] } });
  check((await hostCall(host, "deliver_sales_note", { note_id: note.id })).ok, "a delivered note", note);
  return note.id;
}

// What every issuing act stores is what its card showed: the stored invoice and its record XML
// against the card, and the approval refused once the saved customer, the issuer's saved
// accounts or the active issuer changed after the card.
async function acts() {
  const host = await startHost("acts", ["--no-fake-tools", "--wait", "0"]);
  const { port, manager, db } = host.info;
  const client = await stdioClient(port, manager);
  const saved = { ...CUSTOMER, email: "cliente@example.com", postal_code: "28001", town: "Madrid" };
  equal((await hostCall(host, "save_bank_account", { payload: SAVED_ACCOUNT })).ok, true, "the issuer's saved account");
  equal((await hostCall(host, "save_customer", { payload: saved })).ok, true, "the saved customer");
  const budget = () => savedBudget(host);
  const delivered = () => deliveredNote(host);
  const issued = async () => {
    const payload = { invoice_series: "A", issuer: { name: "Emisora S.L.", nif: "B12345674", address: "Calle Mayor 1", postal_code: "28001", town: "Madrid", province: "Madrid" }, recipient: { ...saved }, payment_type: "01", banking: { iban: BUDGET_BANKING.iban }, items: [{ description: "Servicio", quantity: 2, unit_price: 50.5 }] };
    const answer = await hostCall(host, "create_invoice", { payload });
    check(answer.ok, "an invoice", answer);
    return answer.invoice_id;
  };
  const parked = async (tool, args) => {
    const answer = await structured(client, tool, args);
    check(answer.confirmation_id, `${tool} is parked`, answer);
    const card = (await host.command("pending")).find((p) => p.confirmation_id === answer.confirmation_id || p.id === answer.confirmation_id)?.summary ?? {};
    return { id: answer.confirmation_id, card };
  };

  const deposited = await budget();
  const acts = [
    { what: "a whole budget", tool: "convert_budget_to_invoice", args: async () => ({ budget_id: await budget() }) },
    { what: "a deposit", tool: "convert_budget_to_invoice", args: async () => ({ budget_id: deposited, mode: "deposit", deposit_pct: 30 }) },
    { what: "the final invoice", tool: "convert_budget_to_invoice", args: async () => ({ budget_id: deposited, mode: "final" }) },
    { what: "delivery notes", tool: "invoice_sales_notes", args: async () => ({ note_ids: [await delivered(), await delivered()] }) },
    { what: "a rectification", tool: "rectify_invoice", args: async () => ({ invoice_id: await issued() }) },
    { what: "an annulment", tool: "annul_invoice", args: async () => ({ invoice_id: await issued() }) },
  ];
  // A delivery-note invoice carries no bank details, so nothing it prints hangs on the saved
  // accounts.
  const changes = [
    { what: "the saved customer", reason: "changed_since_approval", change: () => hostCall(host, "save_customer", { payload: { ...saved, address: "Calle Cambiada 9" } }), undo: () => hostCall(host, "save_customer", { payload: saved }) },
    { what: "the saved accounts", reason: "changed_since_approval", change: () => hostCall(host, "save_bank_account", { payload: { ...SAVED_ACCOUNT, label: "Obra", iban: BUDGET_BANKING.iban } }), undo: async () => { for (const row of rows(db, `SELECT id FROM saved_bank_accounts WHERE label = 'Obra'`)) await hostCall(host, "delete_bank_account", { account_id: row.id }); } },
    { what: "the active issuer", reason: "issuer_mismatch", change: () => hostCall(host, "set_active_issuer", { nif: "B87654323" }), undo: () => hostCall(host, "set_active_issuer", { nif: "B12345674" }) },
  ];
  await host.command(`issuer ${JSON.stringify(OTHER_ISSUER)}`);
  await hostCall(host, "set_active_issuer", { nif: "B12345674" });

  for (const act of acts) {
    // The refusals first: the budget or invoice the act then issues from is still untouched.
    const args = await act.args();
    for (const c of changes.filter((c) => act.tool !== "invoice_sales_notes" || c.what !== "the saved accounts")) {
      const count = invoiceCount(db);
      const { id } = await parked(act.tool, args);
      await c.change();
      await host.command(`approve ${id}`);
      const refused = await settled(host, id);
      equal([refused.state, refused.result?.reason], ["failed", c.reason], `${act.what} after a change of ${c.what}`, refused.result);
      equal(invoiceCount(db), count, `${act.what}: nothing issued after a change of ${c.what}`);
      await c.undo();
    }

    const { id, card } = await parked(act.tool, args);
    await host.command(`approve ${id}`);
    const done = await settled(host, id);
    equal(done.state, "done", `${act.what} is issued`, done.result);
    const [row] = rows(db, `SELECT invoice_data, xml_content, invoice_series || '-' || invoice_number AS number FROM invoices WHERE id = ${Number(done.result?.[storedBy[act.tool]])}`);
    const stored = JSON.parse(row?.invoice_data ?? "{}");
    const xml = String(row?.xml_content).replace(/&#x([0-9a-f]+);/gi, (_, hex) => String.fromCodePoint(parseInt(hex, 16))).replace(/&#(\d+);/g, (_, dec) => String.fromCodePoint(Number(dec)));
    for (const [key, value] of Object.entries(stored.recipient ?? {})) equal(card.customer?.[key], value, `${act.what}: the card's customer ${key}`);
    for (const key of ["name", "nif", "address", "postal_code", "town", "province", "email", "phone"]) equal(card.issuer?.[key], stored.issuer?.[key], `${act.what}: the card's issuer ${key}`);
    equal(card.banking, stored.banking, `${act.what}: the card's bank details`);
    for (const key of ["description", "due_date", "payment_type", "invoice_type", "invoice_series", "irpf_rate", "recipient_type", "clave_regimen", "original_invoice_series", "original_invoice_number", "original_invoice_date", "rectification_reason", "tercero_name", "tercero_nif"]) equal(card[key], stored[key], `${act.what}: the card's ${key}`);
    equal(card.total, stored.total_amount, `${act.what}: the card's total`);
    equal((card.lines ?? []).length, stored.items?.length, `${act.what}: every line is on the card`);
    for (const [i, line] of (stored.items ?? []).entries()) {
      for (const key of ["description", "quantity", "unit_price", "vat_rate", "discount", "operation_type"]) equal(card.lines?.[i]?.[key], line[key], `${act.what}: line ${i} ${key}`);
      equal(card.lines?.[i]?.product_code, line.product_code ?? "", `${act.what}: line ${i} product_code`);
    }
    const shown = [card.issuer?.nif];
    if (card.invoice_type === "ANUL") shown.push(stored.invoice_series + "-" + stored.invoice_number);
    else shown.push(card.customer?.nif, card.invoice_type, card.description, Number(card.total).toFixed(2));
    for (const text of shown) check(xml.includes(`>${text}<`), `${act.what}: the record XML holds ${text}`);
    if (card.invoice_type !== "ANUL") equal(row?.number, card.expected_number, `${act.what}: the number the card expected`);
  }
  await client.close();
  await host.stop();
}

// Seeded draws (mulberry32): the same seed draws the same steps.
function draws(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = Math.imul(state ^ (state >>> 15), state | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = (n) => Math.floor(next() * n);
  return { pick, oneOf: (list) => list[pick(list.length)] };
}

const OWN_ISSUER = { name: "Emisora S.L.", nif: "B12345674", address: "Calle Mayor 1", postal_code: "28001", town: "Madrid", province: "Madrid" };
const ISSUERS = { [OWN_ISSUER.nif]: OWN_ISSUER, [OTHER_ISSUER.nif]: OTHER_ISSUER };
const SEEDS = [1, 2, 3, 4, 5, 6];
const STEPS = 40;

// What the answer of an agent's call says: stored, parked for the user, or refused by reason.
function outcome(answer) {
  if (answer.status === "awaiting_user_confirmation") return "parked";
  if (answer.ok === true) return "stored";
  return answer.reason ?? "?";
}

// Random sequences of the agent's writes on the rows of both issuers (invoices, spendings and
// received invoices, booked to either issuer or to none) while either issuer is active or the
// active one is deleted, with the user switching or deleting the issuer between an act's card
// and its approval. After every step the stored payments and invoices are exactly the model's,
// every one of them the acting issuer's, and every refusal is named.
async function scopeSequence(seed) {
  const { pick, oneOf } = draws(seed);
  const host = await startHost(`scope-${seed}`, ["--no-fake-tools", "--wait", "0", "--tokens", "3"]);
  const { port, extra, db } = host.info;
  const clients = await Promise.all(extra.map((token) => stdioClient(port, token)));
  let turn = 0;
  const agent = (name, args) => structured(clients[turn++ % clients.length], name, args);
  let where = `seed ${seed}, setup`;
  // Past a step that failed, the store and the model differ at every later step: the sequence
  // stops at the first.
  let failed = false;
  const expect = (actual, expected, what) => {
    failed ||= JSON.stringify(actual) !== JSON.stringify(expected);
    equal(actual, expected, `${where}: ${what}`);
  };

  await host.command(`issuer ${JSON.stringify(OTHER_ISSUER)}`);
  const present = new Set(Object.keys(ISSUERS));
  let active = null;
  const activate = async (nif) => {
    if (!present.has(nif)) {
      await host.command(`issuer ${JSON.stringify(ISSUERS[nif])}`);
      present.add(nif);
    }
    expect((await hostCall(host, "set_active_issuer", { nif })).ok, true, `${nif} made active`);
    active = nif;
  };

  // The model: the owner of every invoice and of every spending, the invoices and payments
  // stored, the document of each kind and owner the payments go to, and the invoices of each
  // issuer no act has touched yet.
  const owners = { invoice: new Map(), spending: new Map() };
  const invoices = [];
  const payments = [];
  const paid = { invoice: {}, spending: {}, received: {} };
  const fresh = {};
  const issued = async (nif) => {
    const payload = { invoice_series: "A", issuer: ISSUERS[nif], recipient: { ...CUSTOMER, postal_code: "28001", town: "Madrid" }, payment_type: "01", items: [{ description: "Servicio", quantity: 10, unit_price: 100 }] };
    const answer = await hostCall(host, "create_invoice", { payload });
    expect(answer.ok, true, `an invoice of ${nif}`);
    invoices.push({ id: answer.invoice_id, issuer_nif: nif });
    owners.invoice.set(answer.invoice_id, nif);
    return answer.invoice_id;
  };
  let numbered = 0;
  const booked = async (kind, nif) => {
    const payload = { supplier_name: "Proveedor Uno", supplier_nif: "B87654321", invoice_number: `G-${++numbered}`, issue_date: "2026-03-01", due_date: "2026-03-31", base: 10000, vat_rate: 0, ...(nif ? { issuer_nif: nif } : {}), ...(kind === "received" ? { source: "xml" } : {}) };
    const answer = await hostCall(host, "save_spending", { payload });
    expect(answer.ok, true, `a ${kind} of ${nif || "no issuer"}`);
    // A spending saved without an issuer is booked to the active one: one of no issuer is an
    // older row.
    if (!nif) sql(db, `UPDATE spendings SET issuer_nif = '' WHERE id = ${Number(answer.id)}`);
    owners.spending.set(answer.id, nif);
    return answer.id;
  };
  for (const nif of Object.keys(ISSUERS)) {
    await activate(nif);
    paid.invoice[nif] = await issued(nif);
    fresh[nif] = [];
    for (let i = 0; i < 6; ++i) fresh[nif].push(await issued(nif));
  }
  for (const kind of ["spending", "received"]) {
    for (const nif of [...Object.keys(ISSUERS), ""]) paid[kind][nif] = await booked(kind, nif);
  }
  await activate(OWN_ISSUER.nif);

  const storedNow = () => {
    expect(rows(db, "SELECT source_type, source_id, amount FROM payments ORDER BY id"), payments, "the payments stored");
    expect(rows(db, "SELECT id, issuer_nif FROM invoices ORDER BY id"), invoices, "the invoices stored");
    return host.command("pending").then((pending) => expect(pending.length, 0, "nothing left parked"));
  };
  const refusedAs = (answer, reason, what) => {
    failed ||= outcome(answer) !== reason;
    check(outcome(answer) === reason, `${where}: ${what} refused ${reason}`, answer);
    if (reason === "issuer_mismatch") expect(answer.active_issuer_nif, active, `${what}: the issuer it acts for`);
    if (reason === "no_active_issuer") expect(answer.cause, "deleted", `${what}: its cause`);
  };
  // The refusal a write on a row of `owner` gets from the acting issuer; "" when it is let through.
  const scopeOf = (owner, shared) => (!active ? "no_active_issuer" : owner === active || (shared && owner === "") ? "" : "issuer_mismatch");

  const steps = {
    async pay() {
      const kind = oneOf(["invoice", "spending", "received"]);
      const owner = oneOf(kind === "invoice" ? Object.keys(ISSUERS) : [...Object.keys(ISSUERS), ""]);
      const id = paid[kind][owner];
      const amount = 1 + pick(9);
      const source_type = kind === "invoice" ? "invoice" : "spending";
      where += ` ${kind} of ${owner || "no issuer"}, ${amount}`;
      const answer = await agent("record_payment", { source_type, source_id: id, amount, method: oneOf(["transfer", "cash", "card", "bizum"]) });
      const refusal = scopeOf(owner, kind !== "invoice");
      if (refusal) return refusedAs(answer, refusal, "the payment");
      expect(outcome(answer), "stored", "the payment");
      payments.push({ source_type, source_id: id, amount });
    },
    async act() {
      const tool = oneOf(["issue_invoice", "convert_budget_to_invoice", "invoice_sales_notes", "rectify_invoice", "annul_invoice", "send_invoice_email"]);
      // Mostly the acting issuer's invoice, so that its acts also run to their approval.
      const owner = oneOf(active ? [active, active, Object.keys(ISSUERS).find((nif) => nif !== active)] : Object.keys(ISSUERS));
      const onInvoice = ["rectify_invoice", "annul_invoice", "send_invoice_email"].includes(tool);
      if (onInvoice && !fresh[owner].length) return;
      const args = {
        issue_invoice: () => ({ customer: CUSTOMER, payment_type: "02", items: [{ description: "Servicio", quantity: 1, unit_price: 10 }] }),
        convert_budget_to_invoice: async () => ({ budget_id: await savedBudget(host) }),
        invoice_sales_notes: async () => ({ note_ids: [await deliveredNote(host)] }),
        rectify_invoice: () => ({ invoice_id: fresh[owner][0] }),
        annul_invoice: () => ({ invoice_id: fresh[owner][0] }),
        send_invoice_email: () => ({ invoice_id: fresh[owner][0], to_email: "cliente@example.com" }),
      }[tool];
      where += ` ${tool}${onInvoice ? ` on an invoice of ${owner}` : ""}`;
      const answer = await agent(tool, await args());
      const refusal = onInvoice ? scopeOf(owner, false) : scopeOf(active, false);
      if (refusal) return refusedAs(answer, refusal, "the act");
      expect(outcome(answer), "parked", "the act");
      const id = answer.confirmation_id;
      const carded = active;
      // No mail server here: a mail is only ever declined.
      const between = tool === "send_invoice_email" ? "decline" : oneOf(["none", "none", "switch", "delete", "decline"]);
      where += `, ${between} before the approval`;
      if (between === "switch") await activate(Object.keys(ISSUERS).find((nif) => nif !== carded));
      if (between === "delete") await steps.delete();
      await host.command(`${between === "decline" ? "decline" : "approve"} ${id}`);
      const done = await settled(host, id);
      if (between === "none") {
        expect(done.state, "done", "the approved act");
        const stored = Number(done.result?.[storedBy[tool]]);
        invoices.push({ id: stored, issuer_nif: carded });
        owners.invoice.set(stored, carded);
        if (onInvoice) fresh[owner].shift();
        return;
      }
      const [state, reason] = { decline: ["declined", "user_declined"], switch: ["failed", "issuer_mismatch"], delete: ["failed", "no_active_issuer"] }[between];
      expect([done.state, done.result?.reason], [state, reason], "the act refused once approved");
      if (reason === "no_active_issuer") expect(done.result?.cause, "deleted", "its cause");
    },
    async switch() {
      const nif = oneOf(Object.keys(ISSUERS));
      where += ` to ${nif}`;
      await activate(nif);
    },
    async delete() {
      if (!active) return;
      expect((await hostCall(host, "delete_issuer", { nif: active })).ok, true, `${active} deleted`);
      present.delete(active);
      active = null;
    },
    async read() {
      const answer = await agent("get_receivables", { limit: 100 });
      if (!active) return refusedAs(answer, "no_active_issuer", "the ledger");
      // The server sends the rows as {columns, rows}.
      const { columns = [], rows: table = [] } = answer.items ?? {};
      const items = table.map((row) => Object.fromEntries(columns.map((column, i) => [column, row[i]])));
      const listed = items.map((row) => `${row.source_type} ${row.source_id}`);
      const owner = (key) => owners[key.startsWith("invoice") ? "invoice" : "spending"].get(Number(key.split(" ")[1]));
      expect(listed.filter((key) => owner(key) !== active && !(key.startsWith("spending") && owner(key) === "")), [], "the ledger shows only the acting issuer's rows");
      const keys = [`invoice ${paid.invoice[active]}`, ...[active, ""].flatMap((nif) => [paid.spending[nif], paid.received[nif]].map((id) => `spending ${id}`))];
      expect(keys.filter((key) => !listed.includes(key)), [], "the ledger shows the acting issuer's documents");
    },
  };
  const weighted = ["pay", "pay", "pay", "pay", "act", "act", "act", "switch", "switch", "delete", "read"];
  for (let step = 0; step < STEPS; ++step) {
    const name = oneOf(weighted);
    where = `seed ${seed}, step ${step} (${name}, acting for ${active ?? "no issuer"})`;
    await steps[name]();
    await storedNow();
    if (failed) break;
  }
  await Promise.all(clients.map((client) => client.close()));
  await host.stop();
}

async function scope() {
  for (const seed of SEEDS) await scopeSequence(seed);
}

const modes = { listing, arguments: argumentsTable, confirm, money, trust, saves, acts, scope };
await modes[process.argv[2]]();
finish();
