#!/usr/bin/env python3
"""Builds the wheel of the tavrik package with the shared library inside, for any Python 3.9+.

    python3 python/build_wheel.py build/release/libtavrik.so          # -> dist/tavrik-*.whl
    python3 -m venv .venv && .venv/bin/pip install dist/tavrik-*.whl

The wheel is written from the package sources and the given library alone, in a temporary
folder, so nothing left over from an earlier build can go in; it needs nothing but the standard
library (no setuptools, no wheel package, no network). It is tagged py3-none-<platform>: pure
Python over ctypes, so any Python 3 of this platform can install it, and the native library
makes it this platform's.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import os
import re
import shutil
import sysconfig
import tempfile
import zipfile
from pathlib import Path
from typing import List, Tuple

HERE = Path(__file__).resolve().parent
PACKAGE = HERE / "tavrik"

# Optional dependencies, as pyproject.toml names them.
EXTRAS = {
    "dask": ["dask[bag]>=2022.12", "distributed>=2022.12"],
    "url": ["fsspec>=2022.11", "aiohttp", "requests"],
    "csv": ["dask[dataframe]>=2022.12", "pandas"],
}


def version() -> str:
    text = (PACKAGE / "__init__.py").read_text()
    match = re.search(r'^__version__ = "([^"]+)"', text, re.M)
    if match is None:
        raise SystemExit("build_wheel: no __version__ in tavrik/__init__.py")
    return match.group(1)


def platform_tag() -> str:
    return re.sub(r"[^A-Za-z0-9_]", "_", sysconfig.get_platform())


def package_files() -> List[Tuple[Path, str]]:
    """(source, name in the wheel) of every file of the package, sources only."""
    found = []
    for path in sorted(PACKAGE.rglob("*")):
        if path.is_file() and (path.suffix == ".py" or path.name == "py.typed"):
            found.append((path, path.relative_to(HERE).as_posix()))
    return found


def metadata(name: str, ver: str) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {name}",
        f"Version: {ver}",
        "Summary: Cut large files into record-aligned pieces: a ctypes binding of libtavrik, "
        "with Dask bags and data frames",
        "Requires-Python: >=3.9",
        "Classifier: Programming Language :: Python :: 3",
        "Classifier: Operating System :: POSIX :: Linux",
    ]
    for extra, requirements in EXTRAS.items():
        lines.append(f"Provides-Extra: {extra}")
        lines.extend(f'Requires-Dist: {req}; extra == "{extra}"' for req in requirements)
    return "\n".join(lines) + "\n"


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def build(library: Path, out_dir: Path) -> Path:
    ver = version()
    tag = f"py3-none-{platform_tag()}"
    dist_info = f"tavrik-{ver}.dist-info"
    entries = [(name, source.read_bytes()) for source, name in package_files()]
    # The file itself, not a symlink to it: the loader looks for tavrik/libtavrik.so.
    entries.append(("tavrik/libtavrik.so", Path(os.path.realpath(library)).read_bytes()))
    entries.append((f"{dist_info}/METADATA", metadata("tavrik", ver).encode()))
    wheel_info = (
        f"Wheel-Version: 1.0\nGenerator: tavrik build_wheel.py\nRoot-Is-Purelib: false\nTag: {tag}\n"
    )
    entries.append((f"{dist_info}/WHEEL", wheel_info.encode()))
    entries.append((f"{dist_info}/top_level.txt", b"tavrik\n"))
    record = [_record_line(name, data) for name, data in entries] + [f"{dist_info}/RECORD,,"]
    entries.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))

    name = f"tavrik-{ver}-{tag}.whl"
    out_dir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="tavrik-wheel-") as work:
        built = Path(work) / name
        with zipfile.ZipFile(built, "w", zipfile.ZIP_DEFLATED) as wheel:
            for entry, data in entries:
                info = zipfile.ZipInfo(entry, date_time=(2020, 1, 1, 0, 0, 0))
                executable = entry.endswith(".so")
                info.external_attr = (0o755 if executable else 0o644) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(info, data)
        target = out_dir / name
        shutil.move(str(built), target)
    return target


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("library", type=Path, help="libtavrik.so to ship (build/release/...)")
    parser.add_argument("--out", type=Path, default=Path("dist"), help="folder of the wheel (dist)")
    args = parser.parse_args()
    if not args.library.is_file():
        raise SystemExit(f"build_wheel: {args.library} is not a file; build the library first")
    print(build(args.library, args.out))


if __name__ == "__main__":
    main()
