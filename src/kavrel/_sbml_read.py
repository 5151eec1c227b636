"""Reading SBML: ``read_sbml``, which ``read_antimony`` reads through too.

Reading takes SBML's stochastic meaning: a kinetic law is the reaction's propensity, in
firings per unit time, and species amounts are numbers of molecules. Substance units that a file
declares (mole or item, scaled) are converted to molecules, unless ``units="as-written"``, or
the default reading finds whole numbers in plain moles (counts, see below).

Decisions, in the words a user needs:

- A local parameter ``k`` of reaction ``R1``'s kinetic law becomes the model parameter
  ``R1.k``, so ``set_parameter("R1.k", ...)`` and a simulator's ``update("R1.k", ...)`` change it.
- Initial values (``initialAmount``, ``initialConcentration`` times the compartment size,
  initial assignments, and assignment rules at time 0) are computed once, when the file is read;
  changing a parameter afterwards does not recompute them.
- An amount computed from a concentration or converted from its units that is not a whole
  number of molecules is rounded to the nearest one (halves up), with one warning for the
  model; one within 1e-9 (relative) of a whole number is that number, silently. An amount given
  as an amount is kept as it is (a simulation starts it at the nearest whole number). A
  species that no reaction changes is no count and keeps its value as computed, in the
  simulations too. ``solve_ode`` starts from the amounts as given or computed, never rounded.
- An algebraic rule becomes the assignment rule of the one variable it determines (the one id
  it reads that is not constant, not given by another rule and not changed by reactions) where
  it is linear in it; function definitions that it calls are expanded.
- A conversion factor multiplies its species' stoichiometry in every reaction.
- A ``comp`` model is flattened by libsbml's converter (submodel ids become ``A__X``).
- Units by default (``units="auto"``): species declared in plain moles whose initial values
  as written are whole numbers (one at least not 0) are counts, the convention of tools for
  stochastic simulation; any other declared units are converted. One note says which.
- Units: a species in declared substance units of ``f`` molecules each has its amount times
  ``f``; where mathematics reads it, it reads ``X / f``, the value in the file's units, and a
  kinetic law (a rate in its species' units) is multiplied by their ``f``. Parameters, sizes
  and times keep their values. Level 2's built-in ``substance`` (mole) counts as declared only
  when the file redefines it: files for stochastic simulation often leave it as it is.
- A reversible reaction whose rate law can be negative runs as two irreversible reactions,
  ``<id>_forward`` and ``<id>_reverse``, whose propensities differ by that law. A law that,
  once common factors and denominators are multiplied in, is a sum of terms that are never
  negative, some of them taken away (``cell * (kf * A * B - kr * C)``), splits into the terms
  added (forward) and those taken away (reverse); any other law ``r`` runs as ``max(r, 0)``
  and ``max(-r, 0)``. One note for each kind.
  Signs come from the values as read: species and sizes are never negative, and a parameter
  is not where its value and every value rules and events give it are not. A law that cannot
  be negative stays one reaction.
- A species that a kinetic law reads but the reaction does not list is a modifier (a warning;
  libsbml's error on it is set aside: the law reads it either way). A Level 2
  ``stoichiometryMath`` of numbers and constant parameters is that constant.
- Simultaneous events act in document order.
- Function definitions are inlined; a reaction id read in mathematics is that reaction's
  kinetic law; a species reference id is its (constant) stoichiometry.
- A compartment declared non-constant is accepted when nothing changes it; one that a rule or
  an event changes becomes a parameter of its id when every species in it is read as an amount
  (its size is then only a number that expressions read), and is refused otherwise.
- Packages that only draw or group (layout, render, groups) are ignored with a warning; every
  other package but ``comp`` is refused.
"""

from __future__ import annotations

import contextlib
import itertools
import math
import sys
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Final

import libsbml

from . import _expression, _reading
from . import _sbml_math as sm
from ._errors import ModelError, UnsupportedModelError
from ._model import MAX_COUNT, Model, Reaction, changed_species, whole
from ._sbml_document import (
    KAVREL_NS,
    Source,
    _elements,
    _event_label,
    _read_document,
    _references,
    _warn,
)

__all__ = ["read_sbml"]


# ---------------------------------------------------------------------------------------------
# Mathematics


_PLAIN_FUNCTIONS: Final[Mapping[int, str]] = {
    libsbml.AST_FUNCTION_ABS: "abs",
    libsbml.AST_FUNCTION_EXP: "exp",
    libsbml.AST_FUNCTION_LN: "log",
    libsbml.AST_FUNCTION_FLOOR: "floor",
    libsbml.AST_FUNCTION_CEILING: "ceil",
    libsbml.AST_FUNCTION_SIN: "sin",
    libsbml.AST_FUNCTION_COS: "cos",
    libsbml.AST_FUNCTION_TAN: "tan",
    libsbml.AST_FUNCTION_ARCSIN: "asin",
    libsbml.AST_FUNCTION_ARCCOS: "acos",
    libsbml.AST_FUNCTION_ARCTAN: "atan",
    libsbml.AST_FUNCTION_SINH: "sinh",
    libsbml.AST_FUNCTION_COSH: "cosh",
    libsbml.AST_FUNCTION_TANH: "tanh",
    libsbml.AST_FUNCTION_ARCSINH: "asinh",
    libsbml.AST_FUNCTION_ARCCOSH: "acosh",
    libsbml.AST_FUNCTION_ARCTANH: "atanh",
    libsbml.AST_FUNCTION_FACTORIAL: "factorial",
}
# MathML's reciprocal functions: f(x) is 1 / g(x), and arc-f(x) is arc-g(1 / x).
_RECIPROCAL_FUNCTIONS: Final[Mapping[int, str]] = {
    libsbml.AST_FUNCTION_SEC: "cos",
    libsbml.AST_FUNCTION_CSC: "sin",
    libsbml.AST_FUNCTION_COT: "tan",
    libsbml.AST_FUNCTION_SECH: "cosh",
    libsbml.AST_FUNCTION_CSCH: "sinh",
    libsbml.AST_FUNCTION_COTH: "tanh",
}
_INVERSE_RECIPROCAL_FUNCTIONS: Final[Mapping[int, str]] = {
    libsbml.AST_FUNCTION_ARCSEC: "acos",
    libsbml.AST_FUNCTION_ARCCSC: "asin",
    libsbml.AST_FUNCTION_ARCCOT: "atan",
    libsbml.AST_FUNCTION_ARCSECH: "acosh",
    libsbml.AST_FUNCTION_ARCCSCH: "asinh",
    libsbml.AST_FUNCTION_ARCCOTH: "atanh",
}
_N_ARY_FUNCTIONS: Final[Mapping[int, str]] = {
    libsbml.AST_FUNCTION_MAX: "max",
    libsbml.AST_FUNCTION_MIN: "min",
}
_RELATIONS: Final[Mapping[int, str]] = {
    libsbml.AST_RELATIONAL_EQ: "==",
    libsbml.AST_RELATIONAL_GEQ: ">=",
    libsbml.AST_RELATIONAL_GT: ">",
    libsbml.AST_RELATIONAL_LEQ: "<=",
    libsbml.AST_RELATIONAL_LT: "<",
}
_ARITHMETIC: Final[Mapping[int, str]] = {
    libsbml.AST_PLUS: "+",
    libsbml.AST_TIMES: "*",
}

_TRUE: Final = sm.Num(1.0)
_FALSE: Final = sm.Num(0.0)


def _fold(op: str, items: Sequence[sm.Expr]) -> sm.Expr:
    result = items[0]
    for item in items[1:]:
        result = sm.apply(op, (result, item))
    return result


def _ast_name(node: Any) -> str:
    """How a message names a MathML construct."""
    name = node.getName() if node.getType() != libsbml.AST_UNKNOWN else None
    if not name:
        name = libsbml.formulaToL3String(node).split("(")[0] or f"type {node.getType()}"
    return str(name)


@dataclass
class _Scope:
    """What names mean in one piece of mathematics."""

    where: str  # "the kinetic law of reaction 'R1'", for messages
    names: Mapping[str, sm.Expr] = field(default_factory=dict)
    functions: tuple[str, ...] = ()  # function definitions being inlined, outermost first


# ---------------------------------------------------------------------------------------------
# The reader


# Molecules in a mole: exact, by the definition of the mole (SI, 2019).
AVOGADRO: Final = 6.02214076e23
UNITS: Final = ("auto", "convert", "as-written")
# Bounds on what a unit definition may hold for kavrel to convert it (far beyond real units).
_MAX_UNIT_POWER: Final = 16
_MAX_UNIT_SCALE: Final = 400
_SMALLEST_FACTOR: Final = Fraction(1, 10**100)
_LARGEST_FACTOR: Final = Fraction(10**100)


