"""The rate-law language: tokenizer, parser, tree, Python evaluation and C emission.

The language (rate laws, rule expressions, event triggers and assignments):

- numbers: ``12``, ``0.5``, ``.5``, ``1e-3``, ``2.5E+4``, read exactly as Python's ``float``
  reads them (a literal too large for a double is infinity);
- identifiers: ``[A-Za-z_][A-Za-z0-9_]*``, optionally qualified once as ``R1.k`` (one name);
- ``+ - * /``, power ``^`` (``**`` is the same operator), unary ``-`` and ``+``, parentheses;
- comparisons ``< <= > >= == !=`` (one per operand pair; chains such as ``a < b < c`` are refused),
  infix ``and`` / ``or`` and prefix ``not``;
- the functions ``exp log log10 sqrt pow abs min max floor ceil sin cos tan piecewise``, the
  inverse and hyperbolic functions ``asin acos atan sinh cosh tanh asinh acosh atanh``, and
  ``factorial`` (n! for a whole n from 0, infinity above 170, NaN for any other n);
- the symbol ``time``;
- ``rateOf(id)``: the rate of change of ``id``'s value at that moment (see ``kavrel._rate_of``:
  of a species that reactions change, their net rate from the propensities; of a rate rule's
  variable, the rule's value; of a constant, 0). Its argument is an id;
- the draws ``normal(mean, sd)``, ``uniform(low, high)``, ``bernoulli(p)``, ``binomial(n, p)``,
  ``cauchy(location, scale)`` (or ``cauchy(scale)``, location 0), ``chisquare(df)``,
  ``exponential(rate)``, ``gamma(shape, scale)``, ``laplace(location, scale)`` (or
  ``laplace(scale)``), ``lognormal(mean, sd)`` (of the logarithm), ``poisson(mean)`` and
  ``rayleigh(scale)``, each also truncated to ``[lower, upper]`` by two more arguments
  (``normal(0, 1, -inf, 0.5)``; not ``uniform`` and ``bernoulli``): a new value from the
  trajectory's own random stream at every evaluation (see ``DRAWS``).

Precedence, loosest first: ``or``, ``and``, ``not``, comparisons, ``+ -``, ``* /``, unary minus,
``^``. Binary operators group to the left except ``^``, which groups to the right, so
``-2 ^ 2`` is ``-(2 ^ 2)`` and ``2 ^ 3 ^ 2`` is ``2 ^ (3 ^ 2)``.

Values are IEEE doubles and every operation is the C library's: division by zero gives an
infinity or NaN, ``log`` is the natural logarithm, ``pow``/``^`` is C's ``pow``. ``min`` and
``max`` take one or more arguments and give NaN when any argument is NaN.
``piecewise(value1, condition1, value2, condition2, ..., otherwise)`` gives the value of the
first true condition, else ``otherwise``; without ``otherwise`` it gives NaN when no condition
holds.

Truth values: a comparison, ``and``, ``or`` and ``not`` give a truth value. Used as a number
(``k * (X > 10)``) true is 1 and false is 0; a number used as a condition is true when it is
not 0 (NaN is true, as in C).

Nothing in here runs user text: the parser builds a tree, Python evaluation walks it, and C
emission prints numbers exactly (their shortest round-trip form) and takes every name's C text
from a table that the caller supplies, so no identifier reaches C.
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from functools import lru_cache
from typing import Any, Final

import numpy as np

from ._errors import ExpressionError

__all__ = [
    "DRAWS",
    "FUNCTIONS",
    "RESERVED_WORDS",
    "Call",
    "Chain",
    "Compare",
    "Logical",
    "Name",
    "Node",
    "Not",
    "Number",
    "Power",
    "Time",
    "Unary",
    "condition_to_c",
    "draws",
    "evaluate",
    "is_identifier",
    "names",
    "parse",
    "reads_time",
    "to_c",
    "trigger_time",
]

# The draws: name -> the numbers of arguments each takes. The last two of the longest form are
# the bounds of a truncation, both included (the samplers are in _codegen). An invalid
# parameter (a negative sd, a probability outside [0, 1], bounds that hold no value...) gives
# NaN. Their names stay free as identifiers (``gamma`` may be a parameter): only a call draws.
DRAWS: Final[Mapping[str, tuple[int, ...]]] = {
    "normal": (2, 4),
    "uniform": (2,),
    "bernoulli": (1,),
    "binomial": (2, 4),
    "cauchy": (1, 2, 4),
    "chisquare": (1, 3),
    "exponential": (1, 3),
    "gamma": (2, 4),
    "laplace": (1, 2, 4),
    "lognormal": (2, 4),
    "poisson": (1, 3),
    "rayleigh": (1, 3),
}

# Name -> (fewest arguments, most arguments or None for no limit).
FUNCTIONS: Final[Mapping[str, tuple[int, int | None]]] = {
    "exp": (1, 1),
    "log": (1, 1),
    "log10": (1, 1),
    "sqrt": (1, 1),
    "pow": (2, 2),
    "abs": (1, 1),
    "min": (1, None),
    "max": (1, None),
    "floor": (1, 1),
    "ceil": (1, 1),
    "sin": (1, 1),
    "cos": (1, 1),
    "tan": (1, 1),
    "asin": (1, 1),
    "acos": (1, 1),
    "atan": (1, 1),
    "sinh": (1, 1),
    "cosh": (1, 1),
    "tanh": (1, 1),
    "asinh": (1, 1),
    "acosh": (1, 1),
    "atanh": (1, 1),
    "factorial": (1, 1),
    "piecewise": (1, None),
    "rateOf": (1, 1),
    **{name: (min(counts), max(counts)) for name, counts in DRAWS.items()},
}

RESERVED_WORDS: Final[frozenset[str]] = frozenset(
    {"time", "and", "or", "not", *(name for name in FUNCTIONS if name not in DRAWS)}
)

# Deepest nesting of parentheses, calls and prefix operators that an expression may have:
# keeps the tree walks well inside Python's recursion limit.
MAX_DEPTH: Final = 100

_ID = r"[A-Za-z_][A-Za-z0-9_]*"
_IDENTIFIER = re.compile(rf"{_ID}(?:\.{_ID})?\Z")
_TOKEN = re.compile(
    rf"""
    (?P<space>\s+)
  | (?P<number>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)
  | (?P<name>{_ID}(?:\.{_ID})?)
  | (?P<operator>\*\*|<=|>=|==|!=|[-+*/^(),<>])
    """,
    re.VERBOSE,
)


def is_identifier(text: str) -> bool:
    """Whether ``text`` is a valid id: ``[A-Za-z_][A-Za-z0-9_]*``, once qualified at most."""
    return _IDENTIFIER.match(text) is not None


# The tree. Every node records the column (from 1) where its text starts, for messages.


@dataclass(frozen=True, slots=True)
class Number:
    """A numeric literal."""

    value: float
    column: int


@dataclass(frozen=True, slots=True)
class Name:
    """An identifier: a species, parameter, compartment or rule variable."""

    name: str
    column: int


@dataclass(frozen=True, slots=True)
class Time:
    """The symbol ``time``."""

    column: int


@dataclass(frozen=True, slots=True)
class Unary:
    """Unary ``-`` or ``+``."""

    operator: str
    operand: Node
    column: int


@dataclass(frozen=True, slots=True)
class Not:
    """Prefix ``not``."""

    operand: Node
    column: int


@dataclass(frozen=True, slots=True)
class Chain:
    """Operands joined left to right by ``+ -`` or by ``* /``: ``((a op1 b) op2 c) ...``."""

    operands: tuple[Node, ...]
    operators: tuple[str, ...]
    column: int


@dataclass(frozen=True, slots=True)
class Power:
    """``base ^ exponent``."""

    base: Node
    exponent: Node
    column: int


@dataclass(frozen=True, slots=True)
class Compare:
    """One comparison."""

    operator: str
    left: Node
    right: Node
    column: int


@dataclass(frozen=True, slots=True)
class Logical:
    """Operands joined by ``and`` or by ``or`` (all of one kind), left to right."""

    operator: str
    operands: tuple[Node, ...]
    column: int


@dataclass(frozen=True, slots=True)
class Call:
    """A call of one of the language's functions."""

    function: str
    arguments: tuple[Node, ...]
    column: int


