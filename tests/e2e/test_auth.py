"""`auth login` (service-account short-cut, browser callback, remote pairing),
`auth whoami`, `auth logout` and `auth docker`."""
import json
import os
import platform as pyplatform
import re
import shutil
import stat
import subprocess
import time
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import pytest

from conftest import stripped_quarn
from fake_platform import Reply, credentials_text, make_jwt, problem, save_login

OPENER_DIR = Path(__file__).resolve().parent / "bin"
FAR = 4_000_000_000
SIGNED_IN = "You're signed in to quarn. You can close this tab and return to the terminal."
FAILED = "Login failed. You can close this tab and try again."
UNEXPECTED = "Unexpected callback. You can close this tab."
NOT_LOGGED_IN = "not logged in — run `quarn auth login` or set QUARN_API_TOKEN"
CLIENT_INFO = f"{pyplatform.system().lower()} {pyplatform.machine()}"


def creds_file(env):
    return Path(env["HOME"]) / ".config" / "quarn" / "credentials.json"


def page_message(body):
    m = re.search(r"<h2>quarn CLI</h2><p>(.*)</p></body>$", body)
    assert m, body
    return m.group(1)


@pytest.fixture
def browser(env, tmp_path, platform):
    """PATH with the fake opener first and the API aimed at the fake platform.

    browser.script(query) makes the sign-in page redirect to the callback with `query`;
    browser.pages() waits for the opener's record and returns the pages it saw."""

    class Browser:
        log = tmp_path / "opener.log"
        env = {
            "PATH": f"{OPENER_DIR}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            "QUARN_API": platform.url,
            "QUARN_TEST_OPENER_LOG": str(tmp_path / "opener.log"),
        }

        def script(self, query):
            def redirect(req, _handler):
                return_to = req.query["return_to"][0]
                location = return_to + ("?" + query if query is not None else "")
                return Reply(302, "", headers=[("Location", location)])

            platform.route("GET", "/v1/auth/cli/hrd", redirect, any_query=True)

        def record(self):
            for _ in range(200):
                if self.log.exists() and self.log.read_text().endswith("\n"):
                    lines = self.log.read_text().splitlines()
                    assert len(lines) == 1, lines
                    rec = json.loads(lines[0])
                    assert "error" not in rec, rec
                    return rec
                time.sleep(0.05)
            raise AssertionError("the opener was not run")

        def pages(self):
            return [(p["target"], p["status"], page_message(p["body"])) for p in self.record()["pages"]]

    return Browser()


def me_route(platform, body, times=1):
    platform.route("GET", "/v1/me", *[body if isinstance(body, Reply) else Reply(200, body)] * times)


# ---- browser login ----


@pytest.mark.parametrize("json_mode", [False, True])
def test_browser_login(quarn, env, platform, browser, json_mode):
    token = make_jwt(exp=FAR, sub="u")
    browser.script(f"token={token}&refresh=rt_secret&account=acct_9")
    me_route(platform, {"displayName": "  ", "username": " ann "})
    args = ["--json"] * json_mode + ["auth", "login", "--email", ""]
    res = quarn(*args, extra_env=browser.env)
    assert res.code == 0, res
    assert res.err == ""

    hrd = platform.requests_to("GET", "/v1/auth/cli/hrd")[0]
    # The callback address carries a fresh 128-bit state; the empty --email still makes a hint.
    return_to = hrd.query["return_to"][0]
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/callback/[0-9a-f]{32}", return_to), return_to
    assert hrd.target.endswith("&login_hint=")
    signin = f"{platform.url}/v1/auth/cli/hrd?return_to=" + hrd.target.split("return_to=", 1)[1]
    assert browser.record()["url"] == signin
    assert browser.pages()[-1][1:] == (200, SIGNED_IN)

    assert platform.requests_to("GET", "/v1/me")[0].header("authorization") == f"Bearer {token}"
    path = creds_file(env)
    assert path.read_text() == credentials_text(platform.url, token, "rt_secret", "acct_9")
    assert stat.S_IMODE(path.stat().st_mode) == 0o600

    if json_mode:
        assert res.out == ('{"command":"auth.login","data":{"account":"acct_9","api":"%s","label":"ann"},'
                           '"ok":true}\n' % platform.url)
    else:
        assert res.out == ("Opening your browser to sign in…\nIf it doesn't open, visit:\n"
                           f"  {signin}\n\n✓ Logged in as ann.\n")
    assert token not in res.out + res.err and "rt_secret" not in res.out + res.err


