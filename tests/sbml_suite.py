"""Runs the SBML Test Suite's cases on kavrel and scores each by the suite's own rule.

A semantic case is read with ``kavrel.read_sbml(..., units="as-written")`` and solved with
``kavrel.solve_ode``; it passes when every requested value at every sample time is within
``absolute + relative * |expected|`` of the expected one. A stochastic case is simulated with
``kavrel.simulate`` (``auto`` and ``ssa``) and scored by the suite's Z and Y statistics of the
means and standard deviations (of ln(X) where the case asks; a draw without moments by its
median). Each case runs in a worker process with a time limit, so a hang
or a crash of one case costs that case alone.

Outcomes: ``pass``; ``wrong`` (kavrel ran and gave other numbers: worse than a refusal);
``refused`` (kavrel raised one of its own errors; the construct it names is reported); ``crash``
(any other exception, a dead worker, or the time limit).

The folder of cases is ``--suite``, else ``$KAVREL_SBML_SUITE``, else ``../shared/sbml-test-suite``
beside the project. Run ``scripts/sbml-suite --help``.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import importlib.util
import json
import math
import multiprocessing
import multiprocessing.connection
import os
import re
import sys
import time
import traceback
import warnings
from collections import Counter, defaultdict
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from support import shared_folder

EXPECTED_FILE = Path(__file__).resolve().parent / "sbml_suite_expected.json"
OUTCOMES = ("pass", "wrong", "refused", "crash")
STOCHASTIC_METHODS = ("auto", "ssa")
# A stochastic case passes with at most this many of its Z and Y checks out of range: at
# |Z| < 3 a correct simulator leaves about 0.3% of checks out by chance alone.
STOCHASTIC_MISSES_ALLOWED = 2
# A semantic case runs through kavrel.simulate (``--simulate``) where a species that
# reactions change starts at this many molecules or more: there the ensemble's mean follows
# the rate equations to within O(1 / N) of the amounts.
LARGE_POPULATION = 1000
# How far the mean of a simulated semantic case may stray from the expected values beyond the
# case's own tolerance: this share of the value (the O(1 / N) difference and the leaps' bias
# at the default tolerance), and this many standard errors of the mean (a false alarm rate
# below 1e-4 per value, for a seed that is fixed anyway).
SIMULATED_RELATIVE = 0.01
SIMULATED_ERRORS = 4.0
SEED = int(os.environ.get("KAVREL_SUITE_SEED", "20270104"))


def suite_folder(given: str | os.PathLike[str] | None = None) -> Path | None:
    """The folder of cases: ``given``, else ``$KAVREL_SBML_SUITE``, else the first
    ``shared/sbml-test-suite`` beside the project or one of the folders above it (a worktree
    may sit deeper than the main checkout); None when there is none."""
    if given is not None:
        return Path(given) if Path(given).is_dir() else None
    return shared_folder("sbml-test-suite", "KAVREL_SBML_SUITE")


@dataclass(frozen=True)
class Case:
    """One case of the suite: its id (``semantic/00001``), folder and description."""

    id: str
    kind: str
    folder: Path
    settings: dict[str, str]
    component_tags: tuple[str, ...]
    test_tags: tuple[str, ...]
    test_type: str
    packages: tuple[str, ...]

    @property
    def number(self) -> str:
        return self.folder.name

    @property
    def tags(self) -> tuple[str, ...]:
        return (*self.component_tags, *self.test_tags)

    def model_file(self) -> Path:
        """The Level 3 Version 2 file where there is one, else the newest level there is."""
        files = sorted(self.folder.glob(f"{self.number}-sbml-l*v*.xml"))
        preferred = self.folder / f"{self.number}-sbml-l3v2.xml"
        if preferred in files:
            return preferred
        if not files:
            raise FileNotFoundError(f"{self.folder}: no SBML file")
        return files[-1]

    def listed(self, key: str) -> list[str]:
        return [item.strip() for item in self.settings.get(key, "").split(",") if item.strip()]


def _key_values(path: Path) -> dict[str, str]:
    values: dict[str, str] = {}
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        key, colon, value = line.partition(":")
        if colon and key.strip() and " " not in key.strip():
            values.setdefault(key.strip(), value.strip())
    return values


def read_case(folder: Path, kind: str) -> Case:
    """The case in ``folder`` (``kind``: "semantic" or "stochastic")."""
    number = folder.name
    description = _key_values(folder / f"{number}-model.m")

    def tags(key: str) -> tuple[str, ...]:
        return tuple(t.strip() for t in description.get(key, "").split(",") if t.strip())

    return Case(
        id=f"{kind}/{number}",
        kind=kind,
        folder=folder,
        settings=_key_values(folder / f"{number}-settings.txt"),
        component_tags=tags("componentTags"),
        test_tags=tags("testTags"),
        test_type=description.get("testType", ""),
        packages=tags("packagesPresent"),
    )


def find_cases(suite: Path, kinds: Iterable[str] = ("semantic",)) -> list[Case]:
    """Every case of ``kinds`` under ``suite`` (which holds ``semantic/`` and ``stochastic/``,
    or is itself one of them), in order of number."""
    cases: list[Case] = []
    for kind in kinds:
        folder = suite / kind if (suite / kind).is_dir() else suite
        if folder.name != kind and folder == suite and kind != "semantic":
            continue
        for case_folder in sorted(folder.iterdir()):
            if (
                case_folder.is_dir()
                and re.fullmatch(r"\d{5}", case_folder.name)
                and (case_folder / f"{case_folder.name}-settings.txt").is_file()
            ):
                cases.append(read_case(case_folder, kind))
    return cases


def read_results(path: Path) -> tuple[list[str], np.ndarray]:
    """The header and the values (rows by time) of a results file."""
    with path.open(newline="", encoding="utf-8") as handle:
        rows = [row for row in csv.reader(handle) if row]
    header = [name.strip() for name in rows[0]]
    values = np.array([[float(cell) for cell in row] for row in rows[1:]], dtype=np.float64)
    return header, values


# ---------------------------------------------------------------------------------------------
# One case, in a worker


@dataclass
class Outcome:
    """What one run of a case gave: ``status`` (one of ``OUTCOMES``) and a one-line ``detail``
    (the construct refused, the first wrong value, the exception)."""

    case: str
    status: str
    detail: str = ""
    seconds: float = 0.0
    method: str = "ode"

    @property
    def key(self) -> str:
        return self.case if self.method == "ode" else f"{self.case}:{self.method}"


class _RefusedError(Exception):
    """kavrel refused the case, or the case asks for what kavrel does not report."""


def _observed(model: Any, case: Case) -> tuple[Any, dict[str, tuple[str, str | None]]]:
    """``model``, given a rule for each requested variable that it does not report, and how
    to read each variable: (output id, the output to divide by for a concentration)."""
    outputs = set(model.output_ids)
    species = {s.id: s for s in model.species}
    readable = set(model.parameter_ids) | set(model.compartment_ids)
    concentrations = set(case.listed("concentration"))
    plan: dict[str, tuple[str, str | None]] = {}
    extra = model

    laws = {reaction.id: reaction.rate_law for reaction in model.reactions}

    def observe(name: str) -> str:
        if name in outputs:
            return name
        if name in readable:
            expression = name
        elif name in laws:  # a reaction's rate
            expression = laws[name]
        elif f"{name}_forward" in laws and f"{name}_reverse" in laws:
            expression = f"({laws[name + '_forward']}) - ({laws[name + '_reverse']})"
        else:
            raise _RefusedError(f"the model does not report {name!r} (a local id?)")
        observer = f"suite_observed_{name}"
        if observer not in extra.output_ids:
            extra.add_rule(observer, expression)
        return observer

    for name in case.listed("variables"):
        divide: str | None = None
        if name in species and name in concentrations:
            compartment = species[name].compartment
            if compartment is None:
                raise _RefusedError(f"species {name!r} has no compartment")
            divide = observe(compartment)
        plan[name] = (observe(name), divide)
    return extra, plan


def _times(case: Case, expected_times: np.ndarray) -> np.ndarray:
    return np.asarray(expected_times, dtype=np.float64)


def _within(simulated: float, expected: float, absolute: float, relative: float) -> bool:
    if math.isnan(expected):
        return math.isnan(simulated)
    if math.isinf(expected):
        return simulated == expected
    return abs(simulated - expected) <= absolute + relative * abs(expected)


def run_semantic(case: Case, units: str = "as-written") -> Outcome:
    """Solves a semantic case's model with ``kavrel.solve_ode`` and scores it; ``units`` is
    ``read_sbml``'s (converted amounts are taken back to the file's units to compare)."""
    import kavrel

    header, expected = read_results(case.folder / f"{case.number}-results.csv")
    absolute = float(case.settings.get("absolute", "0") or 0)
    relative = float(case.settings.get("relative", "0") or 0)
    times = _times(case, expected[:, 0])
    model = kavrel.read_sbml(case.model_file(), units=units)
    model, plan = _observed(model, case)
    molecules = {id: unit[1] for id, unit in model.substance_units.items()}
    solution = kavrel.solve_ode(model, times, rtol=1e-10, atol=1e-14 + absolute * 1e-4)
    for column, name in enumerate(header[1:], start=1):
        if name not in plan:
            raise _RefusedError(
                f"the results have a column {name!r} that the settings do not request"
            )
        output, divide = plan[name]
        simulated = solution[output] / molecules.get(output, 1.0)
        if divide is not None:
            simulated = simulated / solution[divide]
        for row in range(expected.shape[0]):
            if not _within(float(simulated[row]), expected[row, column], absolute, relative):
                return Outcome(
                    case.id,
                    "wrong",
                    f"{name} at t = {times[row]:g}: {float(simulated[row])!r}, expected "
                    f"{float(expected[row, column])!r}",
                )
    return Outcome(case.id, "pass")


def run_stochastic(
    case: Case, method: str, trajectories: int, source: str | None = None
) -> Outcome:
    """Simulates a stochastic case with ``kavrel.simulate`` and scores its means and standard
    deviations by the suite's Z and Y rule (Evans, Gillespie and Wilkinson 2008), a draw
    without moments by its median. A case that misses is run again with ten times the
    trajectories and another seed: a miss of chance alone is gone there (the rule's ranges hold
    at any number of trajectories), a fault stays. ``source``: the SBML text to simulate in
    place of the case's file."""
    outcome = _score_stochastic(case, method, trajectories, SEED, source)
    if outcome.status != "wrong":
        return outcome
    again = _score_stochastic(case, method, 10 * trajectories, SEED + 1, source)
    if again.status == "pass":
        again.detail = (
            f"passes at {10 * trajectories} trajectories; at {trajectories}: {outcome.detail}"
        )
    return again


