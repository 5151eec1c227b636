"""Construction and destruction, successful or refused, hold on to no memory and no library."""

from __future__ import annotations

import contextlib
import ctypes
import gc
import os
from collections.abc import Callable
from pathlib import Path

import pytest

from kavrel import CompiledModel
from support import WITHOUT_EXPORT, core_model, mapped_files, under_address_sanitizer

CYCLES = 10_000


class MallocInfo(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in [
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        ]
    ]


def heap_in_use() -> int:
    """Bytes that the C heap has handed out and not had back."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallocInfo
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_construct_destroy_cycles_keep_nothing(
    network: Callable[..., CompiledModel], build_library: Callable[[str], Path]
) -> None:
    if under_address_sanitizer():
        pytest.skip("the sanitizer's allocator keeps freed memory in quarantine; it checks leaks")
    valid = network([5.0, 0.0], [{0: -1.0, 1: 1.0}], [2.0])
    variants = [
        valid,
        core_model(**valid.constructor_arguments() | {"initial_state": [1.0]}),  # a failed check
        core_model(
            **valid.constructor_arguments() | {"cache_dir": str(build_library(WITHOUT_EXPORT))}
        ),
        core_model(**valid.constructor_arguments() | {"cache_dir": "/nonexistent"}),
        core_model(**valid.constructor_arguments() | {"n_species": "two"}),  # a failed conversion
    ]

    def cycle(count: int) -> None:
        for index in range(count):
            with contextlib.suppress(ValueError, RuntimeError, TypeError, OSError):
                variants[index % len(variants)].simulator().advance(0.1)

    cycle(500)  # caches of the interpreter, numpy and pybind11 fill up first
    gc.collect()
    libraries, heap, resident = mapped_files(), heap_in_use(), resident_bytes()
    cycle(CYCLES)
    gc.collect()
    assert mapped_files() == libraries
    # Less than 8 bytes a cycle: a single lost allocation per construction would show.
    assert heap_in_use() - heap < 8 * CYCLES
    assert resident_bytes() - resident < 1 << 20
