#!/usr/bin/env python3
"""An OAuth2 authorization server for the tests (Python 3 standard library).

Endpoints (RFC 6749, RFC 7636, RFC 7009, RFC 8628, RFC 7662):
  GET  /authorize   checks client_id, the loopback redirect_uri, the PKCE
                    S256 challenge, and redirects (302) to redirect_uri with
                    code and state
  POST /token       authorization_code (the verifier checked against the
                    challenge), refresh_token, and the device_code grant
  POST /revoke      revokes a refresh token and the access tokens it gave
  POST /device      device authorization: device_code, user_code, ...
  POST /introspect  for Dovecot's oauth2 passdb: token=... (or GET with
                    "Authorization: Bearer"), answers {"active": ..., "username": ...}
Test controls (GET, answered with JSON):
  /test/mode?authorize=MODE  MODE: normal, deny, wrong-state, other-port:N,
                             other-host (redirect to localhost instead of 127.0.0.1)
  /test/expire               every access token issued so far expires
  /test/revoke-all           every refresh token is revoked
  /test/approve?user_code=X  the user approves the device code (deny=1: refuses)
  /test/slow-down?count=N    the next N device polls answer slow_down
  /test/stats                counts of the requests by grant type and endpoint

Usage: oauth2_server.py --client-id ID [--client-secret S] [--user NAME]
       [--expires-in SECONDS] [--port N]
Prints "ready PORT" on stdout once it listens on 127.0.0.1.
"""

import argparse
import base64
import hashlib
import http.server
import json
import secrets
import sys
import threading
import time
import urllib.parse


class State:
    def __init__(self, args):
        self.client_id = args.client_id
        self.client_secret = args.client_secret
        self.user = args.user
        self.expires_in = args.expires_in
        self.authorize_mode = "normal"
        self.codes = {}  # code -> dict(client_id, redirect_uri, challenge, scope)
        self.access = {}  # token -> dict(expiry, refresh)
        self.refresh = {}  # token -> dict(revoked, scope)
        self.devices = {}  # device_code -> dict(user_code, approved, denied, expiry)
        self.slow_down = 0
        self.stats = {}
        self.lock = threading.Lock()

    def count(self, key):
        self.stats[key] = self.stats.get(key, 0) + 1

    def issue(self, scope, refresh=None):
        access = "at-" + secrets.token_urlsafe(24)
        if refresh is None:
            refresh = "rt-" + secrets.token_urlsafe(24)
            self.refresh[refresh] = {"revoked": False, "scope": scope}
        self.access[access] = {"expiry": time.time() + self.expires_in, "refresh": refresh}
        return {"access_token": access, "token_type": "Bearer", "expires_in": self.expires_in,
                "refresh_token": refresh, "scope": scope}


