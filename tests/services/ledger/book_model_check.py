"""An independent model of the Spanish bookkeeping rules over a stored book.

usage: book_model_check.py < INPUT.json
INPUT: {"db": path of invoices.db, "issuer": tax ID of the book,
        "quarters": {"YYYY-Q": the program's quarter report}, "years": {"YYYY": its profit and loss}}

From the stored documents alone (invoice lines and stored totals, the issued record XML, the
spendings, the payments and the book's configuration), in python's decimal, it works out:
- each invoice's tax breakdown as the issued record must state it, checked against the record XML;
- the entry each invoice, spending and payment must have, compared line by line with the live
  entry the program posted, and that every posted entry balances;
- each quarter's VAT by rate and surcharge, totals, withholding and self-assessed VAT (the
  form-303 figures), and each year's VAT to pay, compared with the program's reports.
Prints {"entries": n, "quarters": n, "years": n, "faults": [first faults]}.
"""
import json
import sqlite3
import sys
import unicodedata
import xml.etree.ElementTree as ET
from decimal import Decimal as D, ROUND_HALF_UP

CENT = D("0.01")
ZERO = D("0.00")
SELF_ASSESSED = {"intra_eu_goods", "intra_eu_services", "reverse_charge", "import"}
# Form-303 boxes of self-assessed VAT: (accrued, deductible).
BOXES = {"intra_eu_goods": ("10/11", "36/37"), "intra_eu_services": ("10/11", "36/37"),
         "reverse_charge": ("12/13", "28/29"), "import": ("77", "32/33")}

inp = json.load(sys.stdin)
db = sqlite3.connect(inp["db"])
db.row_factory = sqlite3.Row
issuer = inp["issuer"]
faults = []


def fault(*what):
    faults.append(" ".join(str(w) for w in what))


def money(value):
    """A stored amount as euros and cents: its decimal text rounded half up; empty is 0."""
    if value is None or value == "":
        return ZERO
    return D(str(value)).quantize(CENT, rounding=ROUND_HALF_UP)


def cents(amount):
    return int(amount * 100)


def normalise_key(text):
    text = unicodedata.normalize("NFKD", (text or "").lower())
    return " ".join("".join(c for c in text if not unicodedata.combining(c)).split())


def rate_key(rate):
    return format(D(str(rate)).normalize(), "f")


# --- the book ---------------------------------------------------------------------------------

book = db.execute("SELECT start_date, config_json FROM ledger_books WHERE issuer_nif = ?",
                  (issuer,)).fetchone()
config = json.loads(book["config_json"])
roles = config["posting"]
if config.get("party_subaccounts"):
    fault("the model books to the control accounts: party subaccounts must be off")


def by_rate(map_name, key, role):
    return config.get(map_name, {}).get(key) or roles[role]


def line(account, debit=ZERO, credit=ZERO, party=""):
    return [account, debit, credit, party]


def canonical(lines):
    """Lines as the entry's identity sees them: net amount on one side, zero lines dropped, in
    no particular order."""
    out = []
    for account, debit, credit, party in lines:
        net = cents(debit) - cents(credit)
        if net:
            out.append([account, max(net, 0), max(-net, 0), party])
    return sorted(out)


# --- invoices ---------------------------------------------------------------------------------

def breakdown(items):
    """The record's breakdown: one group per (rate, operation, surcharge rate) in order of first
    occurrence, each line's net rounded to the cent half up, each group's quotas rounded once."""
    groups = {}
    for it in items:
        gross = money_exact(it.get("quantity", 1)) * money_exact(it.get("unit_price", 0))
        base = money(gross - gross * money_exact(it.get("discount") or 0) / 100)
        op = it.get("operation_type") or "S1"
        s1 = op == "S1"
        rate = money_exact(it.get("vat_rate", 21)) if s1 else ZERO
        re_rate = money_exact(it.get("recargo_rate") or 0) if s1 else ZERO
        g = groups.setdefault((rate, op, re_rate), [ZERO, ZERO, ZERO])
        g[0] += base
    return [{"rate": k[0], "op": k[1], "re_rate": k[2], "base": g[0],
             "vat": money(g[0] * k[0] / 100), "re": money(g[0] * k[2] / 100)}
            for k, g in groups.items()]


def money_exact(value):
    """A stored number as the decimal it was written as."""
    return D(repr(value)) if isinstance(value, float) else D(value)


