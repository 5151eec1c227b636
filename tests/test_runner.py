"""The native ensemble runner (kavrel._runner) on hand-written model libraries: seeds, blocks
and the merge tree, steps and sample times, events and rules, cancellation and errors."""

from __future__ import annotations

import math
import pickle
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

from kavrel import _runner
from runner_models import BIRTH_DEATH, RunnerModel, full_abi_source, run

BuildLibrary = Callable[[str], Path]

# Each side of 2^32 and of 2^64 (a seed below 2^64 is converted without a call of Python).
SEEDS = [0, 1, 12345, 2**32 - 1, 2**32, 2**64 - 1, 2**64, 2**64 + 7, 2**128 - 1]
INDICES = [0, 1, 15, 2**32 - 1, 2**32, 2**40 + 3]


@pytest.fixture
def birth_death(build_library: BuildLibrary) -> RunnerModel:
    return RunnerModel(
        directory=build_library(BIRTH_DEATH),
        initial_state=[50.0],
        parameter_values=[0.2, 0.1],
        reactions=[{0: 1.0}, {0: -1.0}],
        reactant_orders=[(1, 1)],
    )


def statistics_arrays(statistics: _runner.Statistics) -> list[np.ndarray]:
    return [np.asarray(getattr(statistics, name)) for name in ("count", "mean", "m2", "min", "max")]


def assert_bitwise_equal(left: _runner.Statistics, right: _runner.Statistics) -> None:
    for a, b in zip(statistics_arrays(left), statistics_arrays(right), strict=True):
        np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))


# --- Seeds -----------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", SEEDS)
def test_seed_state_is_numpy_seed_sequence(seed: int) -> None:
    for index in INDICES:
        expected = np.random.SeedSequence(seed, spawn_key=(index,)).generate_state(700, np.uint32)
        np.testing.assert_array_equal(_runner.seed_state(seed, index, 700), expected)


@pytest.mark.parametrize("seed", SEEDS)
def test_trajectory_engine_draws_numpy_mt19937_outputs_from_the_second_on(seed: int) -> None:
    # numpy's MT19937 from the same SeedSequence holds the same 624 words (word 0 set to
    # 0x80000000) at position 623: its first output is one the runner's engine never draws.
    for index in INDICES:
        numpy_engine = np.random.MT19937(np.random.SeedSequence(seed, spawn_key=(index,)))
        assert numpy_engine.state["state"]["key"][0] == 0x80000000
        expected = numpy_engine.random_raw(1 + 1500)[1:].astype(np.uint32)
        np.testing.assert_array_equal(_runner.engine_outputs(seed, index, 1500), expected)


@pytest.mark.parametrize(
    ("seed", "index", "words"),
    [
        (0, 0, [0xDFF7B411, 0x784DFB2C, 0x56CF8F57, 0xCA65717F]),
        (2**128 - 1, 2**40 + 3, [0x59E0DF9F, 0xF8CB5473, 0x2A61E07F, 0xB7CB2395]),
    ],
)
def test_known_seed_words(seed: int, index: int, words: list[int]) -> None:
    # Written-down figures (from numpy 2.5), so that the derivation cannot drift with numpy.
    np.testing.assert_array_equal(_runner.seed_state(seed, index, 4), words)


@pytest.mark.parametrize("seed", [-1, 2**128, 2**200])
def test_seed_out_of_range(seed: int) -> None:
    with pytest.raises(ValueError, match=r"seed must be an int from 0 to 2\*\*128 - 1"):
        _runner.seed_state(seed, 0, 1)


# --- Blocks, threads and the merge tree ------------------------------------------------------


@pytest.mark.parametrize("step", [0.05, None])
def test_statistics_bitwise_equal_for_any_thread_count(
    birth_death: RunnerModel, step: float | None
) -> None:
    model = birth_death.build()
    times = np.linspace(0.0, 10.0, 11)
    results = [
        run(model, times, trajectories=300, step=step, seed=7, threads=threads)
        for threads in (1, 2, 7)
    ]
    for result in results:
        assert result.finished == 300
        assert not result.cancelled
        assert (np.asarray(result.statistics.count) == 300).all()
    for other in results[1:]:
        assert_bitwise_equal(results[0].statistics, other.statistics)


