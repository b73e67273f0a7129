#!/usr/bin/env python3
"""A TCP proxy that holds back the first byte of every answer, the way the emulator's --latency
does, so that a peer served by a local web server sees the same round trip as netdrift.

    delay_proxy.py LISTEN_PORT UPSTREAM_HOST:UPSTREAM_PORT LATENCY_MS [REQUEST_LOG]

The proxy does not parse HTTP: the first bytes from the client after an answer began are taken
for a new request, and the first bytes of the answer that follows go out no sooner than LATENCY_MS
after that request arrived. That holds for clients that wait for an answer before sending the
next request on the same connection (HTTP/1.1 keep-alive without pipelining, as rclone's Go
client does). It prints "ready" on standard output once it listens, and runs until killed.
With REQUEST_LOG, it appends the first line of every request it sees (say "PUT /a/f00 HTTP/1.1")
to that file, so that a caller can count the requests of a server that keeps no log of them.
"""
import socket
import sys
import threading
import time


class RequestLog:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1) if path else None
        self.lock = threading.Lock()

    def add(self, data):
        if self.file is None:
            return
        first = data.split(b"\r\n", 1)[0].decode("latin-1")
        with self.lock:
            self.file.write(first + "\n")


class Connection:
    def __init__(self, client, upstream, latency, log):
        self.client = client
        self.log = log
        self.upstream = upstream
        self.latency = latency
        self.lock = threading.Lock()
        self.asked_at = None  # when the request now waiting for its answer arrived

    def requests(self):
        try:
            while True:
                data = self.client.recv(65536)
                if not data:
                    break
                with self.lock:
                    new = self.asked_at is None
                    if new:
                        self.asked_at = time.monotonic()
                if new:
                    self.log.add(data)
                self.upstream.sendall(data)
        except OSError:
            pass
        finally:
            # Half-close, so that an answer still on its way reaches the client.
            try:
                self.upstream.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def answers(self):
        try:
            while True:
                data = self.upstream.recv(65536)
                if not data:
                    break
                with self.lock:
                    asked_at, self.asked_at = self.asked_at, None
                if asked_at is not None:
                    wait = asked_at + self.latency - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                self.client.sendall(data)
        except OSError:
            pass
        finally:
            for s in (self.client, self.upstream):
                try:
                    s.close()
                except OSError:
                    pass


def serve(listen_port, upstream, latency, log):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(128)
    print("ready", flush=True)
    while True:
        client, _ = listener.accept()
        try:
            up = socket.create_connection(upstream)
        except OSError:
            client.close()
            continue
        for s in (client, up):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Connection(client, up, latency, log)
        threading.Thread(target=conn.requests, daemon=True).start()
        threading.Thread(target=conn.answers, daemon=True).start()


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__.strip().splitlines()[2].strip())
    host, _, port = sys.argv[2].rpartition(":")
    log = RequestLog(sys.argv[4] if len(sys.argv) == 5 else None)
    serve(int(sys.argv[1]), (host, int(port)), int(sys.argv[3]) / 1000.0, log)


if __name__ == "__main__":
    main()
