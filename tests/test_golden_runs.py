"""A table of seeded runs whose results are recorded, to the bit, in ``golden_runs.json``.

The engine is restructured from time to time (its parts, its model data, its bindings); none of
that may change a result. Each case below runs one model with one method, seed and thread count,
and its statistics, kept trajectories and first-passage times are reduced to a SHA-256 digest of
their bytes, compared with the digest recorded before. A change that is meant to change results
(a new draw, a mended fault) records the table again in a commit of its own::

    python tests/test_golden_runs.py --record

and says why in its message.
"""

from __future__ import annotations

import hashlib
import json
import sys
from collections.abc import Callable
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import kavrel

RECORD = Path(__file__).with_name("golden_runs.json")


def events_and_rules() -> kavrel.Model:
    """Births with a rule output, a reset at a time and a reset at an amount."""
    return kavrel.Model(
        species={"X": 0},
        parameters={"k": 2000.0},
        reactions=[("-> X", "k"), ("X ->", "0.05 * X")],
        rules={"Y": "2 * X + 1"},
        events=[("time >= 5", {"X": "0"}), ("X >= 9000", {"X": "2.5"})],
    )


def simultaneous_events() -> kavrel.Model:
    """Events of one instant, one of them not persistent, and one that sets off another."""
    return kavrel.Model(
        species={"X": 0, "Y": 0},
        reactions=[("-> X", "400"), ("X ->", "0.5 * X"), ("X -> Y", "0.1 * X")],
        events=[
            kavrel.Event("time >= 1", {"X": "5"}),
            kavrel.Event("time >= 1 and X < 300", {"Y": "Y + 1"}, persistent=False),
            kavrel.Event("Y >= 150", {"Y": "0", "X": "X + 200"}),
            kavrel.Event("time >= 2", {"X": "0"}),
        ],
    )


def dimerisation() -> kavrel.Model:
    """A reversible dimerisation at counts where leaps and exact runs alternate."""
    return kavrel.Model(
        species={"A": 30000, "D": 0},
        parameters={"kf": 0.00002, "kb": 0.3},
        reactions=[("2 A -> D", "kf * A * (A - 1) / 2"), ("D -> 2 A", "kb * D")],
    )


def forced() -> kavrel.Model:
    """A birth rate that reads the time, with decay."""
    return kavrel.Model(
        species={"X": 0},
        parameters={"k": 500.0},
        reactions=[("-> X", "k * (1 + sin(time))"), ("X ->", "0.2 * X")],
    )


