"""How the API layer reads answers: calls whose status is their whole answer, numbers beyond the
double range, the caps on bodies, memory running out, exact reading of the reveal answer, closed
standard descriptors and refused bases."""
import json
import os
import resource
import subprocess
from pathlib import Path

import pytest

from conftest import APPS, QUARN, with_shop
from fake_platform import Reply, make_jwt, problem, save_login

SHOP = APPS + "/app_1"
SECRETS = "/v1/projects/proj/secrets"
SECRET = SECRETS + "/sec_1"
VMS = "/v1/projects/proj/vms"
WEB1 = VMS + "/vm_1"
VOLUME = "/v1/projects/proj/volumes/vol_1"
INSTANCES = "/v1/projects/proj/service-instances"
DOMAINS = SHOP + "/domains"


def with_secret(platform):
    platform.route("GET", SECRETS, *[Reply(200, [{"metadata": {"id": "sec_1"}, "spec": {"name": "app-shop"}}])] * 2)
    platform.route("POST", SECRET + "/reveal", Reply(200, {"data": {"A": "1"}}))


def with_vm(platform):
    platform.route("GET", VMS, Reply(200, [{"metadata": {"id": "vm_1"}, "spec": {"name": "web1"}}]))


def with_vm_create(platform):
    platform.route("GET", "/v1/instance-types", Reply(200, [{"metadata": {"id": "it_1"}, "spec": {"slug": "small"}}]))
    platform.route("GET", "/v1/projects/proj/templates", Reply(200, [
        {"metadata": {"id": "tpl_1"}, "spec": {"name": "debian"}, "status": {"phase": "Ready"}}]))
    platform.route("POST", "/v1/projects/proj/volumes", Reply(200, {"metadata": {"id": "vol_1"}}))
    platform.route("GET", "/v1/projects/proj/networks", Reply(200, [{"metadata": {"id": "n_1"}, "spec": {"name": "paas"}}]))
    platform.route("POST", VMS, Reply(200, {"metadata": {"id": "vm_1"}}))


APP = ["--project", "proj", "-a", "shop"]
# (name, arguments, the routes before the change, the change's method and path, app.toml, the last line)
STATUS_ONLY = [
    ("app destroy", ["app", "destroy", "--yes", *APP], with_shop, ("DELETE", SHOP), None,
     "✓ Destroying shop (teardown is level-triggered)."),
    ("secrets PATCH", ["app", "secrets", "set", "A=2", "--stage", *APP], with_secret, ("PATCH", SECRET), None,
     "✓ Secrets set 1 key(s) (staged — deploy to apply)."),
    ("secrets DELETE", ["app", "secrets", "unset", "A", "--stage", *APP], with_secret, ("DELETE", SECRET), None,
     "✓ Secrets unset 'A' (staged — deploy to apply)."),
    ("secrets POST", ["app", "secrets", "set", "A=2", "--stage", *APP],
     lambda p: p.route("GET", SECRETS, Reply(200, []), Reply(200, [])), ("POST", SECRETS), None,
     "✓ Secrets set 1 key(s) (staged — deploy to apply)."),
    ("redeploy POST", ["app", "secrets", "set", "A=2", *APP],
     lambda p: (with_secret(p), p.route("PATCH", SECRET, Reply(200, {}))), ("POST", APPS),
     'app = "shop"\nproject = "proj"\n[deploy]\nimage = "img:1"\n', "✓ Secrets set 1 key(s); redeploying."),
    ("vm start", ["vm", "start", "web1", "--detach", "--project", "proj"], with_vm, ("PATCH", WEB1), None,
     "✓ web1: desired state Running."),
    ("vm stop", ["vm", "stop", "web1", "--detach", "--project", "proj"], with_vm, ("PATCH", WEB1), None,
     "✓ web1: desired state Stopped."),
    ("vm create attach", ["vm", "create", "web1", "--type", "small", "--image", "debian", "--detach", "--project",
                          "proj"], with_vm_create, ("PATCH", VOLUME), None, "✓ Created web1 (starting)."),
    ("vm destroy", ["vm", "destroy", "web1", "--yes", "--project", "proj"], with_vm, ("DELETE", WEB1), None,
     "✓ Terminated web1 (the row lingers as a tombstone until retention GC)."),
    ("db destroy", ["db", "destroy", "pg1", "--yes", "--project", "proj"],
     lambda p: p.route("GET", INSTANCES, Reply(200, [{"metadata": {"id": "db_1"}, "spec": {"name": "pg1"}}])),
     ("DELETE", INSTANCES + "/db_1"), None, "✓ Destroyed pg1."),
    ("domains remove", ["app", "domains", "remove", "shop.example", *APP],
     lambda p: (with_shop(p), p.route("GET", DOMAINS, Reply(200, [{"id": "d1", "hostname": "shop.example"}]))),
     ("DELETE", DOMAINS + "/d1"), None, "✓ Removed shop.example."),
    ("doctor api", ["app", "doctor"], lambda p: None, ("GET", "/v1/openapi.json"), None, None),
]
BODIES = [
    ("text", Reply(200, "OK", headers=[("Content-Type", "text/plain")])),
    ("html", Reply(201, "<html><body>done</body></html>")),
    ("too deep", Reply(200, "[" * 600 + "]" * 600)),
    ("cut short", Reply(200, '{"spec":', truncate=1000)),
    ("over the cap", Reply(200, "{", truncate=100 << 20)),
]


