"""`quarn app secrets`: list, set, unset and import, staging and rollout, against the fake platform."""
import json

import pytest

from conftest import APPS, write_app_toml
from fake_platform import Reply

SECRETS = "/v1/projects/proj/secrets"
SECRET = SECRETS + "/sec_1"
REVEAL = SECRET + "/reveal"
VALUES = ("s3cr3t-A", "s3cr3t-B", "hunter2")


def existing(platform, data, name="app-shop", sid="sec_1", lists=1, reveals=1):
    """Scripts the secret list (answered `lists` times) and the reveal of `data` (`reveals` times).

    A change lists the secrets twice: once to read the values, once to write them."""
    platform.route("GET", SECRETS, *[Reply(200, [
        {"metadata": {"id": "app-other"}, "spec": {"name": "app-x"}},  # an id equal to a name never matches
        {"metadata": {"id": sid}, "spec": {"name": name, "keys": sorted(data)}}])] * lists)
    if reveals:
        platform.route("POST", REVEAL, *[Reply(200, {"data": data})] * reveals)


def secrets(quarn, sa, *args, input=b"", json_mode=False):
    pre = ["--json"] if json_mode else []
    r = quarn(*pre, "app", "secrets", *args, "--project", "proj", "-a", "shop", extra_env=sa, input=input)
    for v in VALUES:
        assert v not in r.out + r.err, r
    return r


def test_list_keys_only(quarn, platform, sa):
    existing(platform, {"A": VALUES[0], "B": VALUES[1]}, reveals=0)
    r = secrets(quarn, sa)
    assert (r.code, r.out) == (0, "A\nB\n"), r
    platform.route("GET", SECRETS, Reply(200, [{"metadata": {"id": "x"}, "spec": {"name": "app-other"}}]))
    r = secrets(quarn, sa, "list", json_mode=True)
    assert json.loads(r.out)["data"] == {"app": "shop", "keys": []}
    assert platform.requests_to("POST", REVEAL) == []


@pytest.mark.parametrize("pairs, data", [
    (["A=1", "A=2"], {"A": "2", "B": VALUES[1]}),
    (["C=x=y", "D=", "E= sp "], {"B": VALUES[1], "C": "x=y", "D": "", "E": " sp "}),
])
def test_set_writes_the_whole_sorted_map(quarn, platform, sa, pairs, data):
    existing(platform, {"B": VALUES[1]}, lists=2)
    platform.route("PATCH", SECRET, Reply(200, {}))
    r = secrets(quarn, sa, "set", *pairs, "--stage")
    assert r.code == 0, r
    assert r.out == f"✓ Secrets set {len(pairs)} key(s) (staged — deploy to apply).\n"
    body = platform.requests_to("PATCH", SECRET)[0].body.decode()
    assert json.loads(body) == {"spec": {"data": data}}
    assert list(json.loads(body)["spec"]["data"]) == sorted(data)


def test_set_bad_pair_writes_nothing_and_new_secret_is_created(quarn, platform, sa):
    platform.route("GET", SECRETS, *[Reply(200, [])] * 4)
    # A value typed without its key is named by its place, never shown.
    r = secrets(quarn, sa, "set", "A=1", VALUES[2])
    assert (r.code, r.err) == (2, "error: bad KEY=VALUE (argument 2): expected KEY=VALUE\n")
    r = secrets(quarn, sa, "set", VALUES[2], json_mode=True)
    assert json.loads(r.err)["error"]["message"] == "bad KEY=VALUE (argument 1): expected KEY=VALUE"
    platform.route("POST", SECRETS, Reply(201, {}))
    r = secrets(quarn, sa, "set", f"A={VALUES[0]}", "--stage", json_mode=True)
    assert json.loads(r.out)["data"] == {"app": "shop", "staged": True}
    assert json.loads(platform.requests_to("POST", SECRETS)[0].body) == {
        "spec": {"data": {"A": VALUES[0]}, "name": "app-shop"}}


def test_unset_last_key_deletes_and_missing_key_is_4(quarn, platform, sa):
    existing(platform, {"A": VALUES[0]}, lists=3, reveals=2)
    r = secrets(quarn, sa, "unset", "Z")
    assert (r.code, r.err) == (4, "error: no such secret key 'Z'\n")
    platform.route("DELETE", SECRET, Reply(204))
    r = secrets(quarn, sa, "unset", "A", "--stage")
    assert r.code == 0 and r.out == "✓ Secrets unset 'A' (staged — deploy to apply).\n", r