def test_a_run_cut_off_on_the_callers_thread_goes_on_bit_for_bit(birth_death: RunnerModel) -> None:
    # One thread's run starts on the caller's thread and is handed to a thread of its own at
    # the slice's deadline, part way through a trajectory (each takes 100,000 steps): that
    # trajectory is simulated again from its seed, so nothing differs from a threaded run.
    model = birth_death.build()
    times = np.linspace(0.0, 10.0, 11)
    waits: list[int] = []
    alone = run(
        model,
        times,
        trajectories=40,
        step=1e-4,
        seed=5,
        threads=1,
        keep_trajectories=True,
        on_wait=lambda started: waits.append(started.finished),
    )
    assert waits, "the run ended within the caller's slice: it tests nothing"
    threaded = run(
        model, times, trajectories=40, step=1e-4, seed=5, threads=3, keep_trajectories=True
    )
    assert alone.finished == threaded.finished == 40
    assert alone.trajectories is not None
    assert threaded.trajectories is not None
    np.testing.assert_array_equal(alone.trajectories, threaded.trajectories)
    assert_bitwise_equal(alone.statistics, threaded.statistics)


def test_trajectory_i_is_the_same_in_ensembles_of_any_size(birth_death: RunnerModel) -> None:
    model = birth_death.build()
    times = np.linspace(0.0, 5.0, 6)
    small = run(model, times, trajectories=20, seed=3, keep_trajectories=True, threads=1)
    large = run(model, times, trajectories=37, seed=3, keep_trajectories=True, threads=3)
    assert small.trajectories is not None
    assert large.trajectories is not None
    assert large.trajectories.shape == (37, 6, 1)
    np.testing.assert_array_equal(small.trajectories, large.trajectories[:20])
    other_seed = run(model, times, trajectories=20, seed=4, keep_trajectories=True)
    assert other_seed.trajectories is not None
    assert not np.array_equal(other_seed.trajectories, small.trajectories)


def test_block_ranges_reduced_apart_merge_into_the_whole_run_bit_for_bit(
    birth_death: RunnerModel,
) -> None:
    # 200 trajectories are 13 blocks, a tree over 16: reduce [0, 8), [8, 12) and [12, 16)
    # apart, as a cluster would, and merge them as the tree does.
    model = birth_death.build()
    times = np.linspace(0.0, 4.0, 5)
    whole = run(model, times, trajectories=200, seed=11, threads=3).statistics
    assert (whole.first_block, whole.block_count) == (0, 16)

    def part(first: int, count: int) -> _runner.Statistics:
        result = run(model, times, trajectories=200, seed=11, first_block=first, block_count=count)
        return result.statistics

    merged = _runner.merge(part(0, 8), _runner.merge(part(8, 4), part(12, 4)))
    assert (merged.first_block, merged.block_count) == (0, 16)
    assert_bitwise_equal(whole, merged)
    # A range past the last trajectory is empty, and merging with it changes no bit.
    empty = part(16, 16)
    assert (np.asarray(empty.count) == 0).all()
    assert_bitwise_equal(_runner.merge(whole, empty), whole)


def test_kept_trajectories_give_numpy_statistics(birth_death: RunnerModel) -> None:
    result = run(
        birth_death.build(),
        np.linspace(0.0, 10.0, 21),
        trajectories=150,
        seed=5,
        keep_trajectories=True,
        threads=4,
    )
    kept = result.trajectories
    assert kept is not None
    assert kept.shape == (150, 21, 1)
    statistics = result.statistics
    np.testing.assert_allclose(statistics.mean, kept.mean(axis=0), rtol=1e-12)
    m2 = ((kept - kept.mean(axis=0)) ** 2).sum(axis=0)
    np.testing.assert_allclose(statistics.m2, m2, rtol=1e-10, atol=1e-9)
    np.testing.assert_array_equal(statistics.min, kept.min(axis=0))
    np.testing.assert_array_equal(statistics.max, kept.max(axis=0))