def record_rows(xml_text):
    """The DetalleDesglose rows of the stored record XML."""
    rows = []
    root = ET.fromstring(xml_text.encode())
    for detail in root.iter():
        if not detail.tag.endswith("}DetalleDesglose"):
            continue
        fields = {child.tag.split("}")[1]: child.text for child in detail}
        rows.append({"rate": D(fields.get("TipoImpositivo") or "0"),
                     "op": fields.get("CalificacionOperacion") or fields.get("OperacionExenta"),
                     "re_rate": D(fields.get("TipoRecargoEquivalencia") or "0"),
                     "base": D(fields["BaseImponibleOimporteNoSujeto"]),
                     "vat": D(fields.get("CuotaRepercutida") or "0"),
                     "re": D(fields.get("CuotaRecargoEquivalencia") or "0")})
    return rows


def same_rows(a, b):
    def key(rows):
        return [(r["rate"].normalize(), r["op"], r["re_rate"].normalize(), r["base"], r["vat"],
                 r["re"]) for r in rows]
    return key(a) == key(b)


invoices = db.execute(
    "SELECT id, full_invoice_number, substr(issue_date, 1, 10) AS day, invoice_type, "
    "recipient_nif, subtotal, total_vat, invoice_data, xml_content, "
    "COALESCE(annulled, 0) AS annulled FROM invoices WHERE issuer_nif = ? ORDER BY id",
    (issuer,)).fetchall()
expected = {}   # (source type, id) -> entry, or None where no entry may live
accounting = {}  # invoice id -> its figures, for the reports
for inv in invoices:
    kind = inv["invoice_type"] or ""
    data = json.loads(inv["invoice_data"] or "{}")
    if kind == "ANUL" or kind.startswith("SEED"):
        expected[("invoice", inv["id"])] = None
        continue
    rows = breakdown(data.get("items", []))
    stated = record_rows(inv["xml_content"])
    if not same_rows(rows, stated):
        fault("record", inv["full_invoice_number"], "states", stated, "the rules give", rows)
    if inv["annulled"]:
        expected[("invoice", inv["id"])] = None
        continue
    subtotal, vat = money(inv["subtotal"]), money(inv["total_vat"])
    recargo, irpf = money(data.get("total_recargo")), money(data.get("irpf_amount"))
    books = [dict(r) for r in rows]
    # What the rows leave of the stored totals is VAT: up to 0.02 goes to the row charging VAT
    # with the largest base (the higher rate on a tie); more, or no such row, stays a warning.
    left = subtotal + vat + recargo - sum(r["base"] + r["vat"] + r["re"] for r in books)
    warnings = []
    taxed = [r for r in books if r["op"] == "S1" and r["rate"]]
    if left and abs(left) <= D("0.02") and taxed:
        max(taxed, key=lambda r: (abs(r["base"]), r["rate"]))["vat"] += left
    elif left:
        warnings.append("total_mismatch:" + format(left, "f"))
    payable = sum(r["base"] + r["vat"] + r["re"] for r in books) - irpf
    lines = [line(roles["customers"], debit=payable, party=inv["recipient_nif"] or "")]
    if irpf:
        lines.append(line(roles["irpf_receivable"], debit=irpf))
    for r in books:
        key = rate_key(r["rate"])
        lines.append(line(by_rate("sales_by_rate", key, "sales"), credit=r["base"]))
        lines.append(line(by_rate("vat_by_rate", key, "output_vat"), credit=r["vat"]))
        lines.append(line(by_rate("recargo_by_rate", rate_key(r["re_rate"]), "recargo"),
                          credit=r["re"]))
    expected[("invoice", inv["id"])] = {"date": inv["day"], "lines": canonical(lines),
                                        "warnings": warnings}
    accounting[inv["id"]] = {"day": inv["day"], "rows": stated, "subtotal": subtotal, "vat": vat,
                             "recargo": recargo, "irpf": irpf,
                             "payment_type": data.get("payment_type") or ""}

# --- spendings --------------------------------------------------------------------------------

spendings = db.execute(
    "SELECT id, supplier_nif, substr(issue_date, 1, 10) AS day, category, base, vat_amount, "
    "irpf_amount, total, vat_deductible_pct, currency, vat_regime, self_assessed_vat "
    "FROM spendings WHERE issuer_nif = ? ORDER BY id", (issuer,)).fetchall()
