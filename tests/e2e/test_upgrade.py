"""cli upgrade against a loopback release server: the version document and the package registry."""
import hashlib
import json
import os
import platform as host
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import Result, stripped_quarn
from fake_platform import Reply

CURRENT = "0.2.4"
ASSET = f"quarn-linux-{host.machine()}"
HINT = "re-run with sudo or reinstall with: curl -fsSL https://get.quarn.dev | sh"


def release(version):
    """A stand-in release executable that runs and prints its version."""
    return f"#!/bin/sh\necho quarn {version}\n".encode()


class Install:
    """A copy of the built binary in a directory of its own: the executable to upgrade."""

    def __init__(self, root, env, server):
        self.dir = root / "bin"
        self.dir.mkdir(parents=True)
        self.exe = self.dir / "quarn"
        shutil.copy2(stripped_quarn(), self.exe)
        self.original = self.exe.read_bytes()
        self.server = server
        self.env = dict(env, QUARN_CLI_BASE=server.url + "/cli/", QUARN_PKG_BASE=server.url + "/pkg")

    def run(self, *args, extra_env=None, user=None):
        e = dict(self.env, **(extra_env or {}))
        proc = subprocess.run([str(self.exe), *args], capture_output=True, env=e, timeout=60, user=user)
        return Result(proc)

    def publish(self, version, body=None, checksum=None):
        body = release(version) if body is None else body
        checksum = hashlib.sha256(body).hexdigest() + "  " + ASSET + "\n" if checksum is None else checksum
        self.server.route("GET", f"/pkg/{version}/{ASSET}.sha256", Reply(200, checksum))
        self.server.route("GET", f"/pkg/{version}/{ASSET}", Reply(200, body))
        return body

    def latest(self, text, times=1):
        self.server.route("GET", "/cli/version", *[Reply(200, text)] * times)

    def untouched(self):
        return self.exe.read_bytes() == self.original and sorted(os.listdir(self.dir)) == sorted(
            p for p in os.listdir(self.dir) if not p.startswith(".quarn-upgrade-"))


@pytest.fixture
def inst(tmp_path, env, platform):
    return Install(tmp_path, env, platform)


@pytest.mark.parametrize("doc, newer, human", [
    ("0.2.5\n", True, "quarn 0.2.4 — 0.2.5 is available (run: quarn cli upgrade)\n"),
    ("0.2.4", False, "quarn 0.2.4 — up to date\n"),
    ("0.1.9", False, "quarn 0.2.4 — up to date\n"),
])
def test_check_reports_and_changes_nothing(inst, doc, newer, human):
    inst.latest(doc, 2)
    r = inst.run("cli", "upgrade", "--check", "--force")  # --check wins over every other branch
    assert (r.code, r.out, r.err) == (0, human, "")
    r = inst.run("--json", "cli", "upgrade", "--check")
    assert json.loads(r.out) == {"command": "cli.upgrade", "ok": True, "data": {
        "current": CURRENT, "latest": doc.strip(), "upgradeAvailable": newer}}
    assert inst.untouched()
    assert [q.path for q in inst.server.requests] == ["/cli/version"] * 2


@pytest.mark.parametrize("doc, human", [
    ("0.2.4", "quarn 0.2.4 — already up to date\n"),
    ("0.1.0", "quarn 0.2.4 is newer than the published 0.1.0 — not downgrading (use --force, or --version 0.1.0)\n"),
    # Equal triples but another text: not the same release, and not newer.
    ("v0.2.4", "quarn 0.2.4 is newer than the published v0.2.4 — not downgrading (use --force, or --version v0.2.4)\n"),
])
def test_nothing_to_install_without_force(inst, doc, human):
    inst.latest(doc, 2)
    r = inst.run("cli", "upgrade")
    assert (r.code, r.out, r.err) == (0, human, "")
    r = inst.run("--json", "cli", "upgrade")
    assert json.loads(r.out)["data"] == {"changed": False, "current": CURRENT, "latest": doc}
    assert inst.untouched()


