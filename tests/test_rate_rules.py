"""Rate rules, rateOf and compartments of changing size: the model and its refusals, the
library's derivatives, files, and the rate equations (kavrel.solve_ode) against closed forms."""

from __future__ import annotations

import dataclasses
import math
import pickle
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import kavrel
from kavrel import _runner
from kavrel._run import compiled_model, native_model

TIMES = np.linspace(0.0, 4.0, 9)


def decay_and_birth(**changes: Any) -> kavrel.Model:
    """v' = -k v from v(0) = 2, and -> X at rate b v: X(t) = b v0 (1 - e^(-k t)) / k."""
    model = kavrel.Model(
        species={"X": 0},
        parameters={"k": 0.5, "b": 3.0, "v": 2.0},
        reactions=[("-> X", "b * v")],
        rate_rules={"v": "-k * v"},
        rules={"v_out": "v"},
    )
    for name, value in changes.items():
        model.set_parameter(name, value)
    return model


def solve(model: kavrel.Model, times: np.ndarray = TIMES) -> kavrel.OdeSolution:
    return kavrel.solve_ode(model, times, rtol=1e-10, atol=1e-12)


# The model.


def test_a_rate_rule_is_kept_by_the_model_and_its_copies() -> None:
    model = decay_and_birth()
    model.add_species("B", 5, boundary=True)
    model.add_reaction("B -> X", "B")  # a boundary species that a reaction reads
    rule = model.add_rate_rule("B", "1")
    assert rule == kavrel.RateRule("B", "1")
    assert model.rate_rules == (kavrel.RateRule("v", "-k * v"), rule)
    assert "2 rate rules" in repr(model)
    for copy in (kavrel.Model.from_dict(model.to_dict()), pickle.loads(pickle.dumps(model))):
        assert copy == model
        assert copy.rate_rules == model.rate_rules
    other = decay_and_birth()
    other.add_species("B", 5, boundary=True)
    other.add_reaction("B -> X", "B")
    other.add_rate_rule("B", "2")
    assert other != model
    # A model without rate rules writes its data as before.
    assert "rate_rules" not in kavrel.Model(species={"X": 1}).to_dict()


@pytest.mark.parametrize(
    ("variable", "expression", "message"),
    [
        ("w", "1", r"rate rule 'w': unknown species, parameter or compartment 'w'"),
        ("R1", "1", r"rate rule 'R1': a rate rule cannot set the reaction 'R1'"),
        ("E1", "1", r"rate rule 'E1': a rate rule cannot set the event 'E1'"),
        ("A", "1", r"rate rule 'A': reaction 'R1' changes species 'A', so a rate rule cannot"),
        ("C", "1", r"rate rule 'C': 'C' is a constant species"),
        ("q", "1", r"rate rule 'q': an assignment rule defines 'q' too"),
        ("k", "k * nowhere", r"rate rule 'k': expression 'k \* nowhere': unknown name 'nowhere'"),
        ("k", "R1 + 1", r"'R1' is a reaction, which has no value in expressions"),
        ("k", "k *", r"rate rule 'k': expression 'k \*'"),
        ("1k", "1", r"rate rule: '1k' is not a valid id"),
    ],
    ids=[
        "unknown",
        "reaction",
        "event",
        "changed-by-a-reaction",
        "constant-species",
        "assignment-rule-too",
        "unknown-name",
        "reads-a-reaction",
        "does-not-parse",
        "not-an-id",
    ],
)
def test_a_rate_rule_that_cannot_be_is_refused_by_name(
    variable: str, expression: str, message: str
) -> None:
    def build() -> kavrel.Model:
        model = kavrel.Model(
            species={"A": 10},
            parameters={"k": 1.0, "q": 0.0},
            reactions=[("A ->", "k * A")],
            rules={"q": "2 * k"},
            events=[("time > 1", {"k": "2"})],
        )
        model.add_species("C", 1, constant=True)
        model.add_rate_rule(variable, expression)
        model.validate()
        return model

    with pytest.raises(kavrel.ModelError, match=message):
        build()


