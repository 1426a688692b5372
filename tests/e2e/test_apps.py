"""The app group's everyday commands against the fake platform, and `app sizes` offline."""
import json

import pytest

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

APPS = "/v1/projects/proj/apps"
SHOP = APPS + "/app_1"


@pytest.fixture
def sa(platform):
    return {"QUARN_API_TOKEN": "sk_test", "QUARN_API": platform.url}


def with_shop(platform):
    platform.route("GET", APPS, Reply(200, [{"metadata": {"id": "app_1"}, "spec": {"name": "shop"}}]))


def run_app(quarn, sa, *args, json_mode=False, input=b""):
    pre = ["--json"] if json_mode else []
    return quarn(*pre, "app", *args, "--project", "proj", *(["-a", "shop"] if args[0] not in ("list",) else []),
                 extra_env=sa, input=input)


def test_list_heading_rows_and_bare_group(quarn, platform, sa, workdir):
    (workdir / "app.toml").write_text("this is not toml")  # ignored: --project names the project
    platform.route("GET", APPS, Reply(200, [
        {"metadata": {"id": "app_1"}, "spec": {"name": "shop"}, "status": {"phase": "Running", "url": "https://s"}},
        {"metadata": {"id": "app_2"}, "spec": {"name": 5}},
    ]))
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
    with_shop(platform)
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
    with_shop(platform)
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
    with_shop(platform)
    platform.route("GET", SHOP + "/runs", Reply(200, [{"name": "r1", "status": "Succeeded"}, 7]))
    platform.route("GET", SHOP + "/deployments", Reply(200, [
        {"version": 2, "outcome": "Succeeded", "image": "img:2", "createdBy": "ann"}, "x"]))
    r = run_app(quarn, sa, "runs")
    assert r.out == "One-off runs for shop\n NAME    STATUS\n r1      Succeeded\n         ?\n\n", r
    r = run_app(quarn, sa, "releases")
    assert r.out == ("Releases for shop\n VERSION    OUTCOME      IMAGE    BY\n"
                     " v2         Succeeded    img:2    ann\n v0         ?\n\n"), r


def test_rollback_with_and_without_to(quarn, platform, sa):
    with_shop(platform)
    platform.route("POST", SHOP + "/rollback", Reply(200, {"status": {"currentVersion": 3}}))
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