@pytest.mark.parametrize(
    "query, code, message, page, stored_token",
    [
        ("token=a&refresh=r&account=acc&token=d", 0, None, SIGNED_IN, "d"),
        ("token&token=&refresh=&account=", 0, None, SIGNED_IN, ""),
        ("error=access%20denied&token=t&refresh=r&account=a", 3,
         "identity provider returned an error: access denied", FAILED, None),
        ("token=t&refresh=r", 3, "login callback did not carry the expected tokens", FAILED, None),
        ("refresh=r&account=a", 3, "login callback did not carry the expected tokens", UNEXPECTED, None),
        (None, 3, "login callback did not carry the expected tokens", UNEXPECTED, None),
    ],
)
def test_callback_values(quarn, env, platform, browser, query, code, message, page, stored_token):
    earlier = save_login(Path(env["HOME"]), "http://old", "old_tok", "old_r")
    before = earlier.read_text()
    browser.script(query)
    if code == 0:
        me_route(platform, Reply(500))
    res = quarn("auth", "login", extra_env=browser.env)
    assert res.code == code, res
    assert browser.pages()[-1][2] == page
    if code:
        assert res.err == f"error: {message}\n"
        assert earlier.read_text() == before
    else:
        # /v1/me failing costs only the label.
        assert res.out.endswith("✓ Logged in as acc.\n" if stored_token == "d" else "✓ Logged in as .\n")
        assert json.loads(earlier.read_text())["session_token"] == stored_token


def test_stray_requests_do_not_end_the_wait(quarn, env, platform, browser):
    """A favicon, a wrong state and an idle pre-connection each get the neutral page;
    the login completes with the real callback after them."""
    browser.script("token=t1&refresh=r1&account=a1")
    me_route(platform, {"email": "a@b"})
    prelude = "idle,/favicon.ico,/callback/00000000000000000000000000000000?token=x&refresh=y&account=z,/callback"
    res = quarn("auth", "login", extra_env={**browser.env, "QUARN_TEST_OPENER_PRELUDE": prelude})
    assert res.code == 0, res
    pages = browser.pages()
    assert [p[2] for p in pages] == [UNEXPECTED, UNEXPECTED, UNEXPECTED, SIGNED_IN]
    assert json.loads(creds_file(env).read_text())["session_token"] == "t1"


@pytest.mark.parametrize(
    "extra, args",
    [
        ({"SSH_TTY": ""}, []),
        ({"SSH_CONNECTION": "10.0.0.1 5000 10.0.0.2 22"}, []),
        ({}, ["--no-browser"]),
        ({"QUARN_API_TOKEN": " \t"}, ["--no-browser"]),  # a blank key is no key
    ],
)
def test_remote_flow_choice(quarn, platform, browser, extra, args):
    platform.route("POST", "/v1/auth/cli/pair", Reply(404, ""))
    res = quarn("auth", "login", *args, extra_env={**browser.env, **extra})
    assert res.code == 8, res
    assert res.err.startswith("error: could not start remote login: ")
    assert len(platform.requests_to("POST", "/v1/auth/cli/pair")) == 1
    assert platform.requests_to("GET", "/v1/auth/cli/hrd") == []
    assert not browser.log.exists()


def test_service_account_shortcut(quarn, env, platform, browser):
    extra = {**browser.env, "QUARN_API_TOKEN": " sk_live_secret "}
    res = quarn("--json", "--api", "http://api.example//", "auth", "login", extra_env=extra)
    assert (res.code, res.err) == (0, "")
    assert res.out == '{"command":"auth.login","data":{"api":"http://api.example","mode":"service-account-key"},"ok":true}\n'
    res = quarn("auth", "login", extra_env=extra)
    assert res.out == "✓ Using the QUARN_API_TOKEN service-account key — no browser login needed.\n"
    assert platform.requests == [] and not browser.log.exists()
    assert not creds_file(env).exists()