def test_a_variable_takes_one_rate_rule() -> None:
    model = decay_and_birth()
    with pytest.raises(kavrel.ModelError, match=r"rate rule 'v': the variable already has"):
        model.add_rate_rule("v", "1")
    data = model.to_dict()
    data["rate_rules"].append({"variable": "v", "expression": "1"})
    with pytest.raises(kavrel.ModelError, match=r"rate rule 'v': the variable already has"):
        kavrel.Model.from_dict(data)


def test_the_stochastic_runs_refuse_rate_rules_rather_than_hold_them_still() -> None:
    # Until the engine integrates them between firings, a run would keep v at 2.
    model = decay_and_birth()
    with pytest.raises(kavrel.ModelError, match="1 rate rule"):
        kavrel.simulate(model, [0.0, 1.0], seed=1)
    with pytest.raises(kavrel.ModelError, match="1 rate rule"):
        kavrel.Stepper(model, seed=1)
    with pytest.raises(kavrel.ModelError, match="1 rate rule"):
        model.simulator()


# The library.


def test_the_library_gives_each_rate_rules_derivative_with_the_rules_current() -> None:
    model = kavrel.Model(
        species={"X": 4, "Y": 0},
        parameters={"k": 0.5, "v": 2.0},
        compartments={"cell": 2.0},
        reactions=[("-> Y", "k * v"), ("X -> Y", "k * X")],
        rules={"double": "2 * X"},
        rate_rules={"v": "-k * v + double", "cell": "0.25 * cell"},
    )
    # d[C]/dt = 1 for a concentration in a growing compartment: dn/dt = V + [C] dV/dt.
    model.add_species("C", 3.0, compartment="cell", concentration=True, boundary=True)
    model.add_rate_rule("C", "1")
    compiled = compiled_model(model, reference=True)
    assert compiled.continuous == [("parameter", 1), ("compartment", 0), ("species", 2)]
    # The propensity that reads v changes between firings; the mass-action one does not.
    assert compiled.propensity_time == [True, False]
    # So does one that reads a concentration in a compartment that a rate rule grows.
    model.add_reaction("C -> Y", "k * C")
    assert compiled_model(model, reference=True).propensity_time == [True, False, True]
    assert compiled.propensity_monotone[0] is False
    native = native_model(compiled)
    state, values = compiled.initial_state, compiled.parameter_values
    np.testing.assert_allclose(
        _runner.evaluate(native, "derivatives", 0.0, state, values),
        [-1.0 + 8.0, 0.5, 1.0 * 2.0 + 1.5 * 0.5],
    )
    grown = _runner.evaluate(native, "derivatives", 0.0, state, values, -1, [4.0])
    np.testing.assert_allclose(grown, [7.0, 1.0, 4.0 + 0.75 * 1.0])
    with pytest.raises(ValueError, match="1 compartment sizes, not 2"):
        _runner.evaluate(native, "derivatives", 0.0, state, values, -1, [1.0, 2.0])


def test_a_model_without_rate_rules_has_no_derivatives() -> None:
    compiled = compiled_model(kavrel.Model(species={"X": 1}, reactions=[("X ->", "X")]))
    assert compiled.continuous == []
    assert "kavrel_derivatives" not in (Path(compiled.directory) / "model.c").read_text()
    native = native_model(compiled)
    assert _runner.evaluate(native, "derivatives", 0.0, [1.0], []).size == 0


# Files.


def test_rate_rules_and_rate_of_travel_through_sbml() -> None:
    model = decay_and_birth()
    model.add_compartment("cell", 1.0)
    model.add_rate_rule("cell", "0.1 * cell")
    model.add_rule("flux", "rateOf(X) + rateOf(cell)")
    text = model.to_sbml()
    assert '<rateRule variable="v">' in text
    assert "symbols/rateOf" in text
    back = kavrel.read_sbml(text)
    assert back == model
    np.testing.assert_allclose(solve(back).values, solve(model).values, rtol=1e-12)


