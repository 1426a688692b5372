"""The API client end to end through `quarn projects list`: failure mapping, headers,
URLs, stored credentials and the session refresh."""
import json
import os
import resource
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import QUARN, service_account, write_app_toml
from fake_platform import Reply, credentials_text, make_jwt, problem, save_login

FAR = 4_000_000_000  # an expiry far ahead
NOT_LOGGED_IN = "not logged in — run `quarn auth login` or set QUARN_API_TOKEN"


def creds_path(env):
    return os.path.join(env["HOME"], ".config", "quarn", "credentials.json")


def error_envelope(res):
    lines = res.err.splitlines()
    assert len(lines) == 1, res
    return json.loads(lines[0])


@pytest.mark.parametrize(
    "reply, code, message",
    [
        (Reply(400), 2, "HTTP 400 Bad Request"),
        (problem(422, "port must be positive"), 2, "port must be positive"),
        (Reply(401), 3, "HTTP 401 Unauthorized"),
        (problem(403, "not a member"), 3, "not a member"),
        (Reply(404, ""), 4, "HTTP 404 Not Found"),
        (Reply(404, {"detail": "org not found", "title": "Not Found"}), 4, "org not found"),
        (Reply(409, {"detail": 42}), 5, "HTTP 409 Conflict"),
        (Reply(412, "not json"), 5, "HTTP 412 Precondition Failed"),
        (problem(429, "slow down", code="quota"), 1, "slow down"),
        (Reply(500, "<html>boom</html>"), 1, "HTTP 500 Internal Server Error"),
        (Reply(503, "", reason="Coffee Break"), 1, "HTTP 503 Service Unavailable"),
        (Reply(599, "", reason="Whatever"), 1, "HTTP 599 <unknown status code>"),
        (Reply(302, ""), 1, "HTTP 302 Found"),  # a redirect without Location is not followed
        (Reply(404, "x" * 10, truncate=50), 4, "HTTP 404 Not Found"),  # cut body counts as empty
        (Reply(404, b'{"detail":"no \xff such"}'), 4, "no \ufffd such"),  # the body is read as text
    ],
)
def test_failure_status_mapping(quarn, platform, sa, reply, code, message):
    platform.route("GET", "/v1/orgs", reply, reply)
    res = quarn("projects", "list", extra_env=sa)
    assert (res.code, res.out, res.err) == (code, "", f"error: {message}\n")

    res = quarn("--json", "projects", "list", extra_env=sa)
    assert res.code == code and res.out == ""
    codes = {1: "failure", 2: "usage", 3: "auth", 4: "not_found", 5: "conflict"}
    assert error_envelope(res) == {
        "command": "projects.list",
        "error": {"code": codes[code], "message": message},
        "ok": False,
    }


@pytest.mark.parametrize(
    "reply, code, prefix",
    [
        (Reply(200, "<html>"), 1, "bad response: "),
        (Reply(200, '[{"metadata":{"id":"o"}}]', truncate=100), 8, "request failed: "),
        (Reply(200, "", truncate=10), 8, "request failed: "),
    ],
)
def test_unusable_success_answers(quarn, platform, sa, reply, code, prefix):
    platform.route("GET", "/v1/orgs", reply)
    res = quarn("projects", "list", extra_env=sa)
    assert res.code == code, res
    assert res.err.startswith("error: " + prefix) and len(res.err) > len("error: " + prefix) + 1, res
    assert res.out == ""
    assert platform.requests_to("GET", "/v1/orgs/o/projects") == []


def test_blank_success_bodies_are_null(quarn, platform, sa):
    # A null answer is no list: no organisations, and the command succeeds.
    for body in ("", "  \n", "null"):
        platform.route("GET", "/v1/orgs", Reply(200 if body else 204, body))
        res = quarn("--json", "projects", "list", extra_env=sa)
        assert res.code == 0, res
        assert json.loads(res.out)["data"] == []


