"""Stores A and B and head office M replicate through one real `--hub` process.

usage: hub_replication_check.py PROGRAM DRIVER WORKDIR
A writes rows before joining; then all three write on several threads while their loops and
sync_now run; the hub is killed with SIGKILL mid-push and restarted on the same file and port,
and a store is killed mid-push. Once everything has settled the databases are compared with
python's sqlite3 and the chains checked with hashlib. Prints failures; exit 1 when any.
"""
import hashlib
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
from xml.etree import ElementTree

PROGRAM, DRIVER, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
TOKEN = "replication-token"
TABLES = ["invoices", "eventos", "budgets", "spendings", "recurring_spendings", "payments",
          "app_users"]
STRIP = {"id", "chain_seq", "origin_device_id", "store_id", "aeat_attempts", "pdf_path",
         "docx_path", "signed_pdf_path", "attachment_path", "sync_uid", "sync_version",
         "sync_updated_at", "source_id", "initial_invoice_id", "final_invoice_id"}
# The references' uid columns travel as empty text when nothing is linked.
UID_LINKS = {"source_uid", "initial_invoice_uid", "final_invoice_uid"}
FAILURES = []
ENV = dict(os.environ, QUORVANTA_HUB_TOKEN=TOKEN)


def check(name, ok, detail=""):
    if not ok:
        FAILURES.append(f"{name} {detail}".strip())


class Hub:
    def __init__(self, port=0):
        self.lines = []
        self.seen = threading.Condition()
        self.proc = subprocess.Popen(
            [PROGRAM, "--hub", "--host", "127.0.0.1", "--port", str(port), "--data-dir",
             os.path.join(WORK, "hub")], env=ENV, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.wait_for(r"listening on http://127\.0\.0\.1:(\d+) ").group(1))

    def _read(self):
        for line in self.proc.stderr:
            with self.seen:
                self.lines.append(line)
                self.seen.notify_all()

    def wait_for(self, pattern, start=0):
        with self.seen:
            while True:
                for line in self.lines[start:]:
                    match = re.search(pattern, line)
                    if match:
                        return match
                start = len(self.lines)
                if self.proc.poll() is not None:
                    raise SystemExit("hub ended: " + "".join(self.lines))
                self.seen.wait(timeout=1)


