"""The app group's everyday commands against the fake platform, and `app sizes` offline."""
import json
import os

import pytest

from conftest import APPS, with_shop, write_app_toml
from fake_platform import Reply, problem


def test_sizes_human_and_json_without_login(quarn):
    r = quarn("app", "sizes")
    assert r.code == 0, r
    assert r.out == (
        'App sizes\n'
        ' SIZE         VCPU    MEMORY\n'
        ' nano-1       100m     128Mi\n'
        ' small-1      250m     256Mi\n'
        ' small-2      500m     512Mi\n'
        ' medium-1    1000m    1024Mi\n'
        ' medium-2    2000m    2048Mi\n'
        ' large-1     4000m    4096Mi\n'
        '\n'
    )
    r = quarn("--json", "app", "sizes")
    assert r.code == 0 and r.err == ""
    env = json.loads(r.out)
    assert env["command"] == "app.sizes" and env["ok"] is True
    assert env["data"][0] == {"cpuMillis": 100, "memoryMb": 128, "name": "nano-1"}
    assert [s["name"] for s in env["data"]] == ["nano-1", "small-1", "small-2", "medium-1", "medium-2", "large-1"]

SHOP = APPS + "/app_1"


def run_app(quarn, sa, *args, json_mode=False, input=b""):
    pre = ["--json"] if json_mode else []
    return quarn(*pre, "app", *args, "--project", "proj", *(["-a", "shop"] if args[0] not in ("list",) else []),
                 extra_env=sa, input=input)


def test_list_heading_rows_and_bare_group(quarn, platform, sa, workdir):
    (workdir / "app.toml").write_text("this is not toml")  # ignored: --project names the project
    platform.route("GET", APPS, *[Reply(200, [
        {"metadata": {"id": "app_1"}, "spec": {"name": "shop"}, "status": {"phase": "Running", "url": "https://s"}},
        {"metadata": {"id": "app_2"}, "spec": {"name": 5}},
    ])] * 2)
    platform.route("GET", "/v1/projects/proj", Reply(200, {"spec": {"name": "Shop", "org": "org_acme"}}))
    platform.route("GET", "/v1/orgs/org_acme", Reply(200, {"spec": {"name": "Acme"}}))
    r = quarn("app", "list", "--project", "proj", extra_env=sa)
    assert r.code == 0, r
    assert r.out == (
        "Apps in Acme / Shop (proj)\n"
        " NAME    PHASE      URL\n"
        " shop    Running    https://s\n"
        " ?       ?\n"
        "\n"
    )
    r = quarn("--json", "app", "--project", "proj", extra_env=sa)
    env = json.loads(r.out)
    assert env["command"] == "app.list" and env["data"][1] == {"metadata": {"id": "app_2"}, "spec": {"name": 5}}


@pytest.mark.parametrize("answer", [[], {"items": []}])
def test_list_empty_or_not_an_array(quarn, platform, sa, answer):
    platform.route("GET", APPS, Reply(200, answer))
    platform.route("GET", "/v1/projects/proj", problem(404))
    r = quarn("app", "list", "--project", "proj", extra_env=sa)
    assert r.code == 0, r
    assert r.out == "Apps in proj\nNo apps in this project. Try `quarn app init`.\n"


def test_status_full_and_bare(quarn, platform, sa):
    with_shop(platform, 2)
    platform.route("GET", SHOP, Reply(200, {
        "spec": {"replicas": 3},
        "status": {"phase": "Running", "currentVersion": 7, "replicasReady": 2, "url": "https://s", "message": ""}}),
        Reply(200, {"spec": {"replicas": 1.5}, "status": {"currentVersion": 18446744073709551615}}))
    r = run_app(quarn, sa, "status")
    assert r.code == 0, r
    assert r.out == ("app:      shop\nphase:    Running\nversion:  v7\nreplicas: 2/3\n"
                     "url:      https://s\nmessage:  \n")
    r = run_app(quarn, sa, "status")
    assert r.out == "app:      shop\nphase:    ?\nversion:  v0\nreplicas: 0/0\n"
    assert [q.target for q in platform.requests] == [APPS, SHOP, APPS, SHOP]


def test_open_needs_a_url_and_json_never_opens(quarn, platform, sa, tmp_path):
    with_shop(platform, 2)
    platform.route("GET", SHOP, Reply(200, {"status": {"url": 5}}), Reply(200, {"status": {"url": "https://s"}}))
    r = run_app(quarn, sa, "open", json_mode=True)
    assert r.code == 4 and json.loads(r.err)["error"]["message"] == "the app has no URL yet"
    r = run_app(quarn, sa, "open", json_mode=True)
    assert r.code == 0 and json.loads(r.out)["data"] == {"url": "https://s"}


