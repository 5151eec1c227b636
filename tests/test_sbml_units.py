"""SBML written in moles and molar, read in molecules: amounts, rate laws, rules and events."""

from __future__ import annotations

import math
import pickle
import random
import re
import warnings
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

import kavrel
import kavrel.models
from kavrel import _expression as ex
from kavrel._cli import format_info

FIXTURES = Path(__file__).parent / "sbml"
AVOGADRO = 6.02214076e23
VOLUME = 1e-15  # litres, units_moles.xml's cell
PER_MOLAR = AVOGADRO * VOLUME  # molecules in the cell at 1 M


def units_moles_by_hand() -> kavrel.Model:
    """units_moles.xml written by hand in molecules: every constant converted on paper."""
    return kavrel.Model(
        species={"A": 602, "B": 1204, "C": 0, "D": 301, "S": 301, "P": 0},
        parameters={
            "c_bind": 1e6 / PER_MOLAR,  # second order: kf / (N_A V)
            "kd": 0.5,
            "c_make": 1e-8 * PER_MOLAR,  # zero order: k0 N_A V
            "kb": 2.0,
            "ku": 3.0,
            "vmax": 1e-7 * PER_MOLAR,
            "km": 2e-7 * PER_MOLAR,
        },
        reactions=[
            ("A + B -> C", "c_bind * A * B"),
            ("C ->", "kd * C"),
            ("-> A", "c_make"),
            ("B -> D", "kb * B"),
            ("D -> B", "ku * D"),
            ("S -> P", "vmax * S / (km + S)"),
        ],
        rules={"total": f"(A + C) / {PER_MOLAR!r}"},
        events=[("C >= 1", {"A": f"1e-6 * {PER_MOLAR!r}", "D": "2 * D"})],
    )


def values(model: kavrel.Model, counts: dict[str, float]) -> dict[str, float]:
    """What each id reads in ``model``'s expressions when its species hold ``counts``."""
    sizes = {c.id: c.size for c in model.compartments}
    result = {p.id: p.value for p in model.parameters} | sizes
    for s in model.species:
        size = sizes[s.compartment] if s.concentration and s.compartment is not None else 1.0
        result[s.id] = counts[s.id] / size
    return result


def value(text: str, names: dict[str, float]) -> float:
    return ex.evaluate(ex.parse(text), names)


