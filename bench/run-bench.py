#!/usr/bin/env python3
"""Compares brenvik-fetch with curl, wget and aria2c against a loopback nginx.

Scenarios, each run several times with the tools alternating:
  1. one large file, no cache;
  2. 200 files of 1 MiB at once;
  3. the same files again with every tool's copy warm (all answers 304);
  4. 1000 files of 16 KiB, no cache;
  5. 3000 files of 4 KiB, no cache, with brenvik-fetch and ManagerFetchBench under an open-file
     limit of 1024, soft and hard (as `ulimit -n 1024`), so that the program cannot raise it;
     the table says what limit the running process had and, for each run, its exit status and
     how many URLs its JSON lines reported "ok"; "brenvik-fetch 50" runs at the program's
     default --parallel 50 under the same limit;
  1s, 2s. scenarios 1 and 2 over HTTPS, from the same nginx with a certificate signed by a
     certificate authority made for this run (every client is given it: curl --cacert, wget and
     aria2c --ca-certificate); curl is held to HTTP/1.1 (--http1.1), like the library;
  r. the large file through a loopback relay that resets each connection after 100 MiB
     (bench/resetting_proxy.py): brenvik-fetch with its retries, curl -C - --retry 20
     --retry-all-errors and curl -C - alone (each run again while it fails, at most 20 times) and
     wget -c, each starting from nothing and stopped after --reset-limit-s; the table adds the bytes the relay sent, which a client that starts again
     instead of resuming multiplies;
  timer. the worst lateness of a 10 ms timer on the manager's thread while the large file
     downloads through the library (bench/ManagerTimerBench);
  m. the manager's thread's CPU and events per MiB and per download (ManagerFetchBench --stats);
  c. per download, for every tool: system calls (strace -f -c on 200 of the 16 KiB files), and
     thread starts, connections and the main thread's CPU on all of them (strace -f --seccomp-bpf
     tracing clone and clone3 only, which costs little); runs of their own, not timed.

Where files are fetched at once, every tool runs as many at once as curl's --parallel-max, which
is the number of files up to curl's own maximum of 300 (brenvik-fetch --parallel, aria2c -j,
ManagerFetchBench --parallel); wget fetches one after another.

Over HTTPS, brenvik-fetch runs when it can be given the authority (--ca-certificate). The library
itself runs through bench/ManagerFetchBench, which downloads the URLs through DownloadManager as
brenvik-fetch does without a cache: over HTTPS and in scenarios 2, 4 and 5.
bench/CurlMultiFetchBench (built where libcurl is found) fetches the same URLs through libcurl's
multi interface with the library's placement, on one thread and on CURL_MULTI_THREADS threads: what
a libcurl transport could reach, in scenarios 1, 2, 4, 5, 1s, 2s and c.

Prints one table per scenario: the median wall time of the runs that passed (a run that exits
non-zero or leaves a file missing or of the wrong size is counted as failed and not timed), the
ratio to curl, the CPU time of the tool's processes (user and system, /usr/bin/time's 10 ms
resolution) and of its main thread alone (its schedstat, sampled about every millisecond; per
download where there are several files), peak resident memory, the peak thread count of the tool's
processes added up (sampled likewise, children of wrapper scripts included), in scenarios 4 and 5
the peak of their open descriptors, the connections the loopback nginx accepted during the run (its
stub status), and brenvik-fetch's target beside its figures. These are
measurements, not tests: nothing here fails on a slow machine, and a target missed is
information.

    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVIK_BUILD_TOOLS=ON -DBRENVIK_BUILD_BENCH=ON
    cmake --build build -j && python3 bench/run-bench.py --build-dir build    # --quick for a short run
"""

import argparse
import email.utils
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from resetting_proxy import ResettingProxy

MIB = 1024 * 1024
KIB = 1024
CURL_PARALLEL_MAX = 300  # curl takes a larger --parallel-max silently as this
FETCH_DEFAULT_PARALLEL = 50
# bench/CurlMultiFetchBench runs on one thread and, as a second contender, on this many, each with a
# multi handle of its own: what a transport on the library's transfer threads could reach.
CURL_MULTI_THREADS = "4"
CURL_MULTI_THREADED = f"CurlMultiFetchBench {CURL_MULTI_THREADS}"
FILE_MTIME = 1700000000  # a fixed Last-Modified, so that conditional requests can name it


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_random_file(path, size):
    block = 4 * MIB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(block, left)
            f.write(os.urandom(n))
            left -= n
    os.utime(path, (FILE_MTIME, FILE_MTIME))


