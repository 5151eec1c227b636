"""Reading model files within bounds, before any parser sees them.

A model file must be a regular file (a FIFO could block forever, a device never end) of at most
``MAX_MODEL_BYTES`` bytes (after decompression, for SBML named ``.gz``, ``.bz2`` or ``.zip``);
its XML may nest elements at most ``MAX_XML_DEPTH`` deep (deeper nesting can exhaust the stack
inside libsbml), and inlining its function definitions may produce at most
``MAX_EXPANDED_NODES`` nodes of mathematics (calls that call others twice grow exponentially).
Each refusal is a ``kavrel.UnsupportedModelError`` that names the limit.
"""

from __future__ import annotations

import bz2
import io
import os
import stat
import xml.parsers.expat
import zipfile
import zlib
from pathlib import Path
from typing import Final

from ._errors import UnsupportedModelError

__all__ = [
    "MAX_EXPANDED_NODES",
    "MAX_MODEL_BYTES",
    "MAX_XML_DEPTH",
    "check_xml_depth",
    "read",
    "too_large",
]

MAX_MODEL_BYTES: Final = 100_000_000
MAX_XML_DEPTH: Final = 2000
MAX_EXPANDED_NODES: Final = 1_000_000

_KINDS: Final = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)
_CHUNK: Final = 1 << 20


def too_large(what: str) -> UnsupportedModelError:
    """The refusal of a model larger than ``MAX_MODEL_BYTES``."""
    return UnsupportedModelError(
        f"{what} is larger than {MAX_MODEL_BYTES:,} bytes, the most kavrel reads as one model "
        "(kavrel._reading.MAX_MODEL_BYTES)"
    )


def read(path: Path, what: str, *, compressed: bool = False) -> bytes:
    """The bytes of the model file ``path`` (named ``what`` in messages), decompressed when
    ``compressed`` and the name ends in ``.gz``, ``.bz2`` or ``.zip``.

    Raises ``FileNotFoundError``, ``IsADirectoryError`` or another ``OSError`` as opening it
    does, and ``UnsupportedModelError`` for a file that is not a regular one or is too large.
    """
    # Non-blocking, so that opening a FIFO does not wait for a writer.
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(descriptor, "rb", buffering=0) as stream:
        mode = os.fstat(descriptor).st_mode
        for test, kind in _KINDS:
            if test(mode):
                if kind == "a directory":
                    raise IsADirectoryError(21, "is a directory, not a model file", str(path))
                raise UnsupportedModelError(
                    f"{what} is {kind}, not a regular file: kavrel reads models only from files"
                )
        if not stat.S_ISREG(mode):
            raise UnsupportedModelError(f"{what} is not a regular file")
        if os.fstat(descriptor).st_size > MAX_MODEL_BYTES:
            raise too_large(what)
        data = _bounded(stream, what)
    if compressed:
        suffix = path.suffix.lower()
        if suffix in (".gz", ".bz2"):
            return _decompressed(data, suffix, what)
        if suffix == ".zip":
            return _unzipped(path, data, what)
    return data


def _bounded(stream: io.RawIOBase, what: str) -> bytes:
    chunks: list[bytes] = []
    total = 0
    while True:
        chunk = stream.read(_CHUNK)
        if not chunk:
            return b"".join(chunks)
        total += len(chunk)
        if total > MAX_MODEL_BYTES:
            raise too_large(what)
        chunks.append(chunk)


def _decompressed(data: bytes, suffix: str, what: str) -> bytes:
    try:
        if suffix == ".gz":  # gzip's header and trailer around deflate
            out = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data, MAX_MODEL_BYTES + 1)
        else:
            out = bz2.BZ2Decompressor().decompress(data, MAX_MODEL_BYTES + 1)
    except (OSError, ValueError, zlib.error) as error:
        raise UnsupportedModelError(f"{what} cannot be decompressed: {error}") from None
    if len(out) > MAX_MODEL_BYTES:
        raise too_large(f"{what}, decompressed,")
    return out


def _unzipped(path: Path, data: bytes, what: str) -> bytes:
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            names = [info for info in archive.infolist() if not info.is_dir()]
            if not names:
                raise UnsupportedModelError(f"{what} is a zip archive with no file in it")
            with archive.open(names[0]) as member:
                out = member.read(MAX_MODEL_BYTES + 1)
    except (zipfile.BadZipFile, OSError, ValueError, NotImplementedError) as error:
        raise UnsupportedModelError(f"{what} cannot be unzipped: {error}") from None
    if len(out) > MAX_MODEL_BYTES:
        raise too_large(f"{what}, unzipped,")
    return out


class _TooDeepError(Exception):
    def __init__(self, line: int) -> None:
        super().__init__(line)
        self.line = line


def check_xml_depth(data: bytes, what: str) -> None:
    """Refuses XML whose elements nest more than ``MAX_XML_DEPTH`` deep, or whose entities
    expand too much, with an ``UnsupportedModelError``; leaves any other fault of the XML to the
    parser that reads it next (for its own messages).

    Read with the standard library's expat, which fetches no external entity and bounds the
    expansion of internal ones.
    """
    parser = xml.parsers.expat.ParserCreate()
    depth = 0

    def start(name: str, attributes: object) -> None:
        nonlocal depth
        depth += 1
        if depth > MAX_XML_DEPTH:
            raise _TooDeepError(parser.CurrentLineNumber)

    def end(name: str) -> None:
        nonlocal depth
        depth -= 1

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    try:
        parser.Parse(data, True)
    except _TooDeepError as deep:
        raise UnsupportedModelError(
            f"{what}: its mathematics is nested too deeply: XML elements nest more than "
            f"{MAX_XML_DEPTH} deep at line {deep.line}, the most kavrel reads "
            "(kavrel._reading.MAX_XML_DEPTH)"
        ) from None
    except xml.parsers.expat.ExpatError as error:
        if error.code == xml.parsers.expat.errors.codes.get(
            "limit on input amplification factor (from DTD and entities) breached"
        ):
            raise UnsupportedModelError(
                f"{what}: its XML entities expand too much (line {error.lineno})"
            ) from None
        # Malformed XML: the SBML reader reports it with its own words.
