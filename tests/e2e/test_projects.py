"""`quarn projects list` and `quarn projects use` against the fake platform."""
import json
import os
import stat

import pytest

from fake_platform import Reply, problem


def script_two_orgs(platform, times=1):
    platform.route("GET", "/v1/orgs", *[Reply(200, [
        {"metadata": {"id": "org_acme"}, "spec": {"name": "Acme"}},
        {"metadata": {"id": 7}, "spec": {"name": "skipped: no string id"}},
        {"metadata": {"id": "org_empty"}, "spec": {"name": 5}},
    ])] * times)
    platform.route("GET", "/v1/orgs/org_acme/projects", *[Reply(200, [
        {"metadata": {"id": "proj_web"}, "spec": {"name": "Website"}},
        {"metadata": {"id": "proj_api"}, "spec": {"name": "API"}},
    ])] * times)
    platform.route("GET", "/v1/orgs/org_empty/projects", *[Reply(200, [])] * times)


def test_list_human(quarn, platform, sa):
    script_two_orgs(platform)
    res = quarn("projects", "list", extra_env=sa)
    assert res.code == 0, res
    assert res.err == ""
    assert res.out == (
        "Projects\n"
        "Acme\n"
        " SLUG        NAME\n"
        " proj_web    Website\n"
        " proj_api    API\n"
        "\n"
        "\n"
        "org_empty\n"
        "  No projects.\n"
        "\n"
    )
    assert [r.target for r in platform.requests] == [
        "/v1/orgs", "/v1/orgs/org_acme/projects", "/v1/orgs/org_empty/projects"]


def test_list_json_and_bare_group(quarn, platform, sa):
    script_two_orgs(platform, 2)
    for args in (("--json", "projects", "list"), ("--json", "projects")):
        res = quarn(*args, extra_env=sa)
        assert res.code == 0, res
        assert res.err == ""
        assert res.out == (
            '{"command":"projects.list","data":['
            '{"name":"Website","org":"org_acme","orgName":"Acme","slug":"proj_web"},'
            '{"name":"API","org":"org_acme","orgName":"Acme","slug":"proj_api"}'
            '],"ok":true}\n'
        )


def test_list_odd_answers(quarn, platform, sa):
    platform.route("GET", "/v1/orgs", *[Reply(200, [
        {"metadata": {"id": "o1"}},
        {"metadata": {"id": "o2"}, "spec": {"name": "Two"}},
        "junk",
    ])] * 2)
    platform.route("GET", "/v1/orgs/o1/projects", *[Reply(200, [
        {"metadata": {"id": 3}, "spec": {"name": ["x"]}},
        {},
    ])] * 2)
    platform.route("GET", "/v1/orgs/o2/projects", *[Reply(200, {"items": []})] * 2)
    res = quarn("--json", "projects", "list", extra_env=sa)
    assert res.code == 0, res
    assert json.loads(res.out)["data"] == [
        {"name": "", "org": "o1", "orgName": "o1", "slug": "?"},
        {"name": "", "org": "o1", "orgName": "o1", "slug": "?"},
    ]

    res = quarn("projects", "list", extra_env=sa)
    assert res.out == "Projects\no1\n SLUG    NAME\n ?\n ?\n\n\nTwo\n  No projects.\n\n"


def test_list_no_orgs(quarn, platform, sa):
    platform.route("GET", "/v1/orgs", Reply(200, {"not": "a list"}))
    res = quarn("projects", "list", extra_env=sa)
    assert (res.code, res.out) == (0, "Projects\n")


def test_list_fails_on_any_projects_request(quarn, platform, sa):
    script_two_orgs(platform)
    platform.route("GET", "/v1/orgs/org_empty/projects", problem(403, "not a member of org_empty"))
    res = quarn("--json", "projects", "list", extra_env=sa)
    assert res.code == 3, res
    assert res.out == ""
    assert json.loads(res.err) == {
        "command": "projects.list",
        "error": {"code": "auth", "message": "not a member of org_empty"},
        "ok": False,
    }


def context_file(env):
    return os.path.join(env["HOME"], ".config", "quarn", "context.json")


@pytest.mark.parametrize("project", ["proj_web", "  spaced  ", 'quo"te\\é'])
def test_use_writes_context(quarn, env, project):
    # No login needed, and the value is saved exactly as given.
    res = quarn("projects", "use", project)
    assert res.code == 0, res
    assert res.out == f"✓ Default project set to {project}.\n"
    path = context_file(env)
    with open(path, "rb") as f:
        assert f.read() == ("{\n  \"project\": " + json.dumps(project, ensure_ascii=False) + "\n}").encode()
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o666 & ~umask


def test_use_json_and_overwrite(quarn, env):
    assert quarn("projects", "use", "a-much-longer-project-name").code == 0
    res = quarn("--json", "projects", "use", "p2")
    assert res.code == 0, res
    assert res.out == '{"command":"projects.use","data":{"project":"p2"},"ok":true}\n'
    with open(context_file(env)) as f:
        assert json.load(f) == {"project": "p2"}


def test_use_failures(quarn, env, tmp_path):
    res = quarn("projects", "use", "p", extra_env={"HOME": ""})
    assert (res.code, res.err) == (1, "error: HOME not set\n")

    # ~/.config is a file: the directory cannot be made.
    blocker = tmp_path / "home2"
    blocker.mkdir()
    (blocker / ".config").write_text("")
    res = quarn("--json", "projects", "use", "p", extra_env={"HOME": str(blocker)})
    assert res.code == 1, res
    envelope = json.loads(res.err)
    assert envelope["error"]["code"] == "failure" and envelope["error"]["message"]

