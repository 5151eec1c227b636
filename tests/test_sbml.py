"""Reading SBML and Antimony into kavrel models, refusing what kavrel cannot simulate, and
writing models back as SBML."""

from __future__ import annotations

import math
import pickle
import random
import subprocess
import sys
import warnings
from collections.abc import Callable
from pathlib import Path

import libsbml
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kavrel
import kavrel.models
from kavrel import Reaction, Species
from kavrel import _expression as ex
from kavrel import _sbml_math as sm

FIXTURES = Path(__file__).parent / "sbml"
MATHML = 'xmlns="http://www.w3.org/1998/Math/MathML"'
TIME = (
    '<csymbol encoding="text" definitionURL="http://www.sbml.org/sbml/symbols/time"> t </csymbol>'
)

CORE = {
    (2, 4): 'xmlns="http://www.sbml.org/sbml/level2/version4" level="2" version="4"',
    (3, 1): 'xmlns="http://www.sbml.org/sbml/level3/version1/core" level="3" version="1"',
    (3, 2): 'xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2"',
}


def mml(content: str) -> str:
    return f"<math {MATHML}>{content}</math>"


def document(body: str, *, level: tuple[int, int] = (3, 2), namespaces: str = "") -> str:
    """An SBML document around ``body``: compartment cell, species X and parameter k (neither
    constant, so that events may set them) come first."""
    constant = "" if level[0] == 2 else ' constant="false"'
    species_flags = "" if level[0] == 2 else ' boundaryCondition="false" constant="false"'
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<sbml {CORE[level]} {namespaces}>
  <model id="m">
    <listOfCompartments><compartment id="cell" size="1"{constant}/></listOfCompartments>
    <listOfSpecies>
      <species id="X" compartment="cell" initialAmount="10" hasOnlySubstanceUnits="true"
               {species_flags}/>
    </listOfSpecies>
    <listOfParameters><parameter id="k" value="2" constant="false"/></listOfParameters>
    {body}
  </model>
