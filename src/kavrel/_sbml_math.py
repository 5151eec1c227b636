"""Mathematics between SBML's MathML and kavrel's rate-law language.

Both sides meet in one small tree (``Expr``): the SBML reader builds it from libsbml's
``ASTNode`` (inlining function definitions and resolving local names on the way), prints it as
rate-law text, and evaluates it for initial values; the writer builds it from the rate-law
parser's tree and prints it as MathML.

The tree has no source positions, so two trees compare equal exactly when they compute the
same thing the same way: ``a + b + c`` and ``(a + b) + c`` are one flat sum on both sides
(libsbml nests an n-ary ``<plus/>`` to the left; the rate-law parser reads a chain), while
``a + (b + c)``, which rounds differently, stays another tree.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from fractions import Fraction
from typing import Final
from xml.sax.saxutils import escape

from . import _expression as ex

__all__ = [
    "Apply",
    "Expr",
    "Num",
    "Sym",
    "Time",
    "apply",
    "divided",
    "evaluate",
    "from_rate_law",
    "not_negative",
    "reads_time",
    "scaled",
    "signed_terms",
    "symbols",
    "times",
    "to_mathml",
    "to_text",
    "total",
]


@dataclass(frozen=True, slots=True)
class Num:
    """A number."""

    value: float


@dataclass(frozen=True, slots=True)
class Sym:
    """A kavrel identifier (a qualified one, ``R1.k``, for a local parameter)."""

    name: str


@dataclass(frozen=True, slots=True)
class Time:
    """The simulation time."""


@dataclass(frozen=True, slots=True)
class Apply:
    """An operator or function applied to arguments.

    Operators: ``+`` and ``*`` (two or more operands, grouped to the left: the first operand
    is never itself a ``+`` or ``*`` of the same kind, see ``apply``), ``- / ^`` (binary),
    ``neg`` (unary minus), the comparisons ``< <= > >= == !=`` (binary), ``and``/``or`` (two or
    more), ``not``; and the rate-law language's functions by their names.
    """

    op: str
    args: tuple[Expr, ...]


Expr = Num | Sym | Time | Apply


def apply(op: str, args: tuple[Expr, ...]) -> Expr:
    """``Apply(op, args)``, with a left operand of the same ``+`` or ``*`` merged into one.

    ``(a + b) + c`` and ``a + b + c`` are one computation, so they are one tree: long sums stay
    flat, however they were written.
    """
    if op in ("+", "*") and isinstance(args[0], Apply) and args[0].op == op:
        return Apply(op, (*args[0].args, *args[1:]))
    return Apply(op, args)


COMPARISONS: Final = frozenset({"<", "<=", ">", ">=", "==", "!="})


def symbols(expr: Expr) -> set[str]:
    """The identifiers that ``expr`` reads."""
    found: set[str] = set()
    pending = [expr]
    while pending:
        node = pending.pop()
        if isinstance(node, Sym):
            found.add(node.name)
        elif isinstance(node, Apply):
            pending.extend(node.args)
    return found


def reads_time(expr: Expr) -> bool:
    """Whether ``expr`` reads the simulation time."""
    pending = [expr]
    while pending:
        node = pending.pop()
        if isinstance(node, Time):
            return True
        if isinstance(node, Apply):
            pending.extend(node.args)
    return False


# ---------------------------------------------------------------------------------------------
# Scaling: a tree whose symbols stand for other units.


def scaled(expr: Expr, factors: Mapping[str, Fraction]) -> tuple[Fraction, Expr]:
    """``(c, e)`` with ``c * e`` the value of ``expr`` once each symbol ``s`` of ``factors``
    reads ``s / factors[s]`` (a species in molecules, where ``expr`` was written in moles).

    The coefficients of products, quotients, negations and whole powers are gathered into
    ``c``, and that of a sum's operands the most of them share; under any other operator each
    operand carries its own coefficient. ``k * A`` in
    moles is thus ``k * A`` over the factor, not ``k * (A / 6.02214076e+23)``.
    """
    match expr:
        case Sym(name=name) if name in factors:
            return 1 / factors[name], expr
        case Apply(op="rateOf", args=(Sym(name=name),)):
            # The rate of a species in moles: that of its molecules over the factor.
            return 1 / factors.get(name, Fraction(1)), expr
        case Apply(op="*", args=args):
            coefficient = Fraction(1)
            items = []
            for arg in args:
                part, item = scaled(arg, factors)
                coefficient *= part
                items.append(item)
            return coefficient, Apply("*", tuple(items))
        case Apply(op="/", args=(top, bottom)):
            (upper, top_), (lower, bottom_) = scaled(top, factors), scaled(bottom, factors)
            return upper / lower, Apply("/", (top_, bottom_))
        case Apply(op="neg", args=(inner,)):
            coefficient, inner_ = scaled(inner, factors)
            return coefficient, Apply("neg", (inner_,))
        case Apply(op=("+" | "-") as op, args=args):
            # The coefficient most operands share (the largest of those tied) is gathered, so
            # that a law's own factor cancels it: k * (A * B - C) in moles is k * (A * B / N -
            # C) over N, not N * k * (A * B / N^2 - C / N).
            parts = [scaled(arg, factors) for arg in args]
            coefficients = [part for part, _ in parts]
            common = max(coefficients, key=lambda c: (coefficients.count(c), c))
            return common, Apply(op, tuple(times(part / common, item) for part, item in parts))
        case Apply(op="^", args=(base, Num(value=power))) if power.is_integer() and abs(power) <= 8:
            coefficient, base_ = scaled(base, factors)
            return coefficient ** int(power), Apply("^", (base_, Num(power)))
        case Apply(op=op, args=args):
            return Fraction(1), Apply(op, tuple(times(*scaled(arg, factors)) for arg in args))
    return Fraction(1), expr


# Functions whose value is not negative whatever their arguments, and those that keep the sign
# of arguments that are not negative.
_NOT_NEGATIVE: Final = frozenset({"abs", "exp", "sqrt", *COMPARISONS, "and", "or", "not"})
_KEEP_SIGN: Final = frozenset({"+", "*", "/", "^", "pow", "floor", "ceil", "min"})


def not_negative(expr: Expr, name_is: Callable[[str], bool]) -> bool:
    """Whether ``expr`` is never negative, from the signs of its parts alone (``name_is`` says
    whether a name's value is never negative). False means: it may be."""
    match expr:
        case Num(value=value):
            return value >= 0.0
        case Sym(name=name):
            return name_is(name)
        case Time():
            return True
        case Apply(op=op, args=args) if op in _NOT_NEGATIVE:
            return True
        case Apply(op="max", args=args):
            return any(not_negative(arg, name_is) for arg in args)
        case Apply(op="piecewise", args=args):
            # The values are at even places (the last is the otherwise); conditions do not matter.
            return all(not_negative(arg, name_is) for arg in args[0::2])
        case Apply(op=op, args=args) if op in _KEEP_SIGN:
            return all(not_negative(arg, name_is) for arg in args)
    return False


# The most terms that ``signed_terms`` expands a law into (products of sums multiply out).
MOST_TERMS: Final = 64


def signed_terms(expr: Expr) -> list[tuple[int, Expr]]:
    """``expr`` as a sum of signed terms: ``[(sign, term), ...]`` with ``expr`` equal to the
    sum of ``sign * term`` (``sign`` 1 or -1) in exact arithmetic.

    Sums, differences and negations are taken apart; a product is multiplied out over its
    factors' terms, so a common factor goes into every term (``c * (a - b)`` is ``c * a`` and
    ``-(c * b)``); a quotient divides each term of its numerator by the whole denominator
    (``(a - b) / d`` is ``a / d`` and ``-(b / d)``); a negative number is its sign and its
    magnitude. Anything else is one term. Past ``MOST_TERMS`` terms, ``expr`` is one term.
    """
    terms = _signed_terms(expr)
    return terms if terms is not None else [(1, expr)]


def _signed_terms(expr: Expr) -> list[tuple[int, Expr]] | None:
    """The terms of ``signed_terms``, or None where they would pass ``MOST_TERMS``."""
    terms: list[tuple[int, Expr]]
    match expr:
        case Num(value=value) if value < 0.0:
            terms = [(-1, Num(-value))]
        case Apply(op="+", args=args):
            terms = []
            for arg in args:
                part = _signed_terms(arg)
                if part is None:
                    return None
                terms.extend(part)
        case Apply(op="-", args=(left, right)):
            first, second = _signed_terms(left), _signed_terms(right)
            if first is None or second is None:
                return None
            terms = [*first, *((-sign, term) for sign, term in second)]
        case Apply(op="neg", args=(inner,)):
            part = _signed_terms(inner)
            if part is None:
                return None
            terms = [(-sign, term) for sign, term in part]
        case Apply(op="*", args=args):
            parts = []
            for arg in args:
                part = _signed_terms(arg)
                if part is None:
                    return None
                parts.append(part)
            if all(part == [(1, arg)] for part, arg in zip(parts, args, strict=True)):
                return [(1, expr)]  # a product of single terms stays as it is written
            products: list[tuple[int, tuple[Expr, ...]]] = [(1, ())]
            for part in parts:
                products = [(s * sign, (*f, term)) for s, f in products for sign, term in part]
                if len(products) > MOST_TERMS:
                    return None
            terms = [(sign, _product(factors)) for sign, factors in products]
        case Apply(op="/", args=(top, bottom)):
            part = _signed_terms(top)
            if part is None:
                return None
            if part == [(1, top)]:
                return [(1, expr)]
            terms = [(sign, Apply("/", (term, bottom))) for sign, term in part]
        case _:
            terms = [(1, expr)]
    return terms if len(terms) <= MOST_TERMS else None


def _product(factors: tuple[Expr, ...]) -> Expr:
    """The product of ``factors`` as one flat ``*`` (factors of 1 left out)."""
    items: list[Expr] = []
    for factor in factors:
        if isinstance(factor, Apply) and factor.op == "*":
            items.extend(factor.args)
        elif factor != Num(1.0):
            items.append(factor)
    if not items:
        return Num(1.0)
    return items[0] if len(items) == 1 else Apply("*", tuple(items))


def total(terms: list[Expr]) -> Expr:
    """The sum of ``terms`` as one flat ``+`` (0 for none)."""
    if not terms:
        return Num(0.0)
    return terms[0] if len(terms) == 1 else apply("+", tuple(terms))


def divided(expr: Expr, factors: Mapping[str, Fraction]) -> Expr:
    """``expr`` with each symbol ``s`` of ``factors`` read as ``s / factors[s]``."""
    match expr:
        case Sym(name=name) if name in factors:
            return times(1 / factors[name], expr)
        case Apply(op="rateOf", args=(Sym(name=name),)):
            return times(1 / factors.get(name, Fraction(1)), expr)
        case Apply(op=op, args=args):
            return Apply(op, tuple(divided(arg, factors) for arg in args))
    return expr


def times(coefficient: Fraction, expr: Expr) -> Expr:
    """``coefficient * expr`` as a tree: ``expr`` itself for 1, ``expr / d`` for a coefficient
    ``1 / d`` below 1 (so that ``d``, Avogadro's number say, is printed as it is)."""
    if coefficient == 1:
        return expr
    if coefficient < 1:
        divisor = Num(float(1 / coefficient))
        return Apply("/", (expr, divisor))
    factor = Num(float(coefficient))
    if isinstance(expr, Apply) and expr.op == "*":
        return Apply("*", (factor, *expr.args))
    return Apply("*", (factor, expr))


# ---------------------------------------------------------------------------------------------
# Rate-law text. Binding strength as the language's parser has it, loosest first.

_OR, _AND, _NOT, _COMPARE, _SUM, _PRODUCT, _UNARY, _POWER, _ATOM = range(1, 10)


def _number_text(value: float) -> tuple[str, int]:
    """Text of a number and how strongly it binds (a sign binds as unary minus)."""
    if math.isnan(value):
        return "0 / 0", _PRODUCT
    if math.isinf(value):
        # A literal too large for a double reads as infinity.
        return ("1e999", _ATOM) if value > 0 else ("-1e999", _UNARY)
    if value.is_integer() and abs(value) < 2.0**53:
        text = str(int(value))
        if value == 0.0 and math.copysign(1.0, value) < 0:
            text = "-0"
    else:
        text = repr(value)
    return text, (_UNARY if text.startswith("-") else _ATOM)


def _text(expr: Expr) -> tuple[str, int]:
    """Rate-law text of ``expr`` and the binding strength of its outermost operator."""
    match expr:
        case Num(value=value):
            return _number_text(value)
        case Sym(name=name):
            return name, _ATOM
        case Time():
            return "time", _ATOM
        case Apply(op=op, args=args):
            if op in ("+", "-", "*", "/"):
                strength = _SUM if op in ("+", "-") else _PRODUCT
                # Left grouping: a later operand needs parentheses at equal strength.
                parts = [_wrap(args[0], strength)]
                parts += [_wrap(arg, strength + 1) for arg in args[1:]]
                return f" {op} ".join(parts), strength
            if op == "^":
                # Right grouping, and a signed base must keep its parentheses: (-2) ^ 2.
                base, exponent = args
                return f"{_wrap(base, _ATOM)} ^ {_wrap(exponent, _UNARY)}", _POWER
            if op == "neg":
                return f"-{_wrap(args[0], _UNARY)}", _UNARY
            if op in COMPARISONS:
                left, right = args
                return f"{_wrap(left, _SUM)} {op} {_wrap(right, _SUM)}", _COMPARE
            if op == "not":
                return f"not {_wrap(args[0], _ATOM)}", _NOT
            if op in ("and", "or"):
                strength = _AND if op == "and" else _OR
                # Parenthesise every compound operand: 'a and (b or c)', '(a and b) or c'.
                parts = [_wrap(arg, _NOT) for arg in args]
                return f" {op} ".join(parts), strength
            inner = ", ".join(_text(arg)[0] for arg in args)
            return f"{op}({inner})", _ATOM
    raise TypeError(f"not an expression: {expr!r}")


def _wrap(expr: Expr, weakest: int) -> str:
    text, strength = _text(expr)
    return text if strength >= weakest else f"({text})"


def to_text(expr: Expr) -> str:
    """The rate-law text of ``expr``; the language's parser reads it back to the same tree."""
    return _text(expr)[0]


def from_rate_law(text: str) -> Expr:
    """The tree of a rate-law expression (raises ``ExpressionError`` when it does not parse)."""
    return _from_node(ex.parse(text))


def _from_node(node: ex.Node) -> Expr:
    match node:
        case ex.Number(value=value):
            return Num(value)
        case ex.Name(name=name):
            return Sym(name)
        case ex.Time():
            return Time()
        case ex.Unary(operator=operator, operand=operand):
            inner = _from_node(operand)
            return Apply("neg", (inner,)) if operator == "-" else inner
        case ex.Not(operand=operand):
            return Apply("not", (_from_node(operand),))
        case ex.Chain(operands=operands, operators=operators):
            # A run of + (or of *) is one flat node however long: ((a + b) + c) is +(a, b, c).
            growing: str | None = None  # the operator of a node still taking operands
            items = [_from_node(operands[0])]
            for operator, operand in zip(operators, operands[1:], strict=True):
                item = _from_node(operand)
                if operator == growing:
                    items.append(item)
                    continue
                current = items[0] if growing is None else Apply(growing, tuple(items))
                if operator in ("+", "*"):
                    growing = operator
                    head = current
                    items = (
                        [*head.args] if isinstance(head, Apply) and head.op == operator else [head]
                    )
                    items.append(item)
                else:
                    growing = None
                    items = [Apply(operator, (current, item))]
            return items[0] if growing is None else Apply(growing, tuple(items))
        case ex.Power(base=base, exponent=exponent):
            return Apply("^", (_from_node(base), _from_node(exponent)))
        case ex.Compare(operator=operator, left=left, right=right):
            return Apply(operator, (_from_node(left), _from_node(right)))
        case ex.Logical(operator=operator, operands=operands):
            return Apply(operator, tuple(_from_node(operand) for operand in operands))
        case ex.Call(function=function, arguments=arguments):
            return Apply(function, tuple(_from_node(argument) for argument in arguments))
    raise TypeError(f"not an expression node: {node!r}")


def _to_node(expr: Expr) -> ex.Node:
    """The rate-law parser's tree of ``expr`` (columns 0), for evaluation."""
    match expr:
        case Num(value=value):
            return ex.Number(value, 0)
        case Sym(name=name):
            return ex.Name(name, 0)
        case Time():
            return ex.Time(0)
        case Apply(op=op, args=args):
            nodes = tuple(_to_node(arg) for arg in args)
            if op in ("+", "-", "*", "/"):
                return ex.Chain(nodes, (op,) * (len(nodes) - 1), 0)
            if op == "^":
                return ex.Power(nodes[0], nodes[1], 0)
            if op == "neg":
                return ex.Unary("-", nodes[0], 0)
            if op == "not":
                return ex.Not(nodes[0], 0)
            if op in COMPARISONS:
                return ex.Compare(op, nodes[0], nodes[1], 0)
            if op in ("and", "or"):
                return ex.Logical(op, nodes, 0)
            return ex.Call(op, nodes, 0)
    raise TypeError(f"not an expression: {expr!r}")


def evaluate(expr: Expr, value_of: Callable[[str], float], time: float = 0.0) -> float:
    """The value of ``expr`` with the rate-law language's arithmetic (truth values 1 or 0).

    ``value_of`` gives the value of an identifier; it is asked only for the ones read.
    """
    values = {name: value_of(name) for name in sorted(symbols(expr))}
    return ex.evaluate(_to_node(expr), values, time)


# ---------------------------------------------------------------------------------------------
# MathML text (the writer builds the document itself, so that every number keeps all of its
# digits: libsbml prints doubles with 15 significant digits).

MATHML_NS: Final = "http://www.w3.org/1998/Math/MathML"
_TIME_URL: Final = "http://www.sbml.org/sbml/symbols/time"
_RATE_OF_URL: Final = "http://www.sbml.org/sbml/symbols/rateOf"
_DISTRIB_URL: Final = "http://www.sbml.org/sbml/symbols/distrib/"  # + the distribution's name

_MATHML_OPERATORS: Final[Mapping[str, str]] = {
    "+": "plus",
    "-": "minus",
    "*": "times",
    "/": "divide",
    "^": "power",
    "neg": "minus",
    "<": "lt",
    "<=": "leq",
    ">": "gt",
    ">=": "geq",
    "==": "eq",
    "!=": "neq",
    "and": "and",
    "or": "or",
    "not": "not",
    "exp": "exp",
    "log": "ln",
    "log10": "log",  # <log/> without <logbase> is base 10
    "sqrt": "root",  # <root/> without <degree> is the square root
    "pow": "power",
    "abs": "abs",
    "min": "min",
    "max": "max",
    "floor": "floor",
    "ceil": "ceiling",
    "sin": "sin",
    "cos": "cos",
    "tan": "tan",
    "asin": "arcsin",
    "acos": "arccos",
    "atan": "arctan",
    "sinh": "sinh",
    "cosh": "cosh",
    "tanh": "tanh",
    "asinh": "arcsinh",
    "acosh": "arccosh",
    "atanh": "arctanh",
    "factorial": "factorial",
}


def _cn(value: float) -> str:
    if math.isnan(value):
        return "<notanumber/>"
    if math.isinf(value):
        return "<infinity/>" if value > 0 else "<apply><minus/><infinity/></apply>"
    if value.is_integer() and abs(value) < 2.0**31 and math.copysign(1.0, value) > 0:
        return f'<cn type="integer"> {int(value)} </cn>'
    if value != 0.0 and abs(value) < sys.float_info.min:
        # libsbml reads no subnormal number: an exact product of normal ones gives it.
        return f"<apply><times/><cn> {value * 2.0**100!r} </cn><cn> {2.0**-100!r} </cn></apply>"
    return f"<cn> {value!r} </cn>"


def _mathml(expr: Expr, names: Callable[[str], str], out: list[str]) -> None:
    match expr:
        case Num(value=value):
            out.append(_cn(value))
        case Sym(name=name):
            out.append(f"<ci> {names(name)} </ci>")
        case Time():
            out.append(f'<csymbol encoding="text" definitionURL="{_TIME_URL}"> time </csymbol>')
        case Apply(op="piecewise", args=args):
            out.append("<piecewise>")
            for index in range(0, len(args) - 1, 2):
                out.append("<piece>")
                _mathml(args[index], names, out)
                _mathml(args[index + 1], names, out)
                out.append("</piece>")
            if len(args) % 2:
                out.append("<otherwise>")
                _mathml(args[-1], names, out)
                out.append("</otherwise>")
            out.append("</piecewise>")
        case Apply(op="rateOf", args=args):
            out.append(
                f'<apply><csymbol encoding="text" definitionURL="{_RATE_OF_URL}"> rateOf </csymbol>'
            )
            for operand in args:
                _mathml(operand, names, out)
            out.append("</apply>")
        case Apply(op=op, args=args) if op in ex.DRAWS:
            out.append(
                f'<apply><csymbol encoding="text" definitionURL="{_DISTRIB_URL}{op}"> {op} '
                "</csymbol>"
            )
            for operand in args:
                _mathml(operand, names, out)
            out.append("</apply>")
        case Apply(op=op, args=args):
            out.append(f"<apply><{_MATHML_OPERATORS[op]}/>")
            for operand in args:
                _mathml(operand, names, out)
            out.append("</apply>")


def to_mathml(expr: Expr, names: Callable[[str], str] = str) -> str:
    """A MathML ``<math>`` element of ``expr``; ``names`` gives each identifier's SBML id."""
    out: list[str] = [f'<math xmlns="{MATHML_NS}">']
    _mathml(expr, names, out)
    out.append("</math>")
    return "".join(out)


def text_escape(text: str) -> str:
    """``text`` escaped for XML character data and attribute values."""
    # Character references keep line breaks and tabs, which an attribute would make spaces.
    return escape(text, {'"': "&quot;", "\n": "&#10;", "\r": "&#13;", "\t": "&#9;"})