Node = Number | Name | Time | Unary | Not | Chain | Power | Compare | Logical | Call

# Binding strength of the infix operators; prefix '-'/'+' bind at _UNARY, 'not' at _NOT.
_OR, _AND, _NOT, _COMPARE, _SUM, _PRODUCT, _UNARY, _POWER = range(1, 9)
_INFIX: Final[Mapping[str, int]] = {
    "or": _OR,
    "and": _AND,
    "<": _COMPARE,
    "<=": _COMPARE,
    ">": _COMPARE,
    ">=": _COMPARE,
    "==": _COMPARE,
    "!=": _COMPARE,
    "+": _SUM,
    "-": _SUM,
    "*": _PRODUCT,
    "/": _PRODUCT,
    "^": _POWER,
    "**": _POWER,
}


@dataclass(frozen=True, slots=True)
class _Token:
    kind: str  # "number", "name", "operator" or "end"
    text: str
    column: int


def _describe(token: _Token) -> str:
    return "end of expression" if token.kind == "end" else repr(token.text)


def _tokens(text: str) -> list[_Token]:
    tokens = []
    position = 0
    for matched in _TOKEN.finditer(text):
        start = matched.start()
        if start != position:  # a character that no token takes
            break
        kind = matched.lastgroup
        assert kind is not None
        if kind != "space":
            tokens.append(_Token(kind, matched.group(), start + 1))
        position = matched.end()
    if position < len(text):
        raise _error(text, f"unexpected character {text[position]!r}", position + 1)
    tokens.append(_Token("end", "", len(text) + 1))
    return tokens


