"""The trajectory engine as every route sees it: events located, strict time triggers, bounds
over the species a model reads, methods, the stepper, and the faults that used to give a
plausible wrong number.

Statistical checks use fixed seeds and limits of 4.5 standard errors: about 7e-6 false alarms
per check for a correct engine."""

from __future__ import annotations

import math
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kavrel
from kavrel import Event, Model, _run, _runner

Z = 4.5


def reset_model() -> Model:
    """Immigration at rate 10, X set back to 0 whenever it reaches 30: X cycles through
    0..29 uniformly, so its long-run mean is 14.5."""
    return Model(
        species={"X": 0},
        parameters={"k": 10.0},
        reactions=[("-> X", "k")],
        events=[Event("X >= 30", {"X": "0"})],
    )


@pytest.mark.parametrize("method", ["auto", "ssa", "tau-leap"])
@pytest.mark.parametrize("spacing", [1.0, 0.01])
def test_state_event_is_located_whatever_the_sample_spacing(method: str, spacing: float) -> None:
    times = np.arange(0.0, 100.0 + spacing / 2, spacing)
    ensemble = kavrel.simulate(reset_model(), times, trajectories=400, seed=11, method=method)
    late = ensemble.mean[times >= 20.0, 0]
    # Uniform on 0..29 (variance 74.9); samples of one trajectory 1 apart are nearly
    # independent over a 3 s cycle, so the standard error is bounded generously.
    error = math.sqrt(74.9 / (400 * 80)) * 3
    assert abs(late.mean() - 14.5) < Z * error


@pytest.mark.parametrize("points", [2, 11, 101])
def test_strict_time_trigger_fires_at_its_time(points: int) -> None:
    model = Model(
        species={"A": 0},
        parameters={"k": 1.0},
        reactions=[("-> A", "k")],
        events=[Event("time > 4", {"A": "0"})],
    )
    ensemble = kavrel.simulate(model, np.linspace(0.0, 6.0, points), trajectories=20000, seed=5)
    # Reset at 4, then Poisson(2) at 6.
    assert abs(ensemble.mean[-1, 0] - 2.0) < Z * math.sqrt(2.0 / 20000)


def test_rate_law_reading_a_species_no_reaction_consumes_bounds_the_leap() -> None:
    # B is only produced; A's production switches off once B passes 50. A leap that carried B
    # past 50 would overshoot A: the exact answer for A at t = 10 is the count of firings
    # while B <= 50, i.e. E[A] = 51 * 0.5 (B's firings come at rate 1, A's at 0.5).
    model = Model(
        species={"A": 0, "B": 0},
        reactions=[("-> B", "1"), ("-> A", "0.5 * (B <= 50)")],
    )
    ensemble = kavrel.simulate(model, [0.0, 200.0], trajectories=4000, seed=3)
    standard_error = math.sqrt(51 * 0.5 * 1.5 / 4000)  # a negative binomial's variance
    assert abs(ensemble.mean[-1, 0] - 25.5) < Z * standard_error


def test_stepper_is_trajectory_index_of_its_seed_and_honours_events_and_time() -> None:
    model = Model(
        species={"X": 0},
        parameters={"k": 10.0},
        reactions=[("-> X", "k * (time < 5)")],
        events=[Event("X >= 30", {"X": "0"})],
        rules={"double": "2 * X"},
    )
    times = [0.0, 1.0, 2.5, 4.0, 7.0]
    ensemble = kavrel.simulate(model, times, trajectories=3, seed=9, keep_trajectories=True)
    assert ensemble.trajectories is not None
    stepper = kavrel.Stepper(model, seed=9, index=2)
    rows = [stepper.outputs()] + [stepper.advance_to(t) for t in times[1:]]
    np.testing.assert_array_equal(np.array(rows), ensemble.trajectories[2])
    assert stepper["double"] == 2 * stepper["X"]
    before = stepper["X"]
    assert stepper.advance_to(20.0)[0] == before  # production stopped at time 5
    stepper["X"] = 29
    stepper["k"] = 0.0
    assert stepper.advance_to(21.0)[0] == 29
    with pytest.raises(ValueError, match="at or after the current time"):
        stepper.advance_to(3.0)
    with pytest.raises(KeyError, match="'nope'"):
        stepper["nope"]


@pytest.mark.parametrize("method", ["auto", "ssa", "tau-leap"])
def test_infinite_propensity_is_an_error_naming_reaction_time_and_amounts(method: str) -> None:
    model = Model(species={"X": 3}, reactions=[("X ->", "1 / X")])
    with pytest.raises(
        kavrel.SimulationError,
        match=r"reaction 'R1' has an infinite propensity at time .*reads X = 0",
    ):
        kavrel.simulate(model, [0.0, 1000.0], trajectories=2, seed=1, method=method)