</sbml>"""


def reaction(kinetic_law: str, *, reactant: str = "", attributes: str = "", level: int = 3) -> str:
    """A reaction -> X (or reactant -> X) with the given MathML kinetic law."""
    constant = ' constant="true"' if level == 3 else ""
    reactants = ""
    if reactant:
        reactants = f"<listOfReactants>{reactant}</listOfReactants>"
    return f"""<listOfReactions>
      <reaction id="R" reversible="false" {attributes}>
        {reactants}
        <listOfProducts>
          <speciesReference species="X" stoichiometry="1"{constant}/>
        </listOfProducts>
        {f"<kineticLaw>{mml(kinetic_law)}</kineticLaw>" if kinetic_law else ""}
      </reaction>
    </listOfReactions>"""


def rate_law_of(kinetic_law: str) -> str:
    """The rate law that kavrel reads from a kinetic law."""
    return kavrel.read_sbml(document(reaction(kinetic_law))).reactions[0].rate_law


# ---------------------------------------------------------------------------------------------
# What the fixtures read as


def test_birth_death_reads_as_the_same_model_built_in_python() -> None:
    expected = kavrel.Model(
        compartments={"cell": 1.0},
        species={"X": Species("X", 100, "cell")},
        parameters={"b": 0.1, "d": 0.11},
        reactions=[Reaction("X -> 2 X", "b * X", "birth"), Reaction("X ->", "d * X", "death")],
    )
    assert kavrel.read_sbml(FIXTURES / "birth_death.xml") == expected
    assert kavrel.read_sbml(str(FIXTURES / "birth_death.xml")) == expected
    assert kavrel.read_sbml((FIXTURES / "birth_death.xml").read_text()) == expected


def test_concentrations_become_amounts_and_the_symbol_a_concentration() -> None:
    model = kavrel.read_sbml(FIXTURES / "birth_death_concentration.xml")
    assert model.compartments == (kavrel.Compartment("cell", 2.0),)
    assert model.species == (Species("X", 100.0, "cell", concentration=True),)
    assert [r.rate_law for r in model.reactions] == ["b * X * cell", "d * X * cell"]


def test_boundary_and_constant_species_keep_their_flags() -> None:
    model = kavrel.read_sbml(FIXTURES / "boundary_constant.xml")
    assert model.species == (
        Species("S", 5, "cell", boundary=True),
        Species("C", 2, "cell", constant=True),
        Species("X", 0, "cell"),
    )
    # The boundary species stays in the equation; the model gives it no stoichiometry.
    assert model.reactions[0].equation == "S -> X"


def test_local_parameters_are_model_parameters_under_qualified_ids() -> None:
    model = kavrel.read_sbml(FIXTURES / "local_parameters.xml")
    assert [(p.id, p.value) for p in model.parameters] == [
        ("k", 1000.0),
        ("immigration.k", 10.0),
        ("death.k", 0.5),
    ]
    assert [r.rate_law for r in model.reactions] == ["immigration.k", "death.k * X"]
    model.set_parameter("death.k", 0.25)
    assert model.parameters[2].value == 0.25


def test_assignment_rules_give_outputs_and_parameters() -> None:
    model = kavrel.read_sbml(FIXTURES / "assignment_rule.xml")
    # 'doubled' has no value of its own: only its rule defines it, so it is an output alone.
    assert model.parameter_ids == ["k", "rate", "d"]
    assert [(r.variable, r.expression) for r in model.rules] == [
        ("doubled", "2 * X + 1"),
        ("rate", "k / 2"),
    ]
    assert model.output_ids == ["X", "doubled", "rate"]


def test_function_definitions_are_inlined() -> None:
    model = kavrel.read_sbml(FIXTURES / "function_definitions.xml")
    assert [r.rate_law for r in model.reactions] == ["piecewise(2 * d, X > 50, d) * X"]


def test_initial_assignments_are_computed_in_dependency_order() -> None:
    model = kavrel.read_sbml(FIXTURES / "initial_assignments.xml")
    assert model.compartments == (kavrel.Compartment("cell", 4.0),)
    assert [(p.id, p.value) for p in model.parameters] == [("k0", 4), ("k", 10), ("d", 0.5)]
    # X = k / d molecules; Y is a concentration of 1.5 in a compartment of size 4.
    assert [(s.id, s.amount) for s in model.species] == [("X", 20.0), ("Y", 6.0)]


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        (
            "time_event.xml",
            kavrel.Event("time >= 5", {"X": "100", "k": "0"}, "reset", True, True, True),
        ),
        (
            "species_event.xml",
            kavrel.Event("X < 50", {"flag": "1"}, "half_gone", False, True, False),
        ),
    ],
)
def test_events_keep_trigger_assignments_and_flags(name: str, expected: kavrel.Event) -> None:
    assert kavrel.read_sbml(FIXTURES / name).events == (expected,)


def test_stoichiometries_and_dimerisation() -> None:
    arrival = kavrel.read_sbml(FIXTURES / "stoichiometry.xml").reactions[0]
    assert arrival.products == {"X": 2}
    dimerise = kavrel.read_sbml(FIXTURES / "dimerisation.xml").reactions[0]
    assert (dimerise.equation, dimerise.rate_law) == ("2 A -> B", "k * A * (A - 1) / 2")


def test_level_2_events_wait_for_a_trigger_true_at_the_start() -> None:
    body = f"""<listOfEvents><event id="E">
        <trigger>{mml("<apply><lt/><ci> X </ci><cn> 100 </cn></apply>")}</trigger>
        <listOfEventAssignments>
          <eventAssignment variable="k">{mml("<cn> 0 </cn>")}</eventAssignment>
        </listOfEventAssignments>
      </event></listOfEvents>"""
    (event,) = kavrel.read_sbml(document(body, level=(2, 4))).events
    assert (event.initial_value, event.persistent, event.use_values_from_trigger_time) == (
        True,
        True,
        True,
    )


def test_events_are_kept_in_document_order_and_unnamed_ones_get_ids() -> None:
    events = "".join(
        f"""<event useValuesFromTriggerTime="true">
          <trigger initialValue="true" persistent="true">
            {mml(f"<apply><geq/>{TIME}<cn> {when} </cn></apply>")}
          </trigger>
          <listOfEventAssignments>
            <eventAssignment variable="k">{mml(f"<cn> {when} </cn>")}</eventAssignment>
          </listOfEventAssignments>
        </event>"""
        for when in (3, 1, 2)
    )
    model = kavrel.read_sbml(document(f"<listOfEvents>{events}</listOfEvents>"))
    assert [(e.id, e.trigger) for e in model.events] == [
        ("E1", "time >= 3"),
        ("E2", "time >= 1"),
        ("E3", "time >= 2"),
    ]


# ---------------------------------------------------------------------------------------------
# Warnings and errors


def with_species_y(text: str, level: tuple[int, int] = (3, 2)) -> str:
    """``text`` (a ``document``) with a second species, Y."""
    flags = "" if level[0] == 2 else ' boundaryCondition="false" constant="false"'
    y = '<species id="Y" compartment="cell" initialAmount="4" hasOnlySubstanceUnits="true"'
    y += f"{flags}/>"
    return text.replace("</listOfSpecies>", f"{y}</listOfSpecies>")


@pytest.mark.parametrize("level", [(2, 4), (3, 2)])
def test_a_species_that_a_kinetic_law_reads_unlisted_is_a_modifier(level: tuple[int, int]) -> None:
    law = "<apply><times/><ci> k </ci><ci> Y </ci></apply>"
    text = with_species_y(document(reaction(law, level=level[0]), level=level), level)
    with pytest.warns(
        kavrel.SBMLWarning,
        match=r"kinetic laws read species that their reactions do not list \('R' reads 'Y'\): "
        "kavrel takes each as a modifier",
    ):
        model = kavrel.read_sbml(text)
    listed = text.replace(
        "<kineticLaw>",
        '<listOfModifiers><modifierSpeciesReference species="Y"/></listOfModifiers><kineticLaw>',
    )
    assert kavrel.read_sbml(listed) == model  # and without a note


@pytest.mark.parametrize(
    "stoichiometry",
    [
        "<cn> 3 </cn>",
        "<ci> three </ci>",
        "<apply><plus/><ci> three </ci><cn> 0 </cn></apply>",
    ],
)
def test_a_constant_stoichiometry_math_is_that_constant(stoichiometry: str) -> None:
    reactant = (
        f'<speciesReference species="X"><stoichiometryMath>{mml(stoichiometry)}'
        "</stoichiometryMath></speciesReference>"
    )
    text = document(reaction("<ci> k </ci>", reactant=reactant, level=2), level=(2, 4))
    text = text.replace("<listOfParameters>", '<listOfParameters><parameter id="three" value="3"/>')
    (reacting,) = kavrel.read_sbml(text).reactions
    assert (reacting.reactants, reacting.products) == ({"X": 3}, {"X": 1})


def test_reversible_laws_of_terms_never_negative_are_split_and_others_run_as_two_channels() -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = kavrel.read_sbml(FIXTURES / "reversible.xml")
    notes = [str(w.message) for w in caught]
    assert len(notes) == 1, notes  # one per model for each kind
    assert notes[0].startswith(
        "reactions 'exchange' (as 'exchange_forward' and 'exchange_reverse'), 'bind' (as "
        "'bind_forward' and 'bind_reverse'), 'dimerise' (as 'dimerise_forward_2' and "
        "'dimerise_reverse') are reversible"
    )
    assert [(r.id, r.equation, r.rate_law) for r in model.reactions] == [
        ("exchange_forward", "A -> B", "kf * A"),
        ("exchange_reverse", "B -> A", "kf * B"),
        ("bind_forward", "A + B -> C", "kf * A * B * cell"),
        ("bind_reverse", "C -> A + B", "kr * C * cell"),
        ("dimerise_forward_2", "2 A -> C", "kf * A ^ 2"),
        ("dimerise_reverse", "C -> 2 A", "kr * C"),
        ("inflow", "-> A", "k0"),
        ("uptake", "C ->", "Vmax * C / (Km + C)"),
    ]


REVERSIBLE_VALUES = {"kf": 0.5, "kr": 0.25, "Vf": 3, "Vr": 2, "Ks": 10, "Kp": 20, "k0": 4, "kn": -1}


def reversible_model(law: str, source: str) -> kavrel.Model:
    """A reversible reaction S -> P in cell (size 2) with the kinetic law ``law`` (rate-law
    text), read from SBML or Antimony; every parameter is positive but ``kn``, which is -1."""
    if source == "sbml":
        return kavrel.read_sbml(reversible_document(law))
    pytest.importorskip("antimony")
    values = "; ".join(f"{pid} = {value}" for pid, value in REVERSIBLE_VALUES.items())
    return kavrel.read_antimony(
        "compartment cell = 2\nsubstanceOnly species S in cell, P in cell\nS = 30; P = 5\n"
        f"{values}\nR: S -> P; {law}\n"
    )


def reversible_document(law: str) -> str:
    """``reversible_model``'s SBML."""
    values = REVERSIBLE_VALUES
    parameters = "".join(
        f'<parameter id="{pid}" value="{value}" constant="true"/>' for pid, value in values.items()
    )
    species = "".join(
        f'<species id="{sid}" compartment="cell" initialAmount="{amount}" '
        'hasOnlySubstanceUnits="true" boundaryCondition="false" constant="false"/>'
        for sid, amount in (("S", 30), ("P", 5))
    )
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<sbml {CORE[(3, 2)]}>
  <model id="m">
    <listOfCompartments><compartment id="cell" size="2" constant="true"/></listOfCompartments>
    <listOfSpecies>{species}</listOfSpecies>
    <listOfParameters>{parameters}</listOfParameters>
    <listOfReactions><reaction id="R" reversible="true">
      <listOfReactants><speciesReference species="S" stoichiometry="1" constant="true"/>
      </listOfReactants>
      <listOfProducts><speciesReference species="P" stoichiometry="1" constant="true"/>
      </listOfProducts>
      <kineticLaw>{sm.to_mathml(sm.from_rate_law(law))}</kineticLaw>
    </reaction></listOfReactions>
  </model>