def _error(text: str, detail: str, column: int | None) -> ExpressionError:
    detail += "" if column is None else f" at column {column}"
    return ExpressionError(f"expression {text!r}: {detail}", text, column, detail)


class _Parser:
    def __init__(self, text: str) -> None:
        self.text = text
        self.tokens = _tokens(text)
        self.position = 0
        self.depth = 0
        self.names: list[Name] = []  # in the order they are written
        self.functions: set[str] = set()
        self.time = False  # whether the symbol time occurs

    def peek(self) -> _Token:
        return self.tokens[self.position]

    def take(self) -> _Token:
        token = self.tokens[self.position]
        self.position += 1
        return token

    def fail(self, detail: str, token: _Token) -> ExpressionError:
        return _error(self.text, detail, token.column)

    def expect(self, operator: str, context: str) -> _Token:
        token = self.take()
        if token.kind != "operator" or token.text != operator:
            raise self.fail(f"expected {operator!r} {context}, found {_describe(token)}", token)
        return token

    def parse(self) -> Node:
        if self.peek().kind == "end":
            raise self.fail("the expression is empty", self.peek())
        node = self.expression(_OR)
        token = self.peek()
        if token.kind != "end":
            raise self.fail(f"unexpected {_describe(token)}", token)
        return node

    def infix(self, token: _Token) -> int | None:
        if token.kind == "operator" or (token.kind == "name" and token.text in ("and", "or")):
            return _INFIX.get(token.text)
        return None

    def expression(self, weakest: int) -> Node:
        """Operands joined by operators binding at least as strongly as ``weakest``."""
        self.depth += 1
        if self.depth > MAX_DEPTH:
            raise self.fail(
                f"the expression is nested more than {MAX_DEPTH} levels deep", self.peek()
            )
        left = self.prefix()
        compared = False  # whether this level already holds a comparison: a < b < c
        # The open run of this level: operands joined by one family of operators (+ -, * /,
        # and, or), gathered in lists so that a long run costs linear time; ``left`` stands
        # for it once it is closed.
        run: list[Node] = []
        run_operators: list[str] = []
        run_family: tuple[str, ...] = ()
        run_column = 0

        def closed() -> Node:
            if not run:
                return left
            if run_family in (("and",), ("or",)):
                return Logical(run_family[0], tuple(run), run_column)
            return Chain(tuple(run), tuple(run_operators), run_column)

        while True:
            token = self.peek()
            strength = self.infix(token)
            if strength is None or strength < weakest:
                break
            self.take()
            operator = "^" if token.text == "**" else token.text
            if strength in (_OR, _AND, _SUM, _PRODUCT):
                right = self.expression(strength + 1)
                if strength == _SUM:
                    family: tuple[str, ...] = ("+", "-")
                elif strength == _PRODUCT:
                    family = ("*", "/")
                else:
                    family = (operator,)
                if run and family == run_family:
                    run.append(right)
                    run_operators.append(operator)
                    continue
                left = closed()
                run, run_operators = [left, right], [operator]
                run_family, run_column = family, token.column
                continue
            left = closed()
            run, run_operators = [], []
            if strength == _POWER:
                # Right-grouping, and the exponent may carry its own sign: 2 ^ -1.
                left = Power(left, self.expression(_UNARY), token.column)
                continue
            right = self.expression(strength + 1)
            if compared:
                raise self.fail("comparisons cannot be chained: join them with 'and'", token)
            compared = True
            left = Compare(operator, left, right, token.column)
        left = closed()
        self.depth -= 1
        return left

    def prefix(self) -> Node:
        token = self.take()
        if token.kind == "number":
            return Number(float(token.text), token.column)
        if token.kind == "operator":
            if token.text in ("-", "+"):
                return Unary(token.text, self.expression(_UNARY), token.column)
            if token.text == "(":
                inner = self.expression(_OR)
                self.expect(")", f"to close the '(' at column {token.column}")
                return inner
        if token.kind == "name":
            if token.text == "not":
                return Not(self.expression(_NOT), token.column)
            if token.text in ("and", "or"):
                raise self.fail(f"{token.text!r} needs an operand before it", token)
            following = self.peek()
            is_call = following.kind == "operator" and following.text == "("
            if token.text == "time":
                if is_call:
                    raise self.fail("'time' is a symbol, not a function", token)
                self.time = True
                return Time(token.column)
            if is_call:
                return self.call(token)
            if token.text in FUNCTIONS and token.text not in DRAWS:
                raise self.fail(
                    f"{token.text!r} is a function: call it as {token.text}(...)", token
                )
            name = Name(token.text, token.column)
            self.names.append(name)
            return name
        raise self.fail(f"expected a number, a name or '(', found {_describe(token)}", token)

    def call(self, name: _Token) -> Node:
        if name.text not in FUNCTIONS:
            raise self.fail(f"unknown function {name.text!r}", name)
        opening = self.take()
        arguments: list[Node] = []
        if not (self.peek().kind == "operator" and self.peek().text == ")"):
            while True:
                arguments.append(self.expression(_OR))
                token = self.peek()
                if token.kind == "operator" and token.text == ",":
                    self.take()
                    continue
                break
        self.expect(")", f"to close the call of {name.text!r} at column {opening.column}")
        fewest, most = FUNCTIONS[name.text]
        counts = DRAWS.get(name.text)
        if counts is not None and len(arguments) not in counts:
            wanted = " or ".join(map(str, counts))
            raise self.fail(f"{name.text}() takes {wanted} arguments, not {len(arguments)}", name)
        if len(arguments) < fewest or (most is not None and len(arguments) > most):
            if fewest == most:
                wanted = f"{fewest}"
            else:
                wanted = f"at least {fewest}" if most is None else f"{fewest} to {most}"
            plural = "" if (most or fewest) == 1 else "s"
            raise self.fail(
                f"{name.text}() takes {wanted} argument{plural}, not {len(arguments)}", name
            )
        if name.text == "rateOf" and not isinstance(arguments[0], Name):
            raise self.fail(
                "rateOf() takes the id of a species, a parameter or a compartment",
                name,
            )
        self.functions.add(name.text)
        return Call(name.text, tuple(arguments), name.column)