# ---- pairing ----

PAIR = {"pairingId": "pr_1", "secret": "pair_secret", "verificationUrl": "https://id.example/pair/ABCD",
        "interval": 0, "expiresIn": 5}


def ready(**over):
    return Reply(200, {"status": "ready", "token": "tok_p", "refresh": "ref_p", "account": "acct_p", **over})


def claims(platform):
    return [r.json() for r in platform.requests_to("POST", "/v1/auth/cli/claim")]


def test_pairing_with_code(quarn, env, platform):
    platform.route("POST", "/v1/auth/cli/pair", Reply(200, PAIR))
    platform.route("POST", "/v1/auth/cli/claim",
                   Reply(200, {"status": "pending"}), Reply(200, {"status": "code_ready"}),
                   Reply(403, ""), Reply(200, {"status": "code_ready"}), ready())
    me_route(platform, {"displayName": "Pat"})
    res = quarn("auth", "login", "--no-browser", "--email", "p@x", input=b" 111 \n222\n",
                extra_env={"QUARN_API": platform.url + "/"})
    assert res.code == 0, res
    pair = platform.requests_to("POST", "/v1/auth/cli/pair")[0]
    assert pair.body == json.dumps({"login_hint": "p@x", "client_info": CLIENT_INFO}, separators=(",", ":")).encode()
    assert pair.header("content-type") == "application/json" and pair.header("authorization") is None
    base = {"pairing_id": "pr_1", "secret": "pair_secret"}
    assert claims(platform) == [base, base, {**base, "user_code": "111"}, {**base, "user_code": "222"},
                                {**base, "user_code": ""}]
    assert res.out == (
        "To sign in, open this URL in a browser on any device:\n\n  https://id.example/pair/ABCD\n\n"
        "Waiting for you to finish signing in… (Ctrl-C to cancel)\n"
        "\n✓ Authenticated. To finish, enter the code shown in your browser:\n"
        "That code didn't match. Try again, or check the code shown in your browser.\n"
        "✓ Logged in as Pat.\n")
    assert creds_file(env).read_text() == credentials_text(platform.url, "tok_p", "ref_p", "acct_p")
    assert "pair_secret" not in res.out + res.err


def test_pairing_json_mode_prints_only_the_envelope(quarn, platform):
    platform.route("POST", "/v1/auth/cli/pair", Reply(200, {**PAIR, "extra": [1]}))
    platform.route("POST", "/v1/auth/cli/claim", ready())
    me_route(platform, Reply(500))
    res = quarn("--json", "auth", "login", extra_env={"QUARN_API": platform.url, "SSH_TTY": "/dev/pts/1"})
    assert res.code == 0, res
    assert res.out == ('{"command":"auth.login","data":{"account":"acct_p","api":"%s","label":"acct_p"},'
                       '"ok":true}\n' % platform.url)
    assert json.loads(platform.requests_to("POST", "/v1/auth/cli/pair")[0].body)["login_hint"] is None