def _molecules_per(model: Any, unit: str) -> Fraction | None:
    """Molecules in one ``unit`` (a unit definition's id or a base unit), exactly as the
    factors multiply; None when ``unit`` is not an amount of mole or item."""
    definition = model.getUnitDefinition(unit)
    if definition is not None:
        parts = [
            (u.getKind(), u.getExponentAsDouble(), u.getMultiplier(), u.getScale())
            for u in definition.getListOfUnits()
        ]
    else:
        kind = libsbml.UnitKind_forName(unit)
        if kind == libsbml.UNIT_KIND_INVALID:
            return None
        parts = [(kind, 1.0, 1.0, 0)]
    factor = Fraction(1)
    exponents: dict[int, float] = {}
    for kind, exponent, multiplier, scale in parts:
        whole_power = float(exponent).is_integer() and abs(exponent) <= _MAX_UNIT_POWER
        if not (whole_power and math.isfinite(multiplier) and multiplier > 0):
            return None
        if abs(scale) > _MAX_UNIT_SCALE:
            return None
        kind = libsbml.UNIT_KIND_LITRE if kind == libsbml.UNIT_KIND_LITER else kind
        exponents[kind] = exponents.get(kind, 0.0) + exponent
        factor *= (Fraction(multiplier) * Fraction(10) ** int(scale)) ** int(exponent)
    net = {k: e for k, e in exponents.items() if e != 0 and k != libsbml.UNIT_KIND_DIMENSIONLESS}
    if net == {libsbml.UNIT_KIND_MOLE: 1.0}:
        factor *= Fraction(AVOGADRO)
    elif net != {libsbml.UNIT_KIND_ITEM: 1.0}:
        return None
    # A factor that a double cannot hold converts nothing that a simulation could count.
    return factor if _SMALLEST_FACTOR <= factor <= _LARGEST_FACTOR else None


def _listed(ids: Sequence[str]) -> str:
    return ", ".join(repr(i) for i in ids)


@dataclass
class _SpeciesInfo:
    id: str
    compartment: str
    substance_only: bool
    boundary: bool
    constant: bool
    initial_amount: float | None
    initial_concentration: float | None


