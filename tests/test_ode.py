"""kavrel.solve_ode: the rate equations over the library's propensities against closed forms,
with events of time and of state, and laid over an ensemble's plot."""

from __future__ import annotations

import contextlib

import numpy as np
import pytest

import kavrel
from kavrel import models

pytest.importorskip("scipy")


@pytest.mark.parametrize("method", ["LSODA", "BDF", "DOP853"])
def test_linear_models_meet_their_closed_forms(method: str) -> None:
    times = np.linspace(0.0, 20.0, 41)
    growth = kavrel.solve_ode(models.birth_death(), times, method=method, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(growth["X"], 50.0 * np.exp(0.1 * times), rtol=1e-5)
    inflow = kavrel.solve_ode(models.immigration_death(), times, method=method, rtol=1e-8)
    np.testing.assert_allclose(
        inflow["X"], 100.0 * (1.0 - np.exp(-0.1 * times)), rtol=1e-5, atol=1e-6
    )
    assert growth.species == ("X",)
    assert growth.method == method


def test_events_of_time_and_of_state() -> None:
    # At t = 5 X jumps to 1000 (a time trigger: exactly then), which sets off the state
    # trigger X >= 500 at the same instant (inflow off). Then X = 1000 exp(-0.1 (t - 5)).
    model = kavrel.Model(
        species={"X": 0}, parameters={"k": 10.0, "g": 0.1},
        reactions=[("-> X", "k"), ("X ->", "g * X")],
        events=[("time >= 5", {"X": "1000"}), ("X >= 500", {"k": "0"})],
    )  # fmt: skip
    times = np.linspace(0.0, 10.0, 11)
    solution = kavrel.solve_ode(model, times, rtol=1e-9, atol=1e-9)
    assert solution.events == ((5.0, "E1"), (5.0, "E2"))
    expected = np.where(
        times < 5, 100.0 * (1.0 - np.exp(-0.1 * times)), 1000.0 * np.exp(-0.1 * (times - 5))
    )
    np.testing.assert_allclose(solution["X"], expected, rtol=1e-6)


def test_a_state_trigger_is_located_inside_a_step() -> None:
    # X = 10 t reaches 25 at t = 2.5, between samples, and is reset to 0 there.
    model = kavrel.Model(
        species={"X": 0}, parameters={"k": 10.0}, reactions=[("-> X", "k")],
        events=[("X >= 25", {"X": "0"})],
    )  # fmt: skip
    solution = kavrel.solve_ode(model, [0.0, 1.0, 2.0, 3.0, 4.0], rtol=1e-10, atol=1e-10)
    (when, _), *others = solution.events
    assert abs(when - 2.5) < 1e-9
    assert others == []  # the next reset, at t = 5, is after the end
    np.testing.assert_allclose(solution["X"], [0.0, 10.0, 20.0, 5.0, 15.0], atol=1e-6)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"method": "euler"}, "method must be one of"),
        ({"rtol": 0.0}, "rtol must be a number above 0"),
        ({"atol": -1.0}, "atol must be a number above 0"),
        ({"times": [1.0, 0.0]}, "times must be sorted"),
    ],
)
def test_bad_settings(change: dict[str, object], message: str) -> None:
    arguments: dict[str, object] = {"times": [0.0, 1.0], **change}
    times = arguments.pop("times")
    with pytest.raises(ValueError, match=message):
        kavrel.solve_ode(models.birth_death(), times, **arguments)  # type: ignore[arg-type]


def test_plotted_over_an_ensemble_and_tabled() -> None:
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    times = np.linspace(0.0, 10.0, 11)
    ensemble = kavrel.simulate(models.immigration_death(), times, trajectories=200, seed=1)
    solution = kavrel.solve_ode(models.immigration_death(), times)
    axes = solution.plot(ax=ensemble.plot())
    assert axes.lines[-1].get_label() == "X (rate equations)"
    np.testing.assert_array_equal(axes.lines[-1].get_ydata(), solution["X"])
    pytest.importorskip("pandas")
    np.testing.assert_array_equal(solution.to_pandas()["X"], solution["X"])


def test_each_plotted_output_is_one_labelled_line_of_its_own_colour() -> None:
    """Alone: every output, one dashed line each in distinct colours, in the legend. Over an
    ensemble's plot of some outputs: those outputs only, each in the colour it has there."""
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    model = models.gene_expression()
    times = np.linspace(0.0, 50.0, 26)
    solution = kavrel.solve_ode(model, times)
    axes = solution.plot()
    labels = [f"{name} (rate equations)" for name in solution.species]
    assert [line.get_label() for line in axes.lines] == labels
    assert len({str(line.get_color()) for line in axes.lines}) == len(solution.species)
    assert {line.get_linestyle() for line in axes.lines} == {"--"}
    legend = axes.get_legend()
    assert legend is not None
    assert [text.get_text() for text in legend.get_texts()] == labels
    for line, name in zip(axes.lines, solution.species, strict=True):
        np.testing.assert_array_equal(line.get_ydata(), solution[name])

    shown = list(solution.species[-2:])
    ensemble = kavrel.simulate(model, times, trajectories=20, seed=1)
    axes = ensemble.plot(shown)
    before = list(axes.lines)
    solution.plot(ax=axes)
    added = axes.lines[len(before) :]
    assert [line.get_label() for line in added] == [f"{name} (rate equations)" for name in shown]
    assert [line.get_color() for line in added] == [line.get_color() for line in before]
    with pytest.raises(ValueError, match=r"OdeSolution.plot: no output named 'Y'"):
        solution.plot("Y")


