#!/usr/bin/env python3
"""The fault soak: two real agents against the stand-in API and the aggregator listener while a
schedule of faults runs. Called by scripts/soak, which builds the binaries first; see there for
what it checks and how to run it.

Two agents run side by side so that both aggregator transports and both API paths are covered:

  agent A (host 101): API through a SOCKS5 proxy (microsocks) and a relay; aggregator on a Unix
                      socket; logs to standard error (so its forwarder summaries are never lost)
  agent B (host 102): API through its own relay; aggregator over UDP; logs to a file on a small
                      tmpfs, which the log faults move, delete and fill

Each agent has three lanes of faults that run at the same time: the API lane, the aggregator
lane and (B only) the log lane. Faults of one lane follow each other with healthy time between.
API faults are placed over a check-in (the agent checks in once a minute from its start), so
that every one of them is met by a real request, and the next fault waits until a check-in has
come through after the recovery.

An API fault ends as a restarted API does: the faulty answers stop and the relay resets every
connection it holds, so a request caught in a hang or a stalled handshake fails at once rather
than waiting out its own time-out.
"""

import argparse
import collections
import datetime
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402  (the shared helpers: certificates, /proc readers, the agent's env)

from measure import Failure, read_text, tail  # noqa: E402

MEMORY_GROWTH_LIMIT_KB = 64
# The agent sends once a second (a packet forwarder in its window 29-725 ms into the second), so
# its return to a listener that came back shows at its next send: up to a second later, plus the
# pacing tick and the time to write and read the message.
TELEMETRY_RESUME_LIMIT_S = 1.1
EXIT_GOAL_MS = measure.GOAL_EXIT_MS
EXPECTED_LAST_LINE = measure.EXPECTED_LAST_LINE
SELF_METRIC = "agents.qb_docdb_query.metrics_sent.count"
API_TRAFFIC_METRIC = "agents.qb_docdb_query.api.total.req_count"
DROPPED_TICKS_METRIC = "agents.qb_docdb_query.dropped_ticks"
SUMMARY_PERIOD_S = 600

T0 = time.time()


def log(text):
    print(f"[soak {time.time() - T0:7.1f}s] {text}", file=sys.stderr, flush=True)


def figure(label, value, ok=None):
    verdict = "" if ok is None else ("ok" if ok else "FAILED")
    print(f"  {label:<58} {value:<34} {verdict}".rstrip(), flush=True)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the relay in front of the stand-in API ------------------------------------------------------

class Relay:
    """A TCP relay on loopback in front of the stand-in. Healthy, it passes bytes both ways; in
    "stall" mode it takes new connections and never answers them, as a server stuck before its
    TLS handshake. reset_all() ends every connection it holds with a reset."""

    def __init__(self, upstream_port):
        self.upstream = ("127.0.0.1", upstream_port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.mode = "pass"
        self.lock = threading.Lock()
        self.held = []  # every socket of every connection, to reset them
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(client)
                stall = self.mode == "stall"
            if stall:
                continue
            try:
                up = socket.create_connection(self.upstream, timeout=5)
                up.settimeout(None)
            except OSError:
                self._reset(client)
                continue
            with self.lock:
                self.held.append(up)
            threading.Thread(target=self._pump, args=(client, up), daemon=True).start()
            threading.Thread(target=self._pump, args=(up, client), daemon=True).start()

    def _pump(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                dst.sendall(data)
        except OSError:
            self._reset(src)
            self._reset(dst)

    @staticmethod
    def _reset(s):
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.shutdown(socket.SHUT_RD)
        except OSError:
            pass
        try:
            s.close()
        except OSError:
            pass

    def reset_all(self):
        with self.lock:
            held, self.held = self.held, []
        for s in held:
            self._reset(s)

    def set_mode(self, mode):
        with self.lock:
            self.mode = mode


# --- the peers ------------------------------------------------------------------------------------

class Standin:
    def __init__(self, bindir, work, cert, key, ca):
        self.record = os.path.join(work, "requests.jsonl")
        self.out = os.path.join(work, "standin.out")
        port_file = os.path.join(work, "standin.port")
        with open(self.out, "w") as f:
            self.proc = subprocess.Popen(
                [os.path.join(bindir, "tools/api-standin/qb-api-standin"), "--cert", cert, "--key",
                 key, "--port-file", port_file, "--record", self.record, "--quiet"],
                stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.port = int(measure.wait_until("the stand-in's port", 15,
                                           lambda: read_text(port_file).strip(),
                                           [("the stand-in API", self.proc, self.out)]))
        self.ctx = ssl.create_default_context(cafile=ca)
        self.offset = 0
        self.pending = ""

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"https://127.0.0.1:{self.port}{path}", data=data,
                                     method=method)
        with urllib.request.urlopen(req, context=self.ctx, timeout=10) as answer:
            answer.read()

    def new_requests(self):
        """The requests recorded since the last call."""
        with open(self.record) as f:
            f.seek(self.offset)
            chunk = f.read()
            self.offset = f.tell()
        self.pending += chunk
        *lines, self.pending = self.pending.split("\n")
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out


class Listener:
    """One aggregator listener (the aggr-listen tool) that can be stopped, started and paused.
    Each start writes its own output file; every file is read at the end."""

    def __init__(self, bindir, work, name, args):
        self.binary = os.path.join(bindir, "tools/aggr-listen/aggr-listen")
        self.work, self.name, self.args = work, name, args
        self.outputs = []
        self.proc = None
        self.start()

    def start(self):
        out = os.path.join(self.work, f"{self.name}-{len(self.outputs) + 1}.out")
        self.outputs.append(out)
        with open(out, "w") as f:
            self.proc = subprocess.Popen([self.binary, "--number"] + self.args, stdout=f,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         env=dict(os.environ, TZ="UTC"))
        measure.wait_until(f"{self.name} listening", 15,
                           lambda: "listening on" in read_text(out),
                           [(self.name, self.proc, out)])
        return time.time()

    def stop(self):
        """An orderly stop: the tool hands over what was sent before it exits."""
        self.proc.send_signal(signal.SIGCONT)
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)
        return time.time()

    def check_alive(self):
        if self.proc.poll() is not None:
            raise Failure(f"{self.name} exited with code {self.proc.returncode}:\n    "
                          + tail(self.outputs[-1]))


class Microsocks:
    def __init__(self, work, port, user, password):
        self.argv = ["microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", user, "-P", password]
        self.out = os.path.join(work, "microsocks.out")
        self.port = port
        self.proc = None
        self.start()

    def start(self):
        with open(self.out, "a") as f:
            self.proc = subprocess.Popen(self.argv, stdout=f, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        measure.wait_until("microsocks listening", 15, up,
                           [("microsocks", self.proc, self.out)])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def api_connections(pid, port):
    """The sockets ("socket:[inode]") of the process's established TCP connections to a port on
    loopback."""
    out = set()
    for table in ("tcp", "tcp6"):
        for line in read_text(f"/proc/{pid}/net/{table}").splitlines()[1:]:
            fields = line.split()
            if len(fields) > 9 and fields[3] == "01" and int(fields[2].rsplit(":", 1)[1], 16) == port:
                out.add(f"socket:[{fields[9]}]")
    return out


# --- the agents -----------------------------------------------------------------------------------

class Agent:
    def __init__(self, name, binary, work, host_id, api_port, args, env):
        self.name, self.host_id, self.api_port = name, host_id, api_port
        self.stderr = os.path.join(work, f"agent-{name}.err")
        argv = [binary, f"--host-id={host_id}", f"--lock-dir={os.path.join(work, 'lock-' + name)}",
                f"--config-file={os.path.join(work, 'empty.conf')}"] + args
        actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, self.stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                    0o644),
                   (os.POSIX_SPAWN_DUP2, 1, 2)]
        self.started = time.time()
        self.pid = os.posix_spawn(binary, argv, measure.agent_env(env), file_actions=actions)
        self.exit_status = None
        self.checkins = []  # (time, succeeded)
        self.samples = []  # (time, private KB, descriptors, quiet)

    def running(self):
        if self.exit_status is not None:
            return False
        pid, status = os.waitpid(self.pid, os.WNOHANG)
        if pid == 0:
            return True
        self.exit_status = status
        return False

    def check_alive(self, logs):
        if not self.running():
            raise Failure(f"agent {self.name} exited ({measure.describe_status(self.exit_status)})"
                          f":\n    " + tail(logs, 15))

    def sample(self, quiet):
        # Private_Dirty: what the agent itself allocated and wrote. Its clean private pages are
        # pages of the binary that the other agent happens not to map, which says nothing of it.
        private = measure.smaps_rollup(self.pid).get("Private_Dirty", 0)
        try:
            links = [os.readlink(f"/proc/{self.pid}/fd/{fd}")
                     for fd in os.listdir(f"/proc/{self.pid}/fd")]
        except OSError:
            return
        # The connection kept alive to the API (or its proxy) comes and goes with the check-in
        # schedule; it is counted apart, and the rest must not grow.
        api = api_connections(self.pid, self.api_port)
        held = sum(1 for link in links if link in api)
        self.samples.append((time.time(), private, len(links) - held, quiet, held))

    def terminate(self, timeout=10.0):
        killer = threading.Timer(timeout, lambda: os.kill(self.pid, signal.SIGKILL))
        killer.start()
        t = time.monotonic()
        os.kill(self.pid, signal.SIGTERM)
        _, self.exit_status = os.waitpid(self.pid, 0)
        elapsed = time.monotonic() - t
        killer.cancel()
        return elapsed

    def kill(self):
        if self.exit_status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


# --- the faults -----------------------------------------------------------------------------------

class Window:
    def __init__(self, lane, kind, start):
        self.lane, self.kind, self.start, self.end = lane, kind, start, None


class Soak:
    def __init__(self, args):
        self.args = args
        self.duration = args.minutes * 60.0
        # Short runs keep every fault but shorten it; a 30-minute run uses the full lengths.
        self.scale = min(1.0, max(0.2, args.minutes / 30.0))
        self.windows = []
        self.active = set()  # (agent, lane) with a fault on
        self.last_recovery = {}  # agent -> time of its last recovery from any fault
        # Agents whose API came back and that have not yet checked in over a new connection.
        self.reconnecting = set()
        self.rng = random.Random(args.seed)
        self.log_faults = []

    def length(self, base):
        return max(8.0, base * self.scale)

    # -- set-up --

    def setup(self):
        a = self.args
        self.work = tempfile.mkdtemp(prefix="qb-soak-")
        log(f"work directory {self.work}")
        with open(os.path.join(self.work, "empty.conf"), "w") as f:
            f.write("{}\n")
        cert, key, roots = measure.make_certificates(self.work)
        ca = os.path.join(self.work, "ca.pem")
        self.standin = Standin(a.bindir, self.work, cert, key, ca)
        self.relays = {"A": Relay(self.standin.port), "B": Relay(self.standin.port)}
        password = "soak-%08x" % self.rng.getrandbits(32)
        self.proxy = Microsocks(self.work, free_port(), "qbsoak", password)

        self.unix_path = os.path.join(self.work, "aggr.sock")
        self.udp_port = free_port(socket.SOCK_DGRAM)
        self.listeners = {
            "A": Listener(a.bindir, self.work, "listen-unix", ["--unix", self.unix_path]),
            # A small receive buffer, so that a paused listener's buffer fills within seconds.
            "B": Listener(a.bindir, self.work, "listen-udp",
                          ["--udp", f"127.0.0.1:{self.udp_port}", "--rcvbuf", "16384"]),
        }

        self.logdir = os.path.join(self.work, "logfs")
        os.makedirs(self.logdir)
        self.tmpfs = False
        if not a.no_tmpfs:
            out = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs",
                                  self.logdir], capture_output=True, text=True)
            if out.returncode != 0:
                raise Failure("cannot mount a small tmpfs for the log file (run as root, or pass "
                              f"--no-tmpfs to leave out the full-disk fault): {out.stderr.strip()}")
            self.tmpfs = True

        env = {"SSL_CERT_FILE": roots, "TZ": "UTC"}
        common = ["--api-token=soak-token-%08x" % self.rng.getrandbits(32)]
        self.agents = {
            "A": Agent("A", a.binary, self.work, 101, self.proxy.port, common + [
                f"--api-uri=https://127.0.0.1:{self.relays['A'].port}/api",
                f"--proxy-uri=socks5://qbsoak:{password}@127.0.0.1:{self.proxy.port}",
                f"--aggr-uri={self.unix_path}", "--log-type=stderr", "--log-level=6"], env),
            "B": Agent("B", a.binary, self.work, 102, self.relays["B"].port, common + [
                f"--api-uri=https://127.0.0.1:{self.relays['B'].port}/api",
                f"--aggr-uri=127.0.0.1:{self.udp_port}", "--log-type=file",
                f"--log-dir={self.logdir}", "--log-level=6"], env),
        }
        self.log_file = os.path.join(self.logdir, "qb-docdb-query.log")
        self.moved_logs = []

    def agent_logs(self, name):
        if name == "A":
            return self.agents["A"].stderr
        return self.log_file if os.path.exists(self.log_file) else self.agents["B"].stderr

    # -- watching --

    def poll(self):
        """Everything that must hold at every moment, and the record of check-ins."""
        for name, agent in self.agents.items():
            agent.check_alive(self.agent_logs(name))
        for listener in self.listeners.values():
            if listener.proc.poll() is not None and listener.proc.returncode != 0:
                listener.check_alive()
        if self.standin.proc.poll() is not None:
            raise Failure("the stand-in API exited:\n    " + tail(self.standin.out))
        for rec in self.standin.new_requests():
            m = re.match(r"/api/v2/hosts/(\d+)/agents/[^/]+/checkin$", rec.get("path", ""))
            if not m or rec.get("method") != "POST":
                continue
            for agent in self.agents.values():
                if agent.host_id == int(m.group(1)):
                    at = measure.stamp_seconds(rec["time"])
                    ok = rec.get("status") == 200 and not rec.get("scripted")
                    agent.checkins.append((at, ok))

    def sleep_until(self, moment):
        while True:
            now = time.time()
            if now >= moment:
                return
            self.poll()
            time.sleep(min(0.05, moment - now))

    def fault_on(self, agent, lane, kind):
        w = Window(f"{agent}/{lane}", kind, time.time())
        self.windows.append(w)
        self.active.add((agent, lane))
        log(f"agent {agent}: {kind} begins")
        return w

    def fault_off(self, agent, lane, w, at=None):
        w.end = at or time.time()
        self.active.discard((agent, lane))
        self.last_recovery[agent] = w.end
        log(f"agent {agent}: {w.kind} ends after {w.end - w.start:.0f} s")

    # -- the API lane of one agent --

    API_FAULTS = {
        # kind: (base length in seconds, what it is)
        "api-500": 20, "api-hang": 75, "api-reset": 20, "tls-stall": 75, "slow-body": 75,
        "proxy-gone": 20,
    }

    def dues(self, name):
        """The check-in times the agent announced in its log (it logs the next one at DEBUG level
        after every check-in): a second of the following minute that depends on its token, host
        and that minute."""
        text = read_text(self.agents[name].stderr)
        if name == "B":
            text += "".join(read_text(p) for p in self.moved_logs + [self.log_file])
        out = set()
        for m in re.finditer(r"Checkin done! Go again at (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) "
                             r"\+0000 UTC", text):
            out.add(datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S").replace(
                tzinfo=datetime.timezone.utc).timestamp())
        return sorted(out)

    def api_lane(self, name, order, stop_at):
        agent = self.agents[name]
        relay = self.relays[name]
        prefix = f"/v2/hosts/{agent.host_id}/*"
        rules = {
            "api-500": {"path": prefix, "status": 500},
            "api-hang": {"path": prefix, "hang": True},
            "api-reset": {"path": prefix, "endless_body": True, "reset": True, "body": "{"},
            "slow-body": {"path": prefix, "endless_body": True, "trickle_ms": 1000},
        }
        i = 0
        while True:
            kind = order[i % len(order)]
            i += 1
            length = self.length(self.API_FAULTS[kind])
            # Over the next check-in the agent announced.
            while True:
                due = [d for d in self.dues(name) if d > time.time() + 6]
                if due:
                    break
                if time.time() > stop_at - 10:
                    return
                yield time.time() + 0.5
            start = due[0] - 5
            if start > stop_at - 10:
                return
            yield start
            w = self.fault_on(name, "api", kind)
            if kind in rules:
                relay.reset_all()  # so that a kept-alive connection meets the fault too
                self.standin.control("POST", "/_standin/rules", rules[kind])
            elif kind == "tls-stall":
                relay.set_mode("stall")
                relay.reset_all()
            elif kind == "proxy-gone":
                self.proxy.stop()
            yield start + length
            if kind in rules:
                self.standin.control("DELETE", f"/_standin/rules?path={prefix}")
            elif kind == "tls-stall":
                relay.set_mode("pass")
            elif kind == "proxy-gone":
                self.proxy.start()
            relay.reset_all()
            self.fault_off(name, "api", w)
            # The next fault waits for the first check-in after the recovery, which comes at the
            # next second the agent picks: within two minutes.
            w.checkin = None
            self.reconnecting.add(name)
            while time.time() < w.end + 130:
                after = [(t, ok) for t, ok in agent.checkins if t >= w.end]
                if after:
                    w.checkin = after[0]
                    break
                yield time.time() + 0.2
            self.reconnecting.discard(name)
            # The check-in second announced for the time after the recovery; None when that
            # announcement went into a log file that a log fault was losing.
            w.scheduled = None
            if w.checkin:
                dues = [d for d in self.dues(name) if w.end - 1 <= d <= w.checkin[0] + 3]
                w.scheduled = dues[0] if dues else None
            log(f"agent {name}: first check-in after {kind}: "
                + ("none" if w.checkin is None else
                   f"{'ok' if w.checkin[1] else 'FAILED'} {w.checkin[0] - w.end:.1f} s after the "
                   f"recovery"))

    # -- the aggregator lane of one agent --

    def aggr_lane(self, name, order, stop_at):
        listener = self.listeners[name]
        bases = {"gone": 20, "full": 150 if name == "A" else 20}
        i = 0
        yield time.time() + self.length(20)
        while True:
            kind = order[i % len(order)]
            i += 1
            length = self.length(bases[kind])
            if time.time() + length + 10 > stop_at:
                return
            w = self.fault_on(name, "aggr", f"aggregator-{kind}")
            if kind == "gone":
                listener.stop()
            else:
                listener.pause()
            yield time.time() + length
            back = listener.start() if kind == "gone" else listener.resume()
            self.fault_off(name, "aggr", w, back)
            yield time.time() + self.length(25)

    # -- the log lane (agent B) --

    def log_lane(self, stop_at):
        """Each log fault is placed over one of agent B's check-ins, which writes its outcome (and
        during an API fault its warnings) into the log as it misbehaves."""
        order = ["full", "moved", "deleted"] if self.tmpfs else ["moved", "deleted"]
        bases = {"moved": 30, "deleted": 30, "full": 60}
        agent = self.agents["B"]
        i = 0
        while True:
            kind = order[i % len(order)]
            length = self.length(bases[kind])
            due = [d for d in self.dues("B") if d > time.time() + 4]
            if not due:
                if time.time() > stop_at - 20:
                    return
                yield time.time() + 0.5
                continue
            start = due[0] - 3
            if start + length + 5 > stop_at + 15:
                return
            # The forwarder's periodic summary must not land in a file that is being lost.
            since = start - agent.started
            if any(since - 5 <= n * SUMMARY_PERIOD_S <= since + length + 5 for n in range(1, 100)):
                yield start + length + 1
                continue
            i += 1
            yield start
            w = self.fault_on("B", "log", f"log-{kind}")
            filler = os.path.join(self.logdir, "filler")
            if kind == "moved":
                moved = os.path.join(self.logdir, f"moved-{len(self.moved_logs) + 1}.log")
                if os.path.exists(self.log_file):
                    os.rename(self.log_file, moved)
                    self.moved_logs.append(moved)
            elif kind == "deleted":
                if os.path.exists(self.log_file):
                    # The soak keeps its own copy of what the agent had logged, for the summary
                    # check; the agent's copy is gone.
                    kept = os.path.join(self.work, f"deleted-{len(self.moved_logs) + 1}.log")
                    shutil.copyfile(self.log_file, kept)
                    self.moved_logs.append(kept)
                    os.unlink(self.log_file)
            else:
                fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                try:
                    while os.write(fd, b"\0" * 4096) > 0:
                        pass
                except OSError:
                    pass  # the file system is full, as wanted
                finally:
                    os.close(fd)
            yield start + length
            if kind == "full":
                os.unlink(filler)
            elif kind == "moved":
                # Kept out of the small file system, where it would take the room of new lines.
                for path in list(self.moved_logs):
                    if path.startswith(self.logdir) and os.path.exists(path):
                        kept = os.path.join(self.work, os.path.basename(path))
                        shutil.move(path, kept)
                        self.moved_logs[self.moved_logs.index(path)] = kept
            self.fault_off("B", "log", w)
            met = any(w.start <= t <= w.end for t, _ in agent.checkins)
            self.log_faults.append((kind, met))

    # -- the run --

    def run(self):
        self.setup()
        stop_at = T0 + self.duration
        lanes = [
            self.api_lane("A", ["tls-stall", "api-500", "proxy-gone", "slow-body", "api-hang",
                                "api-reset"], stop_at),
            self.api_lane("B", ["api-hang", "api-reset", "slow-body", "api-500", "tls-stall"],
                          stop_at),
            self.aggr_lane("A", ["gone", "full"], stop_at),
            self.aggr_lane("B", ["full", "gone"], stop_at),
            self.log_lane(stop_at),
        ]
        def advance(lane):
            try:
                return next(lane)
            except StopIteration:
                return None
        due = [advance(lane) for lane in lanes]
        next_sample = time.time()
        while True:
            now = time.time()
            if now >= next_sample:
                for name, agent in self.agents.items():
                    # Until its first check-in after an API fault, an agent has yet to pay once for
                    # a new connection (a full handshake, which left 80 KB more private memory in
                    # one run, flat afterwards): memory is judged on the samples after it.
                    quiet = (not any(a == name for a, _ in self.active)
                             and now - self.last_recovery.get(name, 0) > 5
                             and name not in self.reconnecting)
                    agent.sample(quiet)
                next_sample += 5
            for i, lane in enumerate(lanes):
                if due[i] is not None and now >= due[i]:
                    due[i] = advance(lane)
            if all(d is None for d in due) and now >= stop_at:
                break
            pending = [d for d in due if d is not None] + [next_sample]
            self.sleep_until(min(min(pending), now + 0.2))
        log("schedule done; stopping the agents")
        exits = {}
        # Both measured before either ends: the other's exit would turn the pages of the binary
        # that they share into private ones.
        for agent in self.agents.values():
            agent.sample(True)
        for name, agent in self.agents.items():
            exits[name] = agent.terminate()
        time.sleep(0.5)
        for listener in self.listeners.values():
            listener.stop()
        return self.report(exits)

    # -- the checks --

    def arrivals(self, name):
        """Every observation that reached agent `name`'s listener: (arrival time, message id,
        second, metric name, value)."""
        out = []
        day = datetime.datetime.fromtimestamp(T0, datetime.timezone.utc).date()
        pattern = re.compile(r"(\d\d):(\d\d):(\d\d)\.(\d{6}) \S+ (udp|unix) #(\d+) host=(\d+) "
                             r"ts=(\d+) (\S+) (\S+) (\S+)$")
        errors = []
        for n, path in enumerate(self.listeners[name].outputs):
            for line in read_text(path).splitlines():
                m = pattern.match(line)
                if not m:
                    if " error: " in line:
                        errors.append(line)
                    continue
                hh, mm, ss, us = (int(g) for g in m.group(1, 2, 3, 4))
                at = datetime.datetime.combine(day, datetime.time(hh, mm, ss, us),
                                               datetime.timezone.utc).timestamp()
                if at < T0 - 3600:
                    at += 86400
                out.append((at, (n, int(m.group(6))), int(m.group(8)), m.group(9),
                            float(m.group(10).rstrip("usm") or 0)))
        return out, errors

    def summaries(self, name):
        text = read_text(self.agents[name].stderr)
        for path in self.moved_logs + [self.log_file]:
            if name == "B":
                text += read_text(path)
        pattern = re.compile(r"sendGobsToAggregator(?:Stream|Packet)\([^)]*\)( \(exiting\))?: "
                             r"cntMetrics=(\d+)  cntBytes=(\d+)  cntWrites=(\d+)  "
                             r"cntWriteErrors=(\d+) \(last error: (.*)\)")
        return [(bool(m.group(1)), int(m.group(2)), int(m.group(4)), int(m.group(5)))
                for m in pattern.finditer(text)]

    def down_windows(self, name):
        return [w for w in self.windows if w.lane == f"{name}/aggr"]

    def report(self, exits):
        ok = True
        print(f"Soak of {self.args.minutes:g} minutes ({time.time() - T0:.0f} s in all), "
              f"fault lengths x{self.scale:.2f}", flush=True)
        kinds = collections.Counter(f"{w.lane.split('/')[0]}:{w.kind}" for w in self.windows)
        print("faults: " + ", ".join(f"{k} x{v}" for k, v in sorted(kinds.items())))

        def check(label, value, good):
            nonlocal ok
            ok = ok and good
            figure(label, value, good)

        for name, agent in self.agents.items():
            print(f"agent {name} (host {agent.host_id}):", flush=True)
            code = agent.exit_status
            clean = code is not None and os.WIFEXITED(code) and os.WEXITSTATUS(code) == 0
            check("never exited during the soak; SIGTERM exit status",
                  measure.describe_status(code), clean)
            check("time from SIGTERM to exit", f"{exits[name] * 1000:.1f} ms (goal "
                  f"{EXIT_GOAL_MS:g} ms)", exits[name] * 1000 <= EXIT_GOAL_MS)
            last = [line for line in read_text(self.agent_logs(name)).splitlines() if line.strip()]
            last_line = last[-1] if last else "(no log output)"
            check("last log line", last_line[-48:], last_line.endswith(EXPECTED_LAST_LINE))

            api = [w for w in self.windows if w.lane == f"{name}/api"]
            bad = [w.kind for w in api if w.checkin is None or not w.checkin[1]]
            late = [w.kind for w in api if w.checkin and w.scheduled
                    and abs(w.checkin[0] - w.scheduled) > 3]
            unknown = [w.kind for w in api if w.checkin and not w.scheduled]
            waits = [w.checkin[0] - w.end for w in api if w.checkin]
            check(f"first check-in after each of {len(api)} API recoveries went through",
                  f"{len(api) - len(bad)} of {len(api)}" + (f"; not after {bad}" if bad else ""),
                  not bad)
            check("... at the second the agent had announced (within 3 s)",
                  f"waits {min(waits, default=0):.0f}-{max(waits, default=0):.0f} s"
                  + (f"; off schedule after {late}" if late else "")
                  + (f"; {len(unknown)} announcement(s) lost to log faults" if unknown else ""),
                  not late)
            arrivals, errors = self.arrivals(name)
            check("messages the listener could not decode", str(len(errors)), not errors)
            ok = self.check_telemetry(name, arrivals, check) and ok
            ok = self.check_summaries(name, arrivals, check) and ok
            ok = self.check_flat(agent, check) and ok
        if self.log_faults:
            figure("log faults met by a check-in that logged",
                   ", ".join(f"{k}:{'yes' if met else 'no'}" for k, met in self.log_faults))
        print("soak: " + ("PASSED" if ok else "FAILED"), flush=True)
        return ok

    def check_telemetry(self, name, arrivals, check):
        ok = True
        times = sorted(a[0] for a in arrivals)
        worst, missing = 0.0, 0
        for w in self.down_windows(name):
            later = [t for t in times if t >= w.end]
            if not later:
                missing += 1
                continue
            worst = max(worst, later[0] - w.end)
        windows = len(self.down_windows(name))
        good = missing == 0 and worst <= TELEMETRY_RESUME_LIMIT_S
        ok = ok and good
        check(f"telemetry after each of {windows} aggregator returns, worst", f"{worst:.3f} s",
              good)

        # Every second that the agent sent while its listener was up and reading: its traffic
        # sample arrived once, and every sample of it arrived whole (the forwarder's own count in
        # each sample says how many observations came with it).
        by_second = collections.defaultdict(lambda: [0, 0.0, 0])  # traffic, self sum, others
        for _, _, second, metric, value in arrivals:
            entry = by_second[second]
            if metric == API_TRAFFIC_METRIC:
                entry[0] += 1
            if metric == SELF_METRIC:
                entry[1] += value
            else:
                entry[2] += 1
        lag = max((at - second for at, _, second, _, _ in arrivals), default=0.0)
        dropped = max((v for _, _, _, metric, v in arrivals if metric == DROPPED_TICKS_METRIC),
                      default=0)
        figure("latest arrival after its second; ticks dropped (a busy subscriber)",
               f"{lag:.1f} s; {dropped:.0f}")
        busy = [(w.start - 2, w.end + 2) for w in self.down_windows(name)]
        first = min(by_second) if by_second else 0
        last_second = int(self.agents[name].samples[-1][0]) - 2
        gaps, partial, checked = [], [], 0
        for s in range(first + 2, last_second):
            if any(b0 <= s + 1 and s <= b1 for b0, b1 in busy):
                continue
            checked += 1
            traffic, self_sum, others = by_second.get(s, [0, 0.0, 0])
            if traffic != 1:
                gaps.append(s)
            elif int(self_sum) != others:
                partial.append(s)
        good = checked > 0 and not gaps and not partial
        ok = ok and good
        check(f"seconds sent while the aggregator was up: complete", f"{checked - len(gaps) - len(partial)}"
              f" of {checked}" + (f"; missing {gaps[:5]}" if gaps else "")
              + (f"; cut {partial[:5]}" if partial else ""), good)
        return ok

    def check_summaries(self, name, arrivals, check):
        lines = self.summaries(name)
        finals = [line for line in lines if line[0]]
        messages = len({a[1] for a in arrivals})
        observations = len(arrivals)
        written = sum(line[2] - line[3] for line in lines)
        metrics = sum(line[1] for line in lines)
        errors = sum(line[3] for line in lines)
        label = (f"summaries ({len(lines)}, {len(finals)} final): written ok / arrived")
        if name == "A":
            # A stream that the listener shuts in order fails every write it does not take, so
            # what the forwarder counts as written is exactly what arrived.
            good = len(finals) == 1 and written == messages
            check(label, f"{written} / {messages} messages", good)
        else:
            # Datagrams sent while the listener was away or full are lost without an error; the
            # rest all arrive.
            lost = written - messages
            good = len(finals) == 1 and 0 <= lost
            check(label, f"{written} / {messages} datagrams ({lost} sent into a fault)", good)
        figure("observations encoded / arrived; write errors",
               f"{metrics} / {observations}; {errors}")
        return good

    def check_flat(self, agent, check):
        samples = agent.samples
        half = samples[0][0] + (samples[-1][0] - samples[0][0]) / 2
        quiet = [s for s in samples if s[3]] or samples
        second = [s for s in quiet if s[0] >= half] or quiet[-1:]
        mid = second[:3]
        end = second[-3:]
        mem_growth = statistics.median(s[1] for s in end) - statistics.median(s[1] for s in mid)
        # A kept-alive API connection comes and goes with the check-in schedule, so the count
        # moves by one from sample to sample; a leak lifts the floor.
        quarter = (samples[-1][0] - half) / 2
        mid_floor = [s[2] for s in quiet if half <= s[0] < half + quarter] or [mid[0][2]]
        end_floor = [s[2] for s in quiet if s[0] >= half + quarter] or [end[-1][2]]
        fd_growth = min(end_floor) - min(mid_floor)
        high = max(s[1] for s in samples)
        check("private memory (Private_Dirty) growth over the last half",
              f"{mem_growth:+.0f} KB (at {end[-1][1]} KB, peak {high} KB)",
              mem_growth <= MEMORY_GROWTH_LIMIT_KB)
        check("open descriptors growth over the last half (least held)",
              f"{fd_growth:+.0f} (at {end[-1][2]}, range {min(s[2] for s in samples)}-"
              f"{max(s[2] for s in samples)})", fd_growth <= 0)
        kept = max(s[4] for s in end)
        check("API connections kept alive at the end", str(kept), kept <= 1)
        with open(os.path.join(self.work, f"samples-{agent.name}.json"), "w") as f:
            json.dump(samples, f)
        return mem_growth <= MEMORY_GROWTH_LIMIT_KB and fd_growth <= 0 and kept <= 1

    def cleanup(self):
        for agent in getattr(self, "agents", {}).values():
            agent.kill()
        for listener in getattr(self, "listeners", {}).values():
            if listener.proc and listener.proc.poll() is None:
                listener.proc.send_signal(signal.SIGCONT)
                listener.proc.kill()
        for peer in (getattr(self, "proxy", None), getattr(self, "standin", None)):
            if peer and peer.proc.poll() is None:
                peer.proc.kill()
        if getattr(self, "tmpfs", False):
            subprocess.run(["umount", "-l", self.logdir], capture_output=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--minutes", type=float, default=30.0)
    p.add_argument("--bindir", required=True)
    p.add_argument("--binary", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--no-tmpfs", action="store_true")
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()
    soak = Soak(args)
    try:
        ok = soak.run()
    except Failure as e:
        print(f"soak: FAILED: {e}", flush=True)
        ok = False
    finally:
        soak.cleanup()
        work = getattr(soak, "work", None)
        if work:
            if args.keep or not ok:
                print(f"soak: work directory kept: {work}", flush=True)
            else:
                subprocess.run(["rm", "-rf", work])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
