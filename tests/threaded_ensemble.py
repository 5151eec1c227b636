"""A threaded ensemble for ThreadSanitizer: python tests/threaded_ensemble.py [threads].

Independent simulators on one shared model library run in parallel threads, while other
threads keep calling into simulators that are busy, which must be refused, not raced.
Exits non-zero if any call fails in an unexpected way; the sanitizer reports any race.
"""

from __future__ import annotations

import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import _kavrel_core
import kavrel
from kavrel.models import immigration_death

IN_USE = "StochasticModule is in use by another thread"


def trajectories(model: kavrel.CompiledModel, runs: int) -> float:
    simulator = model.simulator()
    finals = [simulator.run(0.0, 20.0, 0.5)[-1, 0] for _ in range(runs)]
    return float(np.mean(finals))


def contend(simulator: _kavrel_core.StochasticModule, stop: threading.Event) -> tuple[int, int]:
    """Calls a simulator that another thread is running; counts refusals and successes."""
    refused = succeeded = 0
    while not stop.is_set():
        try:
            simulator.set_parameters([10.0, 0.1])
            simulator.get_state()
            succeeded += 1
        except RuntimeError as error:
            if not str(error).startswith(IN_USE):
                raise
            refused += 1
    return refused, succeeded


def main() -> None:
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    with tempfile.TemporaryDirectory() as workspace:
        model = immigration_death(X=10.0).compile(workspace)
        with ThreadPoolExecutor(threads) as pool:
            means = list(pool.map(lambda _: trajectories(model, 20), range(threads)))
        print(f"{threads} threads: mean X at t = 20 per thread {np.round(means, 1)}")

        shared = model.simulator()
        stop = threading.Event()
        with ThreadPoolExecutor(2) as pool:
            contender = pool.submit(contend, shared, stop)
            for _ in range(50):
                shared.run(0.0, 20.0, 0.01)
            stop.set()
            refused, succeeded = contender.result()
        print(f"one simulator, two threads: {refused} calls refused, {succeeded} served")


if __name__ == "__main__":
    main()
