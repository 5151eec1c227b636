"""Models read from SBML and Antimony simulate to their exact moments.

Each fixture's exact distribution at every sample time comes from its chemical master
equation, solved on a truncated state space by matrix exponentials (every fixture has one free
molecule count; the mass lost to the truncation is checked to be negligible). An ensemble of
N seeded trajectories must then give, at every sample time and output,

- a mean within 4.5 standard errors (sigma / sqrt(N)) of the exact mean, and
- a sample variance within 5 standard errors (sqrt((mu4 - sigma^4) / N)) of the exact one,

and an output that the model fixes exactly (an event's value at its time, a boundary species)
exactly that value. With the seed fixed each test gives the same answer every run. For an exact
simulator the chance that any check fails, over about 250 (sample time, output) pairs with a
mean and a variance check each, is about 0.2% per method (250 x (6.8e-6 + 5.7e-7): the
two-sided normal tails beyond 4.5 and 5; the variance's z is close to normal at these N).

Each fixture runs three ways: fixed steps (N = 4,000) small enough that the leap's own bias is
negligible, which tests how the models are read; the default method and exact steps
(N = 100,000), which tests that neither shows a bias at a size where a tenth of a percent
would.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from numpy.typing import NDArray
from scipy import sparse
from scipy.sparse.linalg import expm_multiply

import kavrel

FIXTURES = Path(__file__).parent / "sbml"
TRAJECTORIES = 4_000
SEED = 20_261_218
MEAN_LIMIT = 4.5
VARIANCE_LIMIT = 5.0

Propensities = Callable[[int], list[tuple[int, float]]]  # state -> [(jump, propensity)]


def master_equation(
    propensities: Propensities, start: int, times: NDArray[np.float64], largest: int
) -> NDArray[np.float64]:
    """P(X(t) = x) for x = 0..largest at each of ``times`` (from ``times[0]``), shape (T, S)."""
    size = largest + 1
    rows, columns, rates = [], [], []
    for state in range(size):
        for jump, rate in propensities(state):
            if rate > 0:
                rows += [state, state]
                columns += [state, state + jump]
                rates += [-rate, rate]
    # Jumps out of the truncated range lose their probability (checked below).
    kept = [0 <= column < size for column in columns]
    generator = sparse.csc_array(
        (
            np.array(rates)[kept],
            (np.array(rows)[kept], np.array(columns)[kept]),
        ),
        shape=(size, size),
    )
    distribution = np.zeros(size)
    distribution[start] = 1.0
    result = [distribution]
    for interval in np.diff(times):
        distribution = expm_multiply(generator.T * interval, distribution)
        result.append(distribution)
    probabilities = np.array(result)
    assert np.all(probabilities.sum(axis=1) > 1 - 1e-9), "the truncation loses probability"
    return probabilities


def immigration_death(k: float, d: float) -> Propensities:
    return lambda x: [(1, k), (-1, d * x)]


def birth_death(b: float, d: float) -> Propensities:
    return lambda x: [(1, b * x), (-1, d * x)]


@dataclass(frozen=True)
class Exact:
    """An output's exact distribution: its possible values and their probabilities (T, S)."""

    values: NDArray[np.float64]
    probabilities: NDArray[np.float64]

    def moments(self) -> tuple[NDArray[np.float64], ...]:
        mean = self.probabilities @ self.values
        deviation = self.values[None, :] - mean[:, None]
        variance = (self.probabilities * deviation**2).sum(axis=1)
        fourth = (self.probabilities * deviation**4).sum(axis=1)
        return mean, variance, fourth


def of_state(
    probabilities: NDArray[np.float64],
    value: Callable[[NDArray[np.float64]], NDArray[np.float64]] = lambda x: x,
) -> Exact:
    """An output that is ``value`` of the molecule count."""
    states = np.arange(probabilities.shape[1], dtype=np.float64)
    return Exact(value(states), probabilities)


def fixed(value: float, count: int) -> Exact:
    return Exact(np.array([value]), np.ones((count, 1)))


def check_ensemble(ensemble: object, exact: Mapping[str, Exact]) -> None:
    """Every output of ``exact`` against the ensemble, with the limits of the module docstring."""
    failures = []
    outputs = list(ensemble.species)
    times = ensemble.times
    means = ensemble.mean
    variances = ensemble.var
    count = ensemble.n
    for output, distribution in exact.items():
        column = outputs.index(output)
        mean, variance, fourth = distribution.moments()
        for row, time in enumerate(times):
            got_mean, got_variance = means[row, column], variances[row, column]
            if variance[row] < 1e-12:
                if not (got_mean == pytest.approx(mean[row]) and got_variance < 1e-9):
                    failures.append(f"{output} at t={time}: {got_mean} != exactly {mean[row]}")
                continue
            z_mean = (got_mean - mean[row]) / np.sqrt(variance[row] / count)
            spread = np.sqrt(max(fourth[row] - variance[row] ** 2, 1e-300) / count)
            z_variance = (got_variance - variance[row]) / spread
            if abs(z_mean) > MEAN_LIMIT or abs(z_variance) > VARIANCE_LIMIT:
                failures.append(
                    f"{output} at t={time}: mean {got_mean:.4g} vs {mean[row]:.4g} "
                    f"(z {z_mean:+.2f}), variance {got_variance:.4g} vs {variance[row]:.4g} "
                    f"(z {z_variance:+.2f})"
                )
    assert not failures, "\n".join(failures)