class _Reader:
    """One SBML model, read into a ``kavrel.Model``."""

    def __init__(self, document: Any, what: str, units: str = "auto") -> None:
        self.document = document
        self.what = what
        self.level = document.getLevel()
        self.version = document.getVersion()
        self.sbml = document.getModel()
        m = self.sbml
        self.compartments = {c.getId(): c for c in m.getListOfCompartments()}
        self.parameters = {p.getId(): p for p in m.getListOfParameters()}
        # Global parameters that kavrel's writer renamed from a qualified id (R1.k as R1_k).
        self.renamed = {
            pid: _kavrel_id(p, pid)
            for pid, p in self.parameters.items()
            if _kavrel_id(p, pid) != pid
        }
        self.species: dict[str, _SpeciesInfo] = {}
        for s in m.getListOfSpecies():
            self.species[s.getId()] = _SpeciesInfo(
                s.getId(),
                s.getCompartment(),
                bool(s.getHasOnlySubstanceUnits()),
                bool(s.getBoundaryCondition()),
                bool(s.getConstant()),
                _exact(s, s.getInitialAmount()) if s.isSetInitialAmount() else None,
                s.getInitialConcentration() if s.isSetInitialConcentration() else None,
            )
        self.reactions = {r.getId(): r for r in m.getListOfReactions()}
        self.functions = {f.getId(): f for f in m.getListOfFunctionDefinitions()}
        # Species references with ids (Level 3): their stoichiometry can be read in maths.
        self.references: dict[str, tuple[str, Any]] = {}
        for reaction in m.getListOfReactions():
            for reference in _references(reaction):
                if reference.isSetId():
                    self.references[reference.getId()] = (reaction.getId(), reference)
        self.assignment_rules: dict[str, Any] = {}
        self.rate_rules: dict[str, Any] = {}
        self.initial_assignments: dict[str, Any] = {}
        self.event_targets: set[str] = set()
        self._setting_event: dict[str, str] = {}  # event target -> the first event that sets it
        self._event_values: dict[str, list[tuple[str, Any]]] = {}  # target -> (where, math)
        self.sized_by_parameter: list[str] = []  # compartments that rules or events change
        self._kinetic_laws: dict[str, sm.Expr] = {}
        # Nodes that inlining function definitions has produced so far (see ``call``).
        self._expanded = 0
        self._kinetic_law_stack: list[str] = []
        self._values: dict[str, float] = {}
        # Initial assignments that draw, or read a value drawn so: drawn per trajectory.
        self._drawn: dict[str, Any] = {}
        self._random: set[str] = set()  # ... and the rules whose value at the start draws
        self._evaluating: list[str] = []
        # Molecules per unit of each species' substance units, where that is not 1.
        self.factors: dict[str, Fraction] = {}
        self.units = units
        if units == "convert":
            self.factors = self.substance_factors()
        # What the reader changed, for one note each when the model is read.
        self._rounded: list[tuple[str, float, float]] = []  # (species, computed, whole)
        self._modifiers: dict[str, list[str]] = {}  # reaction -> species read but not listed
        self._split: list[str] = []  # reversible reactions split in two
        self._taken: set[str] | None = None
        self._counted: set[str] | None = None
        self._two_channels: list[str] = []  # reversible reactions run as max(r, 0), max(-r, 0)
        self._algebraic: list[Any] = []  # assignment rules solved from algebraic ones
        self._negative: list[str] = []  # species references with negative stoichiometry

    # Units.

    def substance_units(self, species: Any) -> str:
        """The id of a species' substance units, or "" where the file declares none.

        Level 2's built-in default (mole) is taken as declared only when the file redefines
        ``substance``: files for stochastic simulation commonly give counts and leave it unset.
        """
        m = self.sbml
        unit = str(species.getSubstanceUnits()) if species.isSetSubstanceUnits() else ""
        if self.level >= 3:
            if not unit and m.isSetSubstanceUnits():
                unit = str(m.getSubstanceUnits())
            return unit
        if unit in ("", "substance"):
            return "substance" if m.getUnitDefinition("substance") is not None else ""
        return unit

    def declared_factors(self) -> tuple[dict[str, Fraction], dict[str, list[str]]]:
        """Molecules per unit of substance, by species (where not 1), and the species in
        each unit that kavrel cannot convert."""
        factors: dict[str, Fraction] = {}
        unknown: dict[str, list[str]] = {}
        for s in self.sbml.getListOfSpecies():
            unit = self.substance_units(s)
            if not unit:
                continue
            factor = _molecules_per(self.sbml, unit)
            if factor is None:
                unknown.setdefault(unit, []).append(s.getId())
            elif factor != 1:
                factors[s.getId()] = factor
        return factors, unknown

    def substance_factors(self, why: str = "") -> dict[str, Fraction]:
        """Molecules per unit of substance, by species (where not 1), with one note per unit
        (``why``: the reason the default reading converts, appended to the note)."""
        factors, unknown = self.declared_factors()
        converted: dict[str, list[str]] = {}
        for sid in factors:
            converted.setdefault(self.substance_units(self.sbml.getSpecies(sid)), []).append(sid)
        for unit, ids in converted.items():
            _warn(
                f"{self.what}: species {_listed(ids)} are in {unit!r} "
                f"({float(factors[ids[0]]):.10g} molecules each): kavrel converts their amounts "
                "to molecules, and their rates and the values read and set by rate laws, rules "
                f"and events, so that every parameter keeps its value as written{why}; "
                "units='as-written' keeps every value as written instead"
            )
        self.note_unknown(unknown)
        return factors

    def note_unknown(self, unknown: Mapping[str, list[str]]) -> None:
        """One note for each substance unit that kavrel cannot convert."""
        for unit, ids in unknown.items():
            _warn(
                f"{self.what}: species {_listed(ids)} are in {unit!r}, which kavrel cannot "
                "convert to molecules (no amount of mole or item, or beyond any real scale): "
                "kavrel takes their values as written, as numbers of molecules"
            )

    def default_factors(self) -> dict[str, Fraction]:
        """The default reading's factors: none where the file's amounts are counts by the
        convention of stochastic tools, else those its units declare.

        Tools that write SBML for stochastic simulation declare ``mole`` (the unit SBML
        names first) over whole numbers of molecules. A model is read as counts where every
        species in plain moles has a whole-number initial value as written (amount, or
        concentration and amount), one at least is not 0, and no species is in another unit
        that converts (a scaled unit such as mmol is a deliberate choice). Otherwise its
        units are converted. One note says which reading was taken.
        """
        factors, unknown = self.declared_factors()
        if not factors:
            self.note_unknown(unknown)
            return {}
        fractional = [
            (sid, value)
            for sid in factors
            for value in self.written_values(sid)
            if not (math.isfinite(value) and value.is_integer())
        ]
        in_moles = all(factor == Fraction(AVOGADRO) for factor in factors.values())
        counted = any(value != 0.0 for sid in factors for value in self.written_values(sid))
        if in_moles and counted and not fractional:
            _warn(
                f"{self.what}: species {_listed(list(factors))} are declared in 'mole' with "
                "whole-number initial values: kavrel reads them as numbers of molecules, as "
                "tools for stochastic simulation write counts; units='convert' converts them "
                "with Avogadro's number instead"
            )
            self.note_unknown(unknown)
            return {}
        if not in_moles:
            why = " (a unit other than the mole is declared on purpose)"
        elif fractional:
            sid, value = fractional[0]
            why = f" ({sid!r} starts at {value:.6g}, not a whole number: not a count)"
        else:
            why = " (every initial value is 0: nothing says they are counts)"
        return self.substance_factors(why)

    def written_values(self, sid: str) -> list[float]:
        """The initial values of species ``sid`` as its file writes them (its initial
        amount, or its initial concentration and the amount that gives), or as its initial
        assignment computes them; none where a rule defines it."""
        info = self.species[sid]
        if sid in self.assignment_rules:
            return []
        size = self.value(info.compartment)
        if sid in self.initial_assignments:
            value = self.value(sid)
            return [value] if info.substance_only else [value, value * size]
        if info.initial_amount is not None:
            return [info.initial_amount]
        if info.initial_concentration is not None:
            return [info.initial_concentration, info.initial_concentration * size]
        return []

    def reaction_factor(self, rid: str, reaction: Any) -> Fraction:
        """Firings per unit of reaction ``rid``'s rate: molecules per unit of its species.

        Without conversion factors a kinetic law changes each species by its value in that
        species' substance units, so all of them must agree.
        """
        species = [reference.getSpecies() for reference in _references(reaction)]
        factors = {self.factors.get(sid, Fraction(1)) for sid in species}
        if len(factors) > 1:
            listed = ", ".join(
                f"{sid!r}: {self.substance_units(self.sbml.getSpecies(sid)) or 'none'}"
                for sid in dict.fromkeys(species)
            )
            raise UnsupportedModelError(
                f"reaction {rid!r} changes species in different substance units ({listed}): "
                "kavrel cannot give its rate in firings without a conversion factor; read the "
                "file with units='as-written' to keep the values as written"
            )
        if factors:
            return factors.pop()
        m = self.sbml
        if self.factors and self.level >= 3 and m.isSetExtentUnits():
            return _molecules_per(m, m.getExtentUnits()) or Fraction(1)
        return Fraction(1)

    def converted(self, tree: sm.Expr, factor: Fraction = Fraction(1)) -> sm.Expr:
        """``factor`` times ``tree``, with each species symbol read in its file's units."""
        if not self.factors:
            return tree if factor == 1 else sm.times(factor, tree)
        try:
            coefficient, scaled = sm.scaled(tree, self.factors)
            return sm.times(coefficient * factor, scaled)
        except OverflowError:
            # The gathered factors pass a double's range (a product of many species in moles):
            # each species is divided by its own factor instead.
            return sm.times(factor, sm.divided(tree, self.factors))

    # Refusals that do not depend on mathematics.

    def check_supported(self) -> None:
        m = self.sbml
        self.rename_reserved()
        algebraic: list[tuple[str, Any]] = []
        for index, rule in enumerate(m.getListOfRules(), start=1):
            if rule.isRate():
                if not rule.isSetMath():
                    _warn(f"rate rule for {rule.getVariable()!r} has no mathematics: ignored")
                    continue
                self.rate_rules[rule.getVariable()] = rule
                continue
            if rule.isAlgebraic():
                formula = libsbml.formulaToL3String(rule.getMath()) if rule.isSetMath() else ""
                label = rule.getId() if rule.isSetId() else rule.getMetaId()
                label = repr(label) if label else f"{index} ({formula!r})"
                if rule.isSetMath():
                    algebraic.append((f"algebraic rule {label}", rule))
                else:
                    _warn(f"algebraic rule {label} has no mathematics: ignored")
                continue
            if not rule.isSetMath():
                _warn(f"assignment rule for {rule.getVariable()!r} has no mathematics: ignored")
                continue
            self.assignment_rules[rule.getVariable()] = rule
        self.solve_algebraic(algebraic)
        if m.getNumConstraints():
            _warn(
                f"{self.what}: kavrel does not check SBML constraints; the model's "
                f"{m.getNumConstraints()} are ignored"
            )
        for assignment in m.getListOfInitialAssignments():
            if assignment.isSetMath():
                self.initial_assignments[assignment.getSymbol()] = assignment
        for event in m.getListOfEvents():
            label = _event_label(event)
            for assignment in event.getListOfEventAssignments():
                self.event_targets.add(assignment.getVariable())
                self._setting_event.setdefault(assignment.getVariable(), label)
                if assignment.isSetMath():
                    where = f"the assignment to {assignment.getVariable()!r} of {label}"
                    self._event_values.setdefault(assignment.getVariable(), []).append(
                        (where, assignment.getMath())
                    )
        for cid in self.compartments:
            changed_by = self.changed_by(cid)
            if not changed_by:
                continue
            # Its species' amounts do not change with its size: where none is read as a
            # concentration, the size is only a number that expressions read, a parameter.
            read = [
                i.id for i in self.species.values() if i.compartment == cid and not i.substance_only
            ]
            if read or cid not in self.event_targets:
                continue  # a size that rules or events give: the concentrations follow it

            self.sized_by_parameter.append(cid)
            _warn(
                f"compartment {cid!r} is changed by {changed_by}: kavrel makes its size the "
                f"parameter {cid!r}, which expressions read; the amounts of its species do not "
                "change with it, as in SBML"
            )
        for rid, reaction in self.reactions.items():
            if reaction.isSetFast() and reaction.getFast():
                raise UnsupportedModelError(
                    f"reaction {rid!r} is fast: kavrel does not support fast reactions "
                    "(reactions held at equilibrium at every instant, a limit that neither its "
                    "stochastic runs nor its rate equations take)"
                )
            for reference in _references(reaction):
                what = f"reaction {rid!r}: the stoichiometry of {reference.getSpecies()!r}"
                if self.level == 2 and reference.isSetStoichiometryMath():
                    # A constant is that constant; anything that can change is refused.
                    math_ = reference.getStoichiometryMath()
                    reads = "is empty"
                    if math_.isSetMath():
                        where = f"the stoichiometryMath of {reference.getSpecies()!r}"
                        reads = self.changing_reads(math_.getMath(), f"{where} in reaction {rid!r}")
                    if reads:
                        raise UnsupportedModelError(
                            f"{what} is given by stoichiometryMath that {reads}: kavrel does not "
                            "support variable stoichiometry"
                        )
                if reference.isSetId():
                    changed_by = self.changed_by(reference.getId())
                    if changed_by and self.constant_rule(reference.getId()):
                        continue  # a rule of constants: a constant, read as its value
                    if changed_by:
                        raise UnsupportedModelError(
                            f"{what} (species reference {reference.getId()!r}) is changed by "
                            f"{changed_by}: kavrel does not support variable stoichiometry"
                        )

    def rename_reserved(self) -> None:
        """Gives a global parameter whose id is a word of the rate-law language (``time``,
        ``exp``) a fresh id (``time_``), with a note; refuses any other element so named."""
        for sid in (*self.compartments, *self.species, *self.reactions):
            if sid in _expression.RESERVED_WORDS:
                raise UnsupportedModelError(
                    f"the SBML id {sid!r} is a word of kavrel's rate-law language: rename it"
                )
        renamed = {
            sid: self.fresh_id(f"{sid}_")
            for sid in self.parameters
            if sid in _expression.RESERVED_WORDS and sid not in self.renamed
        }
        if renamed:
            self.renamed.update(renamed)
            listed = ", ".join(f"{sid!r} as {new!r}" for sid, new in renamed.items())
            _warn(
                f"{self.what}: parameters named like words of kavrel's rate-law language are "
                f"renamed: {listed}; set and read them by their new ids"
            )

    def changing_reads(self, node: Any, where: str) -> str:
        """What in libsbml's ``node`` can change in a run ("reads 'p', which can change",
        "reads the time"), or "" where its value is a constant."""
        tree = self.math(node, _Scope(where))
        variable = sorted(n for n in sm.symbols(tree) if not self.is_constant(n))
        if variable:
            return f"reads {variable[0]!r}, which can change"
        return "reads the time" if sm.reads_time(tree) else ""

    def constant_rule(self, sid: str) -> bool:
        """Whether ``sid`` is given by an assignment rule that reads only constants, and no
        event changes it: its value is the same at every time."""
        rule = self.assignment_rules.get(sid)
        if rule is None or sid in self.event_targets:
            return False
        return not self.changing_reads(rule.getMath(), f"the assignment rule for {sid!r}")

    def solve_algebraic(self, rules: list[tuple[str, Any]]) -> None:
        """Make each algebraic rule the assignment rule of the one variable it determines,
        where its mathematics is linear in it: ``a * x + b = 0`` gives ``x = -b / a``.

        A rule's variable is the one id it reads that nothing else determines: not constant,
        not given by another rule, not a species that reactions change. Rules are taken in
        turns, so that a variable solved by one is no longer free in the next. A rule with no
        such id, with several, or not linear in its own is refused, naming the rule.
        """
        changed_by_reactions = {
            reference.getSpecies()
            for reaction in self.reactions.values()
            for reference in _references(reaction)
            if not self.species[reference.getSpecies()].boundary
        }
        determined = set(self.assignment_rules) | changed_by_reactions | set(self.rate_rules)

        def free(name: str) -> bool:
            element = (
                self.parameters.get(name)
                or self.compartments.get(name)
                or self.sbml.getSpecies(name)
                or (self.references[name][1] if name in self.references else None)
            )
            if element is None or name in determined:
                return False
            return not (element.isSetConstant() and element.getConstant())

        pending = list(rules)
        while pending:
            reads = [sorted({n for n in _ast_names(r.getMath()) if free(n)}) for _, r in pending]
            solvable = [k for k, candidates in enumerate(reads) if len(candidates) == 1]
            if not solvable:
                label, candidates = pending[0][0], reads[0]
                detail = (
                    f"reads {_listed(candidates)}, which nothing else determines"
                    if candidates
                    else "reads no variable that nothing else determines"
                )
                raise UnsupportedModelError(
                    f"{label} {detail}: kavrel supports algebraic rules that determine one variable"
                )
            label, rule = pending.pop(solvable[0])
            (variable,) = reads[solvable[0]]
            solved = _solved_for(rule.getMath(), variable, self.functions)
            if solved is None:
                raise UnsupportedModelError(
                    f"{label} is not linear in {variable!r}, the variable it determines: "
                    "kavrel supports algebraic rules linear in their variable"
                )
            assignment = libsbml.AssignmentRule(self.level, self.version)
            assignment.setVariable(variable)
            assignment.setMath(solved)
            self.assignment_rules[variable] = assignment
            self._algebraic.append(assignment)  # libsbml objects of the reader's own
            determined.add(variable)

    def conversion_factor(self, sid: str) -> str | None:
        """The id of the conversion factor of species ``sid``: its own, else the model's (a
        constant parameter, as libsbml's checks make sure)."""
        species = self.sbml.getSpecies(sid)
        if species.isSetConversionFactor():
            return str(species.getConversionFactor())
        if self.sbml.isSetConversionFactor():
            return str(self.sbml.getConversionFactor())
        return None

    def changed_by(self, sid: str) -> str:
        if sid in self.assignment_rules:
            return "an assignment rule"
        if sid in self.rate_rules:
            return "a rate rule"
        if sid in self.event_targets:
            return f"an event assignment ({self._setting_event[sid]})"
        return ""

    # Mathematics -> tree.

    def math(self, node: Any, scope: _Scope) -> sm.Expr:
        """The tree of libsbml's ``node``; refuses what the rate-law language cannot say."""
        kind = node.getType()
        count = node.getNumChildren()
        child = node.getChild

        def args() -> list[sm.Expr]:
            return [self.math(child(index), scope) for index in range(count)]

        def refuse(construct: str) -> UnsupportedModelError:
            return UnsupportedModelError(
                f"{construct} in {scope.where}: kavrel's rate-law language has no such construct"
            )

        if kind == libsbml.AST_INTEGER:
            return sm.Num(float(node.getInteger()))
        if kind in (libsbml.AST_REAL, libsbml.AST_REAL_E):
            return sm.Num(float(node.getReal()))
        if kind == libsbml.AST_RATIONAL:
            numerator, denominator = node.getNumerator(), node.getDenominator()
            if denominator == 0:
                raise ModelError(
                    f"{scope.where}: the rational number {numerator}/{denominator} has the "
                    "denominator 0"
                )
            return sm.Num(numerator / denominator)
        if kind == libsbml.AST_CONSTANT_E:
            return sm.Num(math.e)
        if kind == libsbml.AST_CONSTANT_PI:
            return sm.Num(math.pi)
        if kind == libsbml.AST_CONSTANT_TRUE:
            return _TRUE
        if kind == libsbml.AST_CONSTANT_FALSE:
            return _FALSE
        if kind == libsbml.AST_NAME_AVOGADRO:
            return sm.Num(float(node.getReal()))
        if kind == libsbml.AST_NAME_TIME:
            return sm.Time()
        if kind == libsbml.AST_NAME:
            return self.name(node.getName(), scope)
        if kind in _ARITHMETIC:
            op = _ARITHMETIC[kind]
            # libsbml nests a long sum to the left: walk down that spine without recursion.
            spine = [node]
            while spine[-1].getNumChildren() > 0 and spine[-1].getChild(0).getType() == kind:
                spine.append(spine[-1].getChild(0))
            deepest = spine[-1]
            items = [self.math(deepest.getChild(i), scope) for i in range(deepest.getNumChildren())]
            if not items:
                items = [sm.Num(0.0 if op == "+" else 1.0)]
            for level in reversed(spine[:-1]):
                items += [
                    self.math(level.getChild(i), scope) for i in range(1, level.getNumChildren())
                ]
            return items[0] if len(items) == 1 else sm.apply(op, tuple(items))
        if kind == libsbml.AST_MINUS:
            items = args()
            if len(items) == 1:
                return sm.Apply("neg", (items[0],))
            return _fold("-", items)
        if kind == libsbml.AST_DIVIDE:
            return _fold("/", args())
        if kind in (libsbml.AST_POWER, libsbml.AST_FUNCTION_POWER):
            base, exponent = args()
            return sm.Apply("^", (base, exponent))
        if kind in _PLAIN_FUNCTIONS:
            return sm.Apply(_PLAIN_FUNCTIONS[kind], tuple(args()))
        if kind in _RECIPROCAL_FUNCTIONS:
            (argument,) = args()
            return _fold("/", [sm.Num(1.0), sm.Apply(_RECIPROCAL_FUNCTIONS[kind], (argument,))])
        if kind in _INVERSE_RECIPROCAL_FUNCTIONS:
            (argument,) = args()
            inverse = _fold("/", [sm.Num(1.0), argument])
            return sm.Apply(_INVERSE_RECIPROCAL_FUNCTIONS[kind], (inverse,))
        if kind in (libsbml.AST_FUNCTION_QUOTIENT, libsbml.AST_FUNCTION_REM):
            dividend, divisor = args()
            ratio = _fold("/", [dividend, divisor])
            # The integer part of the ratio, rounded towards zero.
            whole_part = sm.Apply(
                "piecewise",
                (
                    sm.Apply("floor", (ratio,)),
                    sm.Apply(">=", (ratio, sm.Num(0.0))),
                    sm.Apply("ceil", (ratio,)),
                ),
            )
            if kind == libsbml.AST_FUNCTION_QUOTIENT:
                return whole_part
            return _fold("-", [dividend, sm.apply("*", (divisor, whole_part))])
        if kind in _N_ARY_FUNCTIONS:
            return sm.Apply(_N_ARY_FUNCTIONS[kind], tuple(args()))
        if kind == libsbml.AST_FUNCTION_ROOT:
            items = args()
            if len(items) == 1 or items[0] == sm.Num(2.0):
                return sm.Apply("sqrt", (items[-1],))
            return sm.Apply("^", (items[1], sm.Apply("/", (sm.Num(1.0), items[0]))))
        if kind == libsbml.AST_FUNCTION_LOG:
            items = args()
            if len(items) == 1 or items[0] == sm.Num(10.0):
                return sm.Apply("log10", (items[-1],))
            return sm.Apply("/", (sm.Apply("log", (items[1],)), sm.Apply("log", (items[0],))))
        if kind == libsbml.AST_FUNCTION_PIECEWISE:
            return sm.Apply("piecewise", tuple(args()))
        if kind in _RELATIONS:
            items = args()
            op = _RELATIONS[kind]
            pairs = [sm.Apply(op, pair) for pair in itertools.pairwise(items)]
            if not pairs:
                return _TRUE
            return pairs[0] if len(pairs) == 1 else sm.Apply("and", tuple(pairs))
        if kind == libsbml.AST_RELATIONAL_NEQ:
            left, right = args()
            return sm.Apply("!=", (left, right))
        if kind in (libsbml.AST_LOGICAL_AND, libsbml.AST_LOGICAL_OR):
            op = "and" if kind == libsbml.AST_LOGICAL_AND else "or"
            items = args()
            if not items:
                return _TRUE if op == "and" else _FALSE
            return items[0] if len(items) == 1 else sm.Apply(op, tuple(items))
        if kind == libsbml.AST_LOGICAL_NOT:
            return sm.Apply("not", tuple(args()))
        if kind == libsbml.AST_LOGICAL_XOR:
            items = args()
            if not items:
                return _FALSE
            result = items[0]
            for item in items[1:]:
                result = sm.Apply(
                    "or",
                    (
                        sm.Apply("and", (result, sm.Apply("not", (item,)))),
                        sm.Apply("and", (sm.Apply("not", (result,)), item)),
                    ),
                )
            return result
        if kind == libsbml.AST_LOGICAL_IMPLIES:
            left, right = args()
            return sm.Apply("or", (sm.Apply("not", (left,)), right))
        if kind == libsbml.AST_FUNCTION:
            return self.call(node, args(), scope)
        if kind == libsbml.AST_FUNCTION_DELAY:
            raise UnsupportedModelError(
                f"the delay csymbol in {scope.where}: kavrel does not support delays"
            )
        if kind == libsbml.AST_FUNCTION_RATE_OF:
            return self.rate_of(args(), scope)
        if kind == libsbml.AST_LAMBDA:
            raise refuse("a lambda outside a function definition")
        draw = _draw_name(node)
        if draw is not None:
            return self.draw(draw, args(), scope)
        raise refuse(f"the MathML function {_ast_name(node)!r}")

    def rate_of(self, arguments: list[sm.Expr], scope: _Scope) -> sm.Expr:
        """``rateOf`` of one identifier (of a species, its rate in the file's units)."""
        if len(arguments) != 1 or not isinstance(arguments[0], sm.Sym):
            raise UnsupportedModelError(
                f"the rateOf csymbol in {scope.where}: kavrel takes rateOf of one identifier"
            )
        return sm.Apply("rateOf", (arguments[0],))

    @staticmethod
    def draw(name: str, arguments: list[sm.Expr], scope: _Scope) -> sm.Expr:
        """A draw of the ``distrib`` package, checked for its number of arguments."""
        counts = _expression.DRAWS[name]
        if len(arguments) not in counts:
            wanted = " or ".join(map(str, counts))
            raise ModelError(
                f"{scope.where}: the distribution {name!r} takes {wanted} arguments, not "
                f"{len(arguments)}"
            )
        return sm.Apply(name, tuple(arguments))

    def random(self, tree: sm.Expr) -> bool:
        """Whether ``tree`` draws, or reads a value that draws at the start (an initial
        assignment's or a rule's); the values it reads are computed first."""
        names = sorted(sm.symbols(tree))
        for name in names:
            self.value(name)
        return _draws(tree) or not self._random.isdisjoint(names)

    def name(self, name: str, scope: _Scope) -> sm.Expr:
        if name in scope.names:
            return scope.names[name]
        if name in self.references:
            reaction_id, reference = self.references[name]
            return sm.Num(self.stoichiometry(reaction_id, reference))
        if name in self.reactions:
            return self.kinetic_law(name)
        if name in self.functions:
            raise ModelError(f"{scope.where}: the function {name!r} is read as a value")
        return sm.Sym(self.renamed.get(name, name))

    def call(self, node: Any, arguments: list[sm.Expr], scope: _Scope) -> sm.Expr:
        name = node.getName()
        definition = self.functions.get(name)
        if definition is None:
            raise UnsupportedModelError(
                f"the function {name!r} in {scope.where}: it is not defined in the model"
            )
        if name in scope.functions:
            chain = " -> ".join(repr(f) for f in (*scope.functions, name))
            raise ModelError(f"function definitions call themselves: {chain}")
        body = definition.getBody()
        if body is None:
            raise ModelError(f"function {name!r} (used in {scope.where}) has no body")
        if definition.getNumArguments() != len(arguments):
            raise ModelError(
                f"{scope.where}: function {name!r} takes {definition.getNumArguments()} "
                f"arguments, not {len(arguments)}"
            )
        bound = {
            definition.getArgument(index).getName(): argument
            for index, argument in enumerate(arguments)
        }
        inner = _Scope(scope.where, bound, (*scope.functions, name))
        expanded = self.math(body, inner)
        # Calls that call others more than once grow exponentially: bounded by what they give
        # (an argument used twice counts twice, as it is written out twice).
        budget = _reading.MAX_EXPANDED_NODES - self._expanded
        self._expanded += _size_within(expanded, budget)
        if self._expanded > _reading.MAX_EXPANDED_NODES:
            raise UnsupportedModelError(
                f"{scope.where}: inlining its function definitions ({name!r} and the ones it "
                f"calls) gives more than {_reading.MAX_EXPANDED_NODES:,} nodes of mathematics, "
                "the most kavrel expands in one model (kavrel._reading.MAX_EXPANDED_NODES)"
            )
        return expanded

    def kinetic_law(self, rid: str) -> sm.Expr:
        """The propensity of reaction ``rid`` (a reaction's id read in maths is its rate)."""
        if rid in self._kinetic_laws:
            return self._kinetic_laws[rid]
        if rid in self._kinetic_law_stack:
            chain = " -> ".join(repr(r) for r in (*self._kinetic_law_stack, rid))
            raise ModelError(f"kinetic laws read each other's rates in a cycle: {chain}")
        reaction = self.reactions[rid]
        law = reaction.getKineticLaw() if reaction.isSetKineticLaw() else None
        if law is None or not law.isSetMath():
            raise ModelError(f"reaction {rid!r} has no kinetic law: kavrel needs its propensity")
        local = {p.getId(): sm.Sym(f"{rid}.{p.getId()}") for p in self.local_parameters(law)}
        self._kinetic_law_stack.append(rid)
        try:
            tree = self.math(law.getMath(), _Scope(f"the kinetic law of reaction {rid!r}", local))
        finally:
            self._kinetic_law_stack.pop()
        self._kinetic_laws[rid] = tree
        return tree

    def local_parameters(self, law: Any) -> list[Any]:
        if self.level >= 3:
            return list(law.getListOfLocalParameters())
        return list(law.getListOfParameters())

    def is_constant(self, name: str) -> bool:
        """Whether ``name`` is a parameter or compartment that nothing changes."""
        element = self.parameters.get(name) or self.compartments.get(name)
        return element is not None and bool(element.getConstant()) and not self.changed_by(name)

    def stoichiometry(self, rid: str, reference: Any) -> float:
        sid = reference.getSpecies()
        if self.level == 2 and reference.isSetStoichiometryMath():
            # Constant (checked in check_supported): its value at the start.
            where = f"the stoichiometryMath of {sid!r} in reaction {rid!r}"
            return self.evaluate(reference.getStoichiometryMath().getMath(), where)
        if reference.isSetId() and (
            reference.getId() in self.initial_assignments
            or reference.getId() in self.assignment_rules  # of constants (check_supported)
        ):
            value = self.value(reference.getId())
        elif self.level >= 3 and not reference.isSetStoichiometry():
            raise ModelError(f"reaction {rid!r}: the stoichiometry of {sid!r} is not set")
        else:
            value = float(reference.getStoichiometry())
        return value

    # Initial values.

    def value(self, sid: str) -> float:
        """The value that ``sid`` has in mathematics at time 0 (a species' in its own units)."""
        if sid in self._values:
            return self._values[sid]
        if sid in self._evaluating:
            chain = " -> ".join(repr(s) for s in (*self._evaluating, sid))
            raise ModelError(f"initial values depend on each other in a cycle: {chain}")
        self._evaluating.append(sid)
        try:
            result = self._compute_value(sid)
        finally:
            self._evaluating.pop()
        self._values[sid] = result
        return result

    def _compute_value(self, sid: str) -> float:
        for pid, kavrel_id in self.renamed.items():
            if kavrel_id == sid:
                return self.value(pid)
        if "." in sid:  # a local parameter, R1.k
            rid, local_id = sid.split(".", 1)
            law = self.reactions[rid].getKineticLaw()
            for parameter in self.local_parameters(law):
                if parameter.getId() == local_id:
                    return self.parameter_value(parameter, f"reaction {rid!r}: local parameter")
            raise ModelError(f"reaction {rid!r} has no local parameter {local_id!r}")
        rule = self.assignment_rules.get(sid)
        if rule is not None:
            where = f"the assignment rule for {sid!r}"
            tree = self.math(rule.getMath(), _Scope(where))
            if self.random(tree):  # the library computes it: no value here
                self._random.add(sid)
                return math.nan
            return sm.evaluate(self.starting_rates(tree, where), self.value)
        assignment = self.initial_assignments.get(sid)
        if assignment is not None:
            where = f"the initial assignment to {sid!r}"
            tree = self.math(assignment.getMath(), _Scope(where))
            if self.random(tree):
                return self.drawn_initially(sid, assignment)
            return sm.evaluate(self.starting_rates(tree, where), self.value)
        if sid in self.species:
            info = self.species[sid]
            size = self.value(info.compartment)
            if info.initial_amount is not None:
                amount = info.initial_amount
                return amount if info.substance_only else amount / size
            if info.initial_concentration is not None:
                concentration = info.initial_concentration
                return concentration * size if info.substance_only else concentration
            raise ModelError(
                f"species {sid!r} has no initial amount, initial concentration or initial "
                "assignment"
            )
        if sid in self.compartments:
            compartment = self.compartments[sid]
            if compartment.isSetSize():
                return _exact(compartment, compartment.getSize())
            _warn(f"compartment {sid!r} has no size: kavrel gives it the size 1")
            return 1.0
        if sid in self.parameters:
            return self.parameter_value(self.parameters[sid], "parameter")
        if sid in self.references:
            reaction_id, reference = self.references[sid]
            return self.stoichiometry(reaction_id, reference)
        raise ModelError(f"unknown name {sid!r}")

    def drawn_initially(self, sid: str, assignment: Any) -> float:
        """Records that ``sid``'s initial assignment is drawn per trajectory; the value that
        the model stores (1 for a compartment's size, else 0) stands in for it here."""
        self._drawn[sid] = assignment
        self._random.add(sid)
        return 1.0 if sid in self.compartments else 0.0

    def add_initial_draws(self, model: Model) -> None:
        """The initial assignments that draw, as ``model``'s initial draws, in the order
        their values were computed (each after those it reads)."""
        settable = {*model.species_ids, *model.parameter_ids, *model.compartment_ids}
        for sid, assignment in self._drawn.items():
            where = f"the initial assignment to {sid!r}"
            target = self.renamed.get(sid, sid)
            if target not in settable:
                raise UnsupportedModelError(
                    f"{where} draws from a distribution: kavrel draws the initial values of "
                    "species, parameters and compartments only"
                )
            text = self.text(assignment.getMath(), _Scope(where), assignment, self.factors.get(sid))
            model.set_initial_draw(target, text)

    @staticmethod
    def parameter_value(parameter: Any, what: str) -> float:
        if not parameter.isSetValue():
            raise ModelError(
                f"{what} {parameter.getId()!r} has no value: give it one or an initial assignment"
            )
        return _exact(parameter, parameter.getValue())

    def evaluate(self, node: Any, where: str) -> float:
        return sm.evaluate(self.starting_rates(self.math(node, _Scope(where)), where), self.value)

    def starting_rates(self, tree: sm.Expr, where: str) -> sm.Expr:
        """``tree`` with each ``rateOf`` replaced by its value at time 0 (an initial value that
        reads one)."""
        match tree:
            case sm.Apply(op="rateOf", args=(sm.Sym(name=name),)):
                return sm.Num(self.rate_at_start(name, where))
            case sm.Apply(op=op, args=args):
                return sm.Apply(op, tuple(self.starting_rates(arg, where) for arg in args))
        return tree

    def rate_at_start(self, sid: str, where: str) -> float:
        """The value of ``rateOf(sid)`` at time 0, in the file's units (see kavrel._rate_of)."""
        if sid in self.assignment_rules:
            raise UnsupportedModelError(
                f"rateOf({sid}) in {where}: an assignment rule defines {sid!r}, and kavrel "
                "takes rateOf of a species, a parameter, a compartment or a rate rule's variable"
            )
        rule = self.rate_rules.get(sid)
        if rule is not None:
            return self.evaluate(rule.getMath(), f"the rate rule for {sid!r}")
        info = self.species.get(sid)
        if info is None or info.boundary:
            return 0.0
        net = 0.0
        for rid, reaction in self.reactions.items():
            for sign, side in (
                (-1.0, reaction.getListOfReactants()),
                (1.0, reaction.getListOfProducts()),
            ):
                for reference in side:
                    if reference.getSpecies() != sid:
                        continue
                    law = self.starting_rates(self.kinetic_law(rid), where)
                    rate = sm.evaluate(law, self.value)
                    net += sign * self.stoichiometry(rid, reference) * rate
        factor = self.conversion_factor(sid)
        if factor is not None:
            net *= self.value(factor)
        return net if info.substance_only else net / self.value(info.compartment)

    def amount(self, sid: str) -> float:
        """The initial amount of species ``sid``, in molecules.

        An amount given as one (``initialAmount``, or an initial assignment to a species in
        amounts) in no declared units is kept as it is (a simulation starts it at the nearest
        whole number); one computed from a concentration or converted from its units is
        rounded here to a whole number of molecules, with one note for the model unless it is
        one but for rounding error.
        """
        info = self.species[sid]
        size = self.value(info.compartment)
        factor = float(self.factors.get(sid, 1))
        declared = None
        if info.initial_amount is not None:
            declared = info.initial_amount
        elif info.initial_concentration is not None:
            declared = info.initial_concentration * size
        if sid in self.assignment_rules:
            # Only the rule's value is ever read: the stored amount is the declared one, else
            # the rule's value at the start.
            amount = (
                declared
                if declared is not None
                else self.value(sid) * (1.0 if info.substance_only else size)
            )
            amount *= factor
            return amount if math.isfinite(amount) and amount >= 0.0 else 0.0
        if sid in self.initial_assignments:
            value = self.value(sid)
            amount = value if info.substance_only else value * size
            computed = not info.substance_only
        elif info.initial_amount is not None:
            amount, computed = info.initial_amount, False
        else:
            amount, computed = self.value(sid), True
            if not info.substance_only:
                amount *= size
        if factor != 1.0:
            amount, computed = amount * factor, True
        if not (math.isfinite(amount) and amount >= 0.0):
            raise ModelError(f"species {sid!r}: its initial amount {amount!r} is not a count")
        if not computed or sid not in self.counted_species:
            return amount
        rounded, differs = whole(amount)
        if differs:
            self._rounded.append((sid, amount, rounded))
        return rounded

    @property
    def counted_species(self) -> set[str]:
        """The species that reactions change (listed by one, not a boundary species): the
        only ones whose amounts must be whole numbers of molecules."""
        if self._counted is None:
            self._counted = {
                reference.getSpecies()
                for reaction in self.reactions.values()
                for references in (reaction.getListOfReactants(), reaction.getListOfProducts())
                for reference in _elements(references)
                if reference.getSpecies() in self.species
                and not self.species[reference.getSpecies()].boundary
            }
        return self._counted

    def record_unit(self, model: Model, sid: str) -> None:
        """Tell ``model`` the substance unit that the file wrote species ``sid`` in: the one
        converted from, or the one that kavrel's annotation keeps from an earlier reading."""
        element = self.sbml.getSpecies(sid)
        if sid in self.factors:
            unit, molecules = self.substance_units(element), float(self.factors[sid])
        else:
            written = _annotation(element)
            if "unit" not in written or "molecules" not in written:
                return
            try:
                unit, molecules = written["unit"], float(written["molecules"])
            except ValueError:
                return
        with contextlib.suppress(ModelError):  # an annotation that says nothing sound
            model.set_substance_unit(sid, unit, molecules)

    def notes(self) -> None:
        """One note for each kind of change that the reader made to the model."""
        if self._rounded:
            listed = ", ".join(f"{sid!r} ({a:.6g} -> {w:.0f})" for sid, a, w in self._rounded)
            note = (
                f"species {listed}: initial amounts computed from a concentration or "
                "converted from their units are not whole numbers of molecules; kavrel rounds "
                "each to the nearest (halves up) for the stochastic runs (kavrel.solve_ode "
                "starts from them as computed)"
            )
            lost = [sid for sid, _, w in self._rounded if w == 0.0]
            converted = [sid for sid in lost if sid in self.factors]
            kept = [
                sid
                for sid in lost
                if sid not in self.factors and self.substance_units(self.sbml.getSpecies(sid))
            ]
            undeclared = [sid for sid in lost if sid not in converted and sid not in kept]
            if undeclared:
                note += (
                    f". {_listed(undeclared)} start at 0: if the model's values are in moles "
                    'or molar, declare its substance units (SBML: substanceUnits="mole"; '
                    "Antimony: 'unit substance = mole') so that kavrel converts them to "
                    "molecules"
                )
            if kept:
                note += (
                    f". {_listed(kept)} start at 0: read the file with units='convert' to "
                    "convert them to molecules"
                )
            if converted:
                note += (
                    f". {_listed(converted)} start at 0 even in molecules: check the units and "
                    "the compartment sizes"
                )
            _warn(note)
        if self._modifiers:
            listed = "; ".join(
                f"{rid!r} reads {_listed(ids)}" for rid, ids in self._modifiers.items()
            )
            _warn(
                f"kinetic laws read species that their reactions do not list ({listed}): "
                "kavrel takes each as a modifier of its reaction, read and not changed"
            )
        if self._split:
            _warn(
                f"reactions {', '.join(self._split)} are reversible, with a rate law that is "
                "a sum of terms that are never negative, some taken away: kavrel splits each "
                "into two irreversible reactions, each with its own propensity, the terms "
                "added forward and those taken away in reverse (only the reverse one where no "
                "term is added)"
            )
        if self._negative:
            _warn(
                f"the stoichiometries of {', '.join(self._negative)} are negative: kavrel puts "
                "each species on the other side of its reaction with the opposite "
                "stoichiometry, which changes it alike"
            )
        if self._two_channels:
            _warn(
                f"reactions {', '.join(self._two_channels)} are reversible, and their rate "
                "laws r can be negative and are not a difference of terms that are never "
                "negative: kavrel runs each as two irreversible reactions, max(r, 0) forward "
                "and max(-r, 0) in reverse"
            )

    # The model.

    def model(self) -> Model:
        self.check_supported()
        if self.units == "auto":
            self.factors = self.default_factors()
        m = self.sbml
        model = Model()
        implicit = _implicit_compartments(m)
        for cid in self.compartments:
            if cid not in implicit and cid not in self.sized_by_parameter:
                model.add_compartment(cid, self.value(cid))
        no_compartment = {*implicit, *self.sized_by_parameter}
        for sid, info in self.species.items():
            model.add_species(
                sid,
                self.amount(sid),
                compartment=None if info.compartment in no_compartment else info.compartment,
                boundary=info.boundary,
                constant=info.constant,
                concentration=not info.substance_only,
            )
            self.record_unit(model, sid)
        for sid, computed, _ in self._rounded:  # the rate equations start from these
            model.set_unrounded_amount(sid, computed)
        # Global parameters in document order, then each reaction's local ones (R1.k).
        parameters: dict[str, float] = {cid: self.value(cid) for cid in self.sized_by_parameter}
        for pid, parameter in self.parameters.items():
            if pid in self.assignment_rules and not parameter.isSetValue():
                continue  # an output: the rule gives its only value
            # A parameter that a rule defines keeps its declared value (the rule's is read).
            if pid in self.assignment_rules:
                value = _exact(parameter, parameter.getValue())
            else:
                value = self.value(pid)
            parameters[self.renamed.get(pid, pid)] = value
        for rid, reaction in self.reactions.items():
            law = reaction.getKineticLaw() if reaction.isSetKineticLaw() else None
            for parameter in self.local_parameters(law) if law is not None else []:
                qualified = f"{rid}.{parameter.getId()}"
                parameters[qualified] = self.value(qualified)
        order = _annotation(m).get("parameters", "").split()
        if sorted(order) == sorted(parameters):
            parameters = {pid: parameters[pid] for pid in order}
        for pid, value in parameters.items():
            model.add_parameter(pid, value)
        for rid, reaction in self.reactions.items():
            for part in self.reaction(rid, reaction):
                model.add_reaction(part)
        for variable, rule in self.assignment_rules.items():
            where = f"the assignment rule for {variable!r}"
            text = self.text(rule.getMath(), _Scope(where), rule, self.factors.get(variable))
            model.add_rule(self.renamed.get(variable, variable), text)
        for variable, rule in self.rate_rules.items():
            where = f"the rate rule for {variable!r}"
            text = self.text(rule.getMath(), _Scope(where), rule, self.factors.get(variable))
            model.add_rate_rule(self.renamed.get(variable, variable), text)
        for event in m.getListOfEvents():
            self.add_event(model, event)
        self.add_initial_draws(model)
        model.validate()
        self.notes()
        self.note_uncountable(model)
        return model

    def note_uncountable(self, model: Model) -> None:
        """One note where converted units give a species that reactions change 2^53
        molecules or more: no simulation counts it one firing at a time (``check_counts``
        refuses it before the first), though the rate equations solve it."""
        changed = changed_species(model)
        large = [
            (s.id, s.amount)
            for s in model.species
            if s.id in self.factors and s.id in changed and s.amount >= MAX_COUNT
        ]
        if not large:
            return
        listed = ", ".join(f"{sid!r} ({amount:.3g})" for sid, amount in large)
        _warn(
            f"{self.what}: converted to molecules, species {listed} start at 2^53 molecules or "
            "more, beyond what a stochastic simulation counts one firing at a time, so "
            "kavrel.simulate refuses the model; kavrel.solve_ode solves its rate equations, and "
            "units='as-written' reads its values as counts where they are meant so"
        )

    def text(self, node: Any, scope: _Scope, element: Any, factor: Fraction | None = None) -> str:
        """Rate-law text of ``node``, times ``factor`` and with species read in their file's
        units; a kavrel annotation's own text where it agrees."""
        tree = self.converted(self.math(node, scope), factor or Fraction(1))
        written = _annotation(element).get("expression")
        if written is not None:
            try:
                if sm.from_rate_law(written) == tree:
                    return written
            except ModelError:
                pass
        return sm.to_text(tree)

    def reaction(self, rid: str, reaction: Any) -> list[Reaction]:
        """Reaction ``rid`` as kavrel reactions: itself, or its two directions where it is
        reversible with a net mass-action rate law."""
        sides: list[dict[str, int]] = []
        moved: tuple[dict[str, int], dict[str, int]] = ({}, {})  # negative ones, by side
        for references in (reaction.getListOfReactants(), reaction.getListOfProducts()):
            counts: dict[str, int] = {}
            for reference in _elements(references):
                sid = reference.getSpecies()
                value = self.stoichiometry(rid, reference)
                conversion = self.conversion_factor(sid) if self.level >= 3 else None
                if conversion is not None:
                    # A species' change is its reactions' times its conversion factor.
                    value *= self.value(conversion)
                if not (math.isfinite(value) and value.is_integer()):
                    converted = (
                        f" (its stoichiometry times the conversion factor {conversion!r})"
                        if conversion is not None
                        else ""
                    )
                    raise UnsupportedModelError(
                        f"reaction {rid!r}: the stoichiometry {value!r} of {sid!r}{converted} "
                        "is not a whole number"
                    )
                if value < 0:
                    # A reactant taken -n times is n made, and a product -n times n taken:
                    # the same change, on the other side.
                    self._negative.append(f"{sid!r} in {rid!r}")
                    other = 1 if not sides else 0
                    moved[other][sid] = moved[other].get(sid, 0) - int(value)
                if value > 0:
                    counts[sid] = counts.get(sid, 0) + int(value)
            sides.append(counts)
        for side, extra in zip(sides, moved, strict=True):
            for sid, count in extra.items():
                side[sid] = side.get(sid, 0) + count
        tree = self.kinetic_law(rid)
        listed = {
            reference.getSpecies()
            for references in (
                reaction.getListOfReactants(),
                reaction.getListOfProducts(),
                reaction.getListOfModifiers(),
            )
            for reference in _elements(references)
        }
        unlisted = sorted(
            sid for sid in sm.symbols(tree) & self.species.keys() if sid not in listed
        )
        if unlisted:
            self._modifiers[rid] = unlisted
        factor = self.reaction_factor(rid, reaction)
        if reaction.getReversible():
            directions = self.directions(rid, tree)
            if directions is not None:
                return [
                    Reaction.from_stoichiometry(
                        sides[0] if forward else sides[1],
                        sides[1] if forward else sides[0],
                        sm.to_text(self.converted(channel, factor)),
                        cid,
                    )
                    for forward, cid, channel in directions
                ]
        tree = self.converted(tree, factor)
        annotation = _annotation(reaction)
        rate_law = sm.to_text(tree)
        written = annotation.get("expression")
        if written is not None and _same_tree(written, tree):
            rate_law = written
        result = Reaction.from_stoichiometry(sides[0], sides[1], rate_law, rid)
        equation = annotation.get("equation")
        if equation is not None and equation != result.equation:
            try:
                candidate = Reaction(equation, rate_law, rid)
            except ModelError:
                candidate = None
            if (
                candidate is not None
                and candidate.reactants == result.reactants
                and candidate.products == result.products
            ):
                result = candidate
        return [result]

    def directions(self, rid: str, law: sm.Expr) -> list[tuple[bool, str, sm.Expr]] | None:
        """The channels of reversible reaction ``rid`` with net rate law ``law``: ``(forward,
        id, channel law)`` triples, or None where ``law`` is one non-negative propensity.

        A law that is a sum of terms, each never negative, some added and some taken away
        (``c * (kf * A * B - kr * C)``, ``(Vf * S / Ks - Vr * P / Kp) / (1 + S / Ks + P / Kp)``,
        see ``sm.signed_terms``) splits into a forward channel (the sum of the terms added) and
        a reverse one (the sum of those taken away), forward minus reverse being the law. Any
        other law that can be negative runs as ``max(law, 0)`` forward and ``max(-law, 0)``
        reverse. A term is never negative by its parts' signs (see ``cannot_be_negative``):
        species and sizes are not, a parameter is not where every value it is given is not.
        """
        terms = sm.signed_terms(law)
        added = [term for sign, term in terms if sign > 0]
        taken = [term for sign, term in terms if sign < 0]
        channels: list[tuple[bool, sm.Expr]]
        notes = self._split
        if taken and all(self.cannot_be_negative(term) for _, term in terms):
            channels = [(True, sm.total(added))] if added else []
            channels.append((False, sm.total(taken)))
        elif self.cannot_be_negative(law):
            return None
        else:
            zero = sm.Num(0.0)
            channels = [
                (True, sm.Apply("max", (law, zero))),
                (False, sm.Apply("max", (sm.Apply("neg", (law,)), zero))),
            ]
            notes = self._two_channels
        named = [
            (forward, self.fresh_id(f"{rid}_{'forward' if forward else 'reverse'}"), channel)
            for forward, channel in channels
        ]
        note = f"{rid!r} (as {' and '.join(repr(cid) for _, cid, _ in named)})"
        notes.append(note)
        return named

    def fresh_id(self, base: str) -> str:
        """``base``, or ``base_2``, ``base_3``, ...: the first that no element of the file has."""
        taken = self.taken_ids
        candidate, number = base, 1
        while candidate in taken:
            number += 1
            candidate = f"{base}_{number}"
        taken.add(candidate)
        return candidate

    @property
    def taken_ids(self) -> set[str]:
        if self._taken is None:
            self._taken = {
                *self.compartments,
                *self.species,
                *self.parameters,
                *self.reactions,
                *self.functions,
                *self.references,
                *(e.getId() for e in self.sbml.getListOfEvents() if e.isSetId()),
            }
        return self._taken

    def cannot_be_negative(self, tree: sm.Expr) -> bool:
        """Whether ``tree`` is never negative, by the signs of its parts alone: species and
        compartments are not negative; a parameter is not where its value, its rule and every
        value that events give it are not."""
        visiting: set[str] = set()

        def not_negative(name: str) -> bool:
            if name in self.species or name in self.compartments:
                return True
            if name in visiting:
                return False  # a cycle of rules or events: no sign from it
            visiting.add(name)
            try:
                return all(sm.not_negative(value, not_negative) for value in self.values_of(name))
            except ModelError:
                return False
            finally:
                visiting.discard(name)

        return sm.not_negative(tree, not_negative)

    def values_of(self, name: str) -> Iterator[sm.Expr]:
        """Every value parameter ``name`` can take: its start, its rule, what events give it."""
        rule = self.assignment_rules.get(name)
        if rule is not None:
            yield self.math(rule.getMath(), _Scope(f"the assignment rule for {name!r}"))
            return
        yield sm.Num(self.value(name))
        for where, node in self._event_values.get(name, []):
            yield self.math(node, _Scope(where))

    def add_event(self, model: Model, event: Any) -> None:
        label = _event_label(event)
        trigger = event.getTrigger() if event.isSetTrigger() else None
        if trigger is None or not trigger.isSetMath():
            _warn(f"{label} has no trigger, so it never fires: ignored")
            return
        where = f"the trigger of {label}"
        trigger_text = self.text(trigger.getMath(), _Scope(where), trigger)
        assignments: dict[str, str] = {}
        for assignment in event.getListOfEventAssignments():
            variable = assignment.getVariable()
            if not assignment.isSetMath():
                continue  # SBML: an assignment without mathematics assigns nothing
            scope = _Scope(f"the assignment to {variable!r} of {label}")
            assignments[self.renamed.get(variable, variable)] = self.text(
                assignment.getMath(), scope, assignment, self.factors.get(variable)
            )
        if self.level >= 3:
            initial_value = bool(trigger.getInitialValue())
            persistent = bool(trigger.getPersistent())
        else:
            # Level 2: a trigger true at the start has not changed from false, so it waits.
            initial_value = persistent = True
        uses_trigger_time = True
        if self.level >= 3 or (self.level == 2 and self.version >= 4):
            uses_trigger_time = bool(event.getUseValuesFromTriggerTime())
        model.add_event(
            trigger_text,
            assignments,
            id=event.getId() if event.isSetId() else None,
            initial_value=initial_value,
            persistent=persistent,
            use_values_from_trigger_time=uses_trigger_time,
            delay=self.event_part(event.getDelay() if event.isSetDelay() else None, "delay", label),
            priority=self.event_part(
                event.getPriority() if self.level >= 3 and event.isSetPriority() else None,
                "priority",
                label,
            ),
        )

    def event_part(self, element: Any, part: str, label: str) -> str | None:
        """The text of an event's delay or priority ``element`` (None without one, or for a
        delay of 0, which is none)."""
        if element is None or not element.isSetMath():
            return None
        if part == "delay" and _is_zero(element.getMath()):
            return None
        return self.text(element.getMath(), _Scope(f"the {part} of {label}"), element)


