"""The docker credential helper: its verbs, whom `get` answers, and a real client
(skopeo) fetching credentials through it for a real registry on loopback."""
import base64
import gzip
import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile
import time
from pathlib import Path

import pytest

from conftest import Result, stripped_quarn
from fake_platform import Reply, save_login
from peers import docker_registry

NOT_FOUND = "credentials not found in native keychain\n"
DEEP = "[" * 100_000 + "]" * 100_000
NOT_LOGGED_IN = "not logged in — run `quarn auth login` or set QUARN_API_TOKEN\n"


def short_jwt(exp):
    """A token short enough for a bcrypt password file (72 bytes at most)."""
    payload = base64.urlsafe_b64encode(json.dumps({"exp": exp}, separators=(",", ":")).encode()).rstrip(b"=")
    return f"e30.{payload.decode()}.s"


@pytest.fixture
def helper(tmp_path):
    """The binary's directory holding the docker-credential-quarn link, as `auth docker` leaves it."""
    d = tmp_path / "bin"
    d.mkdir()
    shutil.copy2(stripped_quarn(), d / "quarn")
    os.symlink("quarn", d / "docker-credential-quarn")
    return d


def run_helper(env, helper, *verb, input=b"", extra_env=None, stdout=subprocess.PIPE, timeout=60):
    e = {**env, **(extra_env or {})}
    proc = subprocess.run([str(helper / "docker-credential-quarn"), *verb], input=input, stdout=stdout,
                          stderr=subprocess.PIPE, env=e, timeout=timeout)
    if proc.stdout is None:
        proc.stdout = b""
    return Result(proc)


@pytest.mark.parametrize("by_name", [False, True], ids=["link", "hidden-command"])
@pytest.mark.parametrize(
    "verb, code, out, err",
    [
        (["list"], 0, "{}", ""),
        (["store"], 0, "", ""),
        (["erase"], 0, "", ""),
        (["GET"], 2, "", "docker-credential-quarn: unknown verb 'GET'\n"),
        (["frobnicate"], 2, "", "docker-credential-quarn: unknown verb 'frobnicate'\n"),
    ],
)
def test_plain_verbs(quarn, env, helper, by_name, verb, code, out, err):
    stdin = b'{"ServerURL":"registry.quarn.dev","Username":"u","Secret":"s"}'
    if by_name:
        res = quarn("--json", "credential-helper", *verb, input=stdin)
    else:
        res = run_helper(env, helper, *verb, input=stdin)
    assert (res.code, res.out, res.err) == (code, out, err)


def test_link_without_verb_is_an_unknown_verb(env, helper):
    res = run_helper(env, helper)
    assert (res.code, res.out, res.err) == (2, "", "docker-credential-quarn: unknown verb ''\n")


@pytest.mark.parametrize(
    "address, config, served",
    [
        ("registry.quarn.dev\n", None, True),
        ("https://REGISTRY.quarn.dev/v2/", None, True),
        ("Mine.Example:5000", {"credHelpers": {"https://mine.example:5000/": "quarn"}}, True),
        ("mine.example:5000", {"credHelpers": {"mine.example:5000": "other"}}, False),
        ("mine.example", {"credHelpers": {"mine.example:5000": "quarn"}}, False),
        ("index.docker.io", {"credsStore": "quarn"}, False),
        ("", None, False),
        ("mine.example:5000", "not json", False),
        ("evil.com/x://registry.quarn.dev", None, False),
        ("evil.com?://registry.quarn.dev", None, False),
        ("evil.com#://registry.quarn.dev", None, False),
        ("evil.com:443://registry.quarn.dev", None, False),
        ("a(", {"credHelpers": {"a(": "quarn"}}, False),  # not host[:port]: no registry
        pytest.param("mine.example:5000", '{"credHelpers":{"mine.example:5000":"quarn"},"n":' + DEEP + "}", False,
                     id="deep-config-not-served"),
        pytest.param("registry.quarn.dev", '{"n":' + DEEP + "}", True, id="deep-config-served"),
        pytest.param("mine.example:5000", '{"credHelpers":{}}\0{"credHelpers":{"mine.example:5000":"quarn"}}', False,
                     id="nul-in-config"),
        ("registry.quarn.dev", "fifo", True),
    ],
)
def test_get_answers_only_its_registries(env, helper, platform, address, config, served):
    """For any other host nothing is resolved or refreshed, and docker's standard
    not-found answer is given."""
    home = Path(env["HOME"])
    save_login(home, platform.url, "expired-token", "rt_secret")  # would need a refresh
    if served:
        platform.route("POST", "/v1/auth/cli/refresh", Reply(200, {"token": "fresh_tok"}))
    if config is not None:
        (home / ".docker").mkdir()
        if config == "fifo":
            os.mkfifo(home / ".docker" / "config.json")
        else:
            (home / ".docker" / "config.json").write_text(config if isinstance(config, str) else json.dumps(config))
    res = run_helper(env, helper, "get", input=address.encode(), timeout=10)
    if served:
        assert (res.code, res.err) == (0, ""), res
        assert res.out == '{"Secret":"fresh_tok","ServerURL":"%s","Username":"_token"}\n' % address.strip()
        assert len(platform.requests_to("POST", "/v1/auth/cli/refresh")) == 1
    else:
        assert (res.code, res.out, res.err) == (1, NOT_FOUND, "")
        assert platform.requests == []


