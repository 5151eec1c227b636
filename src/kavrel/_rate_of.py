"""``rateOf(id)``: the rate of change of a value, as an expression over the model.

A library computes no derivative of its own: each ``rateOf(id)`` is replaced, before the C
is written, by an expression that gives the rate of change of ``id``'s value:

- a species that reactions change: the net rate of the reactions, ``sum_j n_j a_j`` over the
  reactions j that change it by ``n_j`` molecules a firing, ``a_j`` their propensities (so in
  the stochastic reading it is the expected rate of change of the amount given the state,
  and in the rate equations the rate of change itself);
- the variable of a rate rule: the rule's expression;
- a species read as a concentration, ``[S] = n / V``: ``(dn/dt - [S] dV/dt) / V``, with the
  reactions' net rate as ``dn/dt`` (or 0) and ``dV/dt`` the rate rule of its compartment (or 0
  for a compartment that no rate rule moves);
- anything else (a parameter, a compartment or a species that only events change): 0, as
  it is constant between events.

Refused, with a ``ModelError`` that names where: ``rateOf`` of a variable that an assignment
rule defines, and of a species read as a concentration whose compartment an assignment rule
sizes (their rates would need the derivative of an expression); a rate that reads itself (a
rate law that reads ``rateOf`` of a species that its own reaction changes, or any longer
chain of such reads); and rules whose values read each other once their ``rateOf`` are
replaced.
"""

from __future__ import annotations

import graphlib
from collections.abc import Callable, Iterable, Sequence
from typing import Any

from . import _expression
from ._errors import ModelError
from ._expression import Call, Chain, Name, Node, Number

# The model is a ``kavrel.Model`` (not imported: the model imports this module).
Model = Any

__all__ = ["Rates", "uses_rate_of"]


def uses_rate_of(model: Model, extra: Iterable[str] = ()) -> bool:
    """Whether any expression of ``model`` (or one of ``extra``) calls ``rateOf``."""
    if any("rateOf" in r._parsed.functions for r in model.reactions):
        return True
    texts = [r.expression for r in model.rules]
    texts += [r.expression for r in model.rate_rules]
    for event in model.events:
        texts.append(event.trigger)
        texts += list(event.assignments.values())
        texts += [text for text in (event.delay, event.priority) if text is not None]
    texts += list(extra)
    return any("rateOf" in _expression.parse_text(text).functions for text in texts)


def _replaced(node: Node, replace: Callable[[str, int], Node]) -> Node:
    """``node`` with every call of ``rateOf`` replaced by ``replace(id, column)``; the same
    object where there is none."""
    if isinstance(node, Call) and node.function == "rateOf":
        argument = node.arguments[0]
        assert isinstance(argument, Name)  # the parser makes sure
        return replace(argument.name, node.column)
    match node:
        case _expression.Number() | Name() | _expression.Time():
            return node
        case _expression.Unary(operator=operator, operand=operand, column=column):
            inner = _replaced(operand, replace)
            return node if inner is operand else _expression.Unary(operator, inner, column)
        case _expression.Not(operand=operand, column=column):
            inner = _replaced(operand, replace)
            return node if inner is operand else _expression.Not(inner, column)
        case Chain(operands=operands, operators=operators, column=column):
            items = tuple(_replaced(o, replace) for o in operands)
            same = all(a is b for a, b in zip(items, operands, strict=True))
            return node if same else Chain(items, operators, column)
        case _expression.Logical(operator=operator, operands=operands, column=column):
            items = tuple(_replaced(o, replace) for o in operands)
            same = all(a is b for a, b in zip(items, operands, strict=True))
            return node if same else _expression.Logical(operator, items, column)
        case Call(function=function, arguments=arguments, column=column):
            items = tuple(_replaced(a, replace) for a in arguments)
            same = all(a is b for a, b in zip(items, arguments, strict=True))
            return node if same else Call(function, items, column)
        case _expression.Power(base=base, exponent=exponent, column=column):
            new_base, new_exponent = _replaced(base, replace), _replaced(exponent, replace)
            if new_base is base and new_exponent is exponent:
                return node
            return _expression.Power(new_base, new_exponent, column)
        case _expression.Compare(operator=operator, left=left, right=right, column=column):
            new_left, new_right = _replaced(left, replace), _replaced(right, replace)
            if new_left is left and new_right is right:
                return node
            return _expression.Compare(operator, new_left, new_right, column)
    raise TypeError(f"not an expression node: {node!r}")


def _total(terms: Sequence[tuple[int, Node]], column: int) -> Node:
    """``sum n * tree`` over ``terms``, in order (a count of 1 multiplies nothing)."""
    operands: list[Node] = []
    operators: list[str] = []
    for count, tree in terms:
        size = abs(count)
        term = tree if size == 1 else Chain((Number(float(size), column), tree), ("*",), column)
        if operands:
            operators.append("+" if count > 0 else "-")
        elif count < 0:
            term = _expression.Unary("-", term, column)
        operands.append(term)
    if not operands:
        return Number(0.0, column)
    if len(operands) == 1:
        return operands[0]
    return Chain(tuple(operands), tuple(operators), column)


