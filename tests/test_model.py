"""kavrel.Model: construction both ways, validation, data round trips, and the simulator."""

from __future__ import annotations

import json
import pickle
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import kavrel
from kavrel import Compartment, Event, Model, ModelError, Parameter, Reaction, Species


def birth_death() -> Model:
    return Model(
        species={"X": 100},
        parameters={"b": 0.1, "d": 0.11},
        reactions=[("X -> 2 X", "b * X"), ("X ->", "d * X")],
    )


def test_one_call_and_step_by_step_build_the_same_model() -> None:
    stepwise = Model()
    stepwise.add_species("X", 100)
    stepwise.add_parameter("b", 0.1)
    stepwise.add_parameter("d", 0.11)
    assert stepwise.add_reaction("X -> 2 X", "b * X") == Reaction("X -> 2 X", "b * X", "R1")
    stepwise.add_reaction(Reaction("X ->", "d * X"))
    stepwise.validate()
    assert stepwise == birth_death()
    assert stepwise.reaction_ids == ["R1", "R2"]


@pytest.mark.parametrize(
    ("equation", "reactants", "products", "net"),
    [
        ("A + A -> B", {"A": 2}, {"B": 1}, {"A": -2, "B": 1}),
        ("2 A -> A", {"A": 2}, {"A": 1}, {"A": -1}),
        ("B -> B + C", {"B": 1}, {"B": 1, "C": 1}, {"C": 1}),  # a catalyst is not changed
        ("-> A", {}, {"A": 1}, {"A": 1}),
        ("0 -> A", {}, {"A": 1}, {"A": 1}),
        ("A ->", {"A": 1}, {}, {"A": -1}),
        ("A -> 0", {"A": 1}, {}, {"A": -1}),
        ("2A+3B->C", {"A": 2, "B": 3}, {"C": 1}, {"A": -2, "B": -3, "C": 1}),
        ("2.0 A -> B", {"A": 2}, {"B": 1}, {"A": -2, "B": 1}),
        ("A -> A", {"A": 1}, {"A": 1}, {}),
    ],
)
def test_equations_give_counts_and_net_change(
    equation: str, reactants: dict[str, int], products: dict[str, int], net: dict[str, int]
) -> None:
    reaction = Reaction(equation, "1")
    assert reaction.reactants == reactants
    assert reaction.products == products
    assert reaction.net_change == net
    # The compiler's view: the same counts as tuples in the equation's order.
    assert reaction.stoichiometry == (
        tuple(reactants.items()),
        tuple(products.items()),
        tuple(net.items()),
    )


def test_from_stoichiometry_writes_the_canonical_equation() -> None:
    reaction = Reaction.from_stoichiometry({"A": 2, "B": 1}, {"C": 1}, "k", id="bind")
    assert reaction == Reaction("2 A + B -> C", "k", "bind")
    assert Reaction.from_stoichiometry({}, {"X": 1}, "k").equation == "-> X"
    assert Reaction.from_stoichiometry({"X": 1}, {}, "k").equation == "X ->"


def test_stoichiometry_matrix_leaves_out_boundary_and_unchanged_species() -> None:
    model = Model(
        species={"S": kavrel.Species("S", 5, boundary=True), "E": 1, "P": 0},
        reactions=[("S + E -> E + P", "S * E"), ("2 P -> S", "P")],
    )
    compiled = model.compile()
    assert compiled.stoich_indptr == [0, 1, 2]
    assert compiled.stoich_indices == [2, 2]
    assert compiled.stoich_data == [1.0, -2.0]
    # (order of the highest-order reaction taking it, most copies taken); boundary: (0, 0).
    assert compiled.reactant_orders == [(0, 0), (2, 1), (2, 2)]