</sbml>"""


SPLIT = "splits each into two irreversible reactions"
TWO_CHANNELS = "max(r, 0) forward and max(-r, 0) in reverse"


@pytest.mark.parametrize(
    ("law", "forward", "reverse", "note"),
    [
        ("kf * S - kr * P", "kf * S", "kr * P", SPLIT),
        ("cell * (kf * S - kr * P)", "cell * kf * S", "cell * kr * P", SPLIT),
        ("(kf * S - kr * P) * cell", "kf * S * cell", "kr * P * cell", SPLIT),
        ("kf * (S - P)", "kf * S", "kf * P", SPLIT),
        ("-kr * P + kf * S", "kf * S", "kr * P", SPLIT),
        ("k0 - 2 * kr * P", "k0", "2 * kr * P", SPLIT),
        ("(kf - kr) * (S + P)", "kf * S + kf * P", "kr * S + kr * P", SPLIT),
        (
            "(Vf * S / Ks - Vr * P / Kp) / (1 + S / Ks + P / Kp)",
            "Vf * S / Ks / (1 + S / Ks + P / Kp)",
            "Vr * P / Kp / (1 + S / Ks + P / Kp)",
            SPLIT,
        ),
        ("-(kr * P)", None, "kr * P", SPLIT),
        # a term that can be negative (kn is -1), a logarithm, a denominator that can be
        # negative: the law is not a difference of terms that are never negative
        ("kn * S - kr * P", "max(kn * S - kr * P, 0)", "max(-(kn * S - kr * P), 0)", TWO_CHANNELS),
        ("log(S)", "max(log(S), 0)", "max(-log(S), 0)", TWO_CHANNELS),
        ("(kf * S - kr * P) / (S - P)", "max((kf * S - kr * P) / (S - P), 0)", None, TWO_CHANNELS),
        # never negative: one reaction, no note
        ("Vf * S / (Ks + S)", "Vf * S / (Ks + S)", None, None),
        ("abs(kf * S - kr * P)", "abs(kf * S - kr * P)", None, None),
        ("max(0, kf * S - kr * P)", "max(0, kf * S - kr * P)", None, None),
    ],
    ids=[
        "mass-action",
        "common-factor",
        "common-factor-after",
        "factored-difference",
        "negation-first",
        "number-factor",
        "product-of-sums",
        "reversible-michaelis-menten",
        "reverse-only",
        "negative-parameter",
        "logarithm",
        "signed-denominator",
        "saturating",
        "abs",
        "max",
    ],
)
@pytest.mark.parametrize("source", ["sbml", "antimony"])
def test_a_reversible_law_runs_as_channels_whose_difference_is_the_law(
    law: str, forward: str | None, reverse: str | None, note: str | None, source: str
) -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = reversible_model(law, source)
    notes = [str(w.message) for w in caught]
    if note is None:
        assert notes == []
        (one,) = model.reactions
        assert (one.id, one.equation, one.rate_law) == ("R", "S -> P", forward)
        return
    (text,) = notes
    assert note in text
    by_id = {r.id: r for r in model.reactions}
    if note == TWO_CHANNELS:
        assert set(by_id) == {"R_forward", "R_reverse"}
        assert by_id["R_forward"].rate_law == forward
        if reverse is not None:
            assert by_id["R_reverse"].rate_law == reverse
    else:
        assert set(by_id) == {"R_forward", "R_reverse"} - (
            {"R_forward"} if forward is None else set()
        )
        if forward is not None:
            assert by_id["R_forward"].rate_law == forward
        assert by_id["R_reverse"].rate_law == reverse
    for rid, equation in (("R_forward", "S -> P"), ("R_reverse", "P -> S")):
        if rid in by_id:
            assert by_id[rid].equation == equation
    # Forward minus reverse is the law, and neither is ever negative, at random amounts.
    parameters = {p.id: p.value for p in model.parameters}
    draw = random.Random(3)
    for _ in range(40):
        values = {**parameters, "cell": 2.0, "S": draw.uniform(0, 50), "P": draw.uniform(0, 50)}
        rates = {rid: ex.evaluate(ex.parse(r.rate_law), values) for rid, r in by_id.items()}
        assert min(rates.values()) >= 0.0
        net = rates.get("R_forward", 0.0) - rates.get("R_reverse", 0.0)
        assert net == pytest.approx(ex.evaluate(ex.parse(law), values), rel=1e-12, abs=1e-12)


RULE_READING = '<listOfRules><assignmentRule variable="k">{}</assignmentRule></listOfRules>'
EVENT_READING = """<listOfEvents><event id="E" useValuesFromTriggerTime="true">
    <trigger initialValue="true" persistent="true">{}</trigger>
    <listOfEventAssignments><eventAssignment variable="k">{}</eventAssignment>
    </listOfEventAssignments></event></listOfEvents>"""


@pytest.mark.parametrize(("value", "negative"), [("<cn> 2 </cn>", False), ("<cn> -1 </cn>", True)])
def test_a_parameter_that_events_set_has_the_signs_of_their_values(
    value: str, negative: bool
) -> None:
    event = EVENT_READING.format(mml("<apply><gt/><ci> X </ci><cn> 20 </cn></apply>"), mml(value))
    text = document(reaction("<ci> k </ci>") + event).replace(
        'reversible="false"', 'reversible="true"'
    )
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kavrel.read_sbml(text)
    # One that an event can make negative runs as two channels, max(k, 0) and max(-k, 0).
    assert [str(w.message).split(":")[0] for w in caught] == (
        [
            "reactions 'R' (as 'R_forward' and 'R_reverse') are reversible, and their rate laws r "
            "can be negative and are not a difference of terms that are never negative"
        ]
        if negative
        else []
    )


@pytest.mark.parametrize(
    ("body", "where"),
    [
        (reaction("<ci> kk </ci>"), "the kinetic law of reaction 'R'"),
        (RULE_READING.format(mml("<ci> kk </ci>")), "the assignment rule for 'k'"),
        (
            EVENT_READING.format(
                mml("<apply><gt/><ci> kk </ci><cn> 1 </cn></apply>"), mml("<cn> 1 </cn>")
            ),
            "the trigger of event 'E'",
        ),
        (
            EVENT_READING.format(
                mml("<apply><gt/><ci> k </ci><cn> 1 </cn></apply>"), mml("<ci> kk </ci>")
            ),
            "the assignment to 'k' of event 'E'",
        ),
    ],
    ids=["kinetic-law", "rule", "trigger", "assignment"],
)
def test_an_undefined_name_names_where_it_is_read_and_the_closest_id(body: str, where: str) -> None:
    with pytest.raises(
        kavrel.ModelError,
        match=rf"{where} reads 'kk', which the model does not define \(did you "
        r"mean 'k'\?\)$",
    ):
        kavrel.read_sbml(document(body))


def test_an_undefined_name_in_antimony_names_its_reaction_and_the_closest_id() -> None:
    pytest.importorskip("antimony")
    with pytest.raises(
        kavrel.ModelError,
        match=r"the kinetic law of reaction 'J1' reads 'mRAN', which has no value \(did you "
        r"mean 'mRNA'\?\): define it",
    ):
        kavrel.read_antimony("mRNA = 10\nJ1: mRNA => ; k * mRAN\nk = 0.1\n")


def test_compartment_without_size_gets_one_with_a_warning() -> None:
    text = document("").replace('<compartment id="cell" size="1"', '<compartment id="cell"')
    with pytest.warns(kavrel.SBMLWarning, match=r"compartment 'cell' has no size.*size 1"):
        model = kavrel.read_sbml(text)
    assert model.compartments == (kavrel.Compartment("cell", 1.0),)


@pytest.mark.parametrize(
    ("concentration", "size", "amount", "warns"),
    [
        (2.5, 3, 8.0, True),  # 7.5 molecules: halves go up
        (0.1, 30, 3.0, False),  # 3.0000000000000004: a whole number but for rounding error
        (1.0, 0.4, 0.0, True),
        (12.0, 0.5, 6.0, False),
    ],
)
def test_amounts_from_concentrations_are_rounded_to_whole_molecules(
    concentration: float, size: float, amount: float, warns: bool
) -> None:
    text = (
        document(reaction("<ci> k </ci>"))  # a reaction changes X: it is a count
        .replace('size="1"', f'size="{size}"')
        .replace('initialAmount="10"', f'initialConcentration="{concentration}"')
    )
    if warns:
        with pytest.warns(kavrel.SBMLWarning, match=r"species 'X'.*not whole numbers.*rounds"):
            model = kavrel.read_sbml(text)
    else:
        model = kavrel.read_sbml(text)
    assert model.species[0].amount == amount


def test_libsbml_read_errors_raise_model_error_with_the_line() -> None:
    broken = document("").replace("<listOfParameters>", "<listOfParameters><oops>")
    with pytest.raises(kavrel.ModelError, match=r"not valid SBML:\nline 9: .*tag mismatch"):
        kavrel.read_sbml(broken)


@pytest.mark.parametrize("before", ["", "\n\n", "\ufeff  "])
def test_consistency_errors_raise_model_error_naming_the_line(before: str) -> None:
    # Blank lines before the XML declaration are let through, and counted in the line.
    text = before + document(reaction("<apply><times/><ci> k </ci><ci> nowhere </ci></apply>"))
    line = 16 + before.count("\n")
    with pytest.raises(
        kavrel.ModelError,
        match=rf"line {line}: the kinetic law of reaction 'R' reads 'nowhere', which the model "
        "does not define$",
    ):
        kavrel.read_sbml(text)


def test_missing_file_and_wrong_source_type() -> None:
    with pytest.raises(FileNotFoundError, match=r"no_such\.xml"):
        kavrel.read_sbml("no_such.xml")
    with pytest.raises(TypeError, match="path or a str"):
        kavrel.read_sbml(42)  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("body", "level", "match"),
    [
        (
            reaction(
                "<ci> k </ci>",
                reactant='<speciesReference id="sr" species="X" stoichiometry="1" '
                'constant="false"/>',
            )
            + f'<listOfRules><rateRule variable="sr">{mml("<cn> 1 </cn>")}'
            "</rateRule></listOfRules>",
            (3, 2),
            r"species reference 'sr'\) is changed by a rate rule.*variable stoichiometry",
        ),
        (
            # k * k = 2 is not linear in k (k - 2 = 0 is read as k = 2)
            "<listOfRules><algebraicRule>"
            + mml(
                "<apply><minus/><apply><times/><ci> k </ci><ci> k </ci></apply><cn> 2 </cn></apply>"
            )
            + "</algebraicRule></listOfRules>",
            (3, 2),
            r"algebraic rule 1 \('k \* k - 2'\) is not linear in 'k'",
        ),
        (
            reaction("<ci> k </ci>", attributes='fast="true"'),
            (3, 1),
            r"reaction 'R' is fast",
        ),
        (
            reaction(
                "<ci> k </ci>",
                reactant='<speciesReference species="X" stoichiometry="1.5" constant="true"/>',
            ),
            (3, 2),
            r"reaction 'R': the stoichiometry 1.5 of 'X' is not a whole number",
        ),
        (
            reaction(
                "<ci> k </ci>",
                reactant=f"""<speciesReference species="X">
                  <stoichiometryMath>{mml("<ci> k </ci>")}</stoichiometryMath>
                </speciesReference>""",
                level=2,
            ),
            (2, 4),
            r"reaction 'R': the stoichiometry of 'X' is given by stoichiometryMath that reads "
            r"'k', which can change: kavrel does not support variable stoichiometry",
        ),
        (
            reaction(
                "<ci> k </ci>",
                reactant=f"""<speciesReference species="X">
                  <stoichiometryMath>{mml(f"<apply><plus/>{TIME}<cn> 1 </cn></apply>")}
                  </stoichiometryMath>
                </speciesReference>""",
                level=2,
            ),
            (2, 4),
            r"stoichiometryMath that reads the time",
        ),
        (
            reaction(
                "<ci> k </ci>",
                reactant='<speciesReference id="sr" species="X" stoichiometry="1" '
                'constant="false"/>',
            )
            + f'<listOfRules><assignmentRule variable="sr">{mml("<ci> k </ci>")}'
            "</assignmentRule></listOfRules>",
            (3, 2),
            r"species reference 'sr'\) is changed by an assignment rule.*variable stoichiometry",
        ),
        (
            reaction(
                '<apply><csymbol encoding="text" '
                'definitionURL="http://www.sbml.org/sbml/symbols/delay"> delay </csymbol>'
                "<ci> X </ci><cn> 1 </cn></apply>"
            ),
            (3, 2),
            r"the delay csymbol in the kinetic law of reaction 'R'",
        ),
    ],
    ids=[
        "rate-rule-on-species-reference",
        "algebraic-rule",
        "fast-reaction",
        "non-whole-stoichiometry",
        "stoichiometry-math",
        "stoichiometry-math-time",
        "rule-on-species-reference",
        "delay-csymbol",
    ],
)
def test_refused_constructs_name_themselves(body: str, level: tuple[int, int], match: str) -> None:
    with pytest.raises(kavrel.UnsupportedModelError, match=match):
        kavrel.read_sbml(document(body, level=level))


def test_event_delays_and_priorities_are_read_and_written_back() -> None:
    body = f"""<listOfEvents><event id="late" useValuesFromTriggerTime="false">
      <trigger initialValue="true" persistent="false">
        {mml(f"<apply><geq/>{TIME}<cn> 1 </cn></apply>")}</trigger>
      <priority>{mml("<apply><times/><cn> 2 </cn><ci> k </ci></apply>")}</priority>
      <delay>{mml("<cn> 2.5 </cn>")}</delay>
      <listOfEventAssignments>
        <eventAssignment variable="X">{mml("<cn> 0 </cn>")}</eventAssignment>
      </listOfEventAssignments></event>
      <event id="now" useValuesFromTriggerTime="true">
      <trigger initialValue="true" persistent="true">
        {mml(f"<apply><geq/>{TIME}<cn> 3 </cn></apply>")}</trigger>
      <delay>{mml("<cn> 0 </cn>")}</delay>
      <listOfEventAssignments>
        <eventAssignment variable="k">{mml("<cn> 1 </cn>")}</eventAssignment>
      </listOfEventAssignments></event></listOfEvents>"""
    model = kavrel.read_sbml(document(body))
    late, now = model.events
    assert (late.delay, late.priority, late.persistent) == ("2.5", "2 * k", False)
    assert (now.delay, now.priority) == (None, None)  # a delay of 0 is none
    again = kavrel.read_sbml(model.to_sbml())
    assert [(e.delay, e.priority) for e in again.events] == [("2.5", "2 * k"), (None, None)]


GROW = f"""<listOfEvents><event id="grow" useValuesFromTriggerTime="true">
    <trigger initialValue="true" persistent="true">
      {mml(f"<apply><geq/>{TIME}<cn> 1 </cn></apply>")}</trigger>
    <listOfEventAssignments>
      <eventAssignment variable="cell">{mml("<cn> 2 </cn>")}</eventAssignment>
    </listOfEventAssignments></event></listOfEvents>"""


def test_a_compartment_that_an_event_sets_is_a_parameter_where_no_species_needs_it() -> None:
    law = "<apply><times/><ci> k </ci><ci> cell </ci></apply>"
    text = document(reaction(law) + GROW)
    with pytest.warns(
        kavrel.SBMLWarning,
        match=r"compartment 'cell' is changed by an event assignment \(event 'grow'\): kavrel "
        r"makes its size the parameter 'cell'",
    ):
        model = kavrel.read_sbml(text)
    assert (model.compartments, model.parameters[0]) == ((), kavrel.Parameter("cell", 1.0))
    assert (model.species[0].compartment, model.reactions[0].rate_law) == (None, "k * cell")
    assert model.events[0].assignments == {"cell": "2"}
    # Read as a concentration, a species needs its compartment's size: the compartment stays,
    # and the event sets its size.
    concentration = text.replace('hasOnlySubstanceUnits="true"', 'hasOnlySubstanceUnits="false"')
    model = kavrel.read_sbml(concentration)
    assert model.compartments == (kavrel.Compartment("cell", 1.0),)
    assert (model.species[0].compartment, model.species[0].concentration) == ("cell", True)
    assert model.events[0].assignments == {"cell": "2"}


def test_packages_are_refused() -> None:
    qual = (
        'xmlns:qual="http://www.sbml.org/sbml/level3/version1/qual/version1" qual:required="true"'
    )
    with pytest.raises(kavrel.UnsupportedModelError, match=r"SBML package 'qual'"):
        kavrel.read_sbml(document("", level=(3, 1), namespaces=qual))
    # comp is read flattened (test_sbml_constructs); fbc has no time course
    fbc = 'xmlns:fbc="http://www.sbml.org/sbml/level3/version1/fbc/version2" fbc:required="false"'
    with pytest.raises(
        kavrel.UnsupportedModelError,
        match=r"SBML package 'fbc': kavrel reads SBML core only \(a flux-balance model has no "
        r"time course to simulate\)",
    ):
        kavrel.read_sbml(document("", level=(3, 1), namespaces=fbc))


def test_constraints_are_ignored_with_a_warning() -> None:
    constraint = mml("<apply><lt/><ci> X </ci><cn> 1000 </cn></apply>")
    text = document(f"<listOfConstraints><constraint>{constraint}</constraint></listOfConstraints>")
    with pytest.warns(kavrel.SBMLWarning, match=r"does not check SBML constraints"):
        kavrel.read_sbml(text)


def test_drawing_packages_are_ignored_with_a_warning() -> None:
    layout = (
        'xmlns:layout="http://www.sbml.org/sbml/level3/version1/layout/version1" '
        'layout:required="false"'
    )
    with pytest.warns(kavrel.SBMLWarning, match=r"'layout' package changes no mathematics"):
        model = kavrel.read_sbml(document("", level=(3, 1), namespaces=layout))
    assert model.species_ids == ["X"]


@pytest.mark.parametrize(
    ("kinetic_law", "old", "new", "match"),
    [
        (
            "<ci> k </ci>",
            'id="k" value="2"',
            'id="k"',
            r"the kinetic law of reaction 'R' reads 'k', which has no value: define it",
        ),
        ("", 'value="2"', "", r"parameter 'k' has no value: give it one or an initial"),
        (
            "<ci> k </ci>",
            'initialAmount="10"',
            "",
            r"species 'X' has no initial amount, initial concentration or initial assignment",
        ),
        ("", "", "", r"reaction 'R' has no kinetic law"),
        ("<ci> k </ci>", 'size="1"', 'size="0"', r"compartment 'cell': size must be .*positive"),
    ],
    ids=[
        "parameter-read-without-value",
        "parameter-without-value",
        "species-without-value",
        "no-kinetic-law",
        "size-zero",
    ],
)
def test_incomplete_models_raise_model_error_naming_the_element(
    kinetic_law: str, old: str, new: str, match: str
) -> None:
    text = document(reaction(kinetic_law)).replace(old, new, 1)
    with pytest.raises(kavrel.ModelError, match=match):
        kavrel.read_sbml(text)


def test_unsupported_model_error_is_a_model_error() -> None:
    assert issubclass(kavrel.UnsupportedModelError, kavrel.ModelError)
    assert issubclass(kavrel.ModelError, ValueError)


# ---------------------------------------------------------------------------------------------
# Mathematics


@pytest.mark.parametrize(
    ("mathml", "text"),
    [
        ("<apply><plus/><ci> k </ci><ci> X </ci><cn> 1 </cn></apply>", "k + X + 1"),
        ("<apply><plus/></apply>", "0"),
        ("<apply><times/></apply>", "1"),
        (
            "<apply><minus/><ci> k </ci><apply><minus/><ci> X </ci><cn> 1 </cn></apply></apply>",
            "k - (X - 1)",
        ),
        ("<apply><minus/><apply><power/><ci> X </ci><cn> 2 </cn></apply></apply>", "-X ^ 2"),
        ("<apply><power/><apply><minus/><ci> X </ci></apply><cn> 2 </cn></apply>", "(-X) ^ 2"),
        (
            "<apply><power/><apply><power/><ci> X </ci><cn> 2 </cn></apply><cn> 3 </cn></apply>",
            "(X ^ 2) ^ 3",
        ),
        (
            "<apply><divide/><ci> k </ci><apply><times/><ci> X </ci><cn> 2 </cn></apply></apply>",
            "k / (X * 2)",
        ),
        ("<apply><log/><logbase><cn> 2 </cn></logbase><ci> X </ci></apply>", "log(X) / log(2)"),
        ("<apply><log/><ci> X </ci></apply>", "log10(X)"),
        ("<apply><ln/><ci> X </ci></apply>", "log(X)"),
        ("<apply><root/><ci> X </ci></apply>", "sqrt(X)"),
        ("<apply><root/><degree><cn> 3 </cn></degree><ci> X </ci></apply>", "X ^ (1 / 3)"),
        ("<apply><ceiling/><ci> X </ci></apply>", "ceil(X)"),
        ("<apply><max/><ci> X </ci><ci> k </ci><cn> 3 </cn></apply>", "max(X, k, 3)"),
        ("<pi/>", repr(math.pi)),
        ("<exponentiale/>", repr(math.e)),
        (
            '<csymbol encoding="text" definitionURL="http://www.sbml.org/sbml/symbols/avogadro">'
            " N </csymbol>",
            "6.02214179e+23",
        ),
        ("<infinity/>", "1e999"),
        ("<notanumber/>", "0 / 0"),
        ('<cn type="rational"> 1 <sep/> 4 </cn>', "0.25"),
        ('<cn type="e-notation"> 1.5 <sep/> -3 </cn>', "0.0015"),
        (f"<apply><times/><ci> k </ci>{TIME}</apply>", "k * time"),
        (
            "<piecewise><piece><ci> k </ci><apply><gt/><ci> X </ci><cn> 5 </cn></apply></piece>"
            "</piecewise>",
            "piecewise(k, X > 5)",
        ),
        (
            "<piecewise><piece><cn> 1 </cn><apply><and/><apply><lt/><ci> X </ci><cn> 5 </cn>"
            "</apply><apply><or/><true/><apply><not/><apply><eq/><ci> k </ci><cn> 2 </cn>"
            "</apply></apply></apply></apply></piece><otherwise><cn> 0 </cn></otherwise>"
            "</piecewise>",
            "piecewise(1, X < 5 and (1 or not (k == 2)), 0)",
        ),
        (
            "<piecewise><piece><cn> 1 </cn><apply><leq/><cn> 1 </cn><ci> X </ci><cn> 5 </cn>"
            "</apply></piece><otherwise><cn> 0 </cn></otherwise></piecewise>",
            "piecewise(1, 1 <= X and X <= 5, 0)",
        ),
        (
            "<piecewise><piece><cn> 1 </cn><apply><xor/><apply><gt/><ci> X </ci><cn> 5 </cn>"
            "</apply><apply><gt/><ci> k </ci><cn> 1 </cn></apply></apply></piece>"
            "<otherwise><cn> 0 </cn></otherwise></piecewise>",
            "piecewise(1, (X > 5 and not (k > 1)) or (not (X > 5) and k > 1), 0)",
        ),
        (
            "<piecewise><piece><cn> 1 </cn><apply><implies/><apply><gt/><ci> X </ci><cn> 5 </cn>"
            "</apply><apply><gt/><ci> k </ci><cn> 1 </cn></apply></apply></piece>"
            "<otherwise><cn> 0 </cn></otherwise></piecewise>",
            "piecewise(1, not (X > 5) or k > 1, 0)",
        ),
    ],
)
def test_mathml_becomes_rate_law_text(mathml: str, text: str) -> None:
    assert rate_law_of(mathml) == text


def _value_in_libsbml(formula_model: str, values: dict[str, float]) -> float:
    text = document(reaction(formula_model))
    sbml = libsbml.readSBMLFromString(text).getModel()
    sbml.getSpecies("X").setInitialAmount(values["X"])
    sbml.getParameter("k").setValue(values["k"])
    law = sbml.getReaction("R").getKineticLaw().getMath()
    return float(libsbml.SBMLTransforms.evaluateASTNode(law, sbml))


@pytest.mark.parametrize(
    "mathml",
    [
        "<apply><divide/><apply><minus/><apply><minus/><ci> k </ci><ci> X </ci></apply>"
        "<cn> 3 </cn></apply>"
        "<apply><times/><ci> X </ci><cn> 2 </cn></apply></apply>",
        "<apply><power/><ci> k </ci><apply><minus/><apply><divide/><ci> X </ci><cn> 4 </cn>"
        "</apply></apply></apply>",
        "<apply><log/><logbase><cn> 3 </cn></logbase><apply><plus/><ci> X </ci><cn> 1 </cn>"
        "</apply></apply>",
        "<apply><root/><degree><cn> 3 </cn></degree><apply><times/><ci> X </ci><ci> k </ci>"
        "</apply></apply>",
        "<piecewise><piece><apply><exp/><ci> k </ci></apply><apply><geq/><ci> X </ci>"
        "<cn> 5 </cn></apply></piece><otherwise><apply><floor/><apply><times/><ci> X </ci>"
        "<cn> 1.7 </cn></apply></apply></otherwise></piecewise>",
        "<apply><minus/><apply><abs/><apply><minus/><ci> X </ci><cn> 5 </cn></apply></apply>"
        "<apply><times/><cn> 0.5 </cn><apply><sin/><ci> k </ci></apply>"
        "<apply><cos/><ci> X </ci></apply></apply></apply>",
    ],
)
def test_rate_law_text_computes_what_libsbml_computes(mathml: str) -> None:
    rate_law = sm.from_rate_law(rate_law_of(mathml))
    generator = random.Random(7)
    for _ in range(20):
        values = {"X": float(generator.randint(0, 12)), "k": generator.uniform(0.1, 3.0)}
        ours = sm.evaluate(rate_law, values.__getitem__)
        assert ours == pytest.approx(_value_in_libsbml(mathml, values), rel=1e-12)


_names = st.sampled_from([sm.Sym("X"), sm.Sym("k"), sm.Sym("R1.k"), sm.Time()])
# Subnormal numbers are written as products (libsbml cannot read them), so they are left out.
_numbers = st.floats(min_value=0, allow_nan=False, allow_infinity=False, allow_subnormal=False).map(
    sm.Num
)


def _trees(leaves: st.SearchStrategy[sm.Expr]) -> st.SearchStrategy[sm.Expr]:
    def extend(inner: st.SearchStrategy[sm.Expr]) -> st.SearchStrategy[sm.Expr]:
        binary = st.sampled_from(["+", "-", "*", "/", "^", "<", "<=", "==", "!=", "and", "or"])
        unary = st.sampled_from(["neg", "not", "exp", "abs"])
        return st.one_of(
            st.tuples(binary, inner, inner).map(lambda t: sm.apply(t[0], (t[1], t[2]))),
            st.tuples(unary, inner).map(lambda t: sm.Apply(t[0], (t[1],))),
            st.lists(inner, min_size=1, max_size=4).map(lambda a: sm.Apply("max", tuple(a))),
            st.lists(inner, min_size=2, max_size=5).map(lambda a: sm.Apply("piecewise", tuple(a))),
        )

    return st.recursive(leaves, extend, max_leaves=12)


@settings(max_examples=300, deadline=None)
@given(_trees(st.one_of(_names, _numbers)))
def test_printed_text_parses_back_to_the_same_tree(tree: sm.Expr) -> None:
    assert sm.from_rate_law(sm.to_text(tree)) == tree


@settings(max_examples=200, deadline=None)
@given(_trees(st.one_of(_names, _numbers)))
def test_written_mathml_reads_back_to_the_same_tree(tree: sm.Expr) -> None:
    from kavrel._sbml_read import _Reader, _Scope

    node = libsbml.readMathMLFromString(sm.to_mathml(tree, lambda name: name.replace(".", "_")))
    assert node is not None
    reader = _Reader(libsbml.readSBMLFromString(document("")), "the test document")
    assert reader.math(node, _Scope("a test", {"R1_k": sm.Sym("R1.k")})) == tree


_arithmetic = st.recursive(
    st.one_of(
        st.sampled_from([sm.Sym("a"), sm.Sym("b"), sm.Sym("c")]),
        st.sampled_from([-2.0, -1.0, 0.5, 1.0, 3.0]).map(sm.Num),
    ),
    lambda inner: st.one_of(
        st.tuples(st.sampled_from(["+", "-", "*", "/"]), inner, inner).map(
            lambda t: sm.apply(t[0], (t[1], t[2]))
        ),
        inner.map(lambda e: sm.Apply("neg", (e,))),
        st.lists(inner, min_size=3, max_size=4).map(lambda a: sm.Apply("*", tuple(a))),
    ),
    max_leaves=14,
)


@settings(max_examples=300, deadline=None)
@given(_arithmetic, st.tuples(*[st.floats(0.1, 10.0)] * 3))
def test_signed_terms_add_up_to_the_expression(tree: sm.Expr, point: tuple[float, ...]) -> None:
    """What a reversible law is split by: the signed terms' sum is the law (to rounding)."""
    values = dict(zip("abc", point, strict=True))
    with np.errstate(all="ignore"):
        whole = sm.evaluate(tree, values.__getitem__)
        terms = [
            (sign, sm.evaluate(term, values.__getitem__)) for sign, term in sm.signed_terms(tree)
        ]
    assert 1 <= len(terms) <= sm.MOST_TERMS
    assert {sign for sign, _ in terms} <= {1, -1}
    if not all(math.isfinite(value) for _, value in [(1, whole), *terms]):
        return  # a denominator of 0 somewhere
    scale = sum(abs(value) for _, value in terms) + abs(whole)
    assert abs(sum(sign * value for sign, value in terms) - whole) <= 1e-9 * scale + 1e-300


