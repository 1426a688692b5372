"""Helpers for tests that start real peers on loopback: the port a peer chose, and a throw-away CA."""
import contextlib
import http.server
import os
import ssl
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request


def listening_port(proc, timeout=20):
    """The loopback TCP port `proc` listens on once it has bound one (it was given port 0, so the
    kernel chose it and no other test can hold it): its socket inodes matched in /proc/net/tcp."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"peer exited with status {proc.returncode} before listening")
        inodes = set()
        with contextlib.suppress(OSError):
            for fd in os.listdir(f"/proc/{proc.pid}/fd"):
                with contextlib.suppress(OSError):
                    target = os.readlink(f"/proc/{proc.pid}/fd/{fd}")
                    if target.startswith("socket:["):
                        inodes.add(target[8:-1])
        with open("/proc/net/tcp") as table:
            for row in table.read().splitlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    return int(fields[1].rsplit(":", 1)[1], 16)
        time.sleep(0.02)
    raise RuntimeError("peer did not listen")


def openssl(d, *args, input=None):
    return subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, input=input).stdout


def make_ca_and_cert(d):
    """A throw-away CA and a server certificate for 127.0.0.1 and localhost; returns the CA's path."""
    openssl(d, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-days", "2", "-subj", "/CN=quarn test CA")
    openssl(d, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl(d, "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf")
    return d / "ca.crt"


class StorageServer:
    """An https file server on loopback over `root` (the certificate made by make_ca_and_cert in
    `d`): the storage a registry's `redirect` middleware sends blob reads to. It answers HEAD and
    GET of the files there (404 otherwise) and records each request as (method, path, headers)."""

    def __init__(self, d, root):
        server = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self.answer(send_body=False)

            def do_GET(self):
                self.answer(send_body=True)

            def answer(self, send_body):
                path = urllib.parse.urlsplit(self.path).path
                server.requests.append((self.command, path, dict(self.headers.items())))
                file = root / path.lstrip("/")
                data = file.read_bytes() if ".." not in path and file.is_file() else None
                self.send_response(404 if data is None else 200)
                self.send_header("Content-Length", str(0 if data is None else len(data)))
                self.end_headers()
                if send_body and data is not None:
                    self.wfile.write(data)

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(d / "server.crt", d / "server.key")
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self._server.server_address[1]}/"
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


@contextlib.contextmanager
def docker_registry(d, log_level, auth_yaml, storage_redirect=None):
    """docker-registry serving over TLS on a loopback port of its choosing, with `auth_yaml` (the
    indented lines under "auth:"), and with blob reads redirected to `storage_redirect` (a base
    URL) when given; yields (host, ca) once it answers, and stops it after. The CA and
    certificate already in `d` (from make_ca_and_cert) are used, else they are made."""
    ca = d / "ca.crt" if (d / "server.crt").exists() else make_ca_and_cert(d)
    middleware = "" if storage_redirect is None else f"""middleware:
  storage:
    - name: redirect
      options:
        baseurl: {storage_redirect}
"""
    (d / "config.yml").write_text(f"""version: 0.1
log:
  level: {log_level}
storage:
  filesystem:
    rootdirectory: {d / "data"}
http:
  addr: 127.0.0.1:0
  tls:
    certificate: {d / "server.crt"}
    key: {d / "server.key"}
{middleware}auth:
{auth_yaml}""")
    with open(d / "registry.log", "wb") as log:
        proc = subprocess.Popen(["docker-registry", "serve", str(d / "config.yml")], stdout=log, stderr=log)
        ctx = ssl.create_default_context(cafile=str(ca))
        try:
            port = listening_port(proc)
            for _ in range(200):
                try:
                    urllib.request.urlopen(f"https://127.0.0.1:{port}/v2/", context=ctx, timeout=2)
                except urllib.error.HTTPError as e:
                    if e.code == 401:
                        break
                except OSError:
                    time.sleep(0.05)
            else:
                raise RuntimeError("docker-registry did not start")
            yield f"127.0.0.1:{port}", ca
        finally:
            proc.terminate()
            proc.wait(timeout=10)