def test_import_env_file(quarn, platform, sa):
    existing(platform, {"KEEP": VALUES[2]}, lists=2)
    platform.route("PATCH", SECRET, Reply(200, {}))
    text = (b'# comment\r\n\r\nPLAIN=1\r\n  SPACED  =  "two words"  \r\nQQ=""x""\r\nIN=a"b\r\n'
            b'no equals here\r\n=empty key\r\n')
    r = secrets(quarn, sa, "import", "--stage", input=text)
    assert r.code == 0 and r.out == "✓ Secrets imported 5 key(s) (staged — deploy to apply).\n", r
    assert json.loads(platform.requests_to("PATCH", SECRET)[0].body)["spec"]["data"] == {
        "KEEP": VALUES[2], "PLAIN": "1", "SPACED": "two words", "QQ": "x", "IN": 'a"b', "": "empty key"}


def test_import_skips_a_byte_order_mark(quarn, platform, sa):
    platform.route("GET", SECRETS, Reply(200, []), Reply(200, []))
    platform.route("POST", SECRETS, Reply(201, {}))
    r = secrets(quarn, sa, "import", "--stage", input=b"\xef\xbb\xbfAPI_KEY=1\nB=\xef\xbb\xbf\n")
    assert r.code == 0, r
    # Only the mark that starts the input goes; one inside a value is the value's.
    assert json.loads(platform.requests_to("POST", SECRETS)[0].body)["spec"]["data"] == {
        "API_KEY": "1", "B": "\ufeff"}


def test_import_rejects_invalid_utf8_before_any_request(quarn, platform, sa):
    r = secrets(quarn, sa, "import", input=b"A=\xff\n")
    assert r.code == 1 and platform.requests == []


@pytest.mark.parametrize("reveal", [
    {"data": {"A": 5}}, {"data": ["A"]}, {"values": {}}, [], None])
def test_a_malformed_reveal_writes_nothing(quarn, platform, sa, reveal):
    existing(platform, {"A": VALUES[0]})
    platform.route("POST", REVEAL, Reply(200, "null" if reveal is None else reveal))
    r = secrets(quarn, sa, "set", "B=1")
    assert r.code == 1 and "is not an object of string values" in r.err, r
    assert [q.method for q in platform.requests] == ["GET", "POST"]


@pytest.mark.parametrize("sid", ["", 7])
def test_a_secret_listed_without_an_id_is_never_written(quarn, platform, sa, sid):
    existing(platform, {"A": VALUES[0]}, sid=sid, reveals=0)
    r = secrets(quarn, sa, "set", "B=1")
    assert (r.code, r.err) == (1, "error: the platform's answer for secret 'app-shop' has no id\n"), r
    assert [q.method for q in platform.requests] == ["GET"]


@pytest.mark.parametrize("app_toml, redeploys", [
    (None, False),
    (("shop", '[deploy]\nimage = "img:1"\n'), True),
    (("other", '[deploy]\nimage = "img:1"\n'), False),
    (("shop", 'kind = "static"\n'), False),
])
def test_rollout_only_for_the_app_whose_secret_changed(quarn, platform, sa, workdir, app_toml, redeploys):
    if app_toml:
        write_app_toml(workdir, *app_toml)
    existing(platform, {"A": VALUES[0]}, lists=4, reveals=2)
    platform.route("PATCH", SECRET, Reply(200, {}), Reply(200, {}))
    if redeploys:
        platform.route("POST", APPS, Reply(200, {}), Reply(200, {}))
    r = secrets(quarn, sa, "set", "A=2")
    assert r.code == 0, r
    if redeploys:
        assert r.out == "✓ Secrets set 1 key(s); redeploying.\n"
        assert json.loads(platform.requests_to("POST", APPS)[0].body)["spec"]["image"] == "img:1"
    else:
        assert r.out == "✓ Secrets set 1 key(s). Run `quarn app deploy` to roll the change out.\n"
    r2 = secrets(quarn, sa, "set", "A=3", json_mode=True)
    assert json.loads(r2.out)["data"] == {"app": "shop", "applied": True}


def test_a_reveal_that_is_not_json_names_no_value(quarn, platform, sa):
    existing(platform, {"A": VALUES[0]}, reveals=0)
    platform.route("POST", REVEAL, Reply(200, '{"data": {"A": "' + VALUES[0]))
    r = secrets(quarn, sa, "set", "B=1")  # checks that no value is in the output
    assert r.code == 1 and r.err.startswith("error: bad response: "), r
    assert [q.method for q in platform.requests] == ["GET", "POST"]