# ---------------------------------------------------------------------------------------------
# Writing


@pytest.mark.parametrize("name", sorted(p.name for p in FIXTURES.glob("*.xml")))
def test_fixtures_round_trip(name: str) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kavrel.SBMLWarning)  # notes on units, splits, ...
        model = kavrel.read_sbml(FIXTURES / name)
    # What the reader made of the file reads back as it is, without a note.
    assert kavrel.read_sbml(model.to_sbml()) == model


@pytest.mark.parametrize(
    "example",
    [
        kavrel.models.birth_death,
        kavrel.models.immigration_death,
        kavrel.models.dimerisation,
        kavrel.models.schlogl,
        kavrel.models.lotka_volterra,
        kavrel.models.gene_expression,
    ],
)
def test_example_models_round_trip(example: Callable[[], kavrel.Model]) -> None:
    model = example()
    text = model.to_sbml()
    assert _libsbml_problems(text) == []
    assert kavrel.read_sbml(text) == model


def _libsbml_problems(text: str) -> list[str]:
    """libsbml's errors on ``text``, and its warnings but those on units (kavrel has none)."""
    document_ = libsbml.readSBMLFromString(text)
    document_.checkConsistency()
    log = document_.getErrorLog()
    problems = [log.getError(i) for i in range(log.getNumErrors())]
    return [
        f"{p.getCategoryAsString()}: {p.getMessage()}"
        for p in problems
        if p.isError()
        or p.isFatal()
        or p.getCategory()
        not in (libsbml.LIBSBML_CAT_UNITS_CONSISTENCY, libsbml.LIBSBML_CAT_MODELING_PRACTICE)
    ]