def noted[T](read: Callable[[], T]) -> tuple[T, list[str]]:
    """What ``read`` returns, and the messages of the SBMLWarnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = read()
    return result, [str(w.message) for w in caught if issubclass(w.category, kavrel.SBMLWarning)]


def test_a_model_in_moles_and_molar_is_the_model_in_molecules() -> None:
    read, texts = noted(lambda: kavrel.read_sbml(FIXTURES / "units_moles.xml"))
    assert len(texts) == 3, texts  # the conversion, the rounding, the split
    assert re.search(r"species 'A', 'B', 'C', 'D', 'S', 'P' are in 'mole'", texts[0])
    assert re.search(r"'A' \(602.214 -> 602\), 'B' \(1204.43 -> 1204\)", texts[1])
    hand = units_moles_by_hand()
    assert [s.amount for s in read.species] == [s.amount for s in hand.species]
    assert [(r.reactants, r.products) for r in read.reactions] == [
        (r.reactants, r.products) for r in hand.reactions
    ]
    (event,) = read.events
    (hand_event,) = hand.events
    draw = random.Random(7)
    for _ in range(50):
        counts = {sid: float(draw.randrange(0, 5000)) for sid in hand.species_ids}
        counts["C"] = float(draw.randrange(0, 2))  # either side of the event's threshold
        mine, theirs = values(read, counts), values(hand, counts)
        for ours, reference in zip(read.reactions, hand.reactions, strict=True):
            assert value(ours.rate_law, mine) == pytest.approx(
                value(reference.rate_law, theirs), rel=1e-12, abs=1e-300
            ), ours.id
        assert value(read.rules[0].expression, mine) == pytest.approx(
            value(hand.rules[0].expression, theirs), rel=1e-12, abs=1e-300
        )
        assert value(event.trigger, mine) == value(hand_event.trigger, theirs)
        # A is read as a concentration: the value an event gives it is per litre.
        assert value(event.assignments["A"], mine) * VOLUME == pytest.approx(
            value(hand_event.assignments["A"], theirs), rel=1e-12
        )
        assert value(event.assignments["D"], mine) == value(hand_event.assignments["D"], theirs)


def test_as_written_keeps_every_value_and_rate_law() -> None:
    model, texts = noted(lambda: kavrel.read_sbml(FIXTURES / "units_moles.xml", units="as-written"))
    assert any("start at 0: read the file with units='convert'" in text for text in texts)
    # Amounts from concentrations are rounded (1e-21 moles are nothing); D's, given as an
    # amount, is kept for the simulation to round.
    assert [s.amount for s in model.species] == [0.0, 0.0, 0.0, 5e-22, 0.0, 0.0]
    assert model.reactions[0].rate_law == "kf * A * B * cell"
    with pytest.raises(
        ValueError, match=r"units must be 'auto', 'convert' or 'as-written', not 'moles'"
    ):
        kavrel.read_sbml(FIXTURES / "units_moles.xml", units="moles")


def document(
    model_units: str = "", definitions: str = "", species_units: str = "", *, level: int = 3
) -> str:
    """One substance-only species X of 2 and a reaction -> X at rate k; the units are
    attributes of the model and of X, and the unit definitions."""
    if level == 2:
        head = 'xmlns="http://www.sbml.org/sbml/level2/version4" level="2" version="4"'
        flags = ""
    else:
        head = 'xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2"'
        flags = ' boundaryCondition="false" constant="false"'
    reference_flags = ' constant="true"' if level == 3 else ""
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<sbml {head}>
  <model id="m" {model_units}>
    {f"<listOfUnitDefinitions>{definitions}</listOfUnitDefinitions>" if definitions else ""}
    <listOfCompartments><compartment id="cell" size="1" constant="true"/></listOfCompartments>
    <listOfSpecies>
      <species id="X" compartment="cell" initialAmount="2" hasOnlySubstanceUnits="true"
               {species_units}{flags}/>
    </listOfSpecies>
    <listOfParameters><parameter id="k" value="3" constant="true"/></listOfParameters>
    <listOfReactions>
      <reaction id="R" reversible="false">
        <listOfProducts>
          <speciesReference species="X" stoichiometry="1"{reference_flags}/>
        </listOfProducts>
        <kineticLaw>
          <math xmlns="http://www.w3.org/1998/Math/MathML"><ci> k </ci></math>
        </kineticLaw>
      </reaction>
    </listOfReactions>
  </model>
</sbml>"""


def unit(id_: str, kind: str, *, scale: int = 0, multiplier: float = 1.0) -> str:
    return (
        f'<unitDefinition id="{id_}"><listOfUnits><unit kind="{kind}" exponent="1" '
        f'scale="{scale}" multiplier="{multiplier}"/></listOfUnits></unitDefinition>'
    )


MMOL_PER_LITRE_TIMES_LITRE = (  # mmol written as (mmol / l) * l, as Antimony writes some units
    '<unitDefinition id="mmol"><listOfUnits>'
    '<unit kind="mole" exponent="1" scale="-3" multiplier="1"/>'
    '<unit kind="litre" exponent="-1" scale="0" multiplier="1"/>'
    '<unit kind="litre" exponent="1" scale="0" multiplier="1"/>'
    "</listOfUnits></unitDefinition>"
)


MOLE = 'substanceUnits="mole"'


