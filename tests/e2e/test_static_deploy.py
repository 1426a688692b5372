"""Static sites: packed, pushed to a real registry that checks its tokens, read back by
skopeo; and the push's failures against a scripted registry."""
import base64
import contextlib
import hashlib
import io
import json
import os
import ssl
import subprocess
import tarfile
import time

import pytest

from conftest import APPS, QUARN, service_account
from fake_platform import Reply, problem
from peers import StorageServer, docker_registry, make_ca_and_cert, openssl

PACK_LAYER = QUARN.parent / "pack_layer"
SCOPE = "repository%3Aproj%2Fsite%3Apush%2Cpull"
TOKEN_PATH = "/v1/registry/token?service=quarn-registry&scope=" + SCOPE


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def key_id(der):
    """The key id the registry derives from a public key (SHA-256 of its DER form, 240 bits, base32)."""
    s = base64.b32encode(hashlib.sha256(der).digest()[:30]).decode().rstrip("=")
    return ":".join(s[i:i + 4] for i in range(0, len(s), 4))


class TokenIssuer:
    """Mints the RS256 tokens that the registry's token authentication accepts."""

    def __init__(self, d):
        self.d = d
        openssl(d, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "token.key", "-out", "token.crt",
                "-days", "2", "-subj", "/CN=quarn token issuer")
        der = openssl(d, "rsa", "-in", "token.key", "-pubout", "-outform", "DER")
        self.kid = key_id(der)

    def mint(self, repo="proj/site", actions=("push", "pull")):
        now = int(time.time())
        header = {"alg": "RS256", "typ": "JWT", "kid": self.kid}
        claims = {"iss": "quarn-test", "sub": "_token", "aud": "quarn-registry", "exp": now + 3600, "nbf": now - 60,
                  "iat": now - 60, "jti": str(now), "access": [{"type": "repository", "name": repo,
                                                               "actions": list(actions)}]}
        signing_input = f"{b64url(json.dumps(header).encode())}.{b64url(json.dumps(claims).encode())}"
        sig = openssl(self.d, "dgst", "-sha256", "-sign", "token.key", input=signing_input.encode())
        return f"{signing_input}.{b64url(sig)}"


@contextlib.contextmanager
def token_registry(tmp_path, redirect=False):
    """docker-registry on loopback over TLS with token authentication; with `redirect`, its blob
    reads go to its storage, served by a file server of the test on another port."""
    d = tmp_path / "registry"
    d.mkdir()
    issuer = TokenIssuer(d)
    auth = (f"  token:\n    realm: https://127.0.0.1:1/token\n    service: quarn-registry\n"
            f"    issuer: quarn-test\n    rootcertbundle: {d / 'token.crt'}\n")
    storage = None
    if redirect:
        make_ca_and_cert(d)
        storage = StorageServer(d, d / "data")
    try:
        with docker_registry(d, "info", auth, storage and storage.url) as (host, ca):

            class Registry:
                tokens = issuer

                @staticmethod
                def blob_uploads():
                    text = (d / "registry.log").read_text(errors="replace")
                    return text.count('"PUT /v2/proj/site/blobs/uploads/')

            Registry.host = host
            Registry.ca = ca
            Registry.storage = storage
            yield Registry
    finally:
        if storage is not None:
            storage.stop()


@pytest.fixture
def registry(tmp_path):
    with token_registry(tmp_path) as r:
        yield r


@pytest.fixture
def redirecting_registry(tmp_path):
    with token_registry(tmp_path, redirect=True) as r:
        yield r


def make_site(workdir, files=None):
    (workdir / "app.toml").write_text('app = "site"\nproject = "proj"\nkind = "static"\n[static]\ndir = "public"\n')
    site = workdir / "public"
    for name, data in (files or {"index.html": b"<h1>hi</h1>\n", "a/b.txt": b"b\n", ".well-known/x": b"x"}).items():
        (site / name).parent.mkdir(parents=True, exist_ok=True)
        (site / name).write_bytes(data)
    return site


def script_platform(platform, registry_domain, token, current=None, deploys=True):
    platform.route("GET", "/v1/projects/proj/registry", Reply(200, {"spec": {"domain": registry_domain}}))
    apps = [] if current is None else [{"spec": {"name": "site"}, "status": {"currentVersion": current}}]
    platform.route("GET", APPS, Reply(200, apps))
    platform.route("GET", TOKEN_PATH, Reply(200, {"token": token}))
    if deploys:
        platform.route("POST", APPS, Reply(200, {"metadata": {"id": "app_9"}, "status": {"currentVersion": 1}}))