def test_no_response_is_network_failure(quarn, env):
    # A port bound but not listening refuses connections, and no other test can take it meanwhile.
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{held.getsockname()[1]}"
        res = quarn("projects", "list", extra_env={"QUARN_API_TOKEN": "sk", "QUARN_API": url})
    assert res.code == 8, res
    assert res.err.startswith("error: request failed: ")

    res = quarn("projects", "list", extra_env={"QUARN_API_TOKEN": "sk", "QUARN_API": ""})
    assert res.code == 8, res
    assert res.err.startswith("error: request failed: ")


def test_request_shape(quarn, platform):
    platform.route("GET", "/v1/orgs", Reply(200, [{"metadata": {"id": "org_1"}}]))
    platform.route("GET", "/v1/orgs/org_1/projects", Reply(200, []))
    res = quarn("projects", extra_env={"QUARN_API_TOKEN": "  sk_live \t", "QUARN_API": platform.url + "///"})
    assert res.code == 0, res
    assert [r.target for r in platform.requests] == ["/v1/orgs", "/v1/orgs/org_1/projects"]
    for r in platform.requests:
        assert r.version == "HTTP/1.1"
        assert r.header("authorization") == "Bearer sk_live"
        assert r.header("expect") is None
        assert r.header("content-type") is None
        assert r.body == b""


@pytest.mark.parametrize(
    "org_id, target",
    [
        ("..", "/v1/orgs/%2E%2E/projects"),
        (".", "/v1/orgs/%2E/projects"),
        ("../admin", "/v1/orgs/..%2Fadmin/projects"),
        ("a b?c#d", "/v1/orgs/a%20b%3Fc%23d/projects"),
        ("é", "/v1/orgs/%C3%A9/projects"),
    ],
)
def test_server_ids_are_encoded_in_paths(quarn, platform, sa, org_id, target):
    platform.route("GET", "/v1/orgs", Reply(200, [{"metadata": {"id": org_id}}]))
    platform.route("GET", target, Reply(200, []))
    res = quarn("projects", "list", extra_env=sa)
    assert res.code == 0, res
    assert [r.target for r in platform.requests] == ["/v1/orgs", target]


def test_redirect_is_followed_on_the_same_origin(quarn, platform, sa):
    platform.route("GET", "/v1/orgs", Reply(302, "", headers=[("Location", "/v2/orgs")]))
    platform.route("GET", "/v2/orgs", Reply(200, []))
    res = quarn("--json", "projects", "list", extra_env=sa)
    assert res.code == 0, res
    assert [r.target for r in platform.requests] == ["/v1/orgs", "/v2/orgs"]
    assert platform.requests[1].header("authorization") == "Bearer sk_test"


def secret_exists(platform):
    platform.route("GET", "/v1/projects/proj/secrets", *[Reply(200, [
        {"metadata": {"id": "sec_1"}, "spec": {"name": "app-shop", "keys": ["B"]}}])] * 2)
    platform.route("POST", "/v1/projects/proj/secrets/sec_1/reveal", Reply(200, {"data": {"B": "hunter2"}}))


def vm_prerequisites(platform):
    platform.route("GET", "/v1/instance-types", Reply(200, [{"metadata": {"id": "it_1"}, "spec": {"slug": "small"}}]))
    platform.route("GET", "/v1/projects/proj/networks", Reply(200, [{"metadata": {"id": "net_1"}}]))


SECRETS_SET = ["app", "secrets", "set", "K=s3cr3t", "--stage", "--project", "proj", "-a", "shop"]
# Each request answered with a redirect to another origin, after what the command needs first.
REDIRECTED = [
    ("list", lambda p, w: None, ["projects", "list"], "GET", "/v1/orgs"),
    ("secret update", lambda p, w: secret_exists(p), SECRETS_SET, "PATCH", "/v1/projects/proj/secrets/sec_1"),
    ("secret creation", lambda p, w: p.route("GET", "/v1/projects/proj/secrets", Reply(200, []), Reply(200, [])),
     SECRETS_SET,
     "POST", "/v1/projects/proj/secrets"),
    ("deploy spec", lambda p, w: write_app_toml(w), ["app", "deploy", "--detach"], "POST", "/v1/projects/proj/apps"),
    ("vm create", lambda p, w: vm_prerequisites(p),
     ["vm", "create", "web1", "--type", "small", "--volume", "vol_9", "--detach", "--user-data", "s3cr3t",
      "--project", "proj"], "POST", "/v1/projects/proj/vms"),
]


