"""Files kavrel writes and reads: atomic replacement, stale partial files, regular files only.

Writing
-------
Every file kavrel writes (``Ensemble.save``, ``Ensemble.to_csv`` and ``to_parquet``, and the
command line's outputs) goes through ``replacing``: the data goes to a hidden partial file in
the destination's folder, ``.<name>.kavrel-<pid>-<random>.part<suffix>``, which becomes the
destination by one rename when the write succeeds and is removed when it fails. A reader never
sees a half-written file under the destination's name, and the new file's mode is what the
umask gives any new file.

A writer killed outright (SIGKILL, the out-of-memory killer) cannot remove its partial. So the
writer holds an exclusive ``flock`` on its partial from just after creating it until the
rename, and the kernel drops that lock when the process ends, however it ends. Each write first
removes the partials in its folder whose lock is free and whose writer is gone: their pid is
not a running process, or they are older than ``STALE_AFTER`` seconds (for a writer of another
machine or container, whose pid means nothing here). A partial that a live writer is writing,
in this process or another, is never touched: its lock is held, and in the instant between its
creation and its lock its writer's pid is running.

Recording
---------
The rename done, the destination is recorded in a ledger of kavrel's per-user state folder
(``$KAVREL_STATE_DIR``, else platformdirs' ``user_state_dir("kavrel")``): its resolved path,
with the device, inode, size and modification and change times (in nanoseconds) that ``stat``
gives then. ``is_recorded`` tells whether a file is still the one recorded: any edit, copy over
it, ``touch`` or new hard link changes one of these, and the file is no longer kavrel's. The
ledger is one JSON file, rewritten atomically under a lock; entries whose file changed or went
are dropped on each rewrite, and at most ``LEDGER_ENTRIES`` kept (the oldest dropped). A
damaged ledger counts as empty and is replaced; a state folder that cannot be written means
that nothing is recorded, never that the write fails: the file is written all the same.

Reading
-------
``open_regular`` opens a file for reading only if it is a regular file (or a link to one): a
FIFO, a device or a folder is refused before anything blocks on it or reads from it.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import os
import re
import secrets
import stat
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import BinaryIO

__all__ = [
    "LEDGER_ENTRIES",
    "LEDGER_NAME",
    "STALE_AFTER",
    "NotRegularFileError",
    "is_recorded",
    "open_regular",
    "record_written",
    "remove_stale_partials",
    "replacing",
    "state_dir",
    "write_atomically",
]

# A partial whose lock is free is stale once this old (seconds), whatever its pid says.
STALE_AFTER = 60.0
# Keeps a partial's name within the 255 bytes of a file name.
_NAME_KEPT = 120
_SUFFIX_KEPT = 16
_PARTIAL = re.compile(r"\A\..*\.kavrel-([0-9]{1,10})-[0-9a-f]{8}\.part(\.[^.]*)?\Z", re.DOTALL)


def _partial_name(destination: Path) -> str:
    suffix = destination.suffix if len(destination.suffix) <= _SUFFIX_KEPT else ""
    token = secrets.token_hex(4)
    return f".{destination.name[:_NAME_KEPT]}.kavrel-{os.getpid()}-{token}.part{suffix}"


def _running(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # another user's process
    except (OverflowError, OSError):
        return False
    return True


def remove_stale_partials(folder: str | os.PathLike[str]) -> list[Path]:
    """Removes the partial files in ``folder`` that writers killed mid-write left behind (see
    this module's documentation); returns their paths. Files it cannot open or remove (another
    user's) are left alone."""
    removed: list[Path] = []
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return removed
    now = time.time()
    for entry in entries:
        match = _PARTIAL.match(entry.name)
        if match is None:
            continue
        try:
            if not entry.is_file(follow_symlinks=False):
                continue
            young = now - entry.stat(follow_symlinks=False).st_mtime < STALE_AFTER
            if young and _running(int(match.group(1))):
                continue
            descriptor = os.open(
                entry.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
            )
        except OSError:
            continue
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(descriptor)
            continue  # a live writer holds it
        try:
            os.unlink(entry.path)
            removed.append(Path(entry.path))
        except OSError:
            pass
        finally:
            os.close(descriptor)
    return removed


@contextlib.contextmanager
def replacing(path: str | os.PathLike[str]) -> Iterator[Path]:
    """A partial file beside ``path`` (empty, created with the umask's mode and locked) that
    the block writes, by name; it becomes ``path`` when the block succeeds, and is recorded as
    kavrel's (``record_written``), and is removed when it raises. Stale partials in the folder
    are removed first."""
    with _replacing(path) as partial:
        yield partial
    record_written(path)


@contextlib.contextmanager
def _replacing(path: str | os.PathLike[str]) -> Iterator[Path]:
    """``replacing`` without the record: the ledger's own writes."""
    destination = Path(path)
    folder = destination.parent
    remove_stale_partials(folder)
    while True:
        partial = folder / _partial_name(destination)
        try:
            # 0o666 and the umask: the mode of any new file.
            descriptor = os.open(
                partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW, 0o666
            )
        except FileExistsError:
            continue
        except OSError as error:
            # Named by the destination: the partial's name means nothing to the caller.
            raise type(error)(error.errno, error.strerror, os.fspath(path)) from None
        break
    try:
        try:
            # Held until the rename: while it is, no other write removes this partial.
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            yield partial
            os.replace(partial, destination)
        finally:
            with contextlib.suppress(FileNotFoundError):
                partial.unlink()
    finally:
        os.close(descriptor)


def write_atomically(path: str | os.PathLike[str], write: Callable[[Path], None]) -> None:
    """Calls ``write`` with a partial file's path (see ``replacing``) that then becomes
    ``path``."""
    with replacing(path) as partial:
        write(partial)


# The ledger of written files: its name in the state folder, its bounds, how long a write waits
# for another's lock (seconds) before it leaves its file unrecorded.
LEDGER_NAME = "written.json"
LEDGER_ENTRIES = 4096
_LEDGER_BYTES = 8 << 20  # far above what LEDGER_ENTRIES entries take
_LEDGER_FORMAT = "kavrel.written"
_LEDGER_WAIT = 10.0

# What a record holds of a file: stat's device, inode, size, mtime_ns and ctime_ns.
_Record = tuple[int, int, int, int, int]
_RECORD_FIELDS = 5


def state_dir() -> Path:
    """kavrel's per-user state folder (absolute, not resolved): ``$KAVREL_STATE_DIR``, else
    platformdirs' ``user_state_dir("kavrel")``."""
    given = os.environ.get("KAVREL_STATE_DIR") or None
    if given is None:
        import platformdirs

        return platformdirs.user_state_path("kavrel").absolute()
    return Path(given).expanduser().absolute()


def _record_of(status: os.stat_result) -> _Record:
    return (
        status.st_dev,
        status.st_ino,
        status.st_size,
        status.st_mtime_ns,
        status.st_ctime_ns,
    )


def _resolved(path: str | os.PathLike[str]) -> str:
    """``path`` made absolute through its folder's real path; a link it names is not
    followed."""
    absolute = os.path.abspath(path)
    return os.path.join(os.path.realpath(os.path.dirname(absolute)), os.path.basename(absolute))


def _current(path: str) -> _Record | None:
    """The record of the regular file ``path`` as it is now (``None`` for anything else: a
    link, a folder, nothing)."""
    try:
        status = os.lstat(path)
    except (OSError, ValueError):
        return None
    return _record_of(status) if stat.S_ISREG(status.st_mode) else None


def _read_ledger(ledger: Path) -> dict[str, _Record]:
    """The ledger's entries, oldest first; none when it is missing or damaged, or when it is
    not a regular file of this user's that no one else may write."""
    try:
        descriptor = os.open(ledger, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return {}
    with os.fdopen(descriptor, "rb") as stream:
        try:
            status = os.fstat(descriptor)
            trusted = status.st_uid == os.geteuid() and not status.st_mode & 0o022
            if not (stat.S_ISREG(status.st_mode) and trusted):
                return {}
            text = stream.read(_LEDGER_BYTES + 1)
            content = json.loads(text) if len(text) <= _LEDGER_BYTES else None
        except (OSError, ValueError, RecursionError):
            return {}
    if not isinstance(content, dict) or content.get("format") != _LEDGER_FORMAT:
        return {}
    files = content.get("files")
    entries: dict[str, _Record] = {}
    for name, record in files.items() if isinstance(files, dict) else ():
        if (
            isinstance(record, list)
            and len(record) == _RECORD_FIELDS
            and all(type(value) is int for value in record)
        ):
            entries[name] = (record[0], record[1], record[2], record[3], record[4])
    return entries


def record_written(path: str | os.PathLike[str]) -> None:
    """Records the file ``path``, as it is now, in the ledger of files that kavrel wrote (see
    this module's documentation). Never raises for want of a state folder or ledger: the file
    is then left unrecorded."""
    import filelock

    name = _resolved(path)
    record = _current(name)
    if record is None:
        return
    folder = state_dir()
    ledger = folder / LEDGER_NAME
    with contextlib.suppress(OSError, ValueError):
        folder.mkdir(mode=0o700, parents=True, exist_ok=True)
        with filelock.FileLock(f"{ledger}.lock", timeout=_LEDGER_WAIT, mode=0o600):
            entries = {
                known: earlier
                for known, earlier in _read_ledger(ledger).items()
                if known != name and _current(known) == earlier
            }
            entries[name] = record
            kept = dict(list(entries.items())[-LEDGER_ENTRIES:])
            text = json.dumps({"format": _LEDGER_FORMAT, "version": 1, "files": kept})
            with _replacing(ledger) as partial:
                # Whatever the umask: a ledger that others may write is not trusted.
                os.chmod(partial, 0o600)
                partial.write_text(text, encoding="utf-8")


def is_recorded(path: str | os.PathLike[str]) -> bool:
    """Whether ``path`` is a regular file (not a link) that kavrel wrote and no one changed
    since: its record in the ledger matches it exactly."""
    try:
        name = _resolved(path)
    except (OSError, ValueError):
        return False
    record = _current(name)
    return record is not None and _read_ledger(state_dir() / LEDGER_NAME).get(name) == record


class NotRegularFileError(OSError):
    """A path to read names a FIFO, a device, a socket or a folder, not a regular file."""


_KINDS = (
    (stat.S_ISDIR, "a folder"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def _kind(mode: int) -> str:
    return next((kind for test, kind in _KINDS if test(mode)), "not a regular file")


def open_regular(path: str | os.PathLike[str]) -> BinaryIO:
    """``path`` opened for reading in binary, if it is a regular file (links are followed).

    Raises ``NotRegularFileError`` naming what it is otherwise, without waiting for a FIFO's
    writer (the file is opened without blocking, then checked); ``OSError`` when it cannot be
    opened.
    """
    name = os.fspath(path)
    mode = os.stat(name).st_mode
    if not stat.S_ISREG(mode):
        raise NotRegularFileError(errno.EINVAL, f"{_kind(mode)}, not a regular file", name)
    descriptor = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        # Checked again on what was opened: the path may have changed since the stat.
        mode = os.fstat(descriptor).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegularFileError(errno.EINVAL, f"{_kind(mode)}, not a regular file", name)
        # O_NONBLOCK means nothing to a regular file's reads; cleared all the same.
        flags = fcntl.fcntl(descriptor, fcntl.F_GETFL)
        fcntl.fcntl(descriptor, fcntl.F_SETFL, flags & ~os.O_NONBLOCK)
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise
