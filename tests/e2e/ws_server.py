"""A server-side WebSocket in the standard library, served as a fake-platform route entry."""
import base64
import hashlib
import struct
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CONT, TEXT, BINARY, CLOSE, PING, PONG = 0, 1, 2, 8, 9, 10


class ServerWebSocket:
    def __init__(self, handler):
        self._rfile = handler.rfile
        self.sock = handler.connection  # for socket options, such as a small receive buffer
        self._wfile = handler.wfile
        self._write_lock = threading.Lock()
        self.received = []  # (opcode, payload) of every data message, in order

    def _read_exact(self, n):
        data = self._rfile.read(n)
        if data is None or len(data) < n:
            raise ConnectionError("end of stream")
        return data

    def _frame(self):
        b0, b1 = self._read_exact(2)
        length = b1 & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", self._read_exact(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", self._read_exact(8))
        if not b1 & 0x80:
            raise ConnectionError("client frame without a mask")
        mask = self._read_exact(4)
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self._read_exact(length)))
        return bool(b0 & 0x80), b0 & 0x0F, payload

    def recv(self):
        """The next data message as (opcode, payload); (CLOSE, payload) when the client closes."""
        opcode, parts = None, []
        while True:
            fin, op, payload = self._frame()
            if op == PING:
                self.send(PONG, payload)
                continue
            if op == CLOSE:
                return CLOSE, payload
            if op != CONT:
                opcode = op
            parts.append(payload)
            if fin:
                message = (opcode, b"".join(parts))
                self.received.append(message)
                return message

    def send(self, opcode, payload=b""):
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
        with self._write_lock:
            self._wfile.write(head + payload)
            self._wfile.flush()

    def send_binary(self, data):
        self.send(BINARY, data)

    def close(self, code=1000):
        self.send(CLOSE, struct.pack("!H", code))


def upgrade(script):
    """A route entry that accepts the WebSocket upgrade and runs script(ws) on the connection."""

    def entry(req, handler):
        key = req.header("Sec-WebSocket-Key")
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        handler.wfile.write(
            b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            + f"Sec-WebSocket-Accept: {accept}\r\n\r\n".encode())
        handler.wfile.flush()
        handler.close_connection = True
        try:
            script(ServerWebSocket(handler))
        except (OSError, ConnectionError, ValueError):
            pass
        return None

    return entry