@pytest.mark.parametrize(
    ("model_units", "definitions", "species_units", "level", "molecules_per_unit"),
    [
        (MOLE, "", "", 3, AVOGADRO),
        ('substanceUnits="item"', "", "", 3, None),
        ("", "", "", 3, None),  # nothing declared: counts
        ("", "", MOLE, 3, AVOGADRO),  # the species' own units
        ('substanceUnits="nmol"', unit("nmol", "mole", scale=-9), "", 3, AVOGADRO * 1e-9),
        ('substanceUnits="pair"', unit("pair", "item", multiplier=2), "", 3, 2.0),
        ('substanceUnits="mmol"', MMOL_PER_LITRE_TIMES_LITRE, "", 3, AVOGADRO * 1e-3),
        ("", unit("substance", "mole", scale=-6), "", 2, AVOGADRO * 1e-6),  # redefined
        ("", "", "", 2, None),  # Level 2's built-in default is not taken as declared
        ("", "", 'substanceUnits="substance"', 2, None),  # nor when a species names it
        ("", "", MOLE, 2, AVOGADRO),
    ],
    ids=[
        "mole",
        "item",
        "undeclared",
        "species-mole",
        "nmol",
        "pairs",
        "mmol",
        "level-2-umol",
        "level-2",
        "level-2-substance",
        "level-2-mole",
    ],
)
def test_substance_units_and_their_scales(
    model_units: str,
    definitions: str,
    species_units: str,
    level: int,
    molecules_per_unit: float | None,
) -> None:
    text = document(model_units, definitions, species_units, level=level)
    model, notes = noted(lambda: kavrel.read_sbml(text, units="convert"))
    (species,) = model.species
    (reaction,) = model.reactions
    if molecules_per_unit is None:
        assert (species.amount, reaction.rate_law, notes) == (2.0, "k", [])
        return
    assert species.amount == pytest.approx(2 * molecules_per_unit, rel=1e-15)
    assert species.amount.is_integer()
    # A zero-order law in units per second fires molecules_per_unit times as often.
    assert value(reaction.rate_law, {"k": 3.0}) == pytest.approx(3 * molecules_per_unit, rel=1e-15)
    uncountable = species.amount >= 2**53
    assert len(notes) == 1 + uncountable
    assert "kavrel converts their amounts to molecules" in notes[0]
    if uncountable:  # reactions change X: no simulation counts it, and the note says so
        assert f"species 'X' ({species.amount:.3g}) start at 2^53 molecules or more" in notes[1]
        assert "kavrel.solve_ode solves its rate equations" in notes[1]


@pytest.mark.parametrize(
    "definition",
    [
        unit("u", "gram"),
        unit("u", "mole", scale=1000),  # no double holds it
        # mole^(10^9) x mole^(1 - 10^9) is a mole, but not worth 10^9 multiplications
        '<unitDefinition id="u"><listOfUnits>'
        '<unit kind="mole" exponent="1000000000" scale="0" multiplier="2"/>'
        '<unit kind="mole" exponent="-999999999" scale="0" multiplier="2"/>'
        "</listOfUnits></unitDefinition>",
    ],
    ids=["gram", "huge-scale", "huge-exponent"],
)
def test_units_that_cannot_be_converted_are_kept_as_written(definition: str) -> None:
    text = document('substanceUnits="u"', definition)
    with pytest.warns(
        kavrel.SBMLWarning, match=r"species 'X' are in 'u', which kavrel cannot convert"
    ):
        model = kavrel.read_sbml(text)
    assert model.species[0].amount == 2.0


def test_a_reaction_between_species_in_different_units_is_refused() -> None:
    text = document(MOLE, unit("pair", "item", multiplier=2))
    text = text.replace(
        "<listOfProducts>",
        '<listOfReactants><speciesReference species="Y" stoichiometry="1" constant="true"/>'
        "</listOfReactants><listOfProducts>",
    ).replace(
        "</listOfSpecies>",
        '<species id="Y" compartment="cell" initialAmount="1" hasOnlySubstanceUnits="true" '
        'substanceUnits="pair" boundaryCondition="false" constant="false"/></listOfSpecies>',
    )
    with pytest.raises(
        kavrel.UnsupportedModelError,
        match=r"reaction 'R' changes species in different substance units \('Y': pair, 'X': "
        r"mole\).*units='as-written'",
    ):
        noted(lambda: kavrel.read_sbml(text))


