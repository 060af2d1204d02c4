"""Installing the package the way the README shows, into a virtual environment that sees
Debian's packages, offline: no package index is reachable or needed."""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from conftest import REPO

import tavrik

# The environment of an ordinary shell: the package must come from the venv, the library from
# inside the package.
ENV = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TAVRIK_LIBRARY")}
ENV["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
OFFLINE = ["--no-build-isolation", "--no-index"]


def run(args, cwd):
    done = subprocess.run(args, cwd=cwd, env=ENV, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def package_copy(tmp_path: Path, bundle: bool) -> Path:
    # A copy, so that building in the tree leaves the checkout untouched.
    source = tmp_path / ("bundled" if bundle else "pure")
    shutil.copytree(
        REPO / "python",
        source,
        ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "libtavrik.so*"),
    )
    if bundle:
        shutil.copy(tavrik.get_library().path, source / "tavrik" / "libtavrik.so")
    return source


def test_venv_install_with_the_library_inside(tmp_path):
    source = package_copy(tmp_path, bundle=True)
    run([sys.executable, "-m", "venv", "--system-site-packages", ".venv"], tmp_path)
    run([".venv/bin/pip", "install", *OFFLINE, str(source)], tmp_path)
    shutil.rmtree(source)  # the installed package must not need its source
    code = (
        "import tavrik, tavrik.dask; lib = tavrik.get_library(); "
        "print(tavrik.__file__); print(lib.origin); print(lib.path); "
        "print(tavrik.plan(tavrik.__file__, 2))"
    )
    module, origin, library, ranges = run([".venv/bin/python", "-c", code], tmp_path).splitlines()
    venv = str(tmp_path / ".venv")
    assert module.startswith(venv) and library.startswith(venv)
    assert origin == "copy next to the package"
    assert ranges.startswith("[(0, ")


@pytest.mark.parametrize("bundle", [True, False], ids=["with library", "pure"])
def test_wheel_tag_says_whether_it_carries_native_code(tmp_path, bundle):
    source = package_copy(tmp_path, bundle)
    dist = tmp_path / "dist"
    run([sys.executable, "-m", "pip", "wheel", *OFFLINE, "--no-deps", "-w", str(dist), str(source)], tmp_path)
    (wheel,) = [p.name for p in dist.iterdir()]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert wheel.endswith(f"-py3-none-{platform}.whl" if bundle else "-py3-none-any.whl")