@pytest.mark.parametrize("body", [b[1] for b in BODIES], ids=[b[0] for b in BODIES])
@pytest.mark.parametrize("name, args, before, change, app_toml, last", STATUS_ONLY, ids=[c[0] for c in STATUS_ONLY])
def test_a_change_answered_2xx_is_done_whatever_the_body(quarn, platform, sa, workdir, name, args, before, change,
                                                         app_toml, last, body):
    if app_toml:
        (workdir / "app.toml").write_text(app_toml)
    before(platform)
    platform.route(*change, body)
    r = quarn(*args, extra_env=sa)
    assert r.code == 0 and r.err == "", r
    assert r.out.splitlines()[-1] == (last or f"✓ api: {platform.url}"), r
    assert len(platform.requests_to(*change)) == 1


def test_a_failure_status_of_a_status_only_call_still_fails(quarn, platform, sa):
    with_shop(platform)
    platform.route("DELETE", SHOP, problem(409, "app is deploying"))
    r = quarn("app", "destroy", "--yes", *APP, extra_env=sa)
    assert (r.code, r.err) == (5, "error: app is deploying\n")


def test_a_number_beyond_the_double_range_is_one_absent_member(quarn, platform, sa):
    with_shop(platform, 4)
    platform.route("GET", SHOP, *[Reply(200, '{"status":{"phase":"Running","currentVersion":1e400,"x":[-2E+999]}}')] * 2)
    r = quarn("app", "status", *APP, extra_env=sa)
    assert r.code == 0, r
    assert r.out.splitlines()[:3] == ["app:      shop", "phase:    Running", "version:  v0"]
    r = quarn("--json", "app", "status", *APP, extra_env=sa)
    assert json.loads(r.out)["data"]["status"] == {"phase": "Running", "currentVersion": None, "x": [None]}
    # A failure's problem document too; an invalid number stays invalid.
    platform.route("GET", SHOP, Reply(404, '{"detail":"gone","n":1e400}'))
    r = quarn("app", "status", *APP, extra_env=sa)
    assert (r.code, r.err) == (4, "error: gone\n")
    platform.route("GET", SHOP, Reply(200, '{"v":01e400}'))
    r = quarn("app", "status", *APP, extra_env=sa)
    assert r.code == 1 and r.err.startswith("error: bad response: "), r


def stream_forever(req, handler):
    """A 200 whose chunked body never ends (until the client goes)."""
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    chunk = b" " * 65536
    try:
        for _ in range(1 << 16):  # 4 GiB at most
            handler.wfile.write(b"10000\r\n" + chunk + b"\r\n")
    except OSError:
        pass
    handler.close_connection = True


