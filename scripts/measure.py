#!/usr/bin/env python3
"""What the agent costs its host, measured against local peers. Called by scripts/measure, which
builds the binaries first; see there for how to run it.

The agent is started here directly (posix_spawn, no shell in between) so that its start, its
first check-in at the stand-in API and its exit after SIGTERM can be timed from its parent, and
its /proc entries read while it runs. Progress goes to standard error, the report to standard
output. MB below means MiB (2^20 bytes), as /proc counts in KiB.
"""

import argparse
import base64
import calendar
import collections
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
MIB = 1 << 20

# The goals, in the report's units.
GOAL_RSS_MB = 5.6
GOAL_ANON_MB = 0.6
GOAL_PRIVATE_MB = 1.0
GOAL_CPU_S_PER_MIN = 0.035
GOAL_CPU_TIMES_DESIGN_LOOP = 1.3
GOAL_FIRST_CHECKIN_MS = 20.0
GOAL_EXIT_MS = 50.0
GOAL_PSS_MB = 1.3
EXPECTED_LAST_LINE = "exiting on terminated [event:sent] [extra:clean]"


class Failure(Exception):
    pass


def progress(text):
    print(f"[measure] {text}", file=sys.stderr, flush=True)


def figure(label, value, goal=None, ok=None):
    """One labelled figure per line, with its goal and verdict beside it when it has one."""
    line = f"  {label:<44} {value:<30}"
    if goal is not None:
        line += f" goal {goal:<14} {'ok' if ok else 'MISSED'}"
    print(line.rstrip(), flush=True)


def tail(path, lines=5):
    try:
        with open(path, errors="replace") as f:
            text = f.read().strip().splitlines()
    except OSError:
        return "(no output)"
    return "\n    ".join(text[-lines:]) if text else "(no output)"


def wait_until(what, timeout, check, alive=()):
    """Polls check() until it returns something true; fails when a process in `alive` (pairs of
    name and Popen) ends first or when `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        for name, proc, log in alive:
            if proc.poll() is not None:
                raise Failure(f"{name} exited with code {proc.returncode} before {what}:\n    "
                              + tail(log))
        if time.monotonic() > deadline:
            raise Failure(f"no {what} within {timeout} s")
        time.sleep(0.01)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


# --- the peers ------------------------------------------------------------------------------------

class Peers:
    """The stand-in API (HTTPS, its own certificate) and the aggregator listener, on loopback or
    in the work directory, for one run of the agent."""

    def __init__(self, bindir, work, unix, tls):
        self.work = work
        self.record = os.path.join(work, "requests.jsonl")
        self.listener_out = os.path.join(work, "aggr-listen.out")
        self.standin_out = os.path.join(work, "standin.out")
        port_file = os.path.join(work, "port")
        self.procs = []
        self.tls = tls

        self.standin = self._start(
            "the stand-in API",
            [os.path.join(bindir, "tools/api-standin/qb-api-standin"), "--port-file", port_file,
             "--record", self.record, "--quiet"] + tls.standin_args,
            self.standin_out)
        if unix:
            sock = os.path.join(work, "aggr.sock")
            listen = ["--unix", sock]
        else:
            listen = ["--udp", "127.0.0.1:0"]  # the kernel picks a free port; the listener says which
        self.listener = self._start(
            "the aggregator listener",
            [os.path.join(bindir, "tools/aggr-listen/aggr-listen")] + listen, self.listener_out)

        alive = [(n, p, log) for n, p, log in self.procs]
        port = wait_until("port from the stand-in API", 15,
                          lambda: read_text(port_file).strip(), alive)
        self.api_uri = f"https://127.0.0.1:{port}/api"
        if unix:
            wait_until("socket from the aggregator listener", 15,
                       lambda: os.path.exists(sock), alive)
            self.aggr_uri = sock
        else:
            m = wait_until("UDP port from the aggregator listener", 15,
                           lambda: re.search(r"listening on udp (\S+)",
                                             read_text(self.listener_out)), alive)
            self.aggr_uri = m.group(1)

    def _start(self, name, argv, out):
        with open(out, "w") as f:
            proc = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append((name, proc, out))
        return proc

    def check_alive(self):
        for name, proc, log in self.procs:
            if proc.poll() is not None:
                raise Failure(f"{name} exited with code {proc.returncode} during the run:\n    "
                              + tail(log))

    def stop(self):
        for _, proc, _ in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for _, proc, _ in self.procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)

    def requests(self):
        counts = collections.Counter()
        for line in read_text(self.record).splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            counts[(rec.get("method", "?"), rec.get("path", "?"))] += 1
        return counts

    def last_checkins(self):
        """The stand-in's stamp (seconds since the epoch) of the latest check-in of each host ID."""
        last = {}
        for line in read_text(self.record).splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            m = re.match(r"/api/v2/hosts/(\d+)/agents/[^/]+/checkin$", rec.get("path", ""))
            if rec.get("method") == "POST" and m:
                last[int(m.group(1))] = stamp_seconds(rec["time"])
        return last

    def profile_sizes(self):
        """The size of each uploaded profile: its bytes, and the request body on the wire."""
        sizes = []
        for line in read_text(self.record).splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if "/profiles/" in rec.get("path", "") and isinstance(rec.get("json"), str):
                sizes.append((len(base64.b64decode(rec["json"])), rec.get("raw_length", 0)))
        return sizes

    def received(self):
        """Datagrams (or socket messages), observations and errors the listener printed. Every
        observation line begins with its message's arrival time and transport, so the distinct
        beginnings count the messages."""
        messages, observations, errors = set(), 0, 0
        for line in read_text(self.listener_out).splitlines():
            parts = line.split(" ", 3)
            if len(parts) < 4 or parts[2] not in ("udp", "unix"):
                continue
            if parts[3].startswith("error:"):
                errors += 1
                continue
            messages.add(" ".join(parts[:3]))
            observations += 1
        return len(messages), observations, errors


