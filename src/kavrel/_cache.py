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

No one else may plant a library: the root is reached only through directories and symbolic
links that the user or root owns (a shared sticky directory such as the system's temporary
folder protects only what the user owns in it), it must be the user's own and writable by no
one else, and the core is handed the resolved path of an entry, checked again just before each
load, so that no later change of a link the user does not own can swap the library. Entries and
libraries that are symbolic links are never followed. A compile runs at most
``$KAVREL_COMPILE_TIMEOUT`` seconds (default ``DEFAULT_COMPILE_TIMEOUT``). Unfinished compiles
(``.tmp-*``, whose key's lock is free) and discarded entries (``.trash-*``) that a killed
process left behind are removed by the next compile in the root.
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import json
import math
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import uuid
from pathlib import Path
from typing import Final

from ._codegen import ABI_VERSION, part_sources
from ._errors import CompileError
from ._version import __version__

__all__ = [
    "DEFAULT_COMPILE_TIMEOUT",
    "FLAGS",
    "LIBRARY_NAME",
    "build",
    "cache_root",
    "checked_entry",
    "clear_cache",
    "compiler",
]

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
# Seconds that one run of the compiler may take (its ``--version`` run included), unless
# $KAVREL_COMPILE_TIMEOUT says otherwise.
DEFAULT_COMPILE_TIMEOUT: Final = 300.0
# Symbolic links followed on the way to the root, as the kernel allows.
_MAX_LINKS: Final = 40
# A ``.tmp-`` folder whose name holds no key is removed once it is this old (seconds).
_STALE_SECONDS: Final = 24 * 3600.0

_compilers: dict[tuple[str, str], tuple[list[str], str]] = {}
# The ``--version`` runs that start_compiler_probe began: (command, where it came from, process).
_probes: dict[tuple[str, str], tuple[list[str], str, subprocess.Popen[str]]] = {}


def _writable_by_others(mode: int) -> bool:
    return bool(mode & (stat.S_IWGRP | stat.S_IWOTH))


def _resolved(path: Path, *, create: bool) -> Path:
    """``path`` (absolute) with every symbolic link resolved, walked one name at a time, so that
    nothing on the way to it can be changed by anyone but the user and root.

    Each directory passed through is the user's or root's; one that others may write must be
    sticky, and then what it holds on the way must be the user's or root's too; a symbolic link
    is followed only when it is the user's or root's. Missing directories are created (mode
    0700) when ``create`` is true. Raises ``PermissionError`` naming the name at fault.
    """
    uid = os.geteuid()
    trusted = (uid, 0)
    # Plain strings and lstat: this runs on every compile and load.
    pending = [name for name in reversed(str(path).split("/")) if name not in ("", ".")]
    resolved = "/"
    parent = os.lstat(resolved)
    links = 0
    while pending:
        name = pending.pop()
        if name == "/":  # an absolute link's target starts at the top
            resolved, parent = "/", os.lstat("/")
            continue
        if name == "..":
            # Every prefix of ``resolved`` was checked on the way to it.
            resolved = os.path.dirname(resolved)
            parent = os.lstat(resolved)
            continue
        candidate = resolved + name if resolved == "/" else f"{resolved}/{name}"
        try:
            status = os.lstat(candidate)
        except FileNotFoundError:
            if not create:
                raise
            with contextlib.suppress(FileExistsError):
                os.mkdir(candidate, 0o700)
            status = os.lstat(candidate)
        mode = status.st_mode
        if _writable_by_others(parent.st_mode):
            if not parent.st_mode & stat.S_ISVTX:
                raise PermissionError(
                    f"the path {path} passes through {resolved}, which others can write (mode "
                    f"{stat.S_IMODE(parent.st_mode):04o}): anyone could replace {name!r} in it; "
                    "kavrel loads libraries only through directories that only you can change"
                )
            if status.st_uid not in trusted and not stat.S_ISLNK(mode):
                raise PermissionError(
                    f"the path {path} passes through {candidate}, which belongs to another user "
                    f"(uid {status.st_uid}) in the shared directory {resolved}: kavrel follows "
                    "only what you or root own there"
                )
        if stat.S_ISLNK(mode):
            if status.st_uid not in trusted:
                raise PermissionError(
                    f"the path {path} passes through the symbolic link {candidate}, which "
                    f"belongs to another user (uid {status.st_uid}): kavrel follows only links "
                    "that you or root own"
                )
            links += 1
            if links > _MAX_LINKS:
                raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), str(path))
            target = os.readlink(candidate)
            pending.extend(n for n in reversed(target.split("/")) if n not in ("", "."))
            if target.startswith("/"):
                pending.append("/")
            continue
        if not stat.S_ISDIR(mode):
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), candidate)
        if status.st_uid not in trusted and pending:  # the caller checks the last one
            raise PermissionError(
                f"the path {path} passes through {candidate}, which belongs to another user "
                f"(uid {status.st_uid}): it could replace what is inside"
            )
        resolved, parent = candidate, status
    return Path(resolved)