@pytest.mark.parametrize("reply, code, message", [
    (Reply(200, "[", truncate=100 << 20), 8, "request failed: the response is larger than 67108864 bytes"),
    (stream_forever, 8, "request failed: the response is larger than 67108864 bytes"),
    (Reply(500, "<html>", truncate=100 << 20), 1, "HTTP 500 Internal Server Error"),
])
def test_api_answers_are_read_under_a_cap(quarn, platform, sa, reply, code, message):
    platform.route("GET", "/v1/orgs", reply)
    r = quarn("projects", "list", extra_env=sa)
    assert (r.code, r.out, r.err) == (code, "", f"error: {message}\n")


def test_the_token_answer_is_read_under_a_cap(quarn, platform, env):
    save_login(Path(env["HOME"]), platform.url, make_jwt(exp=1))
    platform.route("POST", "/v1/auth/cli/refresh", stream_forever)
    r = quarn("projects", "list")
    assert (r.code, r.err) == (3, "error: refresh request failed: the response is larger than 1048576 bytes\n")


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="the sanitizer reserves more address space than the limit")
@pytest.mark.parametrize("json_mode", [False, True])
def test_memory_running_out_is_a_failure_not_an_abort(platform, sa, env, workdir, json_mode):
    # 50 MB of small numbers fit under the cap, but their tree does not fit under the limit.
    platform.route("GET", "/v1/orgs", Reply(200, "[" + "0," * (25 << 20) + "0]"))

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))

    proc = subprocess.run([str(QUARN), *(["--json"] if json_mode else []), "projects", "list"],
                          env={**env, **sa}, cwd=workdir, capture_output=True, preexec_fn=limit, timeout=60)
    assert proc.returncode == 1, proc
    if json_mode:
        assert json.loads(proc.stderr) == {"command": "projects.list", "ok": False,
                                           "error": {"code": "failure", "message": "out of memory"}}
    else:
        assert proc.stderr == b"error: out of memory\n"


def test_a_reveal_answer_that_is_not_utf8_writes_nothing(quarn, platform, sa):
    platform.route("GET", SECRETS, Reply(200, [{"metadata": {"id": "sec_1"}, "spec": {"name": "app-shop"}}]))
    platform.route("POST", SECRET + "/reveal", Reply(200, b'{"data":{"A":"caf\xe9","B":"x"}}'))
    r = quarn("app", "secrets", "set", "C=1", *APP, extra_env=sa)
    assert (r.code, r.err) == (1, "error: the reveal answer for secret 'app-shop' is not an object of string "
                                  "values; nothing was changed\n")
    assert [q.method for q in platform.requests] == ["GET", "POST"]


def run_with_closed(fd, args, env, cwd, input=None):
    return subprocess.run([str(QUARN), *args], env=env, cwd=cwd, preexec_fn=lambda: os.close(fd),
                          stdin=None if fd == 0 else subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL if fd == 1 else subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)


def test_a_closed_stdout_fails_the_write(platform, sa, env, workdir):
    platform.route("GET", "/v1/orgs", Reply(200, [{"metadata": {"id": "org_1"}}]))
    platform.route("GET", "/v1/orgs/org_1/projects", Reply(200, [{"metadata": {"id": "p"}, "spec": {"name": "P"}}]))
    proc = run_with_closed(1, ["projects", "list"], {**env, **sa}, workdir)
    assert proc.returncode != 0
    assert proc.stderr == b"failed printing to stdout: Bad file descriptor\n"


def test_a_closed_stdin_is_no_confirmation(platform, sa, env, workdir):
    with_vm(platform)
    proc = run_with_closed(0, ["vm", "destroy", "web1", "--project", "proj"], {**env, **sa}, workdir)
    assert proc.returncode == 1, proc
    assert proc.stdout == b"Terminate vm 'web1'? This frees its vNICs and boot volume. [y/N]: "
    assert platform.requests_to("DELETE", WEB1) == []


@pytest.mark.parametrize("suffix", ["/ v1", "/v1\t", "/\x7f", "/\u0085"])
def test_a_base_with_spaces_or_controls_is_refused(quarn, platform, suffix):
    r = quarn("projects", "list", extra_env={"QUARN_API_TOKEN": "sk", "QUARN_API": platform.url + suffix})
    assert r.code == 8, r
    assert r.err.startswith("error: request failed: API base ") and r.err.endswith(
        " refused: it must not hold spaces or control characters\n"), r
    assert platform.requests == []