# --- the agent ------------------------------------------------------------------------------------

def proc_status(pid):
    fields = {}
    for line in read_text(f"/proc/{pid}/status").splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def kb(fields, key):
    value = fields.get(key, "")
    return int(value.split()[0]) if value else 0


def smaps_rollup(pid):
    fields = {}
    for line in read_text(f"/proc/{pid}/smaps_rollup").splitlines()[1:]:
        key, _, value = line.partition(":")
        if value.strip().endswith("kB"):
            fields[key] = int(value.split()[0])
    return fields


def smaps_breakdown(pid):
    """Resident and anonymous kB of each kind of mapping: the heap, the stack, the executable's
    code, its read-only data (constants, unwind tables), its written data (.data, and the tables
    relocated at start-up and then made read-only, which sit right before it), its .bss (the
    anonymous mapping right after it), other anonymous memory, other files."""
    exe = os.path.realpath(f"/proc/{pid}/exe")
    maps = []
    for line in read_text(f"/proc/{pid}/smaps").splitlines():
        head = line.split()
        if head and re.match(r"^[0-9a-f]+-[0-9a-f]+$", head[0]):
            start, end = (int(x, 16) for x in head[0].split("-"))
            maps.append({"start": start, "end": end, "perms": head[1],
                         "path": head[5] if len(head) > 5 else "", "rss": 0, "anon": 0})
        elif maps and head and head[0] in ("Rss:", "Anonymous:"):
            maps[-1]["rss" if head[0] == "Rss:" else "anon"] += int(head[1])

    def of_exe(i, perms):
        return 0 <= i < len(maps) and maps[i]["path"] == exe and perms in maps[i]["perms"]

    kinds = collections.OrderedDict()
    for i, m in enumerate(maps):
        if m["path"] == "[heap]":
            kind = "heap"
        elif m["path"] == "[stack]":
            kind = "stack"
        elif m["path"].startswith("["):
            kind = "kernel's ([vdso], [vvar])"
        elif m["path"] == exe and "x" in m["perms"]:
            kind = "executable: code"
        elif m["path"] == exe and ("w" in m["perms"] or
                                   (of_exe(i + 1, "w") and maps[i + 1]["start"] == m["end"])):
            kind = "executable: .data, relocated tables"
        elif m["path"] == exe:
            kind = "executable: read-only data"
        elif not m["path"] and of_exe(i - 1, "w") and maps[i - 1]["end"] == m["start"]:
            kind = "executable: .bss"
        elif not m["path"]:
            kind = "other anonymous"
        else:
            kind = "other files"
        total = kinds.setdefault(kind, [0, 0])
        total[0] += m["rss"]
        total[1] += m["anon"]
    return kinds


def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks."""
    text = read_text(f"/proc/{pid}/stat")
    rest = text[text.rindex(")") + 2:].split()  # fields after the command name, from the state on
    return int(rest[11]) + int(rest[12])


def cpu_ns(pid):
    """Time on CPU of every thread, in ns, from the scheduler's own accounting (finer than ticks)."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            text = read_text(f"/proc/{pid}/task/{tid}/schedstat")
            if text:
                total += int(text.split()[0])
    except OSError:
        pass
    return total