spent = {}
for s in spendings:
    base, vat, irpf, total = (money(s[k]) for k in ("base", "vat_amount", "irpf_amount", "total"))
    pct = D(str(s["vat_deductible_pct"] if s["vat_deductible_pct"] is not None else 100))
    pct = min(max(pct, D(0)), D(100))
    deductible = money(vat * pct / 100)
    expense = total + irpf - deductible
    own = money(s["self_assessed_vat"]) if s["vat_regime"] in SELF_ASSESSED else ZERO
    own_deductible = money(own * pct / 100)
    warnings = []
    gap = total + irpf - base - vat
    if abs(gap) > D("0.02"):
        warnings.append("total_mismatch:" + format(gap, "f"))
    currency = (s["currency"] or "").upper()
    if currency and currency != "EUR":
        warnings.append("currency:" + currency)
    expense_account = (config.get("categories", {}).get(normalise_key(s["category"])) or
                       roles["expenses"])
    lines = [line(expense_account, debit=expense + own - own_deductible),
             line(roles["input_vat"], debit=deductible + own_deductible),
             line(roles.get("output_vat_self_assessed") or roles["output_vat"], credit=own),
             line(roles["irpf_payable"], credit=irpf),
             line(roles["suppliers"], credit=total, party=s["supplier_nif"] or "")]
    expected[("spending", s["id"])] = {"date": s["day"], "lines": canonical(lines),
                                       "warnings": warnings}
    spent[s["id"]] = {"day": s["day"], "base": base, "vat": vat, "pct": pct,
                      "regime": s["vat_regime"], "own": float(s["self_assessed_vat"] or 0),
                      "own_pct": float(s["vat_deductible_pct"] or 0),
                      "raw_base": float(s["base"] or 0), "raw_vat": float(s["vat_amount"] or 0)}

# --- payments ---------------------------------------------------------------------------------

methods = {normalise_key(k): v for k, v in config.get("methods", {}).items()}
for p in db.execute("SELECT id, source_type, source_id, amount, substr(payment_date, 1, 10) AS day, "
                    "method FROM payments ORDER BY id").fetchall():
    document = accounting.get(p["source_id"]) if p["source_type"] == "invoice" else None
    party = db.execute(
        "SELECT recipient_nif FROM invoices WHERE id = ?" if p["source_type"] == "invoice"
        else "SELECT supplier_nif FROM spendings WHERE id = ?", (p["source_id"],)).fetchone()
    if party is None:
        continue
    key = normalise_key(p["method"])
    if methods.get(key):
        treasury = methods[key]
    elif not key and document and document["payment_type"] == "02":
        treasury = "cash"
    else:
        treasury = "bank"
    amount = money(p["amount"])
    if p["source_type"] == "invoice":
        lines = [line(roles[treasury], debit=amount),
                 line(roles["customers"], credit=amount, party=party[0] or "")]
    else:
        lines = [line(roles["suppliers"], debit=amount, party=party[0] or ""),
                 line(roles[treasury], credit=amount)]
    expected[("payment", p["id"])] = {"date": p["day"], "lines": canonical(lines),
                                      "warnings": []}

# --- the program's entries --------------------------------------------------------------------

posted = {}
entries = db.execute("SELECT id, source_type, source_id, entry_date, warnings, reversed, kind "
                     "FROM ledger_entries WHERE issuer_nif = ? ORDER BY id", (issuer,)).fetchall()
lines_of = {}
for l in db.execute("SELECT entry_id, account_code, debit_cents, credit_cents, party_nif "
                    "FROM ledger_lines ORDER BY entry_id, line_no"):
    lines_of.setdefault(l[0], []).append([l[1], l[2], l[3], l[4]])
for e in entries:
    mine = lines_of.get(e["id"], [])
    if sum(l[1] for l in mine) != sum(l[2] for l in mine):
        fault("entry", e["id"], "does not balance")
    if e["reversed"] or e["kind"] == "reversal":
        continue
    key = (e["source_type"], e["source_id"])
    if key in posted:
        fault(key, "has two live entries")
    posted[key] = {"date": e["entry_date"], "lines": sorted(mine),
                   "warnings": [w for w in (e["warnings"] or "").split(",") if w]}
compared = 0
for key, want in expected.items():
    got = posted.get(key)
    if want is None or got is None:
        if want != got:
            fault(key, "posted", got, "the model gives", want)
        continue
    compared += 1
    if got != want:
        fault(key, "posted", got, "the model gives", want)
for key in posted:
    if key not in expected and key[0] in ("invoice", "spending", "payment"):
        fault(key, "has an entry the model does not know")

# --- quarters and years -----------------------------------------------------------------------


