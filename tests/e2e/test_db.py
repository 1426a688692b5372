"""`quarn db`: create with its wait, list, uri, attach, failover and destroy, against the fake platform."""
import json

import pytest

from fake_platform import Reply, problem

P = "/v1/projects/proj"
CATALOG = P + "/service-catalog"
INSTANCES = P + "/service-instances"
ONE = INSTANCES + "/db_1"
ENDPOINTS = ONE + "/endpoints"
NETWORKS = P + "/networks"
SECRETS = P + "/secrets"
REVEAL = SECRETS + "/sec_9/reveal"
PASSWORD = "s3cr3t-pw"
URI = f"postgres://app:{PASSWORD}@10.0.0.7:5432/app"
MASKED = "postgres://app:****@10.0.0.7:5432/app"
PG1 = {"metadata": {"id": "db_1"}, "spec": {"name": "pg1"}, "status": {"phase": "Ready"}}


def db(quarn, sa, *args, json_mode=False, secret_shown=False):
    pre = ["--json"] if json_mode else []
    r = quarn(*pre, "db", *args, "--project", "proj", extra_env=sa)
    if not secret_shown:
        assert PASSWORD not in r.out + r.err, r
    return r


def credential_secret(platform, data={"uri": URI}):
    platform.route("GET", SECRETS, Reply(200, [
        {"metadata": {"id": "app-x"}, "spec": {"name": "app-pg1"}},
        {"metadata": {"id": "sec_9"}, "spec": {"name": "svc-pg1"}}]))
    platform.route("POST", REVEAL, Reply(200, {"data": data}))


def order_scripts(platform, instances=(), endpoints=()):
    platform.route("GET", CATALOG, Reply(200, [{"metadata": {"id": "off_kv"}, "spec": {"name": "valkey"}},
                                               {"metadata": {"id": "off_pg"}, "spec": {"name": "postgres"}}]))
    platform.route("GET", INSTANCES, Reply(200, list(instances)))
    if not instances:
        platform.route("POST", INSTANCES, Reply(201, {"metadata": {"id": "db_1"}}))
    platform.route("GET", NETWORKS, Reply(200, [{"metadata": {"id": "net_1"}, "spec": {"name": "paas"}}]))
    platform.route("GET", ENDPOINTS, *[Reply(200, e) for e in endpoints])


@pytest.mark.parametrize("json_mode", [False, True])
def test_create_orders_wires_and_waits_for_a_vip(quarn, platform, sa, json_mode):
    # Ready before the endpoint has its vip keeps the wait going one more round.
    order_scripts(platform, endpoints=[[], [{"status": {}}], [{"status": {"vip": "10.0.0.7"}}]])
    platform.route("POST", ENDPOINTS, Reply(201, {}))
    platform.route("GET", ONE, *[Reply(200, {"status": {"phase": "Ready"}})] * 2)
    credential_secret(platform)
    r = db(quarn, sa, "create", "pg1", "--topology", "replica", "--persistence", "aof", "--auto-failover",
           "--failover-after", "30", "--security-group", "sg-a", "--security-group", "sg-b", json_mode=json_mode)
    assert r.code == 0, r
    order = json.loads(platform.requests_to("POST", INSTANCES)[0].body)
    assert order == {"spec": {"name": "pg1", "offering": "off_pg", "plan": "dev", "params": {
        "topology": "replica", "persistence": {"mode": "aof"}, "autoFailover": True, "autoFailoverGraceSeconds": 30}}}
    assert json.loads(platform.requests_to("POST", ENDPOINTS)[0].body) == {
        "spec": {"network": "net_1", "securityGroups": ["sg-a", "sg-b"]}}
    assert len(platform.requests_to("GET", ONE)) == 2
    if json_mode:
        assert json.loads(r.out) == {"command": "db.create", "ok": True, "data": {
            "instance": "db_1", "name": "pg1", "phase": "Ready", "secret": "svc-pg1", "uri": MASKED,
            "vip": "10.0.0.7"}}
    else:
        assert r.out == ("✓ Ordered pg1 (postgres/dev).\n"
                         "✓ Wiring private endpoint into your network…\n"
                         "✓ pg1 is ready at 10.0.0.7.\n"
                         f"  DATABASE_URL = {MASKED}\n"
                         "  reference it in an app:  quarn db attach pg1\n")