@dataclass(frozen=True, slots=True)
class Parsed:
    """An expression's tree, the names it reads (in written order), the functions it calls and
    whether it reads ``time`` itself."""

    tree: Node
    names: tuple[Name, ...]
    functions: frozenset[str]
    time: bool


def degree(node: Node, name: str) -> int | None:
    """How many times a product of powers multiplies ``name`` in ``node``: 2 for ``k * X^2 *
    Y``, the larger of the terms' for a sum, 0 where ``name`` does not occur, and None where
    the expression is no such form in ``name`` (a quotient by it, a function of it, a power
    that is not a whole constant)."""
    if isinstance(node, Name):
        return 1 if node.name == name else 0
    if isinstance(node, Number | Time):
        return 0
    if isinstance(node, Unary):
        return degree(node.operand, name)
    if isinstance(node, Chain):
        degrees = [degree(operand, name) for operand in node.operands]
        if any(d is None for d in degrees):
            return None
        known = [d for d in degrees if d is not None]
        if node.operators[0] in "+-":
            return max(known)
        total = known[0]
        for operator, d in zip(node.operators, known[1:], strict=True):
            if operator == "/" and d != 0:
                return None
            total += d
        return total
    if isinstance(node, Power):
        base = degree(node.base, name)
        exponent = node.exponent
        if base == 0 and degree(exponent, name) == 0:
            return 0
        if (
            base is not None
            and isinstance(exponent, Number)
            and exponent.value >= 0
            and exponent.value == int(exponent.value)
        ):
            return base * int(exponent.value)
        return None
    reads = (
        node.arguments
        if isinstance(node, Call)
        else node.operands
        if isinstance(node, Logical)
        else (node.left, node.right)
        if isinstance(node, Compare)
        else (node.operand,)
    )
    return 0 if all(degree(part, name) == 0 for part in reads) else None