@pytest.mark.parametrize("opts, spec", [
    (["--replicas", "0"], {"replicas": 0}),
    (["--replicas=-2", "--size", "small-2"], {"replicas": -2, "size": "small-2", "cpuMillis": 500, "memoryMb": 512}),
    (["--size", "Huge"], {"size": "Huge"}),
])
def test_scale_bodies(quarn, platform, sa, opts, spec):
    with_shop(platform)
    platform.route("PATCH", SHOP, Reply(200, {"ok": 1}))
    r = run_app(quarn, sa, "scale", *opts)
    assert r.code == 0, r
    assert r.out == "✓ Scaled shop.\n"
    assert json.loads(platform.requests[-1].body) == {"spec": spec}


def test_scale_without_options_fails_first(quarn):
    r = quarn("app", "scale")
    assert r.code == 2 and r.err == "error: nothing to scale — pass --replicas and/or --size\n"


@pytest.mark.parametrize("args, spec", [
    (["--", "--", "rake", "--", "x"], {"command": ["rake", "--", "x"]}),
    ([], {"command": []}),
    (["--image", "img:2", "--", "ls"], {"image": "img:2", "command": ["ls"]}),
])
def test_run_bodies(quarn, platform, sa, args, spec):
    with_shop(platform)
    platform.route("POST", SHOP + "/runs", Reply(200, {"name": "run-1"}))
    # the trailing command takes every later word, so the app and project come first
    r = quarn("app", "run", "--project", "proj", "-a", "shop", *args, extra_env=sa)
    assert r.code == 0, r
    assert r.out == "✓ Started run run-1 for shop.\n"
    assert json.loads(platform.requests[-1].body) == {"spec": spec}


def test_runs_and_releases_tables(quarn, platform, sa):
    with_shop(platform, 2)
    platform.route("GET", SHOP + "/runs", Reply(200, [{"name": "r1", "status": "Succeeded"}, 7]))
    platform.route("GET", SHOP + "/deployments", Reply(200, [
        {"version": 2, "outcome": "Succeeded", "image": "img:2", "createdBy": "ann"}, "x"]))
    r = run_app(quarn, sa, "runs")
    assert r.out == "One-off runs for shop\n NAME    STATUS\n r1      Succeeded\n         ?\n\n", r
    r = run_app(quarn, sa, "releases")
    assert r.out == ("Releases for shop\n VERSION    OUTCOME      IMAGE    BY\n"
                     " v2         Succeeded    img:2    ann\n v0         ?\n\n"), r


def test_rollback_with_and_without_to(quarn, platform, sa):
    with_shop(platform, 2)
    platform.route("POST", SHOP + "/rollback", *[Reply(200, {"status": {"currentVersion": 3}})] * 2)
    r = run_app(quarn, sa, "rollback")
    assert r.code == 0 and r.out == "✓ Rolled back shop to v3.\n", r
    assert json.loads(platform.requests[-1].body) == {"spec": {"toVersion": None}}
    run_app(quarn, sa, "rollback", "--to", "3")
    assert json.loads(platform.requests[-1].body) == {"spec": {"toVersion": 3}}


@pytest.mark.parametrize("answer, goes_on", [
    (b"y\n", True), (b"Y\n", True), (b"yEs\n", True), (b"  yes  \n", True),
    (b"ye\n", False), (b"yess\n", False), (b"n\n", False), (b"\n", False), (b"", False),
])
def test_destroy_confirmation(quarn, platform, sa, answer, goes_on):
    question = "Destroy app 'shop'? This deletes its pods, ingress, and domains. [y/N]: "
    if goes_on:
        with_shop(platform)
        platform.route("DELETE", SHOP, Reply(204))
    r = run_app(quarn, sa, "destroy", input=answer)
    if goes_on:
        assert r.code == 0, r
        assert r.out == question + "✓ Destroying shop (teardown is level-triggered).\n"
    else:
        assert r.code == 2 and r.out == question and r.err == "error: aborted\n"
        assert platform.requests == []


