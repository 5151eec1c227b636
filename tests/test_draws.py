"""Draws in models: the distributions' moments, each trajectory's own stream, initial values and
event assignments that draw, the SBML reader's draws, and what refuses them."""

from __future__ import annotations

import math
import re
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import kavrel
from kavrel import _expression
from support import shared_folder

stats = pytest.importorskip("scipy.stats")

SAMPLES = 40_000
# Every check below is a z-score of a mean or of a variance over SAMPLES draws; |z| above
# LIMIT happens by chance with probability 2e-6 per check (normal tail), so about 1e-4 for the
# whole table of about 80 checks. The seed is fixed, so the test cannot flake.
LIMIT = 4.75


Moments = tuple[float, float, float]  # the mean, the variance and the fourth central moment


def _truncated(dist: Any, lower: float, upper: float) -> Callable[[], Moments]:
    """The moments of ``dist`` truncated to [lower, upper], both included."""

    def moments() -> Moments:
        def expect(function: Callable[[Any], Any]) -> float:
            return float(dist.expect(function, lb=lower, ub=upper, conditional=True))

        mean = expect(lambda x: x)
        return mean, expect(lambda x: (x - mean) ** 2), expect(lambda x: (x - mean) ** 4)

    return moments


def _plain(dist: Any) -> Callable[[], Moments]:
    def moments() -> Moments:
        mean, variance, kurtosis = (float(v) for v in dist.stats(moments="mvk"))
        return mean, variance, (kurtosis + 3.0) * variance**2

    return moments


# expression, the moments of what it draws.
CASES: list[tuple[str, Callable[[], Moments]]] = [
    ("normal(1, 2)", _plain(stats.norm(1, 2))),
    ("normal(0, 1.5, -1e999, 0.5)", _truncated(stats.norm(0, 1.5), -math.inf, 0.5)),
    ("normal(0, 0.5, 0.25, 0.75)", _truncated(stats.norm(0, 0.5), 0.25, 0.75)),
    ("uniform(-1, 3)", _plain(stats.uniform(-1, 4))),
    ("bernoulli(0.3)", _plain(stats.bernoulli(0.3))),
    ("binomial(100, 0.2)", _plain(stats.binom(100, 0.2))),
    ("binomial(7, 0.9)", _plain(stats.binom(7, 0.9))),
    ("binomial(100, 0.2, 15, 32)", _truncated(stats.binom(100, 0.2), 15, 32)),
    ("binomial(100000, 0.3)", _plain(stats.binom(100000, 0.3))),
    ("cauchy(1, 2, -5, 5)", _truncated(stats.cauchy(1, 2), -5, 5)),
    ("chisquare(3)", _plain(stats.chi2(3))),
    ("chisquare(2, 2, 8)", _truncated(stats.chi2(2), 2, 8)),
    ("exponential(0.5)", _plain(stats.expon(scale=2))),
    ("exponential(1, 0.25, 0.75)", _truncated(stats.expon(), 0.25, 0.75)),
    ("gamma(2, 1.1)", _plain(stats.gamma(2, scale=1.1))),
    ("gamma(0.3, 2)", _plain(stats.gamma(0.3, scale=2))),
    ("gamma(1, 2, 3, 6)", _truncated(stats.gamma(1, scale=2), 3, 6)),
    ("laplace(2)", _plain(stats.laplace(0, 2))),
    ("laplace(1, 0.5)", _plain(stats.laplace(1, 0.5))),
    ("lognormal(0.5, 0.4)", _plain(stats.lognorm(0.4, scale=math.exp(0.5)))),
    ("lognormal(1, 2, 3, 10)", _truncated(stats.lognorm(2, scale=math.e), 3, 10)),
    ("poisson(3.5)", _plain(stats.poisson(3.5))),
    ("poisson(40)", _plain(stats.poisson(40))),
    ("poisson(1e6)", _plain(stats.poisson(1e6))),
    ("poisson(20, 15, 22)", _truncated(stats.poisson(20), 15, 22)),
    ("rayleigh(2)", _plain(stats.rayleigh(scale=2))),
    ("rayleigh(2, 3, 5)", _truncated(stats.rayleigh(scale=2), 3, 5)),
    # Truncations to little of the mass, drawn without rejection from the distribution.
    ("normal(0, 1, 5, 1e999)", _plain(stats.truncnorm(5, math.inf))),
    ("normal(0, 1, 4, 4.5)", _plain(stats.truncnorm(4, 4.5))),
    ("normal(0, 1, 3, 3.1)", _plain(stats.truncnorm(3, 3.1))),
    ("normal(2, 1, -1e999, -3)", _plain(stats.truncnorm(-math.inf, -5, loc=2))),
    ("normal(0, 1, -0.01, 0.02)", _plain(stats.truncnorm(-0.01, 0.02))),
    ("lognormal(0, 1, 20, 40)", _truncated(stats.lognorm(1), 20, 40)),
    ("exponential(2, 5, 6)", _truncated(stats.expon(scale=0.5), 5, 6)),
    ("cauchy(0, 1, 100, 200)", _truncated(stats.cauchy(), 100, 200)),
    ("laplace(0, 1, 10, 12)", _truncated(stats.laplace(), 10, 12)),
    ("laplace(1, 2, -3, 4)", _truncated(stats.laplace(1, 2), -3, 4)),
    ("rayleigh(1, 4, 6)", _truncated(stats.rayleigh(), 4, 6)),
]


