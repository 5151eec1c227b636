"""``kavrel.Model``: a reaction network as plain data, and its element types."""

from __future__ import annotations

import difflib
import math
import numbers
import os
import re
import warnings
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any, Final, NamedTuple

from . import _expression, _rate_of
from ._errors import ExpressionError, ModelError, ModelWarning

if TYPE_CHECKING:
    from _kavrel_core import StochasticModule

    from ._compiled import CompiledModel

__all__ = [
    "Compartment",
    "Event",
    "Model",
    "Parameter",
    "RateRule",
    "Reaction",
    "Rule",
    "Species",
    "Stoichiometry",
]

FORMAT: Final = "kavrel.model"
FORMAT_VERSION: Final = 1

_PLAIN_ID = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
# One term of an equation: an optional coefficient, then a species id.
_TERM = re.compile(r"(?:(?P<count>\d+(?:\.\d*)?|\.\d+)\s*)?(?P<species>\S+)\Z")
# The most copies of one species that one reaction may consume or produce.
MAX_STOICHIOMETRY: Final = 2**31 - 1
# An initial amount this close to a whole number (relative) is that number, silently.
WHOLE_TOLERANCE: Final = 1e-9
_PACKAGE_DIRECTORY: Final = os.path.dirname(__file__)


def whole(amount: float) -> tuple[float, bool]:
    """The whole number of molecules nearest ``amount`` (halves up), and whether it differs by
    more than rounding error (``WHOLE_TOLERANCE``, relative)."""
    rounded = float(math.floor(amount + 0.5))
    return rounded, abs(amount - rounded) > WHOLE_TOLERANCE * abs(amount)


# The least count at which float64 no longer holds every whole number: one firing more or
# less no longer changes such a count by exactly one.
MAX_COUNT: Final = 2.0**53


def count_too_large(species_id: str, amount: float) -> str:
    """Why a species that reactions change cannot hold ``amount`` (2^53 or more) molecules."""
    number = repr(float(amount)).removesuffix(".0")
    return (
        f"species {species_id!r} would hold {number} molecules, 2^53 or more, where a firing "
        "no longer changes a count by exactly one: simulate fewer molecules"
    )


def changed_species(model: Model | CompiledModel) -> set[str]:
    """The ids of the species whose counts reactions change, one firing at a time."""
    if isinstance(model, Model):
        boundary = {s.id for s in model.species if s.boundary}
        return {
            name
            for reaction in model.reactions
            for name, count in reaction.stoichiometry.net_change
            if count and name not in boundary
        }
    return {
        model.species_ids[i]
        for i, count in zip(model.stoich_indices, model.stoich_data, strict=True)
        if count
    }


def check_counts(model: Model | CompiledModel, skip: Iterable[str] = ()) -> None:
    """Refuses, with a ``ModelError``, a model whose simulation would start a species that
    reactions change at 2^53 molecules or more (``count_too_large``), where firings would be
    lost in rounding; ``skip``: species whose initial amounts a scan replaces. Deterministic
    solutions (``kavrel.solve_ode``) take such amounts."""
    amounts = model.initial_amounts() if isinstance(model, Model) else model.initial_state
    if max(amounts, default=0.0) < MAX_COUNT:
        return
    changed = changed_species(model)
    skip = set(skip)
    for species_id, amount in zip(model.species_ids, amounts, strict=True):
        if amount >= MAX_COUNT and species_id in changed and species_id not in skip:
            raise ModelError(f"initial state: {count_too_large(species_id, amount)}")


def closest_id(name: str, candidates: Iterable[str]) -> str:
    """`` (did you mean 'x'?)`` for the id of ``candidates`` closest to ``name``, or ``""``."""
    matches = difflib.get_close_matches(name, [c for c in candidates if c != name], n=1)
    return f" (did you mean {matches[0]!r}?)" if matches else ""


def _check_id(value: object, what: str, *, qualified: bool = False) -> str:
    """``value`` as an id, or a ModelError naming ``what`` and the rule it breaks."""
    if not isinstance(value, str):
        raise ModelError(f"{what}: the id must be a str, not {type(value).__name__}")
    parts = value.split(".") if qualified else [value]
    if len(parts) > 2 or not all(_PLAIN_ID.match(part) for part in parts):
        shape = "[A-Za-z_][A-Za-z0-9_]*" + (", or two such joined by '.'" if qualified else "")
        raise ModelError(f"{what}: {value!r} is not a valid id ({shape})")
    for part in parts:
        if part in _expression.RESERVED_WORDS:
            raise ModelError(
                f"{what}: {part!r} is a word of the rate-law language and cannot be an id"
            )
    return value


