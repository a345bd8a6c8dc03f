"""Loopback listeners of the desktop tests that see the program's connections:
TimedListener times each connection it accepts (port 0), Relay passes them
on to a server and can play an outage or cut the connections under way."""
import socket
import threading
import time

# A connection to the relay's target is made within this.
CONNECT_DEADLINE = 25.0


class TimedListener:
    """A listener on loopback, port 0, that times the connections it accepts
    and hands each to handle(), on a thread of its own."""

    def __init__(self):
        self.times = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def count(self):
        with self.lock:
            return len(self.times)

    def accept(self):
        while True:
            connection, _ = self.listener.accept()
            with self.lock:
                self.times.append(time.monotonic())
            self.handle(connection)


class Relay(TimedListener):
    """A TCP relay to target. While down it closes each connection at once;
    live() counts the connections under way, cut() ends them as a server
    that drops them, said(n) is what the client sent on the nth connection
    (kept in memory only)."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.down = False
        self.open = []
        self.sent = []
        super().__init__()

    def handle(self, client):
        if self.down:
            client.close()
            return
        server = socket.create_connection(("127.0.0.1", self.target_port), timeout=CONNECT_DEADLINE)
        server.settimeout(None)
        pair = (client, server)
        said = bytearray()
        with self.lock:
            self.open.append(pair)
            self.sent.append(said)
        for a, b, kept in ((client, server, said), (server, client, None)):
            threading.Thread(target=self.pump, args=(a, b, pair, kept), daemon=True).start()

    def live(self):
        with self.lock:
            return len(self.open)

    def said(self, n):
        with self.lock:
            return bytes(self.sent[n]) if n < len(self.sent) else b""

    def cut(self):
        with self.lock:
            pairs, self.open = self.open, []
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def pump(self, source, sink, pair, kept):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if kept is not None:
                    with self.lock:
                        kept += data
                sink.sendall(data)
        except OSError:
            pass
        finally:
            with self.lock:
                if pair in self.open:
                    self.open.remove(pair)
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
