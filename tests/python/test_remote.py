"""Planning and reading URLs through fsspec: over real HTTP from a private nginx, memory:// and
file:// URLs, with the same ranges as planning the local file."""

import os
import random
from collections import Counter

import fsspec
import pytest
from conftest import random_records
from nginx import Nginx

import tavrik
import tavrik.dask

BIG = 256 << 20


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """A folder served by nginx, with a 256 MiB file of records of random length and a small
    file with a self-overlapping delimiter."""
    root = tmp_path_factory.mktemp("served")
    rng = random.Random(13)
    # 4 MiB of random records, written 64 times with a varying prefix so cuts do not repeat.
    block = random_records(rng, 90_000, b"\n", max_len=90)
    with open(root / "big.log", "wb") as out:
        written = 0
        for i in range(BIG // len(block) + 1):
            piece = b"x" * (i % 97) + b"\n" + block
            piece = piece[: BIG - written]
            out.write(piece)
            written += len(piece)
    pieces = [b"\n", b"\r\n", b"\r\n\r\n", b"text ", b"\r"]
    (root / "paragraphs.txt").write_bytes(b"".join(rng.choices(pieces, k=40_000)))
    with Nginx(root) as server:
        yield server, root


def range_requests(server):
    return [r for r in server.requests() if r[0] == "GET" and r[2] != "-"]


def test_http_planning_reads_only_around_each_cut(served):
    server, root = served
    local = tavrik.plan(root / "big.log", 64)
    assert len(local) == 64 and os.path.getsize(root / "big.log") == BIG
    server.clear_log()
    assert tavrik.plan(server.url("big.log"), 64) == local
    requests = server.requests()
    ranged = range_requests(server)
    assert len(ranged) <= 2 * 63 + 2, Counter(r[0] for r in requests)
    assert all(r[3] == "206" for r in ranged)
    # Besides the range reads only the size and identity were asked for: no whole-file GET.
    assert {r[0] for r in requests if r not in ranged} <= {"HEAD"}
    assert sum(int(r[4]) for r in ranged) < 64 * (2 << 20)


def memory_url(root, name):
    url = f"memory://tavrik-test/{name}"
    with fsspec.open(url, "wb") as out:
        out.write((root / name).read_bytes())
    return url


URLS = {
    "http": lambda server, root, name: server.url(name),
    "memory": lambda server, root, name: memory_url(root, name),
    "file": lambda server, root, name: "file://" + str(root / name),
}


@pytest.mark.parametrize("scheme", sorted(URLS))
@pytest.mark.parametrize("delimiter", [b"\n", b"\r\n\r\n"], ids=["lf", "blank crlf line"])
def test_urls_plan_like_the_local_file(served, scheme, delimiter):
    server, root = served
    url = URLS[scheme](server, root, "paragraphs.txt")
    data = (root / "paragraphs.txt").read_bytes()
    for npartitions in (1, 5, 64):
        local = tavrik.plan(root / "paragraphs.txt", npartitions, delimiter)
        assert tavrik.plan(url, npartitions=npartitions, delimiter=delimiter) == local
    start, end = local[3]
    assert tavrik.read_range(url, start, end) == data[start:end]


@pytest.fixture
def no_range_server(tmp_path):
    """A server of tmp_path that ignores Range requests (Python's http.server), and a file."""
    import functools
    import http.server
    import threading

    (tmp_path / "whole.txt").write_bytes(b"record\n" * 5000)
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(tmp_path))
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/whole.txt"
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture
def short_head_server():
    """A server whose HEAD says the object is 1,000 bytes shorter than what GET serves (with
    Range support and a true Content-Range total)."""
    import http.server
    import threading

    body = b"".join(b"line %d\n" % i for i in range(3000))

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_HEAD(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body) - 1000))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()

        def do_GET(self):
            start, _, last = self.headers["Range"].split("=")[1].partition("-")
            start, end = int(start), min(int(last) + 1, len(body))
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(body)}")
            self.send_header("Content-Length", str(end - start))
            self.end_headers()
            self.wfile.write(body[start:end])

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/short.txt"
    finally:
        server.shutdown()
        server.server_close()


def test_a_head_that_says_too_little_is_caught_by_the_ranged_answers(short_head_server):
    with pytest.raises(tavrik.FileChangedError, match=r"size \d+ -> \d+ \(the server's Content-Range"):
        tavrik.plan(short_head_server, 4)
    with pytest.raises(tavrik.FileChangedError, match="Content-Range"):
        tavrik.dask.read_text(short_head_server, blocksize=4000).compute(scheduler="sync")