def agent_env(extra):
    """The caller's environment without anything that would steer the agent elsewhere: its own
    QB_ variables and proxy settings."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QB_", "__QB_")) and k.lower() not in
           ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env.update(extra)
    return env


class Tls:
    """How the agent checks the stand-in's certificate: by default as in production, against the
    system's roots (plus the test CA, through SSL_CERT_FILE); with --skip-certs not at all, the
    stand-in then making its own certificate."""

    def __init__(self, work, skip):
        self.skip = skip
        if skip:
            self.standin_args, self.env, self.agent_args = [], {}, ["--skip-certs"]
            return
        cert, key, roots = make_certificates(work)
        self.standin_args = ["--cert", cert, "--key", key]
        self.env = {"SSL_CERT_FILE": roots}
        self.agent_args = []

    def describe(self):
        if self.skip:
            return "--skip-certs: no certificate check"
        return ("certificates verified: the system's roots and a test CA (SSL_CERT_FILE), "
                "no --skip-certs")


class Agent:
    def __init__(self, binary, peers, work, env_extra=None, host_id=42, extra_args=()):
        self.log = os.path.join(work, "agent.log")
        conf = os.path.join(work, "empty.conf")
        with open(conf, "w") as f:
            f.write("{}\n")
        argv = [binary, "--api-token=measure-token", f"--host-id={host_id}", "--log-type=stderr",
                f"--api-uri={peers.api_uri}", f"--aggr-uri={peers.aggr_uri}",
                f"--lock-dir={os.path.join(work, 'lock')}", f"--config-file={conf}"]
        argv += peers.tls.agent_args + list(extra_args)
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, self.log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
            (os.POSIX_SPAWN_DUP2, 1, 2),
        ]
        env = agent_env(env_extra or {})
        self.exit_status = None
        self.rusage = None
        self.start_wall = time.time()
        self.start_mono = time.monotonic()
        self.pid = os.posix_spawn(binary, argv, env, file_actions=actions)

    def running(self):
        if self.exit_status is not None:
            return False
        pid, status, ru = os.wait4(self.pid, os.WNOHANG)
        if pid == 0:
            return True
        self.exit_status, self.rusage = status, ru
        return False

    def check_alive(self, what):
        if not self.running():
            raise Failure(f"the agent exited ({describe_status(self.exit_status)}) {what}:\n    "
                          + tail(self.log, 10))

    def terminate(self, timeout=10.0):
        """SIGTERM, then the time until the kernel reports the exit to us, its parent. A hung
        agent is killed after `timeout` seconds so that the measurement always ends."""
        killer = threading.Timer(timeout, lambda: os.kill(self.pid, signal.SIGKILL))
        killer.start()
        t = time.monotonic()
        os.kill(self.pid, signal.SIGTERM)
        _, self.exit_status, self.rusage = os.wait4(self.pid, 0)
        elapsed = time.monotonic() - t
        killer.cancel()
        return elapsed

    def kill(self):
        if self.exit_status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                _, self.exit_status, self.rusage = os.wait4(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass

    def last_line(self):
        lines = [line for line in read_text(self.log).splitlines() if line.strip()]
        return lines[-1] if lines else "(no log output)"


def describe_status(status):
    if status is None:
        return "still running"
    if os.WIFSIGNALED(status):
        return f"killed by signal {os.WTERMSIG(status)}"
    return f"code {os.WEXITSTATUS(status)}"


def stamp_seconds(text):
    """The stand-in's "2024-05-01T12:00:00.123Z" (UTC, ms) as seconds since the epoch."""
    whole, _, ms = text.rstrip("Z").partition(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + int(ms or 0) / 1000


def first_checkin(agent, peers, timeout=10.0, offset=0):
    """Watches the stand-in's record, from offset on, until the first check-in arrives. Returns
    the stand-in's own stamp of it and the moment this loop saw it, both in ms after the agent's
    start. The loop looks every 2 ms: on a 2-core machine a tighter one takes a processor from
    the agent and the stand-in, and slows the very start it times."""
    deadline = time.monotonic() + timeout
    pending = ""
    while time.monotonic() < deadline:
        try:
            with open(peers.record) as f:
                f.seek(offset)
                chunk = f.read()
                offset = f.tell()
        except FileNotFoundError:
            chunk = ""
        seen = time.monotonic()
        pending += chunk
        *lines, pending = pending.split("\n")
        for line in lines:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if rec.get("method") == "POST" and rec.get("path", "").endswith("/checkin"):
                stamped = (stamp_seconds(rec["time"]) - agent.start_wall) * 1000
                return stamped, (seen - agent.start_mono) * 1000
        agent.check_alive("before its first check-in")
        time.sleep(0.002)
    raise Failure(f"no check-in at the stand-in API within {timeout} s of the agent's start:\n    "
                  + tail(agent.log, 10))


# --- the production path: a test CA the agent trusts beside the system's roots ---------------------

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def make_certificates(work):
    """A throwaway CA and a server certificate for 127.0.0.1 signed by it, made with the openssl
    command; and a roots file holding the system's bundle plus that CA, for SSL_CERT_FILE. The
    agent then verifies the stand-in exactly as it verifies the real API: chain, name, system
    roots looked up on demand."""
    def run(*argv):
        out = subprocess.run(["openssl", *argv], cwd=work, capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise Failure(f"openssl {argv[0]} failed: {out.stderr.strip()}")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=qb measure test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(work, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    roots = os.path.join(work, "roots.pem")
    with open(roots, "w") as out:
        out.write(read_text(SYSTEM_BUNDLE))
        out.write(read_text(os.path.join(work, "ca.pem")))
    return os.path.join(work, "server.pem"), os.path.join(work, "server.key"), roots


# --- the yardstick: a bare loop that sends one datagram a second ----------------------------------

# Both bare loops start the same way: a UDP socket and the loopback port given as their argument.
LOOP_PROLOGUE_C = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

int main(int argc, char** argv) {
  struct sockaddr_in to = {0};
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)atoi(argv[1]));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
"""

BARE_LOOP_C = LOOP_PROLOGUE_C + r"""  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    static const char msg[] = "bare.loop:1|c";
    sendto(fd, msg, sizeof msg - 1, 0, (struct sockaddr*)&to, sizeof to);
    next.tv_sec += 1;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  (void)argc;
}
"""


# The least a process can do to keep the agent's own schedule: wake at each whole second of the
# wall clock (when the agent's collectors take their samples), then send the second's two
# datagrams on the first two 29 ms pacing ticks past 29 ms into it, as the agent's forwarder
# spreads its sends (the ticks' phase is random, as the agent's is). The sizes are those of the
# agent's two datagrams of its own telemetry in the binary encoding.
DESIGN_LOOP_C = LOOP_PROLOGUE_C + r"""  static char first[274], second[111];
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  srand((unsigned)now.tv_nsec);
  long phase_ns = (long)(rand() % 29) * 1000000L;
  for (;;) {
    struct timespec tick, send;
    clock_gettime(CLOCK_REALTIME, &tick);
    tick.tv_sec += 1;
    tick.tv_nsec = 0;
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &tick, NULL);
    clock_gettime(CLOCK_MONOTONIC, &send);
    send.tv_nsec += 29000000L + phase_ns;
    for (int i = 0; i < 2; ++i) {
      if (send.tv_nsec >= 1000000000L) {
        send.tv_sec += 1;
        send.tv_nsec -= 1000000000L;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &send, NULL);
      sendto(fd, i == 0 ? first : second, i == 0 ? sizeof first : sizeof second, 0,
             (struct sockaddr*)&to, sizeof to);
      send.tv_nsec += 29000000L;
    }
  }
  (void)argc;
}
"""


class BareLoop:
    """The least a process can do for a schedule of sends: a C loop built here. Its CPU, measured
    over the agent's steady state, is a floor the agent's is compared with. Without a port it
    sends to a socket of this script that nobody reads; given the port of a listener of its own,
    it sends there, so that the kernel's work of waking the receiver is paid as the agent pays
    it for the aggregator."""

    def __init__(self, work, name="bare_loop", code=BARE_LOOP_C, port=None):
        src = os.path.join(work, f"{name}.c")
        self.binary = os.path.join(work, name)
        with open(src, "w") as f:
            f.write(code)
        out = subprocess.run(["cc", "-O2", "-o", self.binary, src], capture_output=True, text=True,
                             timeout=60)
        if out.returncode != 0:
            raise Failure(f"cannot build the bare loop: {out.stderr.strip()}")
        self.sink = None
        if port is None:
            self.sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sink.bind(("127.0.0.1", 0))
            port = self.sink.getsockname()[1]
        self.proc = subprocess.Popen([self.binary, str(port)], stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        if self.sink:
            self.sink.close()


class Listener:
    """An aggregator listener of its own, for a bare loop: the same receiver as the agent's."""

    def __init__(self, bindir, work, name):
        self.out = os.path.join(work, f"{name}.out")
        with open(self.out, "w") as f:
            self.proc = subprocess.Popen(
                [os.path.join(bindir, "tools/aggr-listen/aggr-listen"), "--udp", "127.0.0.1:0"],
                stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        m = wait_until("UDP port from the bare loop's listener", 15,
                       lambda: re.search(r"listening on udp \S+:(\d+)", read_text(self.out)),
                       [(name, self.proc, self.out)])
        self.port = int(m.group(1))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)


