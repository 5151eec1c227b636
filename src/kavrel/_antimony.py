"""Reading Antimony: ``read_antimony``, through the Antimony package to SBML and ``read_sbml``."""

from __future__ import annotations

import contextlib
import os
import tempfile
import threading
from pathlib import Path

from . import _reading
from ._errors import ModelError, UnsupportedModelError
from ._extras import import_extra
from ._model import Model
from ._sbml_document import Source, _is_path, _looks_like_sbml, _read_document
from ._sbml_read import _check_units, _model_of

__all__ = ["read_antimony"]

_ANTIMONY_LOCK = threading.Lock()  # libAntimony keeps its modules in global state


def _looks_like_antimony(text: str) -> bool:
    # A statement needs one of these; a file name (that is not a file) rarely has any.
    return any(mark in text for mark in ("\n", ";", "="))


def _antimony_imports(text: str) -> list[tuple[int, int, str | None]]:
    """Where ``text`` imports files: (start, end, file name) of each ``import`` word outside
    comments and strings, with the span and name of the string that follows it, or the word's
    span and ``None`` when no plain string does (Antimony's lexer: ``"..."`` strings, ``//`` and
    ``#`` comments to the end of the line, ``/* */`` comments). Where the two might read text
    differently this finds more, never fewer."""
    found: list[tuple[int, int, str | None]] = []
    index, length = 0, len(text)
    while index < length:
        char = text[index]
        if char == '"':
            # A string ends at its quote, or (to be safe) at the end of the line.
            close = index + 1
            while close < length and text[close] not in '"\n':
                close += 2 if text[close] == "\\" else 1
            index = close + 1
        elif text.startswith(("//", "#"), index):
            newline = text.find("\n", index)
            index = length if newline < 0 else newline + 1
        elif text.startswith("/*", index) and (close := text.find("*/", index + 2)) >= 0:
            index = close + 2
        elif (
            text.startswith("import", index)
            and not (index > 0 and (text[index - 1].isalnum() or text[index - 1] == "_"))
            and not (index + 6 < length and (text[index + 6].isalnum() or text[index + 6] == "_"))
        ):
            after = index + 6
            while after < length and text[after] in " \t\r\n":
                after += 1
            close = text.find('"', after + 1) if after < length and text[after] == '"' else -1
            name = text[after + 1 : close] if close >= 0 else None
            if name is None or "\\" in name or "\n" in name:
                found.append((index, index + 6, None))
                index += 6
            else:
                found.append((after, close + 1, name))
                index = close + 1
        else:
            index += 1
    return found


def _imported_copies(text: str, folder: Path, what: str, directory: Path) -> str:
    """``text`` with each import pointing at a checked copy in ``directory``: a regular file
    below ``folder`` (symbolic links resolved), bounded as a model is, whose own imports are
    checked and copied the same way."""
    base = os.path.realpath(folder)
    copies: dict[str, str] = {}

    def rewritten(source: str, here: str, where: str, depth: int) -> str:
        pieces: list[str] = []
        last = 0
        for start, end, name in _antimony_imports(source):
            if name is None:
                raise UnsupportedModelError(
                    f"{where}: an import that is not followed by a plain file name in double quotes"
                )
            pieces += [source[last:start], f'"{copy(name, here, where, depth)}"']
            last = end
        return "".join([*pieces, source[last:]])

    def copy(name: str, here: str, where: str, depth: int) -> str:
        resolved = os.path.realpath(os.path.join(here, name))
        if os.path.commonpath([base, resolved]) != base:
            raise UnsupportedModelError(
                f"{where} imports {name!r}, which is not below the model's folder {str(folder)!r}:"
                " kavrel reads imports only from there"
            )
        if resolved in copies:
            return copies[resolved]
        if depth > 20:
            raise UnsupportedModelError(f"{where}: imports nest more than 20 deep")
        imported = f"Antimony import {name!r} of {where}"
        try:
            data = _reading.read(Path(resolved), imported)
        except OSError as error:
            raise ModelError(f"{imported} cannot be read: {error.strerror or error}") from None
        target = str(directory / f"{len(copies)}{Path(resolved).suffix}")
        copies[resolved] = target
        try:
            content = data.decode("utf-8")
        except UnicodeDecodeError:
            raise ModelError(f"{imported} is not UTF-8 text") from None
        if _looks_like_sbml(content):
            _reading.check_xml_depth(data, imported)
            if "externalModelDefinition" in content:
                raise UnsupportedModelError(
                    f"{imported} is SBML that refers to other files (externalModelDefinition)"
                )
        else:
            content = rewritten(content, os.path.dirname(resolved), imported, depth + 1)
        with open(target, "x", encoding="utf-8") as stream:
            stream.write(content)
        return target

    return rewritten(text, str(folder), what, 0)


