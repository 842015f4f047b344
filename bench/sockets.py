#!/usr/bin/env python3
"""Times sockets in the VM (bench/sockets.st) against python3 doing the same in the same run:
bytes per second through a loopback TCP connection to a Python echo and back (python3: a client
of the same echo), and connections per second accepted (python3: a listener accepting the same
client). Runs take turns, best of a few; a ratio is python3's time / the VM's (higher is better
for the VM).
Usage: bench/sockets.py [build-dir]   (default: build)"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BYTES = 32 * 1024 * 1024
CONNECTIONS = 2000
RUNS = 3


class Echo:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        with conn:
            while True:
                data = conn.recv(1 << 16)
                if not data:
                    return
                conn.sendall(data)


def python_echo(port, size):
    data = bytes(i % 251 for i in range(251)) * (size // 251 + 1)
    data = data[:size]
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    sender = threading.Thread(target=s.sendall, args=(data,))
    sender.start()
    got = 0
    while got < size:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        got += len(chunk)
    sender.join()
    elapsed = time.perf_counter() - start
    s.close()
    assert got == size
    return elapsed


def connect_many(port, count):
    for _ in range(count):
        socket.create_connection(("127.0.0.1", port)).close()


def python_accept(count):
    l = socket.socket()
    l.bind(("127.0.0.1", 0))
    l.listen(4096)
    client = threading.Thread(target=connect_many, args=(l.getsockname()[1], count))
    client.start()
    start = None
    for _ in range(count):
        c, _ = l.accept()
        if start is None:
            start = time.perf_counter()
        c.close()
    elapsed = time.perf_counter() - start
    client.join()
    l.close()
    return elapsed


def build(image, eval_text):
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "tolvan-image"), "build", "-o", image,
                    "--eval", eval_text, os.path.join(ROOT, "bench", "sockets.st")], check=True)


def vm_echo(vm, image):
    out = subprocess.run([vm, "-headless", image], check=True, capture_output=True, text=True).stdout
    return int(out.split()[-1].strip("'")) / 1000.0


def vm_accept(vm, image):
    p = subprocess.Popen([vm, "-headless", image], stdout=subprocess.PIPE, text=True)
    port = int(p.stdout.readline())
    connect_many(port, CONNECTIONS)
    out = p.stdout.read()
    p.wait()
    return int(out.split()[-1].strip("'")) / 1000.0


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
    vm = os.path.join(build_dir, "tolvan")
    echo = Echo()
    with tempfile.TemporaryDirectory() as d:
        echo_image, accept_image = os.path.join(d, "echo.image"), os.path.join(d, "accept.image")
        build(echo_image, "(SocketBench echo: %d port: %d) printString" % (BYTES, echo.port))
        build(accept_image, "(SocketBench accept: %d) printString" % CONNECTIONS)
        rows = []
        for name, vm_run, py_run in [
                ("loopback echo, %d MiB" % (BYTES >> 20), lambda: vm_echo(vm, echo_image),
                 lambda: python_echo(echo.port, BYTES)),
                ("connections accepted, %d" % CONNECTIONS, lambda: vm_accept(vm, accept_image),
                 lambda: python_accept(CONNECTIONS))]:
            best_vm = best_py = None
            for _ in range(RUNS):
                t = vm_run()
                best_vm = t if best_vm is None else min(best_vm, t)
                t = py_run()
                best_py = t if best_py is None else min(best_py, t)
            rows.append((name, best_vm, best_py))
    for name, t_vm, t_py in rows:
        if name.startswith("loopback"):
            rate = "VM %.0f MB/s, python3 %.0f MB/s" % (2 * BYTES / t_vm / 1e6, 2 * BYTES / t_py / 1e6)
        else:
            rate = "VM %.0f/s, python3 %.0f/s" % (CONNECTIONS / t_vm, CONNECTIONS / t_py)
        print("%-28s VM %.3f s  python3 %.3f s  ratio %.2f  (%s)" % (name, t_vm, t_py, t_py / t_vm, rate))


if __name__ == "__main__":
    main()
