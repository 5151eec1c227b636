"""SBML core constructs that read_sbml turns into kavrel's terms: algebraic rules solved for
their variable, and the refusals of those it cannot solve."""

from __future__ import annotations

import math

import numpy as np
import pytest

import kavrel

pytest.importorskip("scipy")

MATHML = 'xmlns="http://www.w3.org/1998/Math/MathML"'


def document(parameters: str, rules: str) -> str:
    """X (2 molecules, in cell) decays at rate k * X; ``parameters`` and ``rules`` are added."""
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2">
  <model id="m">
    <listOfCompartments><compartment id="cell" size="1" constant="true"/></listOfCompartments>
    <listOfSpecies>
      <species id="X" compartment="cell" initialAmount="2" hasOnlySubstanceUnits="true"
               boundaryCondition="false" constant="false"/>
    </listOfSpecies>
    <listOfParameters>
      <parameter id="k" value="0.5" constant="true"/>
      {parameters}
    </listOfParameters>
    <listOfRules>{rules}</listOfRules>
    <listOfReactions>
      <reaction id="R" reversible="false">
        <listOfReactants>
          <speciesReference species="X" stoichiometry="1" constant="true"/>
        </listOfReactants>
        <kineticLaw><math {MATHML}><apply><times/><ci>k</ci><ci>X</ci></apply></math></kineticLaw>
      </reaction>
    </listOfReactions>
  </model>
</sbml>
"""


def algebraic(mathml: str, rule_id: str = "") -> str:
    identifier = f' metaid="{rule_id}"' if rule_id else ""
    return f"<algebraicRule{identifier}><math {MATHML}>{mathml}</math></algebraicRule>"


def free(*ids: str) -> str:
    return "".join(f'<parameter id="{p}" constant="false"/>' for p in ids)


# 2 p - X = 0: p is X / 2
HALF = "<apply><minus/><apply><times/><cn>2</cn><ci>p</ci></apply><ci>X</ci></apply>"
# q - p = 0 (two free ids alone), then p - 3 * X = 0 determines p, and q after it
CHAIN = [
    "<apply><minus/><ci>q</ci><ci>p</ci></apply>",
    "<apply><minus/><ci>p</ci><apply><times/><cn>3</cn><ci>X</ci></apply></apply>",
]


@pytest.mark.parametrize(
    ("parameters", "rules", "expected"),
    [
        (free("p"), algebraic(HALF), {"p": 0.5}),
        # a parameter with a value, which the rule overrides
        ('<parameter id="p" value="7" constant="false"/>', algebraic(HALF), {"p": 0.5}),
        # -(p / 4) + X / 8 = 0: under a negation and a quotient, p is X / 2
        (
            free("p"),
            algebraic(
                "<apply><plus/><apply><minus/><apply><divide/><ci>p</ci><cn>4</cn></apply>"
                "</apply><apply><divide/><ci>X</ci><cn>8</cn></apply></apply>"
            ),
            {"p": 0.5},
        ),
        (free("p", "q"), "".join(algebraic(m) for m in CHAIN), {"p": 3.0, "q": 3.0}),
    ],
)
def test_an_algebraic_rule_linear_in_its_variable_becomes_its_assignment(
    parameters: str, rules: str, expected: dict[str, float]
) -> None:
    model = kavrel.read_sbml(document(parameters, rules), units="as-written")
    times = np.linspace(0.0, 4.0, 9)
    solution = kavrel.solve_ode(model, times, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(solution["X"], 2.0 * np.exp(-0.5 * times), rtol=1e-7)
    for name, scale in expected.items():
        np.testing.assert_allclose(solution[name], scale * solution["X"], rtol=1e-9)


def test_an_algebraic_rule_through_a_function_is_solved_with_its_arguments_in_place() -> None:
    # f(p, X) = X - 2 p, called as f(X, p): the rule is p - 2 X = 0, so p is 2 X.
    function = (
        '<listOfFunctionDefinitions><functionDefinition id="f">'
        f"<math {MATHML}><lambda><bvar><ci>p</ci></bvar><bvar><ci>X</ci></bvar>"
        "<apply><minus/><ci>X</ci><apply><times/><cn>2</cn><ci>p</ci></apply></apply>"
        "</lambda></math></functionDefinition></listOfFunctionDefinitions>"
    )
    text = document(free("p"), algebraic("<apply><ci>f</ci><ci>X</ci><ci>p</ci></apply>"))
    text = text.replace("<listOfCompartments>", function + "<listOfCompartments>", 1)
    model = kavrel.read_sbml(text, units="as-written")
    solution = kavrel.solve_ode(model, [0.0, 1.0, 2.0], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(solution["p"], 2.0 * solution["X"], rtol=1e-12)


@pytest.mark.parametrize(
    ("parameters", "rules", "message"),
    [
        (
            free("p"),
            algebraic("<apply><minus/><apply><times/><ci>p</ci><ci>p</ci></apply><ci>X</ci></apply>",
                      "r1"),
            r"algebraic rule 'r1' is not linear in 'p', the variable it determines",
        ),
        (
            free("p", "q"),
            algebraic("<apply><minus/><ci>p</ci><ci>q</ci></apply>", "r1"),
            r"algebraic rule 'r1' reads 'p', 'q', which nothing else determines: kavrel supports "
            "algebraic rules that determine one variable",
        ),
    ],
)  # fmt: skip
def test_an_algebraic_rule_that_cannot_be_solved_is_refused_by_name(
    parameters: str, rules: str, message: str
) -> None:
    with pytest.raises(kavrel.UnsupportedModelError, match=message):
        kavrel.read_sbml(document(parameters, rules), units="as-written")


def converted(x_factor: str, model_factor: str, constant: str = "true") -> str:
    """X (100) -> Y (0) at rate k = 1; X has the conversion factor ``x_factor`` (if any), the
    model ``model_factor``, which Y takes."""
    own = ' conversionFactor="fx"' if x_factor else ""
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2">
  <model id="m" conversionFactor="fm">
    <listOfCompartments><compartment id="cell" size="1" constant="true"/></listOfCompartments>
    <listOfSpecies>
      <species id="X" compartment="cell" initialAmount="100" hasOnlySubstanceUnits="true"
               boundaryCondition="false" constant="false"{own}/>
      <species id="Y" compartment="cell" initialAmount="0" hasOnlySubstanceUnits="true"
               boundaryCondition="false" constant="false"/>
    </listOfSpecies>
    <listOfParameters>
      <parameter id="k" value="1" constant="true"/>
      <parameter id="fx" value="{x_factor or 1}" constant="true"/>
      <parameter id="fm" value="{model_factor}" constant="{constant}"/>
    </listOfParameters>
    <listOfReactions>
      <reaction id="R" reversible="false">
        <listOfReactants>
          <speciesReference species="X" stoichiometry="1" constant="true"/>
        </listOfReactants>
        <listOfProducts>
          <speciesReference species="Y" stoichiometry="1" constant="true"/>
        </listOfProducts>
        <kineticLaw><math {MATHML}><ci>k</ci></math></kineticLaw>
      </reaction>
    </listOfReactions>
  </model>
</sbml>
"""