class Rates:
    """The rates of change of a valid ``model``'s values, for ``rateOf``.

    ``expand(tree, what)`` gives ``tree`` with every ``rateOf`` replaced; ``rule_order()``
    the assignment rules in an order where each comes after the rules that its replaced
    expression reads. Both raise ``ModelError`` for what the module's notes refuse.
    """

    def __init__(self, model: Model) -> None:
        self.model = model
        self.species = {s.id: s for s in model.species}
        self.rules = {r.variable: r for r in model.rules}
        self.rate_rules = {r.variable: r for r in model.rate_rules}
        # Per species that reactions change: (net change of a firing, reaction), in order.
        self.changed: dict[str, list[tuple[int, str]]] = {}
        self.laws: dict[str, Node] = {}
        for reaction in model.reactions:
            assert reaction.id is not None
            self.laws[reaction.id] = reaction._parsed.tree
            for name, count in reaction.stoichiometry.net_change:
                if not self.species[name].boundary:
                    self.changed.setdefault(name, []).append((count, reaction.id))
        self._rates: dict[str, Node] = {}
        self._laws: dict[str, Node] = {}
        self._path: list[str] = []  # what is being replaced, for the message of a cycle
        self.trees: dict[str, Node] = {}  # by rule_order: the rules' expressions, replaced

    def expand(self, tree: Node, what: str) -> Node:
        """``tree`` (of ``what``, for messages) with its ``rateOf`` replaced."""

        def replace(name: str, column: int) -> Node:
            return self.rate(name, what)

        return _replaced(tree, replace)

    def law(self, reaction: str) -> Node:
        """Reaction ``reaction``'s rate law with its ``rateOf`` replaced."""
        found = self._laws.get(reaction)
        if found is None:
            label = f"the rate law of reaction {reaction!r}"
            self._enter(label)
            try:
                found = self.expand(self.laws[reaction], label)
            finally:
                self._path.pop()
            self._laws[reaction] = found
        return found

    def rate(self, name: str, what: str) -> Node:
        """The expression of ``rateOf(name)``, read in ``what``."""
        found = self._rates.get(name)
        if found is not None:
            return found
        label = f"rateOf({name})"
        self._enter(label)
        try:
            found = self._rate(name, what)
        finally:
            self._path.pop()
        self._rates[name] = found
        return found

    def _enter(self, label: str) -> None:
        if label in self._path:
            cycle = [*self._path[self._path.index(label) :], label]
            raise ModelError(
                f"{cycle[0]} reads itself: " + " -> ".join(cycle) + "; a rate law cannot read "
                "rateOf of a species that its own reaction changes, directly or through others"
            )
        self._path.append(label)

    def _rate(self, name: str, what: str) -> Node:
        column = 0
        if name in self.rules:
            raise ModelError(
                f"{what}: rateOf({name}): an assignment rule defines {name!r}, and kavrel "
                "gives rateOf of a species, a parameter, a compartment or a rate rule's "
                "variable, not of a rule's expression"
            )
        rate_rule = self.rate_rules.get(name)
        if rate_rule is not None:
            return self.expand(_expression.parse(rate_rule.expression), f"rate rule {name!r}")
        species = self.species.get(name)
        if species is None:
            return Number(0.0, column)  # a parameter or compartment that only events change
        terms = [(count, self.law(reaction)) for count, reaction in self.changed.get(name, [])]
        net = _total(terms, column)
        if not species.concentration:
            return net
        compartment = species.compartment
        assert compartment is not None
        if compartment in self.rules:
            raise ModelError(
                f"{what}: rateOf({name}): species {name!r} is read as a concentration in "
                f"compartment {compartment!r}, whose size an assignment rule defines; kavrel "
                "does not differentiate the rule"
            )
        size = Name(compartment, column)
        if compartment not in self.rate_rules:
            return Chain((net, size), ("/",), column) if terms else Number(0.0, column)
        growth = self.rate(compartment, what)
        diluted = Chain((Name(name, column), growth), ("*",), column)
        return Chain((Chain((net, diluted), ("-",), column), size), ("/",), column)

    def rule_order(self) -> list[str]:
        """The rule variables, each after the rules that its expression reads once its
        ``rateOf`` are replaced (``ModelError`` for a cycle); ``trees`` keeps those
        expressions."""
        trees = {
            variable: self.expand(_expression.parse(rule.expression), f"rule {variable!r}")
            for variable, rule in self.rules.items()
        }
        # A species read as a concentration reads the rule of its compartment's size.
        sized = {
            s.id: s.compartment
            for s in self.species.values()
            if s.concentration and s.compartment in trees
        }
        graph = {
            variable: [
                sized.get(n.name, n.name)
                for n in _expression.names(tree)
                if n.name in trees or n.name in sized
            ]
            for variable, tree in trees.items()
        }
        try:
            order = list(graphlib.TopologicalSorter(graph).static_order())
        except graphlib.CycleError as error:
            cycle = list(reversed(error.args[1]))
            raise ModelError(
                "rules read each other through rateOf: " + " -> ".join(repr(v) for v in cycle)
            ) from None
        self.trees = trees
        return order


def check(model: Model) -> None:
    """Refuses (``ModelError``) a ``rateOf`` in ``model`` (valid otherwise) that the module's
    notes refuse."""
    rates = Rates(model)
    for reaction in model.reactions:
        assert reaction.id is not None
        rates.law(reaction.id)
    rates.rule_order()
    for rate_rule in model.rate_rules:
        rates.expand(_expression.parse(rate_rule.expression), f"rate rule {rate_rule.variable!r}")
    for event in model.events:
        label = f"event {event.id!r}"
        rates.expand(_expression.parse(event.trigger), f"{label}: trigger")
        for target, text in event.assignments.items():
            rates.expand(_expression.parse(text), f"{label}: assignment to {target!r}")
        for what, text in (("delay", event.delay), ("priority", event.priority)):
            if text is not None:
                rates.expand(_expression.parse(text), f"{label}: {what}")
