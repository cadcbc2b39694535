"""Stores A and B and head office M through one real `--hub` process, each installation the
real sync client in a child process (qv_hub_store_driver), and raw requests made with a
store's own credentials: what a store may touch, who makes managers, the recoveries of a
store that lost its secret or moved to a new installation (each with the claim code of a
manager's hand-over, the new installation getting its store's invoices back), a manager that
lost its secret recovered with a claim code from the hub's own command line, the registration
limit, the roster pages, the request deadline, and a head office moved to a new computer whose
user changes reach every store.

usage: hub_trust_check.py PROGRAM DRIVER WORKDIR
Prints one line per failed check and exits 1 when any failed.
"""
import http.client
import json
import os
import re
import socket
import sqlite3
import subprocess
import sys

PROGRAM, DRIVER, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
TOKEN = "trust-token-123"
ENV = dict(os.environ, QUORVANTA_HUB_TOKEN=TOKEN)
FAILURES = []


def check(name, got, want):
    if got != want:
        FAILURES.append(f"{name}: got {got!r}, want {want!r}")


def start_hub(folder, *extra):
    proc = subprocess.Popen([PROGRAM, "--hub", "--host", "127.0.0.1", "--port", "0",
                             "--data-dir", os.path.join(WORK, folder), *extra], env=ENV,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+) ", line)
        if match:
            return proc, int(match.group(1))
    raise SystemExit("hub did not start")


def stop_hub(proc):
    proc.terminate()
    proc.stderr.read()
    proc.wait(timeout=60)


class Installation:
    def __init__(self, url, name, role, code):
        self.url, self.name, self.role, self.code = url, name, role, code

    def step(self, step, arg=""):
        args = [DRIVER, os.path.join(WORK, self.name), self.url, self.role, self.code, step]
        if arg:
            args.append(arg)
        done = subprocess.run(args, env=ENV, capture_output=True, text=True, timeout=600)
        for line in done.stdout.splitlines():
            if line.startswith("result: "):
                return json.loads(line[len("result: "):])
        raise SystemExit(f"{self.name} {step}: {done.stdout}{done.stderr}")

    def db(self):
        return sqlite3.connect(os.path.join(WORK, self.name, "data", "invoices.db"))