def test_destroy_json_needs_yes(quarn, platform, sa):
    r = run_app(quarn, sa, "destroy", json_mode=True)
    assert r.code == 2 and "refusing to destroy without --yes in --json mode" in r.err
    assert platform.requests == []
    with_shop(platform)
    platform.route("DELETE", SHOP, Reply(200, {}))
    r = run_app(quarn, sa, "destroy", "--yes", json_mode=True)
    assert r.code == 0 and json.loads(r.out)["data"] == {"app": "shop", "destroying": True}


# ---- init, deploy, launch ----

def test_init_writes_a_first_app_toml(quarn, workdir):
    r = quarn("app", "init", "--image", "img:1")
    assert r.code == 0, r
    assert r.out == "✓ Wrote app.toml for app 'work'.\n"
    text = (workdir / "app.toml").read_text()
    assert 'app = "work"' in text and 'image = "img:1"' in text and "port = 8080" in text and "replicas = 1" in text
    r = quarn("--json", "app", "init")
    assert r.code == 5 and "app.toml already exists (edit it, or delete it to re-init)" in r.err


def test_init_other_kind_has_no_port_and_refuses_links_and_dirs(quarn, workdir, tmp_path):
    r = quarn("--json", "app", "init", "--name", "jobs", "--kind", "worker", "--port", "9000")
    assert json.loads(r.out)["data"] == {"app": "jobs", "file": "app.toml", "kind": "worker"}
    assert "port" not in (workdir / "app.toml").read_text()
    for make in (lambda p: p.mkdir(), lambda p: p.symlink_to(tmp_path / "nowhere")):
        d = tmp_path / f"d{make.__hash__()}"
        d.mkdir()
        make(d / "app.toml")
        r = quarn("app", "init", cwd=d)
        assert r.code == 5, r
    assert not (tmp_path / "nowhere").exists()


def test_init_names_an_invalid_utf8_directory_with_replacement(quarn, tmp_path):
    d = tmp_path / os.fsdecode(b"site\xff")
    d.mkdir()
    r = quarn("--json", "app", "init", cwd=d)
    assert json.loads(r.out)["data"]["app"] == "site\ufffd"


def script_deploy(platform, answer=None):
    platform.route("POST", APPS, Reply(200, answer or {"metadata": {"id": "app_1"}, "status": {"currentVersion": 4}}))


def test_deploy_needs_app_toml(quarn, sa):
    r = quarn("app", "deploy", "-a", "shop", extra_env=sa)
    assert r.code == 4 and r.err == "error: no app.toml in the current directory (run `quarn app init`)\n"


def test_deploy_detached(quarn, platform, sa, workdir):
    write_app_toml(workdir)
    script_deploy(platform)
    r = quarn("app", "deploy", "--detach", extra_env=sa)
    assert r.code == 0 and r.out == "→ deploying shop v4 …\n", r
    script_deploy(platform)
    r = quarn("--json", "app", "deploy", "--detach", "--image", "img:2", extra_env=sa)
    lines = [json.loads(line) for line in r.out.splitlines()]
    assert lines == [
        {"data": {"app": "shop", "phase": "deploying", "version": 4}, "event": "app.deploy"},
        {"command": "app.deploy", "data": {"app": "shop", "detached": True, "id": "app_1", "version": 4}, "ok": True},
    ]
    assert json.loads(platform.requests[-1].body)["spec"]["image"] == "img:2"
    assert all(q.method == "POST" for q in platform.requests)


def test_deploy_waits_until_running(quarn, platform, sa, workdir):
    write_app_toml(workdir)
    script_deploy(platform)
    platform.route("GET", SHOP, Reply(200, {"status": {"phase": "Pending", "message": "pulling image"}}),
                   Reply(200, {"status": {"phase": "Running", "replicasReady": 1}}))
    r = quarn("app", "deploy", extra_env=sa)
    assert r.code == 0, r
    assert r.out == ("→ deploying shop v4 …\n  Pending (0 ready) — pulling image\n  Running (1 ready)\n"
                     "✓ shop is Running.\n")


@pytest.mark.parametrize("status, code, message", [
    ({"phase": "Failed", "message": "crash loop"}, 6, "crash loop"),
    ({"phase": "Failed"}, 6, "deploy failed"),
    ({"phase": "Pending"}, 7, "app did not converge (last phase: Pending)"),
])
def test_deploy_failure_kinds(quarn, platform, sa, workdir, status, code, message):
    write_app_toml(workdir)
    script_deploy(platform)
    platform.route("GET", SHOP, Reply(200, {"status": status}), repeat=True)
    r = quarn("--json", "app", "deploy", "--timeout", "0", extra_env=sa)
    assert r.code == code, r
    assert json.loads(r.err)["error"]["message"] == message
    assert json.loads(r.out.splitlines()[0])["data"]["phase"] == "deploying"