def test_antimony_in_molar_needs_its_units_declared() -> None:
    """The same text: without units its values are counts (and round to nothing), with
    ``unit substance = mole`` they are molar."""
    pytest.importorskip("antimony")
    text = "compartment cell = 1e-15\nspecies X in cell = 1e-6\nJ: X => ; k * X\nk = 0.1\n"
    with pytest.warns(
        kavrel.SBMLWarning,
        match=r"species 'X' \(1e-21 -> 0\).*'X' start at 0: if the model's values are in moles "
        r"or molar, declare its substance units",
    ):
        assert kavrel.read_antimony(text).species[0].amount == 0.0
    model, notes = noted(lambda: kavrel.read_antimony("unit substance = mole\n" + text))
    assert "species 'X' are in 'mole'" in notes[0]
    assert model.species[0].amount == round(1e-6 * PER_MOLAR)
    assert model.reactions[0].rate_law == "k * X"  # first order: the same constant


def test_factors_beyond_a_double_are_kept_apart() -> None:
    """A law of 14 species in moles gathers a factor of Avogadro's number to the 13th, past a
    double: each species is then divided by its own factor."""
    names = [f"S{i}" for i in range(14)]
    species = "".join(
        f'<species id="{n}" compartment="cell" initialAmount="1e-20" '
        'hasOnlySubstanceUnits="true" boundaryCondition="false" constant="false"/>'
        for n in names
    )
    reactants = "".join(
        f'<speciesReference species="{n}" stoichiometry="1" constant="true"/>' for n in names
    )
    law = "".join(f"<ci> {n} </ci>" for n in names)
    text = f"""<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2">
  <model id="m" substanceUnits="mole">
    <listOfCompartments><compartment id="cell" size="1" constant="true"/></listOfCompartments>
    <listOfSpecies>{species}</listOfSpecies>
    <listOfReactions><reaction id="R" reversible="false">
      <listOfReactants>{reactants}</listOfReactants>
      <kineticLaw><math xmlns="http://www.w3.org/1998/Math/MathML">
        <apply><times/>{law}</apply></math></kineticLaw>
    </reaction></listOfReactions>
  </model>
</sbml>"""
    model, _ = noted(lambda: kavrel.read_sbml(text))
    counts = dict.fromkeys(names, 1e3)
    expected = AVOGADRO * (1e3 / AVOGADRO) ** 14
    assert value(model.reactions[0].rate_law, counts) == pytest.approx(expected, rel=1e-12)


def test_a_sum_in_moles_keeps_the_factor_its_terms_share_outside() -> None:
    """k * (A * B - C) in moles, with A, B, C in molecules: k * (A * B / N - C) over N, which
    the law's own factor N cancels, not N * k * (A * B / N^2 - C / N)."""
    model, _ = noted(
        lambda: kavrel.read_antimony(
            "unit substance = mole\nspecies A, B, C\nsubstanceOnly species A, B, C\n"
            "J: A + B => C; k * (A * B - C)\nA = 1e-21; B = 1e-21; C = 0; k = 2\n"
        )
    )
    (law,) = (r.rate_law for r in model.reactions)
    assert law == f"k * (A * B / {AVOGADRO!r} - C)"