@pytest.mark.parametrize("status", [307, 308])
@pytest.mark.parametrize("name, script, args, method, path", REDIRECTED, ids=[c[0] for c in REDIRECTED])
def test_no_request_follows_a_redirect_to_another_origin(quarn, platform, make_platform, sa, workdir, status,
                                                         name, script, args, method, path):
    other = make_platform()  # unscripted: any request that reaches it fails the test
    script(platform, workdir)
    platform.route(method, path, Reply(status, "", headers=[("Location", other.url + path)]))
    res = quarn(*args, extra_env=sa)
    assert (res.code, res.out) == (8, ""), res
    assert res.err == f"error: request failed: redirect to another origin refused (http://127.0.0.1:{other.port})\n"
    assert other.requests == []


@pytest.mark.parametrize("key", ["sk\x01x", "sk\x7fx", "a\x1bb"])
def test_key_with_control_byte_is_never_sent(quarn, platform, key):
    res = quarn("projects", "list", extra_env={"QUARN_API_TOKEN": key, "QUARN_API": platform.url})
    assert (res.code, res.err) == (8, "error: request failed: invalid header value\n")
    assert platform.requests == []
    assert "sk" not in res.err.replace("request failed", "")


# ---- credentials resolution ----


def test_no_login(quarn, env):
    res = quarn("projects", "list")
    assert (res.code, res.err) == (3, f"error: {NOT_LOGGED_IN}\n")
    res = quarn("projects", "list", extra_env={"QUARN_API_TOKEN": " \t\n"})
    assert (res.code, res.err) == (3, f"error: {NOT_LOGGED_IN}\n")


@pytest.mark.parametrize(
    "content",
    [
        '{"api_base":"B","session_token":"t","refresh_token":"r"}',  # no account
        '{"api_base":"B","account":"a","session_token":"t","refresh_token":5}',
        '{"api_base":"B","account":"a","account":"a","session_token":"t","refresh_token":"r"}',
        '{"api_base":"B","account":"a","session_token":"t","refresh_token":"r"} trailing',
        "",
    ],
)
def test_damaged_credentials_are_no_login(quarn, env, platform, content):
    save_login_path = creds_path(env)
    os.makedirs(os.path.dirname(save_login_path))
    with open(save_login_path, "w") as f:
        f.write(content.replace("B", platform.url))
    res = quarn("projects", "list")
    assert (res.code, res.err) == (3, f"error: {NOT_LOGGED_IN}\n")
    assert platform.requests == []


def test_saved_login_forms_and_base(quarn, env, platform, tmp_path):
    from pathlib import Path

    home = Path(env["HOME"])
    token = make_jwt(FAR)
    platform.route("GET", "/v1/orgs", *[Reply(200, [])] * 3)
    # Extra members are ignored; the array form is read too.
    for text in (
        json.dumps({"note": "x", "refresh_token": "r", "session_token": token, "account": "a", "api_base": platform.url}),
        json.dumps([platform.url, "a", token, "r"]),
    ):
        save_login(home, platform.url, token)
        Path(creds_path(env)).write_text(text)
        # --api and QUARN_API never redirect a saved login.
        res = quarn("--api", "http://127.0.0.1:1", "projects", "list", extra_env={"QUARN_API": "http://127.0.0.1:1"})
        assert res.code == 0, res
        assert platform.requests[-1].header("authorization") == f"Bearer {token}"
    # A blank service-account key falls back to the saved login.
    res = quarn("projects", "list", extra_env={"QUARN_API_TOKEN": "   "})
    assert res.code == 0, res