def _score_stochastic(
    case: Case, method: str, trajectories: int, seed: int, source: str | None = None
) -> Outcome:
    import kavrel

    header, expected = read_results(case.folder / f"{case.number}-results.csv")
    times = expected[:, 0]
    requested = [
        name.strip() for name in case.settings.get("output", "").split(",") if name.strip()
    ]
    names = list(dict.fromkeys(wanted.rpartition("-")[0] for wanted in requested))
    column = {name: k for k, name in enumerate(header)}
    # By variable (X, or ln(X)): means and sds by time; the trajectories of one whose draws
    # have no moments (a Cauchy draw), scored by the median.
    moments: dict[str, tuple[np.ndarray, np.ndarray]]
    drawn: dict[str, np.ndarray] = {}
    if method == "roadrunner-ssa":  # the peer's exact SSA
        moments = _roadrunner_moments(case, names, times, trajectories, seed)
    else:
        model = kavrel.read_sbml(
            case.model_file() if source is None else source, units="as-written"
        )
        model, plan = _observed(model, case)
        keep = any(stem.startswith("ln(") or f"{stem}-sd" not in column for stem in names)
        ensemble = kavrel.simulate(
            model,
            times,
            trajectories=trajectories,
            method=method,
            seed=seed,
            threads=1,
            keep_trajectories=keep,
        )
        moments = {}
        for stem in names:
            logarithm = stem.startswith("ln(") and stem.endswith(")")
            name = stem[3:-1] if logarithm else stem
            if name not in plan:
                continue
            output = plan[name][0]
            if f"{stem}-sd" not in column and not logarithm:
                drawn[stem] = np.asarray(ensemble[output].trajectories)
            elif logarithm:
                values = np.asarray(ensemble[output].trajectories)
                constant = np.all(values == values[:1], axis=0)  # nothing drawn: log moot
                with np.errstate(divide="ignore", invalid="ignore"):
                    logs = np.log(values)
                    means = np.where(constant, 0.0, logs.mean(axis=0))
                    sds = np.where(constant, 0.0, logs.std(axis=0))
                moments[stem] = (means, sds)
            else:
                index = ensemble.species.index(output)
                moments[stem] = (ensemble.mean[:, index], ensemble.std[:, index])
    mean_low, mean_high = _range(case.settings.get("meanRange", "(-3, 3)"))
    sd_low, sd_high = _range(case.settings.get("sdRange", "(-5, 5)"))
    misses: list[str] = []
    checks = 0
    for wanted in requested:
        stem, _, statistic = wanted.rpartition("-")
        if stem in drawn:  # no moments: half the draws below the median
            for row in range(times.size):
                checks += 1
                median = expected[row, column[wanted]]
                below = np.count_nonzero(drawn[stem][:, row] < median)
                spread = np.count_nonzero(drawn[stem][:, row] != median)
                z = (below - spread / 2) / math.sqrt(spread / 4) if spread else 0.0
                if not mean_low <= z <= mean_high:
                    misses.append(f"{wanted} (as a median) at t = {times[row]:g}")
            continue
        if stem not in moments or f"{stem}-sd" not in column:
            raise _RefusedError(f"the runner cannot score {wanted!r}")
        means, sds = moments[stem]
        sigma = expected[:, column[f"{stem}-sd"]]
        for row in range(times.size):
            checks += 1
            if statistic == "mean":
                mu = expected[row, column[f"{stem}-mean"]]
                mean = float(means[row])
                if sigma[row] == 0:
                    ok = abs(mean - mu) <= 1e-9 * max(1.0, abs(mu))
                else:
                    z = math.sqrt(trajectories) * (mean - mu) / sigma[row]
                    ok = mean_low <= z <= mean_high
            else:
                variance = float(sds[row]) ** 2
                if sigma[row] == 0:
                    ok = variance <= 1e-18
                else:
                    y = math.sqrt(trajectories / 2) * (variance / sigma[row] ** 2 - 1)
                    ok = sd_low <= y <= sd_high
            if not ok:
                misses.append(f"{wanted} at t = {times[row]:g}")
    if len(misses) > STOCHASTIC_MISSES_ALLOWED:
        return Outcome(
            case.id,
            "wrong",
            f"{len(misses)} of {checks} checks out of range, first {misses[0]}",
            method=method,
        )
    return Outcome(case.id, "pass", f"{len(misses)} of {checks} checks out of range", method=method)