def test_results_are_reported_in_the_files_units_on_request() -> None:
    """units_moles.xml: A, B, C, S, P in molar in 1e-15 l, D in moles; total is a rule, read
    in the file's units already. Each output's factor is what one molecule is in the file."""
    model, _ = noted(lambda: kavrel.read_sbml(FIXTURES / "units_moles.xml"))
    assert model.substance_units == dict.fromkeys("ABCDSP", ("mole", AVOGADRO))
    factors = model.file_unit_factors()
    assert factors == pytest.approx(
        dict.fromkeys("ABCSP", 1 / PER_MOLAR) | {"D": 1 / AVOGADRO, "total": 1.0}, rel=1e-15
    )
    times = [0.0, 0.5]
    solution = kavrel.in_file_units(kavrel.solve_ode(model, times), model)
    # The rate equations start from the file's values (1e-6 M, 5e-22 mol), not from the
    # whole molecules that the stochastic runs start from (602 and 301).
    assert solution["A"][0] == pytest.approx(1e-6, rel=1e-14)
    assert solution["D"][0] == pytest.approx(5e-22, rel=1e-14)
    ensemble = kavrel.simulate(model, times, trajectories=5, seed=2, keep_trajectories=True)
    converted = kavrel.in_file_units(ensemble, model)
    scale = np.array([factors[name] for name in ensemble.species])
    for name, power in (("mean", 1), ("std", 1), ("min", 1), ("max", 1), ("var", 2)):
        np.testing.assert_allclose(getattr(converted, name), getattr(ensemble, name) * scale**power)
    assert ensemble.trajectories is not None
    assert converted.trajectories is not None
    np.testing.assert_allclose(converted.trajectories, ensemble.trajectories * scale)
    assert converted["A"].mean[0] == pytest.approx(602 / PER_MOLAR, rel=1e-14)
    assert (converted.n, converted.seed, converted.times.tolist()) == (5, 2, times)
    # The units travel with the model: data, pickles, and SBML that kavrel writes.
    assert kavrel.Model.from_dict(model.to_dict()).substance_units == model.substance_units
    assert pickle.loads(pickle.dumps(model)).substance_units == model.substance_units
    again, _ = noted(lambda: kavrel.read_sbml(model.to_sbml()))
    assert again == model
    with pytest.raises(ValueError, match=r"outputs \['X'\] are not the model's outputs"):
        kavrel.in_file_units(kavrel.solve_ode(kavrel.models.birth_death(), times), model)


@pytest.mark.parametrize(
    ("read", "factors"),
    [
        (lambda: kavrel.read_sbml(FIXTURES / "units_moles.xml", units="as-written"), None),
        (lambda: kavrel.read_sbml(FIXTURES / "birth_death.xml"), {"X": 1.0}),
        # a concentration in no declared units: the file's value is amount / size (2)
        (lambda: kavrel.read_sbml(FIXTURES / "birth_death_concentration.xml"), {"X": 0.5}),
    ],
    ids=["as-written", "molecules", "undeclared-concentration"],
)
def test_without_converted_units_a_model_has_none_to_report(
    read: Callable[[], kavrel.Model], factors: dict[str, float] | None
) -> None:
    model, _ = noted(read)
    assert model.substance_units == {}
    if factors is not None:
        assert model.file_unit_factors() == factors


def test_info_gives_what_one_molecule_is_in_the_files_units() -> None:
    model, _ = noted(lambda: kavrel.read_sbml(FIXTURES / "units_moles.xml"))
    text = format_info(FIXTURES / "units_moles.xml", model)
    assert (
        "file units (1)\n  A, B, C, D, S, P  1 molecule = 1.66054e-24 mole  "
        "(1 mole = 6.02214076e+23 molecules)\n" in text
    )


# ---------------------------------------------------------------------------------------------
# The default reading: counts in moles as stochastic tools write them, concentrations converted


def sbml(species: str, reactions: str, *, size: str = "1", model_units: str = MOLE) -> str:
    """A Level 3 model of ``species`` and ``reactions`` (XML) in compartment ``cell``."""
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2">
  <model id="m" {model_units} extentUnits="mole" timeUnits="second">
    <listOfUnitDefinitions>{unit("mmol", "mole", scale=-3)}</listOfUnitDefinitions>
    <listOfCompartments><compartment id="cell" size="{size}" constant="true"/></listOfCompartments>
    <listOfSpecies>{species}</listOfSpecies>
    <listOfReactions>{reactions}</listOfReactions>
  </model>
</sbml>"""


def species_xml(id_: str, value: str, *, amount: bool = True, only_substance: bool = True) -> str:
    given = f'initialAmount="{value}"' if amount else f'initialConcentration="{value}"'
    return (
        f'<species id="{id_}" compartment="cell" {given} '
        f'hasOnlySubstanceUnits="{str(only_substance).lower()}" boundaryCondition="false" '
        'constant="false"/>'
    )


def reaction_xml(id_: str, reactants: dict[str, int], products: dict[str, int], law: str) -> str:
    """A reaction whose kinetic law is ``law`` in MathML's infix form (libsbml parses it)."""
    import libsbml

    def side(tag: str, counts: dict[str, int]) -> str:
        items = "".join(
            f'<speciesReference species="{s}" stoichiometry="{n}" constant="true"/>'
            for s, n in counts.items()
        )
        return f"<{tag}>{items}</{tag}>" if items else ""

    math = libsbml.writeMathMLToString(libsbml.parseL3Formula(law))
    math = math.replace('<?xml version="1.0" encoding="UTF-8"?>', "")
    return (
        f'<reaction id="{id_}" reversible="false">{side("listOfReactants", reactants)}'
        f"{side('listOfProducts', products)}<kineticLaw>{math}</kineticLaw></reaction>"
    )