def test_install_newer_release_refreshes_helper_copy(inst):
    inst.latest("0.2.5\n")
    body = inst.publish("0.2.5")
    helper = inst.dir / "docker-credential-quarn"
    helper.write_bytes(b"stale copy")
    helper.chmod(0o600)
    r = inst.run("cli", "upgrade")
    assert r.code == 0, r
    assert r.out == (f"downloading quarn 0.2.5 ({ASSET}) ...\n"
                     f"quarn 0.2.4 -> 0.2.5  ({inst.exe})\n"
                     f"refreshed credential helper: {helper}\n")
    for f in (inst.exe, helper):
        assert f.read_bytes() == body and stat.S_IMODE(f.stat().st_mode) == 0o755
    assert subprocess.run([str(inst.exe), "--version"], capture_output=True).stdout == b"quarn 0.2.5\n"
    assert sorted(os.listdir(inst.dir)) == ["docker-credential-quarn", "quarn"]
    paths = [q.path for q in inst.server.requests]
    assert paths == ["/cli/version", f"/pkg/0.2.5/{ASSET}.sha256", f"/pkg/0.2.5/{ASSET}"]


def test_json_install_of_an_older_version_leaves_a_helper_link_alone(inst, tmp_path):
    body = inst.publish("0.2.3", checksum=hashlib.sha256(release("0.2.3")).hexdigest().upper() + " file\n")
    helper = inst.dir / "docker-credential-quarn"
    helper.symlink_to(inst.exe)
    r = inst.run("--json", "cli", "upgrade", "--version", " vv0.2.3 ")
    assert r.code == 0, r
    assert json.loads(r.out) == {"command": "cli.upgrade", "ok": True, "data": {
        "changed": True, "credentialHelper": None, "current": CURRENT, "latest": "0.2.3", "path": str(inst.exe)}}
    assert inst.exe.read_bytes() == body and helper.is_symlink()


def test_force_reinstalls_the_same_and_the_v_spelling(inst):
    inst.latest("v0.2.4")
    inst.publish("v0.2.4")
    r = inst.run("--json", "cli", "upgrade", "--force")
    assert r.code == 0 and json.loads(r.out)["data"]["latest"] == "v0.2.4", r
    inst.exe.write_bytes(inst.original)
    inst.exe.chmod(0o755)
    inst.publish("0.2.4")
    r = inst.run("cli", "upgrade", "--version", "0.2.4")
    assert (r.code, r.out) == (0, "quarn 0.2.4 — already up to date\n"), r
    assert inst.run("--json", "cli", "upgrade", "--version", "0.2.4", "--force").code == 0


def wait_for_request(server, path, proc):
    while not inst_requested(server, path):
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.01)


def inst_requested(server, path):
    return any(q.path == path for q in server.requests)