def network(n_reactions: int, seed: int) -> kavrel.Model:
    """A random mass-action network of conversions and bindings, with some births and decays
    so that it neither empties nor stalls; its size picks the exact selection."""
    rng = np.random.default_rng(seed)
    n_species = max(4, n_reactions // 3)
    species = {f"S{i}": int(rng.integers(0, 3000)) for i in range(n_species)}
    reactions: list[tuple[str, str]] = []
    for j in range(n_reactions):
        a, b, c = (int(s) for s in rng.choice(n_species, size=3, replace=False))
        rate = f"{float(rng.uniform(0.01, 1.0)):.3f}"
        kind = j % 5
        if kind == 0:
            reactions.append((f"-> S{a}", f"{rate} * 100"))
        elif kind == 1:
            reactions.append((f"S{a} ->", f"{rate} * S{a}"))
        elif kind == 2:
            reactions.append((f"S{a} + S{b} -> S{c}", f"{rate} * S{a} * S{b} / 3000"))
        else:
            reactions.append((f"S{a} -> S{b}", f"{rate} * S{a}"))
    return kavrel.Model(species=species, reactions=reactions)


@dataclass(frozen=True)
class Case:
    """One seeded run: a model, the times and the keyword arguments of ``simulate``."""

    name: str
    model: Callable[[], kavrel.Model]
    times: tuple[float, ...]
    options: dict[str, Any] = field(default_factory=dict)


def grid(end: float, points: int) -> tuple[float, ...]:
    return tuple(float(t) for t in np.linspace(0.0, end, points))


METHODS: list[dict[str, Any]] = [
    {"method": "ssa"},
    {"method": "auto"},
    {"method": "tau-leap"},
    {"step": 0.05},
]


def method_name(options: dict[str, Any]) -> str:
    return f"step{options['step']}" if "step" in options else str(options["method"])


CASES: list[Case] = [
    *(Case(f"events-rules-{method_name(m)}", events_and_rules, grid(10.0, 21), m) for m in METHODS),
    *(
        Case(f"simultaneous-{method_name(m)}", simultaneous_events, grid(4.0, 9), m)
        for m in METHODS
    ),
    *(Case(f"dimerisation-{method_name(m)}", dimerisation, grid(5.0, 11), m) for m in METHODS),
    *(Case(f"forced-{method_name(m)}", forced, grid(10.0, 11), m) for m in METHODS[:3]),
    Case(
        "first-passage-auto",
        dimerisation,
        grid(5.0, 6),
        {"method": "auto", "first_passage": {"half": "A <= 15000", "some": "D >= 4000"}},
    ),
    Case(
        "first-passage-stop-ssa",
        dimerisation,
        grid(5.0, 6),
        {"method": "ssa", "first_passage": {"half": "A <= 15000"}, "stop_when": "half"},
    ),
    Case(
        "first-passage-stop-leap",
        dimerisation,
        grid(5.0, 6),
        {"method": "tau-leap", "first_passage": {"half": "A <= 15000"}, "stop_when": "half"},
    ),
    # The direct method's search, composition-rejection, and the bracketed rejection.
    *(
        Case(
            f"network{size}-{method}",
            partial(network, size, size),
            grid(0.5, 5),
            {"method": method},
        )
        for size in (30, 120, 400)
        for method in ("ssa", "auto", "tau-leap")
    ),
]
THREADS = (1, 3)
TRAJECTORIES = 12


def digest(ensemble: kavrel.Ensemble) -> str:
    hashed = hashlib.sha256()
    arrays = [ensemble.mean, ensemble.var, ensemble.min, ensemble.max, ensemble.count]
    if ensemble.trajectories is not None:
        arrays.append(ensemble.trajectories)
    if ensemble.first_passage is not None:
        arrays.append(ensemble.first_passage.times)
    for array in arrays:
        hashed.update(np.ascontiguousarray(array).tobytes())
    return hashed.hexdigest()


def run(case: Case, threads: int) -> str:
    ensemble = kavrel.simulate(
        case.model(),
        case.times,
        trajectories=TRAJECTORIES,
        seed=20270104,
        threads=threads,
        keep_trajectories=True,
        **case.options,
    )
    return digest(ensemble)


def stepped(options: dict[str, Any]) -> str:
    """A stepper advanced through the events model, with a parameter set half way: the
    readings at each stop, digested."""
    stepper = kavrel.Stepper(events_and_rules(), seed=20270104, index=3, **options)
    readings = []
    for target in np.linspace(0.5, 10.0, 20):
        if target == 5.5:
            stepper["k"] = 500.0
        stepper.advance_to(float(target))
        readings.append([stepper.time, *stepper.outputs()])
    return hashlib.sha256(np.array(readings).tobytes()).hexdigest()


STEPPED = {f"stepper-{method_name(m)}": m for m in METHODS}


def recorded() -> dict[str, str]:
    if not RECORD.exists():
        pytest.skip(f"no recorded table at {RECORD.name}: record it with --record")
    table: dict[str, str] = json.loads(RECORD.read_text())
    return table


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_results_are_as_recorded(case: Case) -> None:
    expected = recorded()[case.name]
    # Every thread count gives the one recorded result.
    assert [run(case, threads) for threads in THREADS] == [expected] * len(THREADS)


@pytest.mark.parametrize("name", STEPPED)
def test_stepped_readings_are_as_recorded(name: str) -> None:
    assert stepped(STEPPED[name]) == recorded()[name]


def test_the_record_covers_the_table() -> None:
    assert sorted(recorded()) == sorted([*(case.name for case in CASES), *STEPPED])


def record() -> None:
    table = {case.name: run(case, 1) for case in CASES}
    table.update({name: stepped(options) for name, options in STEPPED.items()})
    RECORD.write_text(json.dumps(table, indent=1, sort_keys=True) + "\n")
    print(f"recorded {len(table)} cases in {RECORD}")


if __name__ == "__main__":
    if sys.argv[1:] != ["--record"]:
        sys.exit("usage: python tests/test_golden_runs.py --record")
    record()