@pytest.mark.parametrize("network, line", [
    ("net_1", ""),
    ("lan\x1b[31m", "• pg1 is already reachable in network lan\\x1b[31m; leaving it there.\n"),
])
def test_create_reuses_the_instance_and_its_endpoint(quarn, platform, sa, network, line):
    order_scripts(platform, instances=[PG1], endpoints=[[{"spec": {"network": network}}]])
    r = db(quarn, sa, "create", "pg1", "--offering", "valkey", "--plan", "pro", "--detach")
    assert (r.code, r.out) == (0, "✓ Ordered pg1 (valkey/pro).\n" + line), r
    order_scripts(platform, instances=[PG1], endpoints=[[{"spec": {"network": network}}]])
    r = db(quarn, sa, "create", "pg1", "--detach", json_mode=True)
    assert json.loads(r.out)["data"] == {"detached": True, "instance": "db_1", "name": "pg1"}
    assert platform.requests_to("POST", INSTANCES) == [] and platform.requests_to("POST", ENDPOINTS) == []


def test_create_ready_without_a_uri_yet(quarn, platform, sa):
    order_scripts(platform, instances=[PG1], endpoints=[[{"spec": {"network": "net_1"}, "status": {"vip": "v"}}]] * 2)
    platform.route("GET", ONE, Reply(200, PG1))
    credential_secret(platform, data={"password": PASSWORD})
    r = db(quarn, sa, "create", "pg1")
    assert r.out == "✓ Ordered pg1 (postgres/dev).\n✓ pg1 is ready at v.\n", r
    order_scripts(platform, instances=[PG1], endpoints=[[{"spec": {"network": "net_1"}, "status": {"vip": "v"}}]] * 2)
    platform.route("GET", ONE, Reply(200, PG1))
    platform.route("GET", SECRETS, Reply(200, []))
    r = db(quarn, sa, "create", "pg1", json_mode=True)
    assert json.loads(r.out)["data"]["uri"] == "", r


def test_create_failed_provisioning_is_kind_1(quarn, platform, sa):
    order_scripts(platform, instances=[PG1], endpoints=[[{"spec": {"network": "net_1"}}]] * 2)
    platform.route("GET", ONE, Reply(200, {"status": {"phase": "Failed", "status_message": "no\x1b capacity"}}))
    r = db(quarn, sa, "create", "pg1")
    assert (r.code, r.err) == (1, "error: provisioning failed: no\\x1b capacity\n"), r


def test_create_refusals(quarn, platform, sa):
    r = db(quarn, sa, "create", "pg1", "--topology", "replica", "--persistence", "none", json_mode=True)
    assert r.code == 2 and json.loads(r.err)["error"]["message"].startswith("--topology replica needs a persistence")
    assert platform.requests == []
    platform.route("GET", CATALOG, Reply(200, [{"metadata": {"id": "x"}, "spec": {"name": "mysql"}}]))
    r = db(quarn, sa, "create", "pg1")
    assert (r.code, r.err) == (4, "error: no offering 'postgres' in the catalog — ask an operator to publish one\n")
    # An order answered without an id goes no further.
    platform.route("GET", CATALOG, Reply(200, [{"metadata": {"id": "off_pg"}, "spec": {"name": "postgres"}}]))
    platform.route("GET", INSTANCES, Reply(200, []))
    platform.route("POST", INSTANCES, Reply(201, {"metadata": {}}))
    r = db(quarn, sa, "create", "pg1")
    assert r.code == 1 and "has no id" in r.err, r