def test_tables_mask_what_too_few_trajectories_give() -> None:
    # Elements holding 0, 1, 2 and 5 values (as a cancelled or merged range may), one with a
    # NaN among them: the tables are numpy's mean, sample variance (ddof 1), its root, min
    # and max of those values, NaN where there are none (and variance where fewer than two),
    # bit for bit as numpy computes them from the node.
    count = np.array([[0, 1, 2, 5]], np.int64)
    mean = np.array([[0.0, 3.0, 2.5, 7.0]])
    m2 = np.array([[0.0, 0.0, 0.5, np.nan]])
    low = np.array([[np.inf, 3.0, 2.0, np.nan]])
    high = np.array([[-np.inf, 3.0, 3.0, np.nan]])
    node = _runner.Statistics(0, 1, count, mean, m2, low, high)
    with np.errstate(invalid="ignore", divide="ignore"):
        var = np.where(count > 1, m2 / (count - 1), np.nan)
        expected = [
            np.where(count == 0, np.nan, mean),
            var,
            np.sqrt(var),
            np.where(count == 0, np.nan, low),
            np.where(count == 0, np.nan, high),
        ]
    tables = node.tables()
    assert len(tables) == len(expected)
    for table, reference in zip(tables, expected, strict=True):
        np.testing.assert_array_equal(table.view(np.uint64), reference.view(np.uint64))
    assert np.isnan(tables[0][0, 0])
    assert tables[2][0, 2] == np.sqrt(0.5)


def test_merge_refuses_ranges_that_are_not_siblings(birth_death: RunnerModel) -> None:
    model = birth_death.build()
    node = run(model, [0.0, 1.0], trajectories=16, block_count=1).statistics
    for left, right in [(node, node), (node, pickle.loads(pickle.dumps(node)))]:
        with pytest.raises(ValueError, match="merge needs two sibling block ranges"):
            _runner.merge(left, right)
    restored = pickle.loads(pickle.dumps(node))
    assert_bitwise_equal(restored, node)
    with pytest.raises(ValueError, match="one shape"):
        _runner.Statistics(0, 1, np.zeros((2, 1), np.int64), *[np.zeros((2, 2))] * 4)


# --- Steps and sample times ------------------------------------------------------------------


CLOCK_SOURCE = full_abi_source(
    n_species=1,
    n_parameters=1,
    n_reactions=1,
    propensities="out[0] = p[0];",
    triggers="out[0] = t >= 2.5;",
    event_times="out[0] = 2.5;",
    assignments="out[0] = 1000.0;",
    n_events=1,
)


def clock_model(build_library: BuildLibrary, rate: float) -> RunnerModel:
    return RunnerModel(
        directory=build_library(CLOCK_SOURCE),
        initial_state=[0.0],
        parameter_values=[rate],
        reactions=[{0: 1.0}],
        reactant_orders=[(0, 0)],
        events=[([("species", 0)], True, True, True)],
    )


def test_steps_end_on_sample_and_event_times_and_see_their_start_time(
    build_library: BuildLibrary,
) -> None:
    model = clock_model(build_library, rate=1.0)
    built = model.build()
    model.reset_recording()
    result = run(built, [0.0, 0.7, 3.0], step=1.0, threads=1, keep_trajectories=True)
    # Steps of 1 from each sample time, cut at the sample times 0.7 and 3 and at the event
    # time 2.5; propensities see the time at the start of each step.
    np.testing.assert_array_equal(model.recorded_times(), [0.0, 0.7, 1.7, 2.5])
    assert result.trajectories is not None
    assert result.trajectories[0, 2, 0] >= 1000.0  # the event fired at 2.5