@pytest.mark.parametrize(
    ("rate_law", "order"),
    [
        ("k * E", 1),
        ("k * E^3", 3),
        ("k * E * E / 2", 2),
        ("k * E^2 + E", 2),
        ("k * E / (1 + E)", 1),
        ("k * E^0.5", 1),
        ("k * exp(E)", 1),
        ("k * (E > 3)", 1),
        ("k * R", 1),  # through the rule R = E^4: read, with no power of the rate law's own
    ],
)
def test_species_only_read_count_with_their_power_in_the_rate_law(
    rate_law: str, order: int
) -> None:
    # E is read by the first reaction's rate law and taken by no reaction; X is taken once.
    model = Model(
        species={"E": 5, "X": 0},
        parameters={"k": 1.0},
        rules={"R": "E^4"},
        reactions=[("-> X", rate_law), ("-> E", "k")],
    )
    assert model.compile().reactant_orders == [(order, 1), (0, 0)]


def test_default_ids_are_positions_and_skip_taken_ids() -> None:
    model = Model(
        species={"X": 1},
        reactions=[("X ->", "1"), Reaction("-> X", "1", "R1"), ("X ->", "1")],
    )
    assert model.reaction_ids == ["R2", "R1", "R3"]
    model.add_reaction("-> X", "2")
    assert model.reaction_ids[-1] == "R4"
    event = model.add_event("X > 3", {"X": "0"})
    assert event.id == "E1"