def test_deploy_answer_without_id(quarn, platform, sa, workdir):
    write_app_toml(workdir)
    script_deploy(platform, {"status": {}})
    r = quarn("app", "deploy", extra_env=sa)
    assert r.code == 1 and r.err == "error: deploy response missing id\n"


def test_launch_prints_two_envelopes_and_keeps_the_file(quarn, platform, sa, workdir):
    r = quarn("--json", "app", "launch", "--name", "shop", "--kind", "worker", "--project", "proj", extra_env=sa)
    assert r.code == 2, r
    assert json.loads(r.out) == {"command": "app.launch", "ok": True,
                                 "data": {"app": "shop", "file": "app.toml", "kind": "worker"}}
    assert "no image" in json.loads(r.err)["error"]["message"]
    assert (workdir / "app.toml").exists()
    (workdir / "app.toml").unlink()
    script_deploy(platform)
    r = quarn("--json", "app", "launch", "--name", "shop", "--image", "img:1", "--detach", "--project", "proj",
              extra_env=sa)
    assert r.code == 0, r
    names = [json.loads(line).get("command") or json.loads(line)["event"] for line in r.out.splitlines()]
    assert names == ["app.launch"] * 3
    r = quarn("app", "launch", extra_env=sa)
    assert r.code == 5


# ---- events, doctor, validate, diff ----

def test_events_once_in_both_modes(quarn, platform, sa):
    with_shop(platform, 2)
    events = [{"at": 5, "kind": "Scheduled", "message": "placed", "extra": [1]},
              {"at": 5, "kind": "Scheduled", "message": "again"}, {"at": 6, "kind": "Pulled", "message": "img"}]
    platform.route("GET", SHOP + "/events", Reply(200, events), Reply(200, {"x": 1}))
    r = run_app(quarn, sa, "events", json_mode=True)
    assert r.code == 0, r
    lines = [json.loads(line) for line in r.out.splitlines()]
    assert lines == [events[0], events[2], {"command": "app.events", "data": {"app": "shop", "count": 2}, "ok": True}]
    r = run_app(quarn, sa, "events")
    assert (r.code, r.out) == (0, "")


def test_events_follow_ends_when_a_poll_fails(quarn, platform, sa):
    with_shop(platform)
    platform.route("GET", SHOP + "/events", Reply(200, [{"at": 1, "kind": "A", "message": "one"}]),
                   Reply(200, [{"at": 1, "kind": "A", "message": "one"}, {"at": 2, "kind": "B", "message": "two"}]),
                   problem(500, "gone"))
    r = run_app(quarn, sa, "events", "--follow")
    assert r.code == 1, r
    assert r.out == "A  one\nB  two\n" and r.err == "error: gone\n"


def test_doctor_rows(quarn, platform, sa, workdir):
    r = quarn("--json", "app", "doctor")
    assert r.code == 0, r
    data = json.loads(r.out)["data"]
    assert data["ok"] is False and [c["check"] for c in data["checks"]] == ["auth"]
    assert "not logged in" in data["checks"][0]["detail"]

    platform.route("GET", "/v1/openapi.json", *[Reply(200, {})] * 4)
    r = quarn("app", "doctor", extra_env=sa)
    assert r.out == f"✓ auth: credentials resolved\n✓ api: {platform.url}\n", r

    (workdir / "app.toml").write_text('app = "shop"\nproject = "proj"\n')
    with_shop(platform, 3)
    platform.route("GET", SHOP, Reply(200, {"status": {"phase": "Failed", "url": "https://user@localhost:8443/x"}}),
                   Reply(200, {"status": {"url": "https:///nohost"}}), Reply(200, {"status": {"url": "http://x"}}))
    r = quarn("app", "doctor", "-a", "ignored", extra_env=sa)
    assert r.out.splitlines()[2:] == ["✓ app: shop is Failed", "✓ dns: localhost resolves"], r
    r = quarn("--json", "app", "doctor", extra_env=sa)
    data = json.loads(r.out)["data"]
    assert data["ok"] is False
    assert data["checks"][3] == {"check": "dns", "ok": False, "detail": " is not a valid host name"}
    r = quarn("app", "doctor", extra_env=sa)
    assert r.out.splitlines()[2:] == ["✓ app: shop is ?"]