def loopback_redirect(uri):
    parsed = urllib.parse.urlsplit(uri)
    return parsed.scheme == "http" and parsed.hostname == "127.0.0.1" and parsed.port is not None


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):  # quiet: the tests read the stats
        pass

    def reply(self, status, body, headers=None):
        data = json.dumps(body).encode("utf-8") if not isinstance(body, bytes) else body
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, code):
        self.reply(status, {"error": code, "error_description": code})

    def form(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("ascii", "replace")
        fields = urllib.parse.parse_qs(raw, keep_blank_values=True)
        return {k: v[0] for k, v in fields.items()}

    def client_ok(self, fields):
        st = self.state
        if fields.get("client_id") != st.client_id:
            return False
        return st.client_secret is None or fields.get("client_secret") == st.client_secret

    def do_GET(self):
        st = self.state
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        with st.lock:
            st.count("GET " + url.path)
            if url.path == "/authorize":
                return self.authorize(query)
            if url.path == "/introspect":
                auth = self.headers.get("Authorization", "")
                token = auth[7:] if auth.startswith("Bearer ") else query.get("access_token", "")
                return self.introspect(token)
            if url.path == "/test/mode":
                st.authorize_mode = query.get("authorize", "normal")
                return self.reply(200, {"ok": True})
            if url.path == "/test/expire":
                for entry in st.access.values():
                    entry["expiry"] = 0
                return self.reply(200, {"ok": True})
            if url.path == "/test/revoke-all":
                for entry in st.refresh.values():
                    entry["revoked"] = True
                return self.reply(200, {"ok": True})
            if url.path == "/test/approve":
                for device in st.devices.values():
                    if device["user_code"] == query.get("user_code"):
                        device["denied" if query.get("deny") else "approved"] = True
                        return self.reply(200, {"ok": True})
                return self.reply(404, {"ok": False})
            if url.path == "/test/slow-down":
                st.slow_down = int(query.get("count", "1"))
                return self.reply(200, {"ok": True})
            if url.path == "/test/stats":
                return self.reply(200, st.stats)
        self.error(404, "not_found")

    def authorize(self, query):
        st = self.state
        redirect = query.get("redirect_uri", "")
        if query.get("client_id") != st.client_id or not loopback_redirect(redirect):
            return self.reply(400, {"error": "invalid_request"})
        if query.get("response_type") != "code" or query.get("code_challenge_method") != "S256" \
                or not query.get("code_challenge"):
            return self.reply(400, {"error": "invalid_request"})
        mode = st.authorize_mode
        target = urllib.parse.urlsplit(redirect)
        params = {"state": query.get("state", "")}
        if mode == "deny":
            params["error"] = "access_denied"
        else:
            code = "code-" + secrets.token_urlsafe(16)
            st.codes[code] = {"client_id": query["client_id"], "redirect_uri": redirect,
                              "challenge": query["code_challenge"], "scope": query.get("scope", "")}
            params["code"] = code
        if mode == "wrong-state":
            params["state"] = "forged-" + params["state"]
        netloc = target.netloc
        if mode.startswith("other-port:"):
            netloc = "127.0.0.1:" + mode.split(":", 1)[1]
        elif mode == "other-host":
            netloc = "localhost:%d" % target.port
        location = urllib.parse.urlunsplit(("http", netloc, target.path or "/",
                                            urllib.parse.urlencode(params), ""))
        self.reply(302, b"", {"Location": location})

    def introspect(self, token):
        st = self.state
        entry = st.access.get(token)
        active = entry is not None and entry["expiry"] > time.time() \
            and not st.refresh.get(entry["refresh"], {}).get("revoked", True)
        if not active:
            return self.reply(200, {"active": False})
        return self.reply(200, {"active": True, "username": st.user, "scope": "mail"})

    def do_POST(self):
        st = self.state
        url = urllib.parse.urlsplit(self.path)
        fields = self.form()
        with st.lock:
            st.count("POST " + url.path)
            if url.path == "/token":
                st.count("grant " + fields.get("grant_type", ""))
                return self.token(fields)
            if url.path == "/revoke":
                token = fields.get("token", "")
                if token in st.refresh:
                    st.refresh[token]["revoked"] = True
                return self.reply(200, {})
            if url.path == "/device":
                if not self.client_ok(fields):
                    return self.error(401, "invalid_client")
                device_code = "dc-" + secrets.token_urlsafe(16)
                user_code = "%04d-%04d" % (secrets.randbelow(10000), secrets.randbelow(10000))
                st.devices[device_code] = {"user_code": user_code, "approved": False, "denied": False,
                                           "expiry": time.time() + 600, "scope": fields.get("scope", "")}
                return self.reply(200, {"device_code": device_code, "user_code": user_code,
                                        "verification_uri": "https://oauth.example/device",
                                        "expires_in": 600, "interval": 1})
            if url.path == "/introspect":
                return self.introspect(fields.get("token", ""))
        self.error(404, "not_found")

    def token(self, fields):
        st = self.state
        if not self.client_ok(fields):
            return self.error(401, "invalid_client")
        grant = fields.get("grant_type")
        if grant == "authorization_code":
            entry = st.codes.pop(fields.get("code", ""), None)  # a code is good once
            if entry is None or entry["redirect_uri"] != fields.get("redirect_uri") \
                    or s256(fields.get("code_verifier", "")) != entry["challenge"]:
                return self.error(400, "invalid_grant")
            return self.reply(200, st.issue(entry["scope"]))
        if grant == "refresh_token":
            entry = st.refresh.get(fields.get("refresh_token", ""))
            if entry is None or entry["revoked"]:
                return self.error(400, "invalid_grant")
            tokens = st.issue(entry["scope"], refresh=fields["refresh_token"])
            del tokens["refresh_token"]  # the one held stays valid
            return self.reply(200, tokens)
        if grant == "urn:ietf:params:oauth:grant-type:device_code":
            device = st.devices.get(fields.get("device_code", ""))
            if device is None:
                return self.error(400, "invalid_grant")
            if st.slow_down > 0:
                st.slow_down -= 1
                return self.error(400, "slow_down")
            if device["denied"]:
                return self.error(400, "access_denied")
            if not device["approved"]:
                return self.error(400, "authorization_pending")
            del st.devices[fields["device_code"]]
            return self.reply(200, st.issue(device["scope"]))
        self.error(400, "unsupported_grant_type")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client-id", required=True)
    parser.add_argument("--client-secret")
    parser.add_argument("--user", default="alice")
    parser.add_argument("--expires-in", type=int, default=3600)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    Handler.state = State(args)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("ready %d" % server.server_address[1], flush=True)

    def watch_stdin():  # the test's end closes stdin: the server ends with it
        sys.stdin.read()
        import os
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
