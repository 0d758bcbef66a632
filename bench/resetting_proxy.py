#!/usr/bin/env python3
"""A loopback TCP relay that resets every connection after a fixed number of bytes to the client.

It stands for a network that keeps breaking but keeps giving: each connection to it is relayed to
an upstream server on this machine, and once `limit` bytes (headers included) have gone to the
client the relay stops both sides with an RST. It counts every byte it sent to clients, so that a
benchmark can tell a client that resumes from one that starts again.

    python3 bench/resetting_proxy.py --upstream-port 8080 --limit-mib 100   # prints its port

As a module: ResettingProxy(upstream_port, limit).start() / .port / .sent() / .stop().
Listens on 127.0.0.1 only and talks only to 127.0.0.1.
"""

import argparse
import select
import socket
import struct
import threading

BUFFER = 1024 * 1024


class ResettingProxy:
    def __init__(self, upstream_port, limit):
        self.upstream_port = upstream_port
        self.limit = limit
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._sent = 0          # bytes to clients, all connections
        self._connections = 0
        self._resets = 0
        self._stopped = False

    def start(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def stop(self):
        self._stopped = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()

    def sent(self):
        with self._lock:
            return self._sent

    def stats(self):
        with self._lock:
            return {"sent": self._sent, "connections": self._connections, "resets": self._resets}

    def reset_counters(self):
        with self._lock:
            self._sent = self._connections = self._resets = 0

    def _accept(self):
        while not self._stopped:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._connections += 1
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    @staticmethod
    def _abort(sock):
        # Linger 0: close sends an RST, as a broken link or a middlebox would.
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        sock.close()

    def _relay(self, client):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
        except OSError:
            self._abort(client)
            return
        done = threading.Event()

        def requests():
            # Client to server: untouched and uncounted. Polled, never blocked in recv: a socket
            # another thread still reads is not really closed, and would send no RST.
            try:
                while not done.is_set():
                    if not select.select([client], [], [], 0.02)[0]:
                        continue
                    data = client.recv(65536)
                    if not data:
                        break
                    upstream.sendall(data)
            except OSError:
                pass
            try:
                upstream.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        reader = threading.Thread(target=requests, daemon=True)
        reader.start()
        given = 0
        reset = False
        buffer = bytearray(BUFFER)
        view = memoryview(buffer)
        try:
            while True:
                n = upstream.recv_into(view, min(BUFFER, self.limit - given))
                if n == 0:
                    break
                client.sendall(view[:n])
                given += n
                with self._lock:
                    self._sent += n
                if given >= self.limit:
                    reset = True
                    break
        except OSError:
            pass
        done.set()
        reader.join()
        if reset:
            with self._lock:
                self._resets += 1
            self._abort(client)
        else:
            client.close()
        self._abort(upstream)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--upstream-port", type=int, required=True)
    ap.add_argument("--limit-mib", type=float, default=100)
    args = ap.parse_args()
    proxy = ResettingProxy(args.upstream_port, int(args.limit_mib * 1024 * 1024)).start()
    print(proxy.port, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        print(proxy.stats(), flush=True)
        proxy.stop()


if __name__ == "__main__":
    main()