@lru_cache(maxsize=4096)
def parse_text(text: str) -> Parsed:
    """``parse``, with the names and functions that the parser met on the way."""
    if not isinstance(text, str):
        raise ExpressionError(
            f"an expression must be a str, not {type(text).__name__}", repr(text), None
        )
    parser = _Parser(text)
    tree = parser.parse()
    return Parsed(tree, tuple(parser.names), frozenset(parser.functions), parser.time)


def parse(text: str) -> Node:
    """The tree of an expression; raises ``ExpressionError`` with the column of the fault."""
    return parse_text(text).tree


def children(node: Node) -> tuple[Node, ...]:
    """The direct sub-expressions of ``node``."""
    match node:
        case Unary(operand=operand) | Not(operand=operand):
            return (operand,)
        case Chain(operands=operands) | Logical(operands=operands):
            return operands
        case Call(arguments=arguments):
            return arguments
        case Power(base=base, exponent=exponent):
            return (base, exponent)
        case Compare(left=left, right=right):
            return (left, right)
    return ()


def walk(node: Node) -> Iterator[Node]:
    """Every node of the tree, ``node`` first."""
    pending = [node]
    while pending:
        current = pending.pop()
        yield current
        pending.extend(reversed(children(current)))


def names(node: Node) -> list[Name]:
    """The identifiers that ``node`` reads, in the order they are written (with repeats)."""
    return [item for item in walk(node) if isinstance(item, Name)]


def draws(node: Node) -> bool:
    """Whether ``node`` calls a draw itself (not through rules)."""
    return any(isinstance(item, Call) and item.function in DRAWS for item in walk(node))


def reads_time(node: Node) -> bool:
    """Whether ``node`` contains the symbol ``time`` itself (not through rules)."""
    return any(isinstance(item, Time) for item in walk(node))