@pytest.mark.parametrize(
    "pair, claim, stdin, code, message",
    [
        (Reply(200, {k: v for k, v in PAIR.items() if k != "expiresIn"}), None, b"", 1, "bad pairing response: "),
        (Reply(200, {**PAIR, "interval": -1}), None, b"", 1, "bad pairing response: "),
        (Reply(200, json.dumps(PAIR)[:-1] + ',"secret":"again"}'), None, b"", 1, "bad pairing response: "),
        (problem(500, "down"), None, b"", 8, "could not start remote login: "),
        (Reply(200, PAIR), [Reply(410)], b"", 3, "login expired — run `quarn auth login` again"),
        (Reply(200, PAIR), [Reply(200, {"status": "declined"})], b"", 3,
         "the sign-in was declined in the browser — run `quarn auth login` again to retry"),
        (Reply(200, PAIR), [Reply(200, {"status": "Pending"})], b"", 1, "unexpected claim status: Pending"),
        (Reply(200, PAIR), [ready(account=None)], b"", 1, "server returned an incomplete login result"),
        (Reply(200, PAIR), [Reply(200, "<html>")], b"", 1, "bad claim response: "),
        (Reply(200, PAIR), [Reply(200, {"status": "ready", "token": 1})], b"", 1, "bad claim response: "),
        (Reply(200, PAIR), [Reply(200, {"status": "code_ready"})], b"\xff\n", 3, "could not read the code from stdin"),
    ],
)
def test_pairing_failures(quarn, env, platform, pair, claim, stdin, code, message):
    platform.route("POST", "/v1/auth/cli/pair", pair)
    if claim:
        platform.route("POST", "/v1/auth/cli/claim", *claim)
    res = quarn("auth", "login", "--no-browser", input=stdin, extra_env={"QUARN_API": platform.url})
    assert res.code == code, res
    assert res.err.startswith(f"error: {message}"), res
    assert not creds_file(env).exists()
    assert "pair_secret" not in res.err


def test_pairing_stops_reading_codes_after_end_of_input(quarn, platform):
    """The first read at end of input sends an empty code; the next read fails at once
    instead of polling in a tight loop."""
    platform.route("POST", "/v1/auth/cli/pair", Reply(200, PAIR))
    platform.route("POST", "/v1/auth/cli/claim", *[Reply(200, {"status": "code_ready"})] * 2)
    res = quarn("auth", "login", "--no-browser", input=b"", extra_env={"QUARN_API": platform.url})
    assert (res.code, res.err) == (3, "error: could not read the code from stdin\n")
    assert [c.get("user_code") for c in claims(platform)] == [None, ""]


def test_pairing_retries_failed_claims(quarn, platform):
    platform.route("POST", "/v1/auth/cli/pair", Reply(200, PAIR))
    platform.route("POST", "/v1/auth/cli/claim", Reply(503), problem(429, "slow"), ready())
    me_route(platform, {"username": "pat"})
    res = quarn("auth", "login", "--no-browser", extra_env={"QUARN_API": platform.url})
    assert res.code == 0, res
    assert len(claims(platform)) == 3


def test_secret_bodies_follow_no_redirect_to_another_origin(quarn, env, platform, make_platform):
    other = make_platform()  # unscripted: any request that reaches it fails the test
    moved = Reply(307, "", headers=[("Location", other.url + "/v1/auth/cli/pair")])
    platform.route("POST", "/v1/auth/cli/pair", moved)
    res = quarn("auth", "login", "--no-browser", extra_env={"QUARN_API": platform.url})
    assert res.code == 8 and res.err.startswith("error: could not start remote login: "), res

    save_login(Path(env["HOME"]), platform.url, "tok", "rt_secret")
    platform.route("POST", "/v1/auth/cli/logout",
                   Reply(307, "", headers=[("Location", other.url + "/v1/auth/cli/logout")]))
    res = quarn("auth", "logout")
    assert res.code == 0, res
    assert other.requests == []


# ---- whoami ----


def test_whoami_service_account(quarn, platform, sa):
    res = quarn("auth", "whoami", extra_env=sa)
    assert res.out == f"Account:  service-account key (QUARN_API_TOKEN)\nAPI:      {platform.url}\n"
    res = quarn("--json", "auth", "whoami", extra_env=sa)
    assert json.loads(res.out)["data"] == {"api": platform.url, "mode": "service-account-key"}
    assert platform.requests == []


