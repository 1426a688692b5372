"""The fake platform's own strictness: what its verdict lists, and that the fixture
turns a non-empty verdict into a failed test."""
import shutil
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from fake_platform import FakePlatform, Reply

pytest_plugins = ["pytester"]

HERE = Path(__file__).resolve().parent


def get(fake, target):
    try:
        with urllib.request.urlopen(fake.url + target, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


NO_ROUTE = "(no route)"
SPENT = "(its route's replies are all handed out)"


@pytest.mark.parametrize(
    "script, sent, statuses, verdict",
    [
        (lambda f: f.route("GET", "/a"), ["/a"], [200], []),
        (lambda f: f.route("GET", "/a"), [], [], ["route never used: GET /a"]),
        (lambda f: f.route("POST", "/a"), ["/a"], [404],
         [f"unexpected request: GET /a {NO_ROUTE}", "route never used: POST /a"]),
        # Each reply is handed out once: a request beyond the queue fails the test.
        (lambda f: f.route("GET", "/a"), ["/a", "/a"], [200, 404], [f"unexpected request: GET /a {SPENT}"]),
        (lambda f: f.route("GET", "/a", Reply(500), Reply(201)), ["/a"], [500],
         ["route GET /a: only 1 of its 2 replies handed out"]),
        (lambda f: f.route("GET", "/a", Reply(500), Reply(201)), ["/a", "/a"], [500, 201], []),
        (lambda f: f.route("GET", "/a", Reply(500), Reply(201)), ["/a", "/a", "/a"], [500, 201, 404],
         [f"unexpected request: GET /a {SPENT}"]),
        # With repeat the last reply answers every request after it, but is still owed once.
        (lambda f: f.route("GET", "/a", Reply(500), Reply(201), repeat=True), ["/a"] * 4, [500, 201, 201, 201], []),
        (lambda f: f.route("GET", "/a", Reply(500), Reply(201), repeat=True), ["/a"], [500],
         ["route GET /a: only 1 of its 2 replies handed out"]),
        (lambda f: f.route("GET", "/a", optional=True), [], [], []),
        (lambda f: f.allow_unexpected(), ["/b"], [404], []),
        (lambda f: None, ["/b?q"], [404], [f"unexpected request: GET /b?q {NO_ROUTE}"]),
        # A route with a query matches that raw target only, not another query or its order.
        (lambda f: f.route("GET", "/a?x=1&y=2"), ["/a?x=1&y=2"], [200], []),
        (lambda f: f.route("GET", "/a?x=1&y=2"), ["/a?y=2&x=1", "/a?x=1", "/a"], [404, 404, 404],
         [f"unexpected request: GET /a?y=2&x=1 {NO_ROUTE}", f"unexpected request: GET /a?x=1 {NO_ROUTE}",
          f"unexpected request: GET /a {NO_ROUTE}", "route never used: GET /a?x=1&y=2"]),
        # A route without a query matches the bare path only, unless it takes any query.
        (lambda f: f.route("GET", "/a"), ["/a?x=1"], [404],
         [f"unexpected request: GET /a?x=1 {NO_ROUTE}", "route never used: GET /a"]),
        (lambda f: f.route("GET", "/a", Reply(201), Reply(202), any_query=True), ["/a?x=1", "/a"], [201, 202], []),
        # The exact route answers first; the any-query route takes over once it is spent.
        (lambda f: (f.route("GET", "/a?x=1", Reply(201)), f.route("GET", "/a", Reply(202), any_query=True)),
         ["/a?x=1", "/a?x=1"], [201, 202], []),
        # A route scripted anew must be used anew.
        (lambda f: (f.route("GET", "/a"), get(f, "/a"), f.route("GET", "/a", Reply(204))), [], [],
         ["route never used: GET /a"]),
    ],
)
def test_verdict(script, sent, statuses, verdict):
    fake = FakePlatform().start()
    try:
        script(fake)
        assert [get(fake, target) for target in sent] == statuses
    finally:
        fake.stop()
    assert fake.verdict() == verdict


def test_any_query_is_for_a_route_without_one():
    with pytest.raises(ValueError):
        FakePlatform().route("GET", "/a?x=1", any_query=True)


def test_unexpected_request_still_gets_the_404():
    fake = FakePlatform().start()
    try:
        assert get(fake, "/nowhere") == 404
    finally:
        fake.stop()


def test_fixture_fails_the_test_at_teardown(pytester):
    shutil.copy(HERE / "conftest.py", pytester.path / "conftest.py")
    shutil.copy(HERE / "fake_platform.py", pytester.path / "fake_platform.py")
    pytester.makepyfile(
        test_inner="""
        from fake_platform import Reply

        def test_expects_exit_4_on_an_unscripted_404(quarn, sa):
            assert quarn("projects", "list", extra_env=sa).code == 4

        def test_leaves_a_route_unused(quarn, platform):
            platform.route("GET", "/v1/orgs", Reply(200, []))

        def test_leaves_a_second_platform_unused(quarn, platform, make_platform, sa):
            platform.route("GET", "/v1/orgs", Reply(200, []))
            make_platform().route("GET", "/v1/orgs", Reply(200, []))
            assert quarn("projects", "list", extra_env=sa).code == 0

        def test_expects_exit_4_when_its_one_reply_is_spent(quarn, platform, sa):
            platform.route("GET", "/v1/orgs", Reply(200, []))
            assert quarn("projects", "list", extra_env=sa).code == 0
            assert quarn("projects", "list", extra_env=sa).code == 4

        def test_scripts_its_404(quarn, platform, sa):
            platform.route("GET", "/v1/orgs", Reply(404))
            assert quarn("projects", "list", extra_env=sa).code == 4

        def test_scripts_a_repeated_reply(quarn, platform, sa):
            platform.route("GET", "/v1/orgs", Reply(200, []), repeat=True)
            assert quarn("projects", "list", extra_env=sa).code == 0
            assert quarn("projects", "list", extra_env=sa).code == 0
        """
    )
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-rE")
    # Every test body passes; the four careless ones error at teardown.
    result.assert_outcomes(passed=6, errors=4)
    result.stdout.fnmatch_lines_random([
        "*unexpected request: GET /v1/orgs (no route)",
        "*unexpected request: GET /v1/orgs (its route's replies are all handed out)",
        "*route never used: GET /v1/orgs",
        "ERROR*test_expects_exit_4_on_an_unscripted_404*",
        "ERROR*test_leaves_a_route_unused*",
        "ERROR*test_leaves_a_second_platform_unused*",
        "ERROR*test_expects_exit_4_when_its_one_reply_is_spent*",
    ])