def starts_run(args, bindir, binary, root, tls):
    """The first check-in over several starts, one after the other against the same peers: a
    single start moves by several milliseconds with whatever else the host does."""
    work = new_workdir(root, "starts")
    peers = Peers(bindir, work, False, tls)
    times = []
    try:
        for i in range(args.starts):
            offset = os.path.getsize(peers.record) if os.path.exists(peers.record) else 0
            agent = Agent(binary, peers, new_workdir(work, f"start{i}"), tls.env,
                          host_id=2001 + i, extra_args=args.agent_arg)
            try:
                stamped_ms, _ = first_checkin(agent, peers, offset=offset)
                times.append(stamped_ms)
            finally:
                agent.terminate()
    finally:
        peers.stop()
    times.sort()
    median = statistics.median(times)
    print(f"\nfirst check-in over {len(times)} starts, one after the other (the stand-in's stamps)")
    figure("median", f"{median:.1f} ms after start", f"≤ {GOAL_FIRST_CHECKIN_MS:g} ms, quiet machine",
           median <= GOAL_FIRST_CHECKIN_MS)
    figure("fastest / slowest", f"{times[0]:.1f} / {times[-1]:.1f} ms")


def many_agents_run(args, bindir, binary, root, tls):
    """N agents on one host, as an operator with several monitored databases runs them: different
    host IDs, the same stand-in API and aggregator listener. What each costs in proportional and
    private memory, and the host's total."""
    work = new_workdir(root, "many")
    peers = Peers(bindir, work, False, tls)
    agents = []
    try:
        for i in range(args.agents):
            agents.append(Agent(binary, peers, new_workdir(work, f"agent-{i + 1}"), tls.env,
                                host_id=1001 + i, extra_args=args.agent_arg))
        progress(f"{args.agents} static agents running against the same peers; their memory is "
                 "read once each has made its first check-in of the minute (up to 130 s)")
        # The steady state, not the first seconds: an agent's first check-in of the minute maps
        # back the code its start-up gave back (see core/runtime/resident.h), and keeps it. Read
        # before that, an agent that happens to check in early holds those pages alone and counts
        # them all, while the others count none.
        started = time.monotonic()
        end = started + 130
        while time.monotonic() < end:
            for a in agents:
                a.check_alive("among several agents")
            peers.check_alive()
            # Start-up's own check-ins come before its pages are given back, 2 s in.
            last = peers.last_checkins()
            if all(last.get(1001 + i, 0) >= a.start_wall + 3 for i, a in enumerate(agents)):
                break
            time.sleep(0.25)
        time.sleep(1)
        waited = time.monotonic() - started
        rollups = [smaps_rollup(a.pid) for a in agents]
        statuses = [proc_status(a.pid) for a in agents]
        exits = [a.terminate() for a in agents]
    finally:
        for a in agents:
            a.kill()
        peers.stop()

    print(f"\n{args.agents} agents on one host (host IDs 1001-{1000 + args.agents}, one stand-in, "
          f"one UDP listener; smaps_rollup after {waited:.0f} s, once each has made its first "
          "check-in of the minute)")
    print(f"  {'agent':>7}  {'Pss':>9}  {'Private_Dirty':>13}  {'Private_Clean':>13}  {'VmRSS':>9}")
    for i, (r, st) in enumerate(zip(rollups, statuses)):
        print(f"  {i + 1:>7}  {r.get('Pss', 0):>6} kB  {r.get('Private_Dirty', 0):>10} kB  "
              f"{r.get('Private_Clean', 0):>10} kB  {kb(st, 'VmRSS'):>6} kB")
    pss = [r.get("Pss", 0) for r in rollups]
    dirty = [r.get("Private_Dirty", 0) for r in rollups]
    figure("Pss per agent (largest)", f"{max(pss) / 1024:.2f} MB ({max(pss)} kB)",
           f"≤ {GOAL_PSS_MB:g} MB", max(pss) <= GOAL_PSS_MB * 1024)
    figure("Pss per agent (mean)", f"{sum(pss) / len(pss) / 1024:.2f} MB")
    figure("Private_Dirty per agent (largest)", f"{max(dirty) / 1024:.2f} MB ({max(dirty)} kB)",
           f"≤ {GOAL_PRIVATE_MB:g} MB", max(dirty) <= GOAL_PRIVATE_MB * 1024)
    figure(f"host total of the {args.agents} agents (sum of Pss)",
           f"{sum(pss) / 1024:.2f} MB ({sum(pss)} kB)")
    figure("exit after SIGTERM (slowest)", f"{max(exits) * 1000:.1f} ms", f"≤ {GOAL_EXIT_MS:g} ms",
           max(exits) * 1000 <= GOAL_EXIT_MS)


