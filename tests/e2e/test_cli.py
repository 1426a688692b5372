"""The executable's frame: help, version, parse outcomes, the output contract, cli skill, the name switch."""
import json
import os
import subprocess

import pytest

from conftest import QUARN

ROOT_ONLY_HELP = "The quarn CLI — deploy apps and operate the fleet"


def test_version_and_help(quarn):
    r = quarn("--version")
    assert (r.code, r.out, r.err) == (0, "quarn 0.2.4\n", "")
    assert quarn("-V").out == "quarn 0.2.4\n"
    r = quarn("--json", "--help")
    assert r.code == 0 and r.out.startswith(ROOT_ONLY_HELP) and r.err == ""
    assert "credential-helper" not in r.out
    r = quarn("app", "deploy", "-h")
    assert r.code == 0 and "Usage: quarn app deploy [OPTIONS]" in r.out and "[default: 5m]" in r.out


def test_long_description_only_with_long_help(quarn):
    short, full = quarn("db", "failover", "-h"), quarn("db", "failover", "--help")
    assert short.code == full.code == 0
    assert "nothing has to be rebuilt" not in short.out
    assert full.out.startswith("Turn automatic failover on or off for a running database.\n\nThe only ordered")


@pytest.mark.parametrize(
    "args,shows_help",
    [
        ([], True),
        (["auth"], True),
        (["cli"], True),
        (["--json", "auth"], True),
        (["--json"], False),
        (["auth", "--json"], False),
        (["help"], False),
        (["auth", "-V"], False),
        (["cli", "completions", "Bash"], False),
        (["app", "scale", "--replicas", "-1"], False),
        (["--json", "projects", "list", "--json"], False),
        (["app", "logs", "-f", "--no-follow"], False),
        (["vm", "create", "web1"], False),
        (["credential-helper"], False),
    ],
)
def test_parse_failures_exit_2_without_envelope(quarn, args, shows_help):
    r = quarn(*args)
    assert r.code == 2
    assert r.out == ""
    assert "Usage: quarn" in r.err
    assert not r.err.lstrip().startswith("{")
    assert r.err.startswith("error: ") != shows_help


def test_failure_report_both_modes(quarn, env):
    del env["HOME"]
    msg = "cannot locate home dir — set HOME (or USERPROFILE on Windows) or pass --dir"
    r = quarn("--json", "cli", "skill", "--install")
    assert (r.code, r.out) == (1, "")
    assert r.err == '{"command":"cli.skill","error":{"code":"failure","message":"%s"},"ok":false}\n' % msg
    r = quarn("cli", "skill", "--install")
    assert (r.code, r.out, r.err) == (1, "", "error: " + msg + "\n")


def test_failure_message_is_escaped_in_the_envelope(quarn, tmp_path):
    # A --dir that cannot be created puts a user-chosen path (quote, backslash, line end) into the message.
    blocker = tmp_path / "file"
    blocker.write_text("x")
    bad = str(blocker) + '/a"b\\c\nd—é'
    r = quarn("--json", "cli", "skill", "--install", "--dir", bad)
    assert r.code == 1 and r.out == ""
    assert r.err.count("\n") == 1
    env = json.loads(r.err)
    assert env["command"] == "cli.skill" and env["ok"] is False and env["error"]["code"] == "failure"
    assert env["error"]["message"].startswith("cannot create " + bad + ": ")
    assert '\\"b\\\\c\\nd—é' in r.err  # escaped, non-ASCII written as itself


def test_skill_print_and_install(quarn, env, tmp_path):
    printed = quarn("cli", "skill")
    assert printed.code == 0 and printed.err == ""
    doc = printed.out_bytes
    assert doc.startswith(b"---\nname: quarn\n") and doc.endswith(b"\n") and not doc.endswith(b"\n\n")
    r = quarn("--json", "cli", "skill", "--dir", str(tmp_path / "never"))
    assert r.out == '{"command":"cli.skill","data":{"action":"print","bytes":%d,"name":"quarn"},"ok":true}\n' % len(doc)
    assert not (tmp_path / "never").exists()

    target = tmp_path / "a" / "b"
    r = quarn("cli", "skill", "--install", "--dir", str(target))
    assert r.code == 0
    assert r.out == "quarn: installed Claude Code skill -> %s\n" % (target / "SKILL.md")
    assert (target / "SKILL.md").read_bytes() == doc
    (target / "SKILL.md").write_text("old and longer than nothing " * 1000)
    r = quarn("--json", "cli", "skill", "--install", "--dir", str(target))
    assert json.loads(r.out) == {
        "command": "cli.skill",
        "data": {"action": "install", "name": "quarn", "path": str(target / "SKILL.md")},
        "ok": True,
    }
    assert (target / "SKILL.md").read_bytes() == doc

    r = quarn("cli", "skill", "--install")
    default = os.path.join(env["HOME"], ".claude", "skills", "quarn", "SKILL.md")
    assert r.code == 0 and open(default, "rb").read() == doc


def run_raw(args, env, **kw):
    return subprocess.run([str(QUARN), *args], env=env, capture_output=False, timeout=30, **kw)


@pytest.mark.parametrize("args", [["cli", "skill"], ["cli", "completions", "zsh"], ["--help"]])
def test_failed_writes_end_non_zero(args, env, tmp_path):
    with open("/dev/full", "wb") as full:
        p = run_raw(args, env, stdout=full, stderr=subprocess.PIPE)
    assert p.returncode != 0
    assert p.stderr.decode() == "failed printing to stdout: No space left on device\n"

    r, w = os.pipe()
    os.close(r)
    try:
        p = run_raw(args, env, stdout=w, stderr=subprocess.PIPE)
    finally:
        os.close(w)
    assert p.returncode != 0
    assert p.stderr.decode() == "failed printing to stdout: Broken pipe\n"


def test_failed_write_to_stderr_ends_non_zero(env):
    with open("/dev/full", "wb") as full:
        p = run_raw(["help"], env, stdout=subprocess.PIPE, stderr=full)
    assert p.returncode != 0 and p.stdout == b""


def link(tmp_path, name):
    d = tmp_path / "links"
    d.mkdir(exist_ok=True)
    path = d / name
    path.symlink_to(QUARN)
    return str(path)


@pytest.mark.parametrize("name", ["docker-credential-quarn", "docker-credential-quarn.sh"])
def test_program_name_switch_reaches_the_helper(quarn, tmp_path, name):
    exe = link(tmp_path, name)
    via_name = quarn("frobnicate", argv0=exe)
    via_verb = quarn("credential-helper", "frobnicate")
    assert (via_name.code, via_name.out, via_name.err) == (via_verb.code, via_verb.out, via_verb.err)
    # Under the helper's name nothing is parsed: option words are verbs too.
    for verb in ["--version", "--json", "--help"]:
        r = quarn(verb, "get", argv0=exe)
        assert "quarn 0.2.4" not in r.out and "Usage:" not in r.out + r.err
    # The hidden verb prints exactly what the helper prints, --json or not.
    assert quarn("--json", "credential-helper", "frobnicate").out == quarn("credential-helper", "frobnicate").out


@pytest.mark.parametrize("name", ["Docker-Credential-Quarn", "docker-credential-quarn.tar.gz", "quarn"])
def test_other_names_parse_the_command_line(quarn, tmp_path, name):
    r = quarn("--version", argv0=link(tmp_path, name))
    assert (r.code, r.out) == (0, "quarn 0.2.4\n")
