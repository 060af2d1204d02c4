"""URLs: telling them from paths, and reaching their data through fsspec by range reads.

fsspec (and aiohttp for HTTP) is imported only here, and only when a URL is actually used, so
local files need neither.
"""

from __future__ import annotations

import re
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

from ._errors import FileChangedError, TavrikError

__all__ = ["is_url", "local_path", "filesystem", "RemoteIdentity", "range_reader", "read_remote"]

StorageOptions = Optional[Dict[str, Any]]

_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.\-]*)://")
# URLs that name a file on this machine: handled as paths, with descriptors and identity checks.
_LOCAL_SCHEMES = ("file", "local")

# fsspec's info() fields that change when an object is rewritten, by file system: HTTP's ETag
# and checksums, S3's ETag and LastModified, GCS's generation, modification and creation times.
_STAMP_KEYS = (
    "ETag", "etag", "Content-MD5", "Digest", "mtime", "LastModified", "last_modified",
    "updated", "generation", "md5Hash", "created",
)  # fmt: skip


def _scheme(path: object) -> Optional[str]:
    if not isinstance(path, str):
        return None  # bytes and os.PathLike are always local paths
    match = _SCHEME.match(path)
    return match.group(1).lower() if match else None


def is_url(path: object) -> bool:
    """True for a ``str`` of the form ``scheme://...`` that is not a local ``file://`` URL."""
    scheme = _scheme(path)
    return scheme is not None and scheme not in _LOCAL_SCHEMES


def local_path(path: Any) -> Any:
    """The path named by a ``file://`` or ``local://`` URL; anything else unchanged."""
    scheme = _scheme(path)
    if scheme in _LOCAL_SCHEMES:
        from urllib.parse import unquote

        return unquote(path[len(scheme) + 3 :]) or "/"
    return path


def filesystem(url: str, storage_options: StorageOptions = None) -> Tuple[Any, str]:
    """The fsspec file system of ``url`` and the path within it."""
    try:
        import fsspec.core
    except ImportError as err:
        raise ImportError(
            f"reading {url!r} needs fsspec (Debian: python3-fsspec; python3-aiohttp for HTTP)"
        ) from err
    return fsspec.core.url_to_fs(url, **(storage_options or {}))


def glob_urls(url: str, storage_options: StorageOptions = None) -> List[str]:
    """The URLs a glob URL matches, sorted; a URL without wildcards as it is."""
    fs, path = filesystem(url, storage_options)
    if not any(ch in path for ch in "*?["):
        return [url]
    return sorted(fs.unstrip_protocol(found) for found in fs.glob(path))


class RemoteIdentity(NamedTuple):
    """What a remote object looked like at planning: its size and whatever the store reports
    that changes when the object is rewritten (ETag, modification time, generation...)."""

    size: int
    stamps: Tuple[Tuple[str, str], ...]

    @classmethod
    def of(cls, info: Dict[str, Any]) -> "RemoteIdentity":
        size = info.get("size")
        if size is None:
            raise TavrikError(f"the size of {info.get('name')!r} is unknown, so it cannot be cut")
        stamps = tuple((key, str(info[key])) for key in _STAMP_KEYS if info.get(key) is not None)
        return cls(int(size), stamps)

    def differences(self, info: Dict[str, Any]) -> List[str]:
        """How the object fsspec's ``info`` describes differs from this one."""
        now = RemoteIdentity.of(info)
        found = [f"size {self.size} -> {now.size}"] if now.size != self.size else []
        current = dict(now.stamps)
        found.extend(
            f"{key} {old} -> {current.get(key)}"
            for key, old in self.stamps
            if current.get(key) != old
        )
        return found


def _changed(url: str, detail: str, during: bool = False) -> FileChangedError:
    when = "during" if during else "since"
    return FileChangedError(f"file changed {when} planning: {url} ({detail})", url)