def _check_real(value: object, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ModelError(f"{what} must be a real number, not {type(value).__name__}")
    return float(value)


def _check_amount(value: object, what: str) -> float:
    number = _check_real(value, what)
    if not (math.isfinite(number) and number >= 0.0):
        raise ModelError(f"{what} must be finite and not negative, not {number!r}")
    return number


def _check_size(value: object, what: str) -> float:
    number = _check_real(value, what)
    if not (math.isfinite(number) and number > 0.0):
        raise ModelError(f"{what} must be finite and positive, not {number!r}")
    return number


def _check_value(value: object, what: str) -> float:
    number = _check_real(value, what)
    if not math.isfinite(number):
        raise ModelError(f"{what} must be finite, not {number!r}")
    return number


def _check_flag(value: object, what: str) -> bool:
    if not isinstance(value, bool):
        raise ModelError(f"{what} must be True or False, not {value!r}")
    return value


def _parse(text: object, what: str) -> _expression.Parsed:
    """An element's expression parsed; errors name the element."""
    if not isinstance(text, str):
        raise ModelError(f"{what} must be a str, not {type(text).__name__}")
    try:
        return _expression.parse_text(text)
    except ExpressionError as error:
        raise ExpressionError(
            f"{what} {text!r}: {error.detail}", text, error.column, error.detail
        ) from None


@dataclass(frozen=True)
class Compartment:
    """A well-mixed volume.

    Parameters
    ----------
    id : str
        The compartment's id.
    size : float
        Its size (finite and positive).

    Raises
    ------
    kavrel.ModelError
        For an id that is not one, or a size that is not finite and positive.
    """

    id: str
    size: float

    def __post_init__(self) -> None:
        _check_id(self.id, "compartment")
        object.__setattr__(self, "size", _check_size(self.size, f"compartment {self.id!r}: size"))


@dataclass(frozen=True)
class Species:
    """A species.

    Parameters
    ----------
    id : str
        The species' id.
    amount : float
        Its initial amount, in copies (finite, not negative); always an amount, even for a
        species read as a concentration.
    compartment : str, optional
        The id of the compartment it lives in.
    boundary : bool, default False
        Reactions do not change it (it gets no stoichiometry).
    constant : bool, default False
        Nothing changes it; a constant species that is not ``boundary`` may take part in no
        reaction's net change.
    concentration : bool, default False
        Its symbol in expressions means amount / size of its compartment (which it then
        needs), and a value that a rule or an event gives it is a concentration.

    Raises
    ------
    kavrel.ModelError
        For an id that is not one, an amount that is negative or not finite, a flag that is
        not a bool, or a concentration without a compartment.

    Notes
    -----
    A simulation starts from whole numbers of molecules: an amount that is not whole starts at
    the nearest one, with a ``kavrel.ModelWarning`` (see ``Model.initial_amounts``), unless no
    reaction changes the species, which then keeps any value it is given.
    """

    id: str
    amount: float
    compartment: str | None = None
    boundary: bool = False
    constant: bool = False
    concentration: bool = False

    def __post_init__(self) -> None:
        _check_id(self.id, "species")
        what = f"species {self.id!r}"
        object.__setattr__(self, "amount", _check_amount(self.amount, f"{what}: initial amount"))
        if self.compartment is not None:
            _check_id(self.compartment, f"{what}: compartment")
        for flag in ("boundary", "constant", "concentration"):
            _check_flag(getattr(self, flag), f"{what}: {flag}")
        if self.concentration and self.compartment is None:
            raise ModelError(f"{what}: a species read as a concentration needs a compartment")


@dataclass(frozen=True)
class Parameter:
    """A parameter.

    Parameters
    ----------
    id : str
        Its id: plain, or qualified as ``reaction.local``.
    value : float
        Its value (finite).

    Raises
    ------
    kavrel.ModelError
        For an id that is not one, or a value that is not finite.
    """

    id: str
    value: float

    def __post_init__(self) -> None:
        _check_id(self.id, "parameter", qualified=True)
        object.__setattr__(self, "value", _check_value(self.value, f"parameter {self.id!r}: value"))


def _format_side(side: Mapping[str, int]) -> str:
    return " + ".join(name if count == 1 else f"{count} {name}" for name, count in side.items())


def _parse_side(text: str, what: str) -> dict[str, int]:
    counts: dict[str, int] = {}
    if text.strip() in ("", "0"):
        return counts
    for raw in text.split("+"):
        term = raw.strip()
        if not term:
            raise ModelError(f"{what}: a term is missing beside a '+'")
        if term.startswith("-"):
            raise ModelError(f"{what}: the term {term!r} has a negative stoichiometry")
        matched = _TERM.match(term)
        if matched is None or _PLAIN_ID.match(matched["species"]) is None:
            raise ModelError(
                f"{what}: the term {term!r} is not a whole number followed by a species id"
            )
        name = matched["species"]
        count_text = matched["count"]
        count = 1
        if count_text is not None:
            number = float(count_text)
            if number != int(number):
                raise ModelError(
                    f"{what}: the stoichiometry {count_text} of {name!r} is not a whole number"
                )
            if number < 1:
                raise ModelError(f"{what}: the stoichiometry of {name!r} must be at least 1")
            count = int(number)
        counts[name] = counts.get(name, 0) + count
        if counts[name] > MAX_STOICHIOMETRY:
            raise ModelError(f"{what}: the stoichiometry of {name!r} exceeds {MAX_STOICHIOMETRY}")
    return counts


class Stoichiometry(NamedTuple):
    """A reaction's counts as ``(species id, count)`` pairs in the order of its equation.

    Attributes
    ----------
    reactants, products : tuple of (str, int)
        The counts of each side (at least 1).
    net_change : tuple of (str, int)
        Products minus reactants, without the species that do not change.

    Notes
    -----
    Made once with the reaction; reading it copies nothing.
    """

    reactants: tuple[tuple[str, int], ...]
    products: tuple[tuple[str, int], ...]
    net_change: tuple[tuple[str, int], ...]


@dataclass(frozen=True)
class Reaction:
    """A reaction: its equation and its rate law.

    Parameters
    ----------
    equation : str
        Such as ``"2 A + B -> C"``, ``"-> X"`` or ``"X ->"`` (a side may also be ``0``): whole
        counts of at least 1 before species ids, one ``->``.
    rate_law : str
        The propensity, in firings per unit time (see the rate-law language).
    id : str, optional
        Its id; in a model it defaults to ``R1``, ``R2``, ... by position.

    Attributes
    ----------
    stoichiometry : Stoichiometry
        The counts of ``reactants``, ``products`` and ``net_change`` as tuples.

    Raises
    ------
    kavrel.ModelError
        For an equation that is not one (a reversible arrow, a count that is not whole or is
        below 1, a term that is not a count and an id), or an id that is not one.
    kavrel.ExpressionError
        For a rate law that does not parse.

    Notes
    -----
    ``reactants`` and ``products`` map species ids to whole-number counts (``A + A`` is
    ``{"A": 2}``). The change of a firing is products minus reactants; a species with equal
    counts on both sides (a catalyst) is not changed.
    """

    equation: str
    rate_law: str
    id: str | None = None
    stoichiometry: Stoichiometry = field(init=False, repr=False, compare=False)
    # The rate law parsed, kept: a large model has more rate laws than the parser's cache.
    _parsed: _expression.Parsed = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        if self.id is not None:
            _check_id(self.id, "reaction")
        label = "reaction" if self.id is None else f"reaction {self.id!r}"
        if not isinstance(self.equation, str):
            raise ModelError(
                f"{label}: the equation must be a str, not {type(self.equation).__name__}"
            )
        what = f"{label}: equation {self.equation!r}"
        if "<->" in self.equation or "<=>" in self.equation:
            raise ModelError(f"{what}: a reversible reaction is written as two reactions")
        sides = self.equation.split("->")
        if len(sides) != 2:
            raise ModelError(f"{what}: an equation has exactly one '->'")
        reactants = tuple(_parse_side(sides[0], what).items())
        products = tuple(_parse_side(sides[1], what).items())
        change = {name: -count for name, count in reactants}
        for name, count in products:
            change[name] = change.get(name, 0) + count
        net = tuple((name, count) for name, count in change.items() if count != 0)
        object.__setattr__(self, "stoichiometry", Stoichiometry(reactants, products, net))
        object.__setattr__(self, "_parsed", _parse(self.rate_law, f"{label}: rate law"))

    @property
    def reactants(self) -> dict[str, int]:
        """Species consumed by one firing, with their counts."""
        return dict(self.stoichiometry.reactants)

    @property
    def products(self) -> dict[str, int]:
        """Species produced by one firing, with their counts."""
        return dict(self.stoichiometry.products)

    @property
    def net_change(self) -> dict[str, int]:
        """Products minus reactants by species, without the species that do not change."""
        return dict(self.stoichiometry.net_change)

    @classmethod
    def from_stoichiometry(
        cls,
        reactants: Mapping[str, int],
        products: Mapping[str, int],
        rate_law: str,
        id: str | None = None,
    ) -> Reaction:
        """A reaction from its reactant and product counts.

        Parameters
        ----------
        reactants, products : mapping of str to int
            Species ids and their whole counts (at least 1) on each side.
        rate_law : str
            The propensity, as ``Reaction`` takes it.
        id : str, optional
            The reaction's id.

        Returns
        -------
        Reaction
            The reaction, whose equation is the canonical text of the counts.

        Raises
        ------
        kavrel.ModelError
            For a count that is not a whole number of at least 1.
        """
        for side in (reactants, products):
            for name, count in side.items():
                if isinstance(count, bool) or not isinstance(count, numbers.Integral):
                    label = "reaction" if id is None else f"reaction {id!r}"
                    raise ModelError(
                        f"{label}: the stoichiometry {count!r} of {name!r} is not a whole number"
                    )
                if count < 1:
                    label = "reaction" if id is None else f"reaction {id!r}"
                    raise ModelError(f"{label}: the stoichiometry of {name!r} must be at least 1")
        left = _format_side({name: int(count) for name, count in reactants.items()})
        right = _format_side({name: int(count) for name, count in products.items()})
        return cls(f"{left} -> {right}".strip(), rate_law, id)


@dataclass(frozen=True)
class Rule:
    """An assignment rule: ``variable`` always equals ``expression``.

    Parameters
    ----------
    variable : str
        A new name (reported as an output), a parameter or a species.
    expression : str
        Its value, in the rate-law language.

    Raises
    ------
    kavrel.ModelError
        For a variable that is not an id.
    kavrel.ExpressionError
        For an expression that does not parse.
    """

    variable: str
    expression: str

    def __post_init__(self) -> None:
        _check_id(self.variable, "rule", qualified=True)
        _parse(self.expression, f"rule {self.variable!r}: expression")


@dataclass(frozen=True)
class RateRule:
    """A rate rule: ``variable`` changes in time at the rate ``expression``, d variable / dt.

    Parameters
    ----------
    variable : str
        A parameter, a compartment, or a species that no reaction changes (or a boundary
        species).
    expression : str
        Its rate of change, in the rate-law language; it may read anything, the amounts of
        the species that reactions change included. For a species read as a concentration
        it is the rate of change of the concentration.

    Raises
    ------
    kavrel.ModelError
        For a variable that is not an id.
    kavrel.ExpressionError
        For an expression that does not parse.

    Notes
    -----
    The variable starts from the value its element has (a species' amount, a parameter's
    value, a compartment's size) and is integrated alongside the reactions; an event may set
    it, and the integration goes on from the value it gets.
    """

    variable: str
    expression: str

    def __post_init__(self) -> None:
        _check_id(self.variable, "rate rule", qualified=True)
        _parse(self.expression, f"rate rule {self.variable!r}: expression")


@dataclass(frozen=True)
class Event:
    """An event: when ``trigger`` becomes true, each target of ``assignments`` takes the
    value of its expression.

    Parameters
    ----------
    trigger : str
        A condition in the rate-law language.
    assignments : mapping of str to str
        Species or parameter ids and the expressions of their new values.
    id : str, optional
        Its id; in a model it defaults to ``E1``, ``E2``, ... by position.
    initial_value : bool, default True
        The trigger's value just before the start (True: a trigger already true at the start
        does not fire).
    persistent : bool, default True
        Once triggered it fires even if the trigger turns false again.
    use_values_from_trigger_time : bool, default True
        The assignments are computed from the values at the trigger time (else when the
        event executes).
    delay : str, optional
        An expression in the rate-law language, evaluated when the trigger turns true: the
        event executes that much later (at once without one). The delay must be 0 or more.
    priority : str, optional
        An expression in the rate-law language, evaluated when the event is due to execute:
        of the events due at one instant the one of highest priority executes first; events
        without a priority come after those with one, and events of equal priority (or
        none) execute in random order.

    Raises
    ------
    kavrel.ModelError
        For an id or target that is not one, assignments that are not a mapping, or a flag
        that is not a bool.
    kavrel.ExpressionError
        For a trigger or an expression that does not parse.
    """

    trigger: str
    assignments: Mapping[str, str]
    id: str | None = None
    initial_value: bool = True
    persistent: bool = True
    use_values_from_trigger_time: bool = True
    delay: str | None = None
    priority: str | None = None

    def __post_init__(self) -> None:
        if self.id is not None:
            _check_id(self.id, "event")
        label = "event" if self.id is None else f"event {self.id!r}"
        _parse(self.trigger, f"{label}: trigger")
        for part in ("delay", "priority"):
            if getattr(self, part) is not None:
                _parse(getattr(self, part), f"{label}: {part}")
        if not isinstance(self.assignments, Mapping):
            raise ModelError(
                f"{label}: assignments must be a mapping from ids to expressions, not "
                f"{type(self.assignments).__name__}"
            )
        assignments = dict(self.assignments)
        for target, expression in assignments.items():
            _check_id(target, f"{label}: assignment target", qualified=True)
            _parse(expression, f"{label}: assignment to {target!r}: expression")
        object.__setattr__(self, "assignments", assignments)
        for flag in ("initial_value", "persistent", "use_values_from_trigger_time"):
            _check_flag(getattr(self, flag), f"{label}: {flag}")

    def __hash__(self) -> int:
        return hash(
            (
                self.trigger,
                tuple(self.assignments.items()),
                self.id,
                self.initial_value,
                self.persistent,
                self.use_values_from_trigger_time,
                self.delay,
                self.priority,
            )
        )


_Element = Compartment | Species | Parameter | Reaction | Event


def _kind(element: _Element) -> str:
    return {
        Compartment: "compartment",
        Species: "species",
        Parameter: "parameter",
        Reaction: "reaction",
        Event: "event",
    }[type(element)]


class _Revision:
    """How many times a model changed, and what was compiled from it at which count.

    Shallow copies of a model share it with their tables, so a change through either is seen
    by both. Pickles and deep copies start without the compiled entries.
    """

    __slots__ = ("compiled", "count")

    def __init__(self) -> None:
        self.count = 0
        self.compiled: dict[Any, tuple[Any, ...]] = {}

    def __getstate__(self) -> int:
        return self.count

    def __setstate__(self, count: int) -> None:
        self.count = count
        self.compiled = {}


class Model:
    """A reaction network: compartments, species, parameters, reactions, rules and events.

    Parameters
    ----------
    species : mapping of str to float or Species, optional
        Species ids and their initial amounts, or ``Species``.
    parameters : mapping of str to float or Parameter, optional
        Parameter ids and their values, or ``Parameter``.
    reactions : sequence of (str, str) or Reaction, optional
        ``(equation, rate_law)`` pairs, or ``Reaction``; those without an id get ``R1``,
        ``R2``, ... by position.
    compartments : mapping of str to float or Compartment, optional
        Compartment ids and their sizes, or ``Compartment``.
    rules : mapping of str to str, optional
        Rule variables and their expressions (see ``Rule``).
    events : sequence of (str, mapping) or Event, optional
        ``(trigger, assignments)`` pairs, or ``Event``; those without an id get ``E1``,
        ``E2``, ... by position.
    rate_rules : mapping of str to str, optional
        Rate-rule variables and the expressions of their rates of change (see ``RateRule``).

    Raises
    ------
    kavrel.ModelError
        For the first element that is not sound, alone or among the others (``validate``),
        naming it.
    kavrel.ExpressionError
        For an expression that does not parse, or that reads a name without a value.

    See Also
    --------
    kavrel.read_sbml, kavrel.read_antimony : A model from a file.

    Notes
    -----
    The ``add_*`` methods build a model step by step; each checks what it can alone, and
    ``validate()`` checks the names between elements. All ids share one namespace. A model is
    plain data: it pickles, compares by contents and round-trips through ``to_dict()`` /
    ``Model.from_dict()``. Compiling, simulating and writing it are functions over it
    (``compile``, ``simulator`` and ``to_sbml`` are conveniences for them).

    Examples
    --------
    One call builds and validates a whole model::

        model = kavrel.Model(
            species={"X": 100},
            parameters={"b": 0.1, "d": 0.11},
            reactions=[("X -> 2 X", "b * X"), ("X ->", "d * X")],
        )
    """

    def __init__(
        self,
        species: Mapping[str, float | Species] | None = None,
        parameters: Mapping[str, float | Parameter] | None = None,
        reactions: Sequence[tuple[str, str] | Reaction] | None = None,
        compartments: Mapping[str, float | Compartment] | None = None,
        rules: Mapping[str, str] | None = None,
        events: Sequence[tuple[str, Mapping[str, str]] | Event] | None = None,
        rate_rules: Mapping[str, str] | None = None,
    ) -> None:
        self._compartments: dict[str, Compartment] = {}
        self._species: dict[str, Species] = {}
        self._parameters: dict[str, Parameter] = {}
        self._reactions: dict[str, Reaction] = {}
        self._rules: dict[str, Rule] = {}
        self._rate_rules: dict[str, RateRule] = {}
        self._events: dict[str, Event] = {}
        self._substance_units: dict[str, tuple[str, float]] = {}  # see set_substance_unit
        self._unrounded: dict[str, float] = {}  # see set_unrounded_amount
        self._initial_draws: dict[str, str] = {}  # see set_initial_draw
        self._valid = False  # whether validate() passed since the last element was added
        self._revision = _Revision()  # counts every change (see _compiled.compile_model)
        for key, size in _items(compartments, "compartments"):
            if isinstance(size, Compartment):
                self._add(_keyed(size, key, size.id, "compartment"))
            else:
                self.add_compartment(key, size)
        for key, amount in _items(species, "species"):
            if isinstance(amount, Species):
                self._add(_keyed(amount, key, amount.id, "species"))
            else:
                self.add_species(key, amount)
        for key, value in _items(parameters, "parameters"):
            if isinstance(value, Parameter):
                self._add(_keyed(value, key, value.id, "parameter"))
            else:
                self.add_parameter(key, value)
        reaction_list = _sequence(reactions, "reactions")
        # Explicit ids are taken before the defaults are given out.
        planned = {r.id for r in reaction_list if isinstance(r, Reaction) and r.id is not None}
        for position, entry in enumerate(reaction_list, start=1):
            if isinstance(entry, Reaction):
                reaction = entry
                if reaction.id is None:
                    reaction = replace(reaction, id=self._default_id("R", position, planned))
            else:
                equation, rate_law = _pair(entry, f"reaction {position}", "(equation, rate_law)")
                reaction_id = self._default_id("R", position, planned)
                reaction = Reaction(equation, rate_law, reaction_id)
            self._add(reaction)
        for variable, expression in _items(rules, "rules"):
            self.add_rule(variable, expression)
        for variable, expression in _items(rate_rules, "rate_rules"):
            self.add_rate_rule(variable, expression)
        event_list = _sequence(events, "events")
        planned = {e.id for e in event_list if isinstance(e, Event) and e.id is not None}
        for position, entry in enumerate(event_list, start=1):
            if isinstance(entry, Event):
                event = entry
                if event.id is None:
                    event = replace(event, id=self._default_id("E", position, planned))
            else:
                trigger, assignments = _pair(entry, f"event {position}", "(trigger, assignments)")
                event = Event(trigger, assignments, self._default_id("E", position, planned))
            self._add(event)
        self.validate()

    # Building step by step.

    def add_compartment(self, id: str, size: float) -> Compartment:
        """Add a compartment.

        Parameters
        ----------
        id : str
            Its id.
        size : float
            Its size (finite, positive).

        Returns
        -------
        Compartment
            The compartment added.

        Raises
        ------
        kavrel.ModelError
            For an element that is not sound alone, or an id that the model already uses.
        """
        return self._add(Compartment(id, size))

    def add_species(
        self,
        id: str,
        amount: float,
        *,
        compartment: str | None = None,
        boundary: bool = False,
        constant: bool = False,
        concentration: bool = False,
    ) -> Species:
        """Add a species.

        Parameters
        ----------
        id : str
            Its id.
        amount : float
            Its initial amount, in copies.
        compartment, boundary, constant, concentration
            As ``Species`` takes them.

        Returns
        -------
        Species
            The species added.

        Raises
        ------
        kavrel.ModelError
            For an element that is not sound alone, or an id that the model already uses.
        """
        return self._add(Species(id, amount, compartment, boundary, constant, concentration))

    def add_parameter(self, id: str, value: float) -> Parameter:
        """Add a parameter.

        Parameters
        ----------
        id : str
            Its id, plain or qualified as ``reaction.local``.
        value : float
            Its value (finite).

        Returns
        -------
        Parameter
            The parameter added.

        Raises
        ------
        kavrel.ModelError
            For an element that is not sound alone, or an id that the model already uses.
        """
        return self._add(Parameter(id, value))

    def add_reaction(
        self,
        equation_or_reaction: str | Reaction,
        rate_law: str | None = None,
        *,
        id: str | None = None,
    ) -> Reaction:
        """Add a reaction from its equation and rate law, or a ``Reaction``.

        Parameters
        ----------
        equation_or_reaction : str or Reaction
            The equation (see ``Reaction``), or a whole ``Reaction``.
        rate_law : str, optional
            The rate law, with an equation (and only then).
        id : str, optional
            Its id, with an equation; without one it gets ``R<position>`` (or the next such
            id that is free).

        Returns
        -------
        Reaction
            The reaction added, with its id.

        Raises
        ------
        TypeError
            For a ``Reaction`` with a rate law or an id, or an equation without a rate law.
        kavrel.ModelError
            For a reaction that is not sound alone, or an id that the model already uses.
        kavrel.ExpressionError
            For a rate law that does not parse.
        """
        if isinstance(equation_or_reaction, Reaction):
            if rate_law is not None or id is not None:
                raise TypeError(
                    "add_reaction takes a Reaction alone, or an equation and a rate law"
                )
            reaction = equation_or_reaction
        else:
            if rate_law is None:
                raise TypeError("add_reaction needs a rate law with an equation")
            if id is None:
                id = self._default_id("R", len(self._reactions) + 1)
            reaction = Reaction(equation_or_reaction, rate_law, id)
        if reaction.id is None:
            reaction = replace(reaction, id=self._default_id("R", len(self._reactions) + 1))
        return self._add(reaction)

    def add_rule(self, variable: str, expression: str) -> Rule:
        """Add an assignment rule: ``variable`` always equals ``expression``.

        Parameters
        ----------
        variable, expression : str
            As ``Rule`` takes them.

        Returns
        -------
        Rule
            The rule added.

        Raises
        ------
        kavrel.ModelError
            For a variable that is not an id, or that already has a rule.
        kavrel.ExpressionError
            For an expression that does not parse.
        """
        return self._keep_rule(self._rules, Rule(variable, expression), "rule")

    def add_rate_rule(self, variable: str, expression: str) -> RateRule:
        """Add a rate rule: ``variable`` changes at the rate ``expression`` (d variable / dt).

        Parameters
        ----------
        variable, expression : str
            As ``RateRule`` takes them.

        Returns
        -------
        RateRule
            The rate rule added.

        Raises
        ------
        kavrel.ModelError
            For a variable that is not an id, or that already has a rate rule.
        kavrel.ExpressionError
            For an expression that does not parse.
        """
        return self._keep_rule(self._rate_rules, RateRule(variable, expression), "rate rule")

    def _keep_rule[R: Rule | RateRule](self, table: dict[str, R], rule: R, kind: str) -> R:
        """Adds ``rule`` to ``table`` (the model's rules of ``kind``, by variable); a variable
        has at most one rule of each kind."""
        if rule.variable in table:
            raise ModelError(f"{kind} {rule.variable!r}: the variable already has a {kind}")
        table[rule.variable] = rule
        self._valid = False
        self._revision.count += 1
        return rule

    def add_event(
        self,
        trigger: str,
        assignments: Mapping[str, str],
        *,
        id: str | None = None,
        initial_value: bool = True,
        persistent: bool = True,
        use_values_from_trigger_time: bool = True,
        delay: str | None = None,
        priority: str | None = None,
    ) -> Event:
        """Add an event.

        Parameters
        ----------
        trigger, assignments, initial_value, persistent, use_values_from_trigger_time
            As ``Event`` takes them.
        delay, priority : str, optional
            As ``Event`` takes them.
        id : str, optional
            Its id; without one it gets ``E<position>`` (or the next such id that is free).

        Returns
        -------
        Event
            The event added, with its id.

        Raises
        ------
        kavrel.ModelError
            For an event that is not sound alone, or an id that the model already uses.
        kavrel.ExpressionError
            For a trigger or an expression that does not parse.
        """
        if id is None:
            id = self._default_id("E", len(self._events) + 1)
        event = Event(
            trigger,
            assignments,
            id,
            initial_value,
            persistent,
            use_values_from_trigger_time,
            delay,
            priority,
        )
        return self._add(event)

    def _default_id(self, prefix: str, position: int, planned: Iterable[str | None] = ()) -> str:
        taken = set(planned)
        number = position
        while f"{prefix}{number}" in taken or self._owner(f"{prefix}{number}") is not None:
            number += 1
        return f"{prefix}{number}"

    def _owner(self, id: str) -> _Element | None:
        for table in (
            self._compartments,
            self._species,
            self._parameters,
            self._reactions,
            self._events,
        ):
            element = table.get(id)
            if element is not None:
                return element
        return None

    def _add[E: _Element](self, element: E) -> E:
        kind = _kind(element)
        identifier = element.id
        assert identifier is not None
        other = self._owner(identifier)
        if other is not None:
            raise ModelError(
                f"{kind} {identifier!r}: the id is already used by {_kind(other)} {identifier!r}"
            )
        tables: dict[str, dict[str, Any]] = {
            "compartment": self._compartments,
            "species": self._species,
            "parameter": self._parameters,
            "reaction": self._reactions,
            "event": self._events,
        }
        tables[kind][identifier] = element
        self._valid = False
        self._revision.count += 1
        return element

    # Read access.

    @property
    def compartments(self) -> tuple[Compartment, ...]:
        """The compartments, in the order they were added."""
        return tuple(self._compartments.values())

    @property
    def species(self) -> tuple[Species, ...]:
        """The species, in the order they were added."""
        return tuple(self._species.values())

    @property
    def parameters(self) -> tuple[Parameter, ...]:
        """The parameters, in the order they were added."""
        return tuple(self._parameters.values())

    @property
    def reactions(self) -> tuple[Reaction, ...]:
        """The reactions (each with its id), in the order they were added."""
        return tuple(self._reactions.values())

    @property
    def rules(self) -> tuple[Rule, ...]:
        """The assignment rules, in the order they were added."""
        return tuple(self._rules.values())

    @property
    def rate_rules(self) -> tuple[RateRule, ...]:
        """The rate rules, in the order they were added."""
        return tuple(self._rate_rules.values())

    @property
    def events(self) -> tuple[Event, ...]:
        """The events (each with its id), in the order they were added."""
        return tuple(self._events.values())

    @property
    def species_ids(self) -> list[str]:
        """Species ids in model order: the simulator's state columns."""
        return list(self._species)

    @property
    def parameter_ids(self) -> list[str]:
        """Parameter ids in model order: the simulator's parameters."""
        return list(self._parameters)

    @property
    def compartment_ids(self) -> list[str]:
        """Compartment ids in model order."""
        return list(self._compartments)

    @property
    def reaction_ids(self) -> list[str]:
        """Reaction ids in model order."""
        return list(self._reactions)

    @property
    def output_ids(self) -> list[str]:
        """What a simulation reports: the species, then rule variables that are not species."""
        return [*self._species, *(v for v in self._rules if v not in self._species)]

    # Changing values.

    def set_amount(self, id: str, amount: float) -> None:
        """Set the initial amount of species ``id``.

        Parameters
        ----------
        id : str
            The species's id.
        amount : float
            The amount, in copies (finite, not negative).

        Raises
        ------
        kavrel.ModelError
            For an id that names no species of the model, or a value it cannot take.
        """
        species = self._existing(self._species, id, "species")
        self._species[id] = replace(species, amount=amount)
        self._unrounded.pop(id, None)
        self._initial_draws.pop(id, None)  # the value set is the one it starts at
        self._revision.count += 1

    def set_parameter(self, id: str, value: float) -> None:
        """Set the value of parameter ``id``.

        Parameters
        ----------
        id : str
            The parameter's id.
        value : float
            The value (finite).

        Raises
        ------
        kavrel.ModelError
            For an id that names no parameter of the model, or a value it cannot take.
        """
        parameter = self._existing(self._parameters, id, "parameter")
        self._parameters[id] = replace(parameter, value=value)
        self._initial_draws.pop(id, None)  # the value set is the one it starts at
        self._revision.count += 1

    def set_size(self, id: str, size: float) -> None:
        """Set the size of compartment ``id``.

        Parameters
        ----------
        id : str
            The compartment's id.
        size : float
            The size (finite, positive).

        Raises
        ------
        kavrel.ModelError
            For an id that names no compartment of the model, or a value it cannot take.
        """
        compartment = self._existing(self._compartments, id, "compartment")
        self._compartments[id] = replace(compartment, size=size)
        self._initial_draws.pop(id, None)  # the value set is the one it starts at
        self._revision.count += 1

    # Initial values drawn per trajectory.

    def set_initial_draw(self, id: str, expression: str) -> None:
        """Draw the initial value of species, parameter or compartment ``id`` from
        ``expression`` at the start of every trajectory.

        Parameters
        ----------
        id : str
            A species (not one that a rule defines), parameter or compartment.
        expression : str
            A rate-law expression that draws (``normal(mu, 2)``), or that reads a value drawn
            so before it; for a species read as a concentration, a concentration.

        Raises
        ------
        kavrel.ModelError
            For an id that names no such element.
        kavrel.ExpressionError
            For an expression that does not parse.

        Notes
        -----
        The values are drawn in the order they were set, each from the values of the start
        (and those drawn before it), from the trajectory's own stream: the same seed gives
        the same values on any number of threads. The stored amount, value or size is what
        the element has where nothing draws it (``solve_ode`` refuses a model that draws).
        Setting ``id`` again replaces its expression and keeps its place; ``set_amount``,
        ``set_parameter`` or ``set_size`` of ``id`` ends its draw.
        """
        owner = self._owner(id) if isinstance(id, str) else None
        if not isinstance(owner, Species | Parameter | Compartment) or id in self._rules:
            raise ModelError(
                f"initial draw for {id!r}: it must name a species, parameter or compartment "
                "that no rule defines"
            )
        _parse(expression, f"initial draw for {id!r}")
        self._initial_draws[id] = expression
        self._valid = False
        self._revision.count += 1

    @property
    def initial_draws(self) -> dict[str, str]:
        """``{id: expression}`` of the initial values drawn per trajectory, in drawing order
        (see ``set_initial_draw``)."""
        return dict(self._initial_draws)

    # The units of the file a model was read from.

    def set_substance_unit(self, id: str, unit: str, molecules: float) -> None:
        """Record the substance unit that the model's file wrote species ``id`` in.

        Parameters
        ----------
        id : str
            The species' id.
        unit : str
            The unit's name, as the file wrote it.
        molecules : float
            The molecules in one ``unit`` (finite, positive).

        Raises
        ------
        kavrel.ModelError
            For an id that names no species, an empty unit, or a count of molecules that is
            not finite and positive.

        Notes
        -----
        The model's values stay in molecules: this only tells ``file_unit_factors`` how to
        report them as the file wrote them.
        """
        self._existing(self._species, id, "species")
        what = f"species {id!r}: substance unit"
        if not isinstance(unit, str) or not unit:
            raise ModelError(f"{what}: the unit must be a non-empty str, not {unit!r}")
        count = _check_real(molecules, f"{what} {unit!r}: molecules")
        if not (math.isfinite(count) and count > 0.0):
            raise ModelError(f"{what} {unit!r}: molecules must be finite and positive, not {count}")
        self._substance_units[id] = (unit, count)

    def set_unrounded_amount(self, id: str, amount: float) -> None:
        """Record that species ``id``'s whole initial amount was rounded from ``amount`` (finite,
        not negative), as a reader computed it. The stochastic engine starts from the whole
        amount; ``unrounded_amounts`` gives this one to the rate equations. ``set_amount``
        drops it."""
        self._existing(self._species, id, "species")
        self._unrounded[id] = _check_amount(amount, f"species {id!r}: unrounded amount")

    def unrounded_amounts(self) -> dict[str, float]:
        """By species: its initial amount as written or computed, before any rounding to
        whole molecules (the rate equations' start)."""
        return {s.id: self._unrounded.get(s.id, s.amount) for s in self._species.values()}

    @property
    def substance_units(self) -> dict[str, tuple[str, float]]:
        """``{species: (unit, molecules in one unit)}`` for the species that the file the
        model was read from wrote in units other than molecules (see ``kavrel.read_sbml``)."""
        return dict(self._substance_units)

    def file_unit_factors(self) -> dict[str, float]:
        """The factor from molecules to the units of the model's file, by output.

        Returns
        -------
        dict of str to float
            For each of ``output_ids``, its value as the file wrote it, per molecule.

        Notes
        -----
        A species in a substance unit of ``m`` molecules (``substance_units``) counts ``1 / m``
        units per molecule; one read as a concentration is also divided by its compartment's
        size. Every other output has the factor 1. ``kavrel.in_file_units`` applies them.

        Raises
        ------
        kavrel.ModelError
            For a species read as a concentration in a compartment whose size a rule, a rate
            rule or an event changes: its concentration is no fixed factor of its amount.
        """
        factors = dict.fromkeys(self.output_ids, 1.0)
        changing = self._changing_sizes()
        for species in self._species.values():
            factor = 1.0
            if species.id in self._substance_units:
                factor /= self._substance_units[species.id][1]
            if species.concentration and species.compartment in self._compartments:
                if species.compartment in changing:
                    raise ModelError(
                        f"species {species.id!r} is read as a concentration in compartment "
                        f"{species.compartment!r}, whose size {changing[species.compartment]} "
                        "changes: its concentration is its amount over the size at each time, "
                        "not one factor of it (report the size too, with a rule, and divide)"
                    )
                factor /= self._compartments[species.compartment].size
            factors[species.id] = factor
        return factors

    def _changing_sizes(self) -> dict[str, str]:
        """By compartment whose size can change: what changes it."""
        changing = {r.variable: "a rate rule" for r in self._rate_rules.values()}
        changing |= {v: "an assignment rule" for v in self._rules if v in self._compartments}
        for event in self._events.values():
            for target in event.assignments:
                if target in self._compartments:
                    changing.setdefault(target, f"event {event.id!r}")
        return changing

    @staticmethod
    def _existing[T](table: Mapping[str, T], id: str, kind: str) -> T:
        if id not in table:
            raise ModelError(f"the model has no {kind} {id!r}")
        return table[id]

    # Validation.

    def validate(self) -> None:
        """Check the names between elements.

        Raises
        ------
        kavrel.ModelError
            For the first fault, naming it: a species in an unknown compartment, a reaction
            over an unknown species or one that changes a constant or ruled species, a rule
            that sets what it cannot, rules that form a cycle, or an event that sets what it
            cannot.
        kavrel.ExpressionError
            For an expression that reads a name without a value.

        Notes
        -----
        A model that passed is not checked again until an element is added; values that
        change are checked as they are set.
        """
        if self._valid:
            return  # nothing was added since the last check; changed values are checked already
        for species in self._species.values():
            if species.compartment is not None and species.compartment not in self._compartments:
                raise ModelError(
                    f"species {species.id!r}: unknown compartment {species.compartment!r}"
                )
        ruled_species = {v for v in self._rules if v in self._species}
        species_table = self._species
        # The message of a fault is made only when there is one: this loop runs once per
        # reaction on every compile and cache hit.
        for reaction in self._reactions.values():
            stoichiometry = reaction.stoichiometry
            for side in (stoichiometry.reactants, stoichiometry.products):
                for name, _ in side:
                    if name not in species_table:
                        owner = self._owner(name)
                        detail = (
                            f"an unknown species{closest_id(name, species_table)}"
                            if owner is None
                            else f"the {_kind(owner)} {name!r}, not a species"
                        )
                        raise ModelError(f"{_equation_label(reaction)}: {name!r} is {detail}")
            for name, _ in stoichiometry.net_change:
                species = species_table[name]
                if species.boundary:
                    continue
                if species.constant:
                    raise ModelError(
                        f"{_equation_label(reaction)}: it changes the constant species "
                        f"{name!r}, which is not a boundary species"
                    )
                if name in ruled_species:
                    raise ModelError(
                        f"{_equation_label(reaction)}: it changes species {name!r}, which a "
                        "rule defines (make the species a boundary species)"
                    )
        for rule in self._rules.values():
            what = f"rule {rule.variable!r}"
            defined = self._owner(rule.variable)
            if isinstance(defined, Reaction | Event):
                raise ModelError(
                    f"{what}: a rule cannot set the {_kind(defined)} {rule.variable!r}"
                )
            if isinstance(defined, Species) and defined.constant:
                raise ModelError(
                    f"{what}: a rule cannot set the constant species {rule.variable!r}"
                )
            if defined is None and "." in rule.variable:
                raise ModelError(
                    f"{what}: a qualified id such as {rule.variable!r} must name a parameter"
                )
        # Id -> "" for what expressions may read, else the kind of element it names.
        readable = dict.fromkeys(self._reactions, "reaction") | dict.fromkeys(self._events, "event")
        readable |= dict.fromkeys([*self._compartments, *self._species, *self._parameters], "")
        readable |= dict.fromkeys(self._rules, "")
        for reaction in self._reactions.values():
            if not _reads_only(reaction._parsed, readable):
                self._check_names(
                    reaction.rate_law, f"reaction {reaction.id!r}: rate law", readable
                )
        for rule in self._rules.values():
            if not _reads_only(rule.expression, readable):
                self._check_names(rule.expression, f"rule {rule.variable!r}: expression", readable)
        if self._rate_rules:
            self._check_rate_rules(readable)
        for event in self._events.values():
            label = f"event {event.id!r}"
            if not _reads_only(event.trigger, readable):
                self._check_names(event.trigger, f"{label}: trigger", readable)
            for target, text in event.assignments.items():
                if not _reads_only(text, readable):
                    what = f"{label}: assignment to {target!r}: expression"
                    self._check_names(text, what, readable)
            for part in ("delay", "priority"):
                text = getattr(event, part)
                if text is not None and not _reads_only(text, readable):
                    self._check_names(text, f"{label}: {part}", readable)
        for target, text in self._initial_draws.items():
            if not _reads_only(text, readable):
                self._check_names(text, f"initial draw for {target!r}: expression", readable)
            if target in self._rules:
                raise ModelError(
                    f"initial draw for {target!r}: a rule defines {target!r}, so its initial "
                    "value cannot be drawn"
                )
        self.rule_order()
        for event in self._events.values():
            for target in event.assignments:
                what = f"event {event.id!r}: assignment to {target!r}"
                owner = self._owner(target)
                if target in self._rules:
                    raise ModelError(
                        f"{what}: a rule defines {target!r}, so an event cannot set it"
                    )
                if owner is None:
                    settable = [*self._species, *self._parameters, *self._compartments]
                    raise ModelError(
                        f"{what}: unknown species, parameter or compartment {target!r}"
                        f"{closest_id(target, settable)}"
                    )
                if not isinstance(owner, Species | Parameter | Compartment):
                    raise ModelError(
                        f"{what}: events set species, parameters and compartment sizes, not "
                        f"the {_kind(owner)} {target!r}"
                    )
                if isinstance(owner, Species) and owner.constant:
                    raise ModelError(f"{what}: {target!r} is a constant species")
        if _rate_of.uses_rate_of(self):
            _rate_of.check(self)
        if any(event.delay is not None for event in self._events.values()):
            self._check_delayed_concentrations()
        self._valid = True

    def _check_delayed_concentrations(self) -> None:
        """Refuses a delayed event that takes its values at the trigger time and sets a
        species read as a concentration in a compartment whose size changes: the value
        becomes an amount at the trigger's size, not at the size when the event executes."""
        changing = self._changing_sizes()
        for event in self._events.values():
            if event.delay is None or not event.use_values_from_trigger_time:
                continue
            for target in event.assignments:
                species = self._species.get(target)
                if (
                    species is not None
                    and species.concentration
                    and species.compartment in changing
                ):
                    raise ModelError(
                        f"event {event.id!r}: assignment to {target!r}: a delayed event "
                        "that takes its values at the trigger time sets a species read as "
                        f"a concentration in compartment {species.compartment!r}, whose "
                        f"size {changing[species.compartment]} changes; kavrel would make "
                        "the value an amount at the size of the trigger time, not of the "
                        "execution"
                    )

    def _check_rate_rules(self, readable: Mapping[str, str]) -> None:
        """Refuses a rate rule whose variable is not a parameter, a compartment or a species
        that no reaction changes, or whose expression reads a name without a value."""
        changed: dict[str, str] = {}  # species -> the first reaction that changes it
        for reaction in self._reactions.values():
            for name, _ in reaction.stoichiometry.net_change:
                species = self._species.get(name)
                if species is not None and not species.boundary:
                    changed.setdefault(name, str(reaction.id))
        for rule in self._rate_rules.values():
            variable = rule.variable
            what = f"rate rule {variable!r}"
            owner = self._owner(variable)
            if owner is None:
                settable = [*self._species, *self._parameters, *self._compartments]
                raise ModelError(
                    f"{what}: unknown species, parameter or compartment {variable!r}"
                    f"{closest_id(variable, settable)}"
                )
            if isinstance(owner, Reaction | Event):
                raise ModelError(f"{what}: a rate rule cannot set the {_kind(owner)} {variable!r}")
            if variable in self._rules:
                raise ModelError(
                    f"{what}: an assignment rule defines {variable!r} too; a variable takes one "
                    "rule"
                )
            if isinstance(owner, Species):
                if owner.constant:
                    raise ModelError(f"{what}: {variable!r} is a constant species")
                if variable in changed:
                    raise ModelError(
                        f"{what}: reaction {changed[variable]!r} changes species {variable!r}, "
                        "so a rate rule cannot set it too (make the species a boundary species)"
                    )
                if owner.concentration and owner.compartment in self._rules:
                    raise ModelError(
                        f"{what}: species {variable!r} is read as a concentration in compartment "
                        f"{owner.compartment!r}, whose size an assignment rule defines: its "
                        "amount would change with the rule's derivative, which kavrel does not "
                        "take (give the compartment a rate rule, or the species in amounts)"
                    )
            if not _reads_only(rule.expression, readable):
                self._check_names(rule.expression, f"{what}: expression", readable)

    def _check_names(self, text: str, what: str, readable: Mapping[str, str]) -> None:
        """Raises ``ExpressionError`` for the first name in ``text`` that has no value."""
        for name in _expression.parse_text(text).names:
            kind = readable.get(name.name)
            if kind == "":
                continue
            if kind is None:
                known = (other for other, other_kind in readable.items() if other_kind == "")
                detail = f"unknown name {name.name!r} at column {name.column}"
                detail += closest_id(name.name, known)
            else:
                article = "an" if kind[0] in "aeiou" else "a"
                detail = (
                    f"{name.name!r} is {article} {kind}, which has no value in expressions"
                    f" at column {name.column}"
                )
            raise ExpressionError(f"{what} {text!r}: {detail}", text, name.column, detail)

    def initial_amounts(self) -> list[float]:
        """The species' initial amounts as the simulation starts them.

        Returns
        -------
        list of float
            Whole numbers of molecules (but for species that no reaction changes), in
            ``species_ids`` order.

        Warns
        -----
        kavrel.ModelWarning
            Once, naming every species whose amount is not a whole number.

        Notes
        -----
        An amount that is not a whole number starts at the nearest one (halves up); one within
        rounding error of a whole number (1e-9, relative) is that number, silently. A species
        that no reaction changes is no count: it starts at its amount as given. A species
        that a rule defines takes the rule's value, so its stored amount is rounded without a
        word.
        """
        amounts: list[float] = []
        changed: list[str] = []
        counted: set[str] | None = None
        for species in self._species.values():
            amount = species.amount
            if amount.is_integer():  # the common case, on every compile and cache hit
                amounts.append(amount)
                continue
            if counted is None:
                counted = changed_species(self)
            if species.id not in counted:  # no firing changes it: any value will do
                amounts.append(amount)
                continue
            rounded, differs = whole(amount)
            amounts.append(rounded)
            if differs and species.id not in self._rules:
                changed.append(f"{species.id!r} ({amount!r} -> {rounded:g})")
        if changed:
            warnings.warn(
                f"species {', '.join(changed)}: an initial amount is a number of molecules, and "
                "these are not whole numbers; kavrel starts each at the nearest whole number "
                "(halves up). Give whole amounts; a value in moles or molar needs Avogadro's "
                "number and the volume in litres (kavrel.read_sbml converts SBML that declares "
                "its units)",
                ModelWarning,
                skip_file_prefixes=(_PACKAGE_DIRECTORY,),
            )
        return amounts

    def rule_order(self) -> list[str]:
        """The rule variables in an order where each rule comes after the rules it reads.

        Returns
        -------
        list of str
            The variables, each after those its expression reads.

        Raises
        ------
        kavrel.ModelError
            For rules that form a cycle, naming it.
        """
        order: list[str] = []
        state: dict[str, int] = {}  # 1: on the current path, 2: done
        sized = sized_by_rules(self)  # concentrations read through their compartment's rule
        for start in self._rules:
            if state.get(start) == 2:
                continue
            # Depth-first search without recursion: (variable, its pending dependencies).
            path: list[tuple[str, list[str]]] = [(start, self._rule_dependencies(start, sized))]
            state[start] = 1
            while path:
                variable, pending = path[-1]
                if not pending:
                    path.pop()
                    state[variable] = 2
                    order.append(variable)
                    continue
                dependency = pending.pop(0)
                if state.get(dependency) == 1:
                    cycle = [v for v, _ in path]
                    cycle = [*cycle[cycle.index(dependency) :], dependency]
                    raise ModelError("rules form a cycle: " + " -> ".join(repr(v) for v in cycle))
                if state.get(dependency) is None:
                    state[dependency] = 1
                    path.append((dependency, self._rule_dependencies(dependency, sized)))
        return order

    def _rule_dependencies(self, variable: str, sized: Mapping[str, str]) -> list[str]:
        seen: dict[str, None] = {}
        for name in _expression.parse_text(self._rules[variable].expression).names:
            if name.name in self._rules:
                seen[name.name] = None
            if name.name in sized:
                seen[sized[name.name]] = None
        return list(seen)

    # Data.

    def to_dict(self) -> dict[str, Any]:
        """The model as data that JSON can hold.

        Returns
        -------
        dict
            Its format mark and version, then its elements, table by table;
            ``Model.from_dict`` reads it back to an equal model.
        """
        data: dict[str, Any] = {
            "format": FORMAT,
            "version": FORMAT_VERSION,
            "compartments": [{"id": c.id, "size": c.size} for c in self._compartments.values()],
            "species": [
                {
                    "id": s.id,
                    "amount": s.amount,
                    "compartment": s.compartment,
                    "boundary": s.boundary,
                    "constant": s.constant,
                    "concentration": s.concentration,
                }
                for s in self._species.values()
            ],
            "parameters": [{"id": p.id, "value": p.value} for p in self._parameters.values()],
            "reactions": [
                {"id": r.id, "equation": r.equation, "rate_law": r.rate_law}
                for r in self._reactions.values()
            ],
            "rules": [
                {"variable": r.variable, "expression": r.expression} for r in self._rules.values()
            ],
            "events": [
                {
                    "id": e.id,
                    "trigger": e.trigger,
                    "assignments": dict(e.assignments),
                    "initial_value": e.initial_value,
                    "persistent": e.persistent,
                    "use_values_from_trigger_time": e.use_values_from_trigger_time,
                }
                | {part: getattr(e, part) for part in ("delay", "priority") if getattr(e, part)}
                for e in self._events.values()
            ],
        } | (
            {
                "substance_units": [
                    {"id": sid, "unit": unit, "molecules": molecules}
                    for sid, (unit, molecules) in self._substance_units.items()
                ]
            }
            if self._substance_units
            else {}
        )
        if self._rate_rules:
            data["rate_rules"] = [
                {"variable": r.variable, "expression": r.expression}
                for r in self._rate_rules.values()
            ]
        if self._initial_draws:
            data["initial_draws"] = [
                {"id": id, "expression": text} for id, text in self._initial_draws.items()
            ]
        return data

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> Model:
        """A model from the data that ``to_dict`` gives.

        Parameters
        ----------
        data : mapping
            What ``to_dict`` gave, perhaps through JSON.

        Returns
        -------
        Model
            A model equal to the one that gave the data.

        Raises
        ------
        kavrel.ModelError
            For data without kavrel's format mark, of another version, or whose elements are
            not sound, naming what was wrong.
        """
        if not isinstance(data, Mapping) or data.get("format") != FORMAT:
            raise ModelError(f'model data must be a mapping with "format": {FORMAT!r}')
        if data.get("version") != FORMAT_VERSION:
            raise ModelError(
                f"model data of version {data.get('version')!r} cannot be read: this kavrel "
                f"reads version {FORMAT_VERSION}"
            )
        try:
            # The mappings below would keep the last of two entries with one id.
            for key, field, kind in (
                ("compartments", "id", "compartment"),
                ("species", "id", "species"),
                ("parameters", "id", "parameter"),
                ("rules", "variable", "rule"),
                ("rate_rules", "variable", "rate rule"),
            ):
                seen: set[Any] = set()
                for entry in data.get(key, []):
                    identifier = entry[field]
                    if identifier in seen:
                        if kind in ("rule", "rate rule"):
                            raise ModelError(
                                f"{kind} {identifier!r}: the variable already has a {kind}"
                            )
                        raise ModelError(
                            f"{kind} {identifier!r}: the id is already used by {kind} "
                            f"{identifier!r}"
                        )
                    seen.add(identifier)
            model = cls(
                compartments={c["id"]: Compartment(**c) for c in data.get("compartments", [])},
                species={s["id"]: Species(**s) for s in data.get("species", [])},
                parameters={p["id"]: Parameter(**p) for p in data.get("parameters", [])},
                reactions=[Reaction(**r) for r in data.get("reactions", [])],
                rules={r["variable"]: r["expression"] for r in data.get("rules", [])},
                events=[Event(**e) for e in data.get("events", [])],
                rate_rules={r["variable"]: r["expression"] for r in data.get("rate_rules", [])},
            )
            for entry in data.get("substance_units", []):
                model.set_substance_unit(**entry)
            for entry in data.get("initial_draws", []):
                model.set_initial_draw(**entry)
            model.validate()
            return model
        except (KeyError, TypeError) as error:
            raise ModelError(f"model data is malformed: {error}") from None
        except RecursionError:
            raise ModelError("model data is malformed: it is nested too deeply") from None

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Model):
            return NotImplemented
        return self.to_dict() == other.to_dict()

    __hash__ = None  # type: ignore[assignment]  # a model changes

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self.__dict__.setdefault("_revision", _Revision())  # pickled before it was kept
        self.__dict__.setdefault("_substance_units", {})
        self.__dict__.setdefault("_unrounded", {})
        self.__dict__.setdefault("_rate_rules", {})
        self.__dict__.setdefault("_initial_draws", {})

    def __repr__(self) -> str:
        counts = [
            (len(self._species), "species", "species"),
            (len(self._parameters), "parameter", "parameters"),
            (len(self._compartments), "compartment", "compartments"),
            (len(self._reactions), "reaction", "reactions"),
            (len(self._rules), "rule", "rules"),
            (len(self._rate_rules), "rate rule", "rate rules"),
            (len(self._events), "event", "events"),
        ]
        parts = [f"{n} {one if n == 1 else many}" for n, one, many in counts if n]
        return f"<kavrel.Model: {', '.join(parts) or 'empty'}>"

    # Simulation.

    def compile(self, cache_dir: str | os.PathLike[str] | None = None) -> CompiledModel:
        """Validate, generate and compile the model library (or find it in the cache).

        Parameters
        ----------
        cache_dir : str or os.PathLike, optional
            The cache root; by default ``$KAVREL_CACHE_DIR``, else the per-user cache
            directory.

        Returns
        -------
        CompiledModel
            The compiled model: plain data, which pickles.

        Raises
        ------
        kavrel.ModelError
            For a model that does not validate.
        kavrel.CompileError
            When the C compiler fails or is not found.

        Notes
        -----
        A model compiled before in this process, unchanged since (every ``add_*`` and
        ``set_*`` counts as a change), for the same cache root and compiler, gives the same
        ``CompiledModel`` again without generating its source.
        """
        from ._compiled import compile_model

        return compile_model(self, cache_dir)

    def simulator(self, cache_dir: str | os.PathLike[str] | None = None) -> StochasticModule:
        """A ready simulator core for this model.

        Parameters
        ----------
        cache_dir : str or os.PathLike, optional
            As ``compile`` takes it.

        Returns
        -------
        _kavrel_core.StochasticModule
            The simulator on the compiled model; its parameters are the model's, in model
            order, so ``update("k", ...)`` works.

        Raises
        ------
        kavrel.ModelError
            For a model that does not validate, or that has events, rate rules or a rate law
            that reads ``time`` (directly or through a rule): the core has no clock and runs
            no events, and the message names ``kavrel.simulate`` and ``kavrel.Stepper``,
            which honour them.
        kavrel.CompileError
            When the C compiler fails or is not found.
        """
        from ._compiled import simulator_of

        return simulator_of(self, cache_dir)

    def to_sbml(self) -> str:
        """The model as an SBML Level 3 Version 2 core document, for other tools.

        Returns
        -------
        str
            The document.

        Raises
        ------
        kavrel.ModelError
            For a model that does not validate.
        kavrel.UnsupportedModelError
            For expressions nested too deeply for SBML.

        Notes
        -----
        ``kavrel.read_sbml`` reads it back to an equal model: kavrel's exact rate-law texts,
        equations and ids travel in annotations beside the SBML, which stands on its own.
        """
        from ._sbml_write import to_sbml

        return to_sbml(self)