def quarter_of(day):
    return day[:4] + "-" + str((int(day[5:7]) - 1) // 3 + 1)


def near(got, want):
    """The program's float against the model's exact cents."""
    return got is not None and money(got) == want


quarters = 0
for name, report in inp["quarters"].items():
    quarters += 1
    docs = [a for a in accounting.values() if quarter_of(a["day"]) == name]
    totals = report["totals"]
    for field, want in (("count", len(docs)),
                        ("subtotal", sum((a["subtotal"] for a in docs), ZERO)),
                        ("total_vat", sum((a["vat"] for a in docs), ZERO)),
                        ("total_recargo", sum((a["recargo"] for a in docs), ZERO)),
                        ("total_irpf", sum((a["irpf"] for a in docs), ZERO)),
                        ("total_amount", sum((a["subtotal"] + a["vat"] + a["recargo"] - a["irpf"]
                                              for a in docs), ZERO))):
        got = totals.get(field)
        if (got != want) if field == "count" else not near(got, want):
            fault(name, "totals", field, got, "model", want)
    vat_rows = {}
    for a in docs:
        for r in a["rows"]:
            k = (r["rate"] if r["op"] == "S1" else D(0), r["op"], r["re_rate"])
            sums = vat_rows.setdefault(k, [ZERO, ZERO, ZERO])
            sums[0] += r["base"]
            sums[1] += r["vat"]
            sums[2] += r["re"]
    seen = {}
    for row in report["vat_breakdown"]:
        seen[(D(str(row["vat_rate"])), row["operation"], D(str(row["recargo_rate"])))] = row
    if set(seen) != set(vat_rows):
        fault(name, "VAT rows", sorted(map(str, seen)), "model", sorted(map(str, vat_rows)))
    for k, (base, vat, re) in vat_rows.items():
        row = seen.get(k)
        if row and not (near(row["tax_base"], base) and near(row["vat_amount"], vat) and
                        near(row["recargo_amount"], re)):
            fault(name, "VAT row", k, row, "model", base, vat, re)
    withheld = sum((a["irpf"] for a in docs), ZERO)
    if not near(report["irpf_summary"]["total_withheld"], withheld):
        fault(name, "withheld", report["irpf_summary"]["total_withheld"], "model", withheld)
    # Self-assessed VAT per regime: accrued as stored, deductible at the spending's percentage.
    own = {}
    for s in spent.values():
        if quarter_of(s["day"]) != name or s["own"] == 0:
            continue
        sums = own.setdefault(s["regime"], [0, ZERO, ZERO, ZERO])
        sums[0] += 1
        sums[1] += D(str(round(s["raw_base"], 2)))
        sums[2] += D(str(round(s["own"], 2)))
        sums[3] += D(str(round(s["own"] * s["own_pct"] / 100, 2)))
    got = {row["regime"]: row for row in report["self_assessed"]}
    if set(got) != set(own):
        fault(name, "self-assessed regimes", sorted(got), "model", sorted(own))
    for regime, (count, base, accrued, deductible) in own.items():
        row = got.get(regime)
        if row is None:
            continue
        boxes = row.get("boxes") or {}
        if not (row["count"] == count and near(row["base"], base) and
                near(row["vat_accrued"], accrued) and near(row["vat_deductible"], deductible) and
                (boxes.get("accrued"), boxes.get("deductible")) == BOXES[regime]):
            fault(name, "self-assessed", regime, row, "model", count, base, accrued, deductible)

years = 0
for year, pnl in inp["years"].items():
    years += 1
    docs = [a for a in accounting.values() if a["day"].startswith(year)]
    costs = [s for s in spent.values() if s["day"].startswith(year)]
    output = sum((a["vat"] for a in docs), ZERO)
    recargo = sum((a["recargo"] for a in docs), ZERO)
    deductible = sum((D(str(round(s["raw_vat"] * s["own_pct"] / 100, 2))) for s in costs), ZERO)
    own = sum((D(str(round(s["own"], 2))) for s in costs), ZERO)
    own_deductible = sum((D(str(round(s["own"] * s["own_pct"] / 100, 2))) for s in costs), ZERO)
    for label, got, want in (
            ("income base", pnl["income"]["base"], sum((a["subtotal"] for a in docs), ZERO)),
            ("output VAT", pnl["income"]["output_vat"], output),
            ("output recargo", pnl["income"]["output_recargo"], recargo),
            ("spending base", pnl["spending"]["base"], sum((s["base"] for s in costs), ZERO)),
            ("net VAT", pnl["net_vat"], output + recargo + own - deductible - own_deductible)):
        if not near(got, want):
            fault(year, label, got, "model", want)

print(json.dumps({"entries": compared, "quarters": quarters, "years": years,
                  "faults": faults[:12]}, default=str))