def _roadrunner_moments(
    case: Case, names: list[str], times: np.ndarray, trajectories: int, seed: int
) -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """The means and standard deviations of ``names`` at ``times`` over ``trajectories``
    runs of libRoadRunner's Gillespie integrator, each from the model's initial state with a
    seed of its own (``seed`` plus its number)."""
    import roadrunner

    try:
        runner = roadrunner.RoadRunner(str(case.model_file()))
        runner.setIntegrator("gillespie")
        runner.integrator.variable_step_size = False  # the values at the sample times only
        runner.timeCourseSelections = ["time", *names]
        total = np.zeros((times.size, len(names)))
        squares = np.zeros((times.size, len(names)))
        for number in range(trajectories):
            runner.resetAll()
            runner.integrator.seed = seed + number
            # the suite's sample times are evenly spaced from its start
            result = np.asarray(runner.simulate(float(times[0]), float(times[-1]), times.size))
            if not np.allclose(result[:, 0], times, rtol=1e-12, atol=1e-12):
                raise _PeerRefusedError("the peer's sample times are not the case's")
            values = result[:, 1:]
            total += values
            squares += values**2
    except Exception as error:  # libRoadRunner reports what it cannot do by exceptions
        raise _PeerRefusedError(_first_line(error)) from None
    means = total / trajectories
    variances = np.maximum(squares - trajectories * means**2, 0.0) / max(trajectories - 1, 1)
    return {name: (means[:, k], np.sqrt(variances[:, k])) for k, name in enumerate(names)}