def test_service_account_base_precedence(quarn, platform):
    platform.route("GET", "/v1/orgs", Reply(200, []))
    res = quarn("--api", platform.url + "/", "projects", extra_env={"QUARN_API_TOKEN": "k", "QUARN_API": "http://127.0.0.1:1"})
    assert res.code == 0, res
    assert len(platform.requests) == 1


# ---- session refresh ----


def login(env, platform, token, refresh="r1"):
    from pathlib import Path

    return save_login(Path(env["HOME"]), platform.url, token, refresh)


def script_orgs(platform, times=1):
    platform.route("GET", "/v1/orgs", *[Reply(200, [])] * times)


@pytest.mark.parametrize("token", [make_jwt(int(time.time()) + 60), make_jwt(int(time.time()) - 10), "not-a-jwt",
                                   make_jwt(None, sub="x"), make_jwt("soon")],
                         ids=["expires-soon", "expired", "not-a-jwt", "no-expiry", "expiry-not-a-number"])
def test_refresh_before_use(quarn, env, platform, token):
    path = login(env, platform, token)
    new = make_jwt(FAR, sub="fresh")
    platform.route("POST", "/v1/auth/cli/refresh", Reply(200, {"token": new, "refresh_token": "rotated"}))
    script_orgs(platform)
    res = quarn("--json", "projects", "list")
    assert res.code == 0, res

    refresh, orgs = platform.requests
    assert refresh.target == "/v1/auth/cli/refresh"
    assert refresh.json() == {"refresh_token": "r1"}
    assert refresh.body == b'{"refresh_token":"r1"}'
    assert refresh.header("content-type") == "application/json"
    assert refresh.header("authorization") is None
    assert orgs.header("authorization") == f"Bearer {new}"

    # Saved before use, the refresh token kept, mode 0600, the exact layout.
    assert path.read_text() == credentials_text(platform.url, new, "r1")
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert sorted(os.listdir(path.parent)) == ["credentials.json"]
    # The secrets appear nowhere in the output.
    for secret in (new, "r1", token):
        assert secret not in res.out + res.err


def test_far_expiry_is_not_refreshed(quarn, env, platform):
    token = make_jwt(int(time.time()) + 3600)
    path = login(env, platform, token)
    before = path.read_bytes()
    script_orgs(platform)
    res = quarn("projects", "list")
    assert res.code == 0, res
    assert [r.target for r in platform.requests] == ["/v1/orgs"]
    assert path.read_bytes() == before


@pytest.mark.parametrize(
    "reply, message",
    [
        (Reply(401, {"detail": "revoked"}), "refresh rejected (401 Unauthorized) — run `quarn auth login`"),
        (Reply(500, "", reason="Nope"), "refresh rejected (500 Internal Server Error) — run `quarn auth login`"),
        (Reply(200, {"tok": "x"}), "bad refresh response: "),
        (Reply(200, {"token": 5}), "bad refresh response: "),
        (Reply(200, "<html>"), "bad refresh response: "),
        (Reply(200, '{"token":"abc"}', truncate=20), "refresh request failed: "),
    ],
)
def test_refresh_failures(quarn, env, platform, reply, message):
    path = login(env, platform, "not-a-jwt")
    before = path.read_bytes()
    platform.route("POST", "/v1/auth/cli/refresh", reply)
    res = quarn("projects", "list")
    assert res.code == 3, res
    assert res.err.startswith("error: " + message), res
    assert path.read_bytes() == before
    assert platform.requests_to("GET", "/v1/orgs") == []


