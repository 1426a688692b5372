"""`quarn vm console`: the ticket, and the session over a WebSocket on the API's host and port,
driven through a real pseudo-terminal."""
import fcntl
import json
import os
import resource
import queue
import select
import shlex
import signal
import socket
import ssl
import struct
import subprocess
import termios
import threading
import time

import pytest

from conftest import QUARN, service_account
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
    return {**env, **service_account(platform), **extra}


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
                 nonblocking=False, stderr=subprocess.PIPE, ignored=(), files=None):
        self.master, self.slave = os.openpty()
        self.before = termios.tcgetattr(self.slave)
        if nonblocking:  # as another program may leave the terminal
            fcntl.fcntl(self.slave, fcntl.F_SETFL, fcntl.fcntl(self.slave, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.output = b""

        def child():  # signals ignored as nohup leaves them, an open-file limit
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for sig in ignored:
                signal.signal(sig, signal.SIG_IGN)
            if files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))

        self.proc = subprocess.Popen([str(QUARN), *args], stdin=stdin if stdin is not None else self.slave,
                                     stdout=stdout if stdout is not None else self.slave, stderr=stderr,
                                     env=env, cwd=cwd, start_new_session=True, preexec_fn=child)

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
              extra_env={**service_account(platform), "SSL_CERT_FILE": str(ca)})
    assert (r.code, r.err) == (0, NOTICE + "\r\nDetached.\n"), r
    assert r.out_bytes == b"boot ok\r\nbye"
    assert b"".join(got) == data and max(map(len, got)) <= 1024


def test_declined_upgrade_is_an_attach_failure(platform, env, workdir, quarn, sa):
    script_ticket(platform)
    platform.route("GET", WS_PATH, Reply(403, {"detail": "no"}))
    r = quarn("vm", "console", "web", "--project", "proj",
              extra_env=sa)
    assert (r.code, r.err) == (8, NOTICE + "error: console attach failed: the server answered HTTP 403\n"), r


@pytest.mark.parametrize("answer, message", [
    ({"expiresIn": 5}, "console response missing url"),
    ({"url": 7}, "console response missing url"),
    ({"url": "ws://elsewhere/x"}, "console response has an invalid url"),
    ({"url": "@evil.example/x"}, "console response has an invalid url"),
    ({"url": "/a b"}, "console response has an invalid url"),
    ({"url": "/a\r\nHost: x"}, "console response has an invalid url"),
])
def test_bad_ticket_connects_nothing(platform, quarn, answer, message, sa):
    script_ticket(platform, answer)
    r = quarn("vm", "console", "web", "--project", "proj",
              extra_env=sa)
    assert (r.code, r.err) == (1, f"error: {message}\n"), r


@pytest.mark.parametrize("answer, expires", [({"url": WS_PATH, "expiresIn": {"s": 60}}, {"s": 60}),
                                             ({"url": WS_PATH}, None)])
def test_json_prints_the_ticket_only(platform, quarn, answer, expires, sa):
    script_ticket(platform, answer)
    r = quarn("--json", "vm", "console", "web", "--project", "proj",
              extra_env=sa)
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


# Input read before a Ctrl-] still reaches the VM: only the chunk holding the Ctrl-] is dropped.
@pytest.mark.parametrize("source", ["pipe", "file"])
def test_input_before_ctrl_close_bracket_reaches_the_vm(platform, env, workdir, tmp_path, source):
    data = (bytes(range(32, 127)) * 345)[:32768]
    (tmp_path / "cmds").write_bytes(data)
    (tmp_path / "typed").write_bytes(data + b"\x1d")
    argv = shlex.join([str(QUARN), "vm", "console", "web", "--project", "proj"])
    outcomes = []
    for _ in range(5):
        received, done = [], threading.Event()

        def vm(ws, received=received, done=done):
            try:
                while True:
                    op, payload = ws.recv()
                    if op == CLOSE:
                        return
                    received.append(payload)
            finally:
                done.set()

        script_ticket(platform)
        platform.route("GET", WS_PATH, upgrade(vm))
        if source == "pipe":
            cmd = ["sh", "-c", f"{{ head -c 32768 {shlex.quote(str(tmp_path / 'cmds'))}; printf '\\035'; }} | {argv}"]
            r = subprocess.run(cmd, env=sa_env(env, platform), cwd=workdir, capture_output=True, timeout=30)
        else:
            with open(tmp_path / "typed", "rb") as typed:
                r = subprocess.run(shlex.split(argv), stdin=typed, env=sa_env(env, platform), cwd=workdir,
                                   capture_output=True, timeout=30)
        assert done.wait(5)
        outcomes.append((r.returncode, r.stderr.decode(), b"".join(received) == data))
    assert outcomes == [(0, DETACHED, True)] * 5


def test_signals_ignored_at_start_stay_ignored(platform, env, workdir):
    script_ticket(platform)
    inbox = queue.Queue()

    def vm(ws):
        while True:
            op, payload = ws.recv()
            inbox.put((op, payload))
            if op == CLOSE:
                return

    platform.route("GET", WS_PATH, upgrade(vm))
    s = PtySession(sa_env(env, platform), workdir, ignored=(signal.SIGHUP, signal.SIGTERM))
    wait_for(s.is_raw, what="raw mode")
    s.proc.send_signal(signal.SIGHUP)
    s.proc.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    assert s.proc.poll() is None
    s.type(b"still here")
    assert inbox.get(timeout=5) == (BINARY, b"still here")
    s.type(b"\x1d")
    code, err, after = s.finish()
    assert (code, err) == (0, DETACHED)
    assert after == s.before


