"""Sockets, name resolution and the asynchronous I/O primitives on the loopback interface: images
built with tools/tolvan-image run the built tolvan against small Python peers (echo servers and
clients on 127.0.0.1 and ::1, random free ports), print their results one per line, and Python
checks both the printed answers and what crossed the wire."""

import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOLVAN = os.environ.get("TOLVAN_EXECUTABLE", "tolvan")
SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
IMAGE_BUILDER = os.path.join(SOURCE_DIR, "tools", "tolvan-image")
SUPPORT = os.path.join(SOURCE_DIR, "tests", "sockets", "support.st")
RUN_SECONDS = 60


def st(text):
    """A Smalltalk string literal."""
    return "'" + text.replace("'", "''") + "'"


class EchoServer:
    """A TCP or UDP echo server on host (127.0.0.1 or ::1) at a free port, served by threads.
    Every TCP connection's received bytes are also kept in `received`."""

    def __init__(self, host="127.0.0.1", udp=False):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.datagrams = []
        self.stopped = False
        if not udp:
            self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self.serve_udp if udp else self.serve_tcp, daemon=True)
        self.thread.start()

    def serve_tcp(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    def echo(self, conn):
        got = bytearray()
        self.received.append(got)
        with conn:
            conn.settimeout(RUN_SECONDS)
            try:
                while True:
                    data = conn.recv(1 << 16)
                    if not data:
                        break
                    got += data
                    conn.sendall(data)
            except OSError:
                pass

    def serve_udp(self):
        while not self.stopped:
            try:
                data, peer = self.sock.recvfrom(1 << 16)
            except (socket.timeout, OSError):
                continue
            self.datagrams.append((data, peer))
            self.sock.sendto(data, peer)

    def close(self):
        self.stopped = True
        self.thread.join()
        self.sock.close()


class VMTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="tolvan-sockets-"))
        os.chmod(self.dir, 0o777)
        self.image = os.path.join(self.dir, "test.image")
        self.peers = []

    def tearDown(self):
        for peer in self.peers:
            peer.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def echo(self, host="127.0.0.1", udp=False):
        server = EchoServer(host, udp)
        self.peers.append(server)
        return server

    def build(self, statements):
        subprocess.run([sys.executable, IMAGE_BUILDER, "build", SUPPORT, "--eval", statements + ". 0",
                        "-o", self.image], check=True)

    def start(self, statements, stdin=subprocess.PIPE, pass_fds=(), preexec=None):
        """Starts the VM on an image whose entry runs statements (ending in 0); a watchdog kills it
        after RUN_SECONDS."""
        self.build(statements)
        p = subprocess.Popen([TOLVAN, "-headless", self.image], stdin=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, pass_fds=pass_fds, preexec_fn=preexec)
        timer = threading.Timer(RUN_SECONDS, p.kill)
        timer.daemon = True
        timer.start()
        self.addCleanup(timer.cancel)
        return p

    def line(self, p):
        """The next line the running image printed."""
        text = p.stdout.readline().decode("latin-1").rstrip("\n")
        if not text and p.poll() is not None:
            self.fail("the VM ended early: status %s\nstderr: %s" % (p.returncode, p.stderr.read().decode("latin-1")))
        return text

    def tell(self, p, text):
        p.stdin.write((str(text) + "\n").encode())
        p.stdin.flush()

    def finish(self, p):
        """The remaining lines; fails unless the image answered 0."""
        # Read through the same buffered reader as line(): it may hold the last lines already.
        if p.stdin:
            p.stdin.close()
        out, err = p.stdout.read(), p.stderr.read()
        p.wait(timeout=RUN_SECONDS)
        lines = out.decode("latin-1").splitlines()
        if p.returncode != 0 or not lines or lines[-1] != "0":
            self.fail("status %d\nstdout: %s\nstderr: %s" % (p.returncode, lines, err.decode("latin-1")))
        self.stderr = err.decode("latin-1")
        return lines[:-1]

    def lines(self, statements, **kw):
        p = self.start(statements, stdin=subprocess.DEVNULL, **kw)
        return self.finish(p)