@pytest.mark.parametrize("url, ok, detail", [
    # "\\" ends the authority as "/" does: what precedes the "@" is the host a browser opens.
    ("https://no-such-host.invalid\\@localhost/", False, "no-such-host.invalid does NOT resolve (cert cannot issue)"),
    ("https://LOCALHOST\\x", True, "localhost resolves"),
    # A NUL would cut the name short for the resolver: no host at all.
    ("https://localhost\u0000.no-such-host.invalid/", False,
     "localhost\u0000.no-such-host.invalid is not a valid host name"),
    ("https://localhost%00.no-such-host.invalid/", False, "localhost%00.no-such-host.invalid is not a valid host name"),
])
def test_doctor_dns_checks_the_host_a_browser_opens(quarn, platform, sa, workdir, url, ok, detail):
    (workdir / "app.toml").write_text('app = "shop"\nproject = "proj"\n')
    platform.route("GET", "/v1/openapi.json", Reply(200, {}))
    with_shop(platform)
    platform.route("GET", SHOP, Reply(200, {"status": {"phase": "Running", "url": url}}))
    r = quarn("--json", "app", "doctor", extra_env=sa)
    assert json.loads(r.out)["data"]["checks"][3] == {"check": "dns", "ok": ok, "detail": detail}, r


def test_an_app_listed_without_an_id_is_never_acted_on(quarn, platform, sa):
    for row in ({"metadata": {"id": ""}, "spec": {"name": "shop"}}, {"metadata": {"id": 7}, "spec": {"name": "shop"}}):
        platform.route("GET", APPS, Reply(200, [row, {"metadata": {"id": "app_1"}, "spec": {"name": "shop"}}]))
        r = run_app(quarn, sa, "destroy", "--yes")
        assert (r.code, r.err) == (1, "error: the platform's answer for app 'shop' has no id\n"), r
    assert [q.method for q in platform.requests] == ["GET", "GET"]


@pytest.mark.parametrize("text, problems", [
    ('app = "shop"\n', ["[deploy].image is required (or pass --image at deploy)", "[http].port is required for a web app"]),
    ('app = " "\nkind = "cron"\n[deploy]\nimage = "i"\n[cron]\nschedule = "  "\n',
     ["`app` is required", "[cron].schedule is required for a cron app"]),
    ('app = "s"\nkind = "static"\n', ["[deploy].image is required (or pass --image at deploy)"]),
    ('app = "s"\n[deploy]\nimage = "i"\n[http]\nport = 80\n', []),
])
def test_validate(quarn, text, problems, workdir):
    (workdir / "app.toml").write_text(text)
    r = quarn("app", "validate", "--project", "p")
    if not problems:
        assert (r.code, r.out) == (0, "✓ app.toml is valid.\n")
    else:
        assert r.code == 2
        assert r.out == "".join(f"✗ {p}\n" for p in problems)
        assert r.err == "error: " + "; ".join(problems) + "\n"
    r = quarn("--json", "app", "validate")
    assert r.code == 2 and r.out == "" and "no project" in r.err


def test_diff(quarn, platform, sa, workdir):
    (workdir / "app.toml").write_text('app = "shop"\nproject = "proj"\n[deploy]\nimage = "img:2"\n[scale]\nreplicas = 3\n')
    with_shop(platform, 4)
    platform.route("GET", SHOP, Reply(200, {"spec": {"image": "img:1", "replicas": 1}}),
                   Reply(200, {"spec": {"image": "img:2", "replicas": 3}}))
    r = quarn("app", "diff", extra_env=sa)
    assert (r.code, r.out) == (0, '~ image: local="img:2" server="img:1"\n~ replicas: local=3 server=1\n'), r
    r = quarn("--json", "app", "diff", extra_env=sa)
    assert json.loads(r.out)["data"] == {"diff": [], "inSync": True}
    (workdir / "app.toml").write_text('app = "shop"\nproject = "proj"\n')
    platform.route("GET", SHOP, Reply(200, {"spec": {"replicas": 1, "image": "x"}}), Reply(200, {"spec": {}}))
    r = quarn("app", "diff", extra_env=sa)
    assert r.out == "✓ app.toml matches the server's desired state.\n"
    r = quarn("--json", "app", "diff", extra_env=sa)
    assert json.loads(r.out)["data"]["diff"] == [{"field": "replicas", "local": 1, "server": 0}]