def _drawing_model(expressions: list[str]) -> kavrel.Model:
    """A species per expression, no reactions: each starts at a value its expression draws."""
    model = kavrel.Model(species={f"S{k}": 0 for k in range(len(expressions))})
    for k, text in enumerate(expressions):
        model.set_initial_draw(f"S{k}", text)
    return model


def _initial_values(model: kavrel.Model, n: int, seed: int, threads: int = 1) -> np.ndarray:
    """(n, species): each trajectory's values at the start."""
    ensemble = kavrel.simulate(
        model, [0.0, 1.0], trajectories=n, seed=seed, threads=threads, keep_trajectories=True
    )
    assert ensemble.trajectories is not None
    return np.asarray(ensemble.trajectories)[:, 0, :]


def test_each_distribution_has_its_mean_and_variance() -> None:
    values = _initial_values(_drawing_model([text for text, _ in CASES]), SAMPLES, seed=2027)
    failures = []
    for column, (text, moment) in enumerate(CASES):
        drawn = values[:, column]
        mean, variance, central4 = moment()
        # The fourth central moment gives the spread of the sample variance.
        z_mean = (drawn.mean() - mean) / math.sqrt(variance / SAMPLES)
        z_variance = (drawn.var() - variance) / math.sqrt((central4 - variance**2) / SAMPLES)
        if not (abs(z_mean) < LIMIT and abs(z_variance) < LIMIT):
            failures.append(f"{text}: z of the mean {z_mean:.2f}, of the variance {z_variance:.2f}")
        name, _, inside = text[:-1].partition("(")
        arguments = [float(part) for part in inside.split(",")]
        if len(arguments) == max(_expression.DRAWS[name]) and name not in ("uniform", "bernoulli"):
            *_, lower, upper = arguments  # truncated: every draw within the bounds
            assert lower <= drawn.min(), text
            assert drawn.max() <= upper, text
    assert not failures, failures


def test_cauchy_is_centred_on_its_location() -> None:
    # No moments: the share of draws below the location is binomial(n, 1/2); |z| < 4.75 fails
    # by chance with probability 2e-6.
    values = _initial_values(_drawing_model(["cauchy(2)", "cauchy(-1, 0.5)"]), SAMPLES, seed=5)
    for column, location in enumerate((0.0, -1.0)):
        below = np.count_nonzero(values[:, column] < location)
        assert abs(below - SAMPLES / 2) / math.sqrt(SAMPLES / 4) < LIMIT


def test_initial_draws_are_per_trajectory_and_reproducible_on_any_threads() -> None:
    model = _drawing_model(["normal(10, 3)", "poisson(5)"])
    model.set_initial_draw("S1", "poisson(S0)")  # reads the value drawn before it
    one = _initial_values(model, 64, seed=11, threads=1)
    four = _initial_values(model, 64, seed=11, threads=4)
    assert np.array_equal(one, four)
    assert len(np.unique(one[:, 0])) == 64  # a value of its own for every trajectory
    other = _initial_values(model, 64, seed=12)
    assert not np.array_equal(one, other)
    # A stepper of trajectory k starts where the ensemble's trajectory k starts.
    stepper = kavrel.Stepper(model, seed=11, index=5)
    assert (stepper["S0"], stepper["S1"]) == (one[5, 0], one[5, 1])


