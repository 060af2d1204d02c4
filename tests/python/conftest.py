import os
import random
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
# CTest sets PYTHONPATH; this lets a plain `pytest tests/python` from a checkout work too.
if str(REPO / "python") not in sys.path:
    sys.path.insert(0, str(REPO / "python"))

SAMPLE = REPO / "data" / "sample.csv"


def random_records(rng: random.Random, count: int, delimiter: bytes, max_len: int = 40) -> bytes:
    """Records of random printable text (some empty) joined by the delimiter; the final
    delimiter is sometimes missing."""
    alphabet = b"abcdefghij ,;0123456789"
    records = [bytes(rng.choices(alphabet, k=rng.randrange(max_len + 1))) for _ in range(count)]
    data = delimiter.join(records)
    return data + delimiter if rng.random() < 0.5 else data


@pytest.fixture
def write_file(tmp_path):
    def write(data: bytes, name: str = "data.bin") -> str:
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)

    return write


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    """A Dask client of a local cluster: two worker processes of one thread on 127.0.0.1."""
    import dask
    from distributed import Client, LocalCluster

    # A busy machine may take long to start a worker process or answer: generous timeouts
    # guard against a hang without failing a slow run.
    dask.config.set(
        {"distributed.comm.timeouts.connect": "120s", "distributed.comm.timeouts.tcp": "120s"}
    )
    cluster = LocalCluster(
        host="127.0.0.1",
        n_workers=2,
        processes=True,
        threads_per_worker=1,
        # Dashboard on a random loopback port: the default (8787, every interface) may be taken.
        dashboard_address="127.0.0.1:0",
        local_directory=str(tmp_path_factory.mktemp("dask")),
    )
    with cluster, Client(cluster) as client:
        yield client


def mappings_of(path: str) -> int:
    """How many mappings of the file this process holds."""
    target = os.path.realpath(path)
    with open("/proc/self/maps") as maps:
        return sum(1 for line in maps if line.rstrip("\n").endswith(" " + target))


def pytest_configure(config):
    # Debian's distributed 2022.12 still calls an event-loop API that newer tornado deprecates.
    config.addinivalue_line("filterwarnings", "ignore:make_current is deprecated:DeprecationWarning")
