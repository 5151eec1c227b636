"""Helpers shared by the benchmark's sections: result checks, timing, tables."""

from __future__ import annotations

import math
import threading
import time
from collections.abc import Callable, Sequence

import numpy as np


def require(condition: bool, message: str) -> None:
    """Stops the suite on a wrong result; unlike assert, it survives python -O."""
    if not condition:
        raise SystemExit(f"wrong result: {message}")


def check_amounts(values: np.ndarray, what: str) -> None:
    require(bool(np.all(values >= 0.0)), f"{what}: an amount went negative")
    require(np.array_equal(values, np.round(values)), f"{what}: an amount is not whole")


def best_time(repeats: int, action: Callable[[], object]) -> float:
    """Shortest wall time of action() over the repeats, after one untimed warm-up."""
    action()
    best = math.inf
    for _ in range(repeats):
        started = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - started)
    return best


def in_threads(count: int, action: Callable[[int], None]) -> float:
    """Wall time of action(0) .. action(count - 1) started together on their own threads."""
    barrier = threading.Barrier(count + 1)
    errors: list[BaseException] = []

    def worker(index: int) -> None:
        barrier.wait()
        try:
            action(index)
        except BaseException as error:  # re-raised on the main thread
            errors.append(error)

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(count)]
    for thread in workers:
        thread.start()
    barrier.wait()
    started = time.perf_counter()
    for thread in workers:
        thread.join()
    elapsed = time.perf_counter() - started
    if errors:
        raise errors[0]
    return elapsed


def fmt(value: float | None, digits: int = 2) -> str:
    return "-" if value is None else f"{value:.{digits}f}"


def relative(value: float, reference: float, digits: int) -> str:
    return f"{value:.3f} ({(value / reference - 1.0) * 100.0:+.{digits}f}%)"


def markdown_table(header: Sequence[str], rows: Sequence[Sequence[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return [*lines, ""]