def _unreachable(url: str, err: BaseException) -> Optional[OSError]:
    """What went wrong reaching ``url``, named: a host not found or a connection refused (an
    ``OSError`` of the cause's errno), an HTTP status; ``None`` if ``err`` says nothing more."""
    if isinstance(err, FileNotFoundError) and err.__cause__ is None and err.errno is None:
        return FileNotFoundError(2, f"not found (HTTP 404 or no such object): {url}", url)
    cause = err.__cause__ if isinstance(err, FileNotFoundError) and err.__cause__ else err
    status = getattr(cause, "status", None)
    if isinstance(status, int):
        words = getattr(cause, "message", "") or ""
        text = f"HTTP {status} {words}".rstrip() + f": {url}"
        return FileNotFoundError(2, text, url) if status == 404 else OSError(text)
    reason = getattr(cause, "os_error", None)  # aiohttp's failure to connect, and why
    if isinstance(reason, OSError):
        number = getattr(reason, "errno", None)
        kind = "host not found" if type(reason).__name__ == "gaierror" else "cannot connect"
        text = f"{kind}: {url} ({getattr(reason, 'strerror', None) or reason})"
        error = OSError(number, text) if isinstance(number, int) and number > 0 else OSError(text)
        return ConnectionError(*error.args) if kind == "cannot connect" else error
    return None


def _named(url: str, call: Callable[[], Any]) -> Any:
    """``call()``, with a failure to reach ``url`` raised as an error that names its cause
    (marked by a ``url`` attribute, so that planning passes it on as it is)."""
    try:
        return call()
    except TavrikError:
        raise
    except Exception as err:  # aiohttp's own errors are not all OSErrors
        named = _unreachable(url, err)
        if named is None:
            raise
        named.url = url  # type: ignore[attr-defined]
        raise named from err


def _info(fs: Any, path: str) -> Dict[str, Any]:
    """fsspec's ``info`` of the object; over HTTP without an ETag, with the server's
    Last-Modified too (fsspec leaves it out), so that a rewrite of the same size is seen."""
    info = fs.info(path)
    if _is_http(fs):
        if not any(info.get(key) for key in ("ETag", "etag")):
            modified = _http_header(fs, path, "Last-Modified")
            if modified:
                info = dict(info, LastModified=modified)
    return info


def _http_header(fs: Any, url: str, name: str) -> Optional[str]:
    """A header of the server's answer to a HEAD request, through the file system's session
    (its headers and authentication included)."""
    from fsspec.asyn import sync

    async def head() -> Optional[str]:
        session = await fs.set_session()
        async with session.head(url, allow_redirects=True, **fs.kwargs) as response:
            return response.headers.get(name) if response.status < 400 else None

    return sync(fs.loop, head)


def identify(fs: Any, path: str, url: str) -> RemoteIdentity:
    info = _named(url, lambda: _info(fs, path))
    if info.get("type", "file") != "file":
        raise IsADirectoryError(21, "not a file", url)
    return RemoteIdentity.of(info)


def check_unchanged(fs: Any, path: str, url: str, identity: RemoteIdentity, during: bool) -> None:
    # A host that cannot be reached says why (fsspec's info says only "not found").
    differences = identity.differences(_named(url, lambda: _info(fs, path)))
    if differences:
        raise _changed(url, ", ".join(differences), during)


# Range request size when the planner reads the whole object in order (quote-aware cuts): it
# asks for small pieces, and one request per piece would cost a round trip each.
READ_AHEAD = 8 << 20


def range_reader(
    fs: Any, path: str, size: int, sequential: bool = False
) -> Callable[[int, int], bytes]:
    """``read(offset, length)`` over one object by range requests, for ``plan_reader``.
    With ``sequential``, each request fetches at least ``READ_AHEAD`` bytes and later reads
    within them are served from memory."""

    def fetch(offset: int, length: int) -> bytes:
        end = min(offset + length, size)
        if offset >= end:
            return b""
        return _range(fs, path, offset, end, size)

    if not sequential:
        return fetch
    held = [0, b""]  # offset and bytes of the latest request

    def read(offset: int, length: int) -> bytes:
        start, data = held
        if not start <= offset <= min(offset + length, size) <= start + len(data):
            data = fetch(offset, max(length, READ_AHEAD))
            held[:] = [offset, data]
            start = offset
        return data[offset - start : offset - start + length]

    return read


def read_remote(
    url: str,
    start: int,
    end: int,
    identity: Optional[RemoteIdentity] = None,
    storage_options: StorageOptions = None,
) -> bytes:
    """Bytes ``[start, end)`` of a remote object with one range read, after checking that it
    is still the object described by ``identity``."""
    fs, path = filesystem(url, storage_options)
    if identity is not None:
        check_unchanged(fs, path, url, identity, during=False)
    if end <= start:
        return b""
    data = _range(fs, path, start, end, None if identity is None else identity.size, url)
    if len(data) < end - start and identity is not None:
        raise _changed(url, f"it ends at {start + len(data)}, inside [{start}, {end})")
    return data