# --- the runs -------------------------------------------------------------------------------------

def sleep_until(moment, agent, peers, every=None, sample=None):
    """Sleeps until time.monotonic() reaches `moment`, checking on everyone each second and
    calling sample() every `every` seconds."""
    next_sample = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= moment:
            return
        agent.check_alive("during the run")
        peers.check_alive()
        if sample and now >= next_sample:
            sample()
            next_sample += every
        time.sleep(min(0.25, moment - now, max(0.0, next_sample - now) if sample else 1.0))


def new_workdir(root, name):
    path = os.path.join(root, name)
    os.makedirs(path)
    return path


def binary_report(binary):
    size = os.path.getsize(binary)
    print("static agent binary")
    figure("file size", f"{size} bytes ({size / MIB:.2f} MB)")
    out = subprocess.run(["size", "-A", binary], capture_output=True, text=True, timeout=30)
    sections = []
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0].startswith(".") and parts[1].isdigit():
            sections.append((parts[0], int(parts[1])))
    total = sum(s for _, s in sections)
    small = 0
    for name, s in sorted(sections, key=lambda x: -x[1]):
        if s >= 16 * 1024:
            figure(f"section {name}", f"{s} bytes ({s / MIB:.2f} MB, {100 * s / total:.1f} %)")
        else:
            small += s
    figure("other sections together", f"{small} bytes")


