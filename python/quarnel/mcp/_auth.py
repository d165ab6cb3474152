"""A bearer token in front of the HTTP app.

``BearerToken(app, token)`` is an ASGI middleware: an HTTP request whose
``Authorization`` header is not ``Bearer <token>`` gets 401 with a
``WWW-Authenticate: Bearer`` header and never reaches the app (nor does any
other connection without it). The compare is constant-time (the SHA-256
digests of both sides are compared, so not even the length leaks). Lifespan
events pass through.
"""

from __future__ import annotations

import hashlib
import hmac
import json
from typing import Any

__all__ = ["BearerToken"]

Scope = dict[str, Any]


def _digest(value: bytes) -> bytes:
    return hashlib.sha256(value).digest()


class BearerToken:
    def __init__(self, app: Any, token: str) -> None:
        if not token:
            raise ValueError("the token must not be empty")
        self._app = app
        self._expected = _digest(b"Bearer " + token.encode("utf-8"))

    def _allowed(self, scope: Scope) -> bool:
        given = b""
        for name, value in scope.get("headers", []):
            if name.lower() == b"authorization":
                given = value
                break
        return hmac.compare_digest(_digest(given), self._expected)

    async def __call__(self, scope: Scope, receive: Any, send: Any) -> None:
        if scope["type"] == "lifespan" or self._allowed(scope):
            await self._app(scope, receive, send)
            return
        if scope["type"] != "http":
            await send({"type": "websocket.close", "code": 1008})
            return
        body = json.dumps({"error": "unauthorized",
                           "error_description": "a valid 'Authorization: Bearer <token>' "
                                                "header is required"}).encode()
        await send({"type": "http.response.start", "status": 401,
                    "headers": [(b"content-type", b"application/json"),
                                (b"content-length", str(len(body)).encode()),
                                (b"www-authenticate", b'Bearer realm="quarnel-mcp"')]})
        await send({"type": "http.response.body", "body": body})