@pytest.mark.parametrize(
    "exp_in, me, session, minutes, account_line",
    [
        (3590, {"username": " ann "}, "valid", 59, "Account:  ann  (acct_1)"),
        (119, {"username": "ann"}, "valid", 1, "Account:  ann  (acct_1)"),
        (-50, {"username": "ann"}, "expired", None, "Account:  ann  (acct_1)"),
        (None, {"id": "x"}, "unknown", None, "Account:  acct_1  (acct_1)"),
        (3590, Reply(500), "valid", 59, "Account:  acct_1"),
    ],
)
def test_whoami_session(quarn, env, platform, exp_in, me, session, minutes, account_line):
    now = int(time.time())
    token = make_jwt(exp=now + exp_in) if exp_in is not None else "opaque"
    save_login(Path(env["HOME"]), platform.url, token)
    fresh = make_jwt(exp=FAR, n=1)
    # A due session is refreshed and stored, yet the report is about the token as it stood.
    refreshed = exp_in is None or exp_in <= 120
    if refreshed:
        platform.route("POST", "/v1/auth/cli/refresh", *[Reply(200, {"token": fresh})] * 2)
    me_route(platform, me, 2)
    res = quarn("--json", "auth", "whoami")
    assert res.code == 0, res
    assert (json.loads(creds_file(env).read_text())["session_token"] == fresh) == refreshed
    data = json.loads(res.out)["data"]
    assert data["session"] == session and data["mode"] == "session" and data["account"] == "acct_1"
    assert data["label"] == (me.get("username", "acct_1").strip() if isinstance(me, dict) else None)
    if exp_in is None:
        assert data["expires_in_secs"] is None
    else:
        assert exp_in - 5 <= data["expires_in_secs"] <= exp_in

    save_login(Path(env["HOME"]), platform.url, token)  # the first run stored a refreshed token
    res = quarn("auth", "whoami")
    lines = res.out.splitlines()
    assert lines[0] == account_line and lines[1] == f"API:      {platform.url}"
    expected = {"valid": f"Session:  valid for {minutes}m (auto-refreshes)",
                "expired": "Session:  expired (will refresh on next use)", "unknown": "Session:  unknown"}[session]
    assert lines[2] == expected and len(lines) == 3


def test_whoami_not_logged_in(quarn):
    res = quarn("auth", "whoami")
    assert (res.code, res.out, res.err) == (3, "", f"error: {NOT_LOGGED_IN}\n")


# ---- logout ----


def test_logout_revokes_and_removes_leftovers(quarn, env, platform):
    path = save_login(Path(env["HOME"]), platform.url + "//", make_jwt(exp=FAR), "rt_secret")
    leftovers = [path.parent / "credentials.tmp", path.parent / ".credentials.json.4242.1a2b.0.tmp"]
    for f in leftovers:
        f.write_text("half a login")
    keep = path.parent / "context.json"
    keep.write_text('{"project": "p"}')
    platform.route("POST", "/v1/auth/cli/logout", Reply(500))
    res = quarn("--json", "auth", "logout", extra_env={"QUARN_API_TOKEN": "sk"})
    assert (res.code, res.out) == (0, '{"command":"auth.logout","data":{"logged_out":true},"ok":true}\n')
    [req] = platform.requests_to("POST", "/v1/auth/cli/logout")
    assert req.target == "/v1/auth/cli/logout"
    assert req.body == b'{"refresh_token":"rt_secret"}' and req.header("authorization") is None
    assert not path.exists() and not any(f.exists() for f in leftovers)
    assert keep.exists()


@pytest.mark.parametrize("stored", [None, "empty-refresh", "server-down", "no-scheme"])
def test_logout_without_a_revocable_login(quarn, env, platform, stored):
    if stored == "empty-refresh":
        save_login(Path(env["HOME"]), platform.url, "sk_saved", "")
    elif stored == "server-down":
        save_login(Path(env["HOME"]), "http://127.0.0.1:9", "tok", "rt")
    elif stored == "no-scheme":  # the refresh token must not travel in clear text
        save_login(Path(env["HOME"]), f"localhost:{platform.port}", "tok", "rt")
    res = quarn("auth", "logout")
    assert (res.code, res.out, res.err) == (0, "✓ Logged out.\n", "")
    assert platform.requests == []
    assert not creds_file(env).exists()


# ---- docker ----


