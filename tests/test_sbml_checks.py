"""kavrel's own checks of an SBML document's mathematics: operators given arguments they cannot
take and numbers in units that do not exist are refused, wherever the mathematics stands and
however large the model (large models are not checked by libsbml's own pass)."""

from __future__ import annotations

from collections.abc import Callable

import pytest

import kavrel

MATHML = 'xmlns="http://www.w3.org/1998/Math/MathML"'
SBML = 'xmlns:sbml="http://www.sbml.org/sbml/level3/version2/core"'
DELAY = (
    '<csymbol encoding="text" definitionURL="http://www.sbml.org/sbml/symbols/delay">d</csymbol>'
)


def mml(content: str) -> str:
    return f"<math {MATHML}>{content}</math>"


def reactions(count: int, last_law: str) -> str:
    """``count`` reactions A -> B, each with a local rate constant; the last one's law is
    ``last_law`` (MathML), the others ``c * A``."""
    good = "<apply><times/><ci>c</ci><ci>A</ci></apply>"
    parts = []
    for index in range(count):
        law = last_law if index == count - 1 else good
        parts.append(
            f'<reaction id="r{index}" reversible="false">'
            '<listOfReactants><speciesReference species="A" stoichiometry="1" constant="true"/>'
            "</listOfReactants><listOfProducts>"
            '<speciesReference species="B" stoichiometry="1" constant="true"/></listOfProducts>'
            f"<kineticLaw>{mml(law)}<listOfLocalParameters>"
            f'<localParameter id="c" value="{0.001 * (index + 1)}"/>'
            "</listOfLocalParameters></kineticLaw></reaction>"
        )
    return f"<listOfReactions>{''.join(parts)}</listOfReactions>"


def document(body: str, *, count: int = 1, law: str = "") -> str:
    """A model of species A and B, parameter k, ``body`` (functions, rules, events) and
    ``count`` reactions whose last one has the kinetic law ``law``."""
    law = law or "<apply><times/><ci>k</ci><ci>A</ci></apply>"
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2">
<model id="m">
<listOfUnitDefinitions><unitDefinition id="per_second"><listOfUnits>
<unit kind="second" exponent="-1" scale="0" multiplier="1"/></listOfUnits></unitDefinition>
</listOfUnitDefinitions>
{body}
<listOfCompartments><compartment id="cell" size="1" constant="true"/></listOfCompartments>
<listOfSpecies>
<species id="A" compartment="cell" initialAmount="100" hasOnlySubstanceUnits="true"
 boundaryCondition="false" constant="false"/>
<species id="B" compartment="cell" initialAmount="0" hasOnlySubstanceUnits="true"
 boundaryCondition="false" constant="false"/>