# The distributions of the ``distrib`` package by the name that each csymbol's URL ends in
# (libsbml's distrib plugin gives each an AST type of its own).
_DISTRIB_URL: Final = "http://www.sbml.org/sbml/symbols/distrib/"
_DISTRIB_TYPES: Final[Mapping[int, str]] = {
    getattr(libsbml, f"AST_DISTRIB_FUNCTION_{name.upper()}"): name
    for name in _expression.DRAWS
    if hasattr(libsbml, f"AST_DISTRIB_FUNCTION_{name.upper()}")
}


def _draw_name(node: Any) -> str | None:
    """The draw that ``node`` applies (a ``distrib`` csymbol), or None."""
    name = _DISTRIB_TYPES.get(node.getType())
    if name is not None:
        return name
    url = node.getDefinitionURLString() if node.getType() == libsbml.AST_CSYMBOL_FUNCTION else ""
    if url.startswith(_DISTRIB_URL) and url[len(_DISTRIB_URL) :] in _expression.DRAWS:
        return url[len(_DISTRIB_URL) :]
    return None


def _draws(tree: sm.Expr) -> bool:
    """Whether ``tree`` applies a draw anywhere."""
    pending = [tree]
    while pending:
        expr = pending.pop()
        if isinstance(expr, sm.Apply):
            if expr.op in _expression.DRAWS:
                return True
            pending.extend(expr.args)
    return False