# Each case: a function that builds the faulty model, and the message it must raise.
INVALID: list[tuple[Callable[[], Any], str]] = [
    (lambda: Model(species={"1X": 1}), "species: '1X' is not a valid id ([A-Za-z_][A-Za-z0-9_]*)"),
    (lambda: Model(species={"X-1": 1}), "species: 'X-1' is not a valid id"),
    (lambda: Model(species={"": 1}), "species: '' is not a valid id"),
    (lambda: Model(species={"Xé": 1}), "species: 'Xé' is not a valid id"),
    (lambda: Model(species={"A.b": 1}), "species: 'A.b' is not a valid id"),
    (
        lambda: Model(species={"time": 1}),
        "species: 'time' is a word of the rate-law language and cannot be an id",
    ),
    (lambda: Model(parameters={"exp": 1}), "parameter: 'exp' is a word of the rate-law language"),
    (lambda: Model(parameters={"R1.and": 1}), "parameter: 'and' is a word of the rate-law"),
    (lambda: Model(parameters={"a.b.c": 1}), "parameter: 'a.b.c' is not a valid id"),
    (lambda: Model(compartments={"piecewise": 1}), "compartment: 'piecewise' is a word"),
    (
        lambda: Model(species={"X": 1}, parameters={"X": 2}),
        "parameter 'X': the id is already used by species 'X'",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[Reaction("X ->", "1", "X")]),
        "reaction 'X': the id is already used by species 'X'",
    ),
    (
        lambda: Model(species={"X": Species("Y", 1)}),
        "species 'X': the key differs from the element's id 'Y'",
    ),
    (
        lambda: Model(species={"X": -1}),
        "species 'X': initial amount must be finite and not negative",
    ),
    (lambda: Model(species={"X": float("nan")}), "species 'X': initial amount must be finite"),
    (lambda: Model(species={"X": float("inf")}), "species 'X': initial amount must be finite"),
    (
        lambda: Model(species={"X": "5"}),
        "species 'X': initial amount must be a real number, not str",
    ),
    (
        lambda: Model(species={"X": True}),
        "species 'X': initial amount must be a real number, not bool",
    ),
    (
        lambda: Model(compartments={"V": 0}),
        "compartment 'V': size must be finite and positive, not 0.0",
    ),
    (lambda: Model(compartments={"V": -2}), "compartment 'V': size must be finite and positive"),
    (lambda: Model(compartments={"V": float("inf")}), "compartment 'V': size must be finite"),
    (lambda: Model(parameters={"k": float("nan")}), "parameter 'k': value must be finite, not nan"),
    (
        lambda: Model(species={"X": Species("X", 1, concentration=True)}),
        "species 'X': a species read as a concentration needs a compartment",
    ),
    (
        lambda: Model(species={"X": Species("X", 1, compartment="V")}),
        "species 'X': unknown compartment 'V'",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X -> Y", "1")]),
        "reaction 'R1': equation 'X -> Y': 'Y' is an unknown species",
    ),
    (
        lambda: Model(species={"X": 1}, parameters={"k": 1}, reactions=[("X -> k", "1")]),
        "reaction 'R1': equation 'X -> k': 'k' is the parameter 'k', not a species",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("-1 X -> ", "1")]),
        "reaction 'R1': equation '-1 X -> ': the term '-1 X' has a negative stoichiometry",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("1.5 X ->", "1")]),
        "reaction 'R1': equation '1.5 X ->': the stoichiometry 1.5 of 'X' is not a whole number",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("0 X ->", "1")]),
        "reaction 'R1': equation '0 X ->': the stoichiometry of 'X' must be at least 1",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X -> X -> X", "1")]),
        "reaction 'R1': equation 'X -> X -> X': an equation has exactly one '->'",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X", "1")]),
        "reaction 'R1': equation 'X': an equation has exactly one '->'",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X <-> 2 X", "1")]),
        "reaction 'R1': equation 'X <-> 2 X': a reversible reaction is written as two reactions",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X + -> X", "1")]),
        "reaction 'R1': equation 'X + -> X': a term is missing beside a '+'",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X ->", "k * X")]),
        "reaction 'R1': rate law 'k * X': unknown name 'k' at column 1",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X ->", "X * R1")]),
        "reaction 'R1': rate law 'X * R1': 'R1' is a reaction, which has no value in expressions"
        " at column 5",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X ->", "X * E1")], events=[("X > 5", {})]),
        "reaction 'R1': rate law 'X * E1': 'E1' is an event, which has no value in expressions"
        " at column 5",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X ->", "log(X, 2)")]),
        "reaction 'R1': rate law 'log(X, 2)': log() takes 1 argument, not 2 at column 1",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X ->", "X *")]),
        "reaction 'R1': rate law 'X *': expected a number, a name or '(', found end of expression"
        " at column 4",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X ->", 5)]),
        "reaction 'R1': rate law must be a str, not int",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X ->",)]),
        "reaction 1: expected (equation, rate_law), not ('X ->',)",
    ),
    (lambda: Model(species=[("X", 1)]), "species must be a mapping from ids, not list"),
    (lambda: Model(reactions="X -> Y"), "reactions must be a sequence, not str"),
    (
        lambda: Model(species={"X": Species("X", 1, constant=True)}, reactions=[("X ->", "1")]),
        "reaction 'R1': equation 'X ->': it changes the constant species 'X', which is not a "
        "boundary species",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X ->", "1")], rules={"X": "2"}),
        "reaction 'R1': equation 'X ->': it changes species 'X', which a rule defines",
    ),
    (
        lambda: Model(rules={"a": "b + 1", "b": "c * 2", "c": "a"}),
        "rules form a cycle: 'a' -> 'b' -> 'c' -> 'a'",
    ),
    (lambda: Model(rules={"a": "a + 1"}), "rules form a cycle: 'a' -> 'a'"),
    (lambda: Model(rules={"a": "y"}), "rule 'a': expression 'y': unknown name 'y' at column 1"),
    # A misspelt name: the closest id of what expressions may read.
    (
        lambda: Model(
            species={"mRNA": 1}, parameters={"k": 1}, reactions=[("mRNA ->", "k * mRAN")]
        ),
        "reaction 'R1': rate law 'k * mRAN': unknown name 'mRAN' at column 5 (did you mean "
        "'mRNA'?)",
    ),
    (
        lambda: Model(parameters={"alpha": 1}, rules={"a": "2 * alpah"}),
        "rule 'a': expression '2 * alpah': unknown name 'alpah' at column 5 (did you mean "
        "'alpha'?)",
    ),
    (
        lambda: Model(species={"total": 1}, events=[("totl > 1", {"total": "0"})]),
        "event 'E1': trigger 'totl > 1': unknown name 'totl' at column 1 (did you mean 'total'?)",
    ),
    (
        lambda: Model(species={"mRNA": 1}, reactions=[("mRAN ->", "1")]),
        "reaction 'R1': equation 'mRAN ->': 'mRAN' is an unknown species (did you mean 'mRNA'?)",
    ),
    (
        lambda: Model(parameters={"level": 2}, events=[("time > 1", {"levl": "1"})]),
        "event 'E1': assignment to 'levl': unknown species, parameter or compartment 'levl' "
        "(did you mean 'level'?)",
    ),
    (
        lambda: Model(species={"X": 1}, parameters={"level": 2}, events=[("X > 1", {"X": "leve"})]),
        "event 'E1': assignment to 'X': expression 'leve': unknown name 'leve' at column 1 (did "
        "you mean 'level'?)",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X ->", "X")], rules={"R1": "2"}),
        "rule 'R1': a rule cannot set the reaction 'R1'",
    ),
    (
        lambda: Model(species={"X": Species("X", 1, constant=True)}, rules={"X": "2"}),
        "rule 'X': a rule cannot set the constant species 'X'",
    ),
    (lambda: Model(rules={"R1.k": "2"}), "rule 'R1.k': a qualified id such as 'R1.k' must name"),
    (lambda: Model(rules={"1a": "2"}), "rule: '1a' is not a valid id"),
    (
        lambda: Model(species={"X": 1}, events=[("X >", {"X": "0"})]),
        "event 'E1': trigger 'X >': expected a number, a name or '(', found end of expression",
    ),
    (
        lambda: Model(species={"X": 1}, events=[("X > 1", {"Y": "0"})]),
        "event 'E1': assignment to 'Y': unknown species, parameter or compartment 'Y'",
    ),
    (
        lambda: Model(species={"X": 1}, events=[("X > 1", {"X": "Y"})]),
        "event 'E1': assignment to 'X': expression 'Y': unknown name 'Y' at column 1",
    ),
    (
        lambda: Model(species={"X": 1}, reactions=[("X ->", "1")], events=[("1", {"R1": "2"})]),
        "event 'E1': assignment to 'R1': events set species, parameters and compartment sizes, "
        "not the reaction 'R1'",
    ),
    (
        lambda: Model(parameters={"k": 1}, rules={"k": "2"}, events=[("1 > 0", {"k": "3"})]),
        "event 'E1': assignment to 'k': a rule defines 'k', so an event cannot set it",
    ),
    (
        lambda: Model(species={"X": Species("X", 1, constant=True)}, events=[("1", {"X": "0"})]),
        "event 'E1': assignment to 'X': 'X' is a constant species",
    ),
    (
        lambda: Model(species={"X": 1}, events=[("X > 1", ["X"])]),
        "event 'E1': assignments must be a mapping from ids to expressions, not list",
    ),
    (
        lambda: Event("1", {}, initial_value=1),  # type: ignore[arg-type]
        "event: initial_value must be True or False, not 1",
    ),
    (
        lambda: Reaction.from_stoichiometry({"A": 1.5}, {}, "1"),  # type: ignore[dict-item]
        "reaction: the stoichiometry 1.5 of 'A' is not a whole number",
    ),
    (
        lambda: Reaction.from_stoichiometry({"A": 0}, {}, "1"),
        "reaction: the stoichiometry of 'A' must be at least 1",
    ),
    (lambda: Model.from_dict({"format": "other"}), 'model data must be a mapping with "format"'),
    (
        lambda: Model.from_dict({"format": "kavrel.model", "version": 2}),
        "model data of version 2 cannot be read: this kavrel reads version 1",
    ),
    (
        lambda: Model.from_dict({"format": "kavrel.model", "version": 1, "species": [{"a": 1}]}),
        "model data is malformed",
    ),
    (lambda: birth_death().set_amount("Y", 1), "the model has no species 'Y'"),
    (lambda: birth_death().set_amount("X", -1), "species 'X': initial amount must be finite and"),
    (lambda: birth_death().set_parameter("b", float("inf")), "parameter 'b': value must be finite"),
    (lambda: birth_death().set_size("V", 1), "the model has no compartment 'V'"),
]