def test_antimony_rate_rules_are_read() -> None:
    pytest.importorskip("antimony")
    model = kavrel.read_antimony(
        """
        v' = -k * v
        -> X; b * v
        k = 0.5; b = 3; v = 2; X = 0
        """
    )
    assert model.rate_rules == (kavrel.RateRule("v", "-k * v"),)
    x = solve(model)["X"]
    np.testing.assert_allclose(x, 3.0 * 2.0 * (1.0 - np.exp(-0.5 * TIMES)) / 0.5, rtol=1e-7)


# The rate equations.


def test_a_decaying_rate_rule_and_the_birth_it_drives_meet_their_closed_forms() -> None:
    solution = solve(decay_and_birth())
    np.testing.assert_allclose(solution["v_out"], 2.0 * np.exp(-0.5 * TIMES), rtol=1e-8)
    np.testing.assert_allclose(
        solution["X"], 3.0 * 2.0 * (1.0 - np.exp(-0.5 * TIMES)) / 0.5, rtol=1e-8, atol=1e-10
    )


def test_a_rate_rule_that_reads_an_amount_and_one_on_a_boundary_species() -> None:
    # X decays (X' = -d X); v' = X integrates it: v = X0 (1 - e^(-d t)) / d. B' = v.
    model = kavrel.Model(
        species={"X": 100},
        parameters={"d": 0.4, "v": 0.0},
        reactions=[("X ->", "d * X")],
        rate_rules={"v": "X"},
        rules={"v_out": "v"},
    )
    model.add_species("B", 1.0, boundary=True)
    model.add_rate_rule("B", "v")
    solution = solve(model)
    d, t = 0.4, TIMES
    np.testing.assert_allclose(solution["v_out"], 100 * (1 - np.exp(-d * t)) / d, rtol=1e-8)
    expected_b = 1.0 + 100 / d * (t - (1 - np.exp(-d * t)) / d)
    np.testing.assert_allclose(solution["B"], expected_b, rtol=1e-8)


def test_an_event_that_sets_a_rate_rules_variable_restarts_it_there() -> None:
    model = decay_and_birth()
    model.add_event("time >= 2", {"v": "10"})
    solution = solve(model)
    assert solution.events == ((2.0, "E1"),)
    after = TIMES >= 2.0
    np.testing.assert_allclose(
        solution["v_out"][after], 10.0 * np.exp(-0.5 * (TIMES[after] - 2.0)), rtol=1e-8
    )
    x2 = 6.0 * (1.0 - math.exp(-1.0)) / 0.5
    expected = x2 + 30.0 * (1.0 - np.exp(-0.5 * (TIMES[after] - 2.0))) / 0.5
    np.testing.assert_allclose(solution["X"][after], expected, rtol=1e-8)


def test_an_event_on_a_rate_rules_variable_is_located_where_it_crosses() -> None:
    # v = 2 e^(-t/2) falls through 1 at t = 2 ln 2, where X is set to 0.
    model = decay_and_birth()
    model.add_event("v < 1", {"X": "0"})
    solution = solve(model, np.array([0.0, 2.0 * math.log(2.0) + 1e-3, 3.0]))
    ((when, _),) = solution.events
    assert when == pytest.approx(2.0 * math.log(2.0), rel=1e-9)


def test_a_rate_rule_that_turns_infinite_stops_the_solver_by_name() -> None:
    model = decay_and_birth()
    model.add_parameter("w", 1.0)
    model.add_rate_rule("w", "1 / (time - time)")
    with pytest.raises(kavrel.SimulationError, match="the rate rule of 'w' gives"):
        solve(model)


# rateOf.


def test_rate_of_against_hand_values() -> None:
    # A -> B at k A, -> A at 2: rateOf(A) = 2 - k A, rateOf(B) = k A; v' = 0.5; k constant.
    model = kavrel.Model(
        species={"A": 100, "B": 0},
        parameters={"k": 0.3, "v": 1.0},
        reactions=[("A -> B", "k * A"), ("-> A", "2")],
        rate_rules={"v": "0.5"},
        rules={"rA": "rateOf(A)", "rB": "rateOf(B)", "rv": "rateOf(v)", "rk": "rateOf(k)"},
    )
    solution = solve(model)
    a = solution["A"]
    np.testing.assert_allclose(solution["rA"], 2.0 - 0.3 * a, rtol=1e-12)
    np.testing.assert_allclose(solution["rB"], 0.3 * a, rtol=1e-12)
    np.testing.assert_allclose(solution["rv"], 0.5)
    np.testing.assert_allclose(solution["rk"], 0.0)