def test_a_model_built_in_python_round_trips_exactly() -> None:
    model = kavrel.Model()
    model.add_parameter("R2.k", 1 / 3)  # read by another reaction: a global parameter
    model.add_parameter("R1.k", 2.0**-1074)
    model.add_parameter("k", 1e300)
    model.add_parameter("R1.shared", 0.1 + 0.2)  # read in a rule: a global parameter
    model.add_parameter("R1.B", 4.0)  # a local id may not be a species of its reaction
    model.add_compartment("cell", 2.5)
    model.add_species("A", 30)
    model.add_species("B", 7, compartment="cell", concentration=True)
    model.add_species("C", 1, compartment="cell", boundary=True)
    model.add_reaction("A + A -> B", "k*A*(A-1)/2 * R1.k * R1.B", id="R1")
    model.add_reaction("B + C -> C + 2 A", "R2.k ** 2 * B * -C", id="R2")
    model.add_reaction(Reaction("->A", "R2.k * piecewise(1, time < 5, 0)"))
    model.add_rule("total", "A +\n\t2*B  ")
    model.add_rule("C", "R1.shared * (1 + time)")
    model.add_event("A <= 3 or not (B > 2)", {"A": "A + 10", "k": "k / 2"}, id="refill")
    model.add_event(
        "time >= 12.5",
        {"B": "0"},
        initial_value=False,
        persistent=False,
        use_values_from_trigger_time=False,
    )
    text = model.to_sbml()
    assert _libsbml_problems(text) == []
    back = kavrel.read_sbml(text)
    assert back == model
    assert back.to_dict() == model.to_dict()
    assert pickle.loads(pickle.dumps(back)) == model