def _birth_death(times: NDArray[np.float64]) -> dict[str, Exact]:
    return {"X": of_state(master_equation(birth_death(0.1, 0.11), 100, times, 400))}


def _boundary_constant(times: NDArray[np.float64]) -> dict[str, Exact]:
    x = of_state(master_equation(immigration_death(10.0, 0.2), 0, times, 150))
    return {"X": x, "S": fixed(5, len(times)), "C": fixed(2, len(times))}


def _local_parameters(times: NDArray[np.float64]) -> dict[str, Exact]:
    return {"X": of_state(master_equation(immigration_death(10.0, 0.5), 0, times, 100))}


def _assignment_rule(times: NDArray[np.float64]) -> dict[str, Exact]:
    x = master_equation(immigration_death(10.0, 0.5), 0, times, 100)
    return {
        "X": of_state(x),
        "doubled": of_state(x, lambda n: 2 * n + 1),
        "rate": fixed(10, len(times)),
    }


def _switched(times: NDArray[np.float64]) -> dict[str, Exact]:
    x = master_equation(lambda n: [(-1, (0.1 if n > 50 else 0.05) * n)], 100, times, 100)
    return {"X": of_state(x)}


def _switched_with_rule(times: NDArray[np.float64]) -> dict[str, Exact]:
    x = master_equation(lambda n: [(-1, (0.1 if n > 50 else 0.05) * n)], 100, times, 100)
    return {"X": of_state(x), "doubled": of_state(x, lambda n: 2 * n + 1)}


def _initial_assignments(times: NDArray[np.float64]) -> dict[str, Exact]:
    x = of_state(master_equation(immigration_death(10.0, 0.5), 20, times, 100))
    return {"X": x, "Y": fixed(6, len(times))}


def _time_event(times: NDArray[np.float64]) -> dict[str, Exact]:
    # Immigration and death until time 5; from then pure death from exactly 100.
    before = times[times < 5]
    after = times[times >= 5]
    first = master_equation(immigration_death(10.0, 0.5), 0, before, 120)
    second = master_equation(immigration_death(0.0, 0.5), 100, after, 120)
    return {"X": of_state(np.vstack([first, second]))}


def _species_event(times: NDArray[np.float64]) -> dict[str, Exact]:
    x = master_equation(immigration_death(0.0, 0.1), 100, times, 100)
    below = x[:, :50].sum(axis=1)  # the flag is 1 once X has fallen below 50: X only falls
    return {
        "X": of_state(x),
        "flag": Exact(np.array([0.0, 1.0]), np.column_stack([1 - below, below])),
    }


def _pairs(times: NDArray[np.float64]) -> dict[str, Exact]:
    return {"X": of_state(master_equation(lambda x: [(2, 5.0), (-1, 0.5 * x)], 0, times, 120))}


def _dimerisation(times: NDArray[np.float64]) -> dict[str, Exact]:
    a = master_equation(lambda x: [(-2, 0.01 * x * (x - 1) / 2)], 30, times, 30)
    return {"A": of_state(a), "B": of_state(a, lambda n: (30 - n) / 2)}


# (fixture, exact distributions, last sample time, fixed step). The step keeps the leap's own
# bias, about t d^2 step / 2 of the mean for a death rate d, under a tenth of a standard error.
CASES: list[tuple[str, Callable[[NDArray[np.float64]], dict[str, Exact]], float, float]] = [
    ("birth_death.xml", _birth_death, 20.0, 0.01),
    ("birth_death.ant", _birth_death, 20.0, 0.01),
    ("birth_death_concentration.xml", _birth_death, 20.0, 0.01),
    ("birth_death_concentration.ant", _birth_death, 20.0, 0.01),
    ("boundary_constant.xml", _boundary_constant, 20.0, 0.004),
    ("local_parameters.xml", _local_parameters, 10.0, 0.002),
    ("assignment_rule.xml", _assignment_rule, 10.0, 0.002),
    ("function_definitions.xml", _switched, 20.0, 0.005),
    ("function_definitions.ant", _switched_with_rule, 20.0, 0.005),
    ("initial_assignments.xml", _initial_assignments, 10.0, 0.002),
    ("time_event.xml", _time_event, 10.0, 0.002),
    ("time_event.ant", _time_event, 10.0, 0.002),
    ("species_event.xml", _species_event, 15.0, 0.005),
    ("stoichiometry.xml", _pairs, 10.0, 0.002),
    ("dimerisation.xml", _dimerisation, 20.0, 0.005),
]


