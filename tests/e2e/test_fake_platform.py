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


@pytest.mark.parametrize(
    "script, sent, verdict",
    [
        (lambda f: f.route("GET", "/a"), ["/a", "/a"], []),
        (lambda f: f.route("GET", "/a"), [], ["route never used: GET /a"]),
        (lambda f: f.route("POST", "/a"), ["/a"], ["unexpected request: GET /a", "route never used: POST /a"]),
        (lambda f: f.route("GET", "/a?x=1"), ["/a?x=2"], ["unexpected request: GET /a?x=2", "route never used: GET /a?x=1"]),
        (lambda f: f.route("GET", "/a", Reply(500), Reply(200)), ["/a"],
         ["route GET /a: only 1 of its 2 replies handed out"]),
        (lambda f: f.route("GET", "/a", Reply(500), Reply(200)), ["/a", "/a", "/a"], []),
        (lambda f: f.route("GET", "/a", optional=True), [], []),
        (lambda f: f.allow_unexpected(), ["/b"], []),
        (lambda f: None, ["/b?q"], ["unexpected request: GET /b?q"]),
        # A route scripted anew must be used anew.
        (lambda f: (f.route("GET", "/a"), get(f, "/a"), f.route("GET", "/a", Reply(204))), [],
         ["route never used: GET /a"]),
    ],
)
def test_verdict(script, sent, verdict):
    fake = FakePlatform().start()
    try:
        script(fake)
        for target in sent:
            get(fake, target)
    finally:
        fake.stop()
    assert fake.verdict() == verdict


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

        def sa(platform):
            return {"QUARN_API_TOKEN": "sk", "QUARN_API": platform.url}

        def test_expects_exit_4_on_an_unscripted_404(quarn, platform):
            assert quarn("projects", "list", extra_env=sa(platform)).code == 4

        def test_leaves_a_route_unused(quarn, platform):
            platform.route("GET", "/v1/orgs", Reply(200, []))

        def test_leaves_a_second_platform_unused(quarn, platform, make_platform):
            platform.route("GET", "/v1/orgs", Reply(200, []))
            make_platform().route("GET", "/v1/orgs", Reply(200, []))
            assert quarn("projects", "list", extra_env=sa(platform)).code == 0

        def test_scripts_its_404(quarn, platform):
            platform.route("GET", "/v1/orgs", Reply(404))
            assert quarn("projects", "list", extra_env=sa(platform)).code == 4
        """
    )
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-rE")
    # Every test body passes; the three careless ones error at teardown.
    result.assert_outcomes(passed=4, errors=3)
    result.stdout.fnmatch_lines_random([
        "*unexpected request: GET /v1/orgs",
        "*route never used: GET /v1/orgs",
        "ERROR*test_expects_exit_4_on_an_unscripted_404*",
        "ERROR*test_leaves_a_route_unused*",
        "ERROR*test_leaves_a_second_platform_unused*",
    ])