@pytest.mark.parametrize(("build", "message"), INVALID)
def test_validation_errors_name_the_element_and_the_fault(
    build: Callable[[], Any], message: str
) -> None:
    with pytest.raises(ModelError) as raised:
        build()
    assert str(raised.value).startswith(message), str(raised.value)


def test_step_by_step_defers_names_to_validate() -> None:
    model = Model()
    model.add_reaction("A -> B", "k * A")  # nothing named yet: fine for now
    with pytest.raises(ModelError, match="'A' is an unknown species"):
        model.validate()
    model.add_species("A", 1)
    model.add_species("B", 0)
    with pytest.raises(ModelError, match="unknown name 'k' at column 1"):
        model.compile()
    model.add_parameter("k", 2.0)
    model.validate()
    with pytest.raises(ModelError, match="already used"):
        model.add_parameter("A", 1.0)
    model.add_rule("r", "1")
    with pytest.raises(ModelError, match="the variable already has a rule"):
        model.add_rule("r", "2")


def test_expression_errors_carry_the_column() -> None:
    with pytest.raises(kavrel.ExpressionError) as raised:
        Model(species={"X": 1}, reactions=[("X ->", "2 * * X")])
    assert raised.value.column == 5
    assert raised.value.expression == "2 * * X"


def rich_model() -> Model:
    return Model(
        compartments={"V": 2.5},
        species={
            "A": Species("A", 10, "V", concentration=True),
            "B": 3,
            "S": Species("S", 7, boundary=True, constant=True),
        },
        parameters={"k": 0.5, "R1.k": 2.0},
        reactions=[
            Reaction("A + S -> B", "k * A * S", "bind"),
            ("B -> A", "R1.k * B + total * 0"),
        ],
        rules={"total": "A * V + B"},
        events=[
            Event("time >= 5", {"k": "k * 2", "B": "0"}, "double", persistent=False),
            ("B > 10", {"A": "1"}),
        ],
    )


