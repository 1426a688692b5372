"""A scripted stand-in for the platform's HTTP API, for the black-box suites.

Each test scripts routes (method + path -> a queue of responses); every request is
recorded. Standard library only.

    platform.route("GET", "/v1/orgs", Reply(200, [{"metadata": {"id": "org_1"}}]))
    platform.route("POST", "/v1/auth/cli/refresh", Reply(500), Reply(200, {"token": t}))
    ... run quarn with api_base = platform.url ...
    assert platform.requests[0].header("authorization") == "Bearer tok"

A route's queue hands out its replies in order, each once: a request beyond the queue
gets no scripted reply and counts as unexpected, so a test pins how many requests a
command makes. `route(..., repeat=True)` repeats the last reply instead, for a command
that polls, follows or retries an unknown number of times.

A route scripted with a query ("/v1/logs?limit=10") matches exactly that raw target
and nothing else. A route without one matches the path with no query only, unless it
says `any_query=True`; then it matches the path with any query (or none). So a query a
test did not foresee fails it rather than passing unseen. Where a target has both an
exact route and an any-query route, the exact one answers first while it has replies.

The fake is strict: `verdict()` lists every request that no route expected (answered
with a 404 problem document) and every scripted reply that was never handed out, and
the `platform` fixture fails the test at teardown when that list is not empty. So a
test that expects a 404 scripts it. Opt-outs, for the rare test that needs one:
`route(..., optional=True)` for a route the command may or may not call, and
`allow_unexpected()` for a test about requests that nothing should answer.
"""
import base64
import json
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Optional, Union
from urllib.parse import parse_qs, urlsplit


@dataclass
class Reply:
    """One scripted response.

    body: bytes or str as is; a dict or list is sent as JSON (with a JSON content type
    unless `headers` gives one). reason: the reason phrase on the status line (a
    standard one when None). delay: seconds to wait before answering. truncate: promise
    that many bytes more in content-length than are sent, then close the connection.
    """

    status: int = 200
    body: Union[bytes, str, dict, list, None] = b""
    headers: list = field(default_factory=list)  # [(name, value)], repeats allowed
    reason: Optional[str] = None
    delay: float = 0.0
    truncate: int = 0

    def encoded(self):
        headers = list(self.headers)
        body = self.body
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            if not any(k.lower() == "content-type" for k, _ in headers):
                headers.append(("Content-Type", "application/json"))
        elif body is None:
            body = b""
        elif isinstance(body, str):
            body = body.encode()
        return headers, body


def problem(status, detail=None, **members):
    """A reply carrying an RFC 7807 problem document."""
    doc = {"status": status, "title": "error", **members}
    if detail is not None:
        doc["detail"] = detail
    return Reply(status, json.dumps(doc), headers=[("Content-Type", "application/problem+json")])


@dataclass
class Request:
    method: str
    target: str  # raw request target, query included
    headers: list  # [(name, value)] as received
    body: bytes
    version: str = "HTTP/1.1"

    @property
    def path(self):
        return urlsplit(self.target).path

    @property
    def query(self):
        return parse_qs(urlsplit(self.target).query, keep_blank_values=True)

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<{self.method} {self.target}>"


# A route's entry is a Reply, or a callable(request, handler) returning a Reply, or None
# when it has answered on handler.wfile itself (a protocol upgrade, for instance).
Entry = Union[Reply, Callable]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60
    # Headers and body go out in separate writes; without this, delayed ACKs stall each reply.
    disable_nagle_algorithm = True

    def log_message(self, *args):  # keep the test output clean
        pass

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        fake = self.server.fake
        req = Request(self.command, self.path, list(self.headers.items()), self._read_body(), self.request_version)
        entry = fake._take(req)
        fake._record(req)
        if callable(entry):
            entry = entry(req, self)
            if entry is None:
                return
        self._send(entry)

    def _send(self, reply):
        if reply.delay:
            time.sleep(reply.delay)
        headers, body = reply.encoded()
        if reply.reason is None:
            self.send_response(reply.status)
        else:
            self.send_response(reply.status, reply.reason)
        has_length = False
        for k, v in headers:
            has_length = has_length or k.lower() == "content-length"
            self.send_header(k, v)
        if not has_length:
            self.send_header("Content-Length", str(len(body) + reply.truncate))
        if reply.truncate:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()
        if reply.truncate:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle


@dataclass
class _Route:
    entries: list
    optional: bool = False
    repeat: bool = False
    any_query: bool = False
    taken: int = 0  # replies handed out so far

    def has_reply(self):
        return self.repeat or self.taken < len(self.entries)

    def take(self):
        entry = self.entries[min(self.taken, len(self.entries) - 1)]
        self.taken += 1
        return entry


class FakePlatform:
    def __init__(self, tls=None):
        """tls: an ssl.SSLContext for the server side; the platform then speaks https."""
        self._lock = threading.Lock()
        self._routes = {}
        self.requests = []
        self.unexpected = []  # (request, why) for each request that no route had a reply for
        self._allow_unexpected = False
        self.default = problem(404, None)
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._server.fake = self
        self._scheme = "http"
        if tls is not None:
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
            self._scheme = "https"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"{self._scheme}://127.0.0.1:{self.port}"

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        if self._thread.is_alive():
            self._server.shutdown()
        self._server.server_close()

    def route(self, method, path, *entries, optional=False, repeat=False, any_query=False):
        """Scripts (replacing) the queue of a route; with no entries the route answers 200 null.

        Each entry is handed out once, in order; with `repeat` the last one answers every
        request after it. Every entry must be handed out before teardown unless `optional`
        is set. `any_query` lets a path without a query match the path with any query.
        """
        if any_query and "?" in path:
            raise ValueError(f"any_query on a route with a query: {path}")
        with self._lock:
            self._routes[(method.upper(), path)] = _Route(list(entries) or [Reply(200, "null")], optional, repeat,
                                                          any_query)

    def allow_unexpected(self):
        """Lets requests that no route expects pass teardown (they still get the 404)."""
        self._allow_unexpected = True

    def _take(self, req):
        with self._lock:
            candidates = [self._routes.get((req.method, req.target))]
            if req.target != req.path:
                path_route = self._routes.get((req.method, req.path))
                if path_route is not None and path_route.any_query:
                    candidates.append(path_route)
            candidates = [r for r in candidates if r is not None]
            for route in candidates:
                if route.has_reply():
                    return route.take()
            self.unexpected.append((req, "its route's replies are all handed out" if candidates else "no route"))
            return self.default

    def verdict(self):
        """What makes the test fail at teardown: one line per fault, empty when all is well."""
        with self._lock:
            faults = []
            if not self._allow_unexpected:
                faults += [f"unexpected request: {r.method} {r.target} ({why})" for r, why in self.unexpected]
            for (method, path), route in self._routes.items():
                if route.optional or route.taken >= len(route.entries):
                    continue
                if route.taken == 0:
                    faults.append(f"route never used: {method} {path}")
                else:
                    faults.append(
                        f"route {method} {path}: only {route.taken} of its {len(route.entries)} replies handed out"
                    )
            return faults

    def _record(self, req):
        with self._lock:
            self.requests.append(req)

    def requests_to(self, method, path):
        with self._lock:
            return [r for r in self.requests if r.method == method and r.path == path]

    def clear_log(self):
        with self._lock:
            self.requests.clear()


def make_jwt(exp=None, **claims):
    """An unsigned token whose payload holds `exp` (when given) and the other claims."""

    def seg(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()

    payload = dict(claims)
    if exp is not None:
        payload["exp"] = exp
    return f"{seg({'alg': 'none', 'typ': 'JWT'})}.{seg(payload)}.sig"


def credentials_text(api_base, session_token, refresh_token="r1", account="acct_1"):
    """The saved-login file exactly as the client writes it."""
    members = [("api_base", api_base), ("account", account), ("session_token", session_token),
               ("refresh_token", refresh_token)]
    lines = [f"  {json.dumps(k)}: {json.dumps(v, ensure_ascii=False)}" for k, v in members]
    return "{\n" + ",\n".join(lines) + "\n}"


def save_login(home, api_base, session_token, refresh_token="r1", account="acct_1"):
    """Writes ~/.config/quarn/credentials.json under `home` (a pathlib.Path) and returns its path."""
    d = home / ".config" / "quarn"
    d.mkdir(parents=True, exist_ok=True)
    path = d / "credentials.json"
    path.write_text(credentials_text(api_base, session_token, refresh_token, account))
    path.chmod(0o600)
    return path
