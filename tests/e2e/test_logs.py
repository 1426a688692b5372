"""`quarn app logs`, `app logs stats` and `app logs sql` against the fake platform."""
import json
import os
import pty
import select
import subprocess
import time

import pytest

from conftest import QUARN
from fake_platform import Reply, problem

SCOPE = ("--project", "demo", "-a", "web")
ROW_A = {"id": "a", "createdAt": 1700000000123456789, "level": "warn", "process": "web", "instance": 2,
         "message": "slow"}
ROW_B = {"id": "b", "createdAt": 1700000001000000000, "level": "error", "resourceId": "pod-1",
         "message": "boom\x1b[2J", "attributes": {"k": "v"}}
META = {"segmentsFetched": 3, "segmentsListed": 10, "bytesScanned": 2048}


def out_row(row):
    """The output row the client prints for a server row."""
    keys = {"id": "id", "ts": "createdAt", "ts_origin": "tsOrigin", "ts_observed": "tsObserved", "level": "level",
            "severity": "severityNumber", "source": "source", "stream": "stream", "process": "process",
            "instance": "instance", "resource": "resourceId", "component": "component", "node": "nodeId",
            "message": "message", "attributes": "attributes", "trace_id": "traceId", "span_id": "spanId"}
    out = {k: row.get(v) for k, v in keys.items()}
    return out