def driver(name, role, code, step, count=12):
    return subprocess.Popen([DRIVER, os.path.join(WORK, name), URL[0], role, code, step,
                             str(count)], env=ENV, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def run(name, role, code, step, count=12):
    proc = driver(name, role, code, step, count)
    out, _ = proc.communicate(timeout=600)
    check(f"{name} {step}", proc.returncode == 0, out[-2000:])


def db(name):
    conn = sqlite3.connect(os.path.join(WORK, name, "data", "invoices.db"))
    conn.row_factory = sqlite3.Row
    return conn


def rows(conn, table, where):
    return {r["sync_uid"]: dict(r) for r in conn.execute(f"SELECT * FROM {table} WHERE {where}")}


URL = [""]
STORES = {"a": ("store", "A1"), "b": ("store", "B2"), "m": ("manager", "")}


def main():
    hub = Hub()
    URL[0] = f"http://127.0.0.1:{hub.port}"
    run("a", "store", "A1", "before")
    # B joins before the head office files an invoice under B2, which would make B2 a code only
    # a manager's hand-over gives.
    run("b", "store", "B2", "join", "")

    mark = len(hub.lines)
    workers = {name: driver(name, role, code, "work") for name, (role, code) in STORES.items()}
    # SIGKILL the hub during the pushes, restart it on the same file and port.
    hub.wait_for(r'"POST /v1/hub/push', mark)
    hub.proc.kill()
    hub.proc.wait()
    hub = Hub(hub.port)
    # SIGKILL store B during one of its pushes: its entries stay queued.
    mark = len(hub.lines)
    hub.wait_for(r'"POST /v1/hub/push', mark)
    workers["b"].kill()
    workers["b"].wait()
    for name in ("a", "m"):
        out, _ = workers[name].communicate(timeout=600)
        check(f"{name} work", workers[name].returncode == 0, out[-2000:])
    # SIGKILL M while it applies a pull, then let everyone settle.
    mark = len(hub.lines)
    m = driver("m", "manager", "", "settle")
    hub.wait_for(r'"GET /v1/hub/pull', mark)
    m.kill()
    m.wait()
    for _ in range(2):
        for name, (role, code) in STORES.items():
            run(name, role, code, "settle")

    hub.proc.send_signal(signal.SIGINT)
    hub.proc.wait(timeout=60)
    verify()
    for failure in FAILURES:
        print(failure)
    sys.exit(1 if FAILURES else 0)


def verify():
    conns = {name: db(name) for name in STORES}
    for name, conn in conns.items():
        check(f"{name} integrity", conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok")
        for table in TABLES:
            n, distinct = conn.execute(
                f"SELECT COUNT(*), COUNT(DISTINCT sync_uid) FROM {table}").fetchone()
            check(f"{name}.{table} uid once", n == distinct)
        check(f"{name} outbox empty", conn.execute("SELECT COUNT(*) FROM sync_outbox")
              .fetchone()[0] == 0)
    # Every row travels from its origin to the installations whose scope holds it.
    for origin, (role, code) in STORES.items():
        for table in TABLES:
            own = rows(conns[origin], table, "origin_device_id = ''")
            for target, (t_role, t_code) in STORES.items():
                if target == origin:
                    continue
                mirrors = rows(conns[target], table, "origin_device_id != ''")
                for uid, row in own.items():
                    wanted = (t_role == "manager" or row["store_id"] == t_code or
                              (table == "app_users" and role == "manager"))
                    if not wanted:
                        check(f"{target} has no {table} {uid} of {origin}", uid not in mirrors)
                        continue
                    mirror = mirrors.get(uid)
                    if mirror is None:
                        check(f"{target} lacks {table} {uid} of {origin}", False)
                        continue
                    for column, value in row.items():
                        if column in STRIP:
                            continue
                        got = mirror.get(column)
                        if column in UID_LINKS:
                            got, value = got or "", value or ""
                        check(f"{target}.{table}.{column} of {uid}", got == value,
                              f"{got!r} != {value!r}")
                    check(f"{target}.{table} version of {uid}",
                          mirror["sync_version"] == row["sync_version"])
                    check(f"{target}.{table} store of {uid}", mirror["store_id"] == row["store_id"])
    # A mirrored quote points at the local copy of the invoice it was linked to.
    for name, conn in conns.items():
        linked = conn.execute(
            "SELECT b.sync_uid, b.initial_invoice_uid, i.sync_uid FROM budgets b LEFT JOIN "
            "invoices i ON i.id = b.initial_invoice_id WHERE b.origin_device_id != '' AND "
            "COALESCE(b.initial_invoice_uid, '') != ''").fetchall()
        for uid, wanted, got in linked:
            check(f"{name} budget {uid} links its invoice", got == wanted, f"{got!r}")
    check("some quotes travelled linked", any(
        conn.execute("SELECT COUNT(*) FROM budgets WHERE origin_device_id != '' AND "
                     "COALESCE(initial_invoice_uid, '') != ''").fetchone()[0]
        for conn in conns.values()))
    # M holds all users it made; the stores took them.
    for name in ("a", "b"):
        users = {r[0] for r in conns[name].execute("SELECT username FROM app_users")}
        check(f"{name} users from M", {"boss", "clerk"} <= users, repr(users))
    check("B holds the invoice M filed under it",
          conns["b"].execute("SELECT COUNT(*) FROM invoices WHERE invoice_series = 'M' AND "
                             "store_id = 'B2' AND origin_device_id != ''").fetchone()[0] == 1)
    # Own chains verify with fingerprints recomputed from their records; mirrored ones link by
    # previous_hash and carry their origin's record unchanged.
    for name, conn in conns.items():
        for issuer, in conn.execute("SELECT DISTINCT issuer_nif FROM invoices"):
            chain = conn.execute(
                "SELECT invoice_number, hash_value, previous_hash, origin_device_id, xml_content "
                "FROM invoices WHERE issuer_nif = ? ORDER BY CAST(invoice_number AS INTEGER)",
                (issuer,)).fetchall()
            previous = ""
            for number, hash_value, previous_hash, origin, xml in chain:
                check(f"{name} {issuer} {number} links", (previous_hash or "") == previous)
                fingerprint, own, before = record_fingerprint(xml)
                check(f"{name} {issuer} {number} fingerprint", fingerprint == hash_value == own,
                      f"{fingerprint} {hash_value} {own}")
                check(f"{name} {issuer} {number} record links", before == previous)
                previous = hash_value


def local(tag):
    return tag.rsplit("}", 1)[-1]


def record_fingerprint(xml):
    """(recomputed fingerprint, the record's own Huella, the previous record's Huella)."""
    root = ElementTree.fromstring(xml)
    alta = next(e for e in root.iter() if local(e.tag) == "RegistroAlta")

    def text(node, name):
        found = next((e for e in node.iter() if local(e.tag) == name), None) if node is not None \
            else None
        return (found.text or "") if found is not None else ""

    ident = next(e for e in alta.iter() if local(e.tag) == "IDFactura")
    before = next((e for e in alta.iter() if local(e.tag) == "RegistroAnterior"), None)
    own = next((c.text or "" for c in alta if local(c.tag) == "Huella"), "")
    previous = text(before, "Huella")
    data = (f"IDEmisorFactura={text(ident, 'IDEmisorFactura')}"
            f"&NumSerieFactura={text(ident, 'NumSerieFactura')}"
            f"&FechaExpedicionFactura={text(ident, 'FechaExpedicionFactura')}"
            f"&TipoFactura={text(alta, 'TipoFactura')}"
            f"&CuotaTotal={text(alta, 'CuotaTotal')}"
            f"&ImporteTotal={text(alta, 'ImporteTotal')}"
            f"&Huella={previous}"
            f"&FechaHoraHusoGenRegistro={text(alta, 'FechaHoraHusoGenRegistro')}")
    return hashlib.sha256(data.encode()).hexdigest().upper(), own, previous

main()
