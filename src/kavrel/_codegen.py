"""C source of a model's library, and the library ABI (documented here, and only here).

The model library ABI, version 1
================================

A model library is a shared library ``<entry directory>/libmodel.dll`` (an ordinary ELF shared
object on Linux, whatever its name) exporting these plain C functions with default visibility::

    void compute_propensities(const double *x, const double *p, const double *c, double *out);
    int kavrel_abi_version(void);
    void kavrel_counts(int *out);
    void kavrel_propensities(double t, const double *x, const double *p, const double *c,
                             double *out);
    void kavrel_outputs(double t, const double *x, const double *p, const double *c,
                        double *out);
    void kavrel_event_triggers(double t, const double *x, const double *p, const double *c,
                               int *out);
    void kavrel_event_times(double t, const double *x, const double *p, const double *c,
                            double *out);
    void kavrel_event_assignments(int event, double t, const double *x, const double *p,
                                  const double *c, double *out);

Arrays are ``double`` in model order: ``x`` the species amounts (n_species), ``p`` the
parameter values (n_parameters), ``c`` the compartment sizes (n_compartments); ``t`` is the
time.

``compute_propensities``
    The simulator core's entry point: the n_reactions propensities at time 0, equal to
    ``kavrel_propensities(0.0, x, p, c, out)``.
``kavrel_abi_version``
    Returns 1.
``kavrel_counts``
    Writes 6 ints: n_species, n_parameters, n_compartments, n_reactions, n_outputs, n_events.
``kavrel_propensities``
    The n_reactions propensities at time ``t``.
``kavrel_outputs``
    The n_outputs values: every species in model order (its amount, or for a species that a
    rule defines the rule's value as an amount), then the values of the rule variables that
    are not species, in the order of the model's rules.
``kavrel_event_triggers``
    For each event (model order) 1 when its trigger is true, else 0.
``kavrel_event_times``
    For each event, the time at which its trigger may next become true through ``time``
    alone: for a trigger ``time >= E``, ``time > E``, ``E <= time``, ``E < time`` or
    ``time == E`` where E does not read ``time`` (directly or through rules), the value of E;
    otherwise ``INFINITY``. A runner ends a step exactly at such a time when it lies after
    the current time and before the step's end.
``kavrel_event_assignments``
    The values of event number ``event``'s assignments, in its assignment order, computed
    from the given values. A value for a species is an amount (a species read as a
    concentration gets the expression's value times its compartment's size). An event number
    out of range writes nothing. The targets are not in the library: they are in
    ``CompiledModel.events``.

Semantics: a species read as a concentration stands for ``x[i] / c[j]`` in every expression.
A rule's value replaces every read of its variable; rules are evaluated first, in dependency
order, in each function. Expressions follow the rate-law language (see ``_expression``).

A library written by hand that exports only ``compute_propensities`` runs too: it has no rules
(the outputs are the species), no events and no clock.

Nothing the user wrote reaches the C text except through the parse tree: identifiers become
array slots, numbers are printed exactly, and the file has no comment that holds model text.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Final

from . import _expression

if TYPE_CHECKING:
    from ._model import Model

__all__ = ["ABI_VERSION", "generate_source"]

ABI_VERSION: Final = 1

_ARGUMENTS: Final = "double t, const double *x, const double *p, const double *c"
_UNUSED: Final = "(void)t; (void)x; (void)p; (void)c;"

_HELPERS: Final[Mapping[str, str]] = {
    # NaN in either argument gives NaN: the language's min and max are not C's fmin and fmax.
    "min": "static double kavrel_min(double a, double b) { return (a < b || isnan(a)) ? a : b; }",
    "max": "static double kavrel_max(double a, double b) { return (a > b || isnan(a)) ? a : b; }",
}


class _Layout:
    """Slots of a validated model: the C text that stands for each identifier."""

    def __init__(self, model: Model) -> None:
        self.model = model
        self.rule_order = model.rule_order()
        self.rule_slot = {variable: f"r[{k}]" for k, variable in enumerate(self.rule_order)}
        compartment_index = {id_: j for j, id_ in enumerate(model.compartment_ids)}
        self.slots: dict[str, str] = {}
        self.size_of: dict[str, str] = {}  # concentration species -> its compartment's size
        for j, compartment in enumerate(model.compartments):
            self.slots[compartment.id] = f"c[{j}]"
        for i, species in enumerate(model.species):
            if species.concentration:
                assert species.compartment is not None
                size = f"c[{compartment_index[species.compartment]}]"
                self.size_of[species.id] = size
                self.slots[species.id] = f"(x[{i}] / {size})"
            else:
                self.slots[species.id] = f"x[{i}]"
        for i, parameter in enumerate(model.parameters):
            self.slots[parameter.id] = f"p[{i}]"
        self.slots.update(self.rule_slot)
        self.trees = {
            variable: _expression.parse(rule.expression)
            for variable, rule in zip((r.variable for r in model.rules), model.rules, strict=True)
        }
        # Which rules read time, directly or through other rules (rule_order puts
        # dependencies first).
        self.timed_rules: set[str] = set()
        for variable in self.rule_order:
            tree = self.trees[variable]
            if _expression.reads_time(tree) or any(
                name.name in self.timed_rules for name in _expression.names(tree)
            ):
                self.timed_rules.add(variable)

    def depends_on_time(self, tree: _expression.Node) -> bool:
        return _expression.reads_time(tree) or any(
            name.name in self.timed_rules for name in _expression.names(tree)
        )

    def c(self, tree: _expression.Node) -> str:
        return _expression.to_c(tree, self.slots, "t")

    def as_amount(self, target: str, value: str) -> str:
        size = self.size_of.get(target)
        return value if size is None else f"({value} * {size})"


def _function(signature: str, body: list[str], rules: str) -> list[str]:
    return [f"{signature} {{", f"    {_UNUSED}", *([f"    {rules}"] if rules else []), *body, "}"]


def generate_source(model: Model) -> str:
    """The C source of ``model``'s library (the model must be valid)."""
    from . import __version__

    layout = _Layout(model)
    reactions = [_expression.parse(r.rate_law) for r in model.reactions]
    triggers = [_expression.parse(e.trigger) for e in model.events]
    assignments = [
        [(target, _expression.parse(text)) for target, text in e.assignments.items()]
        for e in model.events
    ]
    texts = [r.expression for r in model.rules] + [r.rate_law for r in model.reactions]
    texts += [e.trigger for e in model.events]
    texts += [text for e in model.events for text in e.assignments.values()]
    used = set().union(*(_expression.parse_text(text).functions for text in texts))

    n_rules = len(layout.rule_order)
    lines = [
        f"/* Model library generated by kavrel {__version__}: library ABI {ABI_VERSION}. */",
        "#include <math.h>",
        "",
        "int kavrel_abi_version(void);",
        "void kavrel_counts(int *out);",
        "void compute_propensities(const double *x, const double *p, const double *c, "
        "double *out);",
        *(
            f"void kavrel_{name}({_ARGUMENTS}, {kind} *out);"
            for name, kind in (
                ("propensities", "double"),
                ("outputs", "double"),
                ("event_triggers", "int"),
                ("event_times", "double"),
            )
        ),
        f"void kavrel_event_assignments(int event, {_ARGUMENTS}, double *out);",
        "",
    ]
    lines += [_HELPERS[name] for name in ("min", "max") if name in used]
    if n_rules:
        lines += [
            "",
            f"static void kavrel_rules({_ARGUMENTS}, double *r) {{",
            f"    {_UNUSED}",
            *(
                f"    {layout.rule_slot[v]} = {layout.c(layout.trees[v])};"
                for v in layout.rule_order
            ),
            "}",
        ]
    declare = f"double r[{n_rules}]; kavrel_rules(t, x, p, c, r);" if n_rules else ""

    counts = [
        len(model.species),
        len(model.parameters),
        len(model.compartments),
        len(model.reactions),
        len(model.output_ids),
        len(model.events),
    ]
    lines += [
        "",
        f"int kavrel_abi_version(void) {{ return {ABI_VERSION}; }}",
        "",
        "void kavrel_counts(int *out) {",
        *(f"    out[{k}] = {count};" for k, count in enumerate(counts)),
        "}",
        "",
    ]
    lines += _function(
        f"void kavrel_propensities({_ARGUMENTS}, double *out)",
        ["    (void)out;"]
        + [f"    out[{j}] = {layout.c(tree)};" for j, tree in enumerate(reactions)],
        declare,
    )
    lines += [
        "",
        "void compute_propensities(const double *x, const double *p, const double *c, "
        "double *out) {",
        "    kavrel_propensities(0.0, x, p, c, out);",
        "}",
        "",
    ]
    outputs = []
    for i, species in enumerate(model.species):
        if species.id in layout.rule_slot:
            outputs.append(layout.as_amount(species.id, layout.rule_slot[species.id]))
        else:
            outputs.append(f"x[{i}]")
    outputs += [layout.rule_slot[v] for v in model.output_ids[len(model.species) :]]
    lines += _function(
        f"void kavrel_outputs({_ARGUMENTS}, double *out)",
        ["    (void)out;"] + [f"    out[{k}] = {text};" for k, text in enumerate(outputs)],
        declare,
    )
    lines.append("")
    lines += _function(
        f"void kavrel_event_triggers({_ARGUMENTS}, int *out)",
        ["    (void)out;"]
        + [f"    out[{e}] = {layout.c(tree)} != 0.0;" for e, tree in enumerate(triggers)],
        declare,
    )
    lines.append("")
    times = []
    for e, tree in enumerate(triggers):
        bound = _expression.trigger_time(tree, layout.depends_on_time)
        times.append(f"    out[{e}] = {'INFINITY' if bound is None else layout.c(bound)};")
    lines += _function(
        f"void kavrel_event_times({_ARGUMENTS}, double *out)", ["    (void)out;", *times], declare
    )
    lines.append("")
    cases = []
    for e, event in enumerate(assignments):
        cases.append(f"    case {e}:")
        cases += [
            f"        out[{k}] = {layout.as_amount(target, layout.c(tree))};"
            for k, (target, tree) in enumerate(event)
        ]
        cases.append("        break;")
    lines += _function(
        f"void kavrel_event_assignments(int event, {_ARGUMENTS}, double *out)",
        [
            "    (void)out;",
            "    switch (event) {",
            *cases,
            "    default:",
            "        break;",
            "    }",
        ],
        declare,
    )
    return "\n".join(lines) + "\n"