def test_a_rate_law_that_reads_rate_of_another_species() -> None:
    # A -> at k A; -> C at rateOf(B) where B is made from A at k A: C follows B.
    model = kavrel.Model(
        species={"A": 50, "B": 0, "C": 0},
        parameters={"k": 0.2},
        reactions=[("A -> B", "k * A"), ("-> C", "rateOf(B)")],
    )
    compiled = compiled_model(model, reference=True)
    # C's propensity reads A through rateOf: a firing that changes A must update it.
    assert compiled.propensity_reads[1] == (0,)
    solution = solve(model)
    np.testing.assert_allclose(solution["C"], solution["B"], rtol=1e-8, atol=1e-9)
    np.testing.assert_allclose(solution["B"], 50.0 * (1.0 - np.exp(-0.2 * TIMES)), rtol=1e-7)


def test_rate_of_a_concentration_in_a_growing_compartment() -> None:
    # [S] = n / V with n constant (a boundary species) and V = e^(r t): d[S]/dt = -r [S].
    model = kavrel.Model(
        compartments={"cell": 1.0},
        species={"S": kavrel.Species("S", 10.0, "cell", boundary=True, concentration=True)},
        parameters={"r": 0.3},
        rate_rules={"cell": "r * cell"},
        rules={"rate": "rateOf(S)", "conc": "S"},
    )
    solution = solve(model)
    np.testing.assert_allclose(solution["conc"], 10.0 * np.exp(-0.3 * TIMES), rtol=1e-8)
    np.testing.assert_allclose(solution["rate"], -0.3 * solution["conc"], rtol=1e-8)


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"reactions": [("A -> B", "k * A + rateOf(A)")]}, r"reads itself: the rate law of"),
        ({"rules": {"r": "rateOf(B) + 1"}, "law": "k * r"}, r"rules read each other through"),
        ({"rules": {"r": "A", "s": "rateOf(r)"}}, r"rule 's': rateOf\(r\): an assignment rule"),
        ({"rules": {"s": "rateOf(2)"}}, r"rateOf\(\) takes the id of a species"),
        ({"rules": {"s": "rateOf(nowhere)"}}, r"unknown name 'nowhere'"),
        ({"rules": {"s": "rateOf(A, B)"}}, r"rateOf\(\) takes 1 argument, not 2"),
        ({"rate_rules": {"k": "rateOf(k)"}}, r"rateOf\(k\) reads itself"),
    ],
    ids=[
        "own-reaction",
        "through-a-rule",
        "of-an-assignment-rule",
        "of-a-number",
        "of-an-unknown-id",
        "two-arguments",
        "rate-rule-reads-its-own-rate",
    ],
)
def test_rate_of_where_it_is_circular_or_undefined_is_refused(
    changes: dict[str, Any], message: str
) -> None:
    law = changes.pop("law", "k * A")
    with pytest.raises(kavrel.ModelError, match=message):
        kavrel.Model(
            species={"A": 100, "B": 0},
            parameters={"k": 0.3},
            **({"reactions": [("A -> B", law)]} | changes),
        )


def test_rate_of_is_read_from_sbml_initial_values() -> None:
    # p2 = rateOf(p1) at the start, with p1' = 3: p2 = 3; q = rateOf(X) with -> X at 2: q = 2.
    model = kavrel.Model(
        species={"X": 0},
        parameters={"p1": 1.0, "p2": 0.0, "q": 0.0},
        reactions=[("-> X", "2")],
        rate_rules={"p1": "3"},
    )
    text = model.to_sbml().replace(
        "</listOfParameters>",
        "</listOfParameters><listOfInitialAssignments>"
        '<initialAssignment symbol="p2"><math xmlns="http://www.w3.org/1998/Math/MathML">'
        '<apply><csymbol encoding="text" definitionURL="http://www.sbml.org/sbml/symbols/rateOf">'
        "rateOf</csymbol><ci>p1</ci></apply></math></initialAssignment>"
        '<initialAssignment symbol="q"><math xmlns="http://www.w3.org/1998/Math/MathML">'
        '<apply><csymbol encoding="text" definitionURL="http://www.sbml.org/sbml/symbols/rateOf">'
        "rateOf</csymbol><ci>X</ci></apply></math></initialAssignment>"
        "</listOfInitialAssignments>",
    )
    values = {p.id: p.value for p in kavrel.read_sbml(text).parameters}
    assert values["p2"] == 3.0
    assert values["q"] == 2.0


