"""A private nginx on 127.0.0.1 serving one folder with range support, for tests and benchmarks.

It runs in the foreground from its own temporary folder (configuration, pid file, logs and
temporary paths all there), on a free port, and logs one line per request:
"METHOD URI RANGE STATUS BYTES".
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

_CONFIG = """\
daemon off;
master_process off;
worker_processes 1;
{user}
pid {state}/nginx.pid;
error_log {state}/error.log warn;
events {{ worker_connections 256; }}
http {{
    log_format requests '$request_method $uri $http_range $status $body_bytes_sent';
    access_log {state}/access.log requests;
    client_body_temp_path {state}/body;
    proxy_temp_path {state}/proxy;
    fastcgi_temp_path {state}/fastcgi;
    uwsgi_temp_path {state}/uwsgi;
    scgi_temp_path {state}/scgi;
    default_type application/octet-stream;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        autoindex on;
        # The same files without an ETag, as servers that send only Last-Modified do.
        location /no-etag/ {{ alias {root}/; etag off; }}
    }}
}}
"""


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Nginx:
    """``with Nginx(root) as server: server.url("file.txt"); server.requests()``."""

    def __init__(self, root: str) -> None:
        self.root = os.path.abspath(root)
        self.state = tempfile.mkdtemp(prefix="tavrik-nginx-")
        self.process = None
        self.port = 0

    def url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.port}/{name}"

    def requests(self) -> list:
        """Logged requests so far, as lists of fields."""
        with open(os.path.join(self.state, "access.log")) as log:
            return [line.split() for line in log]

    def clear_log(self) -> None:
        # nginx appends at the file's end (O_APPEND), so truncating starts a fresh log.
        open(os.path.join(self.state, "access.log"), "w").close()

    def __enter__(self) -> "Nginx":
        # As root the worker would switch to "nobody", who cannot read a private temp folder.
        user = "user root root;" if os.geteuid() == 0 else ""
        for _ in range(5):  # another program may take the free port before nginx binds it
            self.port = _free_port()
            config = os.path.join(self.state, "nginx.conf")
            with open(config, "w") as out:
                out.write(_CONFIG.format(user=user, state=self.state, port=self.port, root=self.root))
            self.process = subprocess.Popen(
                [NGINX, "-p", self.state, "-c", config, "-e", os.path.join(self.state, "error.log")],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            deadline = time.monotonic() + 60  # a busy machine may start it slowly
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    self.clear_log()
                    return self
                except OSError:
                    time.sleep(0.05)
            self._stop()
        with open(os.path.join(self.state, "error.log")) as log:
            raise RuntimeError("nginx did not start: " + log.read()[-2000:])

    def _stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=60)
        self.process = None

    def __exit__(self, *exc_info) -> None:
        self._stop()
        shutil.rmtree(self.state, ignore_errors=True)