def run_simulated(case: Case, trajectories: int) -> Outcome:
    """Simulates a semantic case with ``kavrel.simulate`` (``auto``, units by default) where
    its populations are large (``LARGE_POPULATION``), and scores the ensemble's mean against
    the expected values (the rate equations') within the case's tolerance, plus
    ``SIMULATED_RELATIVE`` of the value and ``SIMULATED_ERRORS`` standard errors."""
    import kavrel
    from kavrel._model import changed_species

    header, expected = read_results(case.folder / f"{case.number}-results.csv")
    absolute = float(case.settings.get("absolute", "0") or 0)
    relative = float(case.settings.get("relative", "0") or 0)
    times = _times(case, expected[:, 0])
    model = kavrel.read_sbml(case.model_file())
    changed = changed_species(model)
    amounts = dict(zip(model.species_ids, model.initial_amounts(), strict=True))
    largest = max((amounts[sid] for sid in changed), default=0.0)
    if largest < LARGE_POPULATION:
        raise _RefusedError(
            f"populations below {LARGE_POPULATION} molecules ({largest:g}): the rate "
            "equations are no reference for the mean there"
        )
    model, plan = _observed(model, case)
    factors = model.file_unit_factors()
    ensemble = kavrel.simulate(model, times, trajectories=trajectories, seed=SEED, threads=1)
    for column, name in enumerate(header[1:], start=1):
        if name not in plan:
            raise _RefusedError(
                f"the results have a column {name!r} that the settings do not request"
            )
        output, divide = plan[name]
        factor = factors.get(output, 1.0)
        mean = ensemble[output].mean * factor
        error = ensemble[output].std * factor / math.sqrt(trajectories)
        if divide is not None:  # a compartment's size, the same in every trajectory
            size = ensemble[divide].mean
            mean, error = mean / size, error / size
        for row in range(expected.shape[0]):
            wanted = float(expected[row, column])
            bound = (
                absolute
                + (relative + SIMULATED_RELATIVE) * abs(wanted)
                + SIMULATED_ERRORS * float(error[row])
            )
            if not (math.isfinite(wanted) and abs(float(mean[row]) - wanted) <= bound):
                return Outcome(
                    case.id,
                    "wrong",
                    f"{name} at t = {times[row]:g}: mean {float(mean[row])!r}, expected {wanted!r}",
                    method="simulate",
                )
    return Outcome(case.id, "pass", method="simulate")


