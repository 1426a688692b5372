"""`quarn vm console`: the ticket, and the session over a WebSocket on the API's host and port,
driven through a real pseudo-terminal."""
import fcntl
import json
import os
import resource
import queue
import select
import signal
import socket
import ssl
import subprocess
import termios
import threading
import time

import pytest

from conftest import QUARN
from fake_platform import Reply
from peers import make_ca_and_cert
from ws_server import BINARY, CLOSE, TEXT, upgrade

VMS = "/v1/projects/proj/vms"
TICKET = VMS + "/vm_1/console"
WS_PATH = "/console/t1"
NOTICE = "Attaching to the serial console of web \u2014 Ctrl-] to detach.\n"


def script_ticket(platform, answer=None):
    platform.route("GET", VMS, Reply(200, [{"metadata": {"id": "vm_1"}, "spec": {"name": "web"}}]))
    platform.route("POST", TICKET, Reply(200, answer if answer is not None else {"url": WS_PATH, "expiresIn": 60}))


def sa_env(env, platform, **extra):
    e = dict(env, QUARN_API_TOKEN="sk_test", QUARN_API=platform.url)
    e.update(extra)
    return e


def wait_for(pred, timeout=10.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.005)
    raise AssertionError(f"timed out waiting for {what}")


class PtySession:
    """quarn on a pseudo-terminal: stdin and stdout are the terminal, stderr a pipe."""

    def __init__(self, env, cwd, args=("vm", "console", "web", "--project", "proj"), stdin=None, stdout=None,
                 nonblocking=False, stderr=subprocess.PIPE):
        self.master, self.slave = os.openpty()
        self.before = termios.tcgetattr(self.slave)
        if nonblocking:  # as another program may leave the terminal
            fcntl.fcntl(self.slave, fcntl.F_SETFL, fcntl.fcntl(self.slave, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.output = b""
        self.proc = subprocess.Popen([str(QUARN), *args], stdin=stdin if stdin is not None else self.slave,
                                     stdout=stdout if stdout is not None else self.slave, stderr=stderr,
                                     env=env, cwd=cwd, start_new_session=True,
                                     preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))

    def ended_within(self, seconds):
        """The command ended within `seconds`; killed otherwise, so that the test goes on."""
        try:
            self.proc.wait(seconds)
            return True
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return False

    def is_raw(self):
        attrs = termios.tcgetattr(self.slave)
        return not attrs[3] & (termios.ICANON | termios.ECHO | termios.ISIG)

    def read_until(self, needle, timeout=10.0):
        end = time.monotonic() + timeout
        while needle not in self.output:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{needle!r} not seen in {self.output!r}")
            if select.select([self.master], [], [], left)[0]:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:
                    pass
        return self.output

    def type(self, data):
        os.write(self.master, data)

    def finish(self, timeout=10):
        err = self.proc.stderr.read().decode()
        code = self.proc.wait(timeout)
        after = termios.tcgetattr(self.slave)
        self.flags_after = fcntl.fcntl(self.slave, fcntl.F_GETFL)
        try:
            while select.select([self.master], [], [], 0.05)[0]:
                self.output += os.read(self.master, 65536)
        except OSError:
            pass
        os.close(self.master)
        os.close(self.slave)
        return code, err, after


def test_session_raw_mode_keys_and_detach(platform, env, workdir):
    script_ticket(platform)
    inbox = queue.Queue()

    def vm(ws):
        ws.send_binary(b"login: ")  # no line end: must show at once
        ws.send(TEXT, b"not for the terminal")
        while True:
            op, payload = ws.recv()
            inbox.put((op, payload, time.monotonic()))
            if op == CLOSE:
                return

    platform.route("GET", WS_PATH, upgrade(vm))
    s = PtySession(sa_env(env, platform), workdir)
    s.read_until(b"login: ")
    wait_for(s.is_raw, what="raw mode")
    raw = termios.tcgetattr(s.slave)
    assert raw[2] & termios.CSIZE == termios.CS8 and not raw[1] & termios.OPOST

    # A typed byte reaches the silent VM well within the read time-out's bound.
    typed = time.monotonic()
    s.type(b"a")
    op, payload, at = inbox.get(timeout=5)
    assert (op, payload) == (BINARY, b"a") and at - typed < 0.6

    s.type(b"\x03")  # Ctrl-C is a byte for the VM, not a signal
    assert inbox.get(timeout=5)[:2] == (BINARY, b"\x03")
    time.sleep(0.05)
    s.type(b"xyz\x1dmore")  # the whole chunk with Ctrl-] is discarded
    code, err, after = s.finish()
    assert code == 0, err
    assert err == NOTICE + "\r\nDetached.\n"
    assert after == s.before
    assert not s.flags_after & os.O_NONBLOCK  # the writes left the flags as found
    assert b"not for the terminal" not in s.output
    while not inbox.empty():
        assert inbox.get()[0] == CLOSE  # nothing of "xyz" reached the VM


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_signals_restore_the_terminal(platform, env, workdir, sig):
    script_ticket(platform)
    platform.route("GET", WS_PATH, upgrade(lambda ws: ws.recv()))
    s = PtySession(sa_env(env, platform), workdir)
    wait_for(s.is_raw, what="raw mode")
    s.proc.send_signal(sig)
    code, err, after = s.finish()
    assert (code, err) == (0, NOTICE + "\r\nDetached.\n")
    assert after == s.before


def test_endless_input_lets_output_and_sigint_through(platform, env, workdir):
    script_ticket(platform)
    sizes = []
    stop = threading.Event()

    def ticker(ws):
        n = 0
        try:
            while not stop.is_set():
                ws.send_binary(f"tick-{n}\r\n".encode())
                n += 1
                time.sleep(0.02)
        except (OSError, ValueError):
            pass  # the console has gone

    def vm(ws):
        threading.Thread(target=ticker, args=(ws,), daemon=True).start()
        try:
            while True:
                op, payload = ws.recv()
                if op == CLOSE:
                    return
                sizes.append(len(payload))
        finally:
            stop.set()

    platform.route("GET", WS_PATH, upgrade(vm))
    s = PtySession(sa_env(env, platform), workdir, stdin=subprocess.PIPE)
    feeding = threading.Event()

    def feed():
        chunk = b"y\n" * 8192
        try:
            while not feeding.is_set():
                s.proc.stdin.write(chunk)
        except (BrokenPipeError, ValueError, OSError):
            pass

    threading.Thread(target=feed, daemon=True).start()
    try:
        s.read_until(b"tick-5")
        wait_for(lambda: len(sizes) > 50, what="input at the VM")
        s.proc.send_signal(signal.SIGINT)
        code, err, after = s.finish()
    finally:
        feeding.set()
    assert (code, err) == (0, NOTICE + "\r\nDetached.\n")
    assert sizes and max(sizes) <= 1024
    assert after == s.before  # stdin was a pipe: the terminal was never changed


def tls_platform(make_platform, tmp_path):
    ca = make_ca_and_cert(tmp_path)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tmp_path / "server.crt", tmp_path / "server.key")
    return make_platform(tls=ctx), ca


