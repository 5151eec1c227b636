"""The compile cache: one directory per compiled model library.

Layout of the cache root (``$KAVREL_CACHE_DIR``, else ``<user cache directory>/kavrel/models``,
else the ``cache_dir`` argument that a caller passes)::

    <root>/                      mode 0700, owned by the user
        <key>/                   one entry per model library
            libmodel.dll         the library
            model.c              its source
            entry.json           the key and the library's SHA-256, written before publication
        <key>.lock               the lock that serialises compiles of one key
        .tmp-<key>-<random>/     a compile in progress (never loaded)

The key is the first 32 hex digits of the SHA-256 of the generated source, the compiler's
identity (its resolved path and ``--version`` output, found once per process), the flags,
kavrel's version and the ABI version. An entry is published by renaming a finished temporary
directory, under the key's lock, so a crash mid-compile leaves nothing a later call loads;
an entry whose ``entry.json`` or library does not match is discarded and rebuilt.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import uuid
from pathlib import Path
from typing import Final

from ._errors import CompileError

__all__ = ["FLAGS", "LIBRARY_NAME", "build", "cache_root", "clear_cache", "compiler"]

LIBRARY_NAME: Final = "libmodel.dll"
SOURCE_NAME: Final = "model.c"
ENTRY_NAME: Final = "entry.json"
# Safe, portable optimisation; no contraction into fused multiply-adds, so the library computes
# each operation as written (as the core is built), and no fast-math.
FLAGS: Final = ("-std=c11", "-O2", "-fPIC", "-shared", "-ffp-contract=off")
LIBRARIES: Final = ("-lm",)
KEY_LENGTH: Final = 32
_ENTRY_NAME: Final = re.compile(f"[0-9a-f]{{{KEY_LENGTH}}}\\Z")
_LOCK_NAME: Final = re.compile(f"[0-9a-f]{{{KEY_LENGTH}}}\\.lock\\Z")

_compilers: dict[tuple[str, str], tuple[list[str], str]] = {}
# The ``--version`` runs that start_compiler_probe began: (command, where it came from, process).
_probes: dict[tuple[str, str], tuple[list[str], str, subprocess.Popen[str]]] = {}


def cache_root(cache_dir: str | os.PathLike[str] | None = None) -> Path:
    """The cache root, created with mode 0700 if missing, after checking who may write it.

    Raises ``PermissionError`` naming the path when the root is owned by another user or is
    writable by its group or by others: a library there could be replaced by someone else.
    """
    if cache_dir is None:
        cache_dir = os.environ.get("KAVREL_CACHE_DIR") or None
    if cache_dir is None:
        import platformdirs

        root = platformdirs.user_cache_path("kavrel") / "models"
    else:
        root = Path(cache_dir).expanduser()
    root = root.absolute()
    if "\\" in str(root):
        raise ValueError(
            f"the cache root {str(root)!r} contains a backslash, which the simulator reads as "
            "a path separator: choose another directory"
        )
    if not root.is_dir():
        root.mkdir(mode=0o700, parents=True, exist_ok=True)
        os.chmod(root, 0o700)
    status = root.stat()
    if status.st_uid != os.geteuid():
        raise PermissionError(
            f"the kavrel cache root {root} belongs to another user (uid {status.st_uid}): kavrel "
            "loads libraries only from a directory of your own; set KAVREL_CACHE_DIR or pass "
            "cache_dir to use another"
        )
    if status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise PermissionError(
            f"the kavrel cache root {root} is writable by its group or by others (mode "
            f"{stat.S_IMODE(status.st_mode):04o}): kavrel loads libraries only from a directory "
            f"that only you can write; run 'chmod 700 {root}' or choose another root"
        )
    return root


def _memo_key() -> tuple[str, str]:
    return (os.environ.get("CC", "").strip(), os.environ.get("PATH", ""))


def _located(text: str) -> tuple[list[str], str]:
    """The command of ``$CC`` (``text``; ``cc`` when empty) with the program's full path, and
    the words that say where it came from."""
    command = shlex.split(text) if text else ["cc"]
    source = f"$CC ({text!r})" if text else "the default 'cc'"
    found = shutil.which(command[0])
    if found is None:
        raise CompileError(
            f"C compiler {command[0]!r} not found (from {source}): install a C compiler, "
            "or set the environment variable CC to the name or path of one"
        )
    command[0] = found
    return command, source


def _run_version(command: list[str]) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [*command, "--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def start_compiler_probe() -> None:
    """Starts the ``--version`` run of ``compiler()`` in the background, unless the identity is
    known or already being found, so that the caller's work until it calls ``compiler()``
    (generating the source) hides the wait. A compiler that cannot be found or started is
    left for ``compiler()`` to report."""
    memo_key = _memo_key()
    if memo_key in _compilers or memo_key in _probes:
        return
    try:
        command, source = _located(memo_key[0])
        process = _run_version(command)
    except (CompileError, OSError):
        return
    _probes[memo_key] = (command, source, process)


def settle_compiler_probe() -> None:
    """Waits for a ``--version`` run that ``start_compiler_probe`` began and ``compiler()`` did
    not take up (the caller failed first), keeping the identity it gives."""
    if _memo_key() in _probes:
        compiler()


def compiler() -> tuple[list[str], str]:
    """The C compiler command (``$CC``, else ``cc``) and its identity, once per process."""
    memo_key = _memo_key()
    if memo_key not in _compilers:
        probe = _probes.pop(memo_key, None)
        if probe is None:
            command, source = _located(memo_key[0])
            try:
                process = _run_version(command)
            except OSError as error:
                raise CompileError(
                    f"C compiler {command[0]!r} (from {source}) cannot be run: {error}"
                ) from error
        else:
            command, source, process = probe
        with process:
            stdout, stderr = process.communicate()
        described = f"{process.returncode}\n{stdout}{stderr}"
        identity = f"{os.path.realpath(command[0])}\n{shlex.join(command[1:])}\n{described}"
        _compilers[memo_key] = (command, identity)
    command, identity = _compilers[memo_key]
    return list(command), identity


def entry_key(source: str, identity: str) -> str:
    """The cache key of a library built from ``source`` by the compiler ``identity``."""
    from . import __version__
    from ._codegen import ABI_VERSION

    text = json.dumps(
        {
            "kavrel": __version__,
            "abi": ABI_VERSION,
            "compiler": identity,
            "flags": [*FLAGS, *LIBRARIES],
            "source": source,
        },
        sort_keys=True,
    )
    return hashlib.sha256(text.encode()).hexdigest()[:KEY_LENGTH]


def _digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def _is_complete(entry: Path, key: str) -> bool:
    """Whether ``entry`` holds the finished library of ``key`` (not a truncated or other one)."""
    try:
        record = json.loads((entry / ENTRY_NAME).read_text())
        return bool(
            isinstance(record, dict)
            and record.get("key") == key
            and record.get("library_sha256") == _digest(entry / LIBRARY_NAME)
        )
    except (OSError, ValueError):
        return False


def _discard(path: Path, root: Path) -> None:
    """Removes ``path`` after moving it aside, so that no one finds it half-deleted."""
    aside = root / f".trash-{uuid.uuid4().hex}"
    try:
        path.rename(aside)
    except FileNotFoundError:
        return
    shutil.rmtree(aside, ignore_errors=True)


def _compile(source: str, directory: Path, command: list[str]) -> None:
    """Compiles ``source`` into ``directory``'s library: in one run, or for a source of several
    parts (see ``_codegen``) one object per part, compiled side by side, then linked."""
    from ._codegen import part_sources

    path = directory / SOURCE_NAME
    path.write_text(source)
    parts = part_sources(source)
    library = str(directory / LIBRARY_NAME)
    if len(parts) == 1:
        _run_compilers([[*command, *FLAGS, "-o", library, str(path), *LIBRARIES]], directory)
        return
    compile_flags = [flag for flag in FLAGS if flag != "-shared"]
    files = [(directory / f"part{k}.c", directory / f"part{k}.o") for k in range(len(parts))]
    for (part_path, _), text in zip(files, parts, strict=True):
        part_path.write_text(text)
    _run_compilers(
        [[*command, *compile_flags, "-c", "-o", str(o), str(c)] for c, o in files], directory
    )
    _run_compilers(
        [[*command, *FLAGS, "-o", library, *(str(o) for _, o in files), *LIBRARIES]], directory
    )
    for part_path, object_path in files:
        part_path.unlink()
        object_path.unlink()


def _jobs() -> int:
    """How many compiler processes run side by side: one per processor this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def _run_compilers(runs: list[list[str]], directory: Path) -> None:
    """Runs the compiler ``runs`` in ``directory``, at most ``_jobs()`` at a time; raises
    ``CompileError`` for the first that fails (after the others ended)."""
    pending = list(reversed(runs))
    running: list[tuple[list[str], subprocess.Popen[str]]] = []
    failure: CompileError | None = None
    try:
        while pending or running:
            while pending and len(running) < _jobs() and failure is None:
                arguments = pending.pop()
                try:
                    process = subprocess.Popen(
                        arguments,
                        stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT,
                        text=True,
                        cwd=directory,
                    )
                except OSError as error:
                    raise CompileError(
                        f"C compiler {arguments[0]!r} cannot be run: {error}", arguments
                    ) from error
                running.append((arguments, process))
            if not running:
                break
            arguments, process = running.pop(0)
            output = process.communicate()[0].strip()
            if process.returncode != 0 and failure is None:
                failure = CompileError(
                    f"compiling the model library failed ({arguments[0]} exited with status "
                    f"{process.returncode}):\n{output}",
                    arguments,
                    output,
                )
    finally:
        for _, process in running:  # an exception (Ctrl-C): no compiler is left behind
            process.kill()
            process.wait()
    if failure is not None:
        raise failure


