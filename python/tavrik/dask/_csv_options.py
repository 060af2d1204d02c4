"""read_csv's options, settled before any file is read: what it refuses as Dask does, the rule
its cuts follow (quote-aware where pandas' quoting allows, else line ends), and where a file's
rows begin (its header)."""

from __future__ import annotations

import codecs
import csv
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple, Union

from .._rule import Rule, records_from
from ._bags import _cut_at_bytes

__all__ = ["CsvOptions", "csv_options", "BLANK"]

BLANK = b" \t\r\n"  # a record of only these bytes is a blank line to pandas


class CsvOptions(NamedTuple):
    pandas_kwargs: Dict[str, Any]  # what every pandas.read_csv call gets
    rule: Rule  # where the files are cut
    # Why the cuts are at line ends although pandas reads quotes (a newline in a quoted field
    # would split its record), for a warning when a file is cut; None when they follow quotes.
    line_cuts: Optional[str]
    # Why each file is read whole (an encoding whose line ends are not ASCII bytes), or None.
    whole_files: Optional[str]
    path_column: Optional[str]
    path_converter: Optional[Callable[[str], Any]]


def refuse_unsupported(pandas_kwargs: Dict[str, Any]) -> None:
    """Dask's errors for the options its read_csv refuses, and ours for what is not built."""
    if "index" in pandas_kwargs or "index_col" in pandas_kwargs:
        raise ValueError(
            "Keywords 'index' and 'index_col' not supported. "
            "Use dd.read_csv(...).set_index('my-index') instead"
        )
    for key in ("iterator", "chunksize"):
        if key in pandas_kwargs:
            raise ValueError(f"{key} not supported for dd.read_csv")
    if pandas_kwargs.get("nrows", None):
        raise ValueError(
            "The 'nrows' keyword is not supported by `dd.read_csv`. To achieve the same "
            "behavior, it's recommended to use `dd.read_csv(...).head(n=nrows)`"
        )
    if isinstance(pandas_kwargs.get("header"), list):
        raise TypeError("List of header rows not supported for dd.read_csv")
    if pandas_kwargs.get("comment") is not None:
        raise ValueError(
            "read_csv does not support comment= yet: a comment may hide quotes and line ends "
            "from the cuts; strip comments first, or read with pandas"
        )
    if callable(pandas_kwargs.get("skiprows")):
        raise TypeError(
            "skiprows must be an int or a list of row numbers here; a callable is not supported"
        )


def _encoding(pandas_kwargs: Dict[str, Any]) -> str:
    encoding = pandas_kwargs.get("encoding") or "utf-8"
    if codecs.lookup(encoding).name == "utf-8-sig":
        return "utf-8"  # the byte order mark opens the file, not every character
    return encoding


def _one_byte(value: Any, encoding: str) -> Optional[bytes]:
    raw = value.encode(encoding) if isinstance(value, str) else None
    return raw if raw is not None and len(raw) == 1 else None


def _quote_rule(
    pandas_kwargs: Dict[str, Any], delimiter: bytes, threads: int
) -> Tuple[Rule, Optional[str]]:
    """The quote-aware rule pandas reads with these options, or line ends and the reason why
    quotes cannot be followed."""
    if pandas_kwargs.get("quoting", csv.QUOTE_MINIMAL) == csv.QUOTE_NONE:
        return Rule(delimiter), None  # quotes are ordinary characters: records are lines
    encoding = _encoding(pandas_kwargs)
    sep = next((pandas_kwargs[k] for k in ("sep", "delimiter") if pandas_kwargs.get(k) is not None), ",")
    reasons = [f"{key}=True" for key in ("skipinitialspace", "delim_whitespace") if pandas_kwargs.get(key)]
    found: List[Optional[bytes]] = []
    for name, value in (("quotechar", pandas_kwargs.get("quotechar") or '"'), ("sep", sep),
                        ("escapechar", pandas_kwargs.get("escapechar"))):  # fmt: skip
        raw = None if value is None else _one_byte(value, encoding)
        if value is not None and raw is None:
            reasons.append(f"{name}={value!r}")
        found.append(raw)
    if reasons:
        # A quote may open a field after spaces, or fields end at a pattern: the library's
        # quote-aware reading would disagree with pandas about where quotes open.
        return Rule(delimiter), ", ".join(reasons)
    doublequote = bool(pandas_kwargs.get("doublequote", True))
    return Rule(delimiter, found[0], found[1], found[2], doublequote, threads), None


