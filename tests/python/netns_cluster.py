"""A Dask cluster across hosts on one machine, for tests and benchmarks: network namespaces
joined by veth pairs on a bridge, one host for ``dask scheduler``, one per ``dask worker`` (each
its own process), one data host serving a folder with nginx, one client host. Every host sees
the same file system, so a shared folder has the same path on all of them; only the HTTP path
crosses the network.

Needs root (``ip netns``). The namespaces, bridge and addresses (10.231.0.0/24) exist only
inside the namespaces made here, never in the caller's; everything is removed on exit, also
when starting fails half way.

    with NetnsCluster(workers=3, served=folder) as cluster:
        done = cluster.client("scenario.py", {"x": 1})   # a script run on the client host
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from typing import Any, Dict, List, Optional

from nginx import _CONFIG, NGINX

SUBNET = "10.231.0"
SCHEDULER_PORT = 8786
HTTP_PORT = 8080
PYTHON = "/usr/bin/python3"
_STARTUP = 120  # seconds: a busy machine starts Python processes slowly


_PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    # A test run that is killed (a hang guard) takes its hosts' processes with it.
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def _remove_stale_namespaces() -> None:
    """Namespaces left by a cluster whose process was killed before it could remove them."""
    try:
        names = os.listdir("/run/netns")
    except OSError:
        return
    for name in names:
        parts = name.split("-")
        if len(parts) < 3 or parts[0] != "tvk" or not parts[1].isdigit():
            continue
        if not os.path.exists(f"/proc/{parts[1]}"):
            try:
                _ip("netns", "del", name)
            except RuntimeError:
                pass


def _ip(*args: str) -> None:
    done = subprocess.run(["ip", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {done.stderr.strip()}")


def unavailable() -> Optional[str]:
    """Why namespaces cannot be made here, or ``None``."""
    if os.geteuid() != 0:
        return "network namespaces need root (ip netns)"
    if shutil.which("ip") is None:
        return "ip (iproute2) is not installed"
    if not os.path.exists(NGINX):
        return "nginx is not installed"
    name = f"tvkprobe{os.getpid()}"
    try:
        _ip("netns", "add", name)
    except RuntimeError as err:
        return f"cannot make a network namespace: {err}"
    try:
        _ip("-n", name, "link", "add", "br0", "type", "bridge")
    except RuntimeError as err:
        return f"cannot make a bridge in a network namespace: {err}"
    finally:
        _ip("netns", "del", name)
    return None


class NetnsCluster:
    def __init__(self, workers: int, served: str, threads: int = 1, env: Optional[Dict[str, str]] = None):
        self.count = workers
        self.served = os.path.abspath(served)
        self.threads = threads
        self.env = dict(os.environ if env is None else env)
        # Namespace names: unique per cluster, with the process that owns them.
        self.tag = f"tvk-{os.getpid()}-{uuid.uuid4().hex[:6]}"
        self.state = tempfile.mkdtemp(prefix="tavrik-netns-")
        self.namespaces: List[str] = []
        self.processes: Dict[str, subprocess.Popen] = {}
        self.scheduler_address = f"{SUBNET}.2"
        self.data_address = f"{SUBNET}.3"
        self.client_address = f"{SUBNET}.4"
        self.worker_hosts = [f"{self.tag}-w{k}" for k in range(workers)]

    # -- hosts ---------------------------------------------------------------------------
    def _host(self, role: str) -> str:
        return f"{self.tag}-{role}"

    def _network(self) -> None:
        switch = self._host("sw")
        _ip("netns", "add", switch)
        self.namespaces.append(switch)
        _ip("-n", switch, "link", "add", "br0", "type", "bridge")
        _ip("-n", switch, "link", "set", "br0", "up")
        hosts = [(self._host("sched"), self.scheduler_address), (self._host("data"), self.data_address),
                 (self._host("client"), self.client_address)]  # fmt: skip
        hosts += [(name, f"{SUBNET}.{11 + k}") for k, name in enumerate(self.worker_hosts)]
        for index, (host, address) in enumerate(hosts):
            _ip("netns", "add", host)
            self.namespaces.append(host)
            port = f"p{index}"
            # Made inside the host, its peer moved straight to the switch: nothing is ever
            # added to the caller's namespace.
            _ip("-n", host, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", switch)
            _ip("-n", host, "addr", "add", f"{address}/24", "dev", "eth0")
            _ip("-n", host, "link", "set", "eth0", "up")
            _ip("-n", host, "link", "set", "lo", "up")
            _ip("-n", switch, "link", "set", port, "master", "br0")
            _ip("-n", switch, "link", "set", port, "up")

    def _start(self, name: str, host: str, command: List[str]) -> subprocess.Popen:
        log = open(os.path.join(self.state, f"{name}.log"), "wb")
        # ip netns exec execs the command: the process id is the command's own.
        process = subprocess.Popen(["ip", "netns", "exec", host, *command], stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT, env=self.env,
                                   preexec_fn=_die_with_parent)  # fmt: skip
        log.close()
        self.processes[name] = process
        return process

    def log(self, name: str) -> str:
        with open(os.path.join(self.state, f"{name}.log"), errors="replace") as log:
            return log.read()[-4000:]

    def _wait_until(self, ready, what: str) -> None:
        deadline = time.monotonic() + _STARTUP
        while time.monotonic() < deadline:
            if ready():
                return
            time.sleep(0.2)
        raise RuntimeError(f"{what} did not start")

    def _reachable(self, address: str, port: int) -> bool:
        probe = f"import socket; socket.create_connection(({address!r}, {port}), timeout=1).close()"
        done = subprocess.run(["ip", "netns", "exec", self._host("client"), PYTHON, "-c", probe],
                              capture_output=True)  # fmt: skip
        return done.returncode == 0

    # -- the data host -------------------------------------------------------------------
    def start_data_host(self) -> None:
        state = os.path.join(self.state, "nginx")
        os.makedirs(state, exist_ok=True)
        config = os.path.join(state, "nginx.conf")
        text = _CONFIG.format(user="user root root;", state=state, port=HTTP_PORT, root=self.served)
        with open(config, "w") as out:
            out.write(text.replace(f"listen 127.0.0.1:{HTTP_PORT}", f"listen {self.data_address}:{HTTP_PORT}"))
        self._start("nginx", self._host("data"), [NGINX, "-p", state, "-c", config, "-e",
                                                 os.path.join(state, "error.log")])  # fmt: skip
        self._wait_until(lambda: self._reachable(self.data_address, HTTP_PORT), "nginx on the data host")

    def stop_data_host(self) -> None:
        self._stop("nginx")

    def url(self, name: str) -> str:
        return f"http://{self.data_address}:{HTTP_PORT}/{name}"

    def fetched(self) -> int:
        """Bytes the data host has sent in answers to GET requests so far."""
        with open(os.path.join(self.state, "nginx", "access.log")) as log:
            return sum(int(f[4]) for f in (line.split() for line in log) if f[0] == "GET")

    # -- Dask ----------------------------------------------------------------------------
    @property
    def scheduler(self) -> str:
        return f"tcp://{self.scheduler_address}:{SCHEDULER_PORT}"

    def _start_dask(self) -> None:
        self._start("scheduler", self._host("sched"), [
            PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", self.scheduler_address,
            "--port", str(SCHEDULER_PORT), "--no-dashboard"])  # fmt: skip
        self._wait_until(lambda: self._reachable(self.scheduler_address, SCHEDULER_PORT), "dask scheduler")
        for k, host in enumerate(self.worker_hosts):
            self.start_worker(k)
        self.client(None, {"workers": self.count})

    def start_worker(self, k: int) -> None:
        host = self.worker_hosts[k]
        folder = os.path.join(self.state, f"worker{k}")
        self._start(f"worker{k}", host, [
            PYTHON, "-m", "distributed.cli.dask_worker", self.scheduler, "--host", f"{SUBNET}.{11 + k}",
            "--nthreads", str(self.threads), "--no-nanny", "--no-dashboard", "--name", f"w{k}",
            "--local-directory", folder, "--death-timeout", "300"])  # fmt: skip

    def kill_worker(self, k: int) -> None:
        """SIGKILL: the worker ends at once, its results with it."""
        process = self.processes[f"worker{k}"]
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=60)

    # -- the client ----------------------------------------------------------------------
    def client_command(self, script: Optional[str], options: Dict[str, Any]) -> List[str]:
        here = os.path.dirname(os.path.abspath(__file__))
        settings = dict(options, scheduler=self.scheduler)
        runner = os.path.join(here, "netns_client.py")
        return ["ip", "netns", "exec", self._host("client"), PYTHON, runner, script or "-", json.dumps(settings)]

    def client_start(self, script: Optional[str], options: Dict[str, Any]) -> subprocess.Popen:
        """Runs ``script``'s ``main(client, options)`` on the client host, in the background."""
        return subprocess.Popen(self.client_command(script, options), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                                text=True, preexec_fn=_die_with_parent)  # fmt: skip

    def client_result(self, process: subprocess.Popen, timeout: float = 600) -> Any:
        out, err = process.communicate(timeout=timeout)
        if process.returncode != 0:
            raise RuntimeError(f"client failed ({process.returncode}):\n{err[-6000:]}")
        return json.loads(out.strip().splitlines()[-1])

    def client(self, script: Optional[str], options: Dict[str, Any], timeout: float = 600) -> Any:
        return self.client_result(self.client_start(script, options), timeout)

    # -- lifetime ------------------------------------------------------------------------
    def _stop(self, name: str) -> None:
        process = self.processes.pop(name, None)
        if process is None or process.poll() is not None:
            return
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=30)

    def __enter__(self) -> "NetnsCluster":
        _remove_stale_namespaces()
        try:
            self._network()
            self.start_data_host()
            self._start_dask()
        except BaseException:
            logs = {name: self.log(name) for name in list(self.processes)}
            self.close()
            if logs:
                print("\n".join(f"--- {k}\n{v}" for k, v in logs.items()), file=sys.stderr)
            raise
        return self

    def close(self) -> None:
        for name in [n for n in self.processes if n.startswith("worker")] + ["scheduler", "nginx"]:
            self._stop(name)
        for name in list(self.processes):
            self._stop(name)
        for namespace in reversed(self.namespaces):
            try:
                _ip("netns", "del", namespace)
            except RuntimeError:
                pass
        self.namespaces = []
        shutil.rmtree(self.state, ignore_errors=True)

    def __exit__(self, *exc_info) -> None:
        self.close()