# Compartments of changing size.


@pytest.mark.parametrize(
    ("size", "expected"),
    [
        # V' = r V, V(0) = 1: ln(n / n0) = -k (1 - e^(-r t)) / r.
        ({"rate_rules": {"cell": "r * cell"}}, lambda t: -0.8 * (1 - np.exp(-t * 0.5)) / 0.5),
        # V = 2^t: ln(n / n0) = -k (1 - 2^(-t)) / ln 2.
        ({"rules": {"cell": "2 ^ time"}}, lambda t: -0.8 * (1 - 2.0**-t) / math.log(2.0)),
    ],
    ids=["rate-rule", "assignment-rule"],
)
def test_a_rate_law_reads_a_concentration_that_follows_a_growing_compartment(
    size: dict[str, Any], expected: Any
) -> None:
    # S -> at k [S] (an amount per firing, [S] = n / V): dn/dt = -k n / V(t).
    model = kavrel.Model(
        compartments={"cell": 1.0},
        parameters={"k": 0.8, "r": 0.5},
        **size,
    )
    model.add_species("S", 1000.0, compartment="cell", concentration=True)
    model.add_reaction("S ->", "k * S")
    model.add_rule("volume", "cell")
    solution = solve(model)
    np.testing.assert_allclose(np.log(solution["S"] / 1000.0), expected(TIMES), rtol=1e-7)
    # The compartment doubles once a unit of time (assignment rule) or grows as e^(t/2).
    assert solution["volume"][2] == pytest.approx(
        2.0 if "rules" in size else math.exp(0.5), rel=1e-8
    )


def test_a_rate_rule_of_a_concentration_in_a_compartment_that_a_rule_sizes_is_refused() -> None:
    model = kavrel.Model(compartments={"cell": 1.0}, rules={"cell": "1 + time"})
    model.add_species("S", 1.0, compartment="cell", concentration=True, boundary=True)
    model.add_rate_rule("S", "1")
    with pytest.raises(kavrel.ModelError, match=r"whose size an assignment rule defines"):
        model.validate()


@pytest.mark.parametrize(
    "size", [{"rate_rules": {"cell": "r * cell"}}, {"rules": {"cell": "1 + r * time"}}]
)
def test_sbml_compartments_that_rules_size_are_read_with_their_concentrations(
    size: dict[str, Any],
) -> None:
    model = kavrel.Model(compartments={"cell": 1.0}, parameters={"k": 0.8, "r": 0.5}, **size)
    model.add_species("S", 1000.0, compartment="cell", concentration=True)
    model.add_reaction("S ->", "k * S")
    text = model.to_sbml()
    assert '<compartment id="cell" spatialDimensions="3" size="1.0" constant="false"/>' in text
    back = kavrel.read_sbml(text)
    assert back == model
    np.testing.assert_allclose(solve(back)["S"], solve(model)["S"], rtol=1e-12)


@pytest.mark.parametrize("method", ["ssa", "auto"])
def test_a_propensity_of_rate_of_follows_the_species_it_reads_in_stochastic_runs(
    method: str,
) -> None:
    # -> C at rateOf(B) = k A: C is made at B's rate, so E[C(t)] = E[B(t)] = A0 (1 - e^(-k t)).
    # A propensity that missed A's firings would hold k A0 and overshoot (C(4) near 40).
    model = kavrel.Model(
        species={"A": 50, "B": 0, "C": 0},
        parameters={"k": 0.2},
        reactions=[("A -> B", "k * A"), ("-> C", "rateOf(B)")],
    )
    ensemble = kavrel.simulate(model, [0.0, 4.0], trajectories=4000, seed=11, method=method)
    expected = 50.0 * (1.0 - math.exp(-0.8))
    standard_error = ensemble.std[-1] / math.sqrt(ensemble.n)
    # Within 5 standard errors (each of 2 checks per method): a false alarm about once in
    # 1.7 million runs.
    for species in ("B", "C"):
        column = ensemble.species.index(species)
        assert abs(ensemble.mean[-1][column] - expected) < 5 * standard_error[column]


def test_file_units_refuse_a_concentration_whose_compartment_grows() -> None:
    # One factor per output cannot turn an amount into the concentration of a changing size.
    model = kavrel.Model(compartments={"cell": 2.0}, rate_rules={"cell": "cell"})
    model.add_species("S", 10.0, compartment="cell", concentration=True)
    with pytest.raises(kavrel.ModelError, match=r"'S' is read as a concentration in compartment"):
        model.file_unit_factors()
    fixed = kavrel.Model(compartments={"cell": 2.0})
    fixed.add_species("S", 10.0, compartment="cell", concentration=True)
    assert fixed.file_unit_factors() == {"S": 0.5}


def test_an_event_that_sets_a_compartments_size_dilutes_what_rate_laws_read() -> None:
    # S -> at k [S]; at t = 1 the size goes from 1 to 2: n = 100 e^(-k t), then
    # n(1) e^(-k (t - 1) / 2). The amount does not jump; its concentration halves.
    model = kavrel.Model(compartments={"cell": 1.0}, parameters={"k": 0.6})
    model.add_species("S", 100.0, compartment="cell", concentration=True)
    model.add_reaction("S ->", "k * S")
    model.add_event("time >= 1", {"cell": "2"})
    model.add_rule("conc", "S")
    solution = solve(model)
    early, late = TIMES <= 1.0, TIMES > 1.0
    np.testing.assert_allclose(solution["S"][early], 100 * np.exp(-0.6 * TIMES[early]), rtol=1e-8)
    at_one = 100 * math.exp(-0.6)
    expected = at_one * np.exp(-0.3 * (TIMES[late] - 1.0))
    np.testing.assert_allclose(solution["S"][late], expected, rtol=1e-8)
    np.testing.assert_allclose(solution["conc"][late], expected / 2, rtol=1e-8)


def test_a_delayed_concentration_assignment_in_a_growing_compartment_is_refused() -> None:
    # Its value would become an amount at the trigger time's size, not the execution's.
    model = kavrel.Model(compartments={"cell": 0.5}, rate_rules={"cell": "0.2"})
    model.add_species("S", 0.0, compartment="cell", concentration=True, boundary=True)
    model.add_event("time >= 0.45", {"S": "S + 0.2"}, delay="0.1")
    with pytest.raises(kavrel.ModelError, match=r"event 'E1': assignment to 'S': a delayed event"):
        model.validate()
    # Values taken when it executes are converted at that size: accepted.
    model = kavrel.Model(compartments={"cell": 0.5}, rate_rules={"cell": "0.2"})
    model.add_species("S", 0.0, compartment="cell", concentration=True, boundary=True)
    model.add_event(
        "time >= 0.45", {"S": "S + 0.2"}, delay="0.1", use_values_from_trigger_time=False
    )
    model.validate()


@pytest.mark.parametrize(
    ("continuous", "message"),
    [
        ([("parameter", 9)], r"continuous variable 0 is a parameter index out of range: 9"),
        ([("parameter", 2), ("parameter", 2)], r"continuous variable 1 repeats an earlier one"),
        ([("volume", 0)], r"must be 'species', 'parameter' or 'compartment', not 'volume'"),
        ([], r"the model has 0 continuous variables, but its library computes the rates of 1"),
    ],
    ids=["out-of-range", "repeated", "unknown-kind", "count"],
)
def test_the_engine_checks_the_continuous_variables_against_the_library(
    continuous: list[tuple[str, int]], message: str
) -> None:
    compiled = compiled_model(decay_and_birth(), reference=True)
    with pytest.raises(ValueError, match=message):
        native_model(dataclasses.replace(compiled, continuous=continuous))