def run_roadrunner(case: Case) -> Outcome:
    """Solves a semantic case with libRoadRunner (CVODE) and scores it as ``run_semantic``
    scores kavrel's solution: the peer side by side. Any error of libRoadRunner's is its
    refusal, with its first line."""
    import roadrunner

    header, expected = read_results(case.folder / f"{case.number}-results.csv")
    absolute = float(case.settings.get("absolute", "0") or 0)
    relative = float(case.settings.get("relative", "0") or 0)
    times = _times(case, expected[:, 0])
    try:
        runner = roadrunner.RoadRunner(str(case.model_file()))
        runner.integrator.relative_tolerance = 1e-10
        runner.integrator.absolute_tolerance = 1e-14 + absolute * 1e-4
        concentrations = set(case.listed("concentration"))
        species = set(runner.model.getFloatingSpeciesIds()) | set(
            runner.model.getBoundarySpeciesIds()
        )
        selections = ["time"] + [
            f"[{name}]" if name in concentrations and name in species else name
            for name in header[1:]
        ]
        runner.timeCourseSelections = selections
        result = runner.simulate(times=[float(t) for t in times])
    except Exception as error:  # libRoadRunner reports what it cannot do by exceptions
        raise _PeerRefusedError(_first_line(error)) from None
    values = np.asarray(result, dtype=np.float64)
    for column, name in enumerate(header[1:], start=1):
        for row in range(expected.shape[0]):
            simulated = float(values[row, column])
            if not _within(simulated, expected[row, column], absolute, relative):
                return Outcome(
                    case.id,
                    "wrong",
                    f"{name} at t = {times[row]:g}: {simulated!r}, expected "
                    f"{float(expected[row, column])!r}",
                    method="roadrunner",
                )
    return Outcome(case.id, "pass", method="roadrunner")


class _PeerRefusedError(Exception):
    """The peer refused the case (its own message)."""


def _range(text: str) -> tuple[float, float]:
    low, high = (float(part) for part in text.strip("()[] ").split(","))
    return low, high


def run_case(
    case: Case, method: str = "ode", trajectories: int = 10_000, units: str = "as-written"
) -> Outcome:
    """Runs one case and classifies what happened (in the calling process)."""
    import kavrel

    start = time.perf_counter()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with np.errstate(all="ignore"):
                if method == "ode":
                    outcome = run_semantic(case, units)
                elif method == "simulate":
                    outcome = run_simulated(case, trajectories)
                elif method == "roadrunner":
                    outcome = run_roadrunner(case)
                else:
                    outcome = run_stochastic(case, method, trajectories)
    except _RefusedError as refusal:
        outcome = Outcome(case.id, "refused", f"runner: {refusal}", method=method)
    except _PeerRefusedError as refusal:
        outcome = Outcome(case.id, "refused", str(refusal), method=method)
    except (kavrel.ModelError, kavrel.SimulationError, kavrel.CompileError) as error:
        outcome = Outcome(case.id, "refused", _first_line(error), method=method)
    except Exception as error:  # everything else is a fault of kavrel's to report
        where = traceback.extract_tb(error.__traceback__)[-1]
        outcome = Outcome(
            case.id,
            "crash",
            f"{type(error).__name__}: {_first_line(error)} ({Path(where.filename).name}:"
            f"{where.lineno})",
            method=method,
        )
    outcome.method = method
    outcome.seconds = time.perf_counter() - start
    return outcome


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