def read_antimony(source: Source, *, allow_imports: bool = False, units: str = "auto") -> Model:
    """Read an Antimony model into a ``kavrel.Model``.

    Parameters
    ----------
    source : str or os.PathLike
        A path, or the Antimony text itself.
    allow_imports : bool, default False
        Whether an ``import`` of another file is read: then only regular files below the
        model's own folder (the current directory for text), whose imports follow the same
        rule.
    units : {"auto", "convert", "as-written"}, default "auto"
        As ``read_sbml`` takes it (``unit substance = mole`` declares moles).

    Returns
    -------
    Model
        What ``read_sbml`` reads from the SBML that Antimony makes of the text.

    Raises
    ------
    ImportError
        Without the Antimony package, naming the extra that installs it (``kavrel[antimony]``).
    kavrel.ModelError
        For text that does not parse, with Antimony's message, or a file that is not UTF-8;
        and as ``read_sbml`` raises it.
    kavrel.UnsupportedModelError
        For an ``import`` when ``allow_imports`` is false, or of a file outside the model's
        folder; and as ``read_sbml`` raises it (files are bounded as it bounds them).
    FileNotFoundError
        For a path that names no file.
    TypeError
        For a source that is neither a path nor a str, or an ``allow_imports`` that is not a
        bool.
    ValueError
        For ``units`` that is neither of its values.

    Warns
    -----
    kavrel.SBMLWarning
        As ``read_sbml`` warns.

    Notes
    -----
    The text goes to SBML through the Antimony package and then through ``read_sbml``.
    """
    _check_units(units)
    antimony = import_extra(
        "antimony", needed_by="read_antimony", package="antimony", extra="antimony"
    )
    if not isinstance(allow_imports, bool):
        raise TypeError(f"allow_imports must be a bool, not {type(allow_imports).__name__}")
    if _is_path(source, _looks_like_antimony):
        path = Path(source)
        what = f"Antimony file {str(path)!r}"
        try:
            data = _reading.read(path, what)
        except (FileNotFoundError, IsADirectoryError):
            raise FileNotFoundError(2, "no such Antimony file", str(path)) from None
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as error:
            raise ModelError(f"{what} is not UTF-8 text (byte {error.start + 1})") from None
        folder = path.absolute().parent
    else:
        text = str(source)
        what = "the Antimony text"
        if len(text) > _reading.MAX_MODEL_BYTES:
            raise _reading.too_large(what)
        folder = Path.cwd()
    imports = _antimony_imports(text)
    if imports and not allow_imports:
        raise UnsupportedModelError(
            f"{what} imports other files (line {text.count(chr(10), 0, imports[0][0]) + 1}): "
            "kavrel reads Antimony imports only when asked, with "
            "read_antimony(..., allow_imports=True), and then only files below the model's folder"
        )
    with contextlib.ExitStack() as stack:
        if imports:
            directory = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="kavrel-")))
            text = _imported_copies(text, folder, what, directory)
        # Every file was read above: nothing under the lock can block.
        with _ANTIMONY_LOCK:
            antimony.clearPreviousLoads()
            try:
                if antimony.loadAntimonyString(text) < 0:
                    message = (antimony.getLastError() or "").strip()
                    raise ModelError(f"{what} does not parse: {message}")
                sbml = antimony.getSBMLString(antimony.getMainModuleName())
            finally:
                antimony.clearPreviousLoads()
    if not sbml:
        raise ModelError(f"{what} gives no model")
    document, named = _read_document(sbml, f"the SBML of {what}")
    return _model_of(document, named, units)