def test_no_propensity_jumps_to_the_next_sample_or_event_time(
    build_library: BuildLibrary,
) -> None:
    model = clock_model(build_library, rate=0.0)
    built = model.build()
    model.reset_recording()
    result = run(built, [0.0, 1.0, 5.0], step=0.001, threads=1, keep_trajectories=True)
    np.testing.assert_array_equal(model.recorded_times(), [0.0, 1.0, 2.5])
    assert result.trajectories is not None
    np.testing.assert_array_equal(result.trajectories[0, :, 0], [0.0, 0.0, 1000.0])


def test_adaptive_steps_stay_inside_sample_intervals(birth_death: RunnerModel) -> None:
    times = [0.0, 0.3, 0.30001, 2.0]
    result = run(birth_death.build(), times, step=None, tolerance=0.5, trajectories=64)
    assert (np.asarray(result.statistics.count) == 64).all()


# --- Events and rules ------------------------------------------------------------------------


# Immigration X at rate p0, with Y = 2 X + p1 as a rule output; event 0 (time >= 5) resets X
# to 0, event 1 (X >= 30) sets X to p2 (rounded and clamped), event 2 (time >= 7) stops
# immigration. Events 0 and 1 may fire together: event 1's value stands.
EVENTS_SOURCE = full_abi_source(
    n_species=1,
    n_parameters=3,
    n_reactions=1,
    propensities="out[0] = p[0];",
    outputs="out[0] = x[0]; out[1] = 2.0 * x[0] + p[1];",
    n_outputs=2,
    triggers="out[0] = t >= 5.0; out[1] = x[0] >= 30.0; out[2] = t >= 7.0;",
    event_times="out[0] = 5.0; out[1] = INFINITY; out[2] = 7.0;",
    assignments="if (e == 0) out[0] = 0.0; else if (e == 1) out[0] = p[2]; else out[0] = 0.0;",
    n_events=3,
)


def events_model(build_library: BuildLibrary, reset_value: float) -> RunnerModel:
    return RunnerModel(
        directory=build_library(EVENTS_SOURCE),
        initial_state=[0.0],
        parameter_values=[20.0, 0.5, reset_value],
        reactions=[{0: 1.0}],
        reactant_orders=[(0, 0)],
        events=[
            ([("species", 0)], True, True, True),
            ([("species", 0)], True, True, True),
            ([("parameter", 0)], True, True, True),
        ],
    )


@pytest.mark.parametrize(("reset_value", "stored"), [(2.5, 3.0), (-3.7, 0.0), (4.4, 4.0)])
def test_time_and_species_triggered_resets_and_a_rule_output(
    build_library: BuildLibrary, reset_value: float, stored: float
) -> None:
    # Samples at every step end, so each event's result shows at the sample where it fired.
    times = np.round(np.arange(101) * 0.1, 10)
    result = run(
        events_model(build_library, reset_value).build(),
        times,
        trajectories=40,
        step=0.1,
        keep_trajectories=True,
    )
    kept = result.trajectories
    assert kept is not None
    assert kept.shape == (40, len(times), 2)
    x, y = kept[..., 0], kept[..., 1]
    np.testing.assert_array_equal(y, 2.0 * x + 0.5)  # the rule, from the first sample on
    # The species-triggered reset leaves X below 30 at every sample, at a whole value.
    assert (x < 30.0).all()
    assert (x == np.round(x)).all()
    assert (x == stored).any()  # samples show the reset value
    # The time-triggered reset fires at t = 5 exactly: the sample there shows its result
    # (or the species-triggered one's, which fires together with it and comes later).
    at_five = x[:, times == 5.0]
    assert np.isin(at_five, [0.0, stored]).all()
    assert (at_five == 0.0).any()
    # Immigration stops at t = 7: nothing changes after.
    after = times >= 7.0
    np.testing.assert_array_equal(x[:, after], x[:, [np.argmax(after)]].repeat(after.sum(), 1))