def call(port, method, path, body=None, device=None, secret=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Authorization": "Bearer " + TOKEN}
    if device:
        headers["X-Device-Id"] = device
    if secret:
        headers["X-Device-Secret"] = secret
    conn.request(method, path, body=json.dumps(body) if body is not None else None,
                 headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, json.loads(data) if data else None, len(data)


def replication(port):
    url = f"http://127.0.0.1:{port}"
    a = Installation(url, "a", "store", " a1 ")
    b = Installation(url, "b", "store", "B2")
    m = Installation(url, "m", "manager", "")
    check("B's owner before joining", b.step("owner")["ok"], True)
    for inst in (a, b, m):
        check(f"{inst.name} joins", inst.step("join").get("ok"), True)
    hub = sqlite3.connect(os.path.join(WORK, "hub", "hub.db"))
    check("the store code kept normalised",
          hub.execute("SELECT store_code FROM devices WHERE store_code != '' ORDER BY 1")
          .fetchall(), [("A1",), ("B2",)])
    ca = a.step("credentials")

    # A store's user row is refused at the hub; the manager's users reach the stores, but never
    # over a user of the store's own.
    status, answer, _ = call(port, "POST", "/v1/hub/push", {"records": [{
        "table": "app_users", "sync_uid": "a-admin", "store_id": "A1",
        "payload": {"username": "admin", "display_name": "A's", "role": "admin",
                    "pw_salt": "s", "pw_hash": "h", "pw_iterations": 1}}]},
        ca["device_id"], ca["device_secret"])
    check("A's user row", (status, [r["reason"] for r in answer.get("rejected", [])]),
          (200, ["users_need_manager"]))
    check("M's users", m.step("users", "admin,clerk").get("ok"), True)
    for inst in (a, b):
        check(f"{inst.name} invoices and syncs", inst.step("invoice").get("ok"), True)
    check("M syncs", m.step("sync").get("ok"), True)
    check("B syncs", b.step("sync").get("ok"), True)
    users = sorted(b.db().execute("SELECT username, display_name, origin_device_id != '' "
                                  "FROM app_users").fetchall())
    check("B's users", users, [("admin", "Owner B2", 0), ("clerk", "From", 1)])

    # Managers come from the first registration as one, then only from a manager.
    status, answer, _ = call(port, "POST", "/v1/hub/register",
                             {"device_id": "rogue", "role": "manager"})
    check("a token-only manager", (status, answer.get("error")), (403, "manager_needs_manager"))
    status, answer, _ = call(port, "POST", "/v1/hub/register",
                             {"device_id": ca["device_id"], "role": "manager",
                              "store_code": "A1"}, ca["device_id"], ca["device_secret"])
    check("A promoting itself", (status, answer.get("error")), (403, "manager_needs_manager"))

    # A store pulls its own store's scope only.
    for scope in ("all", "store:B2", "store:b2"):
        status, answer, _ = call(port, "GET", f"/v1/hub/pull?since=0&scope={scope}", None,
                                 ca["device_id"], ca["device_secret"])
        check(f"A pulling {scope}", (status, answer.get("error")), (403, "scope_not_allowed"))
    check("A synced", a.step("sync").get("ok"), True)
    check("A holds none of B's rows", a.db().execute(
        "SELECT COUNT(*) FROM invoices WHERE store_id = 'B2'").fetchone()[0], 0)
    check("M holds A's invoice", m.db().execute(
        "SELECT COUNT(*) FROM invoices WHERE store_id = 'A1'").fetchone()[0], 1)

    # A lost its secret: the page is told what to ask for, the manager hands A1 over to A's
    # device, and A registers with a secret of its own and the hand-over's claim code.
    a.step("lose_secret")
    refused = a.step("join")
    check("A without its secret", refused.get("reason"), "device_taken")
    check("A is told what to ask", refused.get("ask_manager"),
          {"device_id": ca["device_id"], "role": "store", "store_code": "A1"})
    check("A cannot hand over", a.step("handover", "A1:" + ca["device_id"]).get("reason"),
          "not_manager")
    handed = m.step("handover", "A1:" + ca["device_id"])
    check("M hands A1 back", (handed.get("ok"), len(handed.get("claim_code", ""))), (True, 39))
    # Device ids are public: B registering as A's device, without the code or with a wrong one,
    # takes nothing.
    cb = b.step("credentials")
    for name, claim in (("no code", None), ("a wrong code", "ABCD-" * 7 + "ABCD")):
        body = {"device_id": ca["device_id"], "role": "store", "store_code": "A1"}
        if claim:
            body["claim_code"] = claim
        status, answer, _ = call(port, "POST", "/v1/hub/register", body, ca["device_id"],
                                 cb["device_secret"] + "-b-own-secret")
        check(f"B as A's device, {name}", (status, answer.get("error")),
              (403, "bad_claim_code" if claim else "device_taken"))
    check("A registers again", a.step("join", handed.get("claim_code", "")).get("ok"), True)
    renewed = a.step("credentials")["device_secret"]
    check("A's secret is new and its own", renewed not in ("", ca["device_secret"]), True)
    check("A syncs after the recovery", a.step("sync").get("ok"), True)
    check("A invoices after the recovery", a.step("invoice").get("ok"), True)
    status, _, _ = call(port, "GET", "/v1/hub/devices", None, ca["device_id"],
                        ca["device_secret"])
    check("the lost secret opens nothing", status, 401)

    # A moved to a new installation: the new device id is what the manager hands A1 to.
    a2 = Installation(url, "a2", "store", "A1")
    refused = a2.step("join")
    a2_id = a2.step("credentials")["device_id"]
    check("the new installation", refused.get("reason"), "store_code_taken")
    check("it is told what to ask", refused.get("ask_manager"),
          {"device_id": a2_id, "role": "store", "store_code": "A1"})
    handed = m.step("handover", "A1:" + a2_id)
    check("M hands A1 over", handed.get("ok"), True)
    check("the new installation registers", a2.step("join", handed["claim_code"]).get("ok"), True)
    check("the claim asked again is answered as registered",
          a2.step("join", handed["claim_code"]).get("ok"), True)
    # Its first sync brings the store's two earlier invoices back as its own, once.
    for n in (1, 2):
        check(f"it syncs ({n})", a2.step("sync").get("ok"), True)
        check(f"A1's earlier invoices are its own ({n})", a2.db().execute(
            "SELECT COUNT(*), SUM(origin_device_id != '') FROM invoices WHERE store_id = 'A1'")
            .fetchone(), (2, 0))
    # A2 may not issue before a sync opens the chain: until then what A still holds is taken.
    check("its first invoice waits for the sync that opens the chain",
          a2.step("invoice").get("ok"), False)
    check("it syncs, opening the chain", a2.step("sync").get("ok"), True)
    check("it invoices", a2.step("invoice").get("ok"), True)
    check("its invoice follows the recovered ones", a2.db().execute(
        "SELECT COUNT(DISTINCT invoice_number) FROM invoices WHERE store_id = 'A1'").fetchone()[0],
        3)
    check("the old installation is out", a.step("sync").get("ok"), False)
    check("M syncs after the move", m.step("sync").get("ok"), True)
    check("M holds A1's three invoices", m.db().execute(
        "SELECT COUNT(*) FROM invoices WHERE store_id = 'A1'").fetchone()[0], 3)
    check("B syncs after the move", b.step("sync").get("ok"), True)
    check("B still holds no A1 invoice", b.db().execute(
        "SELECT COUNT(*) FROM invoices WHERE store_id = 'A1'").fetchone()[0], 0)
    cm = m.step("credentials")

    # The roster comes in pages; registration answers the device's own entry.
    status, page, _ = call(port, "GET", "/v1/hub/devices?limit=2", None, cm["device_id"],
                           cm["device_secret"])
    check("a roster page", (status, len(page["devices"]), page["more"], page["total"]),
          (200, 2, True, 3))
    status, page, _ = call(port, "GET", "/v1/hub/devices?offset=2&limit=2", None,
                           cm["device_id"], cm["device_secret"])
    check("the last roster page", (len(page["devices"]), page["more"]), (1, False))

    # New devices from one address are limited; the answer never carries the roster.
    answers = []
    for n in range(30):
        status, answer, size = call(port, "POST", "/v1/hub/register",
                                    {"device_id": f"flood-{n}", "role": "store",
                                     "store_code": f"F{n}"})
        answers.append((status, answer.get("error"), "devices" in answer, size < 4096))
        if status == 429:
            break
    check("the flood is stopped", answers[-1][:2], (429, "too_many_registrations"))
    check("answers are the device's own entry", {a[2:] for a in answers if a[0] == 200},
          {(False, True)})
    check("a known device registers on", a2.step("join").get("ok"), True)
    status, page, _ = call(port, "GET", "/v1/hub/devices", None, cm["device_id"],
                           cm["device_secret"])
    check("the manager sees the used hand-overs",
          sorted((h["device_id"], h["state"], h["used_from"]) for h in page["handovers"]),
          sorted([(ca["device_id"], "used", "127.0.0.1"), (a2_id, "used", "127.0.0.1")]))
    return m


def manager_recovery(m):
    # M lost its secret and no other manager exists: the hub's operator issues a claim code at
    # the hub's own command line (the hub serving meanwhile), and M registers with it, from an
    # address the flood has spent.
    m_id = m.step("credentials")["device_id"]
    m.step("lose_secret")
    done = subprocess.run([PROGRAM, "--hub", "--data-dir", os.path.join(WORK, "hub"),
                           "--hand-over", m_id, "--role", "manager"],
                          capture_output=True, text=True, timeout=60)
    codes = re.findall(r"^[A-Z2-7]{4}(?:-[A-Z2-7]{4}){7}$", done.stdout, re.M)
    check("the command line's code", (done.returncode, len(codes)), (0, 1))
    check("the code is on the terminal only", codes[0] in done.stderr if codes else None, False)
    check("M registers with it", m.step("join", codes[0] if codes else "").get("ok"), True)
    check("M syncs again", m.step("sync").get("ok"), True)
    refused = subprocess.run([PROGRAM, "--hub", "--data-dir", os.path.join(WORK, "hub"),
                              "--hand-over", m_id, "--role", "boss"],
                             capture_output=True, text=True, timeout=60)
    check("a bad role at the command line", (refused.returncode, "bad_role" in refused.stderr),
          (2, True))


def office_move():
    # Three stores pulled the head office's users; the head office moves to a new computer that
    # takes its place: a user it deactivates then is deactivated at every store, and no store
    # refuses a pulled row.
    proc, port = start_hub("move")
    try:
        url = f"http://127.0.0.1:{port}"
        old = Installation(url, "move-old", "manager", "")
        stores = [Installation(url, f"move-{code}", "store", code) for code in ("C1", "C2", "C3")]
        check("the old office files its users", old.step("users", "boss,clerk").get("ok"), True)
        for store in stores:
            check(f"{store.code} pulls the users", store.step("sync").get("ok"), True)
        new = Installation(url, "move-new", "manager", "")
        new_id = new.step("credentials")["device_id"]
        handed = old.step("move_office", new_id)
        check("the old office hands its place over", handed.get("ok"), True)
        check("the new office claims it", new.step("join", handed.get("claim_code", "")).get("ok"),
              True)
        check("the new office recovers", new.step("sync").get("ok"), True)
        done = new.step("deactivate", "clerk")
        check("the new office deactivates clerk", (done.get("ok"), done.get("last_error")),
              (True, ""))
        for store in stores:
            synced = store.step("sync")
            check(f"{store.code} syncs after the move",
                  (synced.get("ok"), synced.get("last_error")), (True, ""))
            check(f"clerk is inactive at {store.code}", store.db().execute(
                "SELECT is_active FROM app_users WHERE username = 'clerk'").fetchall(), [(0,)])
        check("the old office is told it is retired", old.step("sync").get("last_error", "")
              .startswith("device_retired: "), True)
    finally:
        stop_hub(proc)


def raw(port, payload, timeout):
    """Sends bytes and returns what comes back until the server closes (None: it did not)."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(payload)
        s.settimeout(timeout)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out
                out += chunk
        except socket.timeout:
            return None


def deadlines():
    # A one-second deadline against a five-second wait between bytes: a body still arriving
    # below the minimum rate gets 408, and headers that never end are cut off, both well before
    # the byte wait ends. A body without a token is refused at once, never waited for.
    proc, port = start_hub("deadline", "--request-timeout", "1")
    try:
        _, joined, _ = call(port, "POST", "/v1/hub/register",
                            {"device_id": "slow", "role": "manager"})
        device = f"X-Device-Id: slow\r\nX-Device-Secret: {joined['device_secret']}\r\n"
        head = (f"POST /v1/hub/push HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n"
                f"{device}Content-Length: 100\r\n\r\n{{").encode()
        answer = raw(port, head, 4)
        check("a body past the deadline", (answer or b"")[:12], b"HTTP/1.1 408")
        check("its reason", b'"request_timeout"' in (answer or b""), True)
        check("headers past the deadline are cut off",
              raw(port, b"GET /v1/hub/health HTTP/1.1\r\nHost: x\r\n", 4) is not None, True)
        answer = raw(port, b"POST /v1/hub/push HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                     b"\r\n{", 4)
        check("a body without a token", (answer or b"")[:12], b"HTTP/1.1 401")
    finally:
        stop_hub(proc)
    # A long deadline, and as many stalled bodies of a registered device as the hub has threads,
    # each holding its thread for the five-second wait between bytes: health is answered well
    # before that.
    proc, port = start_hub("reserve", "--request-timeout", "120")
    slow = []
    try:
        _, joined, _ = call(port, "POST", "/v1/hub/register",
                            {"device_id": "slow", "role": "manager"})
        device = f"X-Device-Id: slow\r\nX-Device-Secret: {joined['device_secret']}\r\n"
        for _ in range(16):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"POST /v1/hub/push HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}"
                      f"\r\n{device}Content-Length: 100\r\n\r\n{{".encode())
            slow.append(s)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3)
        conn.request("GET", "/v1/hub/health")
        check("health beside slow bodies", conn.getresponse().status, 200)
        conn.close()
    finally:
        for s in slow:
            s.close()
        stop_hub(proc)


def main():
    proc, port = start_hub("hub")
    try:
        manager_recovery(replication(port))
    finally:
        stop_hub(proc)
    deadlines()
    office_move()
    for failure in FAILURES:
        print(failure)
    sys.exit(1 if FAILURES else 0)


main()