@pytest.mark.parametrize("change", ["replaced", "moved"])
@pytest.mark.parametrize("given", [None, "0.2.5"])
def test_an_executable_replaced_meanwhile_is_left_alone(inst, change, given):
    # Another upgrade (or a package manager) swaps the file while this one waits on the network.
    waits_on = f"/pkg/0.2.5/{ASSET}.sha256" if given else "/cli/version"
    digest = hashlib.sha256(release("0.2.5")).hexdigest()
    if given is None:
        inst.server.route("GET", "/cli/version", Reply(200, "0.2.5", delay=1.0))
    else:
        inst.server.route("GET", waits_on, Reply(200, digest, delay=1.0))
        inst.server.route("GET", f"/pkg/0.2.5/{ASSET}", Reply(200, release("0.2.5")))
    args = ["--json", "cli", "upgrade"] + (["--version", given] if given else [])
    proc = subprocess.Popen([str(inst.exe), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=inst.env)
    wait_for_request(inst.server, waits_on, proc)
    other = inst.dir / "other"
    other.write_bytes(b"#!/bin/sh\necho other\n")
    if change == "replaced":
        os.rename(other, inst.exe)
    else:
        os.rename(inst.exe, inst.dir / "quarn.old")
    out, err = proc.communicate(timeout=60)
    r = Result(subprocess.CompletedProcess(proc.args, proc.returncode, out, err))
    assert fail(r, 1, "failure") == "the running executable was moved or replaced; run the upgrade again"
    assert sorted(os.listdir(inst.dir)) == (["quarn"] if change == "replaced" else ["other", "quarn.old"])
    if change == "replaced":
        assert inst.exe.read_bytes() == b"#!/bin/sh\necho other\n"


def test_a_later_upgrade_removes_what_ended_upgrades_left(inst):
    ended = subprocess.Popen(["true"])
    ended.wait()
    leftovers = {f".quarn-upgrade-{ended.pid}": False, f".quarn-upgrade-{os.getpid()}": True,
                 ".quarn-upgrade-x1": True, ".quarn-upgrade-": True}
    for name in leftovers:
        (inst.dir / name).write_bytes(b"half an executable")
    body = inst.publish("0.2.5")
    r = inst.run("cli", "upgrade", "--version", "0.2.5")
    assert r.code == 0, r
    assert inst.exe.read_bytes() == body
    # Only a process that may still run keeps its file, and names of no process stay.
    assert sorted(p for p in os.listdir(inst.dir) if p != "quarn") == sorted(n for n, kept in leftovers.items() if kept)


def default_signals():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_an_install_interrupted_while_writing_removes_its_temporary_file(inst, sig):
    # Large enough that the write takes a while: the test stops the process while the
    # temporary file is there, then sends the signal.
    body = inst.publish("0.2.5", body=release("0.2.5") + b"\0" * (96 << 20))
    for attempt in range(5):
        proc = subprocess.Popen([str(inst.exe), "cli", "upgrade", "--version", "0.2.5"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=inst.env, preexec_fn=default_signals)
        temporary = inst.dir / f".quarn-upgrade-{proc.pid}"
        while not temporary.exists() and proc.poll() is None:
            pass
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGSTOP)
        caught = temporary.exists() and proc.poll() is None
        if caught:
            os.kill(proc.pid, sig)
            os.kill(proc.pid, signal.SIGCONT)
        proc.wait(timeout=60)
        if caught:
            break
        inst.exe.write_bytes(inst.original)  # the write won the race: try again
        inst.exe.chmod(0o755)
    else:
        pytest.skip("the write never lasted long enough to be interrupted")
    assert proc.returncode == -sig
    assert inst.untouched()
    assert body  # published, and never installed


def fail(r, kind, code):
    assert r.code == kind and r.out == "", r
    env = json.loads(r.err)
    assert env["command"] == "cli.upgrade" and env["error"]["code"] == code and env["ok"] is False
    return env["error"]["message"]


@pytest.mark.parametrize("reply, message", [
    (Reply(404, "gone"), "{url}/cli/version returned HTTP 404 Not Found"),
    (Reply(200, b"\xff0.2.5"), "bad response from {url}/cli/version: stream did not contain valid UTF-8"),
    (Reply(200, "0.3\n"), '{url}/cli/version did not return a semver (got "0.3")'),
    (Reply(200, "1.2.3.4"), '{url}/cli/version did not return a semver (got "1.2.3.4")'),
    (Reply(200, "1.2.3-../../x"), '{url}/cli/version did not return a semver (got "1.2.3-../../x")'),
    (Reply(200, "1.2.3+a/b"), '{url}/cli/version did not return a semver (got "1.2.3+a/b")'),
    (Reply(200, ' "\\\t\x01\x7fé' + "x" * 50), '{url}/cli/version did not return a semver (got '
     '"\\"\\\\\\t\\u{1}\\u{7f}é' + "x" * 34 + '")'),
    (Reply(200, "0" * 65537), "could not reach {url}/cli/version: the response is larger than 65536 bytes"),
    (Reply(302, headers=[("Location", "http://0.0.0.0/version")]),
     "could not reach {url}/cli/version: redirect refused (http://0.0.0.0:80)"),
])
def test_version_document_failures(inst, reply, message):
    inst.server.route("GET", "/cli/version", reply)
    r = inst.run("--json", "cli", "upgrade", "--check")
    assert fail(r, 8, "network") == message.replace("{url}", inst.server.url)


def test_unreachable_version_document_and_refused_bases(inst):
    r = inst.run("--json", "cli", "upgrade", extra_env={"QUARN_CLI_BASE": "http://127.0.0.1:1"})
    assert fail(r, 8, "network").startswith("could not reach http://127.0.0.1:1/version: ")
    for var, value in [("QUARN_CLI_BASE", "http://get.example"), ("QUARN_CLI_BASE", ""),
                       ("QUARN_PKG_BASE", "http://pkg.example/")]:
        # The package base is checked only when there is something to download.
        args = ["--version", "9.9.9"] if var == "QUARN_PKG_BASE" else ["--check"]
        r = inst.run("--json", "cli", "upgrade", *args, extra_env={var: value})
        assert fail(r, 2, "usage") == (f'{var} "{value.rstrip("/")}" refused: it must begin with https://, '
                                       "or with http:// for a loopback host (127.0.0.0/8, ::1, localhost)")
    assert inst.untouched()


@pytest.mark.parametrize("given", ["../0.2.5", "0.2.5/../x", "1..2", "v", "", "0.2.5 x", "é",
                                   ".", "..", "v.", " v.. "])
def test_invalid_version_option(inst, given):
    r = inst.run("--json", "cli", "upgrade", f"--version={given}")
    assert fail(r, 2, "usage") == f"invalid version '{given}'"


def test_download_failures_install_nothing(inst):
    url = inst.server.url
    good = release("0.2.5")
    digest = hashlib.sha256(good).hexdigest()
    cases = [
        (None, None, f"download failed ({url}/pkg/0.2.5/{ASSET}.sha256): HTTP 404 Not Found"),
        (Reply(200, "ab" * 31 + "c"), None, f"published checksum for {ASSET} is not a sha256"),
        (Reply(200, b"\xff" * 64), None, "bad checksum response: stream did not contain valid UTF-8"),
        (Reply(200, digest), Reply(500), f"download failed ({url}/pkg/0.2.5/{ASSET}): HTTP 500 Internal Server Error"),
        (Reply(200, digest), Reply(200, good + b"tampered"),
         f"checksum mismatch for {ASSET} (want {digest}, got "
         f"{hashlib.sha256(good + b'tampered').hexdigest()}) — refusing to install"),
        (Reply(200, digest), Reply(200, headers=[("Content-Length", str(512 * 1024 * 1024 + 1))]),
         f"download failed ({url}/pkg/0.2.5/{ASSET}): the response is larger than 536870912 bytes"),
    ]
    for checksum, asset, message in cases:
        inst.server.route("GET", f"/pkg/0.2.5/{ASSET}.sha256", checksum or Reply(404))
        if asset is not None:
            inst.server.route("GET", f"/pkg/0.2.5/{ASSET}", asset)
        r = inst.run("--json", "cli", "upgrade", "--version", "0.2.5")
        assert fail(r, 8, "network") == message
        assert inst.untouched()
    r = inst.run("--json", "cli", "upgrade", "--version", "0.2.5", extra_env={"QUARN_PKG_BASE": "http://127.0.0.1:1"})
    assert fail(r, 8, "network").startswith(f"download failed (http://127.0.0.1:1/0.2.5/{ASSET}.sha256): ")


def test_unwritable_directory_keeps_the_executable(env, make_platform):
    server = make_platform()
    # The directory must be reachable by the unprivileged user this test may switch to.
    root = Path(tempfile.mkdtemp(prefix="quarn-upgrade-"))
    try:
        root.chmod(0o755)
        inst = Install(root, env, server)
        inst.publish("0.2.5")
        user = None
        if os.geteuid() == 0:
            user = 65534  # root writes anywhere: run as nobody instead
        else:
            inst.dir.chmod(0o555)
        r = inst.run("cli", "upgrade", "--version", "0.2.5", user=user)
        assert r.code == 1 and r.out == f"downloading quarn 0.2.5 ({ASSET}) ...\n", r
        first, second = r.err.split("\n")[:2]
        assert first.startswith(f"error: could not write to {inst.dir}/.quarn-upgrade-") and \
            first.endswith(": Permission denied"), r.err
        assert second == f"  If {inst.dir} is not writable by you, {HINT}"
        assert inst.untouched()
    finally:
        (root / "bin").chmod(0o755)
        shutil.rmtree(root)