# ---------------------------------------------------------------------------------------------
# The pool: long-lived workers, one case each at a time, killed and replaced at the time limit


def _worker(connection: multiprocessing.connection.Connection) -> None:
    while True:
        try:
            job = connection.recv()
        except EOFError:
            return
        if job is None:
            return
        connection.send(run_case(*job))


@dataclass
class _Slot:
    process: Any
    connection: multiprocessing.connection.Connection
    job: tuple[Case, str, int, str] | None = None
    started: float = 0.0


@dataclass
class Pool:
    """``jobs`` worker processes; each case gets ``limit`` seconds."""

    jobs: int
    limit: float
    _context: Any = field(init=False)

    def __post_init__(self) -> None:
        self._context = multiprocessing.get_context("forkserver")
        self._context.set_forkserver_preload(["kavrel", "numpy", "scipy.integrate"])

    def _start(self) -> _Slot:
        ours, theirs = self._context.Pipe()
        process = self._context.Process(target=_worker, args=(theirs,), daemon=True)
        process.start()
        theirs.close()
        return _Slot(process, ours)

    def run(self, jobs: Sequence[tuple[Case, str, int, str]]) -> Iterator[Outcome]:
        """Yields each job's outcome as it is known (in no fixed order)."""
        waiting = list(reversed(jobs))
        slots = [self._start() for _ in range(max(1, min(self.jobs, len(jobs))))]
        try:
            while waiting or any(slot.job for slot in slots):
                for slot in slots:
                    if slot.job is None and waiting:
                        slot.job = waiting.pop()
                        slot.started = time.monotonic()
                        slot.connection.send(slot.job)
                busy = [slot for slot in slots if slot.job is not None]
                ready = multiprocessing.connection.wait(
                    [slot.connection for slot in busy] + [s.process.sentinel for s in busy],
                    timeout=0.5,
                )
                for position, slot in enumerate(slots):
                    if slot.job is None:
                        continue
                    case, method, *_ = slot.job
                    outcome: Outcome | None = None
                    if slot.connection in ready:
                        try:
                            outcome = slot.connection.recv()
                        except (EOFError, OSError):
                            outcome = None
                    if outcome is None and (
                        slot.process.sentinel in ready or slot.connection in ready
                    ):
                        slot.process.join(5)
                        outcome = Outcome(
                            case.id, "crash",
                            f"the worker died (exit code {slot.process.exitcode})", method=method,
                        )  # fmt: skip
                    elif outcome is None and time.monotonic() - slot.started > self.limit:
                        outcome = Outcome(
                            case.id, "crash", f"over the time limit of {self.limit:g} s",
                            self.limit, method,
                        )  # fmt: skip
                    if outcome is None:
                        continue
                    if outcome.detail.startswith("the worker died") or outcome.detail.startswith(
                        "over the time limit"
                    ):
                        slot.process.kill()
                        slot.process.join()
                        slots[position] = self._start()
                    else:
                        slot.job = None
                    yield outcome
        finally:
            for slot in slots:
                with contextlib.suppress(OSError):
                    slot.connection.send(None)
            for slot in slots:
                slot.process.join(2)
                if slot.process.is_alive():
                    slot.process.kill()
                    slot.process.join()


def run_cases(
    cases: Sequence[Case],
    *,
    jobs: int,
    limit: float,
    methods: Sequence[str] = ("ode",),
    trajectories: int = 10_000,
    units: str = "as-written",
    progress: bool = False,
    simulated: int = 0,
) -> list[Outcome]:
    """Every case by every method (``"ode"`` for semantic cases; ``"auto"``, ``"ssa"`` for
    stochastic ones), in worker processes; outcomes in the order of the cases. ``simulated``:
    the trajectories with which semantic cases also run through ``kavrel.simulate``
    (``"simulate"``; 0 for none)."""
    semantic = ("ode", "simulate") if simulated else ("ode",)
    semantic += tuple(method for method in methods if method == "roadrunner")
    work = [
        (case, method, simulated if method == "simulate" else trajectories, units)
        for case in cases
        for method in (
            [m for m in methods if m in STOCHASTIC_METHODS]
            + (["roadrunner-ssa"] if "roadrunner" in methods else [])
            if case.kind == "stochastic"
            else semantic
        )
    ]
    outcomes: list[Outcome] = []
    for outcome in Pool(jobs, limit).run(work):
        outcomes.append(outcome)
        if progress:
            print(f"\r{len(outcomes)}/{len(work)} cases", end="", file=sys.stderr, flush=True)
    if progress:
        print(file=sys.stderr)
    order = {(case.id, method): k for k, (case, method, *_) in enumerate(work)}
    return sorted(outcomes, key=lambda o: order[(o.case, o.method)])