def test_a_model_without_draws_keeps_its_stream() -> None:
    # The draws' stream is apart from the steps': adding a draw that nothing reads leaves the
    # reactions' firings as they were.
    plain = kavrel.Model(species={"X": 30, "D": 0}, reactions=[("X ->", "0.3 * X")])
    drawing = kavrel.Model(species={"X": 30, "D": 0}, reactions=[("X ->", "0.3 * X")])
    drawing.set_initial_draw("D", "uniform(0, 1)")
    runs = [
        kavrel.simulate(m, [0, 1, 2, 5], trajectories=50, seed=3, keep_trajectories=True)
        for m in (plain, drawing)
    ]
    assert np.array_equal(runs[0]["X"].trajectories, runs[1]["X"].trajectories)
    assert np.asarray(runs[1]["D"].trajectories).std() > 0


def test_an_event_assignment_draws_at_each_execution() -> None:
    # P = exponential(2) at t = 1, 2, 3: each execution draws anew (a parameter, reported by
    # the rule R, keeps the value as drawn).
    model = kavrel.Model(
        species={"X": 0},
        parameters={"P": 0.0},
        rules={"R": "P"},
        events=[(f"time >= {k}", {"P": "exponential(2)"}) for k in (1, 2, 3)],
    )
    times = [0.0, 1.5, 2.5, 3.5]
    ensemble = kavrel.simulate(model, times, trajectories=SAMPLES, seed=8, keep_trajectories=True)
    drawn = np.asarray(ensemble["R"].trajectories)
    assert np.all(drawn[:, 0] == 0.0)
    for column in (1, 2, 3):
        z = (drawn[:, column].mean() - 0.5) / math.sqrt(0.25 / SAMPLES)
        assert abs(z) < LIMIT  # as in the table above
    assert np.all(drawn[:, 1] != drawn[:, 2])  # drawn again
    one, three = (
        kavrel.simulate(model, times, trajectories=100, seed=8, threads=t, keep_trajectories=True)
        for t in (1, 3)
    )
    assert np.array_equal(np.asarray(one["R"].trajectories), np.asarray(three["R"].trajectories))
    assert np.array_equal(np.asarray(one["R"].trajectories), drawn[:100])


def test_a_rate_law_that_draws_runs_reproducibly() -> None:
    # Each evaluation draws anew; the run is the seed's on any thread count.
    model = kavrel.Model(
        species={"X": 0}, parameters={"gamma": 4.0}, reactions=[("-> X", "gamma * uniform(0, 2)")]
    )
    runs = [
        kavrel.simulate(model, [0, 2], trajectories=200, seed=4, threads=t, method=method)
        for t in (1, 4)
        for method in ("ssa", "auto")
    ]
    assert np.array_equal(runs[0].mean, runs[2].mean)
    assert np.array_equal(runs[1].mean, runs[3].mean)
    assert runs[0].mean[-1, 0] > 0


@pytest.mark.parametrize(
    ("expression", "detail"),
    [
        ("normal(1)", "normal() takes 2 or 4 arguments, not 1"),
        ("uniform(0, 1, 0, 1)", "uniform() takes 2 arguments, not 4"),
        ("poisson(1, 2)", "poisson() takes 1 or 3 arguments, not 2"),
        ("gamma", "unknown name 'gamma'"),  # a free identifier, not a function
    ],
)
def test_the_language_checks_draws(expression: str, detail: str) -> None:
    with pytest.raises(kavrel.ExpressionError, match=re.escape(detail)):
        kavrel.Model(species={"X": 1}, reactions=[("X ->", expression)])


def test_draw_names_stay_free_as_identifiers() -> None:
    model = kavrel.Model(
        species={"X": 5},
        parameters={"gamma": 0.5, "normal": 2.0},
        reactions=[("X ->", "gamma * normal * X")],
    )
    assert "gamma" in model.parameter_ids
    with pytest.raises(kavrel.ExpressionError, match="has a value only in a simulation"):
        _expression.evaluate(_expression.parse("normal(0, 1)"), {})