def _range(
    fs: Any, path: str, start: int, end: int, size: Optional[int], url: Optional[str] = None
) -> bytes:
    """Bytes ``[start, end)`` of the object by one range request. Over HTTP a ranged answer
    must hold exactly the bytes asked for (see :func:`_check_answer`), and its
    ``Content-Range`` total must be ``size`` when that is known (a HEAD that reported another
    size would otherwise cut the object short); an answer of the whole object means the server
    ignores Range requests."""
    url = url or path
    if _is_http(fs):
        data, content_range = _named(url, lambda: _http_range(fs, path, start, end))
        total = _check_answer(url, start, end, content_range, len(data))
        if total is not None and size is not None and total != size:
            raise _changed(url, f"size {size} -> {total} (the server's Content-Range total)")
    else:
        data = _named(url, lambda: fs.cat_file(path, start=start, end=end))
    if len(data) > end - start:
        # A server that ignores Range sends the whole object from its first byte.
        raise TavrikError(_ignores_range(url, start, end, len(data)))
    return data


_CONTENT_RANGE = re.compile(r"^\s*bytes\s+(\d+)-(\d+)/(\d+|\*)\s*$", re.IGNORECASE)


def _check_answer(
    url: str, start: int, end: int, content_range: Optional[str], got: int
) -> Optional[int]:
    """The object's total size from a partial answer's ``Content-Range`` (``None`` for a
    whole-object answer, which has none, or a total of ``*``), after checking that the answer
    holds exactly bytes ``[start, end)``, or up to the object's end when ``end`` lies past it.
    Other bytes, fewer bytes, or a body of another length than the header says is an error
    naming the URL and both ranges: taken as it is, it would cut records in the wrong places or
    come back short."""
    if content_range is None:
        return None
    match = _CONTENT_RANGE.match(content_range)
    if match is None:
        raise TavrikError(
            f"the server answered a range request for {url} without a usable Content-Range: "
            f"asked for bytes [{start}, {end}), got {content_range!r}"
        )
    first, last, total_text = match.groups()
    total = int(total_text) if total_text.isdigit() else None
    given = (int(first), int(last) + 1)
    expected = (start, end if total is None else min(end, total))
    if given != expected or got != given[1] - given[0]:
        body = "" if got == given[1] - given[0] else f", with {got} bytes of body"
        raise TavrikError(
            f"the server answered a range request for {url} with other bytes: asked for "
            f"bytes [{start}, {end}), got bytes [{given[0]}, {given[1]}) "
            f"(Content-Range: {content_range.strip()}{body})"
        )
    return total


def _is_http(fs: Any) -> bool:
    protocols = fs.protocol if isinstance(fs.protocol, (tuple, list)) else (fs.protocol,)
    return "http" in protocols or "https" in protocols


def _http_range(fs: Any, url: str, start: int, end: int) -> Tuple[bytes, Optional[str]]:
    """One ranged GET through the file system's session: the body and, for a partial answer
    (206), its ``Content-Range`` ("" when it has none); ``None`` for a whole-object answer."""
    from fsspec.asyn import sync

    async def get() -> Tuple[bytes, Optional[str]]:
        session = await fs.set_session()
        options = dict(fs.kwargs)
        options["headers"] = dict(options.get("headers") or {}, Range=f"bytes={start}-{end - 1}")
        async with session.get(url, **options) as response:
            if response.status == 404:
                raise FileNotFoundError(url)
            response.raise_for_status()
            data = await response.read()
            if response.status != 206:
                return data, None
            return data, response.headers.get("Content-Range", "")

    return sync(fs.loop, get)


def _ignores_range(url: str, start: int, end: int, got: int) -> str:
    return (
        f"the server ignores Range requests: asked for bytes [{start}, {end}) of {url}, got "
        f"{got} bytes (the whole object); it cannot be read in ranges"
    )


def open_remote(url: str, storage_options: StorageOptions = None) -> Any:
    """A binary file object of the whole remote object (for decompressing it)."""
    fs, path = filesystem(url, storage_options)
    return fs.open(path, "rb")
