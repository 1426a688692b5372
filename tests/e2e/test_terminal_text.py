"""Text from the server, files or the user cannot drive the terminal in human mode:
control characters are shown as escapes and one value stays on one line; --json is unchanged."""
import json
from pathlib import Path

import pytest

from conftest import APPS, with_shop
from fake_platform import Reply, make_jwt, problem, save_login

EVIL = "Ev\x1b]0;owned\x07il\r\nerror:\tforged\x9b2J"
SHOWN = "Ev\\x1b]0;owned\\x07il\\r\\nerror:\tforged\\u009b2J"  # a tab stays a tab


def raw_controls(text):
    return [c for c in text if (ord(c) < 0x20 and c not in "\n\t") or 0x7F <= ord(c) <= 0x9F]


def test_projects_list_escapes_server_names(quarn, platform, sa):
    platform.route("GET", "/v1/orgs", *[Reply(200, [{"metadata": {"id": "o1"}, "spec": {"name": EVIL}}])] * 2)
    platform.route("GET", "/v1/orgs/o1/projects",
                   *[Reply(200, [{"metadata": {"id": "p\tq"}, "spec": {"name": EVIL}}])] * 2)
    res = quarn("projects", "list", extra_env=sa)
    assert res.code == 0, res
    assert raw_controls(res.out) == []
    assert res.out == f"Projects\n{SHOWN}\n SLUG    NAME\n p\tq     {SHOWN}\n\n\n"

    res = quarn("--json", "projects", "list", extra_env=sa)
    assert json.loads(res.out)["data"] == [{"name": EVIL, "org": "o1", "orgName": EVIL, "slug": "p\tq"}]
    assert [r.target for r in platform.requests] == ["/v1/orgs", "/v1/orgs/o1/projects"] * 2


def test_problem_detail_is_one_error_line(quarn, platform, sa):
    platform.route("GET", "/v1/orgs", problem(404, detail=EVIL), problem(404, detail=EVIL))
    res = quarn("projects", extra_env=sa)
    assert (res.code, res.out, res.err) == (4, "", f"error: {SHOWN}\n")

    res = quarn("--json", "projects", extra_env=sa)
    assert res.code == 4
    assert json.loads(res.err)["error"] == {"code": "not_found", "message": EVIL}
    assert [r.target for r in platform.requests] == ["/v1/orgs"] * 2


def test_whoami_escapes_the_label_and_the_stored_account(quarn, env, platform):
    save_login(Path(env["HOME"]), platform.url, make_jwt(exp=4_000_000_000), account="acct\x1b[2J")
    platform.route("GET", "/v1/me", Reply(200, {"displayName": EVIL}))
    res = quarn("auth", "whoami")
    assert res.code == 0, res
    assert res.out.splitlines()[0] == f"Account:  {SHOWN}  (acct\\x1b[2J)"
    assert raw_controls(res.out) == []
    assert [r.target for r in platform.requests] == ["/v1/me"]


def test_user_text_in_messages(quarn):
    res = quarn("projects", "use", "demo\x1b[2J\n")
    assert res.code == 0, res
    assert res.out == "✓ Default project set to demo\\x1b[2J\\n.\n"

    res = quarn("app\x1b]0;x\x07")
    assert res.code == 2
    assert "unrecognized subcommand 'app\\x1b]0;x\\x07'" in res.err
    assert raw_controls(res.err) == []


# ---- the app group ----

SHOP = APPS + "/app_1"


def test_app_events_escape_server_text(quarn, platform, sa):
    with_shop(platform, 2)
    events = [{"at": 1, "kind": EVIL, "message": EVIL}]
    platform.route("GET", SHOP + "/events", Reply(200, events), Reply(200, events))
    res = quarn("app", "events", "--project", "proj", "-a", "shop", extra_env=sa)
    assert res.code == 0, res
    assert res.out == f"{SHOWN}  {SHOWN}\n"
    res = quarn("--json", "app", "events", "--project", "proj", "-a", "shop", extra_env=sa)
    assert json.loads(res.out.splitlines()[0]) == events[0]


# Each case: the routes beyond the app lookup, the command, and the lines it prints.
ONE_LINE_CASES = [
    ("status", [("GET", SHOP, {"status": {"phase": EVIL, "url": EVIL, "message": EVIL}})], ["status"],
     ["app:      shop", f"phase:    {SHOWN}", "version:  v0", "replicas: 0/0", f"url:      {SHOWN}",
      f"message:  {SHOWN}"]),
    ("run", [("POST", SHOP + "/runs", {"name": EVIL})], ["run"], [f"✓ Started run {SHOWN} for shop."]),
    ("domains check", [("GET", SHOP + "/domains", [{"hostname": "h", "dnsState": EVIL}])],
     ["domains", "check", "h"], [f"h: dns={SHOWN} cert=none"]),
    ("secrets list", [("GET", "/v1/projects/proj/secrets", [{"metadata": {"id": "s"},
                                                             "spec": {"name": "app-shop", "keys": [EVIL]}}])],
     ["secrets"], [SHOWN]),
]


@pytest.mark.parametrize("routes, args, lines", [c[1:] for c in ONE_LINE_CASES], ids=[c[0] for c in ONE_LINE_CASES])
def test_app_lines_keep_each_server_value_on_one_line(quarn, platform, sa, routes, args, lines):
    if args[0] != "secrets":
        with_shop(platform)
    for method, path, answer in routes:
        platform.route(method, path, Reply(200, answer))
    res = quarn("app", *args, "--project", "proj", "-a", "shop", extra_env=sa)
    assert res.code == 0, res
    assert res.out.splitlines() == lines