def read(name: str) -> kavrel.Model:
    if name.endswith(".ant"):
        pytest.importorskip("antimony")
        return kavrel.read_antimony(FIXTURES / name)
    return kavrel.read_sbml(FIXTURES / name)


@pytest.mark.parametrize(
    "method",
    [
        "fixed",
        pytest.param("auto", marks=pytest.mark.heavy),
        pytest.param("ssa", marks=pytest.mark.heavy),
    ],
)
@pytest.mark.parametrize(("name", "exact", "end", "step"), CASES, ids=[case[0] for case in CASES])
def test_fixture_simulates_to_its_exact_moments(
    name: str,
    exact: Callable[[NDArray[np.float64]], dict[str, Exact]],
    end: float,
    step: float,
    method: str,
) -> None:
    # The fixed step at its small step; the default method and exact steps at 10^5
    # trajectories, where a bias of a tenth of a percent would show.
    times = np.linspace(0.0, end, 11)
    model = read(name)
    if method == "fixed":
        settings: dict[str, Any] = {"step": step, "trajectories": TRAJECTORIES}
    else:
        settings = {"method": method, "trajectories": 100_000}
    ensemble = kavrel.simulate(model, times, seed=SEED, threads=4, **settings)
    check_ensemble(ensemble, exact(times))


def test_a_split_reversible_reaction_simulates_to_its_exact_moments() -> None:
    """A <-> B with the net law kf * A - kr * B is the isomerisation once split in two; kept as
    one propensity it would fire nothing once kr * B passes kf * A, and B would stay near 10."""
    pytest.importorskip("antimony")
    with pytest.warns(kavrel.SBMLWarning, match="splits each into two irreversible reactions"):
        model = kavrel.read_antimony(FIXTURES / "reversible_isomerisation.ant")
    times = np.linspace(0.0, 10.0, 11)
    ensemble = kavrel.simulate(
        model, times, trajectories=TRAJECTORIES, seed=SEED, threads=2, step=0.002
    )
    a = master_equation(lambda x: [(-1, 0.3 * x), (1, 0.1 * (40 - x))], 40, times, 40)
    check_ensemble(ensemble, {"A": of_state(a), "B": of_state(a, lambda n: 40 - n)})


def test_a_reversible_law_in_concentrations_simulates_to_its_rate_equations() -> None:
    """E + S <-> ES in molar with the net law cell * (kf * E * S - kr * ES): the units rewrite
    it, and it must still split, or the reverse step never fires and P runs ahead (549 at
    t = 3000 against 514.5). About 6 enzymes and 602 substrates: the ODE's P is the stochastic
    mean to within 0.1 (10^5 trajectories), so each mean must be within 5 standard errors plus
    0.5 of it; the chance of a false alarm over the 20 checks is below 1e-5."""
    pytest.importorskip("antimony")
    with pytest.warns(kavrel.SBMLWarning) as caught:
        model = kavrel.read_antimony(FIXTURES / "michaelis_menten_molar.ant")
    assert any("'bind' (as 'bind_forward' and 'bind_reverse')" in str(w.message) for w in caught)
    times = np.array([0.0, 250.0, 1000.0, 2000.0, 3000.0])
    reference = kavrel.solve_ode(model, times)
    ensemble = kavrel.simulate(
        model, times, trajectories=TRAJECTORIES, method="ssa", seed=SEED, threads=2
    )
    for output in ("E", "S", "ES", "P"):
        statistics = ensemble[output]
        error = statistics.std / np.sqrt(ensemble.n)
        assert np.all(np.abs(statistics.mean - reference[output]) <= 5 * error + 0.5), output


def test_a_local_parameter_is_a_simulator_parameter() -> None:
    """The simulator of a read model answers to update("death.k", ...) (no clock: no events)."""
    model = kavrel.read_sbml(FIXTURES / "local_parameters.xml")
    simulator = model.simulator()
    simulator.update("death.k", 5.0)  # the stationary mean 10 / 5 = 2 instead of 20
    simulator.update("immigration.k", 20.0)  # and then 4
    samples = np.concatenate([simulator.run(0.0, 40.0, 0.01)[2000:] for _ in range(20)])
    # 20 runs of 20 time units each after a burn-in of 20 relaxation times (1 / 5): about 2,000
    # independent samples of the stationary Poisson(4), whose mean has a standard error of 0.045.
    # The tolerance 0.3 is over 6 standard errors, and wide of the 20 an ignored update gives.
    assert samples.mean() == pytest.approx(4.0, abs=0.3)