def _size_within(expr: sm.Expr, budget: int) -> int:
    """The number of nodes of ``expr`` with each shared subtree counted where it occurs, or a
    number above ``budget`` once it is exceeded."""
    count = 0
    pending = [expr]
    while pending and count <= budget:
        node = pending.pop()
        count += 1
        if isinstance(node, sm.Apply):
            pending.extend(node.args)
    return count


def _ast_names(node: Any) -> set[str]:
    """The ids that libsbml's ``node`` reads."""
    found: set[str] = set()
    pending = [node]
    while pending:
        current = pending.pop()
        if current.getType() == libsbml.AST_NAME:
            found.add(str(current.getName()))
        pending.extend(current.getChild(i) for i in range(current.getNumChildren()))
    return found


def _expanded(call: Any, definition: Any) -> Any:
    """The body of function ``definition`` with the arguments of ``call`` in place of its
    parameters (through placeholders, so that an argument naming a parameter stays itself)."""
    body = definition.getBody().deepCopy()
    count = min(definition.getNumArguments(), call.getNumChildren())
    placeholders = []
    for index in range(count):
        placeholder = libsbml.ASTNode(libsbml.AST_NAME)
        placeholder.setName(f"kavrel argument {index}")  # no SBML id has a space
        body.replaceArgument(definition.getArgument(index).getName(), placeholder)
        placeholders.append(placeholder)
    for index, placeholder in enumerate(placeholders):
        body.replaceArgument(placeholder.getName(), call.getChild(index))
    return body