</listOfSpecies>
<listOfParameters><parameter id="k" value="1" constant="false"/></listOfParameters>
{reactions(count, law)}
</model></sbml>"""


# (an operator's MathML given the wrong arguments, its name in the message)
WRONG_ARGUMENTS = [
    ("<apply><divide/><ci>A</ci></apply>", "divide"),
    ("<apply><minus/><ci>A</ci><cn>1</cn><cn>2</cn></apply>", "minus"),
    ("<apply><power/><ci>A</ci></apply>", "power"),
    ("<apply><exp/><ci>A</ci><ci>k</ci></apply>", "exp"),
    ("<apply><root/><degree><cn>2</cn></degree><ci>A</ci><ci>k</ci></apply>", "root"),
    ("<apply><abs/></apply>", "abs"),
    (f"<apply>{DELAY}<ci>A</ci></apply>", "delay"),
]


@pytest.mark.parametrize(("law", "operator"), WRONG_ARGUMENTS)
@pytest.mark.parametrize("count", [1, 2001], ids=["small", "large"])
def test_an_operator_given_arguments_it_cannot_take_is_refused(
    law: str, operator: str, count: int
) -> None:
    # Both sizes: the large one is not checked by libsbml's own pass.
    reaction = f"r{count - 1}"
    where = f"in the kinetic law of reaction '{reaction}', the operator '{operator}' cannot take"
    with pytest.raises(kavrel.ModelError, match=rf"the SBML text, line \d+: {where}"):
        kavrel.read_sbml(document("", count=count, law=law))


LOGICAL = "<apply><not/><apply><lt/><ci>A</ci><cn>1</cn></apply><true/></apply>"
ODD_ROOT = "<apply><root/><degree><cn>3</cn></degree><ci>x</ci><cn>1</cn></apply>"


@pytest.mark.parametrize(
    ("body", "where"),
    [
        (
            '<listOfFunctionDefinitions><functionDefinition id="f"><math '
            f"{MATHML}><lambda><bvar><ci>x</ci></bvar>{ODD_ROOT}</lambda></math>"
            "</functionDefinition></listOfFunctionDefinitions>",
            "function 'f', the operator 'root'",
        ),
        (
            "<listOfRules>"
            f'<assignmentRule variable="k">{mml("<apply><divide/><cn>1</cn></apply>")}'
            "</assignmentRule></listOfRules>",
            "the assignment rule for 'k', the operator 'divide'",
        ),
        (
            '<listOfEvents><event id="e" useValuesFromTriggerTime="true">'
            f'<trigger initialValue="false" persistent="true">{mml(LOGICAL)}</trigger>'
            '<listOfEventAssignments><eventAssignment variable="k">'
            f"{mml('<cn>2</cn>')}</eventAssignment></listOfEventAssignments></event>"
            "</listOfEvents>",
            "the trigger of event 'e', the operator 'not'",
        ),
        (
            '<listOfEvents><event id="e" useValuesFromTriggerTime="true">'
            f'<trigger initialValue="false" persistent="true">{mml("<true/>")}</trigger>'
            f"<delay>{mml('<apply><power/><cn>2</cn></apply>')}</delay>"
            '<listOfEventAssignments><eventAssignment variable="k">'
            f"{mml('<cn>2</cn>')}</eventAssignment></listOfEventAssignments></event>"
            "</listOfEvents>",
            "the delay of event 'e', the operator 'power'",
        ),
        (
            '<listOfEvents><event id="e" useValuesFromTriggerTime="true">'
            f'<trigger initialValue="false" persistent="true">{mml("<true/>")}</trigger>'
            f"<priority>{mml('<apply><ln/></apply>')}</priority>"
            '<listOfEventAssignments><eventAssignment variable="k">'
            f"{mml('<cn>2</cn>')}</eventAssignment></listOfEventAssignments></event>"
            "</listOfEvents>",
            "the priority of event 'e', the operator 'ln'",
        ),
    ],
    ids=["function", "rule", "trigger", "delay", "priority"],
)
def test_wrong_arguments_are_refused_wherever_the_mathematics_stands(body: str, where: str) -> None:
    with pytest.raises(kavrel.ModelError, match=rf"line \d+: in {where} cannot take"):
        kavrel.read_sbml(document(body))


@pytest.mark.parametrize("count", [1, 2001], ids=["small", "large"])
def test_a_number_in_units_that_do_not_exist_is_refused(count: int) -> None:
    law = f'<apply><times/><cn {SBML} sbml:units="per_minute">1</cn><ci>A</ci></apply>'
    with pytest.raises(kavrel.ModelError, match="'per_minute' name no unit of the model or of"):
        kavrel.read_sbml(document("", count=count, law=law))


@pytest.mark.parametrize("unit", ["per_second", "second", "dimensionless"])
def test_a_number_in_a_defined_or_base_unit_is_read(unit: str) -> None:
    law = f'<apply><times/><cn {SBML} sbml:units="{unit}">3</cn><ci>A</ci></apply>'
    model = kavrel.read_sbml(document("", law=law))
    assert model.reactions[0].rate_law.replace(" ", "") == "3*A"


def test_a_large_model_with_local_parameters_reads_each_law_with_its_own() -> None:
    model = kavrel.read_sbml(document("", count=2001))
    assert len(model.reactions) == 2001
    values = {parameter.id: parameter.value for parameter in model.parameters}
    assert [values["r0.c"], values["r1999.c"]] == [pytest.approx(0.001), pytest.approx(2.0)]
    assert model.reactions[1999].rate_law == "r1999.c * A"
    assert model.reactions[-1].rate_law == "k * A"


B = (
    '<species id="B2" compartment="cell" initialAmount="0" hasOnlySubstanceUnits="true"'
    ' boundaryCondition="false" constant="false"/>'
)


@pytest.mark.parametrize("count", [1, 2001], ids=["small", "large"])
@pytest.mark.parametrize("role", ["reactant", "modifier"])
def test_a_local_parameter_with_the_id_of_a_species_of_its_reaction_is_refused(
    count: int, role: str
) -> None:
    text = document("", count=count)
    last = f'<reaction id="r{count - 1}" reversible="false">'
    if role == "modifier":
        text = text.replace("</listOfSpecies>", f"{B}</listOfSpecies>")
        modifier = '<listOfModifiers><modifierSpeciesReference species="B2"/></listOfModifiers>'
        head, tail = text.split(last)
        text = head + last + tail.replace("<kineticLaw>", modifier + "<kineticLaw>", 1)
    shadowed = "A" if role == "reactant" else "B2"
    head, tail = text.split(last)
    text = (
        head + last + tail.replace('<localParameter id="c"', f'<localParameter id="{shadowed}"', 1)
    )
    match = f"the local parameter '{shadowed}' of reaction 'r{count - 1}' has the id of a species"
    with pytest.raises(kavrel.ModelError, match=match):
        kavrel.read_sbml(text)


MODIFIER_Z = '<listOfModifiers><modifierSpeciesReference species="Z"/></listOfModifiers>'
UNKNOWN_RULE = f'<listOfRules><assignmentRule variable="zz">{mml("<cn>1</cn>")}</assignmentRule>'


@pytest.mark.parametrize(
    ("edit", "fault"),
    [
        (lambda t: t.replace("<kineticLaw>", MODIFIER_Z + "<kineticLaw>", 1), "'species'"),
        (
            lambda t: t.replace(
                "<listOfCompartments>", UNKNOWN_RULE + "</listOfRules><listOfCompartments>"
            ),
            "'variable'",
        ),
    ],
    ids=["unknown-modifier", "rule-of-nothing"],
)
def test_a_large_model_still_has_libsbml_general_checks(
    edit: Callable[[str], str], fault: str
) -> None:
    # libsbml checks a large model with the arguments of its kinetic laws detached.
    with pytest.raises(kavrel.ModelError, match=f"not valid SBML:\\n.*{fault}"):
        kavrel.read_sbml(edit(document("", count=2001)))