def test_refresh_not_persisted(env, platform):
    path = login(env, platform, "not-a-jwt")
    before = path.read_bytes()
    platform.route("POST", "/v1/auth/cli/refresh", Reply(200, {"token": "new"}))

    def no_file_growth():
        # Every write to a file fails with EFBIG, whatever the user's rights.
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    proc = subprocess.run([str(QUARN), "projects", "list"], env=env, cwd=env["HOME"], capture_output=True,
                          preexec_fn=no_file_growth, timeout=60)
    err = proc.stderr.decode()
    assert proc.returncode == 3, err
    assert err.startswith("error: could not persist refreshed token: "), err
    assert path.read_bytes() == before
    assert sorted(os.listdir(path.parent)) == ["credentials.json"]
    assert platform.requests_to("GET", "/v1/orgs") == []


@pytest.fixture
def proxy():
    """A forward proxy on loopback that records the request line of each request it gets and answers 502."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    heads = []

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                heads.append(data.split(b"\r\n")[0].decode("latin-1"))
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()

    class Proxy:
        url = f"http://127.0.0.1:{server.getsockname()[1]}"
        requests = heads

    yield Proxy
    server.shutdown(socket.SHUT_RDWR)
    server.close()
    thread.join(5)


@pytest.mark.parametrize("variable", ["http_proxy", "HTTPS_PROXY", "ALL_PROXY"])
def test_a_loopback_http_base_never_goes_through_a_proxy(quarn, env, platform, proxy, variable):
    # The refresh's body and the token stay on this machine.
    login(env, platform, make_jwt(int(time.time()) - 10), "rt_secret")
    platform.route("POST", "/v1/auth/cli/refresh", Reply(200, {"token": make_jwt(FAR)}))
    script_orgs(platform)
    res = quarn("projects", "list", extra_env={variable: proxy.url})
    assert res.code == 0, res
    assert proxy.requests == []
    # https still goes through the proxy the environment names for it.
    res = quarn("projects", "list", extra_env={variable: proxy.url, "QUARN_API_TOKEN": "sk_test",
                                               "QUARN_API": "https://127.0.0.1:9"})
    assert res.code == 8, res
    assert proxy.requests == ([] if variable == "http_proxy" else ["CONNECT 127.0.0.1:9 HTTP/1.1"])


def test_refresh_follows_no_redirect_to_another_origin(quarn, env, platform, make_platform):
    other = make_platform()  # unscripted: any request that reaches it fails the test
    login(env, platform, "not-a-jwt")
    platform.route("POST", "/v1/auth/cli/refresh",
                   Reply(307, "", headers=[("Location", other.url + "/v1/auth/cli/refresh")]))
    res = quarn("projects", "list")
    assert res.code == 3, res
    assert res.err.startswith("error: refresh request failed: "), res
    assert other.requests == []


def test_refresh_follows_a_redirect_on_the_same_origin(quarn, env, platform):
    path = login(env, platform, "not-a-jwt")
    platform.route("POST", "/v1/auth/cli/refresh", Reply(307, "", headers=[("Location", "/v2/refresh")]))
    platform.route("POST", "/v2/refresh", Reply(200, {"token": "t2"}))
    script_orgs(platform)
    res = quarn("projects", "list")
    assert res.code == 0, res
    assert platform.requests_to("POST", "/v2/refresh")[0].json() == {"refresh_token": "r1"}
    assert path.read_text() == credentials_text(platform.url, "t2", "r1")


def test_concurrent_refreshes_leave_a_valid_file(env, platform):
    path = login(env, platform, "not-a-jwt")
    platform.route("POST", "/v1/auth/cli/refresh", *[Reply(200, {"token": "t-new"})] * 20)
    script_orgs(platform, 20)
    procs = [
        subprocess.Popen([str(QUARN), "projects", "list"], env=env, cwd=env["HOME"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(20)
    ]
    errors = [p.communicate(timeout=60)[1] for p in procs]
    assert [p.returncode for p in procs] == [0] * 20, errors
    assert len(platform.requests_to("POST", "/v1/auth/cli/refresh")) == 20
    assert path.read_text() == credentials_text(platform.url, "t-new", "r1")
    assert sorted(os.listdir(path.parent)) == ["credentials.json"]


# ---- TLS ----


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture
def pki(tmp_path):
    """A throw-away CA, and two server certificates it signed: one for 127.0.0.1, one for another name."""
    import shutil

    if shutil.which("openssl") is None:
        pytest.skip("openssl not installed")
    d = tmp_path / "pki"
    d.mkdir()
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=quarn test CA", "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    for name, san in (("ip", "IP:127.0.0.1"), ("other", "DNS:other.example")):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={name}",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=d)
        (d / f"{name}.ext").write_text(f"subjectAltName={san}\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=d)
    (d / "dir").mkdir()
    shutil.copy(d / "ca.pem", d / "dir" / "ca.pem")
    openssl("rehash", "dir", cwd=d)
    return d


def tls_context(pki, name):
    import ssl

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki / f"{name}.pem", pki / f"{name}.key")
    return ctx


@pytest.mark.parametrize(
    "cert, trust, code",
    [
        ("ip", "file", 0),
        ("ip", "dir", 0),
        ("ip", None, 8),  # an unknown CA is never accepted
        ("other", "file", 8),  # the host name is checked
    ],
)
def test_tls_verification_and_extra_roots(quarn, make_platform, pki, cert, trust, code):
    fake = make_platform(tls=tls_context(pki, cert))
    if code == 0:
        fake.route("GET", "/v1/orgs", Reply(200, []))
    extra = service_account(fake)
    if trust == "file":
        extra["SSL_CERT_FILE"] = str(pki / "ca.pem")
    elif trust == "dir":
        extra["SSL_CERT_DIR"] = str(pki / "dir")
    res = quarn("projects", "list", extra_env=extra)
    assert res.code == code, res
    if code:
        assert res.err.startswith("error: request failed: "), res
        assert fake.requests == []
    else:
        assert [r.target for r in fake.requests] == ["/v1/orgs"]


@pytest.mark.parametrize("how", ["QUARN_API", "--api", "saved-due", "saved-fresh", "login"])
def test_api_base_must_be_https_or_loopback_http(quarn, env, platform, how):
    # libcurl alone would guess http:// for a base without a scheme and send the token in clear.
    base = f"localhost:{platform.port}"
    args, extra = ("projects", "list"), {"QUARN_API_TOKEN": "sk_secret"}
    if how == "QUARN_API":
        extra["QUARN_API"] = base
    elif how == "--api":
        args = ("--api", f"127.0.0.1:{platform.port}", *args)
    elif how.startswith("saved"):
        from pathlib import Path

        save_login(Path(env["HOME"]), base, make_jwt(FAR if how == "saved-fresh" else 1))
        extra = {}
    else:
        args, extra = ("auth", "login", "--no-browser"), {"QUARN_API": base}
    res = quarn(*args, extra_env=extra)
    assert res.code == 8, res
    assert res.err.startswith("error: request failed: API base \"")
    assert "it must begin with https://, or with http:// for a loopback host (127.0.0.0/8, ::1, localhost)" in res.err
    assert platform.requests == []


# ---- the HTTP library ----


@pytest.mark.parametrize(
    "args, saved",
    [
        (("projects", "list"), False),  # a service-account key
        (("projects", "list"), True),  # a saved login that is due for a refresh
        (("auth", "login", "--no-browser"), False),
    ],
)
def test_unloadable_libcurl_is_a_failure_not_a_network_error(quarn, env, platform, tmp_path, args, saved):
    libs = tmp_path / "libs"
    libs.mkdir()
    for name in ("libcurl.so.4", "libcurl.so"):
        (libs / name).write_bytes(b"not a shared object")
    extra = {"LD_LIBRARY_PATH": str(libs), "QUARN_API": platform.url}
    if saved:
        login(env, platform, make_jwt(1))
    elif args[0] != "auth":
        extra["QUARN_API_TOKEN"] = "sk_test"
    res = quarn(*args, extra_env=extra)
    assert res.code == 1, res
    assert res.err.startswith("error: cannot load libcurl: "), res
    assert str(libs / "libcurl.so.4") in res.err, res
    assert platform.requests == []