def dumps(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_schema_exact_and_without_sign_in(quarn):
    res = quarn("app", "logs", "--schema")
    assert res.code == 0, res
    schema = json.loads(res.out)
    assert res.out == json.dumps(schema, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    assert schema["title"] == "quarn log row"
    assert schema["required"] == ["id", "ts", "level", "message"]
    assert sorted(schema["properties"]) == sorted(out_row({}).keys() | {"time"})
    assert schema["properties"]["ts"] == {
        "description": "Effective event time, nanos since epoch: ts_origin when known, else ts_observed.",
        "type": ["integer", "null"]}
    assert schema["properties"]["attributes"]["type"] == ["object", "null"]
    res = quarn("--json", "app", "logs", "--schema", "stats")
    assert res.code == 0, res
    assert res.out.endswith('\n{"command":"app.logs.stats","data":{"schema":"printed"},"ok":true}\n')


def test_json_rows_metadata_and_envelope(quarn, platform, sa):
    platform.route("GET", "/v1/logs", *[Reply(200, [ROW_B, ROW_A], headers=[
        ("link", '</v1/logs?scope=app&cursor=abc%3D&limit=2>; rel="next"'), ("x-quarn-log-meta", json.dumps(META))])] * 2,
                   any_query=True)
    before = int(time.time())
    res = quarn("--json", *SCOPE, "app", "logs", "--since", "2h", "--limit", "2", "--level", "warn+",
                "--source", "a&b", extra_env=sa)
    assert res.code == 0, res
    lines = res.out.splitlines()
    assert len(lines) == 3
    assert json.loads(lines[0]) == {**out_row(ROW_A), "time": "2023-11-14T22:13:20.123Z"}
    assert lines[0] == dumps(json.loads(lines[0]))
    # --json rows carry the message unchanged.
    assert json.loads(lines[1])["message"] == "boom\x1b[2J"
    assert lines[2] == '{"command":"app.logs","data":{"cursor":"abc%3D","partial":true,"rows":2},"ok":true}'
    meta = json.loads(res.err)
    assert meta["scope"] == {"kind": "app", "app": "web"}
    assert meta["meta"] == META and meta["partial"] is True and meta["cursor"] == "abc%3D" and meta["rows"] == 2
    assert meta["until"] is None
    (req,) = platform.requests
    assert req.header("authorization") == "Bearer sk_test"
    target = req.target
    assert target.startswith("/v1/logs?scope=app&scopeId=demo&app=web&excludeAudit=true&limit=2&source=a%26b"
                             "&severityMin=13&since=")
    since = int(target.rsplit("since=", 1)[1])
    assert abs(since - (before - 7200) * 10**9) <= 5 * 10**9

    # The printed cursor goes back unchanged: no second encoding.
    platform.clear_log()
    res = quarn("--json", *SCOPE, "app", "logs", "--cursor", "abc%3D", extra_env=sa)
    assert res.code == 0, res
    assert "&cursor=abc%3D&since=" in platform.requests[0].target


def test_human_rows_cost_line_no_colour_in_a_pipe(quarn, platform, sa):
    platform.route("GET", "/v1/logs", *[Reply(200, [ROW_B, ROW_A], headers=[("x-quarn-log-meta", json.dumps(META))])] * 2,
                   any_query=True)
    res = quarn(*SCOPE, "app", "logs", "--no-follow", extra_env=sa)
    assert res.code == 0, res
    assert res.out == ("22:13:20 WARN   web/2          slow\n"
                       "22:13:21 ERROR  pod-1          boom\\x1b[2J\n")
    assert res.err == "2 rows · scanned 3/10 segments (2.0 KB)\n"
    res = quarn(*SCOPE, "app", "logs", "--no-follow", "--utc", extra_env=sa)
    assert res.out.splitlines()[0] == "2023-11-14T22:13:20.123Z WARN   web/2          slow"


def test_colour_only_on_a_terminal(platform, sa, env, workdir):
    platform.route("GET", "/v1/logs", *[Reply(200, [ROW_B, ROW_A])] * 2, any_query=True)

    def run_on_pty(*extra):
        master, slave = pty.openpty()
        proc = subprocess.Popen([str(QUARN), *SCOPE, "app", "logs", "--no-follow", *extra], stdout=slave,
                                stderr=subprocess.PIPE, env={**env, **sa}, cwd=workdir)
        os.close(slave)
        data = b""
        while True:
            r, _, _ = select.select([master], [], [], 10)
            if not r:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        os.close(master)
        assert proc.wait(10) == 0, proc.stderr.read()
        return data.decode().replace("\r\n", "\n")

    assert run_on_pty() == ("22:13:20 \x1b[33mWARN  \x1b[0m web/2          slow\n"
                            "22:13:21 \x1b[31mERROR \x1b[0m pod-1          boom\\x1b[2J\n")
    assert "\x1b[3" not in run_on_pty("--no-color")


def test_follow_dedups_advances_and_ends_on_error(quarn, platform, sa):
    first = [ROW_B, ROW_A]
    again = {"id": "c", "createdAt": 1700000002000000000, "message": "new"}
    platform.route("GET", "/v1/logs", Reply(200, first), Reply(200, [again, ROW_B]),
                   problem(403, "scan quota used up", code="quota_exceeded"), any_query=True)
    res = quarn("--json", *SCOPE, "app", "logs", extra_env=sa)
    assert res.code == 9, res
    rows = [json.loads(line)["id"] for line in res.out.splitlines()]
    assert rows == ["a", "b", "c"]  # no envelope in follow mode
    err = res.err.splitlines()
    assert len(err) == 3 and json.loads(err[1])["rows"] == 1
    assert json.loads(err[2])["error"] == {"code": "budget_exhausted", "message": "scan quota used up"}
    polls = platform.requests[1:]
    assert len(polls) == 2
    for p in polls:
        assert p.query["since"] == [str(1700000001000000000 + 1)] or p is polls[1]
        assert "until" not in p.query and "cursor" not in p.query
    assert polls[1].query["since"] == [str(1700000002000000000 + 1)]


def test_context_expansion(quarn, platform, sa):
    hit = {"id": "h", "createdAt": 1714564800 * 10**9, "resourceId": "pod-a", "message": "timeout"}
    platform.route("GET", "/v1/logs", Reply(200, [hit]), any_query=True)
    around = [{"id": "n", "createdAt": 1714564801 * 10**9, "message": "after"}, hit,
              {"id": "p", "createdAt": 1714564799 * 10**9, "message": "before"}]
    platform.route("GET", "/v1/logs?scope=project&scopeId=demo&resource=pod-a&excludeAudit=true&limit=200"
                   f"&since={1714564770 * 10**9}&until={1714564830 * 10**9}",
                   Reply(200, around, headers=[("x-quarn-log-meta", '{"partial":true,"segmentsFetched":1}')]))
    res = quarn("--json", *SCOPE, "app", "logs", "-q", "timeout", "--context", "30s", "--since", "1h", extra_env=sa)
    assert res.code == 0, res
    lines = res.out.splitlines()
    assert [json.loads(line)["id"] for line in lines[:-1]] == ["p", "h", "n"]
    assert lines[-1] == '{"command":"app.logs","data":{"context":"30s","rows":3},"ok":true}'
    meta = json.loads(res.err)
    assert meta["partial"] is True and meta["meta"] == {"partial": True, "segmentsFetched": 1}
    assert len(platform.requests) == 2


@pytest.mark.parametrize("reply", [Reply(429, "slow"), problem(403, "over", code="quota_exceeded"),
                                   Reply(403, b'{"code":"quota_exceeded","detail":"over \\ud800"}')],
                         ids=["429", "quota", "quota, lone surrogate"])
def test_rows_budget_exits_9(quarn, platform, sa, reply):
    platform.route("GET", "/v1/logs", reply, any_query=True)
    res = quarn(*SCOPE, "app", "logs", "--no-follow", extra_env=sa)
    assert res.code == 9, res


def test_time_errors_exit_2(quarn, platform, sa):
    for spec, msg in (("9:30", "not a duration or timestamp: '9:30'"), ("24:00", "not a time of day: '24:00'"),
                      ("99999999999999d", "duration out of range: '99999999999999d'")):
        res = quarn(*SCOPE, "app", "logs", "--since", spec, extra_env=sa)
        assert res.code == 2, res
        assert res.err == f"error: {msg}\n"
    assert platform.requests == []


STATS = {"buckets": [{"total": 0}, {"total": 2}, {"total": 8}], "total": 10, "since": 0, "until": 60000000000,
         "facets": {"level": {"error": 3, "info": 7}}, "meta": {"segmentsFetched": 1, "segmentsListed": 2,
                                                                "bytesScanned": 10}}


def test_stats_human_json_and_request(quarn, platform, sa):
    platform.route("GET", "/v1/logs/stats", Reply(200, STATS), Reply(200, STATS), any_query=True)
    res = quarn(*SCOPE, "app", "logs", "stats", "--buckets", "3", "--level", "error", extra_env=sa)
    assert res.code == 0, res
    assert res.out == (" ▃█\n1970-01-01T00:00:00.000Z  →  1970-01-01T00:01:00.000Z   (peak 8/bucket)\n"
                       "10 rows\n  level      info 7 · error 3\n")
    assert res.err == "scanned 1/2 segments (10 B)\n"
    assert platform.requests[0].target.startswith(
        "/v1/logs/stats?scope=app&scopeId=demo&app=web&excludeAudit=true&limit=3&level=error&since=")
    res = quarn("--json", "--project", "demo", "app", "logs", "--all", "stats", extra_env=sa)
    assert res.code == 0, res
    assert res.out == dumps(STATS) + "\n"
    assert "limit=60&" in platform.requests[1].target and "scope=project&scopeId=demo&excl" in platform.requests[1].target


def test_sql_table_and_body(quarn, platform, sa):
    answer = {"columns": ["level", "n"], "rows": [{"level": "error", "n": 3}, {"level": None}]}
    platform.route("POST", "/v1/logs/query", Reply(200, answer), Reply(200, answer))
    res = quarn("app", "logs", "--platform", "sql", "--until", "2024-05-01T12:00:00Z", "--level", "error",
                "SELECT level, count(*) n FROM logs GROUP BY 1", extra_env=sa)
    assert res.code == 0, res
    assert res.out == "level  n\n─────  ─\nerror  3\n—      —\n"
    assert res.err == ""
    body = platform.requests[0].json()
    assert set(body) == {"sql", "scope", "since", "until"}
    assert body["sql"] == "SELECT level, count(*) n FROM logs GROUP BY 1" and body["scope"] == "platform"
    assert body["until"] == 1714564800 * 10**9
    platform.clear_log()
    res = quarn(*SCOPE, "app", "logs", "sql", "--resource", "pod-9", "SELECT 1", extra_env=sa)
    assert res.code == 0, res
    body = platform.requests[0].json()
    assert set(body) == {"sql", "scopeId", "resource", "since"} and body["resource"] == "pod-9"


@pytest.mark.parametrize("verb,method,path", [(("stats",), "GET", "/v1/logs/stats"),
                                              (("sql", "SELECT 1"), "POST", "/v1/logs/query")])
def test_stats_and_sql_budget_exit_1(quarn, platform, sa, verb, method, path):
    platform.route(method, path, Reply(429, "slow"), any_query=method == "GET")
    res = quarn(*SCOPE, "app", "logs", *verb, extra_env=sa)
    assert res.code == 1, res
    assert res.err == "error: HTTP 429 Too Many Requests\n"


# Rows the tree reader cannot hold are shown with the rest of their page, numbers as sent.
HOSTILE = (b'[{"id":"a","createdAt":18446744073709551617,"message":"\\ud800 x"},'
           b'{"id":"b","attributes":{"n":1e400,"i":-9223372036854775809,"j":123456789012345678901234567890}},'
           b'{"id":"c","message":"\xff"}]')


def test_rows_the_tree_cannot_hold(quarn, platform, sa):
    platform.route("GET", "/v1/logs", *[Reply(200, HOSTILE, headers=[
        ("x-quarn-log-meta", '{"partial":true,"segmentsFetched":1,"segmentsListed":2,"bytesScanned":1e400}')])] * 2,
                   any_query=True)
    res = quarn("--json", *SCOPE, "app", "logs", "--no-follow", extra_env=sa)
    assert res.code == 0, res
    lines = res.out.splitlines()
    assert len(lines) == 4 and lines[3] == '{"command":"app.logs","data":{"cursor":null,"partial":true,"rows":3},"ok":true}'
    assert '"message":"\\ud800 x"' in lines[2] and '"ts":18446744073709551617' in lines[2]
    assert '{"i":-9223372036854775809,"j":123456789012345678901234567890,"n":1e400}' in lines[1]
    assert json.loads(lines[0])["message"] == "\ufffd"
    meta = json.loads(res.err)
    assert meta["partial"] is True and meta["meta"] == {"partial": True, "segmentsFetched": 1, "segmentsListed": 2}
    res = quarn(*SCOPE, "app", "logs", "--no-follow", extra_env=sa)
    assert res.code == 0, res
    assert res.out.splitlines()[2].endswith("INFO   -              \ufffd x")
    assert res.err == "3 rows · scanned 1/2 segments (0 B) · ⚠ truncated — pass --cursor to continue\n"


# Answers passed on as the server wrote them: numbers no double holds keep their digits in both
# modes, and a lone surrogate escape is written as it came (--json) or shown as U+FFFD.
# Each case: the command, its route, the answer, the --json lines, the human lines (split on blanks).
ANSWER_CASES = [
    ("sql", ("app", "logs", "sql", "SELECT n"), ("POST", "/v1/logs/query"),
     b'{"columns":["n","s"],"rows":[{"s":"bad \\ud800 byte","n":18446744073709551617},{"n":-9223372036854775809},'
     b'{"n":123456789012345678901234567890},{"n":1e400}]}',
     ['{"columns":["n","s"],"rows":[{"n":18446744073709551617,"s":"bad \\ud800 byte"},{"n":-9223372036854775809},'
      '{"n":123456789012345678901234567890},{"n":1e400}]}'],
     [["n", "s"], ["─" * 30, "─" * 10], ["18446744073709551617", "bad", "\ufffd", "byte"],
      ["-9223372036854775809", "—"], ["123456789012345678901234567890", "—"], ["1e400", "—"]]),
    ("stats", ("app", "logs", "stats"), ("GET", "/v1/logs/stats"),
     b'{"total":18446744073709551617,"facets":{"level\\ud800":{"info":123456789012345678901234567890}},'
     b'"buckets":[{"total":1e400}]}',
     ['{"buckets":[{"total":1e400}],"facets":{"level\\ud800":{"info":123456789012345678901234567890}},'
      '"total":18446744073709551617}'],
     [["18446744073709551617", "rows"], ["level\ufffd", "info", "123456789012345678901234567890"]]),
    ("events", ("app", "events"), ("GET", "/v1/projects/demo/apps/app_1/events"),
     b'[{"at":18446744073709551617,"kind":"Big","message":"bad \\ud800 byte"},{"at":1e400,"kind":"Huge","message":"m"}]',
     ['{"at":18446744073709551617,"kind":"Big","message":"bad \\ud800 byte"}', '{"at":1e400,"kind":"Huge","message":"m"}',
      '{"command":"app.events","data":{"app":"web","count":2},"ok":true}'],
     [["Big", "bad", "\ufffd", "byte"], ["Huge", "m"]]),
]


@pytest.mark.parametrize("args, route, body, json_lines, human", [c[1:] for c in ANSWER_CASES],
                         ids=[c[0] for c in ANSWER_CASES])
def test_answers_keep_the_servers_numbers_and_strings(quarn, platform, sa, args, route, body, json_lines, human):
    if args[1] == "events":
        platform.route("GET", "/v1/projects/demo/apps",
                       *[Reply(200, [{"metadata": {"id": "app_1"}, "spec": {"name": "web"}}])] * 2)
    platform.route(*route, Reply(200, body), Reply(200, body), any_query=route[1] == "/v1/logs/stats")
    res = quarn("--json", *SCOPE, *args, extra_env=sa)
    assert res.code == 0, res
    assert res.out.splitlines() == json_lines
    res = quarn(*SCOPE, *args, extra_env=sa)
    assert res.code == 0, res
    assert [line.split() for line in res.out.splitlines()] == human


def test_follow_goes_on_past_the_newest_instant(quarn, platform, sa):
    last = {"id": "m", "createdAt": 9223372036854775807, "message": "at the end of time"}
    platform.route("GET", "/v1/logs", Reply(200, [last]), Reply(200, [last]), problem(403, "done", code="quota_exceeded"),
                   any_query=True)
    res = quarn("--json", *SCOPE, "app", "logs", extra_env=sa)
    assert res.code == 9, res
    assert [json.loads(line)["id"] for line in res.out.splitlines()] == ["m"]
    assert len(platform.requests) == 3
    for poll in platform.requests[1:]:
        assert int(poll.query["since"][0]) <= time.time_ns()


def test_unreadable_page_is_an_error_also_when_following(quarn, platform, sa):
    platform.route("GET", "/v1/logs", Reply(200, b'[{"id":"a"},'), any_query=True)
    res = quarn(*SCOPE, "app", "logs", "--no-follow", extra_env=sa)
    assert res.code == 1, res
    assert res.err == "error: the log page is not JSON: it ends early, after 12 bytes\n"
    platform.route("GET", "/v1/logs", Reply(200, [ROW_A]), Reply(200, HOSTILE), Reply(200, b"<html>"),
                   any_query=True)
    res = quarn("--json", *SCOPE, "app", "logs", extra_env=sa)
    assert res.code == 1, res
    assert [json.loads(line)["id"] for line in res.out.splitlines()] == ["a", "c", "b"]
    assert json.loads(res.err.splitlines()[-1])["error"]["message"] == \
        "the log page is not JSON: unexpected byte 0x3c at offset 0"


def test_printed_cursor_goes_back_byte_for_byte(quarn, platform, sa):
    platform.route("GET", "/v1/logs", *[Reply(200, [ROW_A], headers=[("link", '</v1/logs?cursor=ab+c/d==&limit=1>')])] * 2,
                   any_query=True)
    res = quarn("--json", *SCOPE, "app", "logs", "--no-follow", extra_env=sa)
    cursor = json.loads(res.out.splitlines()[-1])["data"]["cursor"]
    assert cursor == "ab+c/d=="
    platform.clear_log()
    res = quarn("--json", *SCOPE, "app", "logs", "--cursor", cursor, extra_env=sa)
    assert res.code == 0, res
    assert "&cursor=ab+c/d==&since=" in platform.requests[0].target


def test_future_row_does_not_stop_follow(quarn, platform, sa):
    future = {"id": "f", "createdAt": 4102444800 * 10**9, "message": "from 2100"}
    platform.route("GET", "/v1/logs", Reply(200, [future, ROW_A]), Reply(200, [future]),
                   problem(403, "done", code="quota_exceeded"), any_query=True)
    before = time.time_ns()
    res = quarn("--json", *SCOPE, "app", "logs", extra_env=sa)
    assert res.code == 9, res
    assert [json.loads(line)["id"] for line in res.out.splitlines()] == ["a", "f"]
    for poll in platform.requests[1:]:
        assert before <= int(poll.query["since"][0]) <= time.time_ns()