def parameters_xml(values: dict[str, float]) -> str:
    items = "".join(
        f'<parameter id="{p}" value="{v!r}" constant="true"/>' for p, v in values.items()
    )
    return f"<listOfParameters>{items}</listOfParameters>"


# A dimerisation written as stochastic tools export it: amounts in counts, declared in mole.
DIMERISATION_COUNTS = sbml(
    species_xml("M", "30", only_substance=False) + species_xml("D", "0", only_substance=False),
    reaction_xml("dimerise", {"M": 2}, {"D": 1}, "kf * M * (M - 1) / 2")
    + reaction_xml("dissociate", {"D": 1}, {"M": 2}, "kr * D"),
).replace("<listOfReactions>", parameters_xml({"kf": 0.005, "kr": 0.08}) + "<listOfReactions>")
# The same network as ODE tools write it: molar in a cell of VOLUME litres, kf in 1/(M s).
DIMERISATION_MOLAR = sbml(
    species_xml("M", repr(30 / PER_MOLAR), amount=False, only_substance=False)
    + species_xml("D", "0", amount=False, only_substance=False),
    reaction_xml("dimerise", {"M": 2}, {"D": 1}, "kf * M^2 / 2 * cell")
    + reaction_xml("dissociate", {"D": 1}, {"M": 2}, "kr * D * cell"),
    size=repr(VOLUME),
).replace(
    "<listOfReactions>",
    parameters_xml({"kf": 0.005 * PER_MOLAR, "kr": 0.08}) + "<listOfReactions>",
)


def dimerisation_in_counts(law: str) -> kavrel.Model:
    """The dimerisation as both files mean it, written in molecules by hand."""
    return kavrel.Model(
        species={"M": 30, "D": 0},
        parameters={"kf": 0.005, "kr": 0.08},
        reactions=[("2 M -> D", law), ("D -> 2 M", "kr * D")],
    )


@pytest.mark.parametrize(
    ("text", "reading", "amounts"),
    [
        (DIMERISATION_COUNTS, "reads them as numbers of molecules", {"M": 30.0, "D": 0.0}),
        (
            DIMERISATION_MOLAR,
            "'M' starts at 4.98162e-08, not a whole number",
            {"M": 30.0, "D": 0.0},
        ),
        # whole numbers in a scaled unit are a choice of units, not counts
        (
            sbml(species_xml("X", "2"), reaction_xml("R", {}, {"X": 1}, "1"), model_units=""),
            None,
            {"X": 2.0},
        ),
        (
            sbml(
                species_xml("X", "2"),
                reaction_xml("R", {}, {"X": 1}, "1"),
                model_units='substanceUnits="mmol"',
            ),
            "a unit other than the mole is declared on purpose",
            {"X": 2 * AVOGADRO / 1000},
        ),
        # every amount 0: nothing says they are counts, so the file's units hold
        (
            sbml(species_xml("X", "0"), reaction_xml("R", {}, {"X": 1}, "1e-20")),
            "every initial value is 0",
            {"X": 0.0},
        ),
        # one fractional amount makes the whole model moles
        (
            sbml(
                species_xml("X", "1e-21") + species_xml("Y", "2"),
                reaction_xml("R", {"X": 1}, {"Y": 1}, "X"),
            ),
            "'X' starts at 1e-21, not a whole number",
            {"X": 602.0, "Y": 2 * AVOGADRO},
        ),
    ],
    ids=["counts-in-mole", "molar", "undeclared", "mmol", "all-zero", "mixed"],
)
def test_the_default_reading_takes_counts_in_moles_and_converts_the_rest(
    text: str, reading: str | None, amounts: dict[str, float]
) -> None:
    model, notes = noted(lambda: kavrel.read_sbml(text))
    assert {s.id: s.amount for s in model.species} == pytest.approx(amounts, rel=1e-12)
    chosen = [note for note in notes if "'mole'" in note or "'mmol'" in note]
    if reading is None:
        assert chosen == []
        return
    assert len(chosen) == 1, notes  # one line says what was chosen
    assert reading in chosen[0]
    counts = "numbers of molecules" in reading
    assert ("units='convert' converts them" in chosen[0]) == counts
    assert ("units='as-written' keeps every value" in chosen[0]) == (not counts)
    assert bool(model.substance_units) == (not counts)


