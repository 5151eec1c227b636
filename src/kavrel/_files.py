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

Reading
-------
``open_regular`` opens a file for reading only if it is a regular file (or a link to one): a
FIFO, a device or a folder is refused before anything blocks on it or reads from it.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import re
import secrets
import stat
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import BinaryIO

__all__ = [
    "STALE_AFTER",
    "NotRegularFileError",
    "open_regular",
    "remove_stale_partials",
    "replacing",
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
    the block writes, by name; it becomes ``path`` when the block succeeds and is removed when
    it raises. Stale partials in the folder are removed first."""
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