def test_models_round_trip_through_dicts_json_and_pickle() -> None:
    model = rich_model()
    data = model.to_dict()
    assert data["format"] == "kavrel.model"
    assert data["version"] == 1
    assert Model.from_dict(json.loads(json.dumps(data, allow_nan=False))) == model
    assert pickle.loads(pickle.dumps(model)) == model
    changed = pickle.loads(pickle.dumps(model))
    changed.set_parameter("k", 0.6)
    assert changed != model
    assert hash(model.events[0]) == hash(pickle.loads(pickle.dumps(model.events[0])))


def test_read_access_in_model_order() -> None:
    model = rich_model()
    assert model.species_ids == ["A", "B", "S"]
    assert model.parameter_ids == ["k", "R1.k"]
    assert model.compartment_ids == ["V"]
    assert model.reaction_ids == ["bind", "R2"]
    assert model.output_ids == ["A", "B", "S", "total"]
    assert [e.id for e in model.events] == ["double", "E2"]
    assert model.compartments == (Compartment("V", 2.5),)
    assert model.parameters[1] == Parameter("R1.k", 2.0)
    assert repr(model) == (
        "<kavrel.Model: 3 species, 2 parameters, 1 compartment, 2 reactions, 1 rule, 2 events>"
    )


def test_compiled_model_holds_the_constructor_arguments_and_the_event_layout() -> None:
    compiled = rich_model().compile()
    assert pickle.loads(pickle.dumps(compiled)) == compiled
    arguments = compiled.constructor_arguments()
    assert sorted(arguments) == sorted(
        ["cache_dir", "species_ids", "parameter_ids", "compartment_ids", "initial_state",
         "parameter_values", "compartment_sizes", "stoich_data", "stoich_indices",
         "stoich_indptr", "n_species", "n_reactions"]
    )  # fmt: skip
    assert arguments["initial_state"] == [10.0, 3.0, 7.0]
    assert compiled.output_ids == ["A", "B", "S", "total"]
    assert [(e.id, e.targets, e.persistent) for e in compiled.events] == [
        ("double", [("parameter", 0), ("species", 1)], False),
        ("E2", [("species", 0)], True),
    ]


def test_compiled_model_says_what_each_propensity_reads() -> None:
    model = Model(
        compartments={"V": 2.0},
        species={
            "A": Species("A", 1, "V", concentration=True),
            "B": 1,
            "C": 1,
            "D": Species("D", 0, boundary=True),
        },
        parameters={"k": 1.0},
        reactions=[
            ("A ->", "k * A"),
            ("B ->", "late * B"),
            ("->", "D"),
            ("->", "k"),
            ("->", "all"),
        ],
        rules={
            "late": "piecewise(1, time > 1, 0)",
            "D": "twice * 2",  # the species D is read through its rule
            "twice": "C + C",
            "all": "A + D + late",
        },
    )
    compiled = model.compile()
    assert compiled.propensity_reads == [(0,), (1,), (2,), (), (0, 2)]
    rules = [(), ("late",), ("twice", "D"), (), ("late", "twice", "D", "all")]
    assert compiled.propensity_rules == rules
    assert compiled.propensity_time == [False, True, False, False, True]


