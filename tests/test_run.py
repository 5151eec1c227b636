"""Trajectory runs: the sample grid, the result matrix, the state afterwards and the errors."""

from __future__ import annotations

import math
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

from kavrel import CompiledModel
from support import PARAMETERS_AS_PROPENSITIES, call_counter, core_model, raises_exactly


@pytest.mark.parametrize(
    ("start", "stop", "step", "rows"),
    [
        (0, 10, 1, 11),
        (0, 0.3, 0.1, 3),  # 0.3 / 0.1 is 2.9999999999999996
        (0, 0.7, 0.1, 7),  # 6.999999999999999
        (0, 1, 0.1, 11),  # exactly 10
        (5, 5, 1, 1),
        (-2.5, 2.5, 2, 3),
        (0, 1, math.inf, 1),
    ],
)
def test_sample_count(
    counted_birth_death: CompiledModel, start: float, stop: float, step: float, rows: int
) -> None:
    simulator = counted_birth_death.simulator()
    calls = call_counter(Path(counted_birth_death.directory))
    before = calls.value
    trajectory = simulator.run(start, stop, step)
    assert trajectory.shape == (rows, 1)
    assert calls.value == before + rows - 1  # one step per sample after the first
    np.testing.assert_array_equal(trajectory[0], simulator.initial_state)
    np.testing.assert_array_equal(simulator.get_state(), trajectory[-1])


def test_result_is_a_fortran_ordered_private_copy(network: Callable[..., CompiledModel]) -> None:
    simulator = network([10.0, 20.0, 30.0], [{0: 1.0}, {1: -1.0}], [3.0, 3.0]).simulator()
    trajectory = simulator.run(0, 20, 0.5)
    assert trajectory.dtype == np.float64
    assert trajectory.shape == (41, 3)
    assert trajectory.flags.f_contiguous
    assert trajectory.flags.writeable
    np.testing.assert_array_equal(trajectory[:, 2], 30.0)  # species without reactions
    state = simulator.get_state()
    trajectory[:] = -1.0
    np.testing.assert_array_equal(simulator.get_state(), state)
    again = simulator.run(0, 20, 0.5)  # same element count: the buffer is reused
    assert not np.shares_memory(again, trajectory)
    np.testing.assert_array_equal(again[0], [10.0, 20.0, 30.0])


def test_runs_start_from_the_initial_state_and_continue_the_stream(
    birth_death: CompiledModel,
) -> None:
    simulator = birth_death.simulator()
    simulator.advance(1.0)
    simulator.advance(1.0)
    first = simulator.run(0, 100, 1)
    second = simulator.run(0, 100, 1)
    np.testing.assert_array_equal(first[0], [20.0])
    np.testing.assert_array_equal(second[0], [20.0])
    assert not np.array_equal(first, second)


@pytest.mark.parametrize(
    "change",
    [
        lambda simulator: simulator.set_state([7.0]),
        lambda simulator: simulator.update("S0", 7.0),
    ],
    ids=["set_state", "update"],
)
def test_setting_the_state_moves_the_start_of_the_next_run(
    birth_death: CompiledModel, change: Callable[..., None]
) -> None:
    simulator = birth_death.simulator()
    change(simulator)
    np.testing.assert_array_equal(simulator.run(0, 3, 1)[0], [7.0])


def test_advance_continues_from_the_end_of_a_run(network: Callable[..., CompiledModel]) -> None:
    simulator = network([0.0], [{0: 1.0}], [1e9]).simulator()
    trajectory = simulator.run(0, 2, 1)
    assert trajectory[-1, 0] > trajectory[0, 0]
    after = simulator.advance(1.0)
    assert after[0] > trajectory[-1, 0]


def test_model_without_species(build_library: Callable[[str], Path]) -> None:
    directory = build_library(PARAMETERS_AS_PROPENSITIES % {"n_reactions": 1})
    simulator = core_model(
        cache_dir=str(directory),
        stoich_indptr=[0, 0],
        parameter_ids=["k"],
        parameter_values=[5.0],
    ).simulator()
    assert simulator.run(0, 1, 0.25).shape == (5, 0)
    assert simulator.get_state().shape == (0,)


@pytest.mark.parametrize(
    ("start", "stop", "step", "message"),
    [
        (0, 10, 0, "step must be positive"),
        (0, 10, -1, "step must be positive"),
        (0, 10, -math.inf, "step must be positive"),
        (10, 0, 1, "run needs stop at or after start"),
        (0, -1e-9, 1, "run needs stop at or after start"),
        (math.nan, 10, 1, "run needs start, stop and step that are not NaN"),
        (0, math.nan, 1, "run needs start, stop and step that are not NaN"),
        (0, 10, math.nan, "run needs start, stop and step that are not NaN"),
        (math.inf, math.inf, 1, "run needs start, stop and step that are not NaN"),
        (
            0,
            2**31 - 1,
            1,
            "run has too many sample times: (stop - start) / step must be below 2147483647",
        ),
        (
            0,
            math.inf,
            1,
            "run has too many sample times: (stop - start) / step must be below 2147483647",
        ),
    ],
)
def test_refused_grids_change_nothing(
    counted_birth_death: CompiledModel, start: float, stop: float, step: float, message: str
) -> None:
    simulator = counted_birth_death.simulator()
    simulator.set_state([3.0])
    simulator.advance(0.5)
    state = simulator.get_state()
    calls = call_counter(Path(counted_birth_death.directory))
    before = calls.value
    with raises_exactly(ValueError, message):
        simulator.run(start, stop, step)
    assert calls.value == before
    np.testing.assert_array_equal(simulator.get_state(), state)
    np.testing.assert_array_equal(simulator.initial_state, [3.0])


def test_trajectory_too_large_for_memory(network: Callable[..., CompiledModel]) -> None:
    with open("/proc/sys/vm/overcommit_memory") as setting:
        if setting.read().strip() == "1":
            pytest.skip("the kernel grants any allocation, so the run would really start")
    amounts = [1.0] * 2000
    simulator = network(amounts, [{0: 1.0}], [1.0]).simulator()
    simulator.set_state([2.0] * 2000)
    with pytest.raises(MemoryError):
        simulator.run(0, 2**31 - 2, 1)  # 2**31 - 1 rows of 2000 species: 34 TB
    np.testing.assert_array_equal(simulator.get_state(), [2.0] * 2000)
    assert simulator.run(0, 1, 1).shape == (2, 2000)
