"""Drives a real `quorvanta --hub` process over HTTP with http.client.

usage: hub_wire_check.py PROGRAM WORKDIR
Prints one line per failed check and exits 1 when any failed.
"""
import gzip
import http.client
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time

PROGRAM, WORK = sys.argv[1], sys.argv[2]
TOKEN = "wire-token-123"
FAILURES = []
# The secret each device was handed at registration, sent with its requests.
SECRETS = {}


def check(name, got, want):
    if got != want:
        FAILURES.append(f"{name}: got {got!r}, want {want!r}")


def start_hub(*extra, env_token=TOKEN):
    env = dict(os.environ)
    if env_token is None:
        env.pop("QUORVANTA_HUB_TOKEN", None)
    else:
        env["QUORVANTA_HUB_TOKEN"] = env_token
    return subprocess.Popen([PROGRAM, "--hub", *extra], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)


def wait_port(proc):
    lines = []
    for line in proc.stderr:
        lines.append(line)
        match = re.search(r"Quorvanta Hub listening on http://[^:]+:(\d+) ", line)
        if match:
            return int(match.group(1))
    raise SystemExit("hub did not start: " + "".join(lines))


def request(conn, method, path, body=None, headers=None):
    headers = dict(headers or {})
    device = headers.get("X-Device-Id")
    if device in SECRETS and "X-Device-Secret" not in headers:
        headers["X-Device-Secret"] = SECRETS[device]
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    try:
        parsed = json.loads(data) if data else None
    except ValueError:
        parsed = data
    if path == "/v1/hub/register" and isinstance(parsed, dict) and parsed.get("device_secret"):
        SECRETS[json.loads(body)["device_id"]] = parsed["device_secret"]
    return resp, parsed


def auth(device=None):
    h = {"Authorization": "Bearer " + TOKEN}
    if device:
        h["X-Device-Id"] = device
    return h


