"""SBML written in moles and molar, read in molecules: amounts, rate laws, rules and events."""

from __future__ import annotations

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
    with pytest.raises(ValueError, match=r"units must be 'auto', 'convert' or 'as-written', not 'moles'"):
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