def test_list_rows_and_json(quarn, platform, sa):
    instances = [PG1, {"metadata": {"id": "db_2"}, "spec": {"name": "kv\x07"}}]
    platform.route("GET", INSTANCES, *[Reply(200, instances)] * 3)
    platform.route("GET", P + "/service-endpoints", *[Reply(200, [{"spec": {"instance": "db_1"},
                                                                   "status": {"vip": "10.0.0.7"}}])] * 2)
    platform.route("GET", P, Reply(200, {"spec": {"name": "proj"}}))
    r = db(quarn, sa)
    lines = [line.split() for line in r.out.splitlines()]
    assert lines == [["Databases", "in", "proj"], ["NAME", "PHASE", "ENDPOINT"], ["pg1", "Ready", "10.0.0.7"],
                     ["kv\\x07", "?", "-"], []], r
    r = db(quarn, sa, "list", json_mode=True)
    assert json.loads(r.out) == {"command": "db.list", "data": instances, "ok": True}
    platform.route("GET", P + "/service-endpoints", Reply(500))
    r = db(quarn, sa, "list", json_mode=True)
    assert r.code == 1 and r.out == "", r


def test_uri_shows_the_secret_and_attach_does_not(quarn, platform, sa):
    credential_secret(platform)
    r = db(quarn, sa, "uri", "pg1", secret_shown=True)
    assert (r.code, r.out) == (0, URI + "\n"), r
    credential_secret(platform)
    r = db(quarn, sa, "uri", "pg1", json_mode=True, secret_shown=True)
    assert json.loads(r.out)["data"] == {"name": "pg1", "uri": URI}
    credential_secret(platform)
    r = db(quarn, sa, "attach", "pg1")
    assert r.out == ("Reference the database from an app via secretKeyRef:\n"
                     "  env:  DATABASE_URL  ←  secret 'svc-pg1' key 'uri'\n"), r
    credential_secret(platform)
    r = db(quarn, sa, "attach", "pg1", json_mode=True)
    assert json.loads(r.out)["data"] == {"env": "DATABASE_URL", "key": "uri", "name": "pg1", "secret": "svc-pg1"}


@pytest.mark.parametrize("verb", ["uri", "attach"])
def test_a_missing_credential_secret_is_4(quarn, platform, sa, verb):
    platform.route("GET", SECRETS, Reply(200, [{"spec": {"name": "svc-pg1"}}]))
    r = db(quarn, sa, verb, "pg1")
    assert (r.code, r.err) == (4, "error: credential secret for 'pg1' not ready yet\n"), r


def test_failover(quarn, platform, sa):
    platform.route("GET", INSTANCES, Reply(200, [PG1]))
    platform.route("PATCH", ONE, Reply(200, {"spec": {"params": {"autoFailover": True,
                                                                 "autoFailoverGraceSeconds": 30}}}))
    r = db(quarn, sa, "failover", "pg1", " Enabled ", "--after", "30")
    assert r.out == ("✓ pg1: the platform promotes the replica after 30 s of an unreachable primary.\n"
                     "  It promotes only when the replica also reports its link down; the unreplicated tail is "
                     "discarded.\n"), r
    assert json.loads(platform.requests_to("PATCH", ONE)[0].body) == {
        "spec": {"params": {"autoFailover": True, "autoFailoverGraceSeconds": 30}}}
    platform.route("GET", INSTANCES, Reply(200, [PG1]))
    platform.route("PATCH", ONE, Reply(200, {"spec": {"params": {"autoFailover": True,
                                                                 "autoFailoverGraceSeconds": -1}}}))
    r = db(quarn, sa, "failover", "db_1", "ON")
    assert "after the provider's default of" in r.out, r
    platform.route("GET", INSTANCES, Reply(200, [PG1]))
    platform.route("PATCH", ONE, Reply(200, {}))
    r = db(quarn, sa, "failover", "pg1", "off", json_mode=True)
    assert json.loads(r.out)["data"] == {"autoFailover": False, "name": "pg1", "params": None}
    assert json.loads(platform.requests_to("PATCH", ONE)[-1].body) == {
        "spec": {"params": {"autoFailover": False, "autoFailoverGraceSeconds": None}}}


def test_failover_refusals(quarn, platform, sa):
    r = db(quarn, sa, "failover", "pg1", "Maybe")
    assert (r.code, r.err) == (2, "error: expected `on` or `off`, got 'maybe'\n"), r
    r = db(quarn, sa, "failover", "pg1", "off", "--after", "5")
    assert (r.code, r.err) == (2, "error: --after only means something with `on`\n"), r
    assert platform.requests == []
    platform.route("GET", INSTANCES, Reply(200, [PG1]))
    r = db(quarn, sa, "failover", "pg2", "on")
    assert (r.code, r.err) == (4, "error: no database 'pg2'\n"), r