def _checked_root(given: Path, *, create: bool) -> Path:
    """The resolved root of the cache ``given`` (absolute), after checking who may change it."""
    root = _resolved(given, create=create)
    status = os.lstat(root)
    if status.st_uid != os.geteuid():
        raise PermissionError(
            f"the kavrel cache root {given} belongs to another user (uid {status.st_uid}): kavrel "
            "loads libraries only from a directory of your own; set KAVREL_CACHE_DIR or pass "
            "cache_dir to use another"
        )
    if _writable_by_others(status.st_mode):
        raise PermissionError(
            f"the kavrel cache root {given} is writable by its group or by others (mode "
            f"{stat.S_IMODE(status.st_mode):04o}): kavrel loads libraries only from a directory "
            f"that only you can write; run 'chmod 700 {root}' or choose another root"
        )
    return root


def given_root(cache_dir: str | os.PathLike[str] | None = None) -> Path:
    """The cache root as given (absolute, not resolved or checked): ``cache_dir``, else
    ``$KAVREL_CACHE_DIR``, else the per-user cache directory's ``kavrel/models``."""
    if cache_dir is None:
        cache_dir = os.environ.get("KAVREL_CACHE_DIR") or None
    if cache_dir is None:
        import platformdirs

        root = platformdirs.user_cache_path("kavrel") / "models"
    else:
        root = Path(cache_dir).expanduser()
    return root.absolute()


def cache_root(cache_dir: str | os.PathLike[str] | None = None) -> Path:
    """The cache root, resolved, created with mode 0700 if missing, after checking who may
    change it and the way to it.

    Raises ``PermissionError`` naming the path when the root is owned by another user or is
    writable by its group or by others, or when a directory or symbolic link on the way to it
    could be changed by someone else: a library there could be replaced.
    """
    root = given_root(cache_dir)
    if "\\" in str(root):
        raise ValueError(
            f"the cache root {str(root)!r} contains a backslash, which the simulator reads as "
            "a path separator: choose another directory"
        )
    missing = not root.is_dir()
    resolved = _checked_root(root, create=True)
    if missing:
        os.chmod(resolved, 0o700)
        resolved = _checked_root(root, create=False)
    if "\\" in str(resolved):
        raise ValueError(
            f"the cache root {str(root)!r} resolves to {str(resolved)!r}, which contains a "
            "backslash, which the simulator reads as a path separator: choose another directory"
        )
    return resolved


def checked_entry(directory: str | os.PathLike[str]) -> str:
    """The path to hand the core for the library in ``directory``, checked just before it is
    loaded: the way to it as ``cache_root`` checks it, the entry a directory of the user's
    writable by no one else, and the library (if any) a regular file of theirs, neither of them
    a symbolic link. Raises ``FileNotFoundError`` when the root is missing; an entry or
    library missing from a checked root (where no one else can create one) is left for the
    core to report."""
    given = os.path.abspath(directory)
    entry = f"{_checked_root(Path(os.path.dirname(given)), create=False)}/{os.path.basename(given)}"
    uid = os.geteuid()
    for path, kind in ((entry, "directory"), (f"{entry}/{LIBRARY_NAME}", "file")):
        try:
            status = os.lstat(path)
        except FileNotFoundError:
            break
        problem = None
        if stat.S_ISLNK(status.st_mode):
            problem = "is a symbolic link"
        elif not (stat.S_ISDIR if kind == "directory" else stat.S_ISREG)(status.st_mode):
            problem = f"is not a {kind}"
        elif status.st_uid != uid:
            problem = f"belongs to another user (uid {status.st_uid})"
        elif _writable_by_others(status.st_mode):
            mode = stat.S_IMODE(status.st_mode)
            problem = f"is writable by its group or by others (mode {mode:04o})"
        if problem is not None:
            raise PermissionError(
                f"the model library {'entry ' if kind == 'directory' else ''}{path} {problem}: "
                "kavrel loads only libraries of your own that no one else can change"
            )
    return entry


def _memo_key() -> tuple[str, str]:
    return (os.environ.get("CC", "").strip(), os.environ.get("PATH", ""))