@pytest.mark.parametrize(
    ("rate_law", "monotone"),
    [
        ("k", True),
        ("k * A * B", True),
        ("k * A * (A - 1) / 2 * B / V", True),
        ("(A - 2) * A * (A - 1) * k", True),  # falling factors in any order
        ("k * C", True),  # a concentration: its amount over a constant size
        ("-k * A", True),  # never above zero: a rate of zero throughout
        ("k * (A - 1)", False),  # shifts are taken as falling factors only
        ("A * (A - 2)", False),  # a shift left out
        ("k * (C - 1)", False),  # a shifted concentration
        ("k * A / B", False),
        ("k * A + B", False),
        ("k * A^2", False),
        ("k / (1 + A)", False),
        ("k * time * A", False),
        ("k * r", False),  # a rule
        ("exp(k) * A", True),  # a function of constants is a constant
        ("exp(A)", False),
    ],
)
def test_compiled_model_says_which_rate_laws_are_monotone(rate_law: str, monotone: bool) -> None:
    """What the bracketed exact steps may bound by the ends of a range of amounts."""
    model = Model(
        compartments={"V": 2.0},
        species={"A": 5, "B": 5, "C": Species("C", 1, "V", concentration=True)},
        parameters={"k": 1.0},
        reactions=[("A ->", rate_law), ("B ->", "k * B")],
        rules={"r": "A + B"},
    )
    assert model.compile().propensity_monotone == [monotone, True]


def test_generated_library_implements_the_abi(generated_library: Callable[[Model], Any]) -> None:
    library = generated_library(rich_model())
    assert library.handle.kavrel_abi_version() == 1
    assert (library.n_species, library.n_parameters, library.n_compartments) == (3, 2, 1)
    assert (library.n_reactions, library.n_outputs, library.n_events) == (2, 4, 2)
    x, p, c = [10.0, 3.0, 7.0], [0.5, 2.0], [2.5]
    # A is read as a concentration: 10 / 2.5.
    assert library.propensities(1.0, x, p, c) == [0.5 * 4.0 * 7.0, 2.0 * 3.0]
    assert library.outputs(1.0, x, p, c) == [10.0, 3.0, 7.0, 4.0 * 2.5 + 3.0]
    assert library.triggers(4.0, x, p, c) == [0, 0]
    assert library.triggers(5.0, [10.0, 11.0, 7.0], p, c) == [1, 1]
    assert library.event_times(0.0, x, p, c) == [5.0, np.inf]
    assert library.assignments(0, 2, 0.0, x, p, c) == [1.0, 0.0]
    # A value given to a concentration species is a concentration: the library makes it
    # an amount.
    assert library.assignments(1, 1, 0.0, x, p, c) == [1.0 * 2.5]


@pytest.mark.parametrize(
    ("trigger", "time_bound"),
    [
        ("time >= on", 5.0),
        ("time > on * 2", 10.0),
        ("on <= time", 5.0),
        ("on < time", 5.0),
        ("time == on", 5.0),
        ("time <= on", np.inf),
        ("time >= on + time", np.inf),
        ("time >= clock", np.inf),  # the rule reads time
        ("time >= half", 2.5),
        ("X > 3", np.inf),
        ("time >= on and X > 3", np.inf),
    ],
)
def test_event_times_follow_triggers_on_time_alone(
    trigger: str, time_bound: float, generated_library: Callable[[Model], Any]
) -> None:
    model = Model(
        species={"X": 1},
        parameters={"on": 5.0},
        rules={"clock": "time + 1", "half": "on / 2"},
        events=[(trigger, {"X": "0"})],
    )
    assert generated_library(model).event_times(0.0, [1.0], [5.0]) == [time_bound]