def _linear(
    node: Any, variable: str, functions: Mapping[str, Any]
) -> tuple[str | None, str | None] | None:
    """``(a, b)`` as L3 formula texts with ``node = a * variable + b`` (None for 0), neither
    reading ``variable``; None where ``node`` is not of that form. Calls of ``functions``
    (function definitions by id) that read ``variable`` are expanded."""
    if variable not in _ast_names(node):
        return None, f"({libsbml.formulaToL3String(node)})"
    kind, count = node.getType(), node.getNumChildren()
    if kind == libsbml.AST_NAME:
        return "1", None
    if kind == libsbml.AST_FUNCTION and node.getName() in functions:
        return _linear(_expanded(node, functions[node.getName()]), variable, functions)
    parts = [_linear(node.getChild(i), variable, functions) for i in range(count)]
    if any(part is None for part in parts):
        return None
    pairs = [part for part in parts if part is not None]

    def joined(texts: list[str | None], op: str) -> str | None:
        given = [text for text in texts if text is not None]
        return f"({op.join(given)})" if given else None

    if kind == libsbml.AST_PLUS:
        return joined([a for a, _ in pairs], " + "), joined([b for _, b in pairs], " + ")
    if kind == libsbml.AST_MINUS and count == 1:
        a, b = pairs[0]
        return (None if a is None else f"(-{a})"), (None if b is None else f"(-{b})")
    if kind == libsbml.AST_MINUS and count == 2:
        (a1, b1), (a2, b2) = pairs
        a = joined([a1, None if a2 is None else f"(-{a2})"], " + ")
        b = joined([b1, None if b2 is None else f"(-{b2})"], " + ")
        return a, b
    if kind == libsbml.AST_TIMES:
        reading = [k for k in range(count) if variable in _ast_names(node.getChild(k))]
        if len(reading) != 1:
            return None
        a, b = pairs[reading[0]]
        others = " * ".join(str(pairs[k][1]) for k in range(count) if k != reading[0]) or "1"
        return (None if a is None else f"({a} * {others})"), (
            None if b is None else f"({b} * {others})"
        )
    if kind == libsbml.AST_DIVIDE and count == 2 and pairs[1][0] is None:
        (a, b), (_, denominator) = pairs
        return (None if a is None else f"({a} / {denominator})"), (
            None if b is None else f"({b} / {denominator})"
        )
    return None