def trigger_time(node: Node, depends_on_time: Callable[[Node], bool]) -> Node | None:
    """For ``time >= E``, ``time > E``, ``E <= time``, ``E < time`` or ``time == E``, E.

    ``depends_on_time`` tells whether an expression reads ``time``, directly or through
    rules; E must not. Any other trigger gives None.
    """
    if not isinstance(node, Compare):
        return None
    if isinstance(node.left, Time) and node.operator in (">=", ">", "=="):
        bound = node.right
    elif isinstance(node.right, Time) and node.operator in ("<=", "<"):
        bound = node.left
    else:
        return None
    return None if depends_on_time(bound) else bound


def is_truth_value(node: Node) -> bool:
    """Whether ``node`` gives a truth value (a comparison, ``and``, ``or``, ``not``)."""
    return isinstance(node, Compare | Logical | Not)


# Python evaluation: the same IEEE arithmetic as the generated C. The math module calls the
# platform's C library; where it raises instead of returning inf or NaN, numpy's float64
# gives the C library's result.


def _c_function(
    exact: Callable[..., float], fallback: Callable[..., np.float64]
) -> Callable[..., float]:
    def call(*arguments: float) -> float:
        try:
            return float(exact(*arguments))
        except (ValueError, OverflowError):
            with np.errstate(all="ignore"):
                return float(fallback(*(np.float64(value) for value in arguments)))

    return call


def _divide(numerator: float, denominator: float) -> float:
    if denominator == 0.0:
        with np.errstate(all="ignore"):
            return float(np.float64(numerator) / np.float64(denominator))
    return numerator / denominator


def _floor(value: float) -> float:
    return float(np.floor(value))


def _ceil(value: float) -> float:
    return float(np.ceil(value))


def _factorial(value: float) -> float:
    # As the generated C: the product 2 * 3 * ... * n in order, for a whole n from 0 to 170.
    if not value >= 0.0:
        return math.nan
    if math.isinf(value):
        return math.inf
    if value != math.floor(value):
        return math.nan
    if value > 170.0:
        return math.inf
    result, factor = 1.0, 2.0
    while factor <= value:
        result *= factor
        factor += 1.0
    return result


def _minimum(a: float, b: float) -> float:
    return a if (a < b or math.isnan(a)) else b


def _maximum(a: float, b: float) -> float:
    return a if (a > b or math.isnan(a)) else b


_PYTHON_FUNCTIONS: Final[Mapping[str, Callable[..., float]]] = {
    "exp": _c_function(math.exp, np.exp),
    "log": _c_function(math.log, np.log),
    "log10": _c_function(math.log10, np.log10),
    "sqrt": _c_function(math.sqrt, np.sqrt),
    "pow": _c_function(math.pow, np.power),
    "abs": math.fabs,
    "floor": _floor,
    "ceil": _ceil,
    "sin": _c_function(math.sin, np.sin),
    "cos": _c_function(math.cos, np.cos),
    "tan": _c_function(math.tan, np.tan),
    "asin": _c_function(math.asin, np.arcsin),
    "acos": _c_function(math.acos, np.arccos),
    "atan": _c_function(math.atan, np.arctan),
    "sinh": _c_function(math.sinh, np.sinh),
    "cosh": _c_function(math.cosh, np.cosh),
    "tanh": _c_function(math.tanh, np.tanh),
    "asinh": _c_function(math.asinh, np.arcsinh),
    "acosh": _c_function(math.acosh, np.arccosh),
    "atanh": _c_function(math.atanh, np.arctanh),
    "factorial": _factorial,
}

_COMPARISONS: Final[Mapping[str, Callable[[float, float], bool]]] = {
    "<": lambda a, b: a < b,
    "<=": lambda a, b: a <= b,
    ">": lambda a, b: a > b,
    ">=": lambda a, b: a >= b,
    "==": lambda a, b: a == b,
    "!=": lambda a, b: a != b,
}


