"""The packed layer read back by other readers: `zstd -d`, GNU tar and Python's tarfile.
pack_layer is a test tool built beside the binary; it writes pack_dir's layer to a file."""
import hashlib
import io
import os
import subprocess
import tarfile

import pytest
from conftest import QUARN

PACK_LAYER = QUARN.parent / "pack_layer"

FILES = {
    "index.html": b"<html></html>\n",
    "assets/app.js": b"console.log(1)\n" * 1000,
    ".well-known/security.txt": b"contact\n",
    "d" * 60 + "/" + "\u00e9" * 30 + ".txt": b"long name\n",  # 125 bytes: a long-name entry
    "x" * 100: b"",
    "run.sh": b"#!/bin/sh\n",
}


@pytest.fixture
def layer(tmp_path):
    site = tmp_path / "site"
    for name, data in FILES.items():
        p = site / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    os.chmod(site / "run.sh", 0o755)
    out = tmp_path / "layer.tar.zst"
    proc = subprocess.run([str(PACK_LAYER), str(site), str(out)], capture_output=True, check=True)
    digest, size, files, total = proc.stdout.decode().split()
    raw = out.read_bytes()
    assert digest == "sha256:" + hashlib.sha256(raw).hexdigest()
    assert (int(size), int(files), int(total)) == (len(raw), len(FILES), sum(map(len, FILES.values())))
    tar = subprocess.run(["zstd", "-d", "-c", str(out)], capture_output=True, check=True).stdout
    return tmp_path, tar


def test_python_tarfile_reads_every_file(layer):
    _, tar = layer
    with tarfile.open(fileobj=io.BytesIO(tar), mode="r:") as t:
        members = t.getmembers()
        assert [m.name for m in members] == sorted(FILES, key=lambda n: n.encode().split(b"/"))
        for m in members:
            assert m.isreg()
            assert (m.type, m.mode, m.mtime, m.uid, m.gid, m.uname, m.gname) == (tarfile.AREGTYPE, 0o644, 0, 0, 0, "", "")
            assert t.extractfile(m).read() == FILES[m.name]


def test_gnu_tar_lists_and_extracts(layer):
    tmp, tar = layer
    listing = subprocess.run(["tar", "-tvf", "-"], input=tar, capture_output=True, check=True)
    assert listing.stderr == b""
    lines = listing.stdout.decode().splitlines()
    assert len(lines) == len(FILES)
    assert all(line.startswith("-rw-r--r-- 0/0") and " 1970-01-01 00:00 " in line for line in lines)
    dest = tmp / "out"
    dest.mkdir()
    subprocess.run(["tar", "-xf", "-", "-C", str(dest)], input=tar, capture_output=True, check=True)
    for name, data in FILES.items():
        assert (dest / name).read_bytes() == data
    assert sorted(str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_file()) == sorted(FILES)


def test_links_that_multiply_a_tree_end_the_walk_at_once(tmp_path):
    # 30 levels, each holding two links to the next: walked in full, the last levels would be
    # reached at a billion places.
    site = tmp_path / "site"
    for level in range(31):
        d = site / f"l{level}"
        d.mkdir(parents=True)
        if level < 30:
            for name in ("a", "b"):
                (d / name).symlink_to(f"../l{level + 1}", target_is_directory=True)
    (site / "l30" / "index.html").write_bytes(b"<html>")
    proc = subprocess.run([str(PACK_LAYER), str(site), str(tmp_path / "layer")], capture_output=True, timeout=60)
    assert proc.returncode == 1
    err = proc.stderr.decode()
    assert err.startswith(str(site) + "/l") and err.endswith(
        " is a directory reached through symbolic links more than 32 times\n"), err