def measure_run(args, bindir, binary, root, unix, tls):
    mode = "Unix socket" if unix else "UDP"
    work = new_workdir(root, "unix" if unix else "udp")
    peers = Peers(bindir, work, unix, tls)
    agent = None
    bare = None
    design = None
    design_listener = None
    try:
        bare = BareLoop(work)
        if not unix:  # the loop sends UDP datagrams, as the agent does in this run only
            design_listener = Listener(bindir, work, "design-listen")
            design = BareLoop(work, "design_loop", DESIGN_LOOP_C, port=design_listener.port)
        agent = Agent(binary, peers, work, tls.env, extra_args=args.agent_arg)
        progress(f"static agent running with the {mode} aggregator at {peers.aggr_uri}: "
                 f"{args.warmup:g} s warm-up, {args.duration:g} s steady state")
        stamped_ms, seen_ms = first_checkin(agent, peers)

        sleep_until(agent.start_mono + args.warmup, agent, peers)
        ticks0, ns0, t0 = cpu_ticks(agent.pid), cpu_ns(agent.pid), time.monotonic()
        bare_ns0, design_ns0 = cpu_ns(bare.pid), cpu_ns(design.pid) if design else 0
        threads = []
        rss = []

        def sample():
            st = proc_status(agent.pid)
            threads.append(int(st.get("Threads", "0")))
            rss.append(kb(st, "VmRSS"))

        sleep_until(t0 + args.duration, agent, peers, every=1.0, sample=sample)
        ticks1, ns1, t1 = cpu_ticks(agent.pid), cpu_ns(agent.pid), time.monotonic()
        bare_ns1, design_ns1 = cpu_ns(bare.pid), cpu_ns(design.pid) if design else 0
        sample()
        status = proc_status(agent.pid)
        rollup = smaps_rollup(agent.pid)
        breakdown = smaps_breakdown(agent.pid)
        peers.check_alive()
        exit_s = agent.terminate()
        last = agent.last_line()
        time.sleep(0.5)  # the listener prints what it received at least every 200 ms
    finally:
        if agent:
            agent.kill()
        if bare:
            bare.stop()
        if design:
            design.stop()
        if design_listener:
            design_listener.stop()
        peers.stop()

    window = t1 - t0
    print(f"\nagent with the {mode} aggregator ({window:.1f} s of steady state after "
          f"{args.warmup:g} s of warm-up; {tls.describe()})")
    figure("first check-in at the stand-in (its stamp)", f"{stamped_ms:.1f} ms after start (±1 ms; "
           "the goal is judged over several starts, below)")
    figure("first check-in seen in the record file", f"{seen_ms:.1f} ms after start (±2 ms)")

    def mb(k):
        return f"{k / 1024:.2f} MB ({k} kB)"

    figure("VmRSS at the end of steady state", mb(kb(status, "VmRSS")),
           f"≤ {GOAL_RSS_MB:g} MB", kb(status, "VmRSS") <= GOAL_RSS_MB * 1024)
    figure("VmHWM (peak RSS so far, during start-up)", mb(kb(status, "VmHWM")))
    figure("RssAnon (private, anonymous)", mb(kb(status, "RssAnon")),
           f"≤ {GOAL_ANON_MB:g} MB", kb(status, "RssAnon") <= GOAL_ANON_MB * 1024)
    figure("RssFile (mapped from files)", mb(kb(status, "RssFile")))
    figure("RssShmem", mb(kb(status, "RssShmem")))
    figure("Private_Dirty (smaps_rollup)", mb(rollup.get("Private_Dirty", 0)),
           f"≤ {GOAL_PRIVATE_MB:g} MB", rollup.get("Private_Dirty", 0) <= GOAL_PRIVATE_MB * 1024)
    figure("Private_Clean (smaps_rollup)", mb(rollup.get("Private_Clean", 0)))
    figure("Anonymous (smaps_rollup)", mb(rollup.get("Anonymous", 0)))
    figure("Pss (smaps_rollup)", mb(rollup.get("Pss", 0)))
    figure("VmRSS over steady state (min/max)", f"{min(rss)}/{max(rss)} kB, {len(rss)} samples")
    print("  where the resident memory is (smaps at the end of steady state):")
    print(f"    {'mapping':<42} {'resident':>10} {'of it anonymous':>16}")
    for kind, (resident, anonymous) in breakdown.items():
        print(f"    {kind:<42} {resident:>7} kB {anonymous:>13} kB")

    ticks = ticks1 - ticks0
    per_min_ticks = ticks / CLK_TCK / window * 60
    per_min_ns = (ns1 - ns0) / 1e9 / window * 60
    goal = f"≤ {GOAL_CPU_S_PER_MIN:g} s" if not unix else None
    figure("CPU per minute, utime+stime", f"{per_min_ticks:.4f} s ({ticks} ticks of 1/{CLK_TCK} s)",
           goal, per_min_ticks <= GOAL_CPU_S_PER_MIN)
    figure("CPU per minute, scheduler's run time", f"{per_min_ns:.4f} s ({(ns1 - ns0) / 1e6:.1f} ms "
           f"in {window:.1f} s)", goal, per_min_ns <= GOAL_CPU_S_PER_MIN)
    bare_per_min = (bare_ns1 - bare_ns0) / 1e9 / window * 60
    figure("CPU per minute of a bare loop sending one datagram a second (same run)",
           f"{bare_per_min:.4f} s ({(bare_ns1 - bare_ns0) / 1e6:.2f} ms in {window:.1f} s)")
    if bare_per_min > 0:
        figure("the agent's CPU against the bare loop's", f"{per_min_ns / bare_per_min:.1f} times")
    design_per_min = (design_ns1 - design_ns0) / 1e9 / window * 60
    if design:
        figure("CPU per minute of a bare loop on the agent's schedule, to a listener (same run)",
               f"{design_per_min:.4f} s ({(design_ns1 - design_ns0) / 1e6:.2f} ms in {window:.1f} s)")
    if design and design_per_min > 0:
        times = per_min_ns / design_per_min
        figure("the agent's CPU against that loop's", f"{times:.2f} times",
               f"≤ {GOAL_CPU_TIMES_DESIGN_LOOP:g} times", times <= GOAL_CPU_TIMES_DESIGN_LOOP)
    if agent.rusage:
        life = agent.rusage.ru_utime + agent.rusage.ru_stime
        figure("CPU over the whole life (rusage)", f"{life:.3f} s (user {agent.rusage.ru_utime:.3f}, "
               f"system {agent.rusage.ru_stime:.3f})")

    distinct = sorted(set(threads))
    figure("threads in steady state", f"{'/'.join(map(str, distinct))} ({len(threads)} samples)",
           "1 throughout", distinct == [1])

    figure("exit after SIGTERM", f"{exit_s * 1000:.1f} ms", f"≤ {GOAL_EXIT_MS:g} ms",
           exit_s * 1000 <= GOAL_EXIT_MS)
    figure("exit status", describe_status(agent.exit_status), "code 0",
           agent.exit_status is not None and os.WIFEXITED(agent.exit_status)
           and os.WEXITSTATUS(agent.exit_status) == 0)
    figure("last log line", last)
    figure("last log line as expected", "yes" if EXPECTED_LAST_LINE in last else "no",
           "yes", EXPECTED_LAST_LINE in last)

    requests = peers.requests()
    figure("requests at the stand-in API", str(sum(requests.values())))
    for n, (profile, wire) in enumerate(peers.profile_sizes()):
        print(f"  profile upload {n + 1}: {profile} bytes of profile, {wire} bytes on the wire")
    for (method, path), n in sorted(requests.items(), key=lambda x: (x[0][1], x[0][0])):
        print(f"  {n:>8}  {method} {path}")
    messages, observations, errors = peers.received()
    kind = "messages" if unix else "datagrams"
    figure(f"{kind} at the aggregator listener", str(messages))
    figure("observations in them", str(observations))
    if errors:
        figure("undecodable messages at the listener", str(errors))


