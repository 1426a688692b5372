"""Shared fixtures: the built binary, a clean HOME and working directory, a runner, the fake platform,
a service-account key aimed at it, and the scripts most tests start from."""
import atexit
import functools
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from fake_platform import FakePlatform, Reply

REPO = Path(__file__).resolve().parents[2]
QUARN = Path(os.environ.get("QUARN_BIN", REPO / "build" / "quarn")).resolve()


@functools.cache
def stripped_quarn():
    """The built binary without its debug sections, made once per test process: the same program
    (symbols kept for sanitizer reports) at a fraction of the size, for tests that copy it."""
    d = Path(tempfile.mkdtemp(prefix="quarn-stripped-"))
    atexit.register(shutil.rmtree, d, True)
    exe = d / "quarn"
    subprocess.run(["objcopy", "--strip-debug", str(QUARN), str(exe)], check=True)
    return exe


class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")
        self.out_bytes = proc.stdout

    def __repr__(self):
        return f"<exit {self.code} out={self.out!r} err={self.err!r}>"


@pytest.fixture
def env(tmp_path):
    """A minimal environment with its own HOME; tests add what they need."""
    home = tmp_path / "home"
    home.mkdir()
    e = {
        "HOME": str(home),
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LANG": "C.UTF-8",
    }
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if k in os.environ:
            e[k] = os.environ[k]
    return e


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def quarn(env, workdir):
    """quarn(*args, input=b"", extra_env={}) -> Result, run in the test's workdir."""

    def run(*args, input=b"", extra_env=None, cwd=None, argv0=None, timeout=60):
        e = dict(env)
        if extra_env:
            e.update(extra_env)
        exe = str(QUARN) if argv0 is None else argv0
        proc = subprocess.run(
            [exe, *args],
            input=input,
            capture_output=True,
            env=e,
            cwd=cwd or workdir,
            timeout=timeout,
        )
        return Result(proc)

    return run


@pytest.fixture
def make_platform():
    """make_platform(tls=None) -> a started FakePlatform, stopped and judged at teardown."""
    started = []

    def make(tls=None):
        fake = FakePlatform(tls=tls).start()
        started.append(fake)
        return fake

    yield make
    for fake in started:
        fake.stop()
    faults = [f"{fake.url}: {line}" for fake in started for line in fake.verdict()]
    if faults:
        pytest.fail("fake platform:\n  " + "\n  ".join(faults), pytrace=False)


@pytest.fixture
def platform(make_platform):
    """A scripted fake of the platform's API on 127.0.0.1 (see fake_platform.py)."""
    return make_platform()


def service_account(platform):
    """The environment of a service-account key aimed at `platform`."""
    return {"QUARN_API_TOKEN": "sk_test", "QUARN_API": platform.url}


@pytest.fixture
def sa(platform):
    """The environment of a service-account key aimed at the fake platform."""
    return service_account(platform)


def write_app_toml(workdir, app="shop", extra='[deploy]\nimage = "img:1"\n'):
    """An app.toml for `app` in project "proj", `extra` appended."""
    (workdir / "app.toml").write_text(f'app = "{app}"\nproject = "proj"\n' + extra)


APPS = "/v1/projects/proj/apps"


def with_shop(platform, times=1):
    """Scripts the lookup that finds app "shop" (id app_1) in project "proj", answered `times` times."""
    platform.route("GET", APPS, *[Reply(200, [{"metadata": {"id": "app_1"}, "spec": {"name": "shop"}}])] * times)