def test_wss_file_input_in_chunks_until_the_server_closes(make_platform, env, workdir, tmp_path, quarn):
    platform, ca = tls_platform(make_platform, tmp_path)
    script_ticket(platform)
    data = bytes(range(256)).replace(b"\x1d", b"") * 12  # about 3 000 bytes, no Ctrl-]
    got = []

    def vm(ws):
        ws.send_binary(b"boot ok\r\n")
        while sum(map(len, got)) < len(data):
            op, payload = ws.recv()
            assert op == BINARY
            got.append(payload)
        time.sleep(0.3)  # the end of the file does not end the console
        ws.send_binary(b"bye")
        ws.close()

    platform.route("GET", WS_PATH, upgrade(vm))
    r = quarn("vm", "console", "web", "--project", "proj", input=data,
              extra_env={"QUARN_API_TOKEN": "sk_test", "QUARN_API": platform.url, "SSL_CERT_FILE": str(ca)})
    assert (r.code, r.err) == (0, NOTICE + "\r\nDetached.\n"), r
    assert r.out_bytes == b"boot ok\r\nbye"
    assert b"".join(got) == data and max(map(len, got)) <= 1024


def test_declined_upgrade_is_an_attach_failure(platform, env, workdir, quarn):
    script_ticket(platform)
    platform.route("GET", WS_PATH, Reply(403, {"detail": "no"}))
    r = quarn("vm", "console", "web", "--project", "proj",
              extra_env={"QUARN_API_TOKEN": "sk_test", "QUARN_API": platform.url})
    assert (r.code, r.err) == (8, NOTICE + "error: console attach failed: the server answered HTTP 403\n"), r