CONCENTRATION_DECAY = """<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2">
  <model id="decay">
    <listOfCompartments><compartment id="c" size="1" constant="true"/></listOfCompartments>
    <listOfSpecies>
      <species id="X" compartment="c" initialConcentration="0.0015" hasOnlySubstanceUnits="false"
               boundaryCondition="false" constant="false"/>
    </listOfSpecies>
    <listOfParameters><parameter id="k" value="1" constant="true"/></listOfParameters>
    <listOfReactions>
      <reaction id="R" reversible="false">
        <listOfReactants>
          <speciesReference species="X" stoichiometry="1" constant="true"/>
        </listOfReactants>
        <kineticLaw><math xmlns="http://www.w3.org/1998/Math/MathML">
          <apply><times/><ci>k</ci><ci>X</ci><ci>c</ci></apply>
        </math></kineticLaw>
      </reaction>
    </listOfReactions>
  </model>
</sbml>
"""


@pytest.mark.parametrize(
    ("species", "expected"),
    [
        # amounts as given, never rounded to whole molecules
        (kavrel.Species("X", 1.5), 1.5),
        (kavrel.Species("X", 0.1), 0.1),
        (kavrel.Species("X", 2.0), 2.0),
    ],
)
def test_the_rate_equations_start_from_the_amounts_as_given(
    species: kavrel.Species, expected: float
) -> None:
    model = kavrel.Model(
        species={"X": species}, parameters={"k": 0.5}, reactions=[("X ->", "k * X")]
    )
    times = np.array([0.0, 1.0, 2.0])
    with pytest.warns(kavrel.ModelWarning) if expected % 1 else contextlib.nullcontext():
        ensemble = kavrel.simulate(model, [0.0], trajectories=1, seed=1)
    assert ensemble.mean[0, 0] == round(expected + 1e-9)  # the stochastic run: whole molecules
    solution = kavrel.solve_ode(model, times, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(solution["X"], expected * np.exp(-0.5 * times), rtol=1e-9)


def test_amounts_that_sbml_computes_from_concentrations_are_not_rounded() -> None:
    # 1.5e-3 in a compartment of size 1, read as written: 0.0015 (a stochastic run starts at 0).
    sbml = CONCENTRATION_DECAY
    with pytest.warns(kavrel.SBMLWarning, match="not whole numbers"):
        model = kavrel.read_sbml(sbml, units="as-written")
    assert model.species[0].amount == 0.0
    solution = kavrel.solve_ode(model, [0.0, 1.0], rtol=1e-12, atol=1e-16)
    np.testing.assert_allclose(solution["X"], [0.0015, 0.0015 * np.exp(-1.0)], rtol=1e-9)
    model.set_amount("X", 3.0)  # a new amount replaces the computed one
    assert kavrel.solve_ode(model, [0.0])["X"][0] == 3.0


def test_a_restart_after_an_event_takes_steps_below_the_spacing_of_times() -> None:
    # 1e23 molecules decaying at rate 1 against atol 1e-14: after the reset at X < 1e22
    # (t = ln 10) the solver's first steps are far below the spacing of floats near 2.3.
    model = kavrel.Model(
        species={"X": 1e23, "Y": 0}, parameters={"k": 1.0},
        reactions=[("X -> Y", "k * X")], events=[("X < 1e22", {"X": "1e23", "Y": "0"})],
    )  # fmt: skip
    times = np.linspace(0.0, 3.0, 7)
    solution = kavrel.solve_ode(model, times, rtol=1e-10, atol=1e-14)
    (when, _), *_ = solution.events
    assert when == pytest.approx(np.log(10.0), rel=1e-9)
    expected = 1e23 * np.exp(-np.where(times < when, times, times - when))
    np.testing.assert_allclose(solution["X"], expected, rtol=1e-7)


@pytest.mark.parametrize(
    ("rate_law", "value"),
    [
        ("k * X / (Y - 1)", "inf"),
        ("k * X * sqrt(0.5 - time)", "nan"),
        ("k * X / (Y - 1) * 0", "nan"),
    ],
)
def test_a_rate_that_is_not_finite_raises(rate_law: str, value: str) -> None:
    # Y - 1 is 0 from the start; 0.5 - time is negative after t = 0.5
    model = kavrel.Model(
        species={"X": 40, "Y": 1}, parameters={"k": 1.0}, reactions=[("X ->", rate_law)]
    )
    with pytest.raises(
        kavrel.SimulationError, match=rf"the rate of reaction 'R1' is {value} at t = "
    ):
        kavrel.solve_ode(model, [0.0, 1.0, 2.0])