def reset(ws):
    """Ends the connection with a TCP reset, as a VM host that goes away does."""
    ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    devnull = os.open(os.devnull, os.O_RDWR)
    os.dup2(devnull, ws.sock.fileno())  # the socket's last descriptor goes: the reset leaves now
    os.close(devnull)


# The VM stops reading (the console's sends are stuck), prints a last line and resets the
# connection; when the console is stopped meanwhile, the line and the reset arrive together.
@pytest.mark.parametrize("tls", [False, True])
@pytest.mark.parametrize("stopped", [False, True])
def test_last_output_before_a_reset_is_shown(make_platform, env, workdir, tmp_path, tls, stopped):
    if tls:
        platform, ca = tls_platform(make_platform, tmp_path)
        extra = {"SSL_CERT_FILE": str(ca)}
    else:
        platform, extra = make_platform(), {}
    outcomes = []
    for _ in range(3):
        holder = []

        def vm(ws, holder=holder):
            ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            time.sleep(1.0)  # input piles up: the console's sends are stuck by now
            if stopped:
                os.kill(holder[0].proc.pid, signal.SIGSTOP)
            ws.send_binary(b"last words\r\n")
            time.sleep(0.05)
            reset(ws)
            if stopped:
                time.sleep(0.2)
                os.kill(holder[0].proc.pid, signal.SIGCONT)

        script_ticket(platform)
        platform.route("GET", WS_PATH, upgrade(vm))
        s = PtySession(sa_env(env, platform, **extra), workdir, stdin=subprocess.PIPE)
        holder.append(s)
        feed_forever(s)
        assert s.ended_within(10)
        code, err, _ = s.finish()
        outcomes.append((code, err, b"last words" in s.output))
    assert outcomes == [(0, DETACHED, True)] * 3


def test_close_frame_while_a_send_is_stuck(platform, env, workdir):
    script_ticket(platform)
    closed = threading.Event()

    def vm(ws):
        ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        time.sleep(1.0)  # the console's sends are stuck by now
        ws.close(1000)
        closed.set()
        time.sleep(3.0)  # the connection stays up: only the frame says the session is over

    platform.route("GET", WS_PATH, upgrade(vm))
    s = PtySession(sa_env(env, platform), workdir, stdin=subprocess.PIPE)
    feed_forever(s)
    assert closed.wait(10)
    ended = s.ended_within(0.5)
    code, err, _ = s.finish()
    assert ended
    assert (code, err) == (0, DETACHED)


def test_another_writer_to_the_terminal_never_sees_eagain(platform, env, workdir):
    script_ticket(platform)
    burst = 16 * 1024 * 1024

    def vm(ws):
        block = b"z" * 65536
        for _ in range(burst // len(block)):
            ws.send_binary(block)
        ws.recv()

    platform.route("GET", WS_PATH, upgrade(vm))
    s = PtySession(sa_env(env, platform), workdir)
    wait_for(s.is_raw, what="raw mode")
    refused, stop = [], threading.Event()

    def other_writer():  # another program writing to the same terminal, blocking as it expects
        while not stop.is_set():
            try:
                os.write(s.slave, b"!")
            except BlockingIOError:
                refused.append(1)

    threading.Thread(target=other_writer, daemon=True).start()
    try:
        seen, end = 0, time.monotonic() + 30
        while seen < burst and time.monotonic() < end:
            if select.select([s.master], [], [], 0.5)[0]:
                seen += os.read(s.master, 4096).count(b"z")
    finally:
        stop.set()
    assert seen == burst
    s.type(b"\x1d")
    code, err, after = s.finish()
    assert (code, err) == (0, DETACHED)
    assert not refused, f"{len(refused)} writes refused with EAGAIN"


def cpu_seconds(pid):
    """The CPU time a process has used so far (Linux's /proc)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# A low open-file limit: the set-up fails with the first error's text, or the session works
# and its idle loop sleeps.
@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="the sanitizers' own checks need descriptors of their own")
@pytest.mark.parametrize("files", range(8, 16))
def test_low_open_file_limit(platform, env, workdir, files):
    platform.route("GET", VMS, Reply(200, [{"metadata": {"id": "vm_1"}, "spec": {"name": "web"}}]), optional=True)
    platform.route("POST", TICKET, Reply(200, {"url": WS_PATH}), optional=True)
    platform.route("GET", WS_PATH, upgrade(lambda ws: ws.recv()), optional=True)
    s = PtySession(sa_env(env, platform), workdir, files=files)
    idle = None
    wait_for(lambda: s.is_raw() or s.proc.poll() is not None, what="raw mode or the end")
    if s.proc.poll() is None:
        time.sleep(0.2)
        before = cpu_seconds(s.proc.pid)
        time.sleep(1.0)
        idle = cpu_seconds(s.proc.pid) - before
        s.type(b"\x1d")
    code, err, after = s.finish()
    assert after == s.before
    if code == 0:
        assert err == DETACHED
        assert idle is not None and idle < 0.2, f"the idle loop used {idle}s of CPU in 1s"
    else:
        assert "Too many open files" in err, err
        assert "Resource temporarily unavailable" not in err