SWAP_SOURCE = full_abi_source(
    n_species=2,
    n_parameters=0,
    n_reactions=0,
    propensities="",
    triggers="out[0] = x[0] >= 0.0; out[1] = t >= 1.0;",
    event_times="out[0] = INFINITY; out[1] = 1.0;",
    # Event 0 doubles X and Y; event 1 swaps them, both from the values at the trigger.
    assignments=(
        "if (e == 0) { out[0] = 2.0 * x[0]; out[1] = 2.0 * x[1]; }"
        " else { out[0] = x[1]; out[1] = x[0]; }"
    ),
    n_events=2,
)


@pytest.mark.parametrize(("initial_value", "start"), [(True, [3.0, 5.0]), (False, [6.0, 10.0])])
def test_initial_value_and_assignments_applied_together(
    build_library: BuildLibrary, initial_value: bool, start: list[float]
) -> None:
    model = RunnerModel(
        directory=build_library(SWAP_SOURCE),
        initial_state=[3.0, 5.0],
        parameter_values=[],
        reactions=[],
        reactant_orders=[(0, 0), (0, 0)],
        events=[
            ([("species", 0), ("species", 1)], initial_value, True, True),
            ([("species", 0), ("species", 1)], True, True, True),
        ],
    )
    result = run(model.build(), [0.0, 0.5, 1.0, 2.0], keep_trajectories=True, threads=1)
    assert result.trajectories is not None
    np.testing.assert_array_equal(result.trajectories[0, 0], start)  # a true trigger at t = 0
    np.testing.assert_array_equal(result.trajectories[0, 2], start[::-1])  # swapped at once


def test_events_and_rules_bitwise_equal_for_any_thread_count(build_library: BuildLibrary) -> None:
    model = events_model(build_library, 2.5).build()
    times = np.linspace(0.0, 10.0, 41)
    one, many = (
        run(model, times, trajectories=100, step=None, seed=12, threads=threads)
        for threads in (1, 5)
    )
    assert_bitwise_equal(one.statistics, many.statistics)


CYCLE_SOURCE = full_abi_source(
    n_species=1,
    n_parameters=0,
    n_reactions=0,
    propensities="",
    triggers="out[0] = x[0] == 0.0; out[1] = x[0] == 1.0;",
    event_times="out[0] = INFINITY; out[1] = INFINITY;",
    assignments="out[0] = e == 0 ? 1.0 : 0.0;",
    n_events=2,
)


def test_events_that_trigger_each_other_forever_raise(build_library: BuildLibrary) -> None:
    model = RunnerModel(
        directory=build_library(CYCLE_SOURCE),
        initial_state=[0.0],
        parameter_values=[],
        reactions=[],
        reactant_orders=[(0, 0)],
        events=[([("species", 0)], False, True, True), ([("species", 0)], True, True, True)],
    )
    with pytest.raises(RuntimeError, match="events keep triggering each other at time 0"):
        run(model.build(), [0.0, 1.0], trajectories=40, threads=3)


def test_library_with_compute_propensities_alone_refuses_events(
    birth_death: RunnerModel,
) -> None:
    birth_death.events = [([("species", 0)], True, True, True)]
    with pytest.raises(ValueError, match="1 events, but its library exports only"):
        birth_death.build()


def test_library_counts_must_match_the_model(build_library: BuildLibrary) -> None:
    model = events_model(build_library, 1.0)
    model.parameter_values = [1.0, 2.0]
    with pytest.raises(
        ValueError,
        match="parameter_values size must match the model library's parameter count 3, not 2",
    ):
        model.build()


# --- Cancellation, memory and bad settings ---------------------------------------------------


def test_cancel_stops_promptly_and_keeps_finished_trajectories(
    birth_death: RunnerModel,
) -> None:
    cancel_times: list[float] = []

    def cancel_once_started(started: _runner.Run) -> None:
        if started.finished > 0 and not cancel_times:
            started.cancel()
            cancel_times.append(time.monotonic())

    result = run(
        birth_death.build(),
        np.linspace(0.0, 20.0, 21),
        trajectories=10**7,
        step=0.001,
        threads=4,
        keep_trajectories=False,
        on_wait=cancel_once_started,
    )
    assert time.monotonic() - cancel_times[0] < 1.0
    assert result.cancelled
    finished = result.finished
    assert 0 < finished < 10**7
    assert (np.asarray(result.statistics.count) == finished).all()


