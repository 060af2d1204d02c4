"""Installing the package: the wheel that python/build_wheel.py writes, into a virtual
environment of another interpreter, as the README shows; and pip's own build of python/ into
one that sees Debian's packages. Offline: no package index is reachable or needed."""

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


def second_interpreter():
    """A python3 on PATH other than this one (here pyenv's, beside Debian's), or None."""
    found = shutil.which("python3", path=ENV.get("PATH"))
    if found is None:
        return None
    done = subprocess.run(
        [found, "-c", "import sys; print(sys.base_prefix)"], capture_output=True, text=True, env=ENV
    )
    if done.returncode != 0 or done.stdout.strip() == sys.base_prefix:
        return None
    return found


README_EXAMPLE = (
    "import tavrik\n"
    "with tavrik.open(SAMPLE) as f:\n"
    "    views = f.partitions(4)\n"
    "    print(len(views), sum(len(v) for v in views) == f.size)\n"
    "print(tavrik.plan(SAMPLE, 4) == [v for v in tavrik.plan(SAMPLE, 4, quote=b'\"')])\n"
    "print(tavrik.get_library().origin)\n"
    "try:\n"
    "    import tavrik.dask\n"
    "except ImportError as err:\n"
    "    print(str(err).split(':')[0])\n"
)


def test_the_wheel_installs_into_a_venv_of_another_python(tmp_path):
    python = second_interpreter()
    if python is None:
        pytest.skip("no second python3 on PATH")
    dist = tmp_path / "dist"
    built = run([sys.executable, str(REPO / "python" / "build_wheel.py"), tavrik.get_library().path,
                 "--out", str(dist)], tmp_path).strip()  # fmt: skip
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert Path(built).name == f"tavrik-{tavrik.__version__}-py3-none-{platform}.whl"
    run([python, "-m", "venv", ".venv"], tmp_path)
    run([".venv/bin/pip", "install", "--no-index", built], tmp_path)
    code = README_EXAMPLE.replace("SAMPLE", repr(str(REPO / "data" / "sample.csv")))
    out = run([str(tmp_path / ".venv" / "bin" / "python"), "-c", code], "/").splitlines()
    assert out[:3] == ["4 True", "True", "copy next to the package"]
    if len(out) > 3:  # that interpreter has no dask: the import says what to install
        assert out[3] == "tavrik.dask needs dask and distributed (read_csv also pandas)"