def test_deploy_wait_and_doctor_keep_server_text_on_one_line(quarn, platform, sa, workdir):
    (workdir / "app.toml").write_text('app = "shop"\nproject = "proj"\n[deploy]\nimage = "img:1"\n')
    platform.route("POST", APPS, Reply(200, {"metadata": {"id": "app_1"}}))
    platform.route("GET", SHOP, Reply(200, {"status": {"phase": "Running", "message": EVIL, "url": EVIL}}))
    res = quarn("app", "deploy", extra_env=sa)
    assert res.code == 0, res
    assert res.out.splitlines() == ["→ deploying shop v0 …", f"  Running (0 ready) — {SHOWN}",
                                    f"✓ shop is Running. URL: {SHOWN}"]

    platform.route("GET", "/v1/openapi.json", Reply(200, {}))
    with_shop(platform)
    platform.route("GET", SHOP, Reply(200, {"status": {"phase": EVIL}}))
    res = quarn("app", "doctor", extra_env=sa)
    assert res.code == 0, res
    assert res.out.splitlines()[2:] == [f"✓ app: shop is {SHOWN}"]


def test_destroy_question_escapes_the_app_name(quarn, platform, sa, workdir):
    (workdir / "app.toml").write_text('app = "sh\\u001b[2Jop"\nproject = "proj"\n')
    res = quarn("app", "destroy", input=b"n\n", extra_env=sa)
    assert res.code == 2, res
    assert res.out == "Destroy app 'sh\\x1b[2Jop'? This deletes its pods, ingress, and domains. [y/N]: "


# Each case: the group, its heading's title, the routes of its list, and its empty message.
HEADING_CASES = [
    ("app", "Apps", [("GET", APPS, [])], "No apps in this project. Try `quarn app init`."),
    ("vm", "VMs", [("GET", "/v1/projects/proj/vms", []), ("GET", "/v1/instance-types", [])], "No VMs in this project."),
    ("db", "Databases",
     [("GET", "/v1/projects/proj/service-instances", []), ("GET", "/v1/projects/proj/service-endpoints", [])],
     "No databases in this project. Try `quarn db create`."),
]


@pytest.mark.parametrize("group, title, routes, empty", HEADING_CASES, ids=[c[0] for c in HEADING_CASES])
def test_list_heading_escapes_org_and_project_names(quarn, platform, sa, group, title, routes, empty):
    for method, path, answer in routes:
        platform.route(method, path, Reply(200, answer))
    platform.route("GET", "/v1/projects/proj", Reply(200, {"spec": {"name": EVIL, "org": "org_1"}}))
    platform.route("GET", "/v1/orgs/org_1", Reply(200, {"spec": {"name": EVIL}}))
    res = quarn(group, "list", "--project", "proj", extra_env=sa)
    assert res.code == 0, res
    assert res.out.splitlines() == [f"{title} in {SHOWN} / {SHOWN} (proj)", empty]
    assert raw_controls(res.out) == []


# ---- bidi controls and separators ----

# A bidi override, embedding and isolate and the line and paragraph separators are shown
# escaped, as other controls are; a zero-width joiner (emoji sequences use it) stays.
BIDI = "a\u202eb\u202ac\u2066d\u2069e\u2028f\u2029g\U0001F469\u200d\U0001F4BBh"
BIDI_SHOWN = "a\\u202eb\\u202ac\\u2066d\\u2069e\\u2028f\\u2029g\U0001F469\u200d\U0001F4BBh"
LOGS = ("--project", "proj", "-a", "shop", "app", "logs")
BIDI_CASES = [
    ("log line", ("GET", "/v1/logs", [{"id": "1", "createdAt": 0, "message": BIDI}]), (*LOGS, "--no-follow"),
     lambda out: out.endswith(BIDI_SHOWN + "\n"), lambda out: json.loads(out.split("\n")[0])["message"] == BIDI),
    ("sql heading and cell", ("POST", "/v1/logs/query", {"columns": [BIDI], "rows": [{BIDI: BIDI}]}),
     (*LOGS, "sql", "SELECT 1"), lambda out: out.split("\n")[0::2] == [BIDI_SHOWN, BIDI_SHOWN],
     lambda out: json.loads(out)["rows"] == [{BIDI: BIDI}]),
]


@pytest.mark.parametrize("route, args, human, as_json", [c[1:] for c in BIDI_CASES], ids=[c[0] for c in BIDI_CASES])
def test_bidi_controls_and_separators_are_escaped(quarn, platform, sa, route, args, human, as_json):
    method, path, answer = route
    platform.route(method, path, Reply(200, answer), Reply(200, answer), any_query=path == "/v1/logs")
    res = quarn(*args, extra_env=sa)
    assert res.code == 0, res
    assert human(res.out), res.out
    res = quarn("--json", *args, extra_env=sa)
    assert res.code == 0, res
    assert as_json(res.out), res.out


def test_toml_duplicate_key_message_escapes_the_key(quarn, workdir):
    (workdir / "app.toml").write_text('app = "s"\n[env]\n"A\\nB" = "x"\n"A\\nB" = "x"\n')
    res = quarn("app", "validate", "--project", "p")
    assert res.code == 2, res
    assert "\nduplicate key `A\\nB` in table `env`\n" in res.err, res.err