def test_rules_are_evaluated_in_dependency_order(generated_library: Callable[[Model], Any]) -> None:
    model = Model(
        species={"X": 2, "Y": Species("Y", 0, boundary=True)},
        parameters={"k": 3.0, "scale": 1.0},
        reactions=[("X ->", "scale * Y")],
        rules={"Y": "double_x + 1", "double_x": "2 * X", "scale": "k * 10"},
    )
    assert model.rule_order() == ["double_x", "Y", "scale"]
    assert model.output_ids == ["X", "Y", "double_x", "scale"]
    library = generated_library(model)
    assert library.propensities(0.0, [2.0, 0.0], [3.0, 1.0]) == [30.0 * 5.0]
    assert library.outputs(0.0, [2.0, 0.0], [3.0, 1.0]) == [2.0, 5.0, 4.0, 30.0]


@pytest.mark.parametrize(
    ("amounts", "whole", "named"),
    [
        ({"A": 3, "B": 1.5}, [3.0, 2.0], "'B' (1.5 -> 2)"),
        ({"A": 2.5e-9, "B": 0.49}, [0.0, 0.0], "'A' (2.5e-09 -> 0), 'B' (0.49 -> 0)"),
        ({"A": 3.0000000000000004, "B": 1e20 + 0.5}, [3.0, 1e20], None),  # whole but for rounding
    ],
)
def test_initial_amounts_start_whole_with_one_warning(
    amounts: dict[str, float], whole: list[float], named: str | None
) -> None:
    model = Model(species=amounts, reactions=[("A -> B", "A")])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert model.initial_amounts() == whole
        # The compiled model, behind every way to simulate, starts there too.
        assert model.compile().initial_state == whole
    messages = [str(w.message) for w in caught if issubclass(w.category, kavrel.ModelWarning)]
    if named is None:
        assert messages == []
    else:
        assert messages == [messages[0]] * 2
        assert messages[0].startswith(
            f"species {named}: an initial amount is a number of molecules"
        )
    assert [s.amount for s in model.species] == list(amounts.values())  # the model keeps them


def test_a_species_that_a_rule_defines_is_not_named() -> None:
    model = Model(species={"A": Species("A", 0.5, boundary=True)}, rules={"A": "2"})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # no reaction changes A, so it is no count and keeps its stored amount
        assert model.initial_amounts() == [0.5]


def test_fractional_amounts_start_whole_on_every_route() -> None:
    """A = 3, B = 1.5 and A -> B: A + B is 5 in every sample of every trajectory (B starts at 2;
    kept at 1.5, the first firing would make it whole and change the total)."""
    model = Model(species={"A": 3, "B": 1.5}, parameters={"k": 1.0}, reactions=[("A -> B", "k*A")])
    times = np.linspace(0.0, 5.0, 21)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kavrel.ModelWarning)  # the rounding, tested above
        ensemble = kavrel.simulate(model, times, trajectories=200, seed=5, keep_trajectories=True)
        fixed = kavrel.simulate(
            model, times, step=0.05, trajectories=200, seed=5, keep_trajectories=True
        )
        stepped = model.simulator().run(0.0, 5.0, 0.25)
    for trajectories in (ensemble.trajectories, fixed.trajectories):
        assert trajectories is not None
        np.testing.assert_array_equal(trajectories.sum(axis=2), 5.0)
    np.testing.assert_array_equal(stepped.sum(axis=1), 5.0)
    assert ensemble.trajectories is not None
    assert ensemble.trajectories[:, -1, 1].mean() > 4.5  # A has mostly become B


def test_simulator_has_the_models_ids_and_values_and_runs() -> None:
    model = birth_death()
    simulator = model.simulator()
    assert simulator.species_names == ["X"]
    assert simulator.parameter_ids == ["b", "d"]
    np.testing.assert_array_equal(simulator.parameter_values, [0.1, 0.11])
    simulator.update("b", 0.0)
    simulator.update("d", 0.0)
    trajectory = simulator.run(0.0, 10.0, 0.1)
    assert trajectory.shape == (101, 1)
    np.testing.assert_array_equal(trajectory[:, 0], 100.0)


