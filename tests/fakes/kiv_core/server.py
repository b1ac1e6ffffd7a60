"""The hub's HTTP/1.1 interface on 127.0.0.1: GET /health, GET /status and the
signed POST /guard/lock. One answer per connection, with Content-Length,
then the connection is closed.

The "http" section of the config file steers every answer ("delay_s",
"never_answer", "health_pid", "health", "status_body"); the "guard" section
steers POST /guard/lock ("status", "body", "body_raw", "proof": "valid" |
"omit" | "upper" | "wrong", "proof_header", "refuse_403_times",
"rotate_token_once": a new token is written and the request refused, as after
the hub renewed its token).

Like the real hub, it keeps its control token in memory from its start.
"""

import datetime
import hmac
import json
import os
import re
import secrets
import signal
import socket
import threading
import time

from . import config, signing

GUARD_PATH = "/guard/lock"
REASONS = {200: "OK", 202: "Accepted", 302: "Found", 400: "Bad Request", 403: "Forbidden",
           404: "Not Found", 409: "Conflict", 500: "Internal Server Error"}

_seen_nonces = set()
_refused = {"count": 0}
_guard_lock = threading.Lock()
_token = {"value": b"", "rotated": False}


def load_token() -> None:
    with open(config.token_path(), "rb") as f:
        _token["value"] = f.read().strip()


def _read_request(conn: socket.socket):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("utf-8", "replace").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) < 3:
        return None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    length = int(headers.get("content-length", "0") or 0)
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return parts[0], parts[1], headers, body[:length]


def _answer(conn, status: int, body: bytes, extra_headers=()) -> None:
    head = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
    head += "Content-Type: application/json\r\n"
    head += "Content-Length: %d\r\n" % len(body)
    for name, value in extra_headers:
        head += "%s: %s\r\n" % (name, value)
    head += "Connection: close\r\n\r\n"
    conn.sendall(head.encode() + body)


def _json(value) -> bytes:
    return json.dumps(value).encode()


def _record(entry: dict) -> None:
    try:
        with open(os.path.join(config.hub_dir(), "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
    except OSError:
        pass


def _guard(conn, method: str, headers: dict, body: bytes) -> None:
    opts = config.section("guard")
    with _guard_lock:
        if opts.get("rotate_token_once") and not _token["rotated"]:
            _token["rotated"] = True
            _token["value"] = secrets.token_hex(32).encode()
            with open(config.token_path(), "wb") as f:
                f.write(_token["value"] + b"\n")
        token = _token["value"]
    nonce = headers.get("x-kiv-nonce", "")
    auth = headers.get("x-kiv-auth", "")
    expected = signing.request_signature(token, nonce, method, GUARD_PATH)
    auth_ok = bool(token) and hmac.compare_digest(expected, auth)
    with _guard_lock:
        fresh = bool(re.fullmatch(r"[0-9a-f]{32}", nonce)) and nonce not in _seen_nonces
        _seen_nonces.add(nonce)
        refuse = _refused["count"] < int(opts.get("refuse_403_times", 0))
        if refuse:
            _refused["count"] += 1
    entry = {"nonce": nonce, "auth": auth, "body": body.decode("utf-8", "replace"),
             "auth_ok": auth_ok, "fresh": fresh, "headers": headers}

    if refuse or not auth_ok or not fresh:
        reason = "refused" if refuse else ("bad signature" if not auth_ok else "nonce reused")
        entry["status"] = 403
        _record(entry)
        _answer(conn, 403, _json({"error": reason}))
        return

    status = int(opts.get("status", 200))
    if "body_raw" in opts:
        answer = opts["body_raw"].encode()
    else:
        answer = _json(opts.get("body", {"state": "locked",
                                          "locked_at": datetime.datetime.now().isoformat()}))
    proof = signing.answer_proof(token, nonce, method, GUARD_PATH, status, answer)
    mode = opts.get("proof", "valid")
    if mode == "upper":
        proof = proof.upper()
    elif mode == "wrong":
        proof = signing.answer_proof(b"not-the-token", nonce, method, GUARD_PATH, status, answer)
    extra = [] if mode == "omit" else [(opts.get("proof_header", "X-Kiv-Proof"), proof)]
    entry["status"] = status
    _record(entry)
    _answer(conn, status, answer, extra)


def _handle(conn: socket.socket, started: float) -> None:
    with conn:
        request = _read_request(conn)
        if request is None:
            return
        method, path, headers, body = request
        opts = config.section("http")
        if opts.get("never_answer"):
            conn.settimeout(30)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
            return
        if "delay_s" in opts:
            time.sleep(float(opts["delay_s"]))
        uptime = round(time.monotonic() - started, 3)
        if method == "GET" and path == "/health":
            health = opts.get("health", {"ok": True, "pid": opts.get("health_pid", os.getpid()),
                                         "uptime_s": uptime})
            _answer(conn, 200, _json(health))
        elif method == "GET" and path == "/status":
            status = opts.get("status_body", {
                "uptime_s": uptime,
                "telegram": {"configured": False, "reason": "no token"},
                "guard": {"state": "unlocked", "enrolled": True, "available": True},
            })
            _answer(conn, 200, _json(status))
        elif method == "POST" and path == GUARD_PATH:
            _guard(conn, method, headers, body)
        else:
            _answer(conn, 404, _json({"error": "not found"}))
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_in_background(port: int, started: float) -> None:
    load_token()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=_handle, args=(conn, started), daemon=True).start()

    # Signals must reach the main thread, which waits for them: the server's
    # threads are started with the stop signals blocked (threads keep the
    # mask they were created with).
    stops = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    try:
        threading.Thread(target=accept_loop, daemon=True).start()
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, stops)
