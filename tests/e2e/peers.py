"""Helpers for tests that start real peers on loopback: the port a peer chose, and a throw-away CA."""
import contextlib
import os
import ssl
import subprocess
import time
import urllib.error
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


@contextlib.contextmanager
def docker_registry(d, log_level, auth_yaml):
    """docker-registry serving over TLS on a loopback port of its choosing, with `auth_yaml` (the
    indented lines under "auth:"); yields (host, ca) once it answers, and stops it after."""
    ca = make_ca_and_cert(d)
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
auth:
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