def events_of(out):
    return [json.loads(line) for line in out.splitlines()]


def test_push_to_a_real_registry_and_read_it_back(quarn, platform, registry, workdir, tmp_path, sa):
    site = make_site(workdir)
    env = {**sa, "SSL_CERT_FILE": str(registry.ca)}
    token = registry.tokens.mint()
    script_platform(platform, "https://" + registry.host + "/", token)
    r = quarn("--json", "app", "deploy", "--detach", extra_env=env)
    assert r.code == 0, r
    lines = events_of(r.out)
    packed, pushed, deploying, envelope = lines
    expected_layer = tmp_path / "expected.layer"
    out = subprocess.run([str(PACK_LAYER), str(site), str(expected_layer)], check=True, capture_output=True,
                         text=True).stdout.split()
    assert packed == {"event": "app.deploy", "data": {"phase": "packed", "digest": out[0], "bytes": int(out[1]),
                                                      "files": 3}}
    digest = pushed["data"]["digest"]
    reference = f"{registry.host}/proj/site@{digest}"
    assert pushed["data"] == {"phase": "pushed", "digest": digest, "reference": reference}
    assert deploying["data"]["phase"] == "deploying" and envelope["ok"] is True
    spec = json.loads(platform.requests_to("POST", APPS)[0].body)["spec"]
    assert spec["image"] == reference and spec["staticConfig"] == {"spa": False, "notFound": None, "immutable": None}
    token_request = platform.requests_to("GET", "/v1/registry/token")[0]
    assert token_request.header("authorization") == "Basic " + base64.b64encode(b"_token:sk_test").decode()

    def skopeo(*args):
        return subprocess.run(["skopeo", *args], capture_output=True, timeout=120,
                              env={**os.environ, "SSL_CERT_FILE": str(registry.ca)})

    for tag in ("v1", "latest", digest):
        sep = "@" if tag.startswith("sha256:") else ":"
        raw = skopeo("inspect", "--raw", "--registry-token", token, f"docker://{registry.host}/proj/site{sep}{tag}")
        assert raw.returncode == 0, raw.stderr
        assert "sha256:" + hashlib.sha256(raw.stdout).hexdigest() == digest
    manifest = json.loads(raw.stdout)
    assert manifest["artifactType"] == "application/vnd.quarn.static-site.v1"
    assert manifest["layers"][0]["digest"] == out[0]

    copied = tmp_path / "copied"
    c = skopeo("copy", "--insecure-policy", "--src-registry-token", token,
               f"docker://{registry.host}/proj/site:v1", f"dir:{copied}")
    assert c.returncode == 0, c.stderr
    layer = (copied / out[0].removeprefix("sha256:")).read_bytes()
    assert layer == expected_layer.read_bytes()
    tar = subprocess.run(["zstd", "-d", "-c"], input=layer, capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        assert t.getnames() == [".well-known/x", "a/b.txt", "index.html"]

    # The same site again: both blobs are there already, so none is sent; the next tag is v2.
    uploads = registry.blob_uploads()
    assert uploads == 2
    platform.clear_log()
    script_platform(platform, registry.host, token, current=1)
    r = quarn("--json", "app", "deploy", "--detach", extra_env=env)
    assert r.code == 0, r
    assert events_of(r.out)[1]["data"]["reference"] == reference
    assert registry.blob_uploads() == uploads
    tags = skopeo("list-tags", "--registry-token", token, f"docker://{registry.host}/proj/site")
    assert sorted(json.loads(tags.stdout)["Tags"]) == ["latest", "v1", "v2"]


def deploy_site(quarn, platform, registry, token, current=None):
    """`app deploy` of the site in the working directory; the pushed event's data."""
    platform.clear_log()
    script_platform(platform, registry.host, token, current=current)
    env = {**service_account(platform), "SSL_CERT_FILE": str(registry.ca)}
    r = quarn("--json", "app", "deploy", "--detach", extra_env=env)
    assert r.code == 0, r
    return events_of(r.out)[1]["data"]


def test_a_layer_larger_than_an_answer_is_pushed_once(quarn, platform, registry, workdir):
    # The layer's HEAD states its length, over the cap of an answer's body, and has no body.
    make_site(workdir, {"noise.bin": os.urandom(65 << 20)})
    token = registry.tokens.mint()
    first = deploy_site(quarn, platform, registry, token)
    assert registry.blob_uploads() == 2
    assert deploy_site(quarn, platform, registry, token, current=1) == first
    assert registry.blob_uploads() == 2


def test_blob_reads_redirected_to_storage(quarn, platform, redirecting_registry, workdir):
    registry = redirecting_registry
    token = registry.tokens.mint()
    make_site(workdir)
    first = deploy_site(quarn, platform, registry, token)
    assert registry.blob_uploads() == 2
    assert registry.storage.requests == []  # the blobs were missing: no redirect
    # Both blobs are there now: their HEADs go on to the storage, without the token.
    assert deploy_site(quarn, platform, registry, token, current=1) == first
    assert registry.blob_uploads() == 2
    # A changed site sends its layer alone (the empty config is found in the storage).
    (workdir / "public" / "index.html").write_bytes(b"<h1>changed</h1>\n")
    changed = deploy_site(quarn, platform, registry, token, current=2)
    assert changed["digest"] != first["digest"]
    assert registry.blob_uploads() == 3
    seen = registry.storage.requests
    assert [method for method, _, _ in seen] == ["HEAD"] * 3
    assert all(path.startswith("/docker/registry/v2/blobs/sha256/") for _, path, _ in seen)
    assert all("sk_test" not in str(headers) and token not in str(headers) and "Authorization" not in headers
               for _, _, headers in seen)
    raw = subprocess.run(["skopeo", "inspect", "--raw", "--registry-token", token,
                          f"docker://{registry.host}/proj/site:latest"], capture_output=True, timeout=120,
                         env={**os.environ, "SSL_CERT_FILE": str(registry.ca)})
    assert raw.returncode == 0, raw.stderr
    assert "sha256:" + hashlib.sha256(raw.stdout).hexdigest() == changed["digest"]


@pytest.mark.parametrize("repo, actions", [("proj/other", ("push", "pull")), ("proj/site", ("pull",))])
def test_a_token_for_another_scope_is_refused_by_the_registry(quarn, platform, registry, workdir, repo, actions, sa):
    make_site(workdir)
    env = {**sa, "SSL_CERT_FILE": str(registry.ca)}
    script_platform(platform, registry.host, registry.tokens.mint(repo, actions), deploys=False)
    r = quarn("app", "deploy", "--detach", extra_env=env)
    assert r.code == 1, r
    assert r.err.startswith("error: upload start for site layer: HTTP 401 Unauthorized") or \
        r.err.startswith("error: upload start for site layer: HTTP 403 Forbidden"), r.err
    assert platform.requests_to("POST", APPS) == []


# ---- the push's failures, against a scripted registry ----

EMPTY_CONFIG = "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"


@pytest.fixture
def scripted_registry(tmp_path, make_platform):
    d = tmp_path / "tls"
    d.mkdir()
    ca = make_ca_and_cert(d)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(d / "server.crt", d / "server.key")
    fake = make_platform(tls=ctx)
    fake.ca = ca
    return fake


def layer_digest(site, tmp_path):
    out = subprocess.run([str(PACK_LAYER), str(site), str(tmp_path / "l")], check=True, capture_output=True,
                         text=True).stdout
    return out.split()[0]


def loc(value):
    return Reply(202, headers=[("Location", value)])


# Each case scripts the registry beyond the layer's HEAD (404) and gives the expected message.
FAILURES = [
    ("upload start 500", lambda r, layer: r.route("POST", "/v2/proj/site/blobs/uploads/", Reply(500)),
     "upload start for site layer: HTTP 500 Internal Server Error"),
    ("no Location", lambda r, layer: r.route("POST", "/v2/proj/site/blobs/uploads/", Reply(202)),
     "upload start returned no Location"),
    ("cross-host Location", lambda r, layer: r.route(
        "POST", "/v2/proj/site/blobs/uploads/", loc("https://elsewhere.example/up?_state=secret")),
     "upload start returned a Location on another host or without https: https://elsewhere.example/up"),
    # Another port of the registry's host is another service: the token and the layer stay away.
    ("Location on another port", lambda r, layer: r.route(
        "POST", "/v2/proj/site/blobs/uploads/", loc("https://127.0.0.1:1/v2/proj/site/u/1?_state=secret")),
     "upload start returned a Location on another host or without https: https://127.0.0.1:1/v2/proj/site/u/1\n"),
    ("plain http Location", lambda r, layer: r.route(
        "POST", "/v2/proj/site/blobs/uploads/", loc(f"http://127.0.0.1:{r.port}/up")),
     f"upload start returned a Location on another host or without https: http://127.0.0.1:"),
    # A read may go on to the registry's storage over https only.
    ("plain http storage", lambda r, layer: r.route(
        "HEAD", f"/v2/proj/site/blobs/{layer}", Reply(307, headers=[("Location", "http://127.0.0.1:1/d?sig=secret")])),
     "blob HEAD: redirect refused (http://127.0.0.1:1)\n"),
    ("blob upload 500", lambda r, layer: (
        r.route("POST", "/v2/proj/site/blobs/uploads/", loc("up/1?_state=s")),
        r.route("PUT", f"/v2/proj/site/blobs/uploads/up/1?_state=s&digest={layer.replace(':', '%3A')}", Reply(500))),
     "blob upload for site layer: HTTP 500 Internal Server Error"),
    ("refused manifest", lambda r, layer: (
        r.route("POST", "/v2/proj/site/blobs/uploads/", loc(f"https://127.0.0.1:{r.port}/v2/proj/site/u/1")),
        r.route("PUT", f"/v2/proj/site/u/1?digest={layer.replace(':', '%3A')}", Reply(201)),
        r.route("HEAD", f"/v2/proj/site/blobs/{EMPTY_CONFIG}", Reply(200)),
        r.route("PUT", "/v2/proj/site/manifests/v1", Reply(400, "MANIFEST_INVALID"))),
     "manifest PUT v1: HTTP 400 Bad Request MANIFEST_INVALID"),
]


@pytest.mark.parametrize("name, script, message", FAILURES, ids=[f[0] for f in FAILURES])
def test_push_failures(quarn, platform, scripted_registry, workdir, tmp_path, name, script, message, sa):
    site = make_site(workdir)
    layer = layer_digest(site, tmp_path)
    reg = scripted_registry
    reg.route("HEAD", f"/v2/proj/site/blobs/{layer}", Reply(404))
    script(reg, layer)
    script_platform(platform, reg.url.removeprefix("https://"), "regtok", deploys=False)
    env = {**sa, "SSL_CERT_FILE": str(reg.ca)}
    r = quarn("app", "deploy", "--detach", extra_env=env)
    assert r.code == 1, r
    assert r.err.startswith("error: " + message), r.err
    assert "secret" not in r.err and "regtok" not in r.err and "sk_test" not in r.err
    assert all(q.header("authorization") == "Bearer regtok" for q in reg.requests)
    if name == "blob upload 500":
        put = reg.requests_to("PUT", "/v2/proj/site/blobs/uploads/up/1")[0]
        assert put.target == f"/v2/proj/site/blobs/uploads/up/1?_state=s&digest={layer.replace(':', '%3A')}"
        assert put.header("content-type") == "application/octet-stream"


def test_push_refusals_before_packing(quarn, platform, workdir, sa):
    make_site(workdir)
    env = sa
    for answer in ({"spec": {"domain": "  "}}, {"spec": {}}, []):
        platform.route("GET", "/v1/projects/proj/registry", Reply(200, answer))
        r = quarn("app", "deploy", extra_env=env)
        assert r.code == 1 and "this platform has no OCI registry configured" in r.err, r
    # A domain that is more than a host and port fails before anything is packed or any token
    # is requested (no other route is scripted yet).
    for domain in ("_token:sk@r.example", "r.example:5000/v2/other", "r.example?x", "r.example#x"):
        platform.route("GET", "/v1/projects/proj/registry", Reply(200, {"spec": {"domain": domain}}))
        r = quarn("app", "deploy", extra_env=env)
        assert (r.code, r.err) == (
            1, f"error: the registry domain '{domain}' is not a host name or address with an optional port\n"), r
    platform.route("GET", "/v1/projects/proj/registry", *[Reply(200, {"spec": {"domain": "r.example"}})] * 3)
    platform.route("GET", APPS, *[Reply(200, [])] * 2)
    platform.route("GET", TOKEN_PATH, problem(403, "no registry.write"))
    r = quarn("app", "deploy", extra_env=env)
    assert r.code == 3, r
    assert r.err.startswith("error: registry token denied (403 Forbidden) — do you have registry.write on proj? {")
    platform.route("GET", TOKEN_PATH, Reply(200, {"token": 5, "access_token": "t"}))
    r = quarn("app", "deploy", extra_env=env)
    assert (r.code, r.err) == (3, "error: registry token response had no token\n")
    (workdir / "app.toml").write_text('app = "site"\nproject = "proj"\nkind = "static"\n')
    r = quarn("app", "deploy", extra_env=env)
    assert (r.code, r.err) == (2, "error: dist is not a directory — set [static].dir to your build output\n")