def make_certificates(directory):
    """A certificate authority and a server certificate for 127.0.0.1 that it signs, made with
    openssl; returns (authority, certificate, key). P-256 keys, so making them costs nothing."""
    openssl = shutil.which("openssl")
    if not openssl:
        sys.exit("openssl not found (Debian: apt-get install openssl)")
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    steps = [
        ["req", "-x509"] + key + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                  "/CN=Benchmark Authority", "-addext", "basicConstraints=critical,CA:TRUE",
                                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["req", "-new"] + key + ["-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"],
        ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
         str(int(time.time())), "-days", "2", "-extfile", ext, "-out", "server.pem"],
    ]
    for step in steps:
        proc = subprocess.run([openssl] + step, cwd=directory, capture_output=True, text=True)
        if proc.returncode != 0:
            sys.exit(f"openssl {' '.join(step[:2])} failed: {proc.stderr[-500:]}")
    return tuple(os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key"))


class Nginx:
    """A private nginx: generated config, its own prefix, in the foreground (daemon off). With
    `tls` = (certificate, key) it also serves the same root over TLS on a second port."""

    def __init__(self, root, prefix, tls=None):
        self.root = root
        self.prefix = prefix
        self.tls = tls
        self.proc = None
        self.port = None
        self.tls_port = None

    def config(self, port, tls_port):
        user = "user root;\n" if os.geteuid() == 0 else ""
        p = self.prefix
        tls_server = ""
        if self.tls:
            # h2 is offered as real servers do; every client here speaks HTTP/1.1.
            tls_server = f"""    server {{
        listen 127.0.0.1:{tls_port} ssl http2;
        ssl_certificate {self.tls[0]};
        ssl_certificate_key {self.tls[1]};
        root {self.root};
    }}
"""
        return f"""{user}daemon off;
worker_processes 2;
pid {p}/nginx.pid;
error_log {p}/error.log warn;
events {{ worker_connections 2048; }}
http {{
    access_log off;
    client_body_temp_path {p}/client_body;
    proxy_temp_path {p}/proxy;
    fastcgi_temp_path {p}/fastcgi;
    uwsgi_temp_path {p}/uwsgi;
    scgi_temp_path {p}/scgi;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{port};
        root {self.root};
        location = /nginx-status {{ stub_status; }}
    }}
{tls_server}}}
"""

    def start(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(nginx):
            sys.exit("nginx not found (Debian: apt-get install nginx-light)")
        for _ in range(5):
            port = free_port()
            tls_port = free_port() if self.tls else None
            if tls_port == port:
                continue
            conf = os.path.join(self.prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(self.config(port, tls_port))
            self.proc = subprocess.Popen(
                [nginx, "-p", self.prefix, "-c", conf, "-e", os.path.join(self.prefix, "error.log")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    for p in (port, tls_port) if tls_port else (port,):
                        with socket.create_connection(("127.0.0.1", p), timeout=0.5):
                            pass
                    self.port = port
                    self.tls_port = tls_port
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()  # the port was taken meanwhile, or nginx failed: try another
        sys.exit("nginx did not start; see " + os.path.join(self.prefix, "error.log"))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    def accepted(self):
        """Connections nginx has accepted so far, over HTTP and HTTPS (its stub status, which counts
        for all workers); the connection that asks is counted too. None when it cannot be read."""
        try:
            # Not through a proxy that the environment may name.
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(self.url("nginx-status"), timeout=5) as reply:
                m = re.search(r"^\s*(\d+)\s+\d+\s+\d+\s*$", reply.read().decode(), re.M)
                return int(m.group(1)) if m else None
        except OSError:
            return None

    def https_url(self, path):
        return f"https://127.0.0.1:{self.tls_port}/{path}"


def qt_version(program):
    """The Qt that `program` is linked with, as its Core library's file name tells: e.g. "6.4.2"."""
    if not program:
        return None
    proc = subprocess.run(["ldd", program], capture_output=True, text=True)
    m = re.search(r"libQt(\d)Core\.so\S* => (\S+)", proc.stdout)
    if not m:
        return None
    real = os.path.basename(os.path.realpath(m.group(2)))
    v = re.search(r"\.so\.(\d+(?:\.\d+)*)$", real)
    return v.group(1) if v else m.group(1)


def supports_option(program, option):
    proc = subprocess.run([program, "--help"], capture_output=True, text=True)
    return option in proc.stdout


def dir_flag(program):
    """The option that names the output directory: -P once -o names a file, as in curl."""
    return "-P" if program and supports_option(program, "--directory-prefix") else "-o"


def read_children(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/children") as f:
            return [int(c) for c in f.read().split()]
    except (OSError, ValueError):
        return []


def status_threads(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def open_file_limit(pid):
    """(soft, hard) of RLIMIT_NOFILE as the running process `pid` has it, or None."""
    try:
        with open(f"/proc/{pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    soft, hard = line.split()[3:5]
                    return soft, hard
    except (OSError, ValueError):
        pass
    return None


def thread_cpu_ns(pid):
    """CPU time the thread `pid` has run, in ns (the first field of its schedstat), or None."""
    try:
        with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


class TreeSampler(threading.Thread):
    """Samples the process tree below `root` (the /usr/bin/time wrapper, itself not counted) about
    every millisecond while it runs: the peak of its threads added up, optionally the peak of its
    open descriptors, the open-file limit its first process runs under, and the CPU time of the
    main thread of the program `main_depth` levels below the wrapper (1: the program itself; 2:
    below a wrapper such as strace) as last seen. Linux keeps no peak thread count, so a burst
    shorter than a sample can be missed; the main thread's last millisecond can be too."""

    def __init__(self, root, count_fds=False, main_depth=1):
        super().__init__(daemon=True)
        self.root = root
        self.count_fds = count_fds
        self.main_depth = main_depth
        self.main_pid = None
        self.main_cpu_ns = None
        self.threads = 0
        self.fds = 0
        self.limit = None
        self.done = threading.Event()

    def tree(self, every_thread):
        """(pid, depth below the wrapper) of every process in the tree."""
        # Wrappers fork from their main thread; a full pass over every thread's children is
        # dearer with hundreds of threads, so it runs only now and then.
        found, frontier = [], [(self.root, 0)]
        while frontier:
            pid, depth = frontier.pop()
            tids = [pid]
            if every_thread:
                try:
                    tids = [int(t) for t in os.listdir(f"/proc/{pid}/task")]
                except (OSError, ValueError):
                    pass
            for tid in tids:
                for child in read_children(pid, tid):
                    found.append((child, depth + 1))
                    frontier.append((child, depth + 1))
        return found

    def sample(self, n):
        found = self.tree(every_thread=n % 25 == 0)
        pids = [p for p, _ in found]
        if pids and self.limit is None:
            self.limit = open_file_limit(pids[0])
        # A wrapper may run short-lived helpers first (strace probes its seccomp filter in a child):
        # the program is the process at that depth now, and its figure starts from nothing.
        at_depth = [p for p, d in found if d == self.main_depth]
        if at_depth and self.main_pid not in at_depth:
            self.main_pid = at_depth[0]
            self.main_cpu_ns = None
        if self.main_pid is not None:
            cpu = thread_cpu_ns(self.main_pid)
            if cpu is not None:
                self.main_cpu_ns = max(self.main_cpu_ns or 0, cpu)
        self.threads = max(self.threads, sum(status_threads(p) for p in pids))
        if self.count_fds:
            fds = 0
            for p in pids:
                try:
                    fds += len(os.listdir(f"/proc/{p}/fd"))
                except OSError:
                    pass
            self.fds = max(self.fds, fds)

    def run(self):
        n = 0
        while not self.done.wait(0.001):
            self.sample(n)
            n += 1

    def stop(self):
        self.done.set()
        self.join()


class Measured:
    """One run of a program: wall seconds, peak RSS in KiB, exit status (None: stopped at its time
    limit), peak threads and descriptors of its process tree, its open-file limit, its stderr, the
    CPU seconds of its processes (user and system, as /usr/bin/time reports them), its main
    thread's CPU seconds (None: not seen) and the connections nginx accepted meanwhile (None: not
    counted)."""

    def __init__(self, wall, rss, rc, threads, fds, limit, stderr, cpu=None, main_cpu=None, connections=None):
        self.wall, self.rss, self.rc = wall, rss, rc
        self.threads, self.fds, self.limit, self.stderr = threads, fds, limit, stderr
        self.cpu, self.main_cpu, self.connections = cpu, main_cpu, connections


# The loopback nginx of the run, once started: measure() counts the connections it accepts.
SERVER = None


def measure(argv, stdout_path=None, nofile=None, timeout=None, count_fds=False, quiet=False, main_depth=1):
    """Runs argv under /usr/bin/time and samples it meanwhile. `nofile` sets RLIMIT_NOFILE soft and
    hard, as `ulimit -n` would, so that the program cannot raise it; `timeout` kills the whole run."""

    def limit_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    accepted_before = SERVER.accepted() if SERVER else None
    with tempfile.NamedTemporaryFile("r", suffix=".time") as tf, tempfile.TemporaryFile() as err:
        out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
        try:
            start = time.perf_counter()
            # A session of its own, so that a stop reaches the program below the wrapper too.
            proc = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", tf.name] + argv, stdout=out,
                                    stderr=err, preexec_fn=limit_files if nofile else None,
                                    start_new_session=True)
            sampler = TreeSampler(proc.pid, count_fds, main_depth)
            sampler.start()
            try:
                rc = proc.wait(timeout)
            except subprocess.TimeoutExpired:
                rc = None
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            wall = time.perf_counter() - start
            sampler.stop()
        finally:
            if stdout_path:
                out.close()
        lines = [l for l in tf.read().split("\n") if l.strip()]
        err.seek(0)
        stderr = err.read().decode(errors="replace")
    accepted_after = SERVER.accepted() if SERVER else None
    # The second status request's own connection is not the program's.
    connections = (accepted_after - accepted_before - 1
                   if accepted_before is not None and accepted_after is not None else None)
    fields = re.fullmatch(r"(\d+) (\d+\.\d+) (\d+\.\d+)", lines[-1].strip()) if lines else None
    rss = int(fields.group(1)) if fields else 0
    cpu = float(fields.group(2)) + float(fields.group(3)) if fields else None
    main_cpu = sampler.main_cpu_ns / 1e9 if sampler.main_cpu_ns is not None else None
    if rc and not quiet:
        log(f"  ! exit {rc}: {' '.join(argv[:3])} ... {stderr[-300:]}")
    return Measured(wall, rss, rc, sampler.threads, sampler.fds, sampler.limit, stderr, cpu, main_cpu, connections)


def empty_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


class Tool:
    """One contender in one scenario: how to prepare a run, what to run, and how to check it.
    `check` returns a problem (None: none), or (problem, note) where the note tells what was seen
    even when the run passed. `stdout` keeps the program's output in that file for the check;
    `nofile` runs it under that open-file limit, soft and hard."""

    def __init__(self, name, argv, prepare=None, check=None, stdout=None, nofile=None):
        self.name = name
        self.argv = argv
        self.prepare = prepare or (lambda: None)
        self.check = check or (lambda: None)
        self.stdout = stdout
        self.nofile = nofile
        self.runs = []  # (Measured, problem or None, note)

    def passed(self):
        return [m for m, problem, _ in self.runs if problem is None]

    def failures(self):
        return sum(1 for _, problem, _ in self.runs if problem is not None)

    def median(self):
        """Median wall time of the runs that passed; a failed run has no time worth showing."""
        walls = [m.wall for m in self.passed()]
        return statistics.median(walls) if walls else None


def target_text(target):
    max_ratio, max_mib = target
    return f"<= {max_ratio}x" + (f", < {max_mib} MiB" if max_mib else "")


def median_of(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def run_scenario(title, tools, runs, target, judged="brenvik-fetch", count_fds=False, files=None):
    """Runs every tool `runs` times, alternating, and prints the table. `target` (ratio to curl,
    MiB or None) is shown beside the judged tool's figures for information. With `files` (the
    number of files a run fetches) the table adds the main thread's CPU per download."""
    log(f"== {title}")
    for r in range(runs):
        for tool in tools:
            tool.prepare()
            os.sync()  # earlier runs' dirty pages must not be written back inside this one
            m = measure(tool.argv, stdout_path=tool.stdout, nofile=tool.nofile, count_fds=count_fds)
            checked = tool.check()
            problem, note = checked if isinstance(checked, tuple) else (checked, "")
            if m.rc != 0:
                problem = f"exit {m.rc}" + (f", {problem}" if problem else "")
            tool.runs.append((m, problem, note))
            figure = f"{m.wall:8.3f} s" if problem is None else "  FAILED  "
            extra = f" {m.fds:5d} fds" if count_fds else ""
            cpu = f" cpu {m.cpu:7.3f} s" if m.cpu is not None else ""
            conns = f" {m.connections:5d} conns" if m.connections is not None else ""
            log(f"  run {r + 1}/{runs} {tool.name:22s} {figure}{cpu} {m.rss / 1024:8.1f} MiB {m.threads:5d} threads"
                f"{extra}{conns}" + (f"  {note}" if note else "") + (f"  ({problem})" if problem else ""))
    curl = next((t for t in tools if t.name == "curl"), None)
    curl_median = curl.median() if curl else None
    print(f"\n{title}")
    fds_head = f" {'peak fds':>9s}" if count_fds else ""
    main_head = f" {'main ms/dl':>10s}" if files else ""
    print(f"{'tool':22s} {'median s':>10s} {'x curl':>8s} {'cpu s':>7s} {'main s':>7s}{main_head} {'peak MiB':>10s} "
          f"{'peak thr':>9s}{fds_head} {'conns':>6s} {'failed':>7s}  target (information)")
    for tool in tools:
        med = tool.median()
        shown = f"{med:10.3f}" if med is not None else f"{'failed':>10s}"
        ratio = f"{med / curl_median:8.2f}" if med is not None and curl_median else "       -"
        passed = tool.passed()
        cpu = median_of(m.cpu for m in passed)
        main = median_of(m.main_cpu for m in passed)
        conns = median_of(m.connections for m in passed)
        main_per = f" {main * 1e3 / files:10.3f}" if files and main is not None else (f" {'-':>10s}" if files else "")
        fds = f" {max(m.fds for m, _, _ in tool.runs):9d}" if count_fds else ""
        print(f"{tool.name:22s} {shown} {ratio} " + (f"{cpu:7.3f}" if cpu is not None else f"{'-':>7s}") + " "
              + (f"{main:7.3f}" if main is not None else f"{'-':>7s}") + main_per
              + f" {max(m.rss for m, _, _ in tool.runs) / 1024:10.1f} {max(m.threads for m, _, _ in tool.runs):9d}{fds} "
              + (f"{conns:6.0f}" if conns is not None else f"{'-':>6s}") + f" {tool.failures():7d}"
              + (f"  {target_text(target)}" if target and tool.name == judged else ""))
    for tool in tools:
        if tool.nofile:
            seen = {m.limit for m, _, _ in tool.runs}
            shown = ", ".join("/".join(l) if l else "not seen" for l in sorted(seen, key=str))
            print(f"{tool.name} under ulimit -n {tool.nofile} (soft/hard as the running process had it: {shown}); "
                  f"each run: " + "; ".join(f"exit {m.rc}" + (f", {note}" if note else "")
                                             for m, _, note in tool.runs))
    ours = next((t for t in tools if t.name == judged), None)
    if ours and target:
        max_ratio, max_mib = target
        med = ours.median()
        verdict = []
        if med is None:
            verdict.append("every run failed")
        elif curl_median:
            verdict.append(f"time {med / curl_median:.2f}x curl (target <= {max_ratio}x): "
                           + ("met" if med / curl_median <= max_ratio else "MISSED"))
        if max_mib:
            peak = max(m.rss for m, _, _ in ours.runs) / 1024
            verdict.append(f"peak {peak:.1f} MiB (target < {max_mib} MiB): " + ("met" if peak < max_mib else "MISSED"))
        if ours.failures():
            verdict.append(f"{ours.failures()} of {len(ours.runs)} run(s) failed")
        print(f"{judged}: " + "; ".join(verdict))
    sys.stdout.flush()


def json_report(path, urls):
    """Checks brenvik-fetch's --json lines in `path`: every URL reported once, each "ok". Returns
    (problem or None, note)."""
    statuses = {}
    unreadable = 0
    try:
        with open(path) as f:
            for line in f:
                if not line.strip():
                    continue
                try:
                    obj = json.loads(line)
                    statuses.setdefault(obj.get("url"), []).append(obj.get("status"))
                except (ValueError, AttributeError):
                    unreadable += 1
    except OSError as e:
        return f"no JSON output ({e.strerror})", "0 reported"
    wanted = set(urls)
    missing = sum(1 for u in wanted if u not in statuses)
    repeated = sum(1 for u in wanted if len(statuses.get(u, [])) > 1)
    not_ok = sum(1 for u in wanted if u in statuses and "ok" not in statuses[u])
    stray = sum(1 for u in statuses if u not in wanted)
    ok = sum(1 for u in wanted if statuses.get(u) == ["ok"])
    note = f"{ok}/{len(wanted)} URLs reported ok"
    problems = [f"{n} {what}" for n, what in ((missing, "not reported"), (repeated, "reported more than once"),
                                              (not_ok, "not ok"), (stray, "unknown URLs reported"),
                                              (unreadable, "unreadable lines")) if n]
    return ("; ".join(problems) or None), note


def files_match(directory, names, sizes):
    for name in names:
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            return f"missing {name}"
        if os.path.getsize(path) != sizes[name]:
            return f"{name} has {os.path.getsize(path)} bytes, expected {sizes[name]}"
    return None


def run_resets(args, work, server, big, runs, fetch, out_dir):
    """Scenario r: every tool against the relay, with time and the bytes the relay sent."""
    limit = int((args.reset_mib or (8 if args.quick else 100)) * MIB)
    proxy = ResettingProxy(server.port, limit).start()
    url = f"http://127.0.0.1:{proxy.port}/big.bin"
    title = (f"r. {big // MIB} MiB through a relay that resets each connection after {limit / MIB:g} MiB "
             f"({runs} runs)")
    log(f"== {title}")

    limit_s = args.reset_limit_s
    deadline = [0.0]

    threads = [0]

    def bounded(argv):
        """Exit status of argv, or None once the run's time is up (the program is then killed)."""
        left = deadline[0] - time.monotonic()
        if left <= 0:
            return None
        m = measure(argv, timeout=left, quiet=True)
        threads[0] = max(threads[0], m.threads)
        return m.rc

    def curl_loop(target, extra):
        # curl gives up once its retries are spent; a script would run it again, as this does.
        argv = ["curl", "-s", "-S", "-C", "-"] + extra + ["-o", target, url]
        for _ in range(20):
            rc = bounded(argv)
            if rc is None or rc == 0:
                return rc
        return 1

    contenders = [
        ("brenvik-fetch", lambda d: bounded([fetch, "--quiet", "--no-cache", dir_flag(fetch), d, url])),
        ("curl -C - --retry", lambda d: curl_loop(os.path.join(d, "big.bin"), ["--retry", "20", "--retry-all-errors"])),
        # Its retries start again from byte 0 within one run; looped without them, each run resumes.
        ("curl -C - looped", lambda d: curl_loop(os.path.join(d, "big.bin"), [])),
        ("wget -c", lambda d: bounded(["wget", "-q", "-c", "-O", os.path.join(d, "big.bin"), url])),
    ]
    results = {name: {"walls": [], "bytes": [], "threads": [], "failed": 0} for name, _ in contenders}
    for r in range(runs):
        for name, run in contenders:
            if name == "brenvik-fetch" and not fetch:
                continue
            d = out_dir("r-" + name.split()[0])
            empty_dir(d)
            os.sync()
            proxy.reset_counters()
            threads[0] = 0
            start = time.perf_counter()
            deadline[0] = time.monotonic() + limit_s
            rc = run(d)
            wall = time.perf_counter() - start
            stats = proxy.stats()
            if rc is None:
                problem = f"not done within {limit_s:g} s"
            else:
                problem = f"exit {rc}" if rc != 0 else files_match(d, ["big.bin"], {"big.bin": big})
            if problem is None and not same_bytes(os.path.join(d, "big.bin"), os.path.join(server.root, "big.bin")):
                problem = "bytes differ from the server's"
            if problem:
                results[name]["failed"] += 1
                log(f"  ! {name}: {problem}")
            results[name]["walls"].append(wall)
            results[name]["bytes"].append(stats["sent"])
            results[name]["threads"].append(threads[0])
            log(f"  run {r + 1}/{runs} {name:18s} {wall:8.3f} s {stats['sent'] / MIB:9.1f} MiB sent, "
                f"{stats['connections']} connections, {stats['resets']} resets, {threads[0]} threads")
    proxy.stop()
    print(f"\n{title}")
    print(f"{'tool':18s} {'median s':>10s} {'MiB sent':>10s} {'x file':>7s} {'peak thr':>9s} {'failed':>7s}  (a failed "
          f"run's time and bytes are those until it was stopped)")
    for name, res in results.items():
        if not res["walls"]:
            continue
        sent = statistics.median(res["bytes"])
        print(f"{name:18s} {statistics.median(res['walls']):10.3f} {sent / MIB:10.1f} {sent / big:7.3f} "
              f"{max(res['threads']):9d} {res['failed']:7d}")
    ours = results["brenvik-fetch"]
    # Only runs that ended with the whole file: a stopped one's time and bytes are no result.
    others = [res for name, res in results.items() if name != "brenvik-fetch" and res["walls"] and not res["failed"]]
    if ours["walls"] and others:
        fastest = min(statistics.median(o["walls"]) for o in others)
        fewest = min(statistics.median(o["bytes"]) for o in others)
        mine_wall = statistics.median(ours["walls"])
        mine_bytes = statistics.median(ours["bytes"])
        print(f"brenvik-fetch: time {mine_wall:.2f} s vs the fastest other that finished {fastest:.2f} s: "
              + ("met" if mine_wall <= fastest else "MISSED")
              + f"; bytes {mine_bytes / MIB:.1f} MiB vs the fewest {fewest / MIB:.1f} MiB: "
              + ("met" if mine_bytes <= fewest else "MISSED"))
    sys.stdout.flush()


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(4 * MIB)
            if x != fb.read(4 * MIB):
                return False
            if not x:
                return True


def strace_summary(path):
    """{system call: calls} from the table `strace -c` wrote to `path`, without its total."""
    calls = {}
    try:
        with open(path) as f:
            for line in f:
                fields = line.split()
                # % time, seconds, usecs/call, calls, [errors,] name
                if len(fields) in (5, 6) and fields[3].isdigit() and fields[-1] != "total":
                    calls[fields[-1]] = calls.get(fields[-1], 0) + int(fields[3])
    except OSError:
        pass
    return calls


def run_counts(work, runs, lineup, many_urls, few_urls, check, out_dir):
    """Scenario c: what each tool costs per download in system calls, thread starts, connections
    and its main thread's CPU, measured under strace in runs of their own (not timed).
    `lineup` is [(name, argv for (urls, out))]; thread starts and connections come from
    `many_urls`, the full system-call count (strace on every call is slow) from `few_urls`."""
    strace = shutil.which("strace")
    n_many, n_few = len(many_urls), len(few_urls)
    title = (f"c. per download, {n_many} x 16 KiB at {min(n_many, CURL_PARALLEL_MAX)} at once (thread starts, "
             f"connections, main thread's CPU; median of {runs} runs under strace -f --seccomp-bpf -e trace=clone,clone3) "
             f"and {n_few} x 16 KiB at {min(n_few, CURL_PARALLEL_MAX)} at once (system calls: one run under strace -f -c)")
    log(f"== {title}")
    if not strace:
        print(f"\n{title}\nstrace not found (Debian: apt-get install strace): skipped")
        return
    trace_out = os.path.join(work, "strace.out")
    results = []
    for name, argv_for in lineup:
        d = out_dir("c-" + name.replace(" ", "-"))
        starts, conns, mains, failed = [], [], [], 0
        for r in range(runs):
            empty_dir(d)
            os.sync()
            m = measure([strace, "-f", "--seccomp-bpf", "-qq", "-e", "trace=clone,clone3", "-c", "-o", trace_out]
                        + argv_for(many_urls, d), main_depth=2, quiet=True)
            problem = f"exit {m.rc}" if m.rc != 0 else check(d, many_urls)
            if problem:
                failed += 1
                log(f"  ! {name}: {problem} {m.stderr[-300:]}")
                continue
            calls = strace_summary(trace_out)
            starts.append(calls.get("clone", 0) + calls.get("clone3", 0))
            conns.append(m.connections)
            mains.append(m.main_cpu)
            log(f"  run {r + 1}/{runs} {name:22s} {starts[-1]:5d} thread starts {m.connections} conns "
                f"main thread {m.main_cpu}")
        empty_dir(d)
        os.sync()
        m = measure([strace, "-f", "-qq", "-c", "-o", trace_out] + argv_for(few_urls, d), quiet=True)
        problem = f"exit {m.rc}" if m.rc != 0 else check(d, few_urls)
        calls = strace_summary(trace_out) if not problem else {}
        if problem:
            failed += 1
            log(f"  ! {name} under strace -c: {problem} {m.stderr[-300:]}")
        results.append((name, median_of(starts), median_of(conns), median_of(mains), calls, failed))
    print(f"\n{title}")
    print(f"{'tool':22s} {'syscalls/dl':>11s} {'threads/1000':>12s} {'conns/1000':>10s} {'main ms/dl':>10s} {'failed':>7s}"
          f"  most frequent system calls per download")
    for name, starts, conns, main, calls, failed in results:
        total = sum(calls.values())
        top = sorted(calls.items(), key=lambda kv: -kv[1])[:6]
        print(f"{name:22s} " + (f"{total / n_few:11.1f}" if calls else f"{'-':>11s}") + " "
              + (f"{starts * 1000 / n_many:12.1f}" if starts is not None else f"{'-':>12s}") + " "
              + (f"{conns * 1000 / n_many:10.1f}" if conns is not None else f"{'-':>10s}") + " "
              + (f"{main * 1e3 / n_many:10.3f}" if main is not None else f"{'-':>10s}") + f" {failed:7d}  "
              + ", ".join(f"{k} {v / n_few:.1f}" for k, v in top))
    print("(threads: clone and clone3 calls, every thread a process starts; conns: connections nginx accepted; "
          "main: CPU time of the process's first thread, under the clone-only trace)")
    sys.stdout.flush()


def find_program(build_dir, name):
    for sub in ("tools", "bench", ""):
        path = os.path.join(build_dir, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(os.path.dirname(here), "build"),
                    help="CMake build directory holding tools/brenvik-fetch and bench/ManagerTimerBench")
    ap.add_argument("--runs", type=int, default=5, help="runs of each tool per scenario (default 5)")
    ap.add_argument("--quick", action="store_true",
                    help="small sizes for a quick look: 64 MiB, 200 x 64 KiB, 300 x 16 KiB, 1500 x 4 KiB, 3 runs")
    ap.add_argument("--big-mib", type=int, help="size of the large file in MiB (default 1024)")
    ap.add_argument("--small-kib", type=int, help="size of each small file in KiB (default 1024)")
    ap.add_argument("--count", type=int, default=200, help="number of small files (default 200)")
    ap.add_argument("--count-16k", type=int, help="scenario 4: number of 16 KiB files (default 1000; --quick: 300)")
    ap.add_argument("--count-4k", type=int, help="scenario 5: number of 4 KiB files (default 3000; --quick: 1500)")
    ap.add_argument("--nofile", type=int, default=1024,
                    help="scenario 5: the open-file limit, soft and hard, brenvik-fetch and ManagerFetchBench run "
                         "under (default 1024)")
    ap.add_argument("--before-build-dir",
                    help="a second build (for instance of an earlier commit) whose brenvik-fetch and ManagerFetchBench "
                         "run beside this build's in scenarios 2, 4 and m, labelled (before)")
    ap.add_argument("--work-dir", help="where files are generated and downloaded (default: a temp dir)")
    ap.add_argument("--only", default="1,2,3,4,5,1s,2s,r,timer,m,c",
                    help="comma-separated subset of 1,2,3,4,5,1s,2s,r,timer,m,c (4: 1000 x 16 KiB; 5: 3000 x 4 KiB "
                         "under ulimit -n 1024; 1s, 2s: 1 and 2 over HTTPS; r: 1 through a relay that resets; m: the "
                         "manager's thread; c: system calls, thread starts and connections per download)")
    ap.add_argument("--reset-mib", type=float, help="bytes per connection before the relay resets it, "
                                                    "in MiB (default 100; --quick: 8)")
    ap.add_argument("--reset-limit-s", type=float,
                    help="scenario r: stop a tool that has not finished after this many seconds (default 300; "
                         "--quick: 60, which wget -c needs for its waits)")
    args = ap.parse_args()

    big = (args.big_mib or (64 if args.quick else 1024)) * MIB
    small = (args.small_kib or (64 if args.quick else 1024)) * KIB
    runs = 3 if args.quick and args.runs == 5 else args.runs
    # curl's own retries never finish through the relay, so each of its runs lasts the whole limit.
    if args.reset_limit_s is None:
        args.reset_limit_s = 60 if args.quick else 300
    count_16k = args.count_16k or (300 if args.quick else 1000)
    count_4k = args.count_4k or (1500 if args.quick else 3000)
    only = set(args.only.split(","))
    unknown = only - {"1", "2", "3", "4", "5", "1s", "2s", "r", "timer", "m", "c"}
    if unknown:
        ap.error(f"--only: unknown scenario(s) {', '.join(sorted(unknown))}")

    fetch = find_program(args.build_dir, "brenvik-fetch")
    timer_bench = find_program(args.build_dir, "ManagerTimerBench")
    manager_bench = find_program(args.build_dir, "ManagerFetchBench")
    curl_multi = find_program(args.build_dir, "CurlMultiFetchBench")
    aria2c = shutil.which("aria2c")
    fetch_dir = dir_flag(fetch)
    # (label suffix, brenvik-fetch, ManagerFetchBench) of this build and of the one compared with.
    builds = [("", fetch, manager_bench)]
    if args.before_build_dir:
        builds.append((" (before)", find_program(args.before_build_dir, "brenvik-fetch"),
                       find_program(args.before_build_dir, "ManagerFetchBench")))
    if not fetch:
        log(f"brenvik-fetch not found under {args.build_dir}: configure with -DBRENVIK_BUILD_TOOLS=ON and build")
    # The other transport's rows, where the build has libcurl.
    fetch_curl = bool(fetch) and supports_option(fetch, "--transport")
    for tool in ("curl", "wget"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found")

    work = args.work_dir or tempfile.mkdtemp(prefix="brenvik-bench-")
    os.makedirs(work, exist_ok=True)
    root = os.path.join(work, "www")
    prefix = os.path.join(work, "nginx")
    os.makedirs(prefix, exist_ok=True)

    log(f"generating files in {root}")
    # Only what the chosen scenarios fetch: the large file alone takes seconds to write.
    generated = {"big.bin": big if only & {"1", "1s", "r", "timer"} else 0}
    names = [f"f{i:03d}.bin" for i in range(args.count)]
    many = {"4": ("k16", [f"f{i:04d}.bin" for i in range(count_16k)], 16 * KIB),
            "5": ("k4", [f"f{i:04d}.bin" for i in range(count_4k)], 4 * KIB)}
    sets = [("small", names, small)] if only & {"2", "3", "2s", "m"} else []
    sets += [many[k] for k in ("4", "5") if k in only or (k == "4" and only & {"m", "c"})]
    for subdir, set_names, size in sets:
        for name in set_names:
            generated[f"{subdir}/{name}"] = size
    for path, size in generated.items():
        if size:
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            write_random_file(os.path.join(root, path), size)
    small_sizes = {n: small for n in names}

    tls = "1s" in only or "2s" in only
    authority = None
    if tls:
        authority, certificate, key = make_certificates(prefix)
    server = Nginx(root, prefix, (certificate, key) if tls else None)
    # A plain kill must still stop nginx and remove the files: turn it into an exit.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    server.start()
    global SERVER
    SERVER = server
    log(f"nginx on port {server.port}")
    if not curl_multi:
        log(f"CurlMultiFetchBench not found under {args.build_dir} (it is built where libcurl is found: "
            "Debian libcurl4-openssl-dev)")
    print(f"machine: {os.cpu_count()} CPUs; large file {big // MIB} MiB; {args.count} files of "
          f"{small // KIB} KiB; {count_16k} x 16 KiB; {count_4k} x 4 KiB; {runs} runs each; median wall time of the "
          f"runs that passed; peak RSS, threads (sampled each ms) and descriptors the largest of the runs")
    qt = qt_version(fetch or manager_bench or timer_bench)
    print(f"library built on Qt {qt or 'unknown'} (from the Qt Core that {os.path.basename(fetch or manager_bench or timer_bench or '?')} loads)")
    try:
        big_url = server.url("big.bin")
        small_urls = [server.url("small/" + n) for n in names]
        list_file = os.path.join(work, "urls.txt")
        with open(list_file, "w") as f:
            f.write("\n".join(small_urls) + "\n")
        # Bring every file into the page cache so that no contender pays for the first read.
        warm = [server.url(path) for path, size in generated.items() if size]
        subprocess.run(["curl", "-s"] + sum((["-o", "/dev/null", u] for u in warm), []), check=True)
        out = {}

        def out_dir(key):
            out.setdefault(key, os.path.join(work, "out-" + key))
            return out[key]

        # As many at once as curl's --parallel-max, which the many-file cases give it.
        parallel = str(min(max(args.count, 1), CURL_PARALLEL_MAX))
        quiet_fetch = [fetch, "--quiet", "--parallel", parallel] if fetch else None

        if "1" in only:
            sizes = {"big.bin": big}
            tools = [Tool("curl", ["curl", "-s", "-S", "-o", os.path.join(out_dir("1-curl"), "big.bin"), big_url],
                          lambda: empty_dir(out_dir("1-curl")), lambda: files_match(out_dir("1-curl"), ["big.bin"], sizes)),
                     Tool("wget", ["wget", "-q", "-O", os.path.join(out_dir("1-wget"), "big.bin"), big_url],
                          lambda: empty_dir(out_dir("1-wget")), lambda: files_match(out_dir("1-wget"), ["big.bin"], sizes))]
            if aria2c:
                tools.append(Tool("aria2c", [aria2c, "-q", "--allow-overwrite=true", "-d", out_dir("1-aria2c"), big_url],
                                  lambda: empty_dir(out_dir("1-aria2c")),
                                  lambda: files_match(out_dir("1-aria2c"), ["big.bin"], sizes)))
            if fetch:
                tools.append(Tool("brenvik-fetch", quiet_fetch + ["--no-cache", fetch_dir, out_dir("1-fetch"), big_url],
                                  lambda: empty_dir(out_dir("1-fetch")),
                                  lambda: files_match(out_dir("1-fetch"), ["big.bin"], sizes)))
            if curl_multi:
                tools.append(Tool("CurlMultiFetchBench", [curl_multi, out_dir("1-multi"), big_url],
                                  lambda: empty_dir(out_dir("1-multi")),
                                  lambda: files_match(out_dir("1-multi"), ["big.bin"], sizes)))
            run_scenario(f"1. one file of {big // MIB} MiB, no cache", tools, runs, (0.45, 32))

        if "2" in only or "3" in only:
            keys = ["curl", "wget"] + (["aria2c"] if aria2c else []) + (["fetch"] if fetch else [])
            cache_dir = os.path.join(work, "fetch-cache")
            argv2 = {
                "curl": ["curl", "-s", "-S", "--parallel", "--parallel-max", parallel, "--remote-name-all",
                         "--output-dir", out_dir("2-curl")] + small_urls,
                "wget": ["wget", "-q", "-P", out_dir("2-wget"), "-i", list_file],
                "aria2c": [aria2c, "-q", "-j", parallel, "--remote-time=true", "--allow-overwrite=true",
                           "-d", out_dir("2-aria2c"), "-i", list_file],
                "fetch": (quiet_fetch or []) + ["--no-cache", fetch_dir, out_dir("2-fetch")] + small_urls,
            }
            label = {"curl": "curl", "wget": "wget", "aria2c": "aria2c", "fetch": "brenvik-fetch"}
            if "2" in only:
                tools = [Tool(label[k], argv2[k], (lambda k=k: empty_dir(out_dir("2-" + k))),
                              (lambda k=k: files_match(out_dir("2-" + k), names, small_sizes))) for k in keys]
                # The library alone, and the build to compare with, in the same run.
                for suffix, program, library in builds:
                    for name, argv in ((f"brenvik-fetch{suffix}", [program, "--quiet", "--parallel", parallel,
                                                                    "--no-cache", dir_flag(program), "{out}"] + small_urls
                                        if program else None),
                                       (f"ManagerFetchBench{suffix}", [library, "--parallel", parallel, "{out}"]
                                        + small_urls if library else None)):
                        if argv and (suffix or name.startswith("ManagerFetchBench")):
                            d = out_dir("2-" + name.replace(" ", "-").replace("(", "").replace(")", ""))
                            tools.append(Tool(name, [a.replace("{out}", d) for a in argv], (lambda d=d: empty_dir(d)),
                                              (lambda d=d: files_match(d, names, small_sizes))))
                # The program on Qt's stack (its default is libcurl where built in) and the library on libcurl.
                if fetch_curl:
                    for name, argv in (("brenvik-fetch qt", [fetch, "--quiet", "--transport", "qt", "--parallel",
                                                               parallel, "--no-cache", fetch_dir, "{out}"] + small_urls),
                                       ("ManagerFetchBench curl", [manager_bench, "--parallel", parallel, "--transport",
                                                                   "curl", "{out}"] + small_urls
                                        if manager_bench else None)):
                        if argv:
                            d = out_dir("2-" + name.replace(" ", "-"))
                            tools.append(Tool(name, [a.replace("{out}", d) for a in argv], (lambda d=d: empty_dir(d)),
                                              (lambda d=d: files_match(d, names, small_sizes))))
                for name, threads in (("CurlMultiFetchBench", "1"), (CURL_MULTI_THREADED, CURL_MULTI_THREADS)):
                    if curl_multi:
                        d = out_dir("2-multi-" + threads)
                        tools.append(Tool(name, [curl_multi, "--threads", threads, "--parallel", parallel, d] + small_urls,
                                          (lambda d=d: empty_dir(d)), (lambda d=d: files_match(d, names, small_sizes))))
                run_scenario(f"2. {args.count} files of {small // KIB} KiB, {parallel} at once, no cache", tools, runs,
                             (0.7, 48), files=args.count)

            if "3" in only:
                # Warm every tool's copy once; the timed runs then only revalidate.
                for k in keys:
                    d = out_dir("3-" + k)
                    empty_dir(d)
                    if k == "fetch":
                        shutil.rmtree(cache_dir, ignore_errors=True)
                        warm = quiet_fetch + ["--cache-dir", cache_dir, fetch_dir, d] + small_urls
                    else:
                        warm = [a.replace(out_dir("2-" + k), d) if isinstance(a, str) else a for a in argv2[k]]
                    subprocess.run(warm, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if_modified = http_date(FILE_MTIME)
                argv3 = {
                    "curl": ["curl", "-s", "-S", "--parallel", "--parallel-max", parallel, "--remote-name-all",
                             "-z", if_modified, "--output-dir", out_dir("3-curl")] + small_urls,
                    "wget": ["wget", "-q", "-N", "-P", out_dir("3-wget"), "-i", list_file],
                    "aria2c": [aria2c, "-q", "-j", parallel, "--conditional-get=true", "--remote-time=true",
                               "--allow-overwrite=true", "-d", out_dir("3-aria2c"), "-i", list_file],
                    # -N keeps the copy already in the output directory when the server says the
                    # cached one it matches is current, as curl -z leaves its file alone on a 304.
                    "fetch": (quiet_fetch or []) + ["-N", "--cache-dir", cache_dir, fetch_dir, out_dir("3-fetch")]
                    + small_urls,
                }
                tools = []
                for k in keys:
                    tools.append(Tool(label[k], argv3[k], None,
                                      (lambda k=k: files_match(out_dir("3-" + k), names, small_sizes))))
                run_scenario(f"3. the same {args.count} files again, cache warm (304)", tools, runs, (1.5, None),
                             files=args.count)

        def many_files(key, title, target, nofile=None):
            """Scenarios 4 and 5: curl's parallel maximum for every tool that runs downloads at once;
            brenvik-fetch reports in JSON, so that the check sees every URL reported once."""
            subdir, set_names, size = many[key]
            urls = [server.url(f"{subdir}/{n}") for n in set_names]
            listing = os.path.join(work, f"urls-{key}.txt")
            with open(listing, "w") as f:
                f.write("\n".join(urls) + "\n")
            sizes = {n: size for n in set_names}
            at_once = str(min(len(urls), CURL_PARALLEL_MAX))
            lineup = [("curl", ["curl", "-s", "-S", "--parallel", "--parallel-max", at_once, "--remote-name-all",
                               "--output-dir", "{out}"] + urls, None),
                     ("wget", ["wget", "-q", "-P", "{out}", "-i", listing], None)]
            if aria2c:
                lineup.append(("aria2c", [aria2c, "-q", "-j", at_once, "--allow-overwrite=true", "-d", "{out}",
                                         "-i", listing], None))
            for suffix, program, library in builds:
                if program:
                    lineup.append(("brenvik-fetch" + suffix, [program, "--quiet", "--json", "--parallel", at_once,
                                                             "--no-cache", dir_flag(program), "{out}"] + urls, nofile))
                    if nofile and not suffix:
                        # Beside curl's parallelism, the program's own default under the same limit.
                        lineup.append((f"brenvik-fetch {FETCH_DEFAULT_PARALLEL}",
                                      [program, "--quiet", "--json", "--parallel", str(FETCH_DEFAULT_PARALLEL),
                                       "--no-cache", dir_flag(program), "{out}"] + urls, nofile))
                if library:
                    lineup.append(("ManagerFetchBench" + suffix, [library, "--parallel", at_once, "{out}"] + urls,
                                  nofile))
                if program and library and fetch_curl and not suffix:
                    lineup.append(("brenvik-fetch qt", [program, "--quiet", "--json", "--transport", "qt",
                                                          "--parallel", at_once, "--no-cache", dir_flag(program),
                                                          "{out}"] + urls, nofile))
                    lineup.append(("ManagerFetchBench curl", [library, "--parallel", at_once, "--transport", "curl",
                                                              "{out}"] + urls, nofile))
            if curl_multi:
                lineup.append(("CurlMultiFetchBench", [curl_multi, "--parallel", at_once, "{out}"] + urls, nofile))
                lineup.append((CURL_MULTI_THREADED, [curl_multi, "--threads", CURL_MULTI_THREADS, "--parallel", at_once,
                                                     "{out}"] + urls, nofile))
            tools = []
            for name, argv, limit in lineup:
                d = out_dir(f"{key}-{name.replace(' ', '-')}")
                if name.startswith("brenvik-fetch"):
                    json_out = os.path.join(work, f"{key}-{name.replace(' ', '-')}-json.out")

                    def check(d=d, json_out=json_out):
                        problem, note = json_report(json_out, urls)
                        missing = files_match(d, set_names, sizes)
                        return "; ".join(p for p in (problem, missing) if p) or None, note
                else:
                    json_out = None
                    check = (lambda d=d: files_match(d, set_names, sizes))
                tools.append(Tool(name, [a.replace("{out}", d) for a in argv], (lambda d=d: empty_dir(d)), check,
                                  json_out, limit))
            run_scenario(title.format(n=len(urls), at_once=at_once), tools, runs, target, count_fds=True,
                         files=len(urls))

        if "4" in only:
            many_files("4", "4. {n} files of 16 KiB, {at_once} at once, no cache", (1.5, None))

        if "5" in only:
            many_files("5", "5. {n} files of 4 KiB, {at_once} at once, no cache; brenvik-fetch and ManagerFetchBench "
                            f"under ulimit -n {args.nofile}", (1.5, 128), args.nofile)

        if tls:
            https_big = server.https_url("big.bin")
            https_small = [server.https_url("small/" + n) for n in names]
            https_list = os.path.join(work, "https-urls.txt")
            with open(https_list, "w") as f:
                f.write("\n".join(https_small) + "\n")
            fetch_tls = fetch and supports_option(fetch, "--ca-certificate")
            if fetch and not fetch_tls:
                print("\nbrenvik-fetch has no --ca-certificate, so it cannot trust this run's authority: "
                      "over HTTPS only the library runs (ManagerFetchBench)")
            if not manager_bench:
                print(f"\nManagerFetchBench not found under {args.build_dir}: configure with -DBRENVIK_BUILD_BENCH=ON")
            judged = "brenvik-fetch" if fetch_tls else "ManagerFetchBench"
            curl_tls = ["curl", "-s", "-S", "--http1.1", "--cacert", authority]
            wget_tls = ["wget", "-q", "--ca-certificate", authority]

            def contenders(key, urls, expected, sizes, curl_argv, wget_argv, aria_argv, fetch_argv):
                """The tools of one HTTPS scenario, each with its own output directory."""
                lineup = [("curl", curl_argv), ("wget", wget_argv)]
                if aria2c:
                    lineup.append(("aria2c", aria_argv))
                if fetch_tls:
                    lineup.append(("brenvik-fetch", fetch_argv))
                if manager_bench:
                    lineup.append(("ManagerFetchBench", [manager_bench, "--ca-certificate", authority, "{out}"] + urls))
                if curl_multi:
                    lineup.append(("CurlMultiFetchBench", [curl_multi, "--cacert", authority, "{out}"] + urls))
                    if len(urls) > 1:
                        lineup.append((CURL_MULTI_THREADED, [curl_multi, "--threads", CURL_MULTI_THREADS, "--cacert",
                                                             authority, "{out}"] + urls))
                tools = []
                for name, argv in lineup:
                    d = out_dir(f"{key}-{name}")
                    tools.append(Tool(name, [a.replace("{out}", d) for a in argv], (lambda d=d: empty_dir(d)),
                                      (lambda d=d: files_match(d, expected, sizes))))
                return tools

            if "1s" in only:
                tools = contenders(
                    "1s", [https_big], ["big.bin"], {"big.bin": big},
                    curl_tls + ["-o", "{out}/big.bin", https_big],
                    wget_tls + ["-O", "{out}/big.bin", https_big],
                    [aria2c or "", "-q", "--allow-overwrite=true", "--ca-certificate", authority, "-d", "{out}", https_big],
                    (quiet_fetch or []) + ["--ca-certificate", authority, "--no-cache", fetch_dir, "{out}", https_big])
                run_scenario(f"1s. one file of {big // MIB} MiB over HTTPS, no cache", tools, runs, (0.8, 32), judged)

            if "2s" in only:
                tools = contenders(
                    "2s", https_small, names, small_sizes,
                    curl_tls + ["--parallel", "--parallel-max", parallel, "--remote-name-all", "--output-dir", "{out}"]
                    + https_small,
                    wget_tls + ["-P", "{out}", "-i", https_list],
                    [aria2c or "", "-q", "-j", parallel, "--allow-overwrite=true", "--ca-certificate", authority,
                     "-d", "{out}", "-i", https_list],
                    (quiet_fetch or []) + ["--ca-certificate", authority, "--no-cache", fetch_dir, "{out}"] + https_small)
                run_scenario(f"2s. {args.count} files of {small // KIB} KiB, {parallel} at once, over HTTPS, no cache",
                             tools, runs, (0.5, None), judged, files=args.count)

        if "m" in only:
            print("\nm. the manager's (main) thread per MiB downloaded through the library (ManagerFetchBench --stats): "
                  "its CPU time and the events it handled; medians of the runs")
            print(f"{'build':20s} {'workload':28s} {'cpu ms':>9s} {'ms/MiB':>8s} {'ms/dl':>7s} {'events':>9s} "
                  f"{'events/MiB':>11s} {'failed':>7s}")
            subdir16, names16, _ = many["4"]
            workloads = [(f"{args.count} x {small // KIB} KiB", small_urls),
                         (f"{len(names16)} x 16 KiB", [server.url(f"{subdir16}/{n}") for n in names16])]
            for label_text, urls in workloads:
                at_once = str(min(len(urls), CURL_PARALLEL_MAX))
                for suffix, _, library in builds:
                    if not library:
                        continue
                    d = out_dir("m-" + str(len(urls)) + suffix.replace(" ", "-").replace("(", "").replace(")", ""))
                    rows = []
                    failed = 0
                    for _ in range(runs):
                        empty_dir(d)
                        proc = subprocess.run([library, "--parallel", at_once, "--stats", d] + urls,
                                              capture_output=True, text=True)
                        line = next((l for l in proc.stderr.splitlines() if l.startswith("stats:")), None)
                        if proc.returncode != 0 or not line:
                            failed += 1
                            continue
                        fields = line.split()[1:]
                        rows.append({fields[i]: float(fields[i + 1]) for i in range(0, len(fields) - 1, 2)})
                    if rows:
                        med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
                        print(f"{('this build' if not suffix else 'before'):20s} {label_text:28s} {med['main-thread-cpu-ms']:9.1f} "
                              f"{med['cpu-ms-per-mib']:8.2f} {med['main-thread-cpu-ms'] / len(urls):7.3f} {med['events']:9.0f} "
                              f"{med['events-per-mib']:11.1f} {failed:7d}")
                    else:
                        print(f"{('this build' if not suffix else 'before'):20s} {label_text:28s} {'failed':>9s}")
            sys.stdout.flush()

        if "c" in only:
            subdir16, names16, size16 = many["4"]
            urls16 = [server.url(f"{subdir16}/{n}") for n in names16]
            by_url = {u: n for u, n in zip(urls16, names16)}

            def fetched(d, urls):
                return files_match(d, [by_url[u] for u in urls], {by_url[u]: size16 for u in urls})

            def listed(urls):
                path = os.path.join(work, f"urls-c-{len(urls)}.txt")
                with open(path, "w") as f:
                    f.write("\n".join(urls) + "\n")
                return path

            def at(urls):
                return str(min(len(urls), CURL_PARALLEL_MAX))

            lineup = [("curl", lambda urls, d: ["curl", "-s", "-S", "--parallel", "--parallel-max", at(urls),
                                                "--remote-name-all", "--output-dir", d] + urls),
                      ("wget", lambda urls, d: ["wget", "-q", "-P", d, "-i", listed(urls)])]
            if aria2c:
                lineup.append(("aria2c", lambda urls, d: [aria2c, "-q", "-j", at(urls), "--allow-overwrite=true",
                                                          "-d", d, "-i", listed(urls)]))
            if fetch:
                lineup.append(("brenvik-fetch", lambda urls, d: [fetch, "--quiet", "--parallel", at(urls), "--no-cache",
                                                                 fetch_dir, d] + urls))
            if manager_bench:
                lineup.append(("ManagerFetchBench", lambda urls, d: [manager_bench, "--parallel", at(urls), d] + urls))
            if fetch_curl:
                lineup.append(("brenvik-fetch qt", lambda urls, d: [fetch, "--quiet", "--transport", "qt",
                                                                      "--parallel", at(urls), "--no-cache", fetch_dir,
                                                                      d] + urls))
            if curl_multi:
                lineup.append(("CurlMultiFetchBench", lambda urls, d: [curl_multi, "--parallel", at(urls), d] + urls))
                lineup.append((CURL_MULTI_THREADED, lambda urls, d: [curl_multi, "--threads", CURL_MULTI_THREADS,
                                                                     "--parallel", at(urls), d] + urls))
            run_counts(work, runs, lineup, urls16, urls16[:200], fetched, out_dir)

        if "r" in only:
            run_resets(args, work, server, big, runs, fetch, out_dir)

        if "timer" in only:
            print(f"\ntimer. lateness of a 10 ms timer on the manager's thread during the {big // MIB} MiB download "
                  f"(target: worst < 16 ms)")
            if not timer_bench:
                print(f"ManagerTimerBench not found under {args.build_dir}: configure with -DBRENVIK_BUILD_BENCH=ON")
            else:
                worst = []
                timer_out = os.path.join(work, "timer.out")
                for r in range(runs):
                    m = measure([timer_bench, big_url], stdout_path=timer_out)
                    with open(timer_out) as f:
                        line = next((l for l in f.read().splitlines() if l.startswith("{")), None)
                    if m.rc != 0 or not line:
                        print(f"  run {r + 1}: failed (exit {m.rc}) {m.stderr[-300:]}")
                        continue
                    res = json.loads(line)
                    worst.append(res["worstLatenessMs"])
                    print(f"  run {r + 1}: worst {res['worstLatenessMs']:.2f} ms, p99 {res['p99LatenessMs']:.2f} ms, "
                          f"median {res['medianLatenessMs']:.2f} ms over {res['ticks']} ticks; idle worst "
                          f"{res['idleWorstLatenessMs']:.2f} ms; download {res['downloadSeconds']:.2f} s, "
                          f"finish code {res['finishCode']}, peak {m.rss / 1024:.1f} MiB, {m.threads} threads")
                if worst:
                    print(f"worst of runs {max(worst):.2f} ms, median of runs' worst {statistics.median(worst):.2f} ms "
                          f"(target < 16 ms): " + ("met" if max(worst) < 16 else "MISSED"))
    finally:
        server.stop()
        if not args.work_dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