def sized_by_rules(model: Model) -> dict[str, str]:
    """By species read as a concentration in a compartment whose size an assignment rule
    defines: that compartment (reading the species reads the rule)."""
    rules = model._rules
    if not any(c in rules for c in model._compartments):
        return {}
    return {
        s.id: s.compartment
        for s in model._species.values()
        if s.concentration and s.compartment in rules
    }


def _equation_label(reaction: Reaction) -> str:
    return f"reaction {reaction.id!r}: equation {reaction.equation!r}"


def _reads_only(text: str | _expression.Parsed, readable: Mapping[str, str]) -> bool:
    """Whether every name in ``text`` (or the parsed text) is one that expressions may read (see
    ``validate``)."""
    parsed = _expression.parse_text(text) if isinstance(text, str) else text
    for name in parsed.names:  # noqa: SIM110 (no generator: hot path)
        if readable.get(name.name) != "":
            return False
    return True


def _items(mapping: Mapping[str, Any] | None, what: str) -> list[tuple[str, Any]]:
    if mapping is None:
        return []
    if not isinstance(mapping, Mapping):
        raise ModelError(f"{what} must be a mapping from ids, not {type(mapping).__name__}")
    return list(mapping.items())


def _sequence(items: Sequence[Any] | None, what: str) -> list[Any]:
    if items is None:
        return []
    if isinstance(items, str | bytes | Mapping) or not isinstance(items, Iterable):
        raise ModelError(f"{what} must be a sequence, not {type(items).__name__}")
    return list(items)


def _pair(entry: object, what: str, shape: str) -> tuple[Any, Any]:
    if not isinstance(entry, tuple | list) or len(entry) != 2:
        raise ModelError(f"{what}: expected {shape}, not {entry!r}")
    return entry[0], entry[1]


def _keyed[E: _Element](element: E, key: str, element_id: str | None, kind: str) -> E:
    if key != element_id:
        raise ModelError(f"{kind} {key!r}: the key differs from the element's id {element_id!r}")
    return element