@pytest.mark.parametrize("method", ["auto", "ssa"])
def test_reaction_without_reactants_to_fire_does_not_stall(method: str) -> None:
    model = Model(species={"X": 3}, parameters={"k": 1e7}, reactions=[("X ->", "k")])
    ensemble = kavrel.simulate(model, [0.0, 1e6], trajectories=20, seed=1, method=method)
    assert ensemble.max[-1, 0] == 0.0


def test_huge_populations_keep_their_counts() -> None:
    model = Model(species={"X": 1e13}, parameters={"k": 1.0}, reactions=[("X ->", "k * X")])
    ensemble = kavrel.simulate(model, [0.0, 1.0], trajectories=50, seed=2)
    # Within the leaps' bias at the default tolerance (about 0.1%); one count held at 2^31 - 1
    # per draw gave 2.4 times the exact mean.
    assert abs(ensemble.mean[-1, 0] / (1e13 * math.exp(-1.0)) - 1.0) < 3e-3


def test_leaps_whose_counts_could_not_be_exact_are_an_error() -> None:
    # From X = 0: a start at 2^53 or more is refused before the run, as a model fault.
    model = Model(species={"X": 0}, parameters={"k": 1e19}, reactions=[("-> X", "k")])
    with pytest.raises(
        kavrel.SimulationError,
        match=r"reaction 'R1' would fire 5e\+18 times on average in one leap at time 0, above",
    ):
        kavrel.simulate(model, [0.0, 1.0], trajectories=2, seed=1, step=0.5)
    model = Model(species={"X": 1e19}, parameters={"k": 1.0}, reactions=[("X ->", "k * X")])
    with pytest.raises(kavrel.ModelError, match="species 'X' would hold 1e\\+19 molecules"):
        kavrel.simulate(model, [0.0, 1.0], trajectories=2, seed=1, step=0.5)


COUNT_LIMIT = 2**53
UNCOUNTABLE = (
    r"2\^53 or more, where a firing no longer changes a count by exactly one: simulate fewer "
    "molecules"
)


@pytest.mark.parametrize(
    ("target", "assigned", "message"),
    [
        ("Y", "0/0", r"event 'spoil' sets species 'Y' to NaN at time 1: an event must assign a"),
        ("Y", "10^400", r"event 'spoil' sets species 'Y' to inf at time 1: an event must assign"),
        (
            "Y",
            str(COUNT_LIMIT),
            r"event 'spoil' at time 1: species 'Y' would hold 9007199254740992 molecules, "
            + UNCOUNTABLE,
        ),
        ("q", "0/0", r"event 'spoil' sets parameter 'q' to NaN at time 1: an event must assign"),
    ],
    ids=["nan", "inf", "2^53", "parameter-nan"],
)
@pytest.mark.parametrize("method", ["auto", "ssa"])
def test_an_event_assigning_a_value_no_count_can_hold_is_an_error(
    target: str, assigned: str, message: str, method: str
) -> None:
    # No rate law reads Y or q (a rule reads q), so nothing else would notice what the event
    # left there.
    model = Model(
        species={"X": 10, "Y": 0},
        parameters={"k": 1.0, "q": 1.0},
        reactions=[("X -> Y", "k * X")],
        rules={"twice_q": "2 * q"},
        events=[Event("time >= 1", {target: assigned}, id="spoil")],
    )
    with pytest.raises(kavrel.SimulationError, match=r"^trajectory 0: " + message):
        kavrel.simulate(model, [0.0, 1.0, 2.0], trajectories=20, seed=1, method=method)
    stepper = kavrel.Stepper(model, seed=1, method=method)
    with pytest.raises(kavrel.SimulationError, match="^" + message):
        stepper.advance_to(2.0)


@pytest.mark.parametrize("method", ["auto", "ssa", "tau-leap"])
def test_firings_that_take_a_count_to_2_53_are_an_error_not_lost(method: str) -> None:
    # From 2^53 on, immigration at 10 per unit time would add nothing at all.
    model = Model(
        species={"X": COUNT_LIMIT - 100}, parameters={"k": 10.0}, reactions=[("-> X", "k")]
    )
    with pytest.raises(
        kavrel.SimulationError,
        match=r"^trajectory 0: at time \S+: species 'X' would hold \d+ molecules, " + UNCOUNTABLE,
    ):
        kavrel.simulate(model, [0.0, 5.0, 30.0], trajectories=2, seed=1, method=method)
    below = kavrel.simulate(model, [0.0, 5.0], trajectories=2, seed=1, method=method)
    assert (below.max[-1] < COUNT_LIMIT).all()


