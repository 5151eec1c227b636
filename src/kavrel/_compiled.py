"""``CompiledModel``: everything the simulator core and a runner need, as plain data."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from . import _cache, _codegen, _expression
from ._errors import ModelError
from ._first_passage import check_names

if TYPE_CHECKING:
    from _kavrel_core import StochasticModule

    from ._model import Model

__all__ = ["CompiledModel", "EventLayout", "compile_model", "simulator_of"]

# The core's messages for a library that it could not load or that lacks the entry point.
_LOAD_FAILURES = ("Failed to load model library: ", "compute_propensities not found in: ")


@dataclass(frozen=True)
class EventLayout:
    """An event's place in a model library.

    Attributes
    ----------
    id : str
        The event's id.
    targets : list of (str, int)
        The targets of its assignments, in assignment order: ``("species", index)``,
        ``("parameter", index)`` or ``("compartment", index)``.
    initial_value, persistent, use_values_from_trigger_time : bool
        Its flags (see ``kavrel.Event``).
    has_delay, has_priority : bool
        Whether it has a delay and a priority (the library's ``kavrel_event_delays`` and
        ``kavrel_event_priorities`` give their values).
    """

    id: str
    targets: list[tuple[str, int]]
    initial_value: bool
    persistent: bool
    use_values_from_trigger_time: bool
    has_delay: bool = False
    has_priority: bool = False


@dataclass(frozen=True)
class CompiledModel:
    """A model compiled into its library, with the layout of the library's arrays.

    Attributes
    ----------
    directory : str
        The cache entry that holds the library (``library``).
    species_ids : list of str
        The species' ids, in model order.
    parameter_ids : list of str
        The parameters' ids, in model order.
    compartment_ids : list of str
        The compartments' ids, in model order.
    output_ids : list of str
        The ids of the library's outputs, in order.
    reaction_ids : list of str
        The reactions' ids, in model order.
    initial_state : list of float
        The species' initial amounts, in model order.
    parameter_values : list of float
        The parameters' values, in model order.
    compartment_sizes : list of float
        The compartments' sizes, in model order.
    stoich_data : list of float
        The values of the species-by-reaction net change in compressed sparse columns
        (boundary species and unchanged species have no entry).
    stoich_indices : list of int
        The species of those values.
    stoich_indptr : list of int
        Where each reaction's values start, and the end of the last.
    n_species : int
        The number of species.
    n_reactions : int
        The number of reactions.
    events : list of EventLayout
        The events, in model order.
    reactant_orders : list of (int, int)
        Per species: (the highest order of a reaction that has it among its reactants, the
        most copies of it that such a reaction takes), where a reaction's order is the sum of
        its reactant counts; (0, 0) when no reaction takes it or it is a boundary species. A
        species that no reaction takes but that a rate law, rule, trigger or event assignment
        reads has (n, 1), so that its change bounds a leap too: n is the highest power at
        which a rate law multiplies it (``k * E^2`` gives 2), and 1 where none does.
    propensity_reads : list of tuple of int
        Per reaction, the indices of the species its rate law reads, directly or through
        rules, in index order.
    propensity_rules : list of tuple of str
        Per reaction, the rule variables its rate law reads so, in evaluation order.
    propensity_time : list of bool
        Per reaction, whether its rate law reads ``time`` so.
    propensity_monotone : list of bool
        Per reaction, whether its rate law is one whose values at the ends of a range of
        amounts bound it within the range (products of constants and species factors, as mass
        action is).
    conditions : list of str
        The first-passage conditions compiled into the library with the model
        (``simulate(..., first_passage=...)``), in the order of its ``kavrel_conditions``.
    continuous : list of (str, int)
        Per rate rule, in ``Model.rate_rules`` order (that of the library's
        ``kavrel_derivatives``), the value it moves: ``("species", index)``,
        ``("parameter", index)`` or ``("compartment", index)``.

    Notes
    -----
    A firing that changes none of a reaction's species leaves its propensity as it was,
    unless the time or an event's change of a parameter moves it. The ``propensity_*`` lists
    are empty when not known (a library written by hand): then any reaction may read
    anything, and no rate law is taken to be monotone. It holds plain data only, so it
    pickles.
    """

    directory: str
    species_ids: list[str]
    parameter_ids: list[str]
    compartment_ids: list[str]
    initial_state: list[float]
    parameter_values: list[float]
    compartment_sizes: list[float]
    stoich_data: list[float]
    stoich_indices: list[int]
    stoich_indptr: list[int]
    n_species: int
    n_reactions: int
    output_ids: list[str]
    events: list[EventLayout]
    reactant_orders: list[tuple[int, int]]
    reaction_ids: list[str] = field(default_factory=list)
    propensity_reads: list[tuple[int, ...]] = field(default_factory=list)
    propensity_rules: list[tuple[str, ...]] = field(default_factory=list)
    propensity_time: list[bool] = field(default_factory=list)
    propensity_monotone: list[bool] = field(default_factory=list)
    conditions: list[str] = field(default_factory=list)
    continuous: list[tuple[str, int]] = field(default_factory=list)

    @property
    def library(self) -> str:
        """The path of the model library."""
        return os.path.join(self.directory, _cache.LIBRARY_NAME)

    def constructor_arguments(self) -> dict[str, Any]:
        """The arguments of ``StochasticModule`` for this library.

        Returns
        -------
        dict
            The twelve arguments by keyword, the lists copied, so that changing them leaves
            this model as it is.
        """
        arguments = {
            "cache_dir": self.directory,
            "species_ids": self.species_ids,
            "parameter_ids": self.parameter_ids,
            "compartment_ids": self.compartment_ids,
            "initial_state": self.initial_state,
            "parameter_values": self.parameter_values,
            "compartment_sizes": self.compartment_sizes,
            "stoich_data": self.stoich_data,
            "stoich_indices": self.stoich_indices,
            "stoich_indptr": self.stoich_indptr,
            "n_species": self.n_species,
            "n_reactions": self.n_reactions,
        }
        # Copies, so that changing them leaves this model as it is.
        return {k: list(v) if isinstance(v, list) else v for k, v in arguments.items()}

    def simulator(self) -> StochasticModule:
        """A new simulator core on this library.

        Returns
        -------
        _kavrel_core.StochasticModule
            The simulator; it has no clock (``time`` reads 0).

        Raises
        ------
        PermissionError
            For a cache entry that someone else could have put there: the library is loaded
            only after that check.
        FileNotFoundError
            For a cache entry that is gone.
        """
        from _kavrel_core import StochasticModule

        arguments = self.constructor_arguments()
        arguments["cache_dir"] = _cache.checked_entry(self.directory)
        return StochasticModule(**arguments)


def _other_reads(model: Model, species_index: dict[str, int]) -> set[int]:
    """The species that rules, triggers and event assignments read."""
    through: dict[str, set[int]] = {}  # rule variable -> the species its value reads

    def reads(text: str) -> set[int]:
        found: set[int] = set()
        for name in _expression.parse_text(text).names:
            variable = name.name
            if variable in through:
                found |= through[variable]
            elif variable in species_index:
                found.add(species_index[variable])
        return found

    expressions = {rule.variable: rule.expression for rule in model.rules}
    for variable in model.rule_order():  # dependencies first
        through[variable] = reads(expressions[variable])
    others: set[int] = set().union(*through.values())
    for event in model.events:
        others |= reads(event.trigger)
        for text in [*event.assignments.values(), event.delay, event.priority]:
            if text is not None:
                others |= reads(text)
    return others


def layout(
    model: Model,
    directory: str,
    generated: _codegen.Generated,
    conditions: Sequence[str] = (),
) -> CompiledModel:
    """The ``CompiledModel`` of a valid ``model`` whose library, generated as ``generated``
    (with the first-passage ``conditions``), is in ``directory``."""
    species_index = {id_: i for i, id_ in enumerate(model.species_ids)}
    parameter_index = {id_: i for i, id_ in enumerate(model.parameter_ids)}
    compartment_index = {id_: i for i, id_ in enumerate(model.compartment_ids)}
    boundary = {s.id for s in model.species if s.boundary}
    data: list[float] = []
    indices: list[int] = []
    indptr = [0]
    orders = [(0, 0)] * len(species_index)
    # Once per reaction on every compile and cache hit: reads the reaction's tuples rather than
    # the dicts its properties build.
    for reaction in model.reactions:
        stoichiometry = reaction.stoichiometry
        column = [
            (species_index[name], count)
            for name, count in stoichiometry.net_change
            if name not in boundary
        ]
        if len(column) > 1:
            column.sort()
        for i, count in column:
            indices.append(i)
            data.append(float(count))
        indptr.append(len(data))
        reactants = stoichiometry.reactants
        order = 0
        for _, count in reactants:
            order += count
        for name, count in reactants:
            if name not in boundary:
                i = species_index[name]
                if (order, count) > orders[i]:
                    orders[i] = (order, count)
    # A species that no reaction takes counts with the highest power at which a rate law
    # multiplies it (k * E^2 counts E twice), and at least once, where anything reads it.
    read: dict[int, int] = {}
    for reaction, reads in zip(model.reactions, generated.propensity_reads, strict=True):
        tree = reaction._parsed.tree  # parsed when the reaction was made
        for i in reads:
            if orders[i] == (0, 0):
                power = _expression.degree(tree, model.species[i].id)
                read[i] = max(read.get(i, 1), power or 1)
    for i in _other_reads(model, species_index):
        read.setdefault(i, 1)
    for i, power in read.items():
        if orders[i] == (0, 0) and model.species[i].id not in boundary:
            orders[i] = (power, 1)
    events = []
    for event in model.events:
        assert event.id is not None
        targets = [
            ("species", species_index[t])
            if t in species_index
            else ("parameter", parameter_index[t])
            if t in parameter_index
            else ("compartment", compartment_index[t])
            for t in event.assignments
        ]
        events.append(
            EventLayout(
                event.id,
                targets,
                event.initial_value,
                event.persistent,
                event.use_values_from_trigger_time,
                event.delay is not None,
                event.priority is not None,
            )
        )
    return CompiledModel(
        directory=directory,
        species_ids=model.species_ids,
        parameter_ids=model.parameter_ids,
        compartment_ids=model.compartment_ids,
        initial_state=model.initial_amounts(),
        parameter_values=[p.value for p in model.parameters],
        compartment_sizes=[c.size for c in model.compartments],
        stoich_data=data,
        stoich_indices=indices,
        stoich_indptr=indptr,
        n_species=len(model.species),
        n_reactions=len(model.reactions),
        output_ids=model.output_ids,
        events=events,
        reactant_orders=orders,
        reaction_ids=[reaction.id or f"R{j}" for j, reaction in enumerate(model.reactions)],
        propensity_reads=generated.propensity_reads,
        propensity_rules=generated.propensity_rules,
        propensity_time=generated.propensity_time,
        propensity_monotone=generated.propensity_monotone,
        conditions=list(conditions),
        continuous=continuous_targets(model),
    )


def continuous_targets(model: Model) -> list[tuple[str, int]]:
    """Per rate rule of ``model`` (valid), the kind and index of the value it moves."""
    indices = {
        kind: {id_: i for i, id_ in enumerate(ids)}
        for kind, ids in (
            ("species", model.species_ids),
            ("parameter", model.parameter_ids),
            ("compartment", model.compartment_ids),
        )
    }
    targets = []
    for rule in model.rate_rules:
        kind = next(kind for kind, index in indices.items() if rule.variable in index)
        targets.append((kind, indices[kind][rule.variable]))
    return targets


def _memo_key(cache_dir: str | os.PathLike[str] | None) -> tuple[str | None, ...]:
    """What, besides the model, decides which library a compile gives: the cache root (the
    argument, else the variables that choose it) and the compiler."""
    environ = os.environ
    return (
        None if cache_dir is None else os.fspath(cache_dir),
        environ.get("KAVREL_CACHE_DIR"),
        environ.get("XDG_CACHE_HOME"),
        environ.get("HOME"),
        environ.get("CC"),
        environ.get("PATH"),
    )


def _stamp(compiled: CompiledModel, root: str) -> tuple[object, ...] | None:
    """Identifies where ``compiled``'s library is as it is now: the directory that the cache
    root ``root`` (as given) leads to, and the library file (None when either is missing)."""
    try:
        status = os.stat(os.path.join(compiled.directory, _cache.LIBRARY_NAME))
        found = os.stat(root)  # follows links: the directory it resolves to
    except OSError:
        return None
    return (
        found.st_dev,
        found.st_ino,
        status.st_dev,
        status.st_ino,
        status.st_size,
        status.st_mtime_ns,
    )


def compile_model(
    model: Model,
    cache_dir: str | os.PathLike[str] | None = None,
    *,
    rebuild: bool = False,
    conditions: Sequence[str] = (),
) -> CompiledModel:
    """Validate ``model``, and compile its library unless the cache holds it.

    Parameters
    ----------
    model : Model
        The model.
    cache_dir : str or os.PathLike, optional
        The cache root (see ``Model.compile``).
    rebuild : bool, default False
        Compile again even where the cache holds the library.
    conditions : sequence of str, default ()
        First-passage conditions, expressions over the model's values (checked here), that
        the library computes too.

    Returns
    -------
    CompiledModel
        The compiled model.

    Raises
    ------
    kavrel.ModelError
        For a model that does not validate.
    kavrel.ExpressionError
        For a condition that reads a name without a value.
    kavrel.CompileError
        When the C compiler fails or is not found.

    Notes
    -----
    A model compiled before in this process, unchanged since (every ``add_*`` and ``set_*``
    counts as a change), for the same cache root and compiler, gives the same
    ``CompiledModel`` again without generating its source, as long as the root resolves to
    the same directory and the library file that it names is still the one found then.
    """
    revision = model._revision
    conditions = tuple(conditions)
    key = _memo_key(cache_dir) + ((conditions,) if conditions else ())
    if not rebuild:
        found = revision.compiled.get(key)
        if found is not None:
            count, compiled, root, stamp = found
            if count == revision.count and _stamp(compiled, root) == stamp:
                return compiled  # type: ignore[no-any-return]
    count = revision.count
    compiled = _compile_model(model, cache_dir, rebuild=rebuild, conditions=conditions)
    root = str(_cache.given_root(cache_dir))
    stamp = _stamp(compiled, root)
    if stamp is not None and os.path.realpath(root) == os.path.dirname(compiled.directory):
        revision.compiled[key] = (count, compiled, root, stamp)
    return compiled


def _compile_model(
    model: Model,
    cache_dir: str | os.PathLike[str] | None,
    *,
    rebuild: bool,
    conditions: tuple[str, ...] = (),
) -> CompiledModel:
    model.validate()
    if conditions:
        check_names(model, conditions)
    # The compiler's identity (its one `--version` run in this process) is found while the
    # source is generated.
    _cache.start_compiler_probe()
    try:
        generated = _codegen.generate(model, conditions)
        directory = _cache.build(generated.source, cache_dir, rebuild=rebuild)
    except BaseException:
        _cache.settle_compiler_probe()  # leaves no child behind, whatever failed
        raise
    return layout(model, str(directory), generated, conditions)


def _needs_a_clock(model: Model, compiled: CompiledModel) -> str | None:
    """What of ``model`` the simulator core cannot honour (it has no clock, rules over time or
    events), or None; ``compiled`` says which propensities read time, through rules too."""
    if model.events:
        return f"{len(model.events)} event(s)"
    if model.rate_rules:
        return f"{len(model.rate_rules)} rate rule(s)"
    for reaction, timed in zip(model.reactions, compiled.propensity_time, strict=True):
        if timed:
            return f"reaction {reaction.id!r}, whose rate law reads time"
    return None


def simulator_of(model: Model, cache_dir: str | os.PathLike[str] | None = None) -> StochasticModule:
    """A simulator core of ``model`` (``Model.simulator``).

    Parameters
    ----------
    model, cache_dir
        As ``compile_model`` takes them.

    Returns
    -------
    _kavrel_core.StochasticModule
        The simulator; a cached library that fails to load is rebuilt once.

    Raises
    ------
    kavrel.ModelError
        For a model that does not validate, or that has what the core cannot honour (events,
        a rate law that reads time).
    kavrel.CompileError
        When the C compiler fails or is not found.
    """
    compiled = compile_model(model, cache_dir)
    unhonoured = _needs_a_clock(model, compiled)
    if unhonoured is not None:
        raise ModelError(
            f"Model.simulator() cannot honour this model's {unhonoured}: its simulator has no "
            "clock and no events. Use kavrel.simulate(model, times) for an ensemble, or "
            "kavrel.Stepper(model) to advance one trajectory step by step"
        )
    try:
        return compiled.simulator()
    except FileNotFoundError:
        pass  # the root was removed since
    except RuntimeError as error:
        if not str(error).startswith(_LOAD_FAILURES):
            raise
    return compile_model(model, cache_dir, rebuild=True).simulator()
