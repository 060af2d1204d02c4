"""tavrik.dask.read_text and read_csv against Dask's and pandas' own readers, on a local cluster:
globs and lists of files, blocksize or npartitions, compressed files, headers."""

import bz2
import codecs
import gzip
import io
import lzma
import random
import warnings

import dask.bag as db
from dask.utils import parse_bytes
import pandas
import pytest
import zstandard
from conftest import random_records

import tavrik
import tavrik.dask


@pytest.fixture(scope="module")
def text_files(tmp_path_factory):
    """Five files of random text lines (one empty, one without a final newline, one with
    non-ASCII text) in one folder, and their contents by path."""
    root = tmp_path_factory.mktemp("text")
    rng = random.Random(3)
    contents = {}
    for i in range(5):
        data = random_records(rng, rng.randrange(1, 3000), b"\n", max_len=70)
        data = data.replace(b";", "é".encode()).replace(b",", b"\r")
        contents[str(root / f"part-{i}.txt")] = b"" if i == 2 else data
    contents[str(root / "part-4.txt")] = contents[str(root / "part-4.txt")].rstrip(b"\n") + b"end"
    for path, data in contents.items():
        with open(path, "wb") as out:
            out.write(data)
    return root, contents


def lines_of(data: bytes):
    return [line.decode() for line in io.BytesIO(data)]


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"blocksize": 4096}, {"blocksize": "10kB"}, {"files_per_partition": 2}],
    ids=["a file per partition", "blocksize", "blocksize text", "files per partition"],
)
def test_read_text_gives_dask_read_texts_lines(client, text_files, kwargs):
    root, contents = text_files
    pattern = str(root / "part-*.txt")
    # Universal newlines by default: the stray b"\r" end lines too, as "\n".
    ours = tavrik.dask.read_text(pattern, **kwargs)
    theirs = db.read_text(pattern, **kwargs)
    assert client.compute(ours, sync=True) == client.compute(theirs, sync=True)
    if "blocksize" in kwargs:  # Dask's count of blocks: size // blocksize per file
        size = parse_bytes(kwargs["blocksize"])
        assert ours.npartitions == sum(max(1, len(d) // size) for d in contents.values())
    # linedelimiter="\n" keeps the bytes exactly.
    exact = tavrik.dask.read_text(pattern, linedelimiter="\n", **kwargs)
    assert client.compute(exact, sync=True) == [l for d in contents.values() for l in lines_of(d)]


NEWLINE_CASES = {
    "crlf": b"a\r\nb\r\nc",
    "lone cr": b"a\rb\rc\r",
    "mixed": b"x\ny\r\nz\rw\n" * 3,
    "no final newline": b"one\ntwo",
    "byte order mark": codecs.BOM_UTF8 + "é\nb\r\n".encode() * 3,
    # Line breaks of str.splitlines that text mode does not know, without "\r".
    "other line breaks": "a\x0bb\x0cc\x1cd\x1de\x1ef\x85g\u2028h\u2029i\nj\n".encode() * 2,
}


@pytest.mark.parametrize("name", sorted(NEWLINE_CASES))
@pytest.mark.parametrize(
    "kwargs",
    [{}, {"blocksize": 3}, {"linedelimiter": "\n"}, {"linedelimiter": ""},
     {"linedelimiter": "\r\n"}, {"linedelimiter": "\r"}, {"encoding": "utf-8-sig"},
     {"encoding": "utf-8-sig", "blocksize": 4}, {"linedelimiter": "b\r"}],
)  # fmt: skip
def test_read_text_means_what_dask_means(tmp_path, name, kwargs):
    path = tmp_path / "lines.txt"
    path.write_bytes(NEWLINE_CASES[name])
    ours = tavrik.dask.read_text(str(path), **kwargs)
    theirs = db.read_text(str(path), **kwargs)
    assert ours.compute(scheduler="sync") == theirs.compute(scheduler="sync")


def test_read_text_of_utf16_reads_whole_files_and_can_return_delayed(tmp_path):
    path = tmp_path / "wide.txt"
    path.write_bytes("é\nb\r\nc".encode("utf-16") * 1)
    expected = db.read_text(str(path), encoding="utf-16").compute(scheduler="sync")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bag = tavrik.dask.read_text(str(path), blocksize=4, encoding="utf-16")
    assert any("cannot be cut at byte offsets" in str(w.message) for w in caught)
    assert bag.npartitions == 1 and bag.compute(scheduler="sync") == expected == ["é\n", "b\n", "c"]
    parts = tavrik.dask.read_text(str(path), encoding="utf-16", collection=False)
    assert [part.compute(scheduler="sync") for part in parts] == [expected]


def test_npartitions_per_file_bytes_and_paths(client, text_files):
    root, contents = text_files
    paths = sorted(contents)
    bag = tavrik.dask.read_text(paths[::-1], npartitions=3, encoding=None, include_path=True)
    # Each file gets up to 3 partitions; the empty one gets one, empty.
    assert bag.npartitions == sum(len(tavrik.plan(p, 3)) or 1 for p in paths)
    got = client.compute(bag, sync=True)
    assert got == [
        (line, path) for path in paths[::-1] for line in io.BytesIO(contents[path]).readlines()
    ]


def zip_compress(data: bytes) -> bytes:
    import zipfile

    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        archive.writestr("data.txt", data)
    return out.getvalue()


COMPRESSORS = {
    ".zip": zip_compress,
    ".gz": gzip.compress,
    ".bz2": bz2.compress,
    ".xz": lzma.compress,
    ".zst": zstandard.ZstdCompressor().compress,
}


def test_compressed_files_are_cut_by_their_decompressed_size(client, tmp_path):
    data = b"".join(b"line %d\n" % i for i in range(5000))
    for ending, compress in COMPRESSORS.items():
        (tmp_path / f"data{ending}").write_bytes(compress(data))
    (tmp_path / "plain.txt").write_bytes(data)
    # A gzip file whose name says nothing is known by its first bytes.
    (tmp_path / "gzip.log").write_bytes(gzip.compress(data))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bag = tavrik.dask.read_text(str(tmp_path / "*"), blocksize=1000)
    assert len([w for w in caught if "cannot be cut" in str(w.message)]) == 1  # the .zip at least
    cuts = len(tavrik.plan(tmp_path / "plain.txt", len(data) // 1000))
    # The plain file, the .gz and the .log are cut alike; the rest at least whole.
    assert bag.npartitions >= 3 * cuts + len(COMPRESSORS) - 1
    assert client.compute(bag, sync=True) == lines_of(data) * (len(COMPRESSORS) + 2)
    # compression=None reads the bytes as they are.
    raw = tavrik.dask.read_blocks(tmp_path / "data.gz", compression=None)
    assert client.compute(raw, sync=True) == [(tmp_path / "data.gz").read_bytes()]


def test_header_starts_every_partition(client, tmp_path):
    for name, rows in (("a.csv", 300), ("b.csv", 120)):
        body = "".join(f"{i},{name},{i * 0.5}\n" for i in range(rows))
        (tmp_path / name).write_text("n,file,half\n" + body)
    bag = tavrik.dask.read_text(str(tmp_path / "*.csv"), blocksize=700, header=True)
    partitions = client.compute(bag.map_partitions(lambda lines: [list(lines)]), sync=True)
    assert len(partitions) > 4
    assert all(part[0] == "n,file,half\n" for part in partitions)
    records = [line for part in partitions for line in part[1:]]
    assert len(records) == len(set(records)) == 420


def test_read_csv_equals_pandas(client, tmp_path):
    rng = random.Random(9)
    frames = []
    for i in range(3):
        frame = pandas.DataFrame(
            {
                "id": range(i * 10_000, i * 10_000 + 4000),
                "name": [rng.choice(["ab", "c d", "é"]) for _ in range(4000)],
                "value": [rng.random() for _ in range(4000)],
            }
        )
        frame.to_csv(tmp_path / f"t{i}.csv", index=False)
        frames.append(frame)
    frame = tavrik.dask.read_csv(str(tmp_path / "t*.csv"), blocksize=20_000)
    assert frame.npartitions > 6
    assert list(frame.columns) == ["id", "name", "value"]
    got = client.compute(frame, sync=True).reset_index(drop=True)
    expected = pandas.concat(
        [pandas.read_csv(tmp_path / f"t{i}.csv") for i in range(3)], ignore_index=True
    )
    pandas.testing.assert_frame_equal(got, expected)
    # Dask asks for only the columns a computation needs.
    projected = frame[["value", "id"]]
    got = client.compute(projected, sync=True).reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, expected[["value", "id"]])
    # Per-partition pandas options, such as columns and types.
    picked = tavrik.dask.read_csv(str(tmp_path / "t0.csv"), blocksize=9000, usecols=["id"], dtype="float64")
    assert client.compute(picked.id.sum(), sync=True) == float(sum(range(4000)))


@pytest.mark.parametrize(
    "kwargs,error,text",
    [
        ({"blocksize": 10, "npartitions": 2}, ValueError, "not both"),
        ({"blocksize": 10, "files_per_partition": 2}, ValueError, "files_per_partition"),
        ({"delimiter": b";", "linedelimiter": ";"}, TypeError, "not both"),
        ({"delimiter": b""}, ValueError, "delimiter must not be empty"),
    ],
)
def test_read_text_arguments(text_files, kwargs, error, text):
    root, _ = text_files
    with pytest.raises(error, match=text):
        tavrik.dask.read_text(str(root / "*.txt"), **kwargs)


def test_nothing_to_read_is_an_error(tmp_path):
    # Dask raises ValueError; FileNotFoundError says more. Both catch it.
    for kind in (FileNotFoundError, ValueError):
        with pytest.raises(kind, match="no file matches"):
            tavrik.dask.read_text(str(tmp_path / "*.none"))
    with pytest.raises(ValueError, match="no file matches"):
        tavrik.dask.read_csv(str(tmp_path / "*.csv"), skiprows=3)


@pytest.fixture(scope="module")
def notes_csv(tmp_path_factory):
    """About 700 KB of CSV whose quoted fields hold newlines (\\n and \\r\\n), commas, doubled
    quotes, and quotes inside unquoted fields."""
    rng = random.Random(14)
    words = ["alpha", "beta", "gamma", 'say "hi"', "a,b", "x\r\ny", "", '5"3', "line\nbreak"]
    rows = 7700
    notes = [
        "\n".join(" ".join(rng.choices(words, k=rng.randrange(1, 8))) for _ in range(rng.randrange(1, 5)))
        for _ in range(rows)
    ]
    frame = pandas.DataFrame(
        {
            "id": range(rows),
            "note": notes,
            "value": [rng.random() for _ in range(rows)],
            "tag": rng.choices(["p", "q, r", "s\nt", '7"'], k=rows),
        }
    )
    path = tmp_path_factory.mktemp("notes") / "notes.csv"
    frame.to_csv(path, index=False)
    assert 650_000 < path.stat().st_size < 750_000
    return path


@pytest.mark.parametrize("blocksize", [50_000, 200_000])
def test_read_csv_of_multiline_quoted_fields_equals_pandas(client, notes_csv, blocksize):
    import dask.dataframe as dd

    expected = pandas.read_csv(notes_csv)
    frame = tavrik.dask.read_csv(str(notes_csv), blocksize=blocksize)
    assert frame.npartitions >= 700_000 // blocksize
    got = client.compute(frame, sync=True).reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, expected)
    assert client.compute(frame[["tag", "id"]], sync=True).reset_index(drop=True).equals(
        expected[["tag", "id"]]
    )
    # Cuts at the first newline after each target, Dask's own and ours without quote awareness,
    # land inside quoted fields of this file.
    # (The type sample of the first partition may already fail; which partition fails first,
    # with "EOF inside string" or a wrong field count, depends on the cluster's timing.)
    for cut_at_newlines in (
        lambda: dd.read_csv(notes_csv, blocksize=blocksize),
        lambda: tavrik.dask.read_csv(str(notes_csv), blocksize=blocksize, quoted_newlines=False),
    ):
        with pytest.raises(pandas.errors.ParserError, match="Error tokenizing data"):
            client.compute(cut_at_newlines(), sync=True)


def test_csv_records_and_text_with_quote(client, notes_csv, tmp_path):
    import csv

    data = notes_csv.read_bytes()
    with open(notes_csv, newline="") as f:
        rows = list(csv.reader(f))
    records = tavrik.dask.read_records(str(notes_csv), npartitions=9, quote=b'"')
    got = client.compute(records, sync=True)
    assert [next(csv.reader([r.decode()])) if r else [] for r in got] == rows
    kept = tavrik.dask.read_records(str(notes_csv), blocksize=30_000, quote=b'"', keep_delimiter=True)
    assert b"".join(client.compute(kept, sync=True)) == data
    # Every partition starts with the header record, then whole records.
    text = tavrik.dask.read_text(str(notes_csv), blocksize=40_000, quote=b'"', header=True)
    parts = client.compute(text.map_partitions(lambda lines: [list(lines)]), sync=True)
    assert len(parts) > 10 and all(part[0] == "id,note,value,tag\n" for part in parts)
    assert "".join("".join(part[1:]) for part in parts) == data.decode().split("\n", 1)[1]


def test_read_csv_cuts_what_quotes_cannot_follow_at_line_ends(tmp_path):
    path = tmp_path / "open.csv"
    path.write_bytes(b"a,b\n" + b"1,2\n" * 1000 + b'3,"never closed\n4,5\n')
    # Planned by the workers' block summaries: the error comes with the computation.
    with pytest.raises(tavrik.UnterminatedQuoteError, match="offset 4006 never closes"):
        tavrik.dask.read_csv(str(path), blocksize=1000).compute(scheduler="sync")
    # Options under which a quote may open where the cuts cannot follow it: cut at line ends.
    for options in ({"skipinitialspace": True}, {"sep": r"\s+"}):
        with pytest.warns(UserWarning, match="cuts at line ends"):
            tavrik.dask.read_csv(str(path), blocksize=1000, **options)
    # Quotes that are ordinary characters need no quote-aware cuts.
    import csv

    frame = tavrik.dask.read_csv(str(path), blocksize=1000, quoting=csv.QUOTE_NONE)
    assert frame.npartitions == len(tavrik.plan(path, path.stat().st_size // 1000))


def test_read_csv_checks_types_as_dask_does(client, tmp_path):
    # The first rows are integers; a later partition has a missing value, hence floats.
    rows = "".join(f"{i},{i * 2}\n" for i in range(3000)) + "3000,\n" + "3001,7\n" * 10
    path = tmp_path / "later.csv"
    path.write_bytes(("\ufeffa,b\n" + rows).encode())
    with pytest.raises(ValueError, match="Mismatched dtypes(.|\n)*assume_missing=True"):
        client.compute(tavrik.dask.read_csv(str(path), blocksize=5000, encoding="utf-8-sig"), sync=True)
    expected = pandas.read_csv(path, encoding="utf-8-sig")
    for fix in ({"assume_missing": True}, {"dtype": {"b": "float64"}}):
        frame = tavrik.dask.read_csv(str(path), blocksize=5000, encoding="utf-8-sig", **fix)
        got = client.compute(frame, sync=True).reset_index(drop=True)
        pandas.testing.assert_frame_equal(got, expected.astype({"a": got.a.dtype}))
    # A column of each row's file, categorical over all the files.
    (tmp_path / "other.csv").write_text("a,b\n1,2\n")
    frame = tavrik.dask.read_csv([str(path), str(tmp_path / "other.csv")], blocksize=5000,
                                 encoding="utf-8-sig", assume_missing=True, include_path_column=True)  # fmt: skip
    got = client.compute(frame, sync=True)
    assert list(got.columns) == ["a", "b", "path"] and got.path.dtype == "category"
    assert got.path.value_counts().to_dict() == {str(path): 3011, str(tmp_path / "other.csv"): 1}