def test_written_sbml_is_read_by_libsbml_as_written() -> None:
    model = kavrel.read_sbml(FIXTURES / "local_parameters.xml")
    sbml = libsbml.readSBMLFromString(model.to_sbml()).getModel()
    assert (sbml.getLevel(), sbml.getVersion()) == (3, 2)
    law = sbml.getReaction("death").getKineticLaw()
    assert law.getLocalParameter("k").getValue() == 0.5
    assert libsbml.formulaToL3String(law.getMath()) == "k * X"


def test_annotations_yield_to_edited_mathematics() -> None:
    model = kavrel.Model(species={"X": 1}, parameters={"k": 2.0}, reactions=[("X -> 2X", "k*X")])
    edited = model.to_sbml().replace("<ci> k </ci>", "<cn> 3 </cn>", 1)
    (reaction,) = kavrel.read_sbml(edited).reactions
    # The kinetic law changed under the annotation: the mathematics wins, the equation stays.
    assert (reaction.equation, reaction.rate_law) == ("X -> 2X", "3 * X")


# ---------------------------------------------------------------------------------------------
# Antimony


def test_antimony_reads_like_the_sbml_it_stands_for() -> None:
    pytest.importorskip("antimony")
    from_antimony = kavrel.read_antimony(FIXTURES / "birth_death.ant")
    from_sbml = kavrel.read_sbml(FIXTURES / "birth_death.xml")
    assert from_antimony.species_ids == from_sbml.species_ids
    assert from_antimony.parameters == from_sbml.parameters
    assert from_antimony.reactions == from_sbml.reactions
    inline = kavrel.read_antimony("J: => X; k\nk = 3\nsubstanceOnly species X = 1")
    assert [(r.equation, r.rate_law) for r in inline.reactions] == [("-> X", "k")]