def build(
    source: str, cache_dir: str | os.PathLike[str] | None = None, *, rebuild: bool = False
) -> Path:
    """The entry directory holding the library of ``source``, compiled if not cached.

    ``rebuild`` discards the entry found and compiles it again (after it failed to load).
    """
    root = cache_root(cache_dir)
    command, identity = compiler()
    key = entry_key(source, identity)
    entry = root / key
    if not rebuild and _is_complete(entry, key):
        return entry
    from filelock import FileLock

    with FileLock(root / f"{key}.lock"):
        # Another process may have published it while this one waited.
        if not rebuild and _is_complete(entry, key):
            return entry
        if entry.exists() or entry.is_symlink():
            _discard(entry, root)
        temporary = Path(tempfile.mkdtemp(prefix=f".tmp-{key}-", dir=root))
        try:
            _compile(source, temporary, command)
            record = {
                "key": key,
                "library_sha256": _digest(temporary / LIBRARY_NAME),
                "compiler": command,
                "flags": [*FLAGS, *LIBRARIES],
            }
            (temporary / ENTRY_NAME).write_text(json.dumps(record, indent=1) + "\n")
            os.chmod(temporary, 0o700)
            temporary.rename(entry)
        except BaseException:
            shutil.rmtree(temporary, ignore_errors=True)
            raise
    return entry


def clear_cache(cache_dir: str | os.PathLike[str] | None = None) -> None:
    """Remove every compiled model library from the cache root (see ``kavrel.Model.compile``).

    Only what the cache itself made is removed (entries, their locks, unfinished compiles), so a
    root pointed at a directory with other files keeps them. Simulators already built keep the
    libraries they loaded.
    """
    root = cache_root(cache_dir)
    for path in root.iterdir():
        name = path.name
        if _ENTRY_NAME.match(name) or name.startswith((".tmp-", ".trash-")):
            if path.is_dir() and not path.is_symlink():
                _discard(path, root)
            else:
                path.unlink(missing_ok=True)
        elif _LOCK_NAME.match(name):
            path.unlink(missing_ok=True)