def test_destroy_needs_yes(quarn, platform, sa):
    for json_mode in (False, True):
        r = db(quarn, sa, "destroy", "pg1", json_mode=json_mode)
        assert r.code == 2 and "refusing to destroy 'pg1' without --yes" in r.err, r
    assert platform.requests == []
    platform.route("GET", INSTANCES, Reply(200, [PG1]))
    platform.route("DELETE", ONE, Reply(204))
    r = db(quarn, sa, "destroy", "pg1", "--yes")
    assert (r.code, r.out) == (0, "✓ Destroyed pg1.\n"), r
    platform.route("GET", INSTANCES, Reply(200, [PG1]))
    platform.route("DELETE", ONE, problem(409, "still attached"))
    r = db(quarn, sa, "destroy", "db_1", "--yes", json_mode=True)
    assert r.code == 5 and json.loads(r.err)["error"]["message"] == "still attached", r


@pytest.mark.parametrize("args", [["destroy", "pg1", "--yes"], ["failover", "pg1", "on"], ["create", "pg1"]])
@pytest.mark.parametrize("listed_id", ["", 7, None])
def test_a_database_listed_without_an_id_is_never_acted_on(quarn, platform, sa, args, listed_id):
    # An empty id would put the collection's path where the instance's belongs.
    row = {"spec": {"name": "pg1"}, "metadata": {} if listed_id is None else {"id": listed_id}}
    if args[0] == "create":
        platform.route("GET", CATALOG, Reply(200, [{"metadata": {"id": "off_pg"}, "spec": {"name": "postgres"}}]))
    platform.route("GET", INSTANCES, Reply(200, [row, PG1]))
    r = db(quarn, sa, *args)
    assert (r.code, r.err) == (1, "error: the platform's answer for database 'pg1' has no id\n"), r
    assert all(q.method == "GET" for q in platform.requests)


@pytest.mark.parametrize("offering_id, secret_id", [("", "sec_9"), ("off_pg", "")])
def test_an_offering_or_credential_secret_without_an_id(quarn, platform, sa, offering_id, secret_id):
    if offering_id == "":
        platform.route("GET", CATALOG, Reply(200, [{"metadata": {"id": ""}, "spec": {"name": "postgres"}}]))
        r = db(quarn, sa, "create", "pg1")
        assert (r.code, r.err) == (1, "error: the platform's answer for offering 'postgres' has no id\n"), r
    else:
        platform.route("GET", SECRETS, Reply(200, [{"metadata": {"id": ""}, "spec": {"name": "svc-pg1"}}]))
        r = db(quarn, sa, "uri", "pg1")
        assert (r.code, r.err) == (4, "error: credential secret for 'pg1' not ready yet\n"), r


@pytest.mark.parametrize("uri, shown", [
    ("postgresql://app@10.0.0.7/app?password=" + PASSWORD, "postgresql://****@10.0.0.7/app?password=****"),
    ("postgres://10.0.0.7/app?sslmode=require&PWD=" + PASSWORD + "&Secret=" + PASSWORD,
     "postgres://10.0.0.7/app?sslmode=require&PWD=****&Secret=****"),
    # An address in the query is no user information: the host stays in view.
    ("postgres://10.0.0.7:5432/app?application_name=ci@example.com&pass=" + PASSWORD,
     "postgres://10.0.0.7:5432/app?application_name=ci@example.com&pass=****"),
])
def test_create_masks_credentials_in_the_query(quarn, platform, sa, uri, shown):
    order_scripts(platform, instances=[PG1], endpoints=[[{"spec": {"network": "net_1"}, "status": {"vip": "v"}}]] * 2)
    platform.route("GET", ONE, Reply(200, PG1))
    credential_secret(platform, data={"uri": uri})
    r = db(quarn, sa, "create", "pg1")
    assert r.code == 0 and f"  DATABASE_URL = {shown}\n" in r.out, r