@pytest.fixture
def misranging_server():
    """A server that answers range requests with other bytes, saying so in Content-Range:
    /early/ starts one byte before the range asked for (as many bytes), /short/ ends one byte
    before its end, /lying/ claims the range asked for but sends one byte less of body."""
    import http.server
    import threading

    body = b"".join(b"record %04d\n" % i for i in range(400))

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_HEAD(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()

        def do_GET(self):
            first, _, last = self.headers["Range"].split("=")[1].partition("-")
            start, end = int(first), min(int(last) + 1, len(body))
            claimed = (start, end)
            if self.path.startswith("/early/") and start > 0:
                start, end = claimed = (start - 1, end - 1)
            elif self.path.startswith("/short/"):
                end = claimed[1] - 1
                claimed = (start, end)
            elif self.path.startswith("/lying/"):
                end -= 1
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {claimed[0]}-{claimed[1] - 1}/{len(body)}")
            self.send_header("Content-Length", str(end - start))
            self.end_headers()
            self.wfile.write(body[start:end])

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize(
    "kind, got", [("early", r"\[9, 19\)"), ("short", r"\[10, 19\)"), ("lying", r"\[10, 20\).*9 bytes")]
)
def test_a_ranged_answer_of_other_bytes_is_an_error_naming_both_ranges(misranging_server, kind, got):
    url = f"{misranging_server}/{kind}/records.txt"
    both = rf"for {url} with other bytes: asked for bytes \[10, 20\), got bytes {got}"
    with pytest.raises(tavrik.TavrikError, match=both):
        tavrik.read_range(url, 10, 20)
    with pytest.raises(tavrik.TavrikError, match=f"range request for {url} with other bytes"):
        tavrik.plan(url, 4)
    with pytest.raises(tavrik.TavrikError, match=f"range request for {url} with other bytes"):
        tavrik.dask.read_records(url, 4).compute(scheduler="sync")


def closed_port():
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]  # nothing listens there once it is closed


def test_url_failures_name_the_cause(served, no_range_server):
    server, _ = served
    refused = f"http://127.0.0.1:{closed_port()}/x.txt"
    for call in (lambda url: tavrik.plan(url, 4), lambda url: tavrik.read_range(url, 0, 10)):
        with pytest.raises(FileNotFoundError, match="HTTP 404|not found"):
            call(server.url("missing.txt"))
        with pytest.raises(ConnectionError, match="cannot connect: " + refused):
            call(refused)
        with pytest.raises(tavrik.TavrikError, match="the server ignores Range requests"):
            call(no_range_server)


def test_dask_reads_http_ranges_and_notices_a_rewrite(served, client, tmp_path):
    server, root = served
    data = (root / "paragraphs.txt").read_bytes()
    url = server.url("paragraphs.txt")
    lines = tavrik.dask.read_text(url, npartitions=7, encoding=None)
    assert lines.npartitions == 7
    assert b"".join(client.compute(lines, sync=True)) == data
    records = tavrik.dask.read_records([url, root / "paragraphs.txt"], 3, b"\r\n\r\n")
    expected = [r for r in data.split(b"\r\n\r\n")]
    expected = expected[:-1] if expected[-1] == b"" else expected
    assert client.compute(records, sync=True) == expected * 2

    changed = root / "changing.txt"
    changed.write_bytes(b"record\n" * 1000)
    os.utime(changed, ns=(10**18, 10**18))
    bag = tavrik.dask.read_text(server.url("changing.txt"), blocksize=1000)
    changed.write_bytes(b"x" + b"record\n" * 999 + b"record")  # same size, new modification time
    with pytest.raises(tavrik.FileChangedError, match=r"changed since planning: http://.*ETag"):
        client.compute(bag, sync=True)
    # A server that sends no ETag: its Last-Modified tells the rewrite.
    os.utime(changed, ns=(10**18, 10**18))
    bag = tavrik.dask.read_text(server.url("no-etag/changing.txt"), blocksize=1000)
    changed.write_bytes(b"record\n" * 1000)
    with pytest.raises(tavrik.FileChangedError, match=r"changed since planning: .*LastModified"):
        client.compute(bag, sync=True)


def test_quote_aware_planning_over_http_reads_the_file_once_in_large_requests(served, client):
    import pandas

    server, root = served
    rng = random.Random(7)
    rows = [f'{i},"{rng.choice(["a", "b", "c d"])}\n{"x" * rng.randrange(80)}"\r\n' for i in range(60_000)]
    data = ("n,text\r\n" + "".join(rows)).encode()
    (root / "quoted.csv").write_bytes(data)
    assert len(data) > 2 * (1 << 20)
    local = tavrik.plan(root / "quoted.csv", 16, quote=b'"')
    server.clear_log()
    assert tavrik.plan(server.url("quoted.csv"), 16, quote=b'"') == local
    # 8 MiB per request: the whole file in one, not one per 256 KiB the planner asks for.
    assert len(range_requests(server)) == 1
    frame = tavrik.dask.read_csv(server.url("quoted.csv"), npartitions=16)
    got = client.compute(frame, sync=True).reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, pandas.read_csv(root / "quoted.csv"))


def test_read_csv_over_http_has_each_worker_summarise_its_own_block(served, client):
    import pandas

    server, root = served
    rng = random.Random(8)
    rows = [f'{i},"{rng.choice(["a", "b,c", "d e"])}\n{"x" * rng.randrange(200)}",{i % 7}\n'
            for i in range(60_000)]  # fmt: skip
    data = ("n,text,k\n" + "".join(rows)).encode()
    (root / "summarised.csv").write_bytes(data)
    server.clear_log()
    frame = tavrik.dask.read_csv(server.url("summarised.csv"), npartitions=16)
    got = client.compute(frame, sync=True).reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, pandas.read_csv(root / "summarised.csv"))
    # Blocks fetched once each, plus the header, the type sample and the records that run past
    # a block: no pass over the whole file on the client.
    fetched = sum(int(r[4]) for r in server.requests() if r[0] == "GET")
    assert fetched <= 1.05 * len(data), (fetched, len(data))
    # Data that ends inside quotes fails on the client with planning's own message.
    (root / "open.csv").write_bytes(data + b'1,"never closed\n')
    with pytest.raises(tavrik.UnterminatedQuoteError, match=f"offset {len(data) + 2} never closes"):
        client.compute(tavrik.dask.read_csv(server.url("open.csv"), npartitions=16), sync=True)
