"""kavrel.simulate and kavrel.Ensemble: moments against exact ones, reproducibility, rules and
events through generated libraries, bad input, interruption, saving and loading."""

from __future__ import annotations

import json
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
import zipfile
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import kavrel
from kavrel import _run, models, testing


def assert_same_ensemble(left: kavrel.Ensemble, right: kavrel.Ensemble) -> None:
    for name in ("times", "mean", "std", "var", "min", "max", "count"):
        a, b = np.asarray(getattr(left, name)), np.asarray(getattr(right, name))
        np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64), err_msg=name)
    if left.trajectories is None:
        assert right.trajectories is None
    else:
        assert right.trajectories is not None
        np.testing.assert_array_equal(left.trajectories, right.trajectories)
    fields = ("species", "n", "seed", "step", "tolerance", "method")
    assert [getattr(left, f) for f in fields] == [getattr(right, f) for f in fields]
    if left.distributions is None:
        assert right.distributions is None
    else:
        assert right.distributions is not None
        for a, b in zip(left.distributions.arrays(), right.distributions.arrays(), strict=True):
            np.testing.assert_array_equal(a, b, strict=True)


def z_scores(
    ensemble: kavrel.Ensemble, mean: np.ndarray, variance: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """z of the sample mean and of the sample variance at each time after the start, the
    variance's standard error estimated from the kept trajectories' fourth central moment."""
    kept = ensemble.trajectories
    assert kept is not None
    n = ensemble.n
    values = kept[:, 1:, 0]
    fourth = ((values - values.mean(axis=0)) ** 4).mean(axis=0)
    sample_variance = ensemble.var[1:, 0]
    variance_error = np.sqrt((fourth - sample_variance**2 * (n - 3) / (n - 1)) / n)
    z_mean = (ensemble.mean[1:, 0] - mean[1:]) / np.sqrt(variance[1:] / n)
    return z_mean, (sample_variance - variance[1:]) / variance_error


# Exact moments at 10,000 trajectories, the default adaptive steps and a fine fixed step. Each
# case has a fixed seed, so it cannot flake; for sampling error alone, a |z| beyond 4 at any of
# the 20 times has a probability below 20 * 6.3e-5 = 1.3e-3, beyond 5 below 20 * 5.7e-7.
MOMENT_CASES = [
    pytest.param(
        models.birth_death(),
        np.linspace(0.0, 20.0, 21),
        lambda t: testing.birth_death_moments(0.2, 0.1, 50.0, t),
        id="birth-death",
    ),
    pytest.param(
        models.immigration_death(),
        np.linspace(0.0, 40.0, 21),
        lambda t: testing.immigration_death_moments(10.0, 0.1, 0.0, t),
        id="immigration-death",
    ),
]


@pytest.mark.parametrize("step", [None, 0.01], ids=["adaptive", "fixed"])
@pytest.mark.parametrize(("model", "times", "moments"), MOMENT_CASES)
def test_moments_match_the_exact_ones(
    model: kavrel.Model, times: np.ndarray, moments: Any, step: float | None
) -> None:
    ensemble = kavrel.simulate(
        model, times, trajectories=10_000, step=step, seed=2026, threads=4, keep_trajectories=True
    )
    assert ensemble.n == 10_000
    assert (ensemble.step, ensemble.tolerance) == (
        (step, None) if step is not None else (None, _run.DEFAULT_TOLERANCE)
    )
    z_mean, z_variance = z_scores(ensemble, *moments(times))
    assert np.abs(z_mean).max() < 4, z_mean
    assert np.abs(z_variance).max() < 5, z_variance


def test_same_seed_same_numbers_any_threads_and_a_recorded_seed() -> None:
    model = models.birth_death()
    times = np.linspace(0.0, 10.0, 11)
    drawn = kavrel.simulate(model, times, trajectories=100, threads=3)
    assert 0 <= drawn.seed < 2**128
    again = kavrel.simulate(model, times, trajectories=100, seed=drawn.seed, threads=1)
    assert_same_ensemble(drawn, again)
    other = kavrel.simulate(model, times, trajectories=100, seed=drawn.seed + 1)
    assert not np.array_equal(other.mean, drawn.mean)


def test_a_compiled_model_changed_in_place_runs_as_it_is_now() -> None:
    # The runner keeps its form of a compiled model run before; a list of it changed since
    # (a CompiledModel is frozen, its lists are not) must not run the old values.
    compiled = models.birth_death().compile()
    times = [0.0, 5.0]
    first = kavrel.simulate(compiled, times, trajectories=20, seed=3)
    assert kavrel.simulate(compiled, times, trajectories=20, seed=3).mean[1, 0] == first.mean[1, 0]
    compiled.initial_state[0] = 7.0
    assert kavrel.simulate(compiled, times, seed=3).mean[0, 0] == 7.0
    compiled.initial_state[0] = 50.0
    compiled.parameter_values[0] = 0.0  # no births
    assert kavrel.simulate(compiled, times, trajectories=20, seed=3).max[1, 0] <= 50.0


def test_kept_trajectories_match_the_statistics_and_one_trajectory_has_no_spread() -> None:
    ensemble = kavrel.simulate(
        models.dimerisation(), np.linspace(0.0, 1.0, 11), trajectories=70, seed=3,
        keep_trajectories=True,
    )  # fmt: skip
    kept = ensemble.trajectories
    assert kept is not None
    assert kept.shape == (70, 11, 2)
    np.testing.assert_allclose(ensemble.mean, kept.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(ensemble.var, kept.var(axis=0, ddof=1), rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(ensemble.std, kept.std(axis=0, ddof=1), rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(ensemble.min, kept.min(axis=0))
    np.testing.assert_array_equal(ensemble.max, kept.max(axis=0))
    np.testing.assert_array_equal(kept[:, :, 0] + 2 * kept[:, :, 1], 300.0)  # A + 2 D
    single = kavrel.simulate(models.dimerisation(), [0.0, 1.0], seed=3)
    assert single.n == 1
    assert np.isnan(single.std).all()
    assert np.isnan(single.var).all()


def test_rules_and_time_and_species_triggered_resets() -> None:
    model = kavrel.Model(
        species={"X": 0},
        parameters={"k": 20.0},
        reactions=[("-> X", "k")],
        rules={"Y": "2 * X + 1"},
        events=[("time >= 5", {"X": "0"}), ("X >= 30", {"X": "2.5"})],
    )
    times = np.round(np.arange(101) * 0.1, 10)
    ensemble = kavrel.simulate(
        model, times, trajectories=50, step=0.1, seed=9, keep_trajectories=True
    )
    assert ensemble.species == ("X", "Y")
    kept = ensemble.trajectories
    assert kept is not None
    x, y = kept[..., 0], kept[..., 1]
    np.testing.assert_array_equal(y, 2 * x + 1)
    assert x.max() < 30  # the species-triggered reset shows at the sample where it fired
    assert (x == 3.0).any()  # 2.5 rounded half away from zero
    # At t = 5 the time-triggered reset sets 0, unless X reached 30 in the same step: then the
    # later event's value stands.
    assert np.isin(x[:, 50], [0.0, 3.0]).all()
    assert (x[:, 50] == 0.0).any()


def test_time_in_rate_laws_is_the_steps_start() -> None:
    # Production of X switches on at t = 1: with steps of 0.3 from 0, the step [0.9, 1.2)
    # starts before it, so no X is made before t = 1.2, and the step from 1.2 makes plenty.
    # Y keeps a reaction going, so the run steps rather than jumps to the next sample.
    model = kavrel.Model(
        species={"X": 0, "Y": 0},
        parameters={"k": 1e6},
        reactions=[("-> X", "piecewise(k, time >= 1, 0)"), ("-> Y", "1")],
    )
    ensemble = kavrel.simulate(model, [0.0, 1.2, 1.5], step=0.3, seed=1)
    np.testing.assert_array_equal(ensemble.mean[:2, 0], [0.0, 0.0])
    assert ensemble.mean[2, 0] > 0


def test_a_runaway_event_cascade_raises_simulation_error() -> None:
    model = kavrel.Model(
        species={"X": 0},
        events=[
            kavrel.Event("X == 0", {"X": "1"}, initial_value=False),
            kavrel.Event("X == 1", {"X": "0"}),
        ],
    )
    with pytest.raises(kavrel.SimulationError, match="events keep triggering each other"):
        kavrel.simulate(model, [0.0, 1.0], trajectories=20)


@pytest.mark.parametrize(
    ("second", "persistent", "from_trigger", "y"),
    [
        # Values from the trigger: Y sees X before the first event (0); at its own
        # execution it sees the first event's 5.
        ("time >= 1", True, True, 1.0),
        ("time >= 1", True, False, 6.0),
        # Triggered together with the first event, whose assignment then makes the trigger
        # false: a persistent event still executes, a non-persistent one does not.
        ("time >= 1 and X < 3", True, True, 1.0),
        ("time >= 1 and X < 3", False, True, 0.0),
        ("time >= 1 and X < 3", False, False, 0.0),
    ],
)
def test_events_of_one_instant_execute_in_priority_order(
    second: str, persistent: bool, from_trigger: bool, y: float
) -> None:
    # The first event has a priority and the second none, so the first executes first.
    model = kavrel.Model(
        species={"X": 0, "Y": 0},
        events=[
            kavrel.Event("time >= 1", {"X": "5"}, priority="1"),
            kavrel.Event(
                second,
                {"Y": "X + 1"},
                persistent=persistent,
                use_values_from_trigger_time=from_trigger,
            ),
        ],
    )
    for step in (None, 0.25):
        ensemble = kavrel.simulate(model, [0.0, 0.5, 1.0, 2.0], trajectories=1, seed=1, step=step)
        np.testing.assert_array_equal(ensemble.mean, [[0, 0], [0, 0], [5, y], [5, y]])


def test_a_skipped_non_persistent_event_fires_when_its_trigger_turns_true_again() -> None:
    # At t = 1 the first event's X = 5 makes the second's trigger false before it executes;
    # at t = 2 the third sets X back to 0, the trigger turns true again, and it fires then.
    # The first has a priority and the second none, so the first executes first.
    model = kavrel.Model(
        species={"X": 0, "Y": 0},
        events=[
            kavrel.Event("time >= 1", {"X": "5"}, priority="1"),
            kavrel.Event("time >= 1 and X < 3", {"Y": "Y + 1"}, persistent=False),
            kavrel.Event("time >= 2", {"X": "0"}),
        ],
    )
    ensemble = kavrel.simulate(model, [0.0, 1.0, 1.5, 2.0, 3.0], trajectories=1, seed=1)
    np.testing.assert_array_equal(ensemble.mean, [[0, 0], [5, 0], [5, 0], [0, 1], [0, 1]])


BAD_ARGUMENTS = [
    ({"times": [0.0, 2.0, 1.0]}, ValueError, r"times must be sorted: times\[2\] = 1.0"),
    ({"times": [0.0, math.nan]}, ValueError, r"times must be finite: times\[1\] is nan"),
    ({"times": [0.0, math.inf]}, ValueError, "times must be finite"),
    ({"times": []}, ValueError, "at least one sample time"),
    ({"times": [[0.0, 1.0]]}, ValueError, "times must be a 1-D array"),
    ({"times": ["a"]}, TypeError, "times must be a 1-D array of numbers"),
    ({"step": 0.0}, ValueError, "step must be a positive finite number"),
    ({"step": -1.0}, ValueError, "step must be a positive finite number"),
    ({"step": "0.1"}, TypeError, "step must be a number"),
    ({"tolerance": 0.0}, ValueError, "tolerance must be a positive finite number"),
    ({"tolerance": math.inf}, ValueError, "tolerance must be a positive finite number"),
    ({"trajectories": 0}, ValueError, "trajectories must be at least 1"),
    ({"trajectories": 2.0}, TypeError, "trajectories must be an int"),
    ({"trajectories": True}, TypeError, "trajectories must be an int, not bool"),
    ({"threads": 0}, ValueError, "threads must be at least 1"),
    ({"seed": -1}, ValueError, r"seed must be an int from 0 to 2\*\*128 - 1"),
    ({"seed": 2**128}, ValueError, r"seed must be an int from 0 to 2\*\*128 - 1"),
    ({"seed": 1.5}, TypeError, "seed must be an int or None"),
    ({"keep_trajectories": 1}, TypeError, "keep_trajectories must be a bool"),
    ({"distributions": "yes"}, TypeError, "distributions must be a bool, not str"),
    (
        {"method": "exact"},
        ValueError,
        "method must be one of 'auto', 'ssa', 'tau-leap', not 'exact'",
    ),
    ({"method": None}, TypeError, "method must be a str, not NoneType"),
    ({"method": "ssa", "step": 0.1}, ValueError, r"step=0.1 .* does not combine with method='ssa'"),
    ({"method": "tau-leap", "step": 0.1}, ValueError, "does not combine with method='tau-leap'"),
    ({"model": "birth_death"}, TypeError, "model must be a kavrel.Model or CompiledModel"),
]


@pytest.mark.parametrize(("change", "error", "message"), BAD_ARGUMENTS)
def test_bad_arguments_fail_before_anything_runs(
    change: dict[str, Any], error: type[Exception], message: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    def never(*arguments: object, **keywords: object) -> None:
        raise AssertionError("the runner was started")

    monkeypatch.setattr(_run._runner, "start", never)
    arguments: dict[str, Any] = {"model": models.birth_death(), "times": [0.0, 1.0]}
    arguments.update(change)
    with pytest.raises(error, match=message):
        kavrel.simulate(arguments.pop("model"), arguments.pop("times"), **arguments)


def test_uncompilable_model_and_oversized_keep_fail_before_anything_runs(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    with monkeypatch.context() as patched:
        patched.setenv("CC", "false")  # a compiler that always fails
        unseen = kavrel.Model(species={"X": 1}, reactions=[("X ->", "0.918273645 * X")])
        with pytest.raises(kavrel.CompileError):
            kavrel.simulate(unseen, [0.0, 1.0])
    start = time.monotonic()
    with pytest.raises(kavrel.EnsembleTooLargeError, match=r"needs .* of memory, but only"):
        kavrel.simulate(
            models.birth_death(), np.linspace(0, 1, 51), trajectories=2**40, keep_trajectories=True
        )
    assert time.monotonic() - start < 5  # refused, not attempted


def test_progress_bar_and_its_absence(
    capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    model = models.birth_death()
    kavrel.simulate(model, [0.0, 1.0], trajectories=40, progress=True)
    assert "40/40" in capsys.readouterr().err
    monkeypatch.setitem(sys.modules, "tqdm", None)  # importing it now raises ImportError
    with pytest.warns(
        UserWarning,
        match=r"needs tqdm, which is not installed: pip install tqdm \(or install kavrel",
    ) as warned:
        ensemble = kavrel.simulate(model, [0.0, 1.0], trajectories=40, progress=True)
    assert len(warned) == 1
    assert ensemble.n == 40


def test_save_and_load_keep_every_field(tmp_path: Path) -> None:
    ensemble = kavrel.simulate(
        models.immigration_death(), np.linspace(0, 5, 6), trajectories=33, seed=2**100 + 5,
        keep_trajectories=True, distributions=True,
    )  # fmt: skip
    path = tmp_path / "run.kavrel"
    ensemble.save(path)
    assert_same_ensemble(kavrel.load(path), ensemble)
    fixed = kavrel.simulate(models.immigration_death(), [0.0, 1.0], step=0.1, seed=1)
    fixed.save(path)  # replaces the file in place
    loaded = kavrel.load(path)
    assert_same_ensemble(loaded, fixed)
    assert loaded.trajectories is None
    assert (loaded.method, loaded.tolerance) == (None, None)
    assert [p.name for p in tmp_path.iterdir()] == ["run.kavrel"]  # no temporary left
    exact = kavrel.simulate(models.immigration_death(), [0.0, 1.0], method="ssa", seed=1)
    exact.save(path)
    assert (kavrel.load(path).method, kavrel.load(path).tolerance) == ("ssa", None)


@pytest.mark.parametrize(("step", "method"), [(None, "auto"), (0.1, None)])
def test_files_written_before_the_method_was_recorded_read_as_the_run_they_were(
    tmp_path: Path, step: float | None, method: str | None
) -> None:
    ensemble = kavrel.simulate(models.immigration_death(), [0.0, 1.0], step=step, seed=1)
    path = tmp_path / "old.npz"
    ensemble.save(path)
    with np.load(path) as archive:
        arrays = {name: archive[name] for name in archive.files}
    header = json.loads(str(arrays["header"][()]))
    del header["method"]
    arrays["header"] = np.array(json.dumps(header))
    np.savez(path, **arrays)
    assert kavrel.load(path).method == method


def test_load_refuses_other_files(tmp_path: Path) -> None:
    text = tmp_path / "text.npz"
    text.write_text("not an archive")
    with pytest.raises(kavrel.EnsembleFormatError, match="is not a saved kavrel ensemble"):
        kavrel.load(text)
    other = tmp_path / "other.npz"
    np.savez(other, header=np.array(json.dumps({"format": "something else"})))
    with pytest.raises(kavrel.EnsembleFormatError, match="is not a saved kavrel ensemble"):
        kavrel.load(other)
    ensemble = kavrel.simulate(models.birth_death(), [0.0, 1.0], seed=1)
    damaged = tmp_path / "damaged.npz"
    ensemble.save(damaged)
    with zipfile.ZipFile(damaged) as archive:
        kept = {name: archive.read(name) for name in archive.namelist() if name != "mean.npy"}
    with zipfile.ZipFile(damaged, "w") as archive:
        for name, data in kept.items():
            archive.writestr(name, data)
    with pytest.raises(kavrel.EnsembleFormatError, match=r"damaged.*mean"):
        kavrel.load(damaged)


def test_to_pandas_and_plot() -> None:
    pytest.importorskip("pandas")
    import matplotlib

    matplotlib.use("Agg")
    ensemble = kavrel.simulate(
        models.dimerisation(), np.linspace(0, 1, 5), trajectories=20, seed=1,
        keep_trajectories=True,
    )  # fmt: skip
    frame = ensemble.to_pandas()
    np.testing.assert_array_equal(frame["mean"]["D"], ensemble.mean[:, 1])
    np.testing.assert_array_equal(frame.index, ensemble.times)
    axes = ensemble.plot("A", trajectories=3)
    assert len(axes.lines) == 1 + 3
    with pytest.raises(ValueError, match="no output named 'B'"):
        ensemble.plot("B")


def test_block_ranges_run_apart_and_reduced_equal_one_run() -> None:
    # The private API that a cluster runner builds on.
    compiled = models.birth_death().compile()
    plan = _run.plan_run(np.linspace(0, 5, 6), trajectories=300, seed=8, step=0.05)
    ranges = _run.block_ranges(plan.trajectories, parts=5)
    assert ranges == [(0, 4), (4, 4), (8, 4), (12, 4), (16, 4)]
    parts = [_run.run_blocks(compiled, plan, first, count) for first, count in ranges]
    assert sum(part.finished for part in parts) == 300
    apart = _run.ensemble_of(compiled.output_ids, plan, parts)
    whole = kavrel.simulate(compiled, plan.times, trajectories=300, seed=8, step=0.05)
    assert_same_ensemble(apart, whole)


INTERRUPTED_CHILD = textwrap.dedent(
    """
    import os, signal, sys, json
    # A child of a background job starts with SIGINT ignored; Ctrl-C must reach this one.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import kavrel
    from kavrel import models

    kavrel.simulate(models.birth_death(), [0.0, 1.0])  # compiles the model first
    threads_before = len(os.listdir("/proc/self/task"))  # numpy's own threads among them
    print("ready", flush=True)
    try:
        kavrel.simulate(models.birth_death(), [0.0, 20.0], trajectories=10**9, step=1e-4,
                        threads=2, keep_trajectories=True)
    except kavrel.EnsembleInterrupted as interrupted:
        ensemble = interrupted.ensemble
        print(json.dumps({
            "n": ensemble.n,
            "count": int(ensemble.count.max()),
            "kept": len(ensemble.trajectories),
            "threads_added": len(os.listdir("/proc/self/task")) - threads_before,
            "keyboard_interrupt": isinstance(interrupted, KeyboardInterrupt),
        }), flush=True)
        sys.exit(3)
    """
)


@pytest.mark.parametrize("threads", [1, 2])
def test_keyboard_interrupt_stops_a_long_run_promptly_with_its_statistics(
    tmp_path: Path, threads: int
) -> None:
    # Keeping a billion trajectories would need far more memory than any machine has: use
    # few sample times, and no more than the run reaches before the signal. One thread's run
    # starts on the caller's thread, and the signal must reach Python all the same.
    script = tmp_path / "child.py"
    script.write_text(
        INTERRUPTED_CHILD.replace("10**9", "4000").replace("threads=2", f"threads={threads}")
    )
    child = subprocess.Popen(
        [sys.executable, str(script)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    assert child.stdout is not None
    assert child.stdout.readline().strip() == "ready"
    time.sleep(1.0)  # into the run: each trajectory takes 200,000 steps
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    output, errors = child.communicate(timeout=30)
    elapsed = time.monotonic() - sent
    assert child.returncode == 3, errors
    report = json.loads(output)
    assert report["keyboard_interrupt"]
    assert 0 < report["n"] < 4000
    assert report["count"] == report["n"] == report["kept"]
    assert report["threads_added"] == 0  # every runner thread has ended
    assert elapsed < 10


# --- The exact regime of the adaptive steps ---------------------------------------------------


def binomial_z_scores(
    ensemble: kavrel.Ensemble, start: int, rate: float
) -> tuple[np.ndarray, np.ndarray]:
    """z of the sample mean and variance, at each time after the first, of a pure death at
    ``rate`` per molecule from ``start`` molecules: exactly Binomial(start, exp(-rate t)). The
    variance's standard error is from the binomial's exact fourth central moment."""
    n = ensemble.n
    p = np.exp(-rate * (ensemble.times[1:] - ensemble.times[0]))
    q = 1.0 - p
    mean = start * p
    variance = start * p * q
    fourth = start * p * q * (1.0 + 3.0 * (start - 2) * p * q)
    z_mean = (ensemble.mean[1:, 0] - mean) / np.sqrt(variance / n)
    spread = np.sqrt((fourth - variance**2 * (n - 3) / (n - 1)) / n)
    return z_mean, (ensemble.var[1:, 0] - variance) / spread


def pure_death(start: int, rate: float) -> kavrel.Model:
    return kavrel.Model(species={"X": start}, parameters={"d": rate}, reactions=[("X ->", "d * X")])


def test_pure_death_from_few_molecules_has_the_exact_binomial_moments() -> None:
    # From 20 molecules every step at the default settings is an exact one, so the ensemble is
    # exact; fixed leaps of 0.025, the adaptive length here without the exact steps, put the
    # mean over five standard errors high at this N. Fixed seed; for sampling error alone a |z|
    # beyond 4 at any of the 12 times, mean or variance, has a probability below
    # 24 x 6.3e-5 = 1.5e-3.
    times = np.linspace(0.0, 6.0, 13)
    ensemble = kavrel.simulate(
        pure_death(20, 0.5), times, trajectories=40_000, seed=2027, threads=4
    )
    z_mean, z_variance = binomial_z_scores(ensemble, 20, 0.5)
    assert np.abs(z_mean).max() < 4, z_mean
    assert np.abs(z_variance).max() < 5, z_variance


def test_leaps_turning_into_exact_steps_keep_amounts_whole_and_the_moments() -> None:
    # From 20,000 molecules the steps are leaps; below a few thousand they become exact ones.
    # Every kept amount is whole, non-negative and never rises (a pure death). The leaps' bias
    # (about 0.1% of the mean here) shows in z at this many molecules, so the mean is checked
    # to 0.5% throughout and in standard errors once fewer than 500 molecules are expected;
    # the variance in standard errors throughout (fixed seed; false-alarm rate as above).
    times = np.linspace(0.0, 8.0, 17)
    ensemble = kavrel.simulate(
        pure_death(20_000, 1.0),
        times,
        trajectories=4_000,
        seed=31,
        threads=4,
        keep_trajectories=True,
    )
    kept = ensemble.trajectories
    assert kept is not None
    assert (kept == np.round(kept)).all()
    assert kept.min() >= 0
    assert (np.diff(kept[..., 0], axis=1) <= 0).all()
    exact_mean = 20_000 * np.exp(-times[1:])
    np.testing.assert_allclose(ensemble.mean[1:, 0], exact_mean, rtol=0.005)
    z_mean, z_variance = binomial_z_scores(ensemble, 20_000, 1.0)
    few = exact_mean < 500
    assert few.sum() == 9
    assert np.abs(z_mean[few]).max() < 4, z_mean
    assert np.abs(z_variance).max() < 5, z_variance


@pytest.mark.parametrize(
    ("reaction", "start", "end"), [("X ->", 4, 0), ("2 X ->", 5, 1), ("2 X -> Y", 7, 1)]
)
def test_exact_steps_never_take_an_amount_below_zero(reaction: str, start: int, end: int) -> None:
    # A rate law that stays positive when its reactants are gone: the exact steps choose the
    # reaction over and over, and the firing is refused once it would take X below zero.
    model = kavrel.Model(species={"X": start, "Y": 0}, reactions=[(reaction, "3")])
    times = np.linspace(0.0, 20.0, 11)
    ensemble = kavrel.simulate(model, times, trajectories=20, seed=5, keep_trajectories=True)
    kept = ensemble.trajectories
    assert kept is not None
    assert (kept == np.round(kept)).all()
    assert kept.min() >= 0
    np.testing.assert_array_equal(kept[:, -1, 0], end)


@pytest.mark.parametrize("method", _run.METHODS)
def test_exact_steps_with_events_give_the_same_numbers_any_threads_and_block_split(
    method: str,
) -> None:
    # Leaps and exact steps in one trajectory ("auto"), a time-triggered reset to many molecules
    # and a species-triggered one: bitwise equal on 1, 2 and 7 threads and run in block ranges
    # apart, for each method.
    model = kavrel.Model(
        species={"X": 2_000},
        parameters={"d": 1.0},
        reactions=[("X ->", "d * X"), ("-> X", "2")],
        events=[("time >= 3.5", {"X": "3000"}), ("X <= 3", {"X": "40"})],
    )
    compiled = model.compile()
    times = np.linspace(0.0, 8.0, 33)
    runs = [
        kavrel.simulate(
            compiled, times, trajectories=300, seed=77, threads=threads, method=method,
            distributions=True,
        )
        for threads in (1, 2, 7)
    ]  # fmt: skip
    for other in runs[1:]:
        assert_same_ensemble(runs[0], other)
    assert runs[0].method == method
    assert runs[0].tolerance == (None if method == "ssa" else _run.DEFAULT_TOLERANCE)
    plan = _run.plan_run(
        times, trajectories=300, seed=77, step=None, method=method, distributions=True
    )
    parts = [
        _run.run_blocks(compiled, plan, first, count)
        for first, count in _run.block_ranges(plan.trajectories, parts=3)
    ]
    assert_same_ensemble(_run.ensemble_of(compiled.output_ids, plan, parts), runs[0])


TOO_LOOSE = (
    r"^(bd.json: )?tolerance {} is above 0.1, the largest for which the leaps' bias is measured "
    r"\(see the methods page\): give at most 0.1"
)


@pytest.mark.parametrize(
    "run",
    [
        lambda tolerance: kavrel.simulate(models.birth_death(), [0.0, 1.0], tolerance=tolerance),
        lambda tolerance: kavrel.Stepper(models.birth_death(), tolerance=tolerance),
        lambda tolerance: kavrel.scan(
            models.birth_death(), {"b": [0.2]}, [0.0, 1.0], tolerance=tolerance
        ),
    ],
    ids=["simulate", "stepper", "scan"],
)
@pytest.mark.parametrize("tolerance", [1, 0.1000001, 50.0])
def test_a_tolerance_beyond_the_measured_bias_is_refused(run: Any, tolerance: float) -> None:
    # At tolerance 1 the mean of dimerisation is 160 standard errors of 10^5 trajectories off.
    with pytest.raises(ValueError, match=TOO_LOOSE.format(re.escape(repr(tolerance)))):
        run(tolerance)
    run(0.1)  # the bound itself


def test_the_command_line_refuses_it_in_the_same_words(tmp_path: Path) -> None:
    (tmp_path / "bd.json").write_text(json.dumps(models.birth_death().to_dict()))
    result = subprocess.run(
        [sys.executable, "-m", "kavrel", "simulate", "bd.json", "--until", "1", "--tolerance", "1"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120, check=False,
    )  # fmt: skip
    assert result.returncode == 2
    assert re.match(TOO_LOOSE.format("1.0"), result.stderr.removeprefix("kavrel: error: "))