def test_kept_trajectories_beyond_available_memory_refused_before_running(
    birth_death: RunnerModel,
) -> None:
    with pytest.raises(MemoryError, match=r"keeping 1099511627776 trajectories .* needs"):
        _runner.start(
            birth_death.build(),
            [0.0, 1.0],
            trajectories=2**40,
            step=0.1,
            tolerance=0.01,
            seed=1,
            threads=1,
            keep_trajectories=True,
        )


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"times": []}, "times must hold at least one sample time"),
        ({"times": [0.0, math.nan]}, "times must be finite"),
        ({"times": [0.0, math.inf]}, "times must be finite"),
        ({"times": [0.0, 2.0, 1.0]}, "times must be sorted"),
        ({"step": 0.0}, "step must be a positive finite number"),
        ({"step": math.nan}, "step must be a positive finite number"),
        ({"step": None, "tolerance": -1.0}, "tolerance must be a positive finite number"),
        ({"trajectories": 0}, "trajectories must be at least 1"),
        ({"threads": 0}, "threads must be at least 1"),
        ({"block_count": 3}, "the block range must be aligned"),
        ({"first_block": 2, "block_count": 4}, "the block range must be aligned"),
    ],
)
def test_bad_settings(birth_death: RunnerModel, settings: dict[str, object], message: str) -> None:
    arguments: dict[str, object] = {
        "times": [0.0, 1.0],
        "trajectories": 10,
        "step": 0.1,
        "tolerance": 0.01,
        "seed": 1,
        "threads": 1,
        "keep_trajectories": False,
    }
    arguments.update(settings)
    with pytest.raises(ValueError, match=message):
        _runner.start(birth_death.build(), **arguments)  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"reactant_orders": []}, "reactant_orders must hold one"),
        ({"reactant_orders": [(1, 2)]}, "reactant_orders entries must be"),
        ({"events": [([("parameter", 5)], True, True, True)]}, "parameter index out of range"),
        ({"events": [([("compartment", 0)], True, True, True)]}, "compartment index out of range"),
        ({"events": [([("volume", 0)], True, True, True)]}, "must be 'species', 'parameter' or"),
        ({"events": [([], True, True)]}, "an event must be \\(targets"),
    ],
)
def test_bad_model_data(birth_death: RunnerModel, change: dict[str, object], message: str) -> None:
    for key, value in change.items():
        setattr(birth_death, key, value)
    with pytest.raises(ValueError, match=message):
        birth_death.build()


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"stoich_indptr": None}, "EnsembleModel needs the field 'stoich_indptr'"),
        ({"events": None}, "EnsembleModel needs the field 'events'"),
        ({"stoich_pointers": [0, 1, 2]}, "EnsembleModel has no field 'stoich_pointers'"),
        ({"n_species": "1"}, "field 'n_species' does not take a value of type str"),
        ({"propensity_time": 3}, "field 'propensity_time' does not take a value of type int"),
        ({"species_ids": "S"}, "field 'species_ids' does not take a value of type str"),
    ],
)
def test_model_fields_are_read_by_name(
    birth_death: RunnerModel, change: dict[str, object], message: str
) -> None:
    fields: dict[str, object] = {
        "directory": str(birth_death.directory),
        "initial_state": birth_death.initial_state,
        "parameter_values": birth_death.parameter_values,
        "compartment_sizes": [],
        "stoich_data": [1.0, -1.0],
        "stoich_indices": [0, 0],
        "stoich_indptr": [0, 1, 2],
        "n_species": 1,
        "n_reactions": 2,
        "events": [],
        "reactant_orders": birth_death.reactant_orders,
    }
    _runner.EnsembleModel(**fields)  # as it is, the model is whole
    # None here leaves the field out.
    changed = {name: value for name, value in (fields | change).items() if value is not None}
    with pytest.raises(TypeError, match=message):
        _runner.EnsembleModel(**changed)