def _solved_for(node: Any, variable: str, functions: Mapping[str, Any]) -> Any:
    """libsbml's tree of ``variable`` where ``node = 0`` is linear in it, else None."""
    parts = _linear(node, variable, functions)
    if parts is None or parts[0] is None:
        return None
    a, b = parts
    solved = libsbml.parseL3Formula(f"-({b or 0}) / {a}")
    return solved if solved is not None else None


def _is_zero(node: Any) -> bool:
    return bool(node.isNumber()) and float(node.getValue()) == 0.0


def _same_tree(text: str, tree: sm.Expr) -> bool:
    try:
        return sm.from_rate_law(text) == tree
    except ModelError:
        return False


def _annotation(element: Any) -> dict[str, str]:
    """The attributes of kavrel's annotation on ``element`` (empty when it has none)."""
    if element is None or not element.isSetAnnotation():
        return {}
    annotation = element.getAnnotation()
    for index in range(annotation.getNumChildren()):
        child = annotation.getChild(index)
        if child.getURI() == KAVREL_NS and child.getName() == "source":
            attributes = child.getAttributes()
            return {
                attributes.getName(position): attributes.getValue(position)
                for position in range(attributes.getLength())
            }
    return {}


def _exact(element: Any, value: float) -> float:
    """An attribute's value, or the subnormal number that kavrel's writer wrote as 0."""
    written = _annotation(element).get("value")
    if written is not None and value == 0.0:
        try:
            exact = float(written)
        except ValueError:
            return float(value)
        if exact == 0.0 or abs(exact) < sys.float_info.min:
            return exact
    return float(value)