@pytest.mark.parametrize(
    ("model", "what"),
    [
        (Model(species={"X": 0}, reactions=[("-> X", "piecewise(1000, time < 0.5, 0)")]), "time"),
        (
            Model(
                species={"X": 0},
                rules={"on": "time < 0.5"},
                reactions=[("-> X", "1000 * on")],
            ),
            "time",
        ),
        (
            Model(
                species={"X": 0}, reactions=[("-> X", "1")], events=[Event("X >= 3", {"X": "0"})]
            ),
            "event",
        ),
    ],
    ids=["rate-law", "through-a-rule", "event"],
)
def test_plain_simulator_refuses_what_it_cannot_honour(model: Model, what: str) -> None:
    with pytest.raises(ModelError, match=rf"{what}.*kavrel\.simulate.*kavrel\.Stepper"):
        model.simulator()


COUNT_TOO_LARGE = (
    "initial state: species 'X' would hold 9007199254740992 molecules, 2^53 or more, where a "
    "firing no longer changes a count by exactly one: simulate fewer molecules"
)


@pytest.mark.parametrize(
    "run",
    [
        lambda model: kavrel.simulate(model, [0.0, 1.0], seed=1),
        lambda model: kavrel.simulate(model.compile(), [0.0, 1.0], seed=1, method="ssa"),
        lambda model: kavrel.Stepper(model, seed=1),
        lambda model: kavrel.scan(model, {"k": [0.0]}, [0.0, 1.0], seed=1),
    ],
    ids=["simulate", "compiled", "stepper", "scan"],
)
def test_counts_of_2_to_the_53_are_refused_before_a_stochastic_run(
    run: Callable[[Model], object],
) -> None:
    # From 2^53, immigration at 10 per unit time would add nothing: every firing rounds away.
    model = Model(species={"X": 2**53}, parameters={"k": 10.0}, reactions=[("-> X", "k")])
    with pytest.raises(ModelError, match=f"^{COUNT_TOO_LARGE.replace('^', '.')}$"):
        run(model)
    model.set_amount("X", 2**53 - 1)  # the largest that a firing still changes by one
    model.set_parameter("k", 0.0)  # (one firing more is the run's own error)
    run(model)


def test_large_amounts_that_no_firing_changes_and_solutions_of_the_ode_are_kept() -> None:
    model = Model(species={"X": 0}, parameters={"k": 1.0})
    model.add_species("S", 2.0**60, boundary=True)
    model.add_reaction("S -> X", "k")
    ensemble = kavrel.simulate(model, [0.0, 1.0], seed=1)
    assert ensemble["S"].mean[-1] == 2.0**60
    model.set_amount("X", 2.0**60)
    pytest.importorskip("scipy")
    solution = kavrel.solve_ode(model, [0.0, 1.0])  # amounts as continuous numbers
    assert solution["X"][-1] == pytest.approx(2.0**60 + 1.0)


def test_a_model_in_moles_that_converts_to_too_many_molecules_is_refused() -> None:
    # 2 mol of X are 1.2e24 molecules.
    sbml = """<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2">
  <model id="m" substanceUnits="mole">
    <listOfCompartments><compartment id="cell" size="1" constant="true"/></listOfCompartments>
    <listOfSpecies>
      <species id="X" compartment="cell" initialAmount="2" hasOnlySubstanceUnits="true"
               boundaryCondition="false" constant="false"/>
    </listOfSpecies>
    <listOfReactions>
      <reaction id="R" reversible="false">
        <listOfReactants>
          <speciesReference species="X" stoichiometry="1" constant="true"/>
        </listOfReactants>
        <kineticLaw>
          <math xmlns="http://www.w3.org/1998/Math/MathML"><cn> 1 </cn></math>
        </kineticLaw>
      </reaction>
    </listOfReactions>
  </model>
</sbml>"""
    pytest.importorskip("libsbml")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kavrel.SBMLWarning)  # the conversion, tested with SBML
        # converted on request: by default whole amounts in moles are counts
        model = kavrel.read_sbml(sbml, units="convert")
    with pytest.raises(ModelError, match=r"species 'X' would hold 1.20442815\d*e\+24 molecules"):
        kavrel.simulate(model, [0.0, 1.0], seed=1)