@pytest.mark.parametrize("answer, message", [
    ({"expiresIn": 5}, "console response missing url"),
    ({"url": 7}, "console response missing url"),
    ({"url": "ws://elsewhere/x"}, "console response has an invalid url"),
    ({"url": "@evil.example/x"}, "console response has an invalid url"),
    ({"url": "/a b"}, "console response has an invalid url"),
    ({"url": "/a\r\nHost: x"}, "console response has an invalid url"),
])
def test_bad_ticket_connects_nothing(platform, quarn, answer, message):
    script_ticket(platform, answer)
    r = quarn("vm", "console", "web", "--project", "proj",
              extra_env={"QUARN_API_TOKEN": "sk_test", "QUARN_API": platform.url})
    assert (r.code, r.err) == (1, f"error: {message}\n"), r


@pytest.mark.parametrize("answer, expires", [({"url": WS_PATH, "expiresIn": {"s": 60}}, {"s": 60}),
                                             ({"url": WS_PATH}, None)])
def test_json_prints_the_ticket_only(platform, quarn, answer, expires):
    script_ticket(platform, answer)
    r = quarn("--json", "vm", "console", "web", "--project", "proj",
              extra_env={"QUARN_API_TOKEN": "sk_test", "QUARN_API": platform.url})
    assert r.code == 0, r
    assert json.loads(r.out)["data"] == {"expiresIn": expires, "id": "vm_1", "url": WS_PATH}
    assert json.loads(platform.requests_to("POST", TICKET)[0].body) == {}


# No direction waits for another: what the VM does not take, or what stdout does not drain,
# never holds back the other direction, Ctrl-], a signal or the server's close.

DETACHED = NOTICE + "\r\nDetached.\n"


def feed_forever(session):
    """Writes to the command's piped stdin without pause until the command ends."""

    def run():
        chunk = b"y\n" * 8192
        try:
            while True:
                session.proc.stdin.write(chunk)
        except (BrokenPipeError, ValueError, OSError):
            pass

    threading.Thread(target=run, daemon=True).start()


def test_output_of_a_vm_that_reads_nothing_passes_endless_input(platform, env, workdir):
    script_ticket(platform)
    sent_at = []

    def vm(ws):
        ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        time.sleep(1.0)  # input piles up: the console's sends are stuck by now
        sent_at.append(time.monotonic())
        ws.send_binary(b"vm-output")
        time.sleep(2.0)
        while True:  # then a slow reader
            if ws.recv()[0] == CLOSE:
                return
            time.sleep(0.005)

    platform.route("GET", WS_PATH, upgrade(vm))
    s = PtySession(sa_env(env, platform), workdir, stdin=subprocess.PIPE)
    feed_forever(s)
    s.read_until(b"vm-output", timeout=5)
    shown_after = time.monotonic() - sent_at[0]
    s.proc.send_signal(signal.SIGINT)
    assert s.ended_within(5)
    code, err, _ = s.finish()
    assert shown_after < 0.5
    assert (code, err) == (0, DETACHED)