def raw_exchange(port, payload):
    """Sends bytes on a new socket and returns everything answered until the server closes."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        try:
            s.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass
        s.settimeout(30)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        return out


def wire_table(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    reg = json.dumps({"device_id": "dev-a", "role": "store", "store_code": "a1",
                      "store_name": "Tienda Ñ"}).encode()
    cases = [
        # (name, method, path, body, headers, status, error)
        ("health", "GET", "/v1/hub/health/", None, {}, 200, None),
        ("outside the hub, no token", "GET", "/other", None, {}, 404, "not_found"),
        ("no bearer", "GET", "/v1/hub/devices", None, {"Authorization": "bearer x"}, 401,
         "unauthorized"),
        # The credentials come before the body: a body without them is never read.
        ("bad json without a token", "POST", "/v1/hub/push", b"{", {}, 401, "unauthorized"),
        ("register", "POST", "/v1/hub/register", reg, auth(), 200, None),
        ("register taken", "POST", "/v1/hub/register",
         json.dumps({"device_id": "dev-b", "role": "store", "store_code": "A1"}).encode(),
         auth(), 409, "store_code_taken"),
        ("register bad role", "POST", "/v1/hub/register",
         json.dumps({"device_id": "dev-b", "role": "boss"}).encode(), auth(), 400, "bad_role"),
        ("array body is wrapped", "POST", "/v1/hub/register", b"[1]", auth(), 400,
         "device_id_required"),
        ("push without device", "POST", "/v1/hub/push", b'{"records": []}', auth(), 401,
         "device_id_required"),
        ("push unregistered", "POST", "/v1/hub/push", b'{"records": []}', auth("ghost"), 403,
         "device_not_registered"),
        ("push not records", "POST", "/v1/hub/push", b'{"records": 1}', auth("dev-a"), 400,
         "bad_request"),
        ("push too many", "POST", "/v1/hub/push",
         json.dumps({"records": [{}] * 201}).encode(), auth("dev-a"), 413, "too_many_records"),
        ("push", "POST", "/v1/hub/push",
         json.dumps({"records": [{"table": "invoices", "sync_uid": "u1",
                                  "store_id": "A1"}]}).encode(),
         auth("dev-a"), 200, None),
        ("pull bad since", "GET", "/v1/hub/pull?since=abc&scope=nope", None, auth("dev-a"), 400,
         "bad_request"),
        ("pull bad scope", "GET", "/v1/hub/pull?scope=All", None, auth("dev-a"), 400,
         "bad_scope"),
        ("repeated query: last wins", "GET", "/v1/hub/pull?scope=All&scope=store:a1", None,
         auth("dev-a"), 200, None),
        ("GET push", "GET", "/v1/hub/push", None, auth("dev-a"), 404, "not_found"),
        ("devices", "GET", "/v1/hub/devices", None, auth("dev-a"), 200, None),
    ]
    # Every case on the one kept-alive connection, in order.
    for name, method, path, body, headers, status, error in cases:
        resp, parsed = request(conn, method, path, body, headers)
        check(name + " status", resp.status, status)
        if error:
            check(name + " error", isinstance(parsed, dict) and parsed.get("error"), error)
    resp, parsed = request(conn, "GET", "/v1/hub/devices", None, auth("dev-a"))
    check("no-store", resp.headers.get("Cache-Control"), "no-store")
    check("server header", (resp.headers.get("Server") or "").startswith("QuorvantaHub/1.0"),
          True)
    check("non-ascii as utf-8", parsed["devices"][0]["store_name"], "Tienda Ñ")

    # gzip bodies are decoded before parsing.
    packed = gzip.compress(json.dumps({"records": [{"table": "eventos", "sync_uid": "g1",
                                                    "store_id": "A1"}]}).encode())
    h = auth("dev-a")
    h["Content-Encoding"] = "gzip"
    resp, parsed = request(conn, "POST", "/v1/hub/push", packed, h)
    check("gzip push", (resp.status, parsed.get("accepted")), (200, ["g1"]))

    # A second store holding the token can act only as itself.
    resp, _ = request(conn, "POST", "/v1/hub/register",
                      json.dumps({"device_id": "dev-b", "role": "store",
                                  "store_code": "B2"}).encode(), auth())
    check("second store registers", resp.status, 200)
    as_a_with_b = dict(auth("dev-a"), **{"X-Device-Secret": SECRETS.get("dev-b", "")})
    forged = json.dumps({"records": [{"table": "invoices", "sync_uid": "forged",
                                      "store_id": "A1", "doc_key": "A1-F-1",
                                      "payload": {"total": 1}}]}).encode()
    resp, parsed = request(conn, "POST", "/v1/hub/push", forged, as_a_with_b)
    check("B with A's id", (resp.status, parsed.get("error")), (401, "bad_device_secret"))
    resp, parsed = request(conn, "POST", "/v1/hub/push", forged, auth("dev-b"))
    check("B tagging A1", (resp.status, [r["reason"] for r in parsed.get("rejected", [])]),
          (200, ["foreign_store"]))
    resp, parsed = request(conn, "POST", "/v1/hub/push", json.dumps({"records": [
        {"table": "invoices", "sync_uid": "b-as-a", "store_id": "B2",
         "origin_device_id": "dev-a"}]}).encode(), auth("dev-b"))
    check("B claiming A's origin", [r["reason"] for r in parsed.get("rejected", [])],
          ["foreign_origin"])
    resp, parsed = request(conn, "POST", "/v1/hub/register",
                           json.dumps({"device_id": "dev-b", "role": "store", "store_code": "A1",
                                       "replace": True}).encode(), auth("dev-b"))
    check("B taking A1", (resp.status, parsed.get("error")), (403, "replace_needs_manager"))
    resp, parsed = request(conn, "POST", "/v1/hub/register",
                           json.dumps({"device_id": "dev-a", "role": "store",
                                       "store_code": "A1"}).encode(), auth("dev-b"))
    check("B registering as A", (resp.status, parsed.get("error")), (403, "device_taken"))
    resp, parsed = request(conn, "GET", "/v1/hub/pull?since=0&scope=store:A1", None,
                           auth("dev-b"))
    check("B pulling A1", (resp.status, parsed.get("error")), (403, "scope_not_allowed"))
    request(conn, "POST", "/v1/hub/register",
            json.dumps({"device_id": "dev-m", "role": "manager"}).encode(), auth())
    resp, parsed = request(conn, "GET", "/v1/hub/pull?since=0&scope=all", None, auth("dev-m"))
    check("nothing forged reached A1", [r["sync_uid"] for r in parsed.get("records", [])],
          ["u1", "g1"])
    resp, _ = request(conn, "GET", "/v1/hub/devices", None, auth("dev-a"))
    check("A still itself", resp.status, 200)

    # DELETE answers 404 with the transport body; HEAD 501.
    resp, parsed = request(conn, "DELETE", "/v1/hub/push", None, auth("dev-a"))
    check("delete", (resp.status, parsed), (404, {"ok": False, "error": "not_found"}))
    conn.close()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    resp, _ = request(conn, "HEAD", "/v1/hub/health")
    check("head", resp.status, 501)
    conn.close()

    # One byte over 20 MiB: 413 after the cap, and the connection closes.
    size = 20971520 + 1
    head = (f"POST /v1/hub/push HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n"
            f"X-Device-Id: dev-a\r\nX-Device-Secret: {SECRETS['dev-a']}\r\n"
            f"Content-Type: application/json\r\n"
            f"Content-Length: {size}\r\n\r\n").encode()
    answer = raw_exchange(port, head + b" " * size)
    check("20 MiB + 1 status", answer[:12], b"HTTP/1.1 413")
    check("20 MiB + 1 closes", b"connection: close" in answer.lower(), True)
    check("20 MiB + 1 reason", b'"payload_too_large"' in answer, True)

    # Nesting far past the reader's limit is refused with the token too, and the hub lives on.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    deep = 100000
    for name, body in (("deep arrays", b'{"records": ' + b"[" * deep + b"]" * deep + b"}"),
                       ("deep objects", b'{"records": [' + b'{"a":' * deep + b"1" + b"}" * deep
                        + b"]}")):
        resp, parsed = request(conn, "POST", "/v1/hub/push", body, auth("dev-a"))
        check(name + " refused", (resp.status, isinstance(parsed, dict) and parsed.get("error")),
              (400, "bad_json"))
    resp, _ = request(conn, "GET", "/v1/hub/health")
    check("alive after deep bodies", resp.status, 200)
    conn.close()

    # A body that stalls holds its connection for the read timeout, not for half a minute.
    started = time.monotonic()
    raw_exchange(port, (f"POST /v1/hub/push HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                        f"{TOKEN}\r\nX-Device-Id: dev-a\r\nX-Device-Secret: {SECRETS['dev-a']}"
                        f"\r\nContent-Length: 50000000\r\n\r\n{{}}").encode())
    check("stalled body let go", time.monotonic() - started < 15, True)


def exits():
    proc = start_hub("--token", "short77", "--data-dir", os.path.join(WORK, "short"),
                     env_token=None)
    check("7-character token", proc.wait(timeout=60), 2)
    check("no folder for a refused start", os.path.exists(os.path.join(WORK, "short")), False)
    proc = start_hub("--dev", "--data-dir", os.path.join(WORK, "dev"))
    check("unknown option", proc.wait(timeout=60), 2)
    # A hand-over at the command line names its device, and never makes a hub where none is.
    for option, value in (("--role", "manager"), ("--replaces", "dev-m")):
        proc = start_hub(option, value, "--data-dir", os.path.join(WORK, "h"))
        rest = proc.stderr.read()
        check(f"{option} without --hand-over",
              (proc.wait(timeout=60), "go with --hand-over" in rest), (2, True))
    proc = start_hub("--hand-over", "dev-x", "--data-dir", os.path.join(WORK, "none"))
    check("a hand-over without a hub", proc.wait(timeout=60), 1)
    check("no hub made for it", os.path.exists(os.path.join(WORK, "none")), False)
    proc = start_hub("--trusted-proxy", "proxy.lan", "--data-dir", os.path.join(WORK, "proxy"))
    check("trusted proxy not an address", proc.wait(timeout=60), 2)
    # A unique prefix of --port, and the port the system chose in the log; behind the trusted
    # proxy (this machine) the access line names the client its X-Forwarded-For gives.
    proc = start_hub("--host", "127.0.0.1", "--po", "0", "--data-dir", os.path.join(WORK, "p"),
                     "--trusted-proxy", "::ffff:127.0.0.1")
    port = wait_port(proc)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    request(conn, "GET", "/v1/hub/health", None, {"X-Forwarded-For": "10.1.1.1, 203.0.113.5"})
    conn.close()
    busy = start_hub("--host", "127.0.0.1", "--port", str(port), "--data-dir",
                     os.path.join(WORK, "busy"))
    check("busy port", busy.wait(timeout=60), 1)
    proc.send_signal(signal.SIGTERM)
    rest = proc.stderr.read()
    check("SIGTERM exit", proc.wait(timeout=60), 0)
    check("shutting down line", "hub: shutting down" in rest, True)
    check("client behind the proxy", '203.0.113.5 - "GET /v1/hub/health' in rest, True)
    mode = os.stat(os.path.join(WORK, "p", "hub.db")).st_mode & 0o777
    check("hub.db mode", oct(mode), oct(0o600))
    check("folder mode", oct(os.stat(os.path.join(WORK, "p")).st_mode & 0o777), oct(0o700))


def hand_over_replacing():
    """The head office moves to a new computer with a code from the hub's command line that names
    the old manager device: the claim leaves the old one off the roster."""
    folder = os.path.join(WORK, "moved")
    proc = start_hub("--host", "127.0.0.1", "--port", "0", "--data-dir", folder)
    port = wait_port(proc)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for device, role, code in (("old-m", "manager", ""), ("dev-s", "store", "S1")):
        request(conn, "POST", "/v1/hub/register",
                json.dumps({"device_id": device, "role": role, "store_code": code}).encode(),
                auth())

    def hand_over(*args):
        return subprocess.run([PROGRAM, "--hub", "--data-dir", folder, "--hand-over", *args],
                              capture_output=True, text=True, timeout=60)

    refused = hand_over("new-m", "--role", "manager", "--replaces", "dev-s")
    check("replacing a device of another role",
          (refused.returncode, "bad_replaces" in refused.stderr), (2, True))
    done = hand_over("new-m", "--role", "manager", "--replaces", "old-m")
    codes = re.findall(r"^[A-Z2-7]{4}(?:-[A-Z2-7]{4}){7}$", done.stdout, re.M)
    check("the replacing code", (done.returncode, len(codes)), (0, 1))
    check("names the device it replaces", "replacing device old-m" in done.stdout, True)
    resp, _ = request(conn, "POST", "/v1/hub/register",
                      json.dumps({"device_id": "new-m", "role": "manager",
                                  "claim_code": codes[0] if codes else ""}).encode(), auth())
    check("the new computer claims it", resp.status, 200)
    resp, parsed = request(conn, "GET", "/v1/hub/devices", None, auth("new-m"))
    check("the old manager is off the roster",
          sorted(d["device_id"] for d in (parsed or {}).get("devices", [])), ["dev-s", "new-m"])
    resp, parsed = request(conn, "GET", "/v1/hub/pull?since=0&scope=all", None, auth("old-m"))
    check("the old manager is told it is retired", (resp.status, (parsed or {}).get("error")),
          (403, "device_retired"))
    conn.close()
    proc.send_signal(signal.SIGTERM)
    proc.stderr.read()
    proc.wait(timeout=60)


def two_hubs():
    """Two hub processes on one hub.db take turns: every write a number of its own, no gap."""
    folder = os.path.join(WORK, "shared")
    hubs = [start_hub("--host", "127.0.0.1", "--port", "0", "--data-dir", folder)
            for _ in range(2)]
    ports = [wait_port(h) for h in hubs]
    conn = http.client.HTTPConnection("127.0.0.1", ports[0], timeout=60)
    request(conn, "POST", "/v1/hub/register",
            json.dumps({"device_id": "dev-s", "role": "manager"}).encode(), auth())
    errors = []

    def pusher(n, port):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for batch in range(15):
            records = [{"table": "spendings", "sync_uid": f"h{n}-{batch}-{i}"} for i in range(10)]
            resp, parsed = request(c, "POST", "/v1/hub/push",
                                   json.dumps({"records": records}).encode(), auth("dev-s"))
            if resp.status != 200 or len(parsed["accepted"]) != 10:
                errors.append((resp.status, parsed))

    threads = [threading.Thread(target=pusher, args=(n, ports[n % 2])) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check("concurrent pushes", errors, [])
    db = sqlite3.connect(os.path.join(folder, "hub.db"))
    seqs = [r[0] for r in db.execute("SELECT seq FROM records ORDER BY seq")]
    check("seqs unique and none skipped", seqs, list(range(1, 601)))
    for h in hubs:
        h.send_signal(signal.SIGTERM)
        h.stderr.read()
        h.wait(timeout=60)


def push_killed(folder, body):
    """A hub in `folder` with a store and a manager, killed with SIGKILL while a push writes its
    transaction; answers the port and whether it was killed before its answer
    (on a loaded machine the push may commit first)."""
    proc = start_hub("--host", "127.0.0.1", "--port", "0", "--data-dir", folder)
    port = wait_port(proc)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for device, role in (("dev-k", "store"), ("dev-m", "manager")):
        request(conn, "POST", "/v1/hub/register",
                json.dumps({"device_id": device, "role": role,
                            "store_code": "K1" if role == "store" else ""}).encode(), auth())
    conn.close()
    head = (f"POST /v1/hub/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}"
            f"\r\nX-Device-Id: dev-k\r\nX-Device-Secret: {SECRETS.get('dev-k', '')}\r\n"
            f"Content-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    wal = os.path.join(folder, "hub.db-wal")
    before = os.path.getsize(wal) if os.path.exists(wal) else 0
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(head + body)
        sock.setblocking(False)
        answered = b""
        # The transaction spills its pages into the log long before it commits.
        while (os.path.getsize(wal) if os.path.exists(wal) else 0) <= before + 4 * 1024 * 1024:
            try:
                answered += sock.recv(65536)
            except BlockingIOError:
                pass
            if answered:
                break
        proc.kill()
        proc.wait()
    proc.stderr.close()
    return port, answered == b""


def killed_mid_push():
    """SIGKILL while a push writes its transaction: after a restart none of it is there, and the
    same push sent again is taken whole."""
    filler = "x" * 60000
    records = [{"table": "spendings", "sync_uid": f"k{i}", "store_id": "K1",
                "payload": {"concept": filler}} for i in range(200)]
    body = json.dumps({"records": records}).encode()

    # A push the hub answered before the kill came is tried again on a hub of its own.
    for attempt in range(5):
        folder = os.path.join(WORK, f"killed-{attempt}")
        port, killed = push_killed(folder, body)
        if killed:
            break
    check("killed before the push was answered", killed, True)
    if not killed:
        return
    proc = start_hub("--host", "127.0.0.1", "--port", str(port), "--data-dir", folder)
    wait_port(proc)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    _, pulled = request(conn, "GET", "/v1/hub/pull?since=0&scope=all", None, auth("dev-m"))
    check("nothing of the killed push", pulled.get("records"), [])
    _, pushed = request(conn, "POST", "/v1/hub/push", body, auth("dev-k"))
    check("the push again", len(pushed.get("accepted", [])), 200)
    _, pulled = request(conn, "GET", "/v1/hub/pull?since=0&scope=all&limit=500", None,
                        auth("dev-m"))
    check("then all of it", [r["seq"] for r in pulled.get("records", [])], list(range(1, 201)))
    conn.close()
    proc.send_signal(signal.SIGTERM)
    proc.stderr.read()
    proc.wait(timeout=60)
    db = sqlite3.connect(os.path.join(folder, "hub.db"))
    check("hub.db intact", db.execute("PRAGMA integrity_check").fetchone()[0], "ok")


def main():
    proc = start_hub("--host", "127.0.0.1", "--port", "0", "--data-dir",
                     os.path.join(WORK, "wire"))
    port = wait_port(proc)
    try:
        wire_table(port)
    finally:
        proc.send_signal(signal.SIGINT)
        rest = proc.stderr.read()
        check("SIGINT exit", proc.wait(timeout=60), 0)
        check("token never logged", TOKEN in rest, False)
    exits()
    hand_over_replacing()
    two_hubs()
    killed_mid_push()
    for failure in FAILURES:
        print(failure)
    sys.exit(1 if FAILURES else 0)


main()