def test_units_force_either_reading() -> None:
    converted, _ = noted(lambda: kavrel.read_sbml(DIMERISATION_COUNTS, units="convert"))
    assert converted.species[0].amount == 30 * AVOGADRO
    kept, notes = noted(lambda: kavrel.read_sbml(DIMERISATION_MOLAR, units="as-written"))
    assert kept.species[0].amount == 0.0  # 5e-23 moles taken as molecules round to nothing
    assert not any("'mole'" in note for note in notes)


@pytest.mark.parametrize("text", [DIMERISATION_COUNTS, DIMERISATION_MOLAR], ids=["counts", "molar"])
def test_both_styles_run_as_their_authors_meant(text: str) -> None:
    """Each file's default reading against an exact SSA of the model written by hand in
    molecules. The counts file reads to that model exactly, so the runs agree bit for bit; the
    molar one reads to the same propensities in other arithmetic, so its means agree within
    5 standard errors of the difference (a false alarm rate below 1e-6 per time, for a seed
    that is fixed anyway)."""
    model, _ = noted(lambda: kavrel.read_sbml(text))
    times = [0.0, 2.0, 5.0, 20.0]
    runs = dict(trajectories=4000, method="ssa", seed=11)
    ours = kavrel.simulate(model, times, **runs)  # type: ignore[arg-type]
    if text is DIMERISATION_COUNTS:
        hand = dimerisation_in_counts(model.reactions[0].rate_law)
        theirs = kavrel.simulate(hand, times, **runs)  # type: ignore[arg-type]
        np.testing.assert_array_equal(ours["M"].mean, theirs["M"].mean)
        return
    hand = dimerisation_in_counts("kf * M * M / 2")
    theirs = kavrel.simulate(hand, times, **{**runs, "seed": 12})  # type: ignore[arg-type]
    error = np.sqrt((ours["M"].std ** 2 + theirs["M"].std ** 2) / 4000)
    assert np.all(np.abs(ours["M"].mean - theirs["M"].mean) <= 5 * error + 1e-12)
    assert ours["M"].mean[-1] < 25  # it dimerised: a rate off by N_A V would not


def test_converted_counts_beyond_2_53_are_refused_with_the_remedy() -> None:
    """0.5 M in a litre is 3e23 molecules: the rate equations solve it, a simulation refuses
    it before its first firing, and the note says what to do."""
    text = sbml(
        species_xml("A", "0.5", amount=False, only_substance=False),
        reaction_xml("decay", {"A": 1}, {}, "k * A * cell"),
    ).replace("<listOfReactions>", parameters_xml({"k": 0.1}) + "<listOfReactions>")
    model, notes = noted(lambda: kavrel.read_sbml(text))
    assert any(
        "species 'A' (3.01e+23) start at 2^53 molecules or more" in note
        and "units='as-written'" in note
        for note in notes
    ), notes
    with pytest.raises(kavrel.ModelError, match=r"species 'A' would hold .* 2\^53 or more"):
        kavrel.simulate(model, [0.0, 1.0], trajectories=2, seed=1)
    solution = kavrel.in_file_units(kavrel.solve_ode(model, [0.0, 1.0]), model)
    assert solution["A"][-1] == pytest.approx(0.5 * math.exp(-0.1), rel=1e-6)
