"""Authentication: the static token, and the client-credentials grant with the tokens it issues.

Everything here works on header bytes as they came off the wire: a token is compared as its
UTF-8 bytes, so a non-ASCII token matches what a client sends in UTF-8.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import secrets
import time
import urllib.parse

from .calculation import Refused
from .settings import Settings

# The token endpoint reads at most this much of a body, with at most this many fields.
MAX_TOKEN_BODY = 4096
MAX_TOKEN_FIELDS = 8


def _same(a: bytes, b: bytes) -> bool:
    return hmac.compare_digest(a, b)


def _digest(token: bytes) -> bytes:
    return hashlib.sha256(token).digest()


def unauthorized() -> Refused:
    return Refused(401, "missing or invalid authorization", headers={"WWW-Authenticate": "Bearer"})


def authorize(settings: Settings, header: bytes | None) -> None:
    """Checks an Authorization header's raw value; raises Refused (401) when it does not pass."""
    if not settings.authenticated:
        return
    value = header or b""
    bearer = value[7:] if value[:7].lower() == b"bearer " else None
    if settings.token is not None:
        token = settings.token.encode()
        if _same(value, token) or (bearer is not None and _same(bearer, token)):
            return
    if settings.client_id is not None and bearer is not None:
        now = time.monotonic()
        with settings.lock:
            expiry = settings.issued.get(_digest(bearer))
            for digest, until in list(settings.issued.items()):  # forget expired tokens
                if until <= now:
                    del settings.issued[digest]
        if expiry is not None and now < expiry:
            return
    raise unauthorized()


def invalid_client() -> Refused:
    return Refused(401, "invalid_client", headers={"WWW-Authenticate": "Basic"})


def issue_token(settings: Settings, authorization: bytes | None, body: bytes) -> dict[str, object]:
    """The client-credentials grant: client authentication by HTTP Basic or by form fields."""
    try:
        form = urllib.parse.parse_qs(
            body.decode("ascii"), keep_blank_values=True, strict_parsing=False, max_num_fields=MAX_TOKEN_FIELDS
        )
    except (UnicodeDecodeError, ValueError):
        raise Refused(400, "invalid_request") from None
    fields = {k: v[0] for k, v in form.items() if len(v) == 1}
    if fields.get("grant_type") != "client_credentials":
        raise Refused(400, "unsupported_grant_type")
    client_id, client_secret = fields.get("client_id"), fields.get("client_secret")
    auth = authorization or b""
    if auth[:6].lower() == b"basic ":
        try:
            decoded = base64.b64decode(auth[6:].strip(), validate=True).decode()
        except (binascii.Error, ValueError):
            raise invalid_client() from None
        user, _, password = decoded.partition(":")
        client_id, client_secret = urllib.parse.unquote_plus(user), urllib.parse.unquote_plus(password)
    # Both comparisons always run, so the answer time does not tell which part was wrong.
    id_ok = _same((client_id or "").encode(), (settings.client_id or "").encode())
    secret_ok = _same((client_secret or "").encode(), (settings.client_secret or "").encode())
    if client_id is None or not settings.client_secret or not (id_ok and secret_ok):
        raise invalid_client()
    token = secrets.token_urlsafe(32)
    with settings.lock:
        settings.issued[_digest(token.encode())] = time.monotonic() + settings.token_lifetime
    return {"access_token": token, "token_type": "Bearer", "expires_in": settings.token_lifetime}