@pytest.mark.parametrize(
    ("expression", "message"),
    [
        ("normal(0, -1)", "drawn as NaN"),  # a negative standard deviation
        ("binomial(2.5, 0.5)", "drawn as NaN"),  # trials that are not whole
        ("normal(0, 1, 3, 2)", "drawn as NaN"),  # bounds that hold nothing
        ("poisson(1, 40, 50)", "drawn as NaN"),  # bounds that no draw reaches
    ],
)
def test_an_invalid_draw_stops_the_run_naming_the_species(expression: str, message: str) -> None:
    model = _drawing_model([expression])
    with pytest.raises(kavrel.SimulationError, match=f"species 'S0' is {message}"):
        kavrel.simulate(model, [0, 1], trajectories=2, seed=1)


def test_solve_ode_refuses_a_model_that_draws() -> None:
    pytest.importorskip("scipy.integrate")
    model = kavrel.Model(species={"X": 3}, reactions=[("X ->", "0.1 * X")])
    model.set_initial_draw("X", "poisson(3)")
    for given in (model, model.compile()):
        with pytest.raises(kavrel.UnsupportedModelError, match="draws random values"):
            kavrel.solve_ode(given, [0, 1])


def test_initial_draws_round_trip_and_are_checked() -> None:
    model = _drawing_model(["normal(0, 1)"])
    assert kavrel.Model.from_dict(model.to_dict()) == model
    assert model.initial_draws == {"S0": "normal(0, 1)"}
    with pytest.raises(kavrel.ModelError, match="initial draw for 'Q'"):
        model.set_initial_draw("Q", "normal(0, 1)")
    model.set_initial_draw("S0", "normal(0, k)")
    with pytest.raises(kavrel.ExpressionError, match="unknown name 'k'"):
        model.validate()
    model.set_amount("S0", 3)  # a value set ends the draw
    assert model.initial_draws == {}
    assert kavrel.simulate(model, [0, 1], trajectories=4, seed=1).mean[0, 0] == 3


DISTRIB_SBML = """<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2"
      xmlns:distrib="http://www.sbml.org/sbml/level3/version1/distrib/version1"
      distrib:required="true">
  <model id="drawn">
    <listOfCompartments>
      <compartment id="cell" size="1" constant="true" spatialDimensions="3"/>
    </listOfCompartments>
    <listOfSpecies>
      <species id="X" compartment="cell" initialAmount="0" hasOnlySubstanceUnits="true"
               boundaryCondition="false" constant="false"/>
    </listOfSpecies>
    <listOfParameters>
      <parameter id="mu" value="0" constant="true"/>
      <parameter id="twice" value="0" constant="true"/>
    </listOfParameters>
    <listOfInitialAssignments>
      <initialAssignment symbol="mu">
        <math xmlns="http://www.w3.org/1998/Math/MathML">
          <apply>
            <csymbol encoding="text"
                     definitionURL="http://www.sbml.org/sbml/symbols/distrib/normal">normal</csymbol>
            <cn>10</cn> <cn>ARITY</cn>
          </apply>
        </math>
      </initialAssignment>
      <initialAssignment symbol="twice">
        <math xmlns="http://www.w3.org/1998/Math/MathML">
          <apply><times/><cn>2</cn><ci>mu</ci></apply>
        </math>
      </initialAssignment>
    </listOfInitialAssignments>
    <listOfEvents>
      <event id="E" useValuesFromTriggerTime="true">
        <trigger initialValue="true" persistent="true">
          <math xmlns="http://www.w3.org/1998/Math/MathML">
            <apply><geq/><csymbol encoding="text"
              definitionURL="http://www.sbml.org/sbml/symbols/time">t</csymbol><cn>1</cn></apply>
          </math>
        </trigger>
        <listOfEventAssignments>
          <eventAssignment variable="X">
            <math xmlns="http://www.w3.org/1998/Math/MathML">
              <apply>
                <csymbol encoding="text"
                  definitionURL="http://www.sbml.org/sbml/symbols/distrib/uniform">uniform</csymbol>
                <cn>0</cn> <ci>twice</ci>
              </apply>
            </math>
          </eventAssignment>
        </listOfEventAssignments>
      </event>
    </listOfEvents>
  </model>
</sbml>
"""