@pytest.fixture
def exe(tmp_path):
    """A copy of the binary in a directory of its own, so the helper link lands there."""
    d = tmp_path / "bin"
    d.mkdir()
    target = d / "quarn"
    shutil.copy2(stripped_quarn(), target)
    return target


def docker_config(env):
    return Path(env["HOME"]) / ".docker" / "config.json"


def test_docker_creates_config_and_link(quarn, env, exe):
    res = quarn("--json", "auth", "docker", argv0=str(exe))
    assert res.code == 0, res
    cfg = docker_config(env)
    assert cfg.read_text() == '{\n  "credHelpers": {\n    "registry.quarn.dev": "quarn"\n  }\n}'
    assert stat.S_IMODE(cfg.stat().st_mode) == 0o600
    link = exe.parent / "docker-credential-quarn"
    assert os.readlink(link) == "quarn"
    assert json.loads(res.out) == {"command": "auth.docker", "ok": True, "data": {
        "config": str(cfg), "helper": "quarn", "registry": "registry.quarn.dev", "shim": str(link)}}

    (exe.parent / "docker-credential-quarn").unlink()
    (exe.parent / "docker-credential-quarn").write_text("stale copy")
    res = quarn("auth", "docker", "--registry", "r.example:5000", argv0=str(exe))
    assert res.out == ("✓ Configured docker/podman to use the quarn credential helper for r.example:5000.\n"
                       f"  helper: {link}\n")
    assert os.readlink(link) == "quarn"
    assert json.loads(cfg.read_text())["credHelpers"] == {"r.example:5000": "quarn", "registry.quarn.dev": "quarn"}


def test_docker_keeps_other_settings_mode_and_symlink(quarn, env, exe, tmp_path):
    real = tmp_path / "dotfiles" / "docker.json"
    real.parent.mkdir()
    real.write_text('{"zeta": 1, "auths": {"a.example": {"auth": "dXNlcjpwdw=="}}, '
                    '"credHelpers": {"gcr.io": "gcloud", "r": "old"}}')
    real.chmod(0o640)
    cfg = docker_config(env)
    cfg.parent.mkdir()
    cfg.symlink_to(real)
    res = quarn("auth", "docker", "--registry", "r", argv0=str(exe))
    assert res.code == 0, res
    assert cfg.is_symlink() and os.readlink(cfg) == str(real)
    assert real.read_text() == (
        '{\n  "auths": {\n    "a.example": {\n      "auth": "dXNlcjpwdw=="\n    }\n  },\n'
        '  "credHelpers": {\n    "gcr.io": "gcloud",\n    "r": "quarn"\n  },\n  "zeta": 1\n}')
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert sorted(os.listdir(real.parent)) == ["docker.json"]  # no temporary file left behind


@pytest.mark.parametrize("content", [b'{"auths": ', b"[1, 2]", b'"text"', b"\xff\xfe{}", None])
def test_docker_leaves_a_config_it_cannot_read(quarn, env, exe, content):
    cfg = docker_config(env)
    cfg.parent.mkdir()
    if content is None:
        cfg.mkdir()  # exists but cannot be read as a file
    else:
        cfg.write_bytes(content)
    res = quarn("auth", "docker", argv0=str(exe))
    assert res.code == 1, res
    assert res.err.startswith(f"error: ") and str(cfg) in res.err
    if content is not None:
        assert cfg.read_bytes() == content
    assert not (exe.parent / "docker-credential-quarn").exists()
    assert sorted(os.listdir(cfg.parent)) == ["config.json"]


DEEP = b'{"n":' + b"[" * 100_000 + b"]" * 100_000 + b"}"