def read_count(path):
    """One reading of the preloaded counter: (total allocations, seconds of CLOCK_MONOTONIC)."""
    fields = read_text(path).split()
    if len(fields) != 6:
        return None
    return int(fields[0]), int(fields[5]) / 1e9


def alloc_run(args, bindir, dyn_binary, preload, root, tls):
    work = new_workdir(root, "alloc")
    peers = Peers(bindir, work, False, tls)
    count_file = os.path.join(work, "malloc-count")
    agent = None
    try:
        agent = Agent(dyn_binary, peers, work, {
            **tls.env,
            "LD_PRELOAD": os.path.abspath(preload),
            "QB_MALLOC_COUNT_FILE": count_file,
            "QB_MALLOC_COUNT_INTERVAL_MS": "100",
        }, extra_args=args.agent_arg)
        progress(f"dynamically linked agent with the allocation counter: {args.warmup:g} s warm-up, "
                 f"{args.alloc_window:g} s counted")
        first_checkin(agent, peers)
        sleep_until(agent.start_mono + args.warmup, agent, peers)
        first = wait_until("reading from the allocation counter", 5, lambda: read_count(count_file))
        sleep_until(time.monotonic() + args.alloc_window, agent, peers)
        second = wait_until("reading from the allocation counter", 5, lambda: read_count(count_file))
        agent.terminate()
        time.sleep(0.2)
        final = read_count(count_file)
    finally:
        if agent:
            agent.kill()
        peers.stop()

    seconds = second[1] - first[1]
    print(f"\nallocations (dynamically linked agent of the same code, counted by an LD_PRELOAD "
          f"library; UDP aggregator)")
    figure("allocations per second in steady state",
           f"{(second[0] - first[0]) / seconds:.1f} ({second[0] - first[0]} in {seconds:.1f} s)")
    figure(f"allocations in the first {args.warmup:g} s", str(first[0]))
    if final:
        figure("allocations over the whole life", str(final[0]))
    figure("exit status", describe_status(agent.exit_status))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bindir", required=True, help="the release build directory")
    p.add_argument("--dyn-agent", help="a dynamically linked agent for the allocation count")
    p.add_argument("--preload", help="the allocation-counting preload library")
    p.add_argument("--duration", type=float, default=60, help="seconds of steady state (60)")
    p.add_argument("--warmup", type=float, default=5, help="seconds before steady state (5)")
    p.add_argument("--alloc-window", type=float, default=30,
                   help="seconds over which allocations are counted (30)")
    p.add_argument("--unix", action="store_true", help="also a run with the Unix-socket aggregator")
    p.add_argument("--keep", action="store_true", help="keep the work directory with all logs")
    p.add_argument("--skip-certs", action="store_true",
                   help="run the agents with --skip-certs (the stand-in then makes its own "
                        "certificate) instead of verifying it against the system's roots")
    p.add_argument("--agents", type=int, default=8,
                   help="how many agents share the host in the several-agents run (8; 0: none)")
    p.add_argument("--starts", type=int, default=10,
                   help="starts, one after the other, whose first check-ins are timed (10; 0: none)")
    p.add_argument("--agent-arg", action="append", default=[],
                   help="one more argument for every agent started, such as --profiling=cpu/30s "
                        "(repeatable)")
    args = p.parse_args()
    sys.stdout.reconfigure(line_buffering=True)

    binary = os.path.join(args.bindir, "src/qb-docdb-query/qb-docdb-query")
    root = tempfile.mkdtemp(prefix="qb-measure.")
    # A plain `kill` of this script ends the runs through the same clean-up as Ctrl-C.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    failed = True
    try:
        # A binary just linked has its pages dirty in the page cache until they are written
        # back, and smaps counts them as the agent's private dirty memory until then.
        os.sync()
        binary_report(binary)
        tls = Tls(new_workdir(root, "tls"), args.skip_certs)
        measure_run(args, args.bindir, binary, root, unix=False, tls=tls)
        if args.unix:
            measure_run(args, args.bindir, binary, root, unix=True, tls=tls)
        if args.starts > 0:
            starts_run(args, args.bindir, binary, root, tls)
        if args.agents > 0:
            many_agents_run(args, args.bindir, binary, root, tls)
        if args.dyn_agent and args.preload:
            alloc_run(args, args.bindir, args.dyn_agent, args.preload, root, tls)
        failed = False
    except Failure as e:
        print(f"measure: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("measure: interrupted", file=sys.stderr)
        return 130
    finally:
        if failed or args.keep:
            progress(f"logs kept in {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