def test_the_sbml_reader_reads_distrib_draws() -> None:
    model = kavrel.read_sbml(DISTRIB_SBML.replace("<cn>ARITY</cn>", "<cn>0.5</cn>"))
    # In dependency order: 'twice' reads the value drawn for 'mu', so it is drawn after it.
    assert model.initial_draws == {"mu": "normal(10, 0.5)", "twice": "2 * mu"}
    assert model.events[0].assignments == {"X": "uniform(0, twice)"}
    values = kavrel.simulate(model, [0, 2], trajectories=2000, seed=9, keep_trajectories=True)
    x = np.asarray(values["X"].trajectories)[:, 1]
    # X is uniform on [0, 2 mu]: mean 10, variance 400/12 + 4 * 0.25 / 3 (from mu's spread).
    assert abs(x.mean() - 10) / math.sqrt((400 / 12 + 1 / 3) / 2000) < LIMIT
    # libsbml's own check of the distributions' arguments comes first.
    with pytest.raises(kavrel.ModelError, match="'normal' cannot take the 1 argument"):
        kavrel.read_sbml(DISTRIB_SBML.replace(" <cn>ARITY</cn>", ""))


def test_draws_of_a_library_in_parts_are_those_of_one_part(monkeypatch: pytest.MonkeyPatch) -> None:
    # The stream is bound once for the library, whichever part a draw is compiled in.
    from kavrel import _codegen

    expressions = [f"normal({k}, 1)" for k in range(40)]
    whole = _initial_values(_drawing_model(expressions), 8, seed=6)
    monkeypatch.setattr(_codegen, "_STATEMENTS", 4)
    monkeypatch.setattr(_codegen, "_PART_BYTES", 256)
    model = _drawing_model(expressions)
    model.add_parameter("P", 0.0)
    model.add_rule("R", "P")
    model.add_event("time >= 0.5", {"P": "uniform(0, 1)"})  # drawn in a part of its own
    assert _codegen.generate(model).parts > 1
    ensemble = kavrel.simulate(model, [0, 1], trajectories=8, seed=6, keep_trajectories=True)
    assert np.array_equal(np.asarray(ensemble.trajectories)[:, 0, :40], whole)
    drawn = np.asarray(ensemble["R"].trajectories)[:, 1]
    assert np.all((drawn > 0) & (drawn < 1))
    assert len(set(drawn)) == 8


# The distrib cases of the SBML Test Suite (stochastic cases 40-100), used in place.
SUITE = shared_folder("sbml-test-suite", "KAVREL_SBML_SUITE")
DISTRIB_CASES = (
    []
    if SUITE is None
    else sorted(
        folder
        for folder in (SUITE / "stochastic").glob("0*")
        if "distrib" in (folder / f"{folder.name}-model.m").read_text(errors="replace")
    )
)


def _on_the_clock(path: Path) -> str:
    """The case's model with its clock made kavrel's: the case counts time in a parameter ``t``
    (a rate rule ``t' = 1``) that its event sets back to -0.5 at t = 0.5, so the event draws
    at 0.5, 1.5, 2.5, ...; here one event per such time draws the same assignment into the
    species ``X``, which no reaction changes, so that it keeps the value as drawn."""
    libsbml = pytest.importorskip("libsbml")
    document = libsbml.readSBMLFromFile(str(path))
    model = document.getModel()
    model.removeRuleByVariable("t")
    event = model.getEvent(0)
    drawn = next(a for a in event.getListOfEventAssignments() if a.getVariable() == "X")
    draw = drawn.getMath().deepCopy()
    model.removeEvent(0)
    for k in range(60):
        timed = model.createEvent()
        timed.setId(f"E{k}")
        timed.setUseValuesFromTriggerTime(True)
        trigger = timed.createTrigger()
        trigger.setInitialValue(True)
        trigger.setPersistent(True)
        trigger.setMath(libsbml.parseL3Formula(f"time >= {k} + 0.5"))
        assignment = timed.createEventAssignment()
        assignment.setVariable("X")
        assignment.setMath(draw)
    return str(libsbml.writeSBMLToString(document))


# 62 runs of 10^4 trajectories: a large statistical run, which the sanitized build leaves out.
@pytest.mark.heavy
@pytest.mark.skipif(SUITE is None, reason="no SBML Test Suite in ../shared")
@pytest.mark.parametrize("method", ["auto", "ssa"])
@pytest.mark.parametrize("folder", DISTRIB_CASES, ids=lambda folder: folder.name)
def test_the_suites_distrib_cases_pass_by_its_rule(folder: Path, method: str) -> None:
    # The suite runner's rule at 10^4 trajectories: at most 2 of the Z and Y checks out of
    # range, else again at 10^5 with another seed, where a miss of chance is gone and a fault
    # stays.
    from sbml_suite import read_case, run_stochastic

    case = read_case(folder, "stochastic")
    try:
        outcome = run_stochastic(case, method, 10_000, source=_on_the_clock(case.model_file()))
    except kavrel.ModelError as error:
        if "must be finite" not in str(error):
            raise
        pytest.skip(f"the reader takes no infinite parameter value yet: {error}")
    assert outcome.status == "pass", outcome.detail