# ---------------------------------------------------------------------------------------------
# Reading the outcomes


# The construct that a refusal names, by its message: the particular ones first, then what
# "kavrel does not support ..." names, then the kinds of message left.
_PARTICULAR = (
    (r"^runner: populations below", "runner: small populations"),
    (r"molecules, 2\^53 or more", "counts of 2^53 molecules or more"),
    (r"^runner:", "runner: output not reported"),
    (r"MathML function", "MathML functions"),
    (r"not a whole number", "non-whole stoichiometry"),
    (r"stoichiometry .* is negative", "negative stoichiometry"),
    (r"non-constant compartments", "variable compartments with concentration species"),
    (r"is a word of kavrel.s", "ids named like reserved words"),
    (r"external model definition", "comp external model definitions"),
    (r"delay csymbol", "delay csymbol"),
    (r"rateOf", "rateOf"),
    (r"must be finite|\b(inf|nan|NaN)\b", "inf/nan values"),
    (r"has no value", "reads an id without value"),
)
_KINDS = (
    (r"package '?comp", "comp package"),
    (r"package '?fbc", "fbc package"),
    (r"package '?distrib", "distrib package"),
    (r"package", "other packages"),
)


def construct(outcome: Outcome) -> str:
    """The construct that a refusal names, in a few words."""
    for pattern, name in _PARTICULAR:
        if re.search(pattern, outcome.detail):
            return name
    named = re.search(r"kavrel does not support ([^:;,.(]+)", outcome.detail)
    if named:
        return named.group(1).strip()
    for pattern, name in _KINDS:
        if re.search(pattern, outcome.detail):
            return name
    return re.sub(r"'[^']*'", "'…'", outcome.detail.partition(": ")[2] or outcome.detail)[:70]


def table(cases: Sequence[Case], outcomes: Sequence[Outcome]) -> str:
    """The outcomes by tag, in total and by refused construct, as text."""
    by_id = {case.id: case for case in cases}
    lines: list[str] = []
    methods = ("ode", "roadrunner", "simulate", *STOCHASTIC_METHODS, "roadrunner-ssa")
    for method in sorted({o.method for o in outcomes}, key=methods.index):
        chosen = [o for o in outcomes if o.method == method]
        counts: dict[str, Counter[str]] = defaultdict(Counter)
        for outcome in chosen:
            for tag in by_id[outcome.case].tags:
                counts[tag][outcome.status] += 1
            counts["(total)"][outcome.status] += 1
        width = max(len(tag) for tag in counts)
        lines.append(f"{method}: {len(chosen)} runs")
        lines.append(f"  {'tag':<{width}}  " + "  ".join(f"{s:>7}" for s in OUTCOMES))
        for tag in sorted(counts, key=lambda t: (t != "(total)", t)):
            lines.append(
                f"  {tag:<{width}}  " + "  ".join(f"{counts[tag][s]:>7}" for s in OUTCOMES)
            )
        refusals = Counter(construct(o) for o in chosen if o.status == "refused")
        if refusals:
            lines.append("  refused, by the first construct refused:")
            lines.extend(f"    {n:>5}  {name}" for name, n in refusals.most_common())
        for status in ("wrong", "crash"):
            for outcome in chosen:
                if outcome.status == status:
                    lines.append(f"  {status} {outcome.case}: {outcome.detail}")
    return "\n".join(lines)


def read_expected(path: Path = EXPECTED_FILE) -> dict[str, str]:
    """The recorded outcome of each case: "pass", or "refused: <construct>" and the like."""
    if not path.is_file():
        return {}
    data: dict[str, str] = json.loads(path.read_text(encoding="utf-8"))
    return data


def recorded(outcome: Outcome) -> str:
    return "pass" if outcome.status == "pass" else f"{outcome.status}: {construct(outcome)}"


