"""An independent model of the invoice figures, in python's decimal module, for the tests.

invoice_figures_model.py figures BOOK.json
    The figures of each invoice of the book.
invoice_figures_model.py deposits DEPOSITS.json
    For each quote with the deposit asked (a percent or an amount), the deposit bases chosen per
    rate row and the bases the final invoice takes off: the quote's total, the amount asked, the
    totals of the deposit invoice and of the final invoice (the quote's lines less the final's
    bases), and whether any bases within a cent of the deposit's each (at most four moved) give
    a final invoice that totals the quote less the deposit.

An invoice is {"lines": [{quantity, unit_price, vat_rate, operation_type, regime, discount,
recargo_rate}], "irpf_rate"}; numbers are read as the decimals they are written as.
"""
import itertools
import json
import sys
from decimal import Decimal, ROUND_HALF_UP, getcontext

# Enough digits that every product and sum here is exact: each figure rounds once, at its cent.
getcontext().prec = 200
CENT = Decimal("0.01")


def cents(value):
    return value.quantize(CENT, rounding=ROUND_HALF_UP) + Decimal("0.00")


def text(value):
    written = format(cents(value), "f")
    return "0.00" if written == "-0.00" else written


def figures(invoice):
    rows, order = {}, []
    subtotal = Decimal("0")
    for line in invoice["lines"]:
        gross = Decimal(line["quantity"]) * Decimal(line["unit_price"])
        net = cents(gross - gross * Decimal(line.get("discount", 0)) / 100)
        operation = line.get("operation_type", "S1")
        s1 = operation == "S1"
        key = (operation, line.get("regime", "01"),
               Decimal(line["vat_rate"]) if s1 else Decimal(0),
               Decimal(line.get("recargo_rate", 0)) if s1 else Decimal(0))
        if key not in rows:
            rows[key] = Decimal("0")
            order.append(key)
        rows[key] += net
        subtotal += net
    out_rows = []
    vat = surcharge = Decimal("0")
    for key in order:
        base = rows[key]
        quota, extra = cents(base * key[2] / 100), cents(base * key[3] / 100)
        vat += quota
        surcharge += extra
        out_rows.append([text(base), text(quota), text(extra)])
    rate = Decimal(invoice["irpf_rate"])
    irpf = cents(subtotal * rate / 100) if rate > 0 else Decimal("0")
    return {"rows": out_rows, "subtotal": text(subtotal), "vat": text(vat),
            "surcharge": text(surcharge), "irpf": text(irpf),
            "total": text(subtotal + vat + surcharge - irpf)}


def rate_lines(bases, sign):
    """A base is {operation_type, regime, vat_rate, recargo_rate, base}: one line on its row."""
    return [{"quantity": 1, "unit_price": sign * Decimal(b["base"]), "vat_rate": b["vat_rate"],
             "operation_type": b["operation_type"], "regime": b["regime"],
             "recargo_rate": b["recargo_rate"]} for b in bases]


def final_total(quote, bases):
    return Decimal(figures({"lines": quote["lines"] + rate_lines(bases, -1),
                            "irpf_rate": quote["irpf_rate"]})["total"])


def settles(quote, bases, rest):
    for moved in itertools.product((-1, 0, 1), repeat=len(bases)):
        if sum(1 for m in moved if m) > 4:
            continue
        tried = [dict(b, base=Decimal(b["base"]) + m * CENT) for b, m in zip(bases, moved)]
        if final_total(quote, tried) == rest:
            return True
    return False


def deposit(entry):
    quote = entry["quote"]
    total = Decimal(figures(quote)["total"])
    if entry.get("pct") is not None:
        asked = cents(total * Decimal(entry["pct"]) / 100)
    else:
        asked = cents(Decimal(entry["amount"]))
    irpf = quote["irpf_rate"]
    deposit_total = figures({"lines": rate_lines(entry["bases"], 1), "irpf_rate": irpf})["total"]
    rest = total - Decimal(deposit_total)
    return {"quote_total": text(total), "asked": text(asked), "deposit_total": deposit_total,
            "final_total": text(final_total(quote, entry["deductions"])),
            "final_settles": settles(quote, entry["bases"], rest)}


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path) as source:
        entries = json.load(source, parse_float=Decimal)
    model = figures if mode == "figures" else deposit
    print(json.dumps([model(entry) for entry in entries]))


main()