def test_get_with_service_account_key(env, helper):
    res = run_helper(env, helper, "get", input=b"registry.quarn.dev",
                     extra_env={"QUARN_API_TOKEN": "  sk_key  ", "QUARN_API": "http://127.0.0.1:9"})
    assert res.code == 0, res
    assert res.out == '{"Secret":"sk_key","ServerURL":"registry.quarn.dev","Username":"_apikey"}\n'


def test_get_failures(env, helper, platform):
    res = run_helper(env, helper, "get", input=b"registry.quarn.dev")
    assert (res.code, res.out, res.err) == (3, "", NOT_LOGGED_IN)

    save_login(Path(env["HOME"]), platform.url, "expired-token", "rt_secret")
    platform.route("POST", "/v1/auth/cli/refresh", Reply(401))
    res = run_helper(env, helper, "get", input=b"registry.quarn.dev")
    assert (res.code, res.out) == (3, "")
    assert res.err == "refresh rejected (401 Unauthorized) — run `quarn auth login`\n"
    assert "rt_secret" not in res.err


def test_get_fails_when_its_answer_cannot_be_written(env, helper):
    r, w = os.pipe()
    os.close(r)
    try:
        res = run_helper(env, helper, "get", input=b"registry.quarn.dev", stdout=w,
                         extra_env={"QUARN_API_TOKEN": "sk_key"})
    finally:
        os.close(w)
    assert res.code != 0
    assert res.err.startswith("failed printing to stdout: ")
    assert "sk_key" not in res.err


# ---- a real client against a real registry ----