def test_values_given_to_concentration_species_are_concentrations() -> None:
    """An event's and a rule's values for species in concentrations are concentrations: in a
    compartment of size 2 the amounts are twice them (one trajectory: nothing is random)."""
    model = kavrel.read_sbml("""<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2">
  <model>
    <listOfCompartments><compartment id="cell" size="2" constant="true"/></listOfCompartments>
    <listOfSpecies>
      <species id="X" compartment="cell" initialConcentration="1" hasOnlySubstanceUnits="false"
               boundaryCondition="false" constant="false"/>
      <species id="Y" compartment="cell" initialConcentration="0" hasOnlySubstanceUnits="false"
               boundaryCondition="true" constant="false"/>
    </listOfSpecies>
    <listOfRules>
      <assignmentRule variable="Y">
        <math xmlns="http://www.w3.org/1998/Math/MathML">
          <apply><plus/><ci> X </ci><cn> 3 </cn></apply>
        </math>
      </assignmentRule>
    </listOfRules>
    <listOfEvents>
      <event id="set" useValuesFromTriggerTime="true">
        <trigger initialValue="true" persistent="true">
          <math xmlns="http://www.w3.org/1998/Math/MathML">
            <apply><geq/>
              <csymbol encoding="text"
                       definitionURL="http://www.sbml.org/sbml/symbols/time"> t </csymbol>
              <cn> 1 </cn>
            </apply>
          </math>
        </trigger>
        <listOfEventAssignments>
          <eventAssignment variable="X">
            <math xmlns="http://www.w3.org/1998/Math/MathML"><cn> 10 </cn></math>
          </eventAssignment>
        </listOfEventAssignments>
      </event>
    </listOfEvents>
  </model>
</sbml>""")
    ensemble = kavrel.simulate(model, [0.0, 0.5, 1.0, 2.0], trajectories=1, seed=1)
    assert list(ensemble.species) == ["X", "Y"]
    # X: 1 x 2 molecules, then 10 x 2 from time 1; Y = (X / 2 + 3) x 2 molecules.
    np.testing.assert_array_equal(ensemble.mean, [[2, 8], [2, 8], [20, 26], [20, 26]])


def _two_events(first: int, second: int) -> str:
    """Two events that fire together at time 1, setting X to ``first`` and then ``second``."""
    time = (
        '<csymbol encoding="text" definitionURL="http://www.sbml.org/sbml/symbols/time">'
        " t </csymbol>"
    )
    events = "".join(
        f"""<event id="{name}" useValuesFromTriggerTime="true">
          <trigger initialValue="true" persistent="true">
            <math xmlns="http://www.w3.org/1998/Math/MathML">
              <apply><geq/>{time}<cn> 1 </cn></apply></math>
          </trigger>
          <listOfEventAssignments><eventAssignment variable="X">
            <math xmlns="http://www.w3.org/1998/Math/MathML"><cn> {value} </cn></math>
          </eventAssignment></listOfEventAssignments>
        </event>"""
        for name, value in (("first", first), ("second", second))
    )
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2">
  <model>
    <listOfCompartments><compartment id="cell" size="1" constant="true"/></listOfCompartments>
    <listOfSpecies>
      <species id="X" compartment="cell" initialAmount="0" hasOnlySubstanceUnits="true"
               boundaryCondition="true" constant="false"/>
    </listOfSpecies>
    <listOfEvents>{events}</listOfEvents>
  </model>
</sbml>"""


@pytest.mark.parametrize(("first", "second"), [(5, 7), (7, 5)])
def test_simultaneous_events_act_in_document_order(first: int, second: int) -> None:
    model = kavrel.read_sbml(_two_events(first, second))
    assert [event.id for event in model.events] == ["first", "second"]
    ensemble = kavrel.simulate(model, [0.0, 1.0, 2.0], trajectories=1, seed=1)
    np.testing.assert_array_equal(ensemble.mean[:, 0], [0, second, second])


@pytest.mark.parametrize("name", ["time_event.xml", "time_event.ant"])
def test_time_triggered_event_fires_exactly_at_its_time_by_default(name: str) -> None:
    """At default settings (adaptive steps) the event at time 5 sets every X to 100 then."""
    times = [0.0, 4.999, 5.0, 6.0]
    ensemble = kavrel.simulate(read(name), times, trajectories=200, seed=SEED)
    assert (ensemble.min[2, 0], ensemble.max[2, 0]) == (100.0, 100.0)
    assert ensemble.max[1, 0] < 100.0  # and not before: X is near 18 then