# The image's side of an echo exchange over a connected socket s: a second process sends the
# whole buffer `data` while this one receives into `back`, and the line printed says whether
# every byte came back in order.
EXCHANGE = """
    back := ByteArray new: data size. got := 0. sent := nil.
    [sent := s sendData: data startIndex: 1 count: data size timeout: 20000] forkAt: Processor activePriority.
    [got < data size and: [s waitForDataFor: 20000]] whileTrue:
        [got := got + (s receiveDataInto: back startingAt: got + 1 count: data size - got)].
    T show: sent. T show: got. T show: (T same: data as: back)"""


class Client(VMTest):
    def test_tcp_echo_over_ipv4_and_ipv6_with_megabytes(self):
        v4, v6 = self.echo("127.0.0.1"), self.echo("::1")
        size = 3 * 1024 * 1024
        out = self.lines("""| s data back got sent a |
            data := T pattern: %d.
            s := Socket newTCP. s connectTo: T loopback port: %d.
            T show: (s waitForConnectionFor: 5000). T show: s remotePort. T show: (T bytes: s remoteAddress).
            %s.
            s close. T show: s status. s destroy.
            a := T address: '::1' port: %d. T show: a family. T show: a port.
            s := Socket newTCP6. s connectToAddress: a.
            T show: (s waitForConnectionFor: 5000).
            data := T pattern: 100000.
            %s.
            T show: (T bytes: s remoteSocketAddress) size. s destroy""" % (size, v4.port, EXCHANGE, v6.port, EXCHANGE))
        self.assertEqual(out, ["true", str(v4.port), "#(127 0 0 1)", str(size), str(size), "true", "0",
                               "30", str(v6.port), "true", "100000", "100000", "true", "36"])
        self.assertEqual(len(v4.received[0]), size)

    def test_a_connection_refused_and_a_peer_that_resets(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        resetter = socket.socket()
        resetter.bind(("127.0.0.1", 0))
        resetter.listen(1)

        def reset():
            conn, _ = resetter.accept()
            conn.recv(10)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
        t = threading.Thread(target=reset, daemon=True)
        t.start()
        out = self.lines("""| s b |
            s := Socket newTCP. s connectTo: T loopback port: %d.
            T show: (s waitForConnectionFor: 5000). T show: s status. T show: s socketError. s destroy.
            s := Socket newTCP. s connectTo: T loopback port: %d. s waitForConnectionFor: 5000.
            s sendData: 'hello'.
            T show: (s waitForDataFor: 5000).
            b := String new: 10. T show: (s receiveDataInto: b startingAt: 1 count: 10).
            T show: s status. T show: s socketError. s destroy""" % (port, resetter.getsockname()[1]))
        t.join()
        resetter.close()
        self.assertEqual(out, ["false", "0", "111", "false", "0", "3", "104"])


class Server(VMTest):
    def test_accepting_over_ipv4_with_backlog_one_and_ipv6_with_a_backlog(self):
        p = self.start("""| l s a c data |
            l := Socket newTCP. l listenOn: 0.
            T show: l status. T show: l localPort.
            T show: l dataAvailable.
            T show: (l waitForConnectionFor: 10000). T show: (T bytes: l remoteAddress).
            T show: l accept.
            data := l receiveAllFor: 10000. l sendData: data. l close. l destroy.
            a := T address: '::1' port: 0.
            l := Socket newTCP6. T show: (l bindTo: a) notNil. T show: (l listenWithBacklog: 4) notNil.
            T show: l localSocketAddress port.
            s := l waitForAcceptFor: 10000. c := l waitForAcceptFor: 10000.
            T show: s status. T show: l status. T show: l accept.
            T show: (s receiveData). T show: (c receiveData).
            s sendData: 'one'. c sendData: 'two'. s close. c close. s destroy. c destroy. l destroy""")
        self.assertEqual(self.line(p), "1")
        port = int(self.line(p))
        self.assertEqual(self.line(p), "false", "asking a listener for data leaves it listening")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            self.assertEqual(self.line(p), "true")
            self.assertEqual(self.line(p), "#(127 0 0 1)")
            self.assertEqual(self.line(p), "nil", "a backlog-one listener has no connection to hand out")
            data = os.urandom(200000)
            c.sendall(data)
            c.shutdown(socket.SHUT_WR)  # half-closed: the image still answers
            back = bytearray()
            while True:
                chunk = c.recv(1 << 16)
                if not chunk:
                    break
                back += chunk
            self.assertEqual(bytes(back), data)
        self.assertEqual([self.line(p), self.line(p)], ["true", "true"])
        port = int(self.line(p))
        first = socket.create_connection(("::1", port), timeout=10)
        second = socket.create_connection(("::1", port), timeout=10)
        first.sendall(b"first")
        second.sendall(b"second")
        self.assertEqual([self.line(p) for _ in range(5)], ["2", "1", "nil", "'first'", "'second'"])
        self.assertEqual(first.recv(10), b"one")
        self.assertEqual(second.recv(10), b"two")
        first.close()
        second.close()
        self.assertEqual(self.finish(p), [])
        self.assertIn("acceptFrom: no socket available", self.stderr)


class Datagrams(VMTest):
    def test_a_connected_udp_socket_keeps_its_peer(self):
        v4, v6 = self.echo("127.0.0.1", udp=True), self.echo("::1", udp=True)
        out = self.lines("""| s b r |
            s := Socket newUDP. T show: s status.
            s connectTo: T loopback port: %d.
            b := String new: 100.
            1 to: 3 do: [:i |
                T show: (s sendData: 'datagram ' , i printString).
                T show: (s waitForDataFor: 5000).
                T show: (b copyFrom: 1 to: (s receiveDataInto: b startingAt: 1 count: 100))].
            T show: s remotePort = %d. T show: s remoteSocketAddress port = %d.
            T show: (s primRemoteAddressResult: s handle into: (SocketAddress new: 24)). T show: s remotePort = %d.
            T show: (s sendData: ''). T show: s dataAvailable. T show: (s receiveDataInto: b startingAt: 1 count: 100).
            s destroy.
            s := Socket newUDP.
            T show: (s sendUDPData: 'to host' toHost: T loopback port: %d).
            s waitForDataFor: 5000. r := s receiveUDPDataInto: b.
            T show: (r at: 1). T show: (T bytes: (r at: 2)). T show: (r at: 3) = %d. T show: (r at: 4).
            s destroy.
            s := Socket newUDP6. s connectToAddress: (T address: '::1' port: %d).
            s sendData: 'six'. s waitForDataFor: 5000.
            T show: (b copyFrom: 1 to: (s receiveDataInto: b startingAt: 1 count: 100)). s destroy"""
                         % (v4.port, v4.port, v4.port, v4.port, v4.port, v4.port, v6.port))
        self.assertEqual(out, ["2", "10", "true", "'datagram 1'", "10", "true", "'datagram 2'", "10", "true",
                               "'datagram 3'", "true", "true", "nil", "true", "0", "false", "0",
                               "7", "7", "#(127 0 0 1)", "true", "false", "'six'"])
        self.assertEqual([d for d, _ in v4.datagrams], [b"datagram 1", b"datagram 2", b"datagram 3", b"to host"])

    def test_listening_on_udp(self):
        out = self.lines("""| s |
            s := Socket newUDP. T show: (s listenOn: 0 backlogSize: 2). T show: (s listenOn: 0) notNil.
            T show: s status. T show: s localPort > 0. s destroy""")
        self.assertEqual(out, ["nil", "true", "2", "true"])


class NonBlocking(VMTest):
    def test_waiting_lets_other_processes_run_and_nothing_blocks(self):
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        conns = []

        def accept_and_send_late():
            conn, _ = server.accept()
            conns.append(conn)
            time.sleep(0.3)
            conn.sendall(b"late")
        t = threading.Thread(target=accept_and_send_late, daemon=True)
        t.start()
        out = self.lines("""| s b ticks ms big sent |
            s := Socket newTCP. s connectTo: T loopback port: %d. s waitForConnectionFor: 5000.
            b := String new: 10.
            T show: (T elapsed: [T show: (s receiveDataInto: b startingAt: 1 count: 10)]) < 50.
            T show: s dataAvailable.
            ticks := 0.
            [[ticks < 1000000] whileTrue: [ticks := ticks + 1. Processor yield]] forkAt: Processor activePriority.
            ms := T elapsed: [T show: (s waitForDataFor: 5000)].
            T show: ms >= 200. T show: ticks > 10.
            T show: (s receiveDataInto: b startingAt: 1 count: 10). ticks := 1000000.
            big := ByteArray new: 1000000. sent := 0.
            [(s sendSomeData: big startIndex: 1 count: big size) > 0] whileTrue: [sent := sent + 1].
            T show: s sendDone.
            T show: (T elapsed: [T show: (s waitForSendDoneFor: 300)]) >= 250.
            T show: (T elapsed: [s close]) < 50. T show: s status.
            T show: (s sendSomeData: big startIndex: 1 count: 10).
            s destroy""" % server.getsockname()[1])
        t.join()
        for c in conns:
            c.close()
        server.close()
        self.assertEqual(out, ["0", "true", "false", "true", "true", "true", "4", "false", "false", "true",
                               "true", "0", "0"])

    def test_one_receive_takes_everything_waiting_up_to_the_count(self):
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        conns = []

        def accept_and_send():
            conn, _ = server.accept()
            conns.append(conn)
            conn.sendall(bytes(range(256)) * 8)  # 2048 bytes, waiting before the image reads
        t = threading.Thread(target=accept_and_send, daemon=True)
        t.start()
        # Receives of counts 1, 1000 and 2000 with 2048 bytes waiting: 1, 1000, then the 1047 left.
        out = self.lines("""| s b |
            s := Socket newTCP. s connectTo: T loopback port: %d. s waitForConnectionFor: 5000.
            s waitForDataFor: 5000. (Delay forMilliseconds: 200) wait.
            b := ByteArray new: 3001.
            T show: (s receiveDataInto: b startingAt: 1 count: 1).
            T show: (s receiveDataInto: b startingAt: 2 count: 1000).
            T show: (s receiveDataInto: b startingAt: 1002 count: 2000).
            T show: {b at: 1. b at: 2. b at: 1001. b at: 1002. b at: 2048. b at: 2049}.
            s destroy""" % server.getsockname()[1])
        t.join()
        for c in conns:
            c.close()
        server.close()
        self.assertEqual(out, ["1", "1000", "1047", "#(0 1 232 233 255 0)"])

    def test_processes_waiting_with_limits_at_once_each_keep_theirs(self):
        # Two sockets with nothing to read and a delay, all waiting at once: each ends at its own
        # limit (before, the last wait to start took the one timer from the others).
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(2)
        out = self.lines("""| s1 s2 t0 results deadline |
            s1 := Socket newTCP. s1 connectTo: T loopback port: %d. s1 waitForConnectionFor: 5000.
            s2 := Socket newTCP. s2 connectTo: T loopback port: %d. s2 waitForConnectionFor: 5000.
            results := Array new: 3. t0 := System millisecondClock.
            [results at: 1 put: {s1 waitForDataFor: 300. System millisecondClock - t0}] forkAt: Processor activePriority.
            [results at: 2 put: {s2 waitForDataFor: 900. System millisecondClock - t0}] forkAt: Processor activePriority.
            [(Delay forMilliseconds: 600) wait. results at: 3 put: {nil. System millisecondClock - t0}]
                forkAt: Processor activePriority.
            deadline := t0 + 3000.
            [(results includes: nil) and: [System millisecondClock < deadline]] whileTrue: [Processor yield].
            results do: [:r | T show: (r isNil ifTrue: ['hung'] ifFalse: [{r first. r last // 300}])].
            s1 destroy. s2 destroy""" % ((server.getsockname()[1],) * 2))
        server.close()
        # Elapsed times in steps of 300 ms: at least the limit, and before the next one.
        self.assertEqual(out, ["#(false 1)", "#(false 3)", "#(nil 2)"])

    def test_send_space_signals_the_write_semaphore(self):
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        drained = []

        def drain_later():
            conn, _ = server.accept()
            time.sleep(0.3)
            conn.settimeout(10)
            total = 0
            while True:
                data = conn.recv(1 << 16)
                if not data:
                    break
                total += len(data)
            drained.append(total)
            conn.close()
        t = threading.Thread(target=drain_later, daemon=True)
        t.start()
        out = self.lines("""| s big n |
            s := Socket newTCP. s connectTo: T loopback port: %d. s waitForConnectionFor: 5000.
            big := ByteArray new: 4000000.
            n := s sendData: big startIndex: 1 count: big size timeout: 20000.
            T show: n. s close. s destroy""" % server.getsockname()[1])
        t.join()
        server.close()
        self.assertEqual(out, ["4000000"])
        self.assertEqual(drained, [4000000])


class Resolution(VMTest):
    def test_names_numbers_and_failures(self):
        out = self.lines("""| a info |
            NetNameResolver initializeNetwork.
            T show: (T bytes: (NetNameResolver addressForName: 'localhost')). T show: NetNameResolver status.
            T show: (T bytes: (NetNameResolver addressForName: '127.0.0.1')).
            T show: (NetNameResolver addressForName: 'no-such-host.invalid'). T show: NetNameResolver status.
            T show: NetNameResolver lastError > 0.
            T show: (NetNameResolver addressForName: 'localhost') notNil. T show: NetNameResolver status.
            T show: (NetNameResolver addressForName: (T name: 300)).
            T show: (NetNameResolver nameForAddress: T loopback) notNil.
            T show: NetNameResolver localHostName = %s.
            T show: (NetNameResolver localHostAddress) size.
            info := NetNameResolver addressesForHost: '::1' service: '8080' flags: 1 family: 3 type: 1 protocol: 0.
            T show: info size. a := (info at: 1) at: 4.
            T show: ((info at: 1) copyFrom: 1 to: 3). T show: a size. T show: a port. T show: a family.
            T show: (NetNameResolver nameInfoFor: a numeric: true).
            info := NetNameResolver addressesForHost: '127.0.0.1' service: '' flags: 1 family: 2 type: 2 protocol: 2.
            T show: info size. T show: ((info at: 1) copyFrom: 1 to: 3). T show: ((info at: 1) at: 4) size.
            T show: (NetNameResolver addressesForHost: 'no-such-host.invalid' service: '' flags: 0 family: 0 type: 0 protocol: 0).
            T show: NetNameResolver lastError.
            T show: (NetNameResolver addressesForHost: 'localhost' service: '' flags: 0 family: 4 type: 0 protocol: 0).
            T show: (NetNameResolver addressesForHost: (T name: 257) service: '' flags: 0 family: 0 type: 0 protocol: 0).
            T show: (NetNameResolver addressesForHost: 'localhost' service: '' flags: 0 family: 2 type: 1 protocol: 2).
            T show: (NetNameResolver addressesForName: 'localhost') size > 0""" % st(socket.gethostname()))
        self.assertEqual(out, ["#(127 0 0 1)", "1", "#(127 0 0 1)", "nil", "3", "true", "true", "1", "nil",
                               "true", "true", "4", "1", "#(3 1 1)", "36", "8080", "30", "#('::1' '8080')",
                               "1", "#(2 2 2)", "24", "nil", "8", "nil", "nil", "#()", "true"])

    def test_local_domain_addresses(self):
        path = os.path.join(self.dir, "peer.sock")
        unix = socket.socket(socket.AF_UNIX)
        unix.bind(path)
        unix.listen(1)
        self.addCleanup(unix.close)
        out = self.lines("""| info a s |
            NetNameResolver initializeNetwork.
            info := NetNameResolver addressesForHost: '' service: %s flags: 0 family: 1 type: 0 protocol: 0.
            T show: info size. T show: ((info at: 1) copyFrom: 1 to: 3). a := (info at: 1) at: 4.
            T show: a size. T show: a family. T show: (T bytes: (a copyFrom: 11 to: 10 + %d)) = (T bytes: %s).
            T show: a port.
            s := Socket family: 1 type: 0. s connectToAddress: a.
            T show: (s waitForConnectionFor: 5000). s sendData: 'over a path'. s destroy""" % (st(path), len(path), st(path)))
        conn, _ = unix.accept()
        self.assertEqual(conn.recv(100), b"over a path")
        conn.close()
        self.assertEqual(out, ["1", "#(1 1 0)", "114", "1", "true", "nil", "true"])


class Security(VMTest):
    def test_denied_when_socket_access_is_off(self):
        server = self.echo()
        udp = self.echo(udp=True)
        out = self.lines("""| s u l |
            s := Socket newTCP. s connectTo: T loopback port: %d. s waitForConnectionFor: 5000.
            u := Socket newUDP. l := Socket newTCP.
            T show: Socket hasSocketAccess. Socket disableSocketAccess. T show: Socket hasSocketAccess.
            T show: Socket newTCP. T show: Socket newUDP.
            T show: (Socket basicNew primConnect: s handle to: T loopback port: %d).
            T show: (s sendSomeData: 'x' startIndex: 1 count: 1).
            T show: (u connectToAddress: (T address: '127.0.0.1' port: %d)).
            T show: (u sendUDPData: 'x' toHost: T loopback port: %d).
            T show: (l listenOn: 0). T show: (l listenOn: 0 backlogSize: 4). T show: (l bindToPort: 0).
            T show: (l listenWithBacklog: 2). T show: s isConnected.
            s destroy. u destroy. l destroy""" % (server.port, server.port, udp.port, udp.port))
        self.assertEqual(out, ["true", "false", "nil", "nil", "nil", "nil", "nil", "nil", "nil", "nil", "nil",
                               "nil", "true"])
        self.assertEqual(udp.datagrams, [])


class Faults(VMTest):
    def test_stale_and_forged_handles_fail(self):
        out = self.lines("""| s copy t forged |
            s := Socket newTCP. copy := s handle copy. s destroy.
            T show: (s primStatus: copy).
            t := Socket newTCP. T show: ((t handle copyFrom: 9 to: 10) = (copy copyFrom: 9 to: 10)).
            T show: (t primStatus: copy). T show: t status.
            forged := t handle copy. forged at: 9 put: 200.
            T show: (t primStatus: forged).
            forged := t handle copy. forged at: 1 put: ((forged at: 1) + 1) \\\\ 256.
            T show: (t primStatus: forged).
            T show: (t primStatus: (ByteArray new: 12)). T show: (t primStatus: (ByteArray new: 11)).
            t destroy. T show: t status""")
        self.assertEqual(out, ["nil", "true", "nil", "0", "nil", "nil", "nil", "nil", "nil"])

    def test_a_listen_whose_bind_fails_is_reported(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        out = self.lines("""| l |
            l := Socket newTCP. T show: (l listenOn: %d). T show: l status. T show: l socketError.
            T show: (l listenOn: %d backlogSize: 4 interface: T loopback). l destroy""" % ((taken.getsockname()[1],) * 2))
        self.assertEqual(out, ["nil", "0", "98", "nil"])

    def test_options_are_parsed_whole(self):
        out = self.lines("""| s |
            s := Socket newTCP.
            T show: (s setOption: 'SO_RCVBUF' value: 65536). T show: ((s getOption: 'SO_RCVBUF') at: 2) >= 65536.
            T show: (s setOption: 'SO_KEEPALIVE' value: '1'). T show: (s getOption: 'SO_KEEPALIVE').
            T show: (s setOption: 'TCP_NODELAY' value: '0x1'). T show: (s getOption: 'TCP_NODELAY').
            T show: (s setOption: 'SO_NOSUCH' value: '1'). T show: (s getOption: (T name: 32)).
            T show: (s setOption: 'SO_KEEPALIVE' value: (T name: 32)). s destroy""")
        self.assertEqual(out, ["#(0 65536)", "true", "#(0 1)", "#(0 1)", "#(0 1)", "#(0 1)", "nil", "nil", "nil"])
        self.assertIn("SocketPlugin: ignoring unknown option 'SO_NOSUCH'", self.stderr)

    def test_only_the_named_address_families_and_checked_addresses(self):
        out = self.lines("""| s a bad |
            T show: (Socket family: 16 type: 1). T show: (Socket family: 17 type: 1). T show: (Socket family: 10 type: 0).
            T show: (Socket family: 0 type: 2).
            s := Socket newTCP. a := T address: '127.0.0.1' port: 80.
            bad := a copyFrom: 1 to: 12. T show: (s connectToAddress: bad).
            bad := a copy. bad at: 5 put: 200. T show: (s connectToAddress: bad).
            bad := a copy. bad at: 10 put: 16. T show: (s connectToAddress: bad). T show: bad port.
            bad := (SocketAddress new: 8 + 4). bad replaceFrom: 1 to: 8 with: a startingAt: 1. bad at: 5 put: 4.
            T show: bad port. T show: (s bindTo: bad).
            bad := a copy. bad at: 1 put: ((bad at: 1) + 1) \\\\ 256. T show: (s connectToAddress: bad). T show: bad port.
            T show: (a port: 70000). T show: (a port: 81) port. s destroy""")
        self.assertEqual(out, ["nil", "nil", "nil", "nil", "nil", "nil", "nil", "nil", "nil", "nil", "nil", "nil",
                               "nil", "81"])

    def test_a_descriptor_above_1024_works(self):
        server = self.echo()

        def raise_limit():
            import resource
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            limit = 4096 if hard == resource.RLIM_INFINITY else min(4096, hard)
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
        out = self.lines("""| fillers s data back got sent |
            NetNameResolver initializeNetwork.
            fillers := (1 to: 1030) collect: [:i | Socket basicNew primCreate: 0 type: 1 receiveSize: 0 sendSize: 0 semaphore: 0].
            T show: (fillers includes: nil).
            s := Socket newTCP. T show: (T osSocketHandle: s handle) > 1024.
            s connectTo: T loopback port: %d. T show: (s waitForConnectionFor: 5000).
            data := T pattern: 1000000.
            %s. s destroy. fillers do: [:each | Socket basicNew primDestroy: each]""" % (server.port, EXCHANGE),
            preexec=raise_limit)
        self.assertEqual(out, ["false", "true", "true", "1000000", "1000000", "true"])


class AioPrimitives(VMTest):
    def test_watching_standard_input_and_the_handles_behind_records(self):
        r, w = os.pipe()
        mine = os.dup(r)  # the same open file, as a shell's terminal is shared with the VM
        p = self.start("""| sem index s in |
            T show: T aioVersion. T show: T aioModuleName.
            T show: (T osFileHandle: FileStream stdout file). T show: (T osFileHandle: (ByteArray new: 20)).
            T show: (T osSocketHandle: (ByteArray new: 12)).
            s := Socket newUDP. T show: (T osSocketHandle: s handle) > 2. in := s handle copy. s destroy.
            T show: (T osSocketHandle: in).
            sem := Semaphore new. index := System registerExternalObject: sem.
            T show: (T aioEnable: 0 semaphore: index external: false) = index.
            T show: (T aioEnable: 0 semaphore: 1024 external: false). T show: (T aioEnable: -1 semaphore: 1 external: false).
            T show: (T aioEnable: 1000000000 semaphore: index external: false) = index.
            T show: (T aioHandle: 0 exception: false read: false write: false).
            T show: (T aioHandle: 0 exception: false read: true write: false).
            T show: 'armed'.
            sem waitTimeoutMSecs: 10000. T show: sem isSignaled.
            T show: FileStream stdin next.
            sem waitTimeoutMSecs: 300. T show: 'once'.
            T show: (T aioSuspend: 0 exception: true read: true write: true).
            T show: (T aioDisable: 0)""", stdin=r)
        os.close(r)
        for expected in ["'2.2.5'", "'AioPlugin 2.2.5 (i)'", "1", "nil", "nil", "true", "nil", "true", "nil", "nil",
                         "true", "0", "2", "'armed'"]:
            self.assertEqual(self.line(p), expected)
        self.assertNotEqual(fcntl.fcntl(mine, fcntl.F_GETFL) & os.O_NONBLOCK, 0, "enabled while the VM watches")
        time.sleep(0.2)
        os.write(w, b"x")
        self.assertEqual([self.line(p) for _ in range(5)], ["false", "$x", "'once'", "7", "0"])
        self.assertEqual(self.finish(p), [])
        self.assertEqual(fcntl.fcntl(mine, fcntl.F_GETFL) & os.O_NONBLOCK, 0, "the shared file is given back")
        os.close(w)
        os.close(mine)


class ManyConnections(VMTest):
    def test_a_thousand_connections_leak_nothing(self):
        out = self.lines("""| l c a first last slots |
            l := Socket newTCP. l listenOn: 0 backlogSize: 8.
            c := Socket newTCP. first := T osSocketHandle: c handle. c destroy.
            slots := 0.
            1 to: 1000 do: [:i |
                c := Socket newTCP. c connectTo: T loopback port: l localPort.
                a := l waitForAcceptFor: 5000.
                (c waitForConnectionFor: 5000) ifFalse: [T show: 'no connection ' , i printString].
                a sendData: 'x'. c waitForDataFor: 5000.
                slots := slots max: (c handle at: 9).
                c close. a close. c destroy. a destroy].
            c := Socket newTCP. last := T osSocketHandle: c handle. c destroy.
            T show: first = last. T show: slots < 4. l destroy""")
        self.assertEqual(out, ["true", "true"])


if __name__ == "__main__":
    group = sys.argv[1] if len(sys.argv) > 1 else None
    if group:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[group])
    else:
        suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
