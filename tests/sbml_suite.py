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
    model = kavrel.read_sbml(case.model_file() if source is None else source, units="as-written")
    model, plan = _observed(model, case)
    column = {name: k for k, name in enumerate(header)}
    # ln(X), and a draw without moments (scored by its median), need the trajectories.
    stems = [name.strip().rpartition("-")[0] for name in case.settings.get("output", "").split(",")]
    keep = any(stem.startswith("ln(") or f"{stem}-sd" not in column for stem in stems if stem)
    ensemble = kavrel.simulate(
        model,
        times,
        trajectories=trajectories,
        method=method,
        seed=seed,
        threads=1,
        keep_trajectories=keep,
    )
    mean_low, mean_high = _range(case.settings.get("meanRange", "(-3, 3)"))
    sd_low, sd_high = _range(case.settings.get("sdRange", "(-5, 5)"))
    requested = [
        name.strip() for name in case.settings.get("output", "").split(",") if name.strip()
    ]
    misses: list[str] = []
    checks = 0
    for wanted in requested:
        stem, _, statistic = wanted.rpartition("-")
        logarithm = stem.startswith("ln(") and stem.endswith(")")
        name = stem[3:-1] if logarithm else stem
        if name not in plan or (logarithm and f"{stem}-sd" not in column):
            raise _RefusedError(f"the runner cannot score {wanted!r}")
        output, _ = plan[name]
        index = ensemble.species.index(output)
        if f"{stem}-sd" not in column:  # no moments (a Cauchy draw): half below the median
            drawn = np.asarray(ensemble[output].trajectories)
            for row in range(times.size):
                checks += 1
                median = expected[row, column[wanted]]
                below = np.count_nonzero(drawn[:, row] < median)
                spread = np.count_nonzero(drawn[:, row] != median)
                z = (below - spread / 2) / math.sqrt(spread / 4) if spread else 0.0
                if not mean_low <= z <= mean_high:
                    misses.append(f"{wanted} (as a median) at t = {times[row]:g}")
            continue
        sigma = expected[:, column[f"{stem}-sd"]]
        means, variances = ensemble.mean[:, index], ensemble.std[:, index] ** 2
        if logarithm:
            drawn = np.asarray(ensemble[output].trajectories)
            constant = np.all(drawn == drawn[:1], axis=0)  # nothing drawn yet: its log is moot
            with np.errstate(divide="ignore", invalid="ignore"):
                logs = np.log(drawn)
                means = np.where(constant, 0.0, logs.mean(axis=0))
                variances = np.where(constant, 0.0, logs.var(axis=0))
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
                variance = float(variances[row])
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
                else:
                    outcome = run_stochastic(case, method, trajectories)
    except _RefusedError as refusal:
        outcome = Outcome(case.id, "refused", f"runner: {refusal}", method=method)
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
) -> list[Outcome]:
    """Every case by every method (``"ode"`` for semantic cases; ``"auto"``, ``"ssa"`` for
    stochastic ones), in worker processes; outcomes in the order of the cases."""
    work = [
        (case, method, trajectories, units)
        for case in cases
        for method in (methods if case.kind == "stochastic" else ("ode",))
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
    for method in sorted({o.method for o in outcomes}, key=("ode", *STOCHASTIC_METHODS).index):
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
        before = expected.get(outcome.key, "")
        if before == "pass" and outcome.status != "pass":
            faults.append(f"{outcome.key} passed and now gives {outcome.status}: {outcome.detail}")
        elif outcome.status == "wrong" and not before.startswith("wrong"):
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
    start = time.perf_counter()
    outcomes = run_cases(
        cases, jobs=arguments.jobs, limit=arguments.limit, methods=STOCHASTIC_METHODS,
        trajectories=arguments.trajectories, units=arguments.units, progress=sys.stderr.isatty(),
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
        expected.update({o.key: recorded(o) for o in outcomes if expected.get(o.key) != "pass"})
        EXPECTED_FILE.write_text(
            json.dumps(dict(sorted(expected.items())), indent=0) + "\n", encoding="utf-8"
        )
    faults = regressions(outcomes, expected)
    for fault in faults:
        print(f"REGRESSION {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
