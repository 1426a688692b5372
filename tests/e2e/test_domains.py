"""`quarn app domains`: list, add, remove and check against the fake platform."""
import json

import pytest

from conftest import APPS, with_shop
from fake_platform import Reply

DOMAINS = APPS + "/app_1/domains"


def domains(quarn, sa, *args, json_mode=False):
    pre = ["--json"] if json_mode else []
    return quarn(*pre, "app", "domains", *args, "--project", "proj", "-a", "shop", extra_env=sa)


def with_domains(platform, answer, times=1):
    with_shop(platform, times)
    platform.route("GET", DOMAINS, *[Reply(200, answer)] * times)


LIST = [
    {"id": "d1", "hostname": "shop.example", "isDefault": True, "dnsState": "Verified", "certificate": ""},
    {"id": "d2", "hostname": "www.example", "isDefault": "true", "certificate": {"state": "x"}},
    "junk",
    {"hostname": "noid.example", "dnsState": "Pending"},
    {"id": "d4", "hostname": "shop.example", "dnsState": "second"},
]


def test_list_rows_and_broken_app_toml_ignored(quarn, platform, sa, workdir):
    (workdir / "app.toml").write_text("[[[")
    with_domains(platform, LIST, 2)
    r = domains(quarn, sa)
    assert r.code == 0, r
    assert r.out == (
        "Domains for shop\n"
        " HOST                      DNS         CERT\n"
        " shop.example (default)    Verified    requested\n"
        " www.example               ?           none\n"
        "                           ?           none\n"
        " noid.example              Pending     none\n"
        " shop.example              second      none\n"
        "\n")
    r = domains(quarn, sa, "list", json_mode=True)
    assert json.loads(r.out)["data"] == LIST


@pytest.mark.parametrize("answer", [[], {"items": LIST}])
def test_empty_or_not_an_array(quarn, platform, sa, answer):
    with_domains(platform, answer, 2)
    r = domains(quarn, sa)
    assert r.out == "Domains for shop\nNo custom domains. Try `quarn app domains add <host>`.\n"
    r = domains(quarn, sa, "check", "shop.example")
    assert (r.code, r.err) == (4, "error: domain 'shop.example' not found\n")


def test_add(quarn, platform, sa):
    with_shop(platform)
    platform.route("POST", DOMAINS, Reply(201, {"id": "d9"}))
    r = domains(quarn, sa, "add", " Shop.Example ")
    assert r.code == 0, r
    assert r.out == ("✓ Added  Shop.Example .\n  Point an A record for  Shop.Example  at your project's ingress VIP "
                     "(the load balancer's front-end), then `quarn app domains check  Shop.Example `.\n")
    assert json.loads(platform.requests_to("POST", DOMAINS)[0].body) == {"spec": {"hostname": " Shop.Example "}}


def test_remove_and_check_match_exactly(quarn, platform, sa):
    # An empty id would put the collection's path where the domain's belongs.
    with_domains(platform, LIST + [{"id": "", "hostname": "blank.example"}], 7)
    platform.route("DELETE", DOMAINS + "/d1", Reply(204))
    r = domains(quarn, sa, "remove", "shop.example", json_mode=True)
    assert r.code == 0 and json.loads(r.out)["data"] == {"removed": "shop.example"}, r
    for host in ("SHOP.example", "shop.example.", "noid.example", "blank.example"):
        r = domains(quarn, sa, "remove", host)
        assert (r.code, r.err) == (4, f"error: domain '{host}' not found\n")
    r = domains(quarn, sa, "check", "shop.example")
    assert r.out == "shop.example: dns=Verified cert=requested\n"
    r = domains(quarn, sa, "check", "www.example", json_mode=True)
    assert json.loads(r.out)["data"] == LIST[1]
    assert [q.target for q in platform.requests if q.method == "DELETE"] == [DOMAINS + "/d1"]