def regressions(outcomes: Sequence[Outcome], expected: dict[str, str]) -> list[str]:
    """What must not happen: a case recorded as passing that does not pass, and a wrong answer."""
    faults: list[str] = []
    for outcome in outcomes:
        if outcome.method.startswith("roadrunner"):
            continue  # the peer's outcomes are for comparison
        before = expected.get(outcome.key, "")
        if before == "pass" and outcome.status != "pass":
            faults.append(f"{outcome.key} passed and now gives {outcome.status}: {outcome.detail}")
        elif (
            outcome.status == "wrong"
            and outcome.method != "simulate"  # a measurement: the mean against the ODE's
            and not before.startswith("wrong")
        ):
            faults.append(f"{outcome.key} gives wrong numbers: {outcome.detail}")
    return faults


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--suite", help="the folder of cases (else $KAVREL_SBML_SUITE or ../shared)"
    )
    parser.add_argument("-j", "--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--limit", type=float, default=60.0, help="seconds for each case")
    parser.add_argument("--stochastic", action="store_true", help="run the stochastic cases too")
    parser.add_argument("--only-stochastic", action="store_true")
    parser.add_argument("--trajectories", type=int, default=10_000)
    parser.add_argument("--roadrunner", action="store_true",
                        help="also solve the semantic cases with libRoadRunner (its module "
                        "'roadrunner' must import: pip install libroadrunner, or a scratch venv "
                        "whose site-packages are on PYTHONPATH)")  # fmt: skip
    parser.add_argument("--simulate", type=int, default=0, metavar="TRAJECTORIES",
                        help="also run the semantic cases with large populations through "
                        "kavrel.simulate with this many trajectories")  # fmt: skip
    parser.add_argument("--cases", nargs="*", help="case numbers to run (default: all)")
    parser.add_argument("--update-expected", action="store_true",
                        help="record the outcomes run as the expected ones")  # fmt: skip
    parser.add_argument("--units", choices=("as-written", "convert"), default="as-written",
                        help="read_sbml's units for the semantic cases")  # fmt: skip
    parser.add_argument("--json", help="write every outcome to this file")
    arguments = parser.parse_args(argv)
    suite = suite_folder(arguments.suite)
    if suite is None:
        print("no SBML Test Suite folder (give --suite or set KAVREL_SBML_SUITE)")
        return 0
    if importlib.util.find_spec("scipy") is None:
        # Every semantic case would fail alike, as a crash of its own.
        print(
            "the ODE reference needs scipy, which this environment lacks: install kavrel's "
            "'ode' extra (./scripts/test makes a .venv with every extra)",
            file=sys.stderr,
        )
        return 2
    kinds = ["stochastic"] if arguments.only_stochastic else ["semantic"]
    if arguments.stochastic:
        kinds.append("stochastic")
    cases = find_cases(suite, kinds)
    if arguments.cases:
        wanted = {number.zfill(5) for number in arguments.cases}
        cases = [case for case in cases if case.number in wanted]
    methods: tuple[str, ...] = STOCHASTIC_METHODS
    if arguments.roadrunner:
        if importlib.util.find_spec("roadrunner") is None:
            print("--roadrunner: the module 'roadrunner' does not import here", file=sys.stderr)
            return 2
        methods += ("roadrunner",)
    start = time.perf_counter()
    outcomes = run_cases(
        cases, jobs=arguments.jobs, limit=arguments.limit, methods=methods,
        trajectories=arguments.trajectories, units=arguments.units, progress=sys.stderr.isatty(),
        simulated=arguments.simulate,
    )  # fmt: skip
    seconds = time.perf_counter() - start
    print(table(cases, outcomes))
    print(f"{len(outcomes)} runs in {seconds:.0f} s on {arguments.jobs} workers")
    if arguments.json:
        Path(arguments.json).write_text(
            json.dumps([o.__dict__ for o in outcomes], indent=1) + "\n", encoding="utf-8"
        )
    expected = read_expected()
    if arguments.update_expected:
        # A case that passed stays recorded as passing: a regression is mended, not recorded.
        # The peer's outcomes and the simulated means are measurements, not recorded.
        expected.update(
            {
                o.key: recorded(o)
                for o in outcomes
                if expected.get(o.key) != "pass"
                and o.method not in ("roadrunner", "roadrunner-ssa", "simulate")
            }
        )
        EXPECTED_FILE.write_text(
            json.dumps(dict(sorted(expected.items())), indent=0) + "\n", encoding="utf-8"
        )
    faults = regressions(outcomes, expected)
    for fault in faults:
        print(f"REGRESSION {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