def test_ctrl_close_bracket_behind_a_paste_the_vm_never_reads(platform, env, workdir):
    script_ticket(platform)
    stop = threading.Event()

    def vm(ws):
        ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        n = 0
        while not stop.wait(0.1):
            ws.send_binary(f"line {n}\r\n".encode())
            n += 1

    platform.route("GET", WS_PATH, upgrade(vm))
    s = PtySession(sa_env(env, platform), workdir)
    try:
        s.read_until(b"line 1")
        wait_for(s.is_raw, what="raw mode")
        pasted = threading.Event()

        def paste():
            s.type(bytes(range(32, 127)).replace(b"\x1d", b"") * (4 * 1024 * 1024 // 95))
            s.type(b"\x1d")
            pasted.set()

        threading.Thread(target=paste, daemon=True).start()
        end = time.monotonic() + 20
        while not pasted.is_set() and time.monotonic() < end:  # keeps the terminal's output drained
            if select.select([s.master], [], [], 0.05)[0]:
                s.output += os.read(s.master, 65536)
        assert pasted.is_set(), "the paste was not read"
        ended = s.ended_within(0.5)
        code, err, after = s.finish()
    finally:
        stop.set()
    assert ended
    assert (code, err) == (0, DETACHED)
    assert after == s.before


# stderr apart, or the same pipe as stdout (`2>&1 | pager` with the pager suspended), when the
# detach notice cannot be written either.
@pytest.mark.parametrize("way, merged", [("ctrl-]", False), (signal.SIGINT, False), (signal.SIGTERM, False),
                                         (signal.SIGHUP, False), ("ctrl-]", True), (signal.SIGTERM, True)])
def test_every_way_out_while_stdout_does_not_drain(platform, env, workdir, way, merged):
    script_ticket(platform)
    flooded = threading.Event()

    def vm(ws):
        block = b"x" * 65536
        try:
            for i in range(200):
                ws.send_binary(block)
                if i == 20:
                    flooded.set()
            flooded.set()
            ws.recv()
        except OSError:
            pass

    platform.route("GET", WS_PATH, upgrade(vm))
    s = PtySession(sa_env(env, platform), workdir, stdout=subprocess.PIPE,  # a pipe nobody reads
                   stderr=subprocess.STDOUT if merged else subprocess.PIPE)
    try:
        wait_for(s.is_raw, what="raw mode")
        assert flooded.wait(10)
        time.sleep(0.2)
        if way == "ctrl-]":
            s.type(b"\x1d")
        else:
            s.proc.send_signal(way)
        ended = s.ended_within(0.5)
        if merged:
            after, shown = termios.tcgetattr(s.slave), s.proc.stdout.read()
            code, err = s.proc.returncode, DETACHED if shown.endswith(b"\r\nDetached.\n") else "not shown"
            os.close(s.master)
            os.close(s.slave)
        else:
            code, err, after = s.finish()
    finally:
        s.proc.stdout.close()
    assert ended
    assert after == s.before
    if merged and err != DETACHED:
        assert code not in (0, None)  # the notice did not get through: no success
    else:
        assert (code, err) == (0, DETACHED)


# A burst larger than the terminal takes makes the console wait for it to drain: however that
# wait is made, the terminal's flags (shared with stdin and with the shell) stay as found.
@pytest.mark.parametrize("nonblocking", [True, False])
def test_a_terminal_left_non_blocking(platform, env, workdir, nonblocking):
    script_ticket(platform)
    inbox = queue.Queue()
    burst = bytes(range(256)) * 4096  # 1 MiB

    def vm(ws):
        ws.send_binary(b"ready> ")
        op, payload = ws.recv()
        inbox.put(payload)
        ws.send_binary(burst)
        ws.recv()

    platform.route("GET", WS_PATH, upgrade(vm))
    s = PtySession(sa_env(env, platform), workdir, nonblocking=nonblocking)
    s.read_until(b"ready> ")
    wait_for(s.is_raw, what="raw mode")
    s.type(b"k")
    assert inbox.get(timeout=5) == b"k"
    s.read_until(b"ready> " + burst, timeout=20)
    s.type(b"\x1d")
    assert s.ended_within(5)
    code, err, after = s.finish()
    assert bool(s.flags_after & os.O_NONBLOCK) == nonblocking  # left as it was found
    assert (code, err) == (0, DETACHED)
    assert s.output == b"ready> " + burst
    assert after == s.before


def test_server_close_while_input_flows_is_a_detach(platform, env, workdir):
    def vm(ws):
        for _ in range(20):
            ws.recv()
        ws.close(1000)

    outcomes = []
    for _ in range(20):
        script_ticket(platform)
        platform.route("GET", WS_PATH, upgrade(vm))
        s = PtySession(sa_env(env, platform), workdir, stdin=subprocess.PIPE)
        feed_forever(s)
        assert s.ended_within(10)
        code, err, _ = s.finish()
        outcomes.append((code, err))
    assert outcomes == [(0, DETACHED)] * 20


def test_a_failed_detach_notice_is_a_failure(platform, env, workdir):
    script_ticket(platform)
    platform.route("GET", WS_PATH, upgrade(lambda ws: ws.recv()))
    s = PtySession(sa_env(env, platform), workdir)
    wait_for(s.is_raw, what="raw mode")
    assert s.proc.stderr.read(len(NOTICE.encode())) == NOTICE.encode()
    s.proc.stderr.close()  # the reader of stderr goes away
    s.type(b"\x1d")
    assert s.ended_within(5)
    assert s.proc.returncode not in (0, None)
    assert termios.tcgetattr(s.slave) == s.before
    os.close(s.master)
    os.close(s.slave)


@pytest.mark.parametrize("sig", [signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM])
def test_fatal_signals_restore_the_terminal(platform, env, workdir, sig):
    script_ticket(platform)
    platform.route("GET", WS_PATH, upgrade(lambda ws: ws.recv()))
    s = PtySession(sa_env(env, platform), workdir)
    wait_for(s.is_raw, what="raw mode")
    s.proc.send_signal(sig)
    assert s.ended_within(5)
    code, err, after = s.finish()
    assert code == -sig
    assert after == s.before
