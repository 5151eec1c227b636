"""The interpreter lock during run and advance, parallel simulators, and misuse from two threads.

The gated model library holds every propensity call until the test opens its gate. A call
made with the interpreter lock held would keep the test from ever opening it: the library
then gives up after 20 s and records the timeout, so these tests fail rather than hang.
"""

from __future__ import annotations

import ctypes
import time
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import _kavrel_core
from kavrel import CompiledModel
from support import core_model, raises_exactly

IN_USE = "StochasticModule is in use by another thread: wait for its run or advance to return"


def gated_model(directory: Path) -> CompiledModel:
    return core_model(
        cache_dir=str(directory),
        species_ids=["A"],
        initial_state=[4.0],
        stoich_data=[-1.0],
        stoich_indices=[0],
        stoich_indptr=[0, 1],
    )


def wait_until_inside(symbols: ctypes.CDLL, threads: int) -> None:
    deadline = time.monotonic() + 15
    while symbols.kavrel_gate_inside() < threads:
        assert time.monotonic() < deadline, "the propensity call was never reached"
        time.sleep(0.001)


@pytest.mark.parametrize(
    "call",
    [lambda simulator: simulator.advance(1.0), lambda simulator: simulator.run(0, 1, 1)],
    ids=["advance", "run"],
)
def test_other_threads_run_while_the_step_waits(
    gated_library: tuple[Path, ctypes.CDLL], call: Callable[[_kavrel_core.StochasticModule], object]
) -> None:
    directory, symbols = gated_library
    simulator = gated_model(directory).simulator()
    with ThreadPoolExecutor(max_workers=1) as pool:
        pending = pool.submit(call, simulator)
        wait_until_inside(symbols, 1)  # only possible while the lock is released
        symbols.kavrel_gate_open()
        pending.result()
    assert symbols.kavrel_gate_timed_out() == 0


def test_two_simulators_step_in_parallel(gated_library: tuple[Path, ctypes.CDLL]) -> None:
    directory, symbols = gated_library
    simulators = [gated_model(directory).simulator() for _ in range(2)]
    with ThreadPoolExecutor(max_workers=2) as pool:
        pending = [pool.submit(simulator.advance, 1.0) for simulator in simulators]
        wait_until_inside(symbols, 2)
        symbols.kavrel_gate_open()
        results = [future.result() for future in pending]
    assert symbols.kavrel_gate_most_inside() == 2
    assert symbols.kavrel_gate_timed_out() == 0
    for result in results:
        np.testing.assert_array_equal(result, [4.0])


MISUSES: dict[str, Callable[[_kavrel_core.StochasticModule], object]] = {
    "advance": lambda simulator: simulator.advance(1.0),
    "run": lambda simulator: simulator.run(0, 1, 1),
    "update": lambda simulator: simulator.update("A", 1.0),
    "set_state": lambda simulator: simulator.set_state([1.0]),
    "set_parameters": lambda simulator: simulator.set_parameters([]),
    "get_state": lambda simulator: simulator.get_state(),
    "species_names": lambda simulator: simulator.species_names,
    "parameter_ids": lambda simulator: simulator.parameter_ids,
    "initial_state": lambda simulator: simulator.initial_state,
    "parameter_values": lambda simulator: simulator.parameter_values,
}


def test_use_during_a_step_on_another_thread_is_refused(
    gated_library: tuple[Path, ctypes.CDLL],
) -> None:
    directory, symbols = gated_library
    simulator = gated_model(directory).simulator()
    with ThreadPoolExecutor(max_workers=1) as pool:
        pending: Future[object] = pool.submit(simulator.advance, 1.0)
        wait_until_inside(symbols, 1)
        for misuse in MISUSES.values():
            with raises_exactly(RuntimeError, IN_USE):
                misuse(simulator)
        symbols.kavrel_gate_open()
        np.testing.assert_array_equal(pending.result(), [4.0])
    # Nothing was changed by the refused calls, and the object is usable again.
    np.testing.assert_array_equal(simulator.initial_state, [4.0])
    for misuse in MISUSES.values():
        misuse(simulator)


def test_errors_inside_released_calls_reach_the_caller(birth_death: CompiledModel) -> None:
    simulator = birth_death.simulator()
    with ThreadPoolExecutor(max_workers=1) as pool:
        with raises_exactly(ValueError, "step must be positive"):
            pool.submit(simulator.run, 0, 10, 0).result()
        with raises_exactly(ValueError, "advance dt must be positive"):
            pool.submit(simulator.advance, -1.0).result()