def runaway_model() -> Model:
    """X grows slowly until S appears, at a random time (rarely early), and fast after: a few
    trajectories in a hundred outgrow any count."""
    return Model(
        species={"X": 1, "S": 0},
        parameters={"k": 0.6},
        reactions=[("-> S", "0.005 * (S < 1)"), ("X -> 2 X", "k * X * (0.5 + 4 * S)")],
    )


@pytest.mark.parametrize("threads", [1, 4])
def test_a_failed_trajectory_keeps_the_ensemble_of_those_before_it(threads: int) -> None:
    # Trajectory 20 of seed 3 is the first to outgrow what a count can hold; trajectories
    # after it are left out whichever thread finished them, so the partial ensemble is the
    # ensemble of 20 trajectories, bit for bit.
    times = [0.0, 10.0, 20.0]
    settings = {
        "seed": 3,
        "keep_trajectories": True,
        "distributions": True,
        "first_passage": {"thousand": "X >= 1000"},
    }
    with pytest.raises(kavrel.SimulationError) as raised:
        kavrel.simulate(runaway_model(), times, trajectories=64, threads=threads, **settings)
    message = str(raised.value)
    assert re.match(r"trajectory 20: at time \S+: species 'X' would hold \d+ molecules", message)
    assert re.search(r"; its amounts then: X = \d+, S = 1\. ", message)
    assert "The ensemble of the 20 trajectories before it (0 to 19)" in message
    assert "stop_when" in message
    partial = raised.value.partial
    assert isinstance(partial, kavrel.Ensemble)
    whole = kavrel.simulate(runaway_model(), times, trajectories=20, threads=threads, **settings)
    assert partial.n == whole.n == 20
    for name in ("mean", "std", "min", "max", "count", "trajectories"):
        np.testing.assert_array_equal(getattr(partial, name), getattr(whole, name), err_msg=name)
    assert partial.distributions is not None
    assert whole.distributions is not None
    np.testing.assert_array_equal(partial.median, whole.median)
    assert partial.first_passage is not None
    assert whole.first_passage is not None
    np.testing.assert_array_equal(partial.first_passage.times, whole.first_passage.times)
    # The remedy the message suggests: each trajectory ends before it grows so far.
    stopped = kavrel.simulate(
        runaway_model(),
        times,
        trajectories=64,
        seed=3,
        threads=threads,
        first_passage={"big": "X > 1e6"},
        stop_when="big",
    )
    assert stopped.n == 64


@pytest.mark.parametrize(
    ("mean", "k"),
    [(20.0, 2.0), (2000.0, 200.0)],  # exact steps, and leaps from about 5,000 up
)
@pytest.mark.parametrize("method", ["auto", "ssa", "tau-leap"])
def test_methods_agree_with_immigration_death(method: str, mean: float, k: float) -> None:
    model = Model(
        species={"X": 0},
        parameters={"k": k, "d": 0.1},
        reactions=[("-> X", "k"), ("X ->", "d * X")],
    )
    ensemble = kavrel.simulate(model, [0.0, 5.0, 60.0], trajectories=4000, seed=17, method=method)
    for row, t in ((1, 5.0), (2, 60.0)):
        expected = mean * (1.0 - math.exp(-0.1 * t))  # Poisson at every time from X = 0
        assert abs(ensemble.mean[row, 0] - expected) < Z * math.sqrt(expected / 4000)


def test_library_that_reads_more_than_the_core_is_given_is_refused(tmp_path: object) -> None:
    # Once a segfault: the library read parameters past the empty vector it was handed.
    code = textwrap.dedent(
        """
        import _kavrel_core, kavrel
        model = kavrel.Model(species={"X": 1}, parameters={"k": 1.0}, reactions=[("X ->", "k * X")])
        arguments = model.compile().constructor_arguments()
        arguments["parameter_ids"], arguments["parameter_values"] = [], []
        try:
            _kavrel_core.StochasticModule(**arguments)
        except ValueError as error:
            print(error)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=False
    )
    assert done.returncode == 0, done.stderr
    assert (
        "parameter_values size must be at least the model library's parameter count 1, not 0"
        in done.stdout
    )


def test_run_of_any_size_holds_nothing_per_trajectory() -> None:
    # 2^58 trajectories: one byte each was std::bad_alloc before anything ran.
    model = Model(species={"X": 5}, parameters={"d": 1.0}, reactions=[("X ->", "d * X")])
    started = _runner.start(
        _run.native_model(model.compile()),
        [0.0, 1.0],
        trajectories=2**58,
        step=None,
        tolerance=0.002,
        seed=1,
        threads=2,
        keep_trajectories=False,
    )
    while started.finished == 0:
        started.wait(0.01)
    started.cancel()
    while not started.wait(0.05):
        pass
    statistics, kept, finished, cancelled = started.result()
    assert cancelled
    assert kept is None
    assert finished > 0
    assert (np.asarray(statistics.count) == finished).all()