def evaluate(node: Node, values: Mapping[str, float], time: float = 0.0) -> float:
    """The value of ``node`` as the generated C computes it; truth values give 1.0 or 0.0.

    ``values`` maps every identifier that ``node`` reads to its value.
    """
    if is_truth_value(node):
        return 1.0 if _holds(node, values, time) else 0.0
    match node:
        case Number(value=value):
            return value
        case Name(name=name):
            return float(values[name])
        case Time():
            return float(time)
        case Unary(operator=operator, operand=operand):
            value = evaluate(operand, values, time)
            return -value if operator == "-" else value
        case Chain(operands=operands, operators=operators):
            result = evaluate(operands[0], values, time)
            for operator, operand in zip(operators, operands[1:], strict=True):
                value = evaluate(operand, values, time)
                if operator == "+":
                    result = result + value
                elif operator == "-":
                    result = result - value
                elif operator == "*":
                    result = result * value
                else:
                    result = _divide(result, value)
            return result
        case Power(base=base, exponent=exponent):
            return _PYTHON_FUNCTIONS["pow"](
                evaluate(base, values, time), evaluate(exponent, values, time)
            )
        case Call(function="piecewise", arguments=arguments):
            for index in range(0, len(arguments) - 1, 2):
                if _holds(arguments[index + 1], values, time):
                    return evaluate(arguments[index], values, time)
            return evaluate(arguments[-1], values, time) if len(arguments) % 2 else math.nan
        case Call(function="min" | "max" as function, arguments=arguments):
            pick = _minimum if function == "min" else _maximum
            result = evaluate(arguments[0], values, time)
            for argument in arguments[1:]:
                result = pick(result, evaluate(argument, values, time))
            return result
        case Call(function="rateOf", column=column):
            detail = "rateOf() has a value only in a simulation of the model"
            raise ExpressionError(detail, "rateOf", column, detail)
        case Call(function=function, column=column) if function in DRAWS:
            detail = (
                f"{function}() draws from the trajectory's random stream: it has a value only "
                "in a simulation"
            )
            raise ExpressionError(f"{detail} (column {column})", function, column, detail)
        case Call(function=function, arguments=arguments):
            return _PYTHON_FUNCTIONS[function](
                *(evaluate(argument, values, time) for argument in arguments)
            )
    raise TypeError(f"not an expression node: {node!r}")


def _holds(node: Node, values: Mapping[str, float], time: float) -> bool:
    """``node`` as a condition."""
    match node:
        case Compare(operator=operator, left=left, right=right):
            return _COMPARISONS[operator](
                evaluate(left, values, time), evaluate(right, values, time)
            )
        case Logical(operator="and", operands=operands):
            return all(_holds(operand, values, time) for operand in operands)
        case Logical(operator="or", operands=operands):
            return any(_holds(operand, values, time) for operand in operands)
        case Not(operand=operand):
            return not _holds(operand, values, time)
    return evaluate(node, values, time) != 0.0


# C emission. The generated file defines kavrel_min and kavrel_max (see _codegen).

_C_FUNCTIONS: Final[Mapping[str, str]] = {
    "exp": "exp",
    "log": "log",
    "log10": "log10",
    "sqrt": "sqrt",
    "pow": "pow",
    "abs": "fabs",
    "floor": "floor",
    "ceil": "ceil",
    "sin": "sin",
    "cos": "cos",
    "tan": "tan",
    "asin": "asin",
    "acos": "acos",
    "atan": "atan",
    "sinh": "sinh",
    "cosh": "cosh",
    "tanh": "tanh",
    "asinh": "asinh",
    "acosh": "acosh",
    "atanh": "atanh",
    "factorial": "kavrel_factorial",
    "min": "kavrel_min",
    "max": "kavrel_max",
}


def c_number(value: float) -> str:
    """A C double literal of exactly ``value``: the shortest text that reads back to it."""
    if math.isnan(value):
        return "NAN"
    if math.isinf(value):
        return "HUGE_VAL" if value > 0 else "(-HUGE_VAL)"
    text = repr(float(value))  # always has '.' or 'e': a double literal, never an int
    return f"({text})" if text.startswith("-") else text


def to_c(node: Node, slots: Mapping[str, str], time: str = "t") -> str:
    """C text of ``node`` as a double; ``slots`` maps each identifier to its C text."""
    emit = _EMIT_VALUE.get(type(node))
    if emit is None:
        raise TypeError(f"not an expression node: {node!r}")
    return emit(node, slots, time)