def test_antimony_draws_are_read() -> None:
    pytest.importorskip("antimony")
    model = kavrel.read_antimony("X = 0; mu = normal(10, 1); E1: at time >= 1: X = poisson(mu)")
    assert model.initial_draws == {"mu": "normal(10, 1)"}
    assert model.events[0].assignments == {"X": "poisson(mu)"}


def test_a_model_that_draws_round_trips_through_sbml() -> None:
    model = kavrel.Model(
        species={"X": 0},
        parameters={"mu": 1.0, "gamma": 2.0},
        reactions=[("-> X", "gamma * lognormal(0, 0.1, 0.5, 2)")],
        events=[("time >= 1", {"X": "binomial(X, 0.5)"})],
    )
    model.set_initial_draw("mu", "normal(gamma, 1)")
    model.set_initial_draw("X", "poisson(mu * 10, 0, 100)")
    again = kavrel.read_sbml(model.to_sbml())
    assert again.initial_draws == model.initial_draws
    assert again.reactions[0].rate_law == model.reactions[0].rate_law
    assert again.events[0].assignments == model.events[0].assignments


def test_a_scan_refuses_a_value_that_is_drawn() -> None:
    # Each trajectory draws the value anew: a scan of it would change nothing.
    model = _drawing_model(["normal(1, 0.1)"])
    model.add_parameter("sd", 0.1)
    model.set_initial_draw("S0", "normal(1, sd)")
    with pytest.raises(ValueError, match="'S0' is drawn at the start of every trajectory"):
        kavrel.scan(model, {"S0": [1, 2]}, [0, 1], trajectories=2)
    result = kavrel.scan(model, {"sd": [0.0, 1.0]}, [0, 1], trajectories=200, seed=3)
    fixed, spread = (ensemble.std[0, 0] for ensemble in result.ensembles)
    assert fixed == 0.0  # the scanned sd is the one the draw reads
    assert 0.8 < spread < 1.2  # 4 standard errors of the sd at 200 draws: 6e-5 by chance


def test_the_reader_names_uncertainties_it_ignores() -> None:
    described = DISTRIB_SBML.replace("<cn>ARITY</cn>", "<cn>0.5</cn>").replace(
        '<parameter id="twice" value="0" constant="true"/>',
        '<parameter id="twice" value="0" constant="true"><distrib:listOfUncertainties>'
        "<distrib:uncertainty/></distrib:listOfUncertainties></parameter>",
    )
    with pytest.warns(kavrel.SBMLWarning, match="uncertainties of 'twice' describe"):
        kavrel.read_sbml(described)


def test_an_event_delay_that_draws() -> None:
    # A delay of exponential(2) after t = 1: P(executed by 1 + s) = 1 - exp(-2 s); 20000
    # trajectories put each share within 4.75 standard errors (2e-6 by chance).
    model = kavrel.Model(species={"X": 0}, parameters={"P": 0.0}, rules={"R": "P"})
    model.add_event("time >= 1", {"P": "1"}, delay="exponential(2)")
    waits = np.array([0.25, 0.5, 1.0, 2.0])
    ensemble = kavrel.simulate(model, [0.0, *(1 + waits)], trajectories=20_000, seed=1)
    share = ensemble.mean[1:, 1]
    expected = 1 - np.exp(-2 * waits)
    assert np.all(np.abs(share - expected) < LIMIT * np.sqrt(expected * (1 - expected) / 20_000))


@pytest.mark.parametrize(("reactions", "expected"), [([], -2.5), ([("X -> Y", "0 * X")], 0.0)])
def test_an_event_sets_a_value_below_zero_only_where_no_reaction_counts(
    reactions: list[tuple[str, str]], expected: float
) -> None:
    # A draw may be negative: a species that no reaction changes holds it; a count stays >= 0.
    model = kavrel.Model(
        species={"X": 1, "Y": 0}, reactions=reactions, events=[("time >= 1", {"X": "-2.5"})]
    )
    ensemble = kavrel.simulate(model, [0, 2], trajectories=1, seed=1)
    assert ensemble.mean[-1, 0] == expected