@pytest.mark.parametrize(
    ("x_factor", "change"), [("", {"X": -3, "Y": 3}), ("2", {"X": -2, "Y": 3})]
)
def test_conversion_factors_scale_each_species_change(
    x_factor: str, change: dict[str, int]
) -> None:
    model = kavrel.read_sbml(converted(x_factor, "3"), units="as-written")
    (reaction,) = model.reactions
    assert reaction.net_change == change
    times = np.linspace(0.0, 4.0, 5)
    solution = kavrel.solve_ode(model, times, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(solution["X"], 100.0 + change["X"] * times, rtol=1e-9)
    np.testing.assert_allclose(solution["Y"], change["Y"] * times, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize(
    ("factor", "constant", "message"),
    [
        # a conversion factor that changes is not valid SBML: libsbml's checks refuse it
        ("3", "false", r"must have a value of 'true' for its attribute 'constant'"),
        ("1.5", "true", r"reaction 'R': the stoichiometry 1.5 of 'X' \(its stoichiometry times "
         r"the conversion factor 'fm'\) is not a whole number"),
    ],
)  # fmt: skip
def test_conversion_factors_that_kavrel_cannot_run_are_refused_by_name(
    factor: str, constant: str, message: str
) -> None:
    with pytest.raises(kavrel.ModelError, match=message):
        kavrel.read_sbml(converted("", factor, constant), units="as-written")


def ruled(mathml: str) -> str:
    """The decay model with an output p whose assignment rule is ``mathml``."""
    return document(
        '<parameter id="p" constant="false"/>',
        f'<assignmentRule variable="p"><math {MATHML}>{mathml}</math></assignmentRule>',
    )


def applied(function: str, *arguments: float) -> str:
    return f"<apply><{function}/>" + "".join(f"<cn>{a!r}</cn>" for a in arguments) + "</apply>"


@pytest.mark.parametrize(
    ("mathml", "value"),
    [
        (applied("arcsin", 0.5), math.asin(0.5)),
        (applied("arccos", 0.5), math.acos(0.5)),
        (applied("arctan", 2.0), math.atan(2.0)),
        (applied("sinh", 0.7) , math.sinh(0.7)),
        (applied("cosh", 0.7), math.cosh(0.7)),
        (applied("tanh", 0.7), math.tanh(0.7)),
        (applied("arcsinh", 1.5), math.asinh(1.5)),
        (applied("arccosh", 1.5), math.acosh(1.5)),
        (applied("arctanh", 0.5), math.atanh(0.5)),
        (applied("sec", 0.3), 1.0 / math.cos(0.3)),
        (applied("csc", 0.3), 1.0 / math.sin(0.3)),
        (applied("cot", 0.3), 1.0 / math.tan(0.3)),
        (applied("sech", 0.3), 1.0 / math.cosh(0.3)),
        (applied("csch", 0.3), 1.0 / math.sinh(0.3)),
        (applied("coth", 0.3), 1.0 / math.tanh(0.3)),
        (applied("arcsec", 2.0), math.acos(0.5)),
        (applied("arccsc", 2.0), math.asin(0.5)),
        (applied("arccot", 2.0), math.atan(0.5)),
        (applied("arcsech", 0.5), math.acosh(2.0)),
        (applied("arccsch", 2.0), math.asinh(0.5)),
        (applied("arccoth", 2.0), math.atanh(0.5)),
        (applied("factorial", 5.0), 120.0),
        # quotient and rem round the ratio towards zero
        (applied("quotient", 7.0, 2.0), 3.0),
        (applied("quotient", -7.0, 2.0), -3.0),
        (applied("rem", 7.0, 2.0), 1.0),
        (applied("rem", -7.0, 2.0), -1.0),
    ],
)  # fmt: skip
def test_mathml_functions_read_as_their_values(mathml: str, value: float) -> None:
    model = kavrel.read_sbml(ruled(mathml), units="as-written")
    solution = kavrel.solve_ode(model, [0.0, 1.0])
    assert solution["p"][0] == pytest.approx(value, rel=1e-15)


COMP = 'xmlns:comp="http://www.sbml.org/sbml/level3/version1/comp/version1"'


def composed(definitions: str) -> str:
    """A model of one submodel A of the model ``decay`` (X decays at rate k * X)."""
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version1/core" {COMP} level="3" version="1"
      comp:required="true">
  <model id="top">
    <comp:listOfSubmodels>
      <comp:submodel comp:id="A" comp:modelRef="decay"/>
    </comp:listOfSubmodels>
  </model>
  {definitions}
</sbml>
"""


DECAY_DEFINITION = f"""<comp:listOfModelDefinitions>
    <comp:modelDefinition id="decay">
      <listOfCompartments><compartment id="cell" size="1" constant="true"/></listOfCompartments>
      <listOfSpecies>
        <species id="X" compartment="cell" initialAmount="2" hasOnlySubstanceUnits="true"
                 boundaryCondition="false" constant="false"/>
      </listOfSpecies>
      <listOfParameters><parameter id="k" value="0.5" constant="true"/></listOfParameters>
      <listOfReactions>
        <reaction id="R" reversible="false" fast="false">
          <listOfReactants>
            <speciesReference species="X" stoichiometry="1" constant="true"/>
          </listOfReactants>
          <kineticLaw><math {MATHML}><apply><times/><ci>k</ci><ci>X</ci></apply></math>
          </kineticLaw>
        </reaction>
      </listOfReactions>
    </comp:modelDefinition>
  </comp:listOfModelDefinitions>"""


def test_a_comp_model_is_read_flattened() -> None:
    model = kavrel.read_sbml(composed(DECAY_DEFINITION), units="as-written")
    assert model.species_ids == ["A__X"]
    times = np.linspace(0.0, 2.0, 5)
    solution = kavrel.solve_ode(model, times, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(solution["A__X"], 2.0 * np.exp(-0.5 * times), rtol=1e-7)


def test_a_comp_model_of_another_file_is_refused() -> None:
    external = """<comp:listOfExternalModelDefinitions>
    <comp:externalModelDefinition comp:id="decay" comp:source="elsewhere.xml"/>
  </comp:listOfExternalModelDefinitions>"""
    with pytest.raises(
        kavrel.UnsupportedModelError,
        match=r"the comp external model definition 'decay' \(of 'elsewhere.xml'\) reads another "
        "file",
    ):
        kavrel.read_sbml(composed(external))


# A signal P that no reaction changes starts at a concentration of 0.25 (in cell of size 2:
# 0.5 of an amount) and an event at t = 1 sets it to 1.35; X (10.4 computed, a count) decays
# at k * X * P. Only X is made whole.
UNCOUNTED = f"""<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2">
  <model id="m">
    <listOfCompartments><compartment id="cell" size="2" constant="true"/></listOfCompartments>
    <listOfSpecies>
      <species id="X" compartment="cell" initialConcentration="5.2" hasOnlySubstanceUnits="true"
               boundaryCondition="false" constant="false"/>
      <species id="P" compartment="cell" initialConcentration="0.25"
               hasOnlySubstanceUnits="false" boundaryCondition="false" constant="false"/>
    </listOfSpecies>
    <listOfParameters><parameter id="k" value="0.1" constant="true"/></listOfParameters>
    <listOfReactions>
      <reaction id="R" reversible="false">
        <listOfReactants>
          <speciesReference species="X" stoichiometry="1" constant="true"/>
        </listOfReactants>
        <listOfModifiers><modifierSpeciesReference species="P"/></listOfModifiers>
        <kineticLaw><math {MATHML}><apply><times/><ci>k</ci><ci>X</ci><ci>P</ci></apply></math>
        </kineticLaw>
      </reaction>
    </listOfReactions>
    <listOfEvents>
      <event id="raise" useValuesFromTriggerTime="true">
        <trigger initialValue="false" persistent="true">
          <math {MATHML}><apply><geq/><csymbol encoding="text"
            definitionURL="http://www.sbml.org/sbml/symbols/time">t</csymbol><cn>1</cn></apply>
          </math>
        </trigger>
        <listOfEventAssignments>
          <eventAssignment variable="P"><math {MATHML}><cn>1.35</cn></math></eventAssignment>
        </listOfEventAssignments>
      </event>
    </listOfEvents>
  </model>
</sbml>
"""


@pytest.mark.parametrize(("method", "step"), [("ssa", None), ("auto", None), ("auto", 0.05)])
def test_a_species_that_no_reaction_changes_holds_any_value(
    method: str, step: float | None
) -> None:
    with pytest.warns(kavrel.SBMLWarning, match=r"species 'X' \(10.4 -> 10\)") as caught:
        model = kavrel.read_sbml(UNCOUNTED)
    assert not any("'P'" in str(w.message) for w in caught)  # nothing was rounded
    assert [s.amount for s in model.species] == [10.0, 0.5]
    assert model.initial_amounts() == [10.0, 0.5]
    ensemble = kavrel.simulate(
        model, [0.0, 0.5, 2.0, 3.0], trajectories=50, method=method, step=step, seed=3
    )
    # P is read as a concentration: the event's 1.35 is per size, 2.7 of an amount.
    np.testing.assert_array_equal(ensemble["P"].mean, [0.5, 0.5, 2.7, 2.7])
    np.testing.assert_array_equal(ensemble["P"].std, [0.0] * 4)
    assert ensemble["X"].mean[-1] < 10.0  # X decays, in whole molecules
    assert ensemble["X"].max[-1].is_integer()


def test_a_model_keeps_fractions_where_no_firing_changes_them() -> None:
    model = kavrel.Model(
        species={"X": 4.5, "B": 0.3},
        parameters={"k": 1.0},
        reactions=[("X -> ", "k * X * B")],
    )
    with pytest.warns(kavrel.ModelWarning, match=r"species 'X' \(4.5 -> 5\)") as caught:
        assert model.initial_amounts() == [5.0, 0.3]
    assert "'B'" not in str(caught[0].message)


def with_reactants(reactants: str, rules: str = "", parameters: str = "") -> str:
    """``document``'s model with R's reactants replaced by ``reactants`` (XML) and Y (0) added."""
    return (
        document(parameters, rules)
        .replace('<speciesReference species="X" stoichiometry="1" constant="true"/>', reactants)
        .replace(
            "</listOfSpecies>",
            '<species id="Y" compartment="cell" initialAmount="0" hasOnlySubstanceUnits="true" '
            'boundaryCondition="false" constant="false"/></listOfSpecies>',
        )
    )


X_ONCE = '<speciesReference species="X" stoichiometry="1" constant="true"/>'


def test_a_negative_stoichiometry_is_the_opposite_change() -> None:
    """Y taken -2 times by R is made twice: R reads as X -> 2 Y, with a note."""
    text = with_reactants(
        X_ONCE + '<speciesReference species="Y" stoichiometry="-2" constant="true"/>'
    )
    with pytest.warns(kavrel.SBMLWarning, match=r"stoichiometries of 'Y' in 'R' are negative"):
        model = kavrel.read_sbml(text)
    (reaction,) = model.reactions
    assert (reaction.reactants, reaction.products) == ({"X": 1}, {"Y": 2})
    solution = kavrel.solve_ode(model, [0.0, 1.0, 3.0])
    np.testing.assert_allclose(solution["Y"], 2 * (2 - solution["X"]), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize(
    ("rule", "outcome"),
    [
        ("<apply><times/><cn>3</cn><ci>k2</ci></apply>", 3),  # constants: 3 once and for all
        ("<ci>p</ci>", r"reaction 'R': the stoichiometry of 'Y' \(species reference 'sr'\) is "),
        (
            '<csymbol encoding="text" definitionURL="http://www.sbml.org/sbml/symbols/time">t'
            "</csymbol>",
            r"species reference 'sr'\) is changed by an assignment rule",
        ),
    ],
    ids=["constants", "a-parameter-that-changes", "the-time"],
)
def test_a_stoichiometry_that_a_rule_gives(rule: str, outcome: int | str) -> None:
    text = with_reactants(
        X_ONCE + '<speciesReference id="sr" species="Y" constant="false"/>',
        rules=f'<assignmentRule variable="sr"><math {MATHML}>{rule}</math></assignmentRule>',
        parameters='<parameter id="k2" value="1" constant="true"/>'
        '<parameter id="p" value="1" constant="false"/>',
    )
    if isinstance(outcome, str):
        with pytest.raises(kavrel.UnsupportedModelError, match=outcome + ".*variable stoich"):
            kavrel.read_sbml(text)
        return
    model = kavrel.read_sbml(text)
    assert model.reactions[0].reactants == {"X": 1, "Y": outcome}


@pytest.mark.parametrize("word", ["time", "exp"])
def test_a_parameter_named_like_a_word_of_the_language_is_renamed(word: str) -> None:
    """X decays at k * time_ (the parameter 'time' read by <ci>, not the csymbol), and an
    event doubles the parameter at t = 1; the note names the new id."""
    text = (
        document(
            f'<parameter id="{word}" value="0.25" constant="false"/>'
            f'<parameter id="{word}_" value="7" constant="true"/>',  # the first fresh id is taken
            "",
        )
        .replace(
            "<apply><times/><ci>k</ci><ci>X</ci></apply>",
            f"<apply><times/><ci>k</ci><ci>X</ci><ci>{word}</ci></apply>",
        )
        .replace(
            "</listOfReactions>",
            f"""</listOfReactions><listOfEvents><event id="double" useValuesFromTriggerTime="true">
        <trigger initialValue="false" persistent="true"><math {MATHML}><apply><geq/>
          <csymbol encoding="text" definitionURL="http://www.sbml.org/sbml/symbols/time">t
          </csymbol><cn>1</cn></apply></math></trigger>
        <listOfEventAssignments><eventAssignment variable="{word}"><math {MATHML}>
          <apply><times/><cn>2</cn><ci>{word}</ci></apply></math></eventAssignment>
        </listOfEventAssignments></event></listOfEvents>""",
        )
    )
    with pytest.warns(kavrel.SBMLWarning, match=rf"renamed: '{word}' as '{word}__2'"):
        model = kavrel.read_sbml(text)
    assert model.parameter_ids == ["k", f"{word}__2", f"{word}_"]
    assert model.reactions[0].rate_law == f"k * X * {word}__2"
    assert model.events[0].assignments == {f"{word}__2": f"2 * {word}__2"}
    solution = kavrel.solve_ode(model, [0.0, 0.5])
    assert solution["X"][-1] == pytest.approx(2 * math.exp(-0.5 * 0.25 * 0.5), rel=1e-6)