@pytest.mark.parametrize(
    "content, reason",
    [
        (DEEP, "is not valid JSON"),
        (b'{"auths":{}}\0{"credsStore":"keep-me"}', "is not valid JSON"),
        (b'{"big": 18446744073709551616}', "(integer 18446744073709551616 is outside the 64-bit range)"),
        (b'{"low": -9223372036854775809}', "(integer -9223372036854775809 is outside the 64-bit range)"),
        (b'{"tiny": 1e-400}', "(number 1e-400 would be written back as 0.0)"),
        (b'{"huge": 1E400}', "(number 1E400 is outside the double range)"),
        (b'{"auths": {"a.example": {}}, "auths": {}}', '(duplicate member "auths")'),
    ],
    ids=["deep", "nul", "u64+1", "i64-1", "underflow", "overflow", "duplicate"],
)
def test_docker_refuses_a_config_it_cannot_keep(quarn, env, exe, content, reason):
    cfg = docker_config(env)
    cfg.parent.mkdir()
    cfg.write_bytes(content)
    res = quarn("auth", "docker", argv0=str(exe))
    assert res.code == 1, res
    assert res.err.startswith(f"error: {cfg} ") and reason in res.err, res
    assert cfg.read_bytes() == content
    assert sorted(os.listdir(cfg.parent)) == ["config.json"]


@pytest.mark.parametrize("where", ["credentials", "docker", "context"])
def test_a_fifo_is_never_waited_on(quarn, env, exe, where):
    home = Path(env["HOME"])
    fifo = {"credentials": home / ".config" / "quarn" / "credentials.json",
            "docker": docker_config(env),
            "context": home / ".config" / "quarn" / "context.json"}[where]
    fifo.parent.mkdir(parents=True)
    os.mkfifo(fifo)
    if where == "credentials":
        res = quarn("auth", "whoami", timeout=10)
        assert (res.code, res.err) == (3, "error: not logged in — run `quarn auth login` or set QUARN_API_TOKEN\n")
    elif where == "docker":
        res = quarn("auth", "docker", argv0=str(exe), timeout=10)
        assert (res.code, res.err) == (1, f"error: cannot read {fifo}: not a regular file\n")
    else:
        res = quarn("projects", "use", "p", timeout=10)
        assert (res.code, res.err) == (1, f"error: cannot write {fifo}: not a regular file\n")
    assert stat.S_ISFIFO(fifo.lstat().st_mode)


def test_docker_link_failure_is_reported_not_fatal(quarn, env, exe):
    blocker = exe.parent / "docker-credential-quarn"
    blocker.mkdir()
    (blocker / "keep").write_text("x")  # a non-empty directory cannot be replaced
    res = quarn("--json", "auth", "docker", argv0=str(exe))
    assert res.code == 0, res
    assert json.loads(res.out)["data"]["shim"] is None
    assert json.loads(docker_config(env).read_text()) == {"credHelpers": {"registry.quarn.dev": "quarn"}}
    res = quarn("auth", "docker", argv0=str(exe))
    assert res.out.startswith("✓ Configured credHelpers for registry.quarn.dev, but could not create the "
                              "docker-credential-quarn shim (")
    assert res.out.endswith(").\n  Create it by hand next to quarn: ln -s quarn docker-credential-quarn\n")


def test_concurrent_docker_runs_keep_every_entry(env, exe):
    cfg = docker_config(env)
    cfg.parent.mkdir()
    cfg.write_text("{}")
    runs = [subprocess.Popen([str(exe), "auth", "docker", "--registry", f"r{i}.example"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for i in range(20)]
    for p in runs:
        assert (p.wait(timeout=60), p.stderr.read()) == (0, b"")
    assert json.loads(cfg.read_text())["credHelpers"] == {f"r{i}.example": "quarn" for i in range(20)}
    assert os.listdir(cfg.parent) == ["config.json"]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to own a file as another user")
def test_docker_run_by_root_keeps_the_owner(quarn, env, exe):
    # As `sudo quarn auth docker` with the user's HOME does.
    cfg = docker_config(env)
    cfg.parent.mkdir()
    cfg.write_text('{"auths": {}}')
    cfg.chmod(0o644)
    os.chown(cfg, 4321, 4322)
    res = quarn("auth", "docker", argv0=str(exe))
    assert res.code == 0, res
    st = cfg.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (4321, 4322, 0o644)
    assert json.loads(cfg.read_text())["credHelpers"] == {"registry.quarn.dev": "quarn"}