def oci_layout(d):
    """A one-layer image in an OCI layout directory, tagged v1."""
    blobs = d / "blobs" / "sha256"
    blobs.mkdir(parents=True)

    def blob(data):
        digest = hashlib.sha256(data).hexdigest()
        (blobs / digest).write_bytes(data)
        return {"digest": f"sha256:{digest}", "size": len(data)}

    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        info = tarfile.TarInfo("hello.txt")
        info.size = 6
        tar.addfile(info, io.BytesIO(b"hello\n"))
    layer = blob(gzip.compress(raw.getvalue(), mtime=0))
    config = blob(json.dumps({"architecture": "amd64", "os": "linux", "rootfs": {
        "type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(raw.getvalue()).hexdigest()]}}).encode())
    manifest = json.dumps({
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json", **config},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", **layer}]}).encode()
    desc = blob(manifest)
    (d / "index.json").write_text(json.dumps({"schemaVersion": 2, "manifests": [{
        "mediaType": "application/vnd.oci.image.manifest.v1+json", **desc,
        "annotations": {"org.opencontainers.image.ref.name": "v1"}}]}))
    (d / "oci-layout").write_text('{"imageLayoutVersion":"1.0.0"}')
    return manifest


@pytest.fixture
def registry(tmp_path):
    """docker-registry on loopback over TLS, letting in only _token with `password`."""

    class Registry:
        password = short_jwt(4_000_000_000)

    d = tmp_path / "registry"
    d.mkdir()
    htpasswd = subprocess.run(["htpasswd", "-Bbn", "_token", Registry.password], check=True,
                              capture_output=True).stdout
    (d / "htpasswd").write_bytes(htpasswd)
    with docker_registry(d, "error", f"  htpasswd:\n    realm: quarn-test\n    path: {d / 'htpasswd'}\n") as (host, ca):
        Registry.host = host
        Registry.port = int(host.rsplit(":", 1)[1])
        Registry.ca = ca
        yield Registry


def test_skopeo_gets_registry_credentials_through_the_helper(quarn, env, tmp_path, platform, registry):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    shutil.copy2(stripped_quarn(), bindir / "quarn")
    home = Path(env["HOME"])

    # `auth docker` writes docker's config and the helper link beside the binary.
    res = quarn("auth", "docker", "--registry", registry.host, argv0=str(bindir / "quarn"))
    assert res.code == 0, res
    assert os.readlink(bindir / "docker-credential-quarn") == "quarn"
    cfg = home / ".docker" / "config.json"
    # Every other host goes to quarn as the default store too; the helper must turn those away.
    cfg.write_text(json.dumps({**json.loads(cfg.read_text()), "credsStore": "quarn"}))

    # The stored session is due, so the helper refreshes it at the platform first.
    save_login(home, platform.url, "expired-token", "rt_secret")
    platform.route("POST", "/v1/auth/cli/refresh", Reply(200, {"token": registry.password}))

    skopeo_env = {**env, "PATH": f"{bindir}:{env['PATH']}", "SSL_CERT_FILE": str(registry.ca)}

    def skopeo(*args):
        return subprocess.run(["skopeo", *args], capture_output=True, env=skopeo_env, timeout=120, text=True)

    src = tmp_path / "image"
    manifest = oci_layout(src)
    r = skopeo("copy", "--insecure-policy", f"oci:{src}:v1", f"docker://{registry.host}/site:v1")
    assert r.returncode == 0, r.stderr
    r = skopeo("inspect", "--raw", f"docker://{registry.host}/site:v1")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == json.loads(manifest)
    r = skopeo("list-tags", f"docker://{registry.host}/site")
    assert (r.returncode, json.loads(r.stdout or "{}").get("Tags")) == (0, ["v1"]), r.stderr
    assert len(platform.requests_to("POST", "/v1/auth/cli/refresh")) == 1  # stored, then reused

    # The same registry under a name not mapped to quarn: the helper hands out nothing,
    # and the registry sees an anonymous client.
    r = skopeo("list-tags", f"docker://localhost:{registry.port}/site")
    assert r.returncode != 0
    assert "authentication required" in r.stderr or "unauthorized" in r.stderr.lower(), r.stderr
    assert registry.password not in r.stderr + r.stdout
    res = run_helper(env, bindir, "get", input=f"localhost:{registry.port}".encode())
    assert (res.code, res.out) == (1, NOT_FOUND)


@pytest.mark.parametrize("meanwhile", ["logout", "newer-login"])
def test_a_refresh_does_not_undo_what_happened_while_it_ran(quarn, env, helper, platform, meanwhile):
    home = Path(env["HOME"])
    creds = save_login(home, platform.url, short_jwt(1), "rt_old")
    fresh = short_jwt(4_000_000_000)
    platform.route("POST", "/v1/auth/cli/refresh", Reply(200, {"token": fresh}, delay=1.5))
    proc = subprocess.Popen([str(helper / "docker-credential-quarn"), "get"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    proc.stdin.write(b"registry.quarn.dev")
    proc.stdin.close()
    deadline = time.monotonic() + 10
    while not platform.requests_to("POST", "/v1/auth/cli/refresh"):
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.02)

    if meanwhile == "logout":
        platform.route("POST", "/v1/auth/cli/logout", Reply(204))
        assert quarn("auth", "logout").code == 0
        want = None
    else:
        want = save_login(home, platform.url, "newer_session", "rt_newer").read_text()

    assert (proc.wait(timeout=30), proc.stderr.read()) == (0, b"")
    out = proc.stdout.read()
    # The refreshed token still serves this request, but is not written back.
    assert json.loads(out)["Secret"] == fresh
    assert (creds.read_text() if creds.exists() else None) == want
    assert sorted(os.listdir(creds.parent)) == ([] if want is None else ["credentials.json"])
