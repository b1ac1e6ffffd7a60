"""The signed exchange of POST /guard/lock, the hub's side."""

import hashlib
import hmac


def mac_hex(key: bytes, label: str, parts: list, body: bytes = None) -> str:
    h = hmac.new(key, label.encode(), hashlib.sha256)
    for part in parts:
        h.update(b"|" + part.encode())
    if body is not None:
        h.update(b"|" + body)
    return h.hexdigest()


def request_signature(token: bytes, nonce: str, method: str, path: str) -> str:
    return mac_hex(token, "req", [nonce, method, path])


def answer_proof(token: bytes, nonce: str, method: str, path: str, status: int, body: bytes) -> str:
    return mac_hex(token, "resp", [nonce, method, path, str(status)], body)