def compile_timeout() -> float:
    """Seconds that one compile (every run of the compiler for one library) may take:
    ``$KAVREL_COMPILE_TIMEOUT``, else ``DEFAULT_COMPILE_TIMEOUT``. Raises ``ValueError``
    naming the variable when it is not a positive number."""
    text = os.environ.get("KAVREL_COMPILE_TIMEOUT", "").strip()
    if not text:
        return DEFAULT_COMPILE_TIMEOUT
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not (math.isfinite(seconds) and seconds > 0):
        raise ValueError(
            f"KAVREL_COMPILE_TIMEOUT must be a positive number of seconds, not {text!r}"
        )
    return seconds


def _located(text: str) -> tuple[list[str], str]:
    """The command of ``$CC`` (``text``; ``cc`` when empty) with the program's full path, and
    the words that say where it came from."""
    source = f"$CC ({text!r})" if text else "the default 'cc'"
    try:
        command = shlex.split(text) if text else ["cc"]
    except ValueError as error:
        raise CompileError(
            f"{source} cannot be split into words as a shell would ({error}): set CC to a "
            "compiler's name or path, with its arguments quoted as in a shell"
        ) from None
    if not command or not command[0]:
        raise CompileError(f"{source} names no program: set CC to a C compiler's name or path")
    found = shutil.which(command[0])
    if found is None:
        raise CompileError(
            f"C compiler {command[0]!r} not found (from {source}): install a C compiler, "
            "or set the environment variable CC to the name or path of one"
        )
    command[0] = found
    return command, source


def _spawn(arguments: list[str], **options: object) -> subprocess.Popen[str]:
    # A session of its own, so that a compiler that hangs is stopped with all it started.
    return subprocess.Popen(  # type: ignore[call-overload, no-any-return]
        arguments,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
        start_new_session=True,
        **options,
    )


def _finish(
    process: subprocess.Popen[str], what: str, timeout: float, limit: float | None = None
) -> tuple[str, str]:
    """The output of ``process`` once it ends; stops it (and what it started) after ``timeout``
    seconds with a ``CompileError`` naming ``what`` and the time ``limit`` (by default
    ``timeout``) that it passed, or on any exception."""
    try:
        return process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise CompileError(
            f"{what} did not finish within {timeout if limit is None else limit:g} seconds "
            "and was stopped: set "
            "KAVREL_COMPILE_TIMEOUT to allow more, or CC to another compiler",
            list(process.args) if isinstance(process.args, list) else [],
        ) from None
    finally:
        if process.returncode is None:
            _stop(process)


def _stop(process: subprocess.Popen[str]) -> None:
    """Kills ``process`` and what it started (its session), reaps it and closes its pipes."""
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(process.pid, signal.SIGKILL)
    process.communicate()


def _run_version(command: list[str]) -> subprocess.Popen[str]:
    return _spawn([*command, "--version"])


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
        try:
            timeout = compile_timeout()
        except ValueError:
            if probe is not None:
                _stop(probe[2])
            raise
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
        stdout, stderr = _finish(
            process, f"the C compiler's {shlex.join([*command, '--version'])!r}", timeout
        )
        described = f"{process.returncode}\n{stdout}{stderr}"
        identity = f"{os.path.realpath(command[0])}\n{shlex.join(command[1:])}\n{described}"
        _compilers[memo_key] = (command, identity)
    command, identity = _compilers[memo_key]
    return list(command), identity


def entry_key(source: str, identity: str) -> str:
    """The cache key of a library built from ``source`` by the compiler ``identity``."""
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
    """Whether ``entry`` holds the finished library of ``key`` (not a truncated or other one);
    an entry or library that is a symbolic link never is."""
    try:
        if not (
            stat.S_ISDIR(os.lstat(entry).st_mode)
            and stat.S_ISREG(os.lstat(entry / LIBRARY_NAME).st_mode)
        ):
            return False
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
    _remove(aside)


