"""The app group's commands that make no request."""
import json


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
