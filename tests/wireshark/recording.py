"""Records the bytes both sides of a host link connection send, in the order
and at the times they were seen, for writing into a capture file.

Two ways to record: a socket wrapper for a host written in Python, and a
small TCP proxy between a host program and the program under test."""

import socket
import threading
import time

import hostlink


class Recorder:
    """(time, side, bytes) for every send or receive; side is 'client' (the
    host) or 'server' (the program)."""

    def __init__(self):
        self.events = []
        self._lock = threading.Lock()

    def record(self, side, data):
        with self._lock:
            self.events.append((time.time(), side, bytes(data)))

    def sent(self, side):
        """All bytes one side sent, joined."""
        with self._lock:
            return b"".join(data for _, s, data in self.events if s == side)

    def write_to(self, capture, server_port=38144):
        """Adds the recording to a tcpcapture.Capture as one connection."""
        with self._lock:
            events = list(self.events)
        start = events[0][0] - 0.001 if events else time.time()
        conn = capture.connection(start, server_port=server_port)
        for when, side, data in events:
            conn.send(side, data, when)
        conn.close((events[-1][0] if events else start) + 0.001)


class RecordingSocket:
    """The parts of a socket that hostlink.Host uses, recording what passes."""

    def __init__(self, sock, recorder):
        self._sock = sock
        self._recorder = recorder

    def sendall(self, data):
        self._recorder.record("client", data)
        self._sock.sendall(data)

    def recv(self, size):
        data = self._sock.recv(size)
        if data:
            self._recorder.record("server", data)
        return data

    def settimeout(self, seconds):
        self._sock.settimeout(seconds)

    def close(self):
        self._sock.close()


class RecordingProxy:
    """Listens on an ephemeral loopback port, takes one client, connects it to
    the program and forwards both ways, recording each chunk before it is
    forwarded."""

    def __init__(self, upstream_port=None):
        self.recorder = Recorder()
        # The program's port: the test suite's own unless told.
        self._upstream_port = hostlink.DEFAULT_PORT if upstream_port is None else upstream_port
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        client, _ = self._listener.accept()
        server = socket.create_connection(("127.0.0.1", self._upstream_port))
        pumps = [threading.Thread(target=self._pump, args=(client, server, "client"), daemon=True),
                 threading.Thread(target=self._pump, args=(server, client, "server"), daemon=True)]
        for pump in pumps:
            pump.start()
        for pump in pumps:
            pump.join()
        client.close()
        server.close()

    def _pump(self, src, dst, side):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)  # pass the end on
                except OSError:
                    pass
                return
            self.recorder.record(side, data)
            try:
                dst.sendall(data)
            except OSError:
                pass  # the client left; keep reading what the program still sends

    def finish(self, timeout=10.0):
        """Waits until both directions have ended."""
        self._thread.join(timeout)
        self._listener.close()
        assert not self._thread.is_alive(), "the proxied connection did not end"