# One emitter per node type, found by the node's exact type: a large model has thousands of
# small trees, and this is the hot path of every compile and cache hit. Names, the commonest
# operands, are read from the table in place.


def _value(node: Node, slots: Mapping[str, str], time: str) -> str:
    if type(node) is Name:
        return slots[node.name]
    return to_c(node, slots, time)


def _c_truth(node: Node, slots: Mapping[str, str], time: str) -> str:
    return f"({_c_condition(node, slots, time)} ? 1.0 : 0.0)"


def _c_number_node(node: Number, slots: Mapping[str, str], time: str) -> str:
    return c_number(node.value)


def _c_name(node: Name, slots: Mapping[str, str], time: str) -> str:
    return slots[node.name]


def _c_time(node: Node, slots: Mapping[str, str], time: str) -> str:
    return time


def _c_unary(node: Unary, slots: Mapping[str, str], time: str) -> str:
    text = _value(node.operand, slots, time)
    return f"(-{text})" if node.operator == "-" else text


def _c_chain(node: Chain, slots: Mapping[str, str], time: str) -> str:
    # C's + - * / group to the left as the chain does.
    parts = [slots[o.name] if type(o) is Name else to_c(o, slots, time) for o in node.operands]
    operators = node.operators
    first = operators[0]
    if operators.count(first) == len(operators):
        return "(" + f" {first} ".join(parts) + ")"
    pieces = [*parts, *operators]
    pieces[::2] = parts
    pieces[1::2] = operators
    return "(" + " ".join(pieces) + ")"


def _c_power(node: Power, slots: Mapping[str, str], time: str) -> str:
    return f"pow({_value(node.base, slots, time)}, {_value(node.exponent, slots, time)})"


def _c_call(node: Call, slots: Mapping[str, str], time: str) -> str:
    function, arguments = node.function, node.arguments
    if function == "piecewise":
        text = _value(arguments[-1], slots, time) if len(arguments) % 2 else "NAN"
        for index in reversed(range(0, len(arguments) - 1, 2)):
            condition = _c_condition(arguments[index + 1], slots, time)
            text = f"({condition} ? {_value(arguments[index], slots, time)} : {text})"
        return text
    if function in ("min", "max"):
        text = _value(arguments[0], slots, time)
        for argument in arguments[1:]:
            text = f"{_C_FUNCTIONS[function]}({text}, {_value(argument, slots, time)})"
        return text
    inner = ", ".join(_value(argument, slots, time) for argument in arguments)
    if function in DRAWS:  # one C function per form: kavrel_draw_normal4(...)
        return f"kavrel_draw_{function}{len(arguments)}({inner})"
    return f"{_C_FUNCTIONS[function]}({inner})"


_EMIT_VALUE: Final[Mapping[type, Callable[[Any, Mapping[str, str], str], str]]] = {
    Number: _c_number_node,
    Name: _c_name,
    Time: _c_time,
    Unary: _c_unary,
    Not: _c_truth,
    Chain: _c_chain,
    Power: _c_power,
    Compare: _c_truth,
    Logical: _c_truth,
    Call: _c_call,
}


def condition_to_c(node: Node, slots: Mapping[str, str], time: str = "t") -> str:
    """C text of ``node`` as a condition (an int, 0 or 1); ``slots`` as for ``to_c``."""
    return _c_condition(node, slots, time)


def _c_condition(node: Node, slots: Mapping[str, str], time: str) -> str:
    """C text of ``node`` as a condition (an int, 0 or 1)."""
    if isinstance(node, Compare):
        left = _value(node.left, slots, time)
        return f"({left} {node.operator} {_value(node.right, slots, time)})"
    if isinstance(node, Logical):
        joiner = " && " if node.operator == "and" else " || "
        return f"({joiner.join(_c_condition(operand, slots, time) for operand in node.operands)})"
    if isinstance(node, Not):
        return f"(!{_c_condition(node.operand, slots, time)})"
    return f"({to_c(node, slots, time)} != 0.0)"