def csv_options(
    pandas_kwargs: Dict[str, Any],
    lineterminator: Optional[str],
    quoted_newlines: bool,
    threads: int,
    include_path_column: Union[bool, str],
) -> CsvOptions:
    """The options of one read_csv call, after Dask's refusals."""
    refuse_unsupported(pandas_kwargs)
    kwargs = dict(pandas_kwargs)
    if lineterminator is None:
        lineterminator = kwargs.pop("lineterminator", None)
    # As Dask: a one-character terminator goes to pandas and cuts there; a longer one such as
    # "\r\n" (which pandas refuses) leaves pandas its own line ends and cuts after "\n".
    if lineterminator is not None and len(lineterminator) == 1:
        kwargs["lineterminator"] = lineterminator
    else:
        lineterminator = "\n"
    encoding = _encoding(kwargs)
    whole = None if _cut_at_bytes(encoding, b"\n") else encoding
    line_cuts = None
    if whole is not None:
        rule = Rule()
    elif lineterminator != "\n":
        rule = Rule(lineterminator.encode(encoding))
    elif quoted_newlines:
        rule, line_cuts = _quote_rule(kwargs, b"\n", threads)
    else:
        rule = Rule()
    path_column = "path" if include_path_column is True else include_path_column or None
    converters = kwargs.get("converters")
    converter = converters.get(path_column) if isinstance(converters, dict) and path_column else None
    return CsvOptions(kwargs, rule, line_cuts, whole, path_column, converter)


def _skipped_rows(skiprows: Any) -> Callable[[int], bool]:
    if skiprows is None:
        return lambda index: False
    if isinstance(skiprows, int):
        return lambda index: index < skiprows
    rows = set(skiprows)
    return rows.__contains__


def rows_begin(pandas_kwargs: Dict[str, Any]):
    """The planner's :data:`HeaderFinder` for these options: the file's rows begin at its header
    row (pandas' choice after ``skiprows``, blank lines and ``header=N``), or at its first data
    row without a header; later pieces start with that header unless ``names`` replace it."""
    skipped = _skipped_rows(pandas_kwargs.get("skiprows"))
    names = pandas_kwargs.get("names")
    header = pandas_kwargs.get("header", "infer" if names is None else None)
    skip_blank = pandas_kwargs.get("skip_blank_lines", True)
    later = header if isinstance(header, int) and not isinstance(header, bool) else 0
    prepend = header is not None and names is None

    def find(read, size: int, rule: Rule) -> Tuple[int, Optional[bytes]]:
        wanted = later
        for index, (start, record) in enumerate(records_from(read, size, rule)):
            if skipped(index) or (skip_blank and not record.strip(BLANK)):
                continue
            if wanted:
                wanted -= 1
                continue
            return start, record if prepend else None
        return size, None

    return find


def rows_needed(pandas_kwargs: Dict[str, Any]) -> int:
    """How many records a sample must hold to show one row of data, as Dask counts them: the
    rows skipped, the header and one row."""
    skiprows = pandas_kwargs.get("skiprows")
    if skiprows is None:
        last = 0
    elif isinstance(skiprows, int):
        last = skiprows
    else:
        last = max(skiprows, default=0)
    names = pandas_kwargs.get("names")
    header = pandas_kwargs.get("header", "infer" if names is None else None)
    return last + (1 if header is None else 2)