def _implicit_compartments(model: Any) -> set[str]:
    """Compartments that kavrel's writer made for species without one."""
    implicit = set()
    for compartment in model.getListOfCompartments():
        if _annotation(compartment).get("implicit") == "true" and compartment.getSize() == 1.0:
            members = [
                s for s in model.getListOfSpecies() if s.getCompartment() == compartment.getId()
            ]
            if all(s.getHasOnlySubstanceUnits() for s in members):
                implicit.add(compartment.getId())
    return implicit


def _kavrel_id(parameter: Any, sid: str) -> str:
    """A global parameter's kavrel id: a qualified id that the writer had to rename, or its own."""
    written = _annotation(parameter).get("id")
    if written is not None and "." in written and _expression.is_identifier(written):
        return written
    return sid


def read_sbml(source: Source, *, units: str = "auto") -> Model:
    """Read an SBML model (Level 2 or 3 core) into a ``kavrel.Model``.

    Parameters
    ----------
    source : str or os.PathLike
        A path, or the SBML text itself (a str starting with ``<``).
    units : {"auto", "convert", "as-written"}, default "auto"
        ``"convert"`` converts species in declared substance units (moles, molar, scaled units
        such as mmol) to molecule counts with Avogadro's number, and their rate laws, rules and
        events with them, so that the model means what the file does; ``"as-written"`` takes
        every value as written, as numbers of molecules. ``"auto"`` takes a model whose
        species are declared in plain moles over whole-number initial values as counts (as
        tools for stochastic simulation write them) and converts any other, with one note
        saying which it chose.

    Returns
    -------
    Model
        The model, validated.

    Raises
    ------
    kavrel.ModelError
        For libsbml's read and consistency errors, with their lines, and for a name that
        mathematics reads but the model does not define, naming where it is read and the
        closest id.
    kavrel.UnsupportedModelError
        For what kavrel cannot simulate, naming the construct and its id; and for a file
        beyond the bounds of ``kavrel._reading``: not a regular file, over 100 MB, XML nested
        over 2,000 deep, function definitions that expand to over 1,000,000 nodes.
    FileNotFoundError
        For a path that names no file.
    TypeError
        For a source that is neither a path nor a str.
    ValueError
        For ``units`` that is neither of its values.

    Warns
    -----
    kavrel.SBMLWarning
        libsbml's warnings, and kavrel's notes on what it changed (converted units, rounded
        amounts, split reversible reactions, modifiers taken from kinetic laws, compartments
        without a size), one per kind.

    Notes
    -----
    Reading takes SBML's stochastic meaning: a kinetic law is the reaction's propensity, in
    firings per unit time, and species amounts are numbers of molecules. What is read and how
    (local parameters, initial values, units, reversible reactions) is listed in the guide to
    SBML and Antimony ("What is read").
    """
    _check_units(units)
    document, what = _read_document(source)
    return _model_of(document, what, units)


def _check_units(units: object) -> None:
    if units not in UNITS:
        raise ValueError(f"units must be 'auto', 'convert' or 'as-written', not {units!r}")


def _model_of(document: Any, what: str, units: str = "auto") -> Model:
    try:
        return _Reader(document, what, units).model()
    except RecursionError:
        raise UnsupportedModelError(
            f"{what}: its mathematics is nested too deeply for kavrel to read"
        ) from None
    except ArithmeticError as error:  # a value that the initial state's mathematics computes
        raise ModelError(f"{what}: computing an initial value failed: {error}") from None