def test_antimony_errors_carry_antimonys_message() -> None:
    pytest.importorskip("antimony")
    with pytest.raises(kavrel.ModelError, match=r"does not parse: .*syntax error"):
        kavrel.read_antimony("J: X => ; k *")


def test_antimony_without_the_extra_says_how_to_install_it(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setitem(sys.modules, "antimony", None)
    with pytest.raises(ImportError, match=r"needs antimony, which is not installed: pip install a"):
        kavrel.read_antimony("J: => X; 1")


def test_long_sums_stay_flat_and_deep_nesting_is_refused() -> None:
    terms = "".join(f"<apply><times/><ci> k </ci><cn> {i} </cn></apply>" for i in range(3000))
    law = sm.from_rate_law(rate_law_of(f"<apply><plus/>{terms}</apply>"))
    assert isinstance(law, sm.Apply)
    assert (law.op, len(law.args)) == ("+", 3000)
    nested = "<apply><minus/><ci> k </ci>" * 5000 + "<cn> 1 </cn>" + "</apply>" * 5000
    with pytest.raises(kavrel.UnsupportedModelError, match="nested too deeply"):
        rate_law_of(nested)


def test_reserved_words_are_not_ids() -> None:
    """A species so named is refused; a parameter is renamed (test_sbml_constructs)."""
    assert "time" in ex.RESERVED_WORDS
    text = document("").replace('id="X"', 'id="exp"')
    with pytest.raises(kavrel.UnsupportedModelError, match=r"'exp' is a word of"):
        kavrel.read_sbml(text)


def test_antimony_from_a_file_path_or_text(tmp_path: Path) -> None:
    pytest.importorskip("antimony")
    path = tmp_path / "odd=name.txt"
    path.write_text("substanceOnly species X = 4\nJ: X => ; k * X\nk = 0.5\n")
    assert kavrel.read_antimony(path) == kavrel.read_antimony(str(path))
    assert kavrel.read_antimony(path) == kavrel.read_antimony(path.read_text())
    with pytest.raises(FileNotFoundError, match=r"missing\.ant"):
        kavrel.read_antimony(str(tmp_path / "missing.ant"))


def test_importing_kavrel_leaves_libsbml_for_first_use() -> None:
    code = (
        "import sys, kavrel\n"
        "assert 'libsbml' not in sys.modules\n"
        "assert 'read_sbml' in dir(kavrel)\n"
        "kavrel.read_sbml\n"
        "assert 'libsbml' in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@st.composite
def _models(draw: st.DrawFn) -> kavrel.Model:
    """Valid models of every kind of element, with awkward values and qualified ids."""
    values = st.floats(min_value=0, max_value=1e300, allow_subnormal=True)
    sizes = st.floats(min_value=1e-300, max_value=1e300)
    model = kavrel.Model()
    compartments = [f"c{i}" for i in range(draw(st.integers(0, 2)))]
    for cid in compartments:
        model.add_compartment(cid, draw(sizes))
    species = [f"S{i}" for i in range(draw(st.integers(1, 4)))]
    boundary = set()
    for sid in species:
        compartment = draw(st.sampled_from([None, *compartments]))
        constant = draw(st.booleans())
        is_boundary = constant or draw(st.booleans())
        if is_boundary:
            boundary.add(sid)
        model.add_species(
            sid,
            draw(values),
            compartment=compartment,
            boundary=is_boundary,
            constant=constant,
            concentration=compartment is not None and draw(st.booleans()),
        )
    reactions = [f"R{i}" for i in range(1, draw(st.integers(1, 3)) + 1)]
    parameters = [f"p{i}" for i in range(draw(st.integers(0, 2)))]
    parameters += draw(
        st.lists(st.sampled_from([f"{r}.k" for r in reactions] + ["Q.x"]), unique=True)
    )
    for pid in draw(st.permutations(parameters)):
        model.add_parameter(pid, draw(st.floats(-1e300, 1e300)))
    changing = [s for s in species if s not in boundary]
    # Rules define a new output or a boundary species that is not constant.
    settable = sorted(s.id for s in model.species if s.boundary and not s.constant)
    ruled = draw(st.lists(st.sampled_from(["out", *settable]), unique=True, max_size=2))
    readable = [*species, *compartments, *parameters]
    leaves = st.one_of(st.sampled_from(readable).map(sm.Sym), st.just(sm.Time()), _numbers)
    expressions = _trees(leaves).map(sm.to_text)
    counts = st.dictionaries(st.sampled_from(changing or species), st.integers(1, 3), max_size=2)
    for rid in reactions:
        model.add_reaction(
            Reaction.from_stoichiometry(draw(counts), draw(counts), draw(expressions), rid)
        )
    # A rule reads no rule variable, so that rules form no cycle.
    plain = [name for name in readable if name not in ruled]
    names: list[sm.Expr] = [sm.Sym(name) for name in plain]
    rule_leaves = st.one_of(st.sampled_from([*names, sm.Time()]), _numbers)
    for variable in ruled:
        model.add_rule(variable, draw(_trees(rule_leaves).map(sm.to_text)))
    targets = [t for t in [*changing, *parameters] if t not in ruled]
    for _ in range(draw(st.integers(0, 2))):
        assignments = (
            draw(st.dictionaries(st.sampled_from(targets), expressions, max_size=2))
            if targets
            else {}
        )
        model.add_event(
            draw(expressions),
            assignments,
            initial_value=draw(st.booleans()),
            persistent=draw(st.booleans()),
            use_values_from_trigger_time=draw(st.booleans()),
        )
    model.validate()
    return model


@settings(max_examples=60, deadline=None)
@given(_models())
def test_any_model_round_trips_through_sbml_that_libsbml_accepts(model: kavrel.Model) -> None:
    text = model.to_sbml()
    assert _libsbml_problems(text) == []
    assert kavrel.read_sbml(text) == model