def _compile(source: str, directory: Path, command: list[str]) -> None:
    """Compiles ``source`` into ``directory``'s library: in one run, or for a source of several
    parts (see ``_codegen``) one object per part, compiled side by side, then linked. The
    time limit (``compile_timeout``) holds for the whole."""
    path = directory / SOURCE_NAME
    path.write_text(source)
    parts = part_sources(source)
    library = directory / LIBRARY_NAME
    limit = compile_timeout()
    deadline = (limit, time.monotonic() + limit)
    if len(parts) == 1:
        runs = [[*command, *FLAGS, "-o", str(library), str(path), *LIBRARIES]]
        output = _run_compilers(runs, directory, deadline)
    else:
        compile_flags = [flag for flag in FLAGS if flag != "-shared"]
        files = [(directory / f"part{k}.c", directory / f"part{k}.o") for k in range(len(parts))]
        for (part_path, _), text in zip(files, parts, strict=True):
            part_path.write_text(text)
        runs = [[*command, *compile_flags, "-c", "-o", str(o), str(c)] for c, o in files]
        _run_compilers(runs, directory, deadline)
        runs = [[*command, *FLAGS, "-o", str(library), *(str(o) for _, o in files), *LIBRARIES]]
        output = _run_compilers(runs, directory, deadline)
        for part_path, object_path in files:
            part_path.unlink()
            object_path.unlink()
    try:
        written = os.lstat(library)
    except FileNotFoundError:
        written = None
    if written is None or not stat.S_ISREG(written.st_mode) or written.st_size == 0:
        raise CompileError(
            f"{command[0]} exited with status 0 but wrote no library to {library}: set CC to "
            "a C compiler (one that takes cc's arguments)",
            runs[-1],
            output,
        )


def _jobs() -> int:
    """How many compiler processes run side by side: one per processor this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def _run_compilers(runs: list[list[str]], directory: Path, deadline: tuple[float, float]) -> str:
    """Runs the compiler ``runs`` in ``directory``, at most ``_jobs()`` at a time, stopped at
    the ``deadline`` (the time limit in seconds, and when it ends by ``time.monotonic()``);
    raises ``CompileError`` for the first that fails (after the others ended). Returns the
    output of the last."""
    pending = list(reversed(runs))
    running: list[tuple[list[str], subprocess.Popen[str]]] = []
    failure: CompileError | None = None
    output = ""
    try:
        while pending or running:
            while pending and len(running) < _jobs() and failure is None:
                arguments = pending.pop()
                try:
                    process = _spawn(arguments, cwd=directory)
                except OSError as error:
                    raise CompileError(
                        f"C compiler {arguments[0]!r} cannot be run: {error}", arguments
                    ) from error
                running.append((arguments, process))
            if not running:
                break
            arguments, process = running[0]
            remaining = max(0.0, deadline[1] - time.monotonic())
            stdout, stderr = _finish(
                process,
                f"compiling the model library with {arguments[0]}",
                remaining,
                deadline[0],
            )
            running.pop(0)
            output = (stderr + stdout).strip()
            if process.returncode != 0 and failure is None:
                failure = CompileError(
                    f"compiling the model library failed ({arguments[0]} exited with status "
                    f"{process.returncode}):\n{output}",
                    arguments,
                    output,
                )
    finally:
        for _, process in running:  # an exception (a time limit, Ctrl-C): none is left behind
            if process.returncode is None:
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
    if failure is not None:
        raise failure
    return output


def _remove_leftovers(root: Path, held: str) -> None:
    """Removes what killed processes left in ``root``: discarded entries, and unfinished
    compiles whose key's lock is free (no compile of that key is running) or is ``held`` by the
    caller, or that hold no key and are older than a day."""
    from filelock import FileLock, Timeout

    try:
        names = os.listdir(root)
    except OSError:
        return
    for name in names:
        path = root / name
        if name.startswith(".trash-"):
            # Nothing loads from a discarded entry; removing it twice at once is harmless.
            _remove(path)
        elif name.startswith(".tmp-"):
            key = name[len(".tmp-") :].split("-", 1)[0]
            if key == held:
                _remove(path)
            elif _ENTRY_NAME.match(key):
                try:
                    with FileLock(root / f"{key}.lock", timeout=0):
                        _remove(path)
                except Timeout:
                    pass  # a compile of that key is under way
            else:
                with contextlib.suppress(OSError):
                    if time.time() - os.lstat(path).st_mtime > _STALE_SECONDS:
                        _remove(path)


def _remove(path: Path) -> None:
    with contextlib.suppress(OSError):
        if stat.S_ISDIR(os.lstat(path).st_mode):
            shutil.rmtree(path, ignore_errors=True)
        else:
            path.unlink()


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
        _remove_leftovers(root, key)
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
    """Remove every compiled model library from the cache root.

    Parameters
    ----------
    cache_dir : str or os.PathLike, optional
        The cache root; by default ``$KAVREL_CACHE_DIR``, else the per-user cache directory
        (see ``kavrel.Model.compile``).

    Raises
    ------
    PermissionError
        Naming the path, for a root owned by another user or writable by its group or by
        others, or a way to it that someone else could change.
    ValueError
        For a root whose path holds a backslash.

    Notes
    -----
    Only what the cache itself made is removed (entries, their locks, unfinished compiles), so
    a root pointed at a directory with other files keeps them. Simulators already built keep
    the libraries they loaded.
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
