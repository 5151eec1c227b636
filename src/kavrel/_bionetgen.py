"""BioNetGen networks: ``.net`` files, and ``.bngl`` models through BioNetGen's own network
generation (the ``bionetgen`` package).

A network file holds numbered blocks: ``parameters`` (values or expressions of other
parameters), ``species`` (a pattern and an initial amount), ``reactions`` (reactant and
product species numbers and a rate), ``groups`` (the observables: weighted sums of species)
and ``functions`` (expressions of parameters, groups, other functions and the time).

A reaction's rate field is the rate constant with BioNetGen's statistical factor already in
it (``2*kp1`` where a ligand may bind either of two sites, ``0.5*k`` for ``A + A``). For the
stochastic reading the propensity is that rate times the number of ordered ways of choosing
the reactant molecules: ``A * (A - 1)`` for ``A + A`` (so ``0.5*k`` gives the familiar
``k * A * (A - 1) / 2``), ``A * B`` for ``A + B``, and ``A`` for ``A``. A function as the rate
is a rate constant in the same way. This is also how BioNetGen's own stochastic runs read
the file.
"""

from __future__ import annotations

import math
import os
import re
import shutil
import subprocess
import tempfile
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Final

from . import _expression, _reading
from ._errors import ModelError, UnsupportedModelError
from ._extras import import_extra
from ._model import Model, Parameter, Reaction, Species

__all__ = ["read_bngl", "read_net"]

Source = str | os.PathLike[str]

# The blocks that a network file may hold besides the five that make the model: the rules
# they came from, which the network already spells out.
_SKIPPED_BLOCKS: Final = frozenset(
    {"molecule types", "observables", "reaction rules", "seed species", "energy patterns"}
)
_READ_BLOCKS: Final = frozenset({"parameters", "species", "reactions", "groups", "functions"})

_NUMBER = r"(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?"
_NAME = r"[A-Za-z_][A-Za-z0-9_]*"
_TOKEN: Final = re.compile(
    rf"(?P<space>\s+)|(?P<number>{_NUMBER})|(?P<name>{_NAME})"
    r"|(?P<operator>\*\*|<=|>=|==|!=|~=|&&|\|\||[-+*/^(),<>!])"
)
# A rate field of the common shapes: ``k``, ``2*k``, ``0.5*k`` or a number.
_SIMPLE_RATE: Final = re.compile(rf"(?:(?P<factor>{_NUMBER})\*)?(?P<name>{_NAME})\Z|{_NUMBER}\Z")
_WHOLE: Final = re.compile(r"\d+\Z")
_PLAIN_NUMBER: Final = re.compile(rf"{_NUMBER}\Z")
_WEIGHTED: Final = re.compile(rf"(?:(?P<weight>{_NUMBER})\*)?(?P<index>\d+)\Z")

# BioNetGen's functions with the same meaning in kavrel's rate-law language.
_SAME_FUNCTIONS: Final = {
    "exp": "exp",
    "ln": "log",
    "log10": "log10",
    "sqrt": "sqrt",
    "abs": "abs",
    "sin": "sin",
    "cos": "cos",
    "tan": "tan",
    "min": "min",
    "max": "max",
    "floor": "floor",
    "ceil": "ceil",
}
_CONSTANTS: Final = {"_pi": _expression.c_number(math.pi), "_e": _expression.c_number(math.e)}
# Rate laws other than mass action, written as calls in the rate field.
_TYPED_RATE_LAWS: Final = frozenset({"Sat", "MM", "Hill", "Arrhenius", "FunctionProduct"})

# The deepest nesting of parentheses, calls and prefix operators that the translation follows
# (some thirteen frames of Python's stack each).
_MAX_DEPTH: Final = 50

# Binding strength of what an expression's text is, loosest first, as kavrel reads it.
_OR, _AND, _NOT, _COMPARE, _SUM, _PRODUCT, _SIGN, _POWER, _ATOM = range(1, 10)


@dataclass(frozen=True, slots=True)
class _Line:
    number: int
    fields: list[str]


class _LineError(Exception):
    """A fault at one line, before the file's name is known to the message."""

    def __init__(self, line: int, detail: str, unsupported: bool = False) -> None:
        super().__init__(detail)
        self.line = line
        self.detail = detail
        self.unsupported = unsupported


class _Translator:
    """BioNetGen's expression syntax to kavrel's rate-law language, with the file's names
    turned into the model's ids.

    ``names`` maps each name that expressions may read to its id; ``functions`` holds the ids
    of the functions block, which expressions may call with no arguments (``f()``).
    """

    def __init__(self, names: dict[str, str], functions: frozenset[str]) -> None:
        self.names = names
        self.functions = functions

    def tree(self, text: str, line: int) -> _expression.Node:
        """The expression translated and parsed."""
        translated = self(text, line)
        try:
            return _expression.parse(translated)
        except ModelError as error:
            raise _LineError(line, f"the expression {text!r}: {error}") from None

    def __call__(self, text: str, line: int) -> str:
        tokens = list(self._tokens(text, line))
        if not tokens:
            raise _LineError(line, "an expression is missing")
        self.tokens = tokens
        self.position = 0
        self.depth = 0
        self.line = line
        self.text = text
        try:
            value, _ = self._or()
        except RecursionError:  # a deep stack already: the limit is not reached here
            raise _LineError(line, f"the expression {text!r} nests too deeply") from None
        if self.position != len(tokens):
            self._fail(f"unexpected {tokens[self.position][1]!r}")
        return value

    def _tokens(self, text: str, line: int) -> Iterator[tuple[str, str]]:
        position = 0
        while position < len(text):
            matched = _TOKEN.match(text, position)
            if matched is None:
                raise _LineError(
                    line, f"the expression {text!r} has an unexpected {text[position]!r}"
                )
            kind = matched.lastgroup
            assert kind is not None
            if kind != "space":
                yield kind, matched.group()
            position = matched.end()

    def _fail(self, detail: str) -> None:
        raise _LineError(self.line, f"the expression {self.text!r}: {detail}")

    def _peek(self) -> str | None:
        if self.position < len(self.tokens):
            return self.tokens[self.position][1]
        return None

    def _take(self, expected: str) -> None:
        if self._peek() != expected:
            found = self._peek()
            self._fail(f"expected {expected!r}" + ("" if found is None else f", not {found!r}"))
        self.position += 1

    @staticmethod
    def _wrap(part: tuple[str, int], least: int) -> str:
        text, strength = part
        return text if strength >= least else f"({text})"

    def _chain(
        self, operators: dict[str, str], strength: int, operand: Callable[[], tuple[str, int]]
    ) -> tuple[str, int]:
        first = operand()
        parts: list[str] = []
        while (token := self._peek()) in operators:
            self.position += 1
            if not parts:
                parts.append(self._wrap(first, strength))
            # An operand after the first must bind tighter (a - (b - c), a / (b * c)).
            parts.append(f"{operators[token]} {self._wrap(operand(), strength + 1)}")
        return (" ".join(parts), strength) if parts else first

    def _or(self) -> tuple[str, int]:
        return self._chain({"||": "or"}, _OR, self._and)

    def _and(self) -> tuple[str, int]:
        return self._chain({"&&": "and"}, _AND, self._compare)

    def _compare(self) -> tuple[str, int]:
        left = self._sum()
        token = self._peek()
        if token in ("<", "<=", ">", ">=", "==", "!=", "~="):
            self.position += 1
            right = self._sum()
            operator = "!=" if token == "~=" else token
            text = f"{self._wrap(left, _SUM)} {operator} {self._wrap(right, _SUM)}"
            if self._peek() in ("<", "<=", ">", ">=", "==", "!=", "~="):
                self._fail("a chain of comparisons is ambiguous: add parentheses")
            return text, _COMPARE
        return left

    def _sum(self) -> tuple[str, int]:
        return self._chain({"+": "+", "-": "-"}, _SUM, self._product)

    def _product(self) -> tuple[str, int]:
        return self._chain({"*": "*", "/": "/"}, _PRODUCT, self._sign)

    def _sign(self) -> tuple[str, int]:
        # Every level of nesting (parentheses, calls, prefix operators) passes here.
        self.depth += 1
        try:
            if self.depth > _MAX_DEPTH:
                self._fail(f"it nests more than {_MAX_DEPTH} deep")
            return self._signed()
        finally:
            self.depth -= 1

    def _signed(self) -> tuple[str, int]:
        token = self._peek()
        if token in ("-", "+"):
            self.position += 1
            return f"{token}{self._wrap(self._sign(), _SIGN)}", _SIGN
        if token == "!":
            self.position += 1
            return f"not {self._wrap(self._sign(), _SIGN)}", _NOT
        return self._power()

    def _power(self) -> tuple[str, int]:
        base = self._atom()
        if self._peek() in ("^", "**"):
            self.position += 1
            exponent = self._sign()  # right-associative: 2^3^2 is 2^(3^2)
            return f"{self._wrap(base, _ATOM)} ^ {self._wrap(exponent, _POWER)}", _POWER
        return base

    def _arguments(self) -> list[str]:
        self._take("(")
        arguments: list[str] = []
        if self._peek() == ")":
            self.position += 1
            return arguments
        while True:
            arguments.append(self._or()[0])
            if self._peek() == ",":
                self.position += 1
                continue
            self._take(")")
            return arguments

    def _atom(self) -> tuple[str, int]:
        if self.position >= len(self.tokens):
            self._fail("the expression ends early")
        kind, token = self.tokens[self.position]
        self.position += 1
        if kind == "number":
            return token, _ATOM
        if token == "(":
            inner = self._or()
            self._take(")")
            return inner
        if kind != "name":
            self._fail(f"unexpected {token!r}")
        if self._peek() != "(":
            return self._name(token), _ATOM
        return self._call(token), _ATOM

    def _name(self, token: str) -> str:
        if token in _CONSTANTS:
            return _CONSTANTS[token]
        identifier = self.names.get(token)
        if identifier is None:
            self._fail(f"unknown name {token!r}")
            raise AssertionError  # _fail raised
        return identifier

    def _call(self, token: str) -> str:
        arguments = self._arguments()
        if token == "time" and not arguments:
            return "time"
        if token in self.names and self.names[token] in self.functions:
            if arguments:
                self._fail(f"the function {token!r} takes no arguments")
            return self.names[token]
        if token == "if":
            if len(arguments) != 3:
                self._fail("if takes three arguments: a condition, then two values")
            condition, then, otherwise = arguments
            return f"piecewise({then}, {condition}, {otherwise})"
        if token == "log2" and len(arguments) == 1:
            return f"(log({arguments[0]}) / log(2))"
        if token in _SAME_FUNCTIONS:
            return f"{_SAME_FUNCTIONS[token]}({', '.join(arguments)})"
        if token in _TYPED_RATE_LAWS:
            raise _LineError(
                self.line,
                f"the rate law {token}(...) is not read: kavrel reads mass action, "
                "with a parameter, a number or a function as the rate constant",
                True,
            )
        raise _LineError(
            self.line,
            f"the expression {self.text!r} calls {token!r}, which kavrel does not read",
            True,
        )


def _free_id(name: str, taken: set[str]) -> str:
    """``name`` as an id of the model: with ``_`` appended while it is a word of the rate-law
    language or already taken."""
    identifier = name
    while identifier in _expression.RESERVED_WORDS or identifier in taken:
        identifier += "_"
    return identifier


def _blocks(text: str, fail: Callable[[_LineError], Exception]) -> dict[str, list[_Line]]:
    """The lines of each block that the model is made of, split into fields without their
    comments; lines outside blocks are ignored, and ``\\`` at a line's end continues it."""
    blocks: dict[str, list[_Line]] = {name: [] for name in _READ_BLOCKS}
    block: str | None = None
    started = 0
    pending = ""
    pending_line = 0
    for number, raw in enumerate(text.splitlines(), start=1):
        content = raw.split("#", 1)[0]
        if pending:
            content = pending + " " + content
            number = pending_line
            pending = ""
        stripped = content.strip()
        if stripped.endswith("\\"):
            pending, pending_line = stripped[:-1], number
            continue
        if not stripped:
            continue
        words = stripped.split()
        if words[0] == "begin" and len(words) > 1:
            name = " ".join(words[1:])
            if name == "model":
                continue
            if block is not None:
                raise fail(_LineError(number, f"'begin {name}' inside the {block} block"))
            if name == "compartments":
                raise fail(
                    _LineError(
                        number,
                        "compartments are not read: kavrel reads networks of one well-mixed volume",
                        True,
                    )
                )
            if name not in _READ_BLOCKS and name not in _SKIPPED_BLOCKS:
                raise fail(_LineError(number, f"unknown block {name!r}"))
            block, started = name, number
            continue
        if words[0] == "end" and len(words) > 1:
            name = " ".join(words[1:])
            if name == "model":
                continue
            if name != block:
                raise fail(
                    _LineError(
                        number,
                        f"'end {name}' closes no open block"
                        + ("" if block is None else f" ({block!r} is open)"),
                    )
                )
            block = None
            continue
        if block in _READ_BLOCKS:
            blocks[block].append(_Line(number, words))
    if pending:
        raise fail(_LineError(pending_line, "the last line ends in '\\' with nothing after it"))
    if block is not None:
        raise fail(_LineError(started, f"the {block} block is never closed"))
    return blocks


def _numbered(line: _Line, least: int, what: str) -> tuple[int | None, list[str]]:
    """A line's fields after its optional index (a whole number)."""
    fields = line.fields
    if _WHOLE.match(fields[0]) and len(fields) > least:
        return int(fields[0]), fields[1:]
    if len(fields) < least:
        raise _LineError(
            line.number,
            f"a {what} line needs at least {least} fields after "
            f"its number, not {' '.join(fields)!r}",
        )
    return None, fields


class _NetReader:
    def __init__(self, text: str, what: str) -> None:
        self.what = what
        self.blocks = _blocks(text, self.error)

    def error(self, failure: _LineError) -> ModelError:
        kind = UnsupportedModelError if failure.unsupported else ModelError
        return kind(f"{self.what}, line {failure.line}: {failure.detail}")

    def model(self) -> Model:
        try:
            return self._model()
        except _LineError as failure:
            raise self.error(failure) from None

    def _model(self) -> Model:
        blocks = self.blocks
        taken: set[str] = set()
        names: dict[str, str] = {}  # the file's names -> the model's ids
        where: dict[str, int] = {}

        def declare(name: str, line: int, kind: str) -> str:
            if not re.fullmatch(_NAME, name):
                raise _LineError(line, f"{name!r} is not a valid {kind} name")
            if name in names:
                raise _LineError(
                    line, f"the {kind} name {name!r} is used already, at line {where[name]}"
                )
            identifier = _free_id(name, taken)
            taken.add(identifier)
            names[name] = identifier
            where[name] = line
            return identifier

        parameters: list[tuple[str, str, int]] = []
        for line in blocks["parameters"]:
            _, fields = _numbered(line, 2, "parameter")
            if len(fields) > 2 and fields[1] == "=":
                fields = [fields[0], *fields[2:]]
            parameters.append(
                (declare(fields[0], line.number, "parameter"), "".join(fields[1:]), line.number)
            )
        functions: list[tuple[str, str, int]] = []
        for line in blocks["functions"]:
            _, fields = _numbered(line, 2, "function")
            head = fields[0]
            if head.endswith("()"):
                head = head[:-2]
            elif "(" in head:
                raise _LineError(
                    line.number,
                    f"the function {head!r} has arguments: kavrel "
                    "reads functions of the model's values only",
                    True,
                )
            body = fields[1:]
            if body and body[0] == "=":
                body = body[1:]
            if not body:
                raise _LineError(line.number, f"the function {head!r} has no expression")
            functions.append((declare(head, line.number, "function"), "".join(body), line.number))
        groups: list[tuple[str, list[str], int]] = []
        for line in blocks["groups"]:
            index, fields = _numbered(line, 1, "group")
            if index is None and len(fields) == 1 and _WHOLE.match(fields[0]):
                raise _LineError(line.number, "a group line needs a name")
            groups.append((declare(fields[0], line.number, "group"), fields[1:], line.number))
        # Species ids S1, S2, ... by the file's numbers, with a prefix that no name takes.
        prefix = "S"
        while any(re.fullmatch(rf"{prefix}\d+", identifier) for identifier in taken):
            prefix += "_"
        translate = _Translator(names, frozenset(f for f, _, _ in functions))
        values = self._parameter_values(parameters, translate)

        species: dict[str, Species] = {}
        by_number: dict[str, str] = {}
        for line in blocks["species"]:
            index, fields = _numbered(line, 2, "species")
            if index is None:
                raise _LineError(line.number, "a species line starts with its number")
            if str(index) in by_number:
                raise _LineError(line.number, f"species {index} is defined twice")
            identifier = f"{prefix}{index}"
            fixed = fields[0].startswith("$")
            amount = self._value(
                "".join(fields[1:]),
                translate,
                values,
                line.number,
                f"the initial amount of species {index}",
            )
            try:
                species[identifier] = Species(identifier, amount, boundary=fixed, constant=fixed)
            except ModelError as error:
                raise _LineError(line.number, str(error)) from None
            by_number[str(index)] = identifier

        reactions = self._reactions(blocks["reactions"], by_number, names, translate)
        rules: dict[str, str] = {}
        for identifier, expression, number in functions:
            rules[identifier] = translate(expression, number)
        for identifier, entries, number in groups:
            terms: list[str] = []
            for entry in ",".join(entries).split(","):
                if not entry:
                    continue
                matched = _WEIGHTED.match(entry)
                if matched is None or matched["index"] not in by_number:
                    raise _LineError(
                        number,
                        f"the group entry {entry!r} is not a species number, or a weight times one",
                    )
                weight = matched["weight"]
                term = by_number[matched["index"]]
                terms.append(term if weight is None else f"{weight} * {term}")
            rules[identifier] = " + ".join(terms) if terms else "0"
        try:
            return Model(
                species=species,
                parameters={p: Parameter(p, values[p]) for p, _, _ in parameters},
                reactions=reactions,
                rules=rules,
            )
        except ModelError as error:
            raise type(error)(f"{self.what}: {error}") from None

    def _value(
        self, text: str, translate: _Translator, values: dict[str, float], line: int, what: str
    ) -> float:
        if _PLAIN_NUMBER.match(text):
            return float(text)
        tree = translate.tree(text, line)
        for name in _expression.names(tree):
            if name.name not in values:
                raise _LineError(
                    line, f"{what} {text!r} reads {name.name!r}, which is not a parameter"
                )
        if _expression.reads_time(tree):
            raise _LineError(line, f"{what} {text!r} reads the time")
        return _expression.evaluate(tree, values)

    def _parameter_values(
        self, parameters: list[tuple[str, str, int]], translate: _Translator
    ) -> dict[str, float]:
        """Each parameter's value, those given by expressions computed after what they read."""
        texts = {identifier: (text, line) for identifier, text, line in parameters}
        values: dict[str, float] = {}
        trees: dict[str, _expression.Node] = {}
        for identifier, (text, line) in texts.items():
            if _PLAIN_NUMBER.match(text):
                values[identifier] = float(text)
            else:
                trees[identifier] = translate.tree(text, line)
        state: dict[str, int] = {}  # 1 on the path, 2 done
        for start in trees:
            if state.get(start) == 2:
                continue
            path = [start]
            while path:
                current = path[-1]
                state[current] = 1
                waiting = [
                    n.name
                    for n in _expression.names(trees[current])
                    if n.name in trees and state.get(n.name) != 2
                ]
                for other in waiting:
                    if state.get(other) == 1:
                        raise _LineError(
                            texts[current][1],
                            f"the parameters {current!r} and {other!r} are computed from each "
                            "other",
                        )
                if waiting:
                    path.append(waiting[0])
                    continue
                text, line = texts[current]
                tree = trees[current]
                for name in _expression.names(tree):
                    if name.name not in values and name.name not in trees:
                        raise _LineError(
                            line,
                            f"the parameter {current!r}: its expression "
                            f"{text!r} reads {name.name!r}, which is not a parameter",
                        )
                if _expression.reads_time(tree):
                    raise _LineError(line, f"the parameter {current!r} reads the time")
                values[current] = _expression.evaluate(tree, values)
                if not math.isfinite(values[current]):
                    raise _LineError(
                        line,
                        f"the parameter {current!r} = {text!r} is "
                        f"{values[current]!r}, not a finite number",
                    )
                state[current] = 2
                path.pop()
        return values

    def _reactions(
        self,
        lines: list[_Line],
        by_number: dict[str, str],
        names: dict[str, str],
        translate: _Translator,
    ) -> list[Reaction]:
        reactions: list[Reaction] = []
        seen: set[str] = set()
        simple = _SIMPLE_RATE.match
        for line in lines:
            fields = line.fields
            if len(fields) < 4 or not _WHOLE.match(fields[0]):
                raise _LineError(
                    line.number,
                    "a reaction line is its number, the reactants, the "
                    f"products and the rate, not {' '.join(fields)!r}",
                )
            if fields[0] in seen:
                raise _LineError(line.number, f"reaction {fields[0]} is defined twice")
            seen.add(fields[0])
            sides: list[dict[str, int]] = []
            for side in (fields[1], fields[2]):
                counts: dict[str, int] = {}
                if side != "0":
                    for number in side.split(","):
                        identifier = by_number.get(number)
                        if identifier is None:
                            raise _LineError(
                                line.number,
                                f"reaction {fields[0]}: {number!r} is not the number of a species",
                            )
                        counts[identifier] = counts.get(identifier, 0) + 1
                sides.append(counts)
            rate = "".join(fields[3:])
            matched = simple(rate)
            if matched is None:
                rate = f"({translate(rate, line.number)})"
            elif matched["name"] is not None:
                name = names.get(matched["name"])
                if name is None:
                    raise _LineError(
                        line.number,
                        f"reaction {fields[0]}: the rate {rate!r} reads "
                        f"{matched['name']!r}, which is neither a parameter nor a "
                        "function",
                    )
                factor = matched["factor"]
                rate = name if factor is None else f"{factor}*{name}"
            # The ordered ways to choose the reactant molecules: A*(A-1) for A + A.
            terms = [rate]
            for identifier, count in sides[0].items():
                terms.append(identifier)
                terms.extend(f"({identifier} - {k})" for k in range(1, count))
            left = " + ".join(s if c == 1 else f"{c} {s}" for s, c in sides[0].items())
            right = " + ".join(s if c == 1 else f"{c} {s}" for s, c in sides[1].items())
            try:
                reactions.append(Reaction(f"{left} -> {right}", "*".join(terms), f"R{fields[0]}"))
            except ModelError as error:
                raise _LineError(line.number, str(error)) from None
        return reactions


def _source_text(source: Source, what_file: str, what_text: str) -> tuple[str, str, Path | None]:
    """The text of ``source`` (a path, or the text itself: a str with a line break), how
    messages name it, and its path."""
    if isinstance(source, str) and "\n" in source:
        if len(source) > _reading.MAX_MODEL_BYTES:
            raise _reading.too_large(what_text)
        return source, what_text, None
    if not isinstance(source, str | os.PathLike):
        raise TypeError(f"source must be a path or a str, not {type(source).__name__}")
    path = Path(source)
    what = f"{what_file} {str(path)!r}"
    data = _reading.read(path, what)
    try:
        return data.decode("utf-8"), what, path
    except UnicodeDecodeError as error:
        raise ModelError(f"{what} is not UTF-8 text (byte {error.start + 1})") from None


def read_net(source: Source) -> Model:
    """Read a BioNetGen network (``.net``) into a ``kavrel.Model``.

    Parameters
    ----------
    source
        A path, or the network's text itself (a str with a line break in it).

    Returns
    -------
    Model
        Species ``S1``, ``S2``, ... by their numbers in the file (fixed species, written with a
        leading ``$``, are boundary species that reactions do not change); the parameters by
        their names, with their values (a parameter given by an expression takes the value
        it has when the file is read); reactions ``R1``, ``R2``, ...; the functions and the
        groups as rules, so that they are outputs (a group is the weighted sum of its
        species).

    Raises
    ------
    kavrel.ModelError
        For a fault of the file, naming its line and what is wrong.
    kavrel.UnsupportedModelError
        For what kavrel does not read: compartments, functions with arguments, rate laws
        other than mass action (``Sat``, ``MM``, ``Hill``...), and files beyond the bounds of
        ``read_sbml`` (not a regular file, over 100 MB).

    Notes
    -----
    A reaction's propensity is its rate (with the statistical factor BioNetGen wrote into
    it) times the number of ordered ways of choosing its reactant molecules: ``0.5*k`` for
    ``A + A`` gives ``0.5 * k * A * (A - 1)``, the stochastic reading of BioNetGen's
    ``0.5 * k * A^2``. A name that is a word of kavrel's rate-law language (``time``,
    ``exp``...) gets ``_`` appended; where a name of the file looks like a species id
    (``S1``), the species are ``S_1``, ``S_2``, ... instead.
    """
    text, what, _ = _source_text(source, "BioNetGen network file", "the BioNetGen network text")
    return _NetReader(text, what).model()


def _generated(network: Path, what: str) -> Model:
    """The network that BioNetGen wrote for the model ``what``."""
    data = _reading.read(network, f"the network of {what}")
    return _NetReader(
        data.decode("utf-8", "replace"), f"the network BioNetGen generated for {what}"
    ).model()


# The actions of a .bngl file that set up the model before its network is generated; the
# first other action ends them. Their arguments are kept only when they are literals.
_SETUP_ACTIONS: Final = frozenset(
    {
        "generate_network",
        "setParameter",
        "setConcentration",
        "addConcentration",
        "setOption",
        "setModelName",
        "substanceUnits",
        "version",
    }
)
_ACTION: Final = re.compile(r"(?P<name>[A-Za-z_][A-Za-z0-9_]*)\s*\((?P<arguments>.*)\)\s*;?\Z")
# Literal arguments: numbers, strings without interpolation, keys before =>, braces, commas.
_LITERAL: Final = re.compile(
    r"""\s*(?:[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|"[^"$@\\`]*"|'[^'\\]*'"""
    r"""|[A-Za-z_][A-Za-z0-9_]*\s*(?==>)|=>|,|\{|\}|\[|\])"""
)


def _literal(arguments: str) -> bool:
    position = 0
    while position < len(arguments):
        matched = _LITERAL.match(arguments, position)
        if matched is None or matched.end() == position:
            return arguments[position:].strip() == ""
        position = matched.end()
    return True


def _network_input(text: str, what: str) -> str:
    """The .bngl text with its actions cut to those that set up the model, ending with the
    generation of its network. A line left out stays as an empty line, so that BioNetGen's
    messages give the lines of the file."""
    kept: list[str] = []
    block: str | None = None
    setting_up = True
    generates = False
    for number, raw in enumerate(text.splitlines(), start=1):
        stripped = raw.split("#", 1)[0].strip()
        words = stripped.split()
        if len(words) > 1 and words[0] in ("begin", "end"):
            name = " ".join(words[1:])
            if words[0] == "begin" and name != "model":
                block = name
            elif words[0] == "end" and name == block:
                block = None
            kept.append("" if name == "actions" else raw)
            continue
        if block is not None and block != "actions":
            kept.append(raw)
            continue
        kept.append("")
        if not stripped or not setting_up:
            continue
        matched = _ACTION.match(stripped)
        if matched is None or matched["name"] not in _SETUP_ACTIONS:
            setting_up = False
            continue
        if not _literal(matched["arguments"]):
            raise UnsupportedModelError(
                f"{what}, line {number}: the action {matched['name']} has arguments that are "
                "not plain numbers and strings, which kavrel does not pass on to BioNetGen"
            )
        kept[-1] = stripped
        if matched["name"] == "generate_network":
            generates = True
            setting_up = False
    if not generates:
        kept.append("generate_network({overwrite=>1})")
    return "\n".join(kept) + "\n"


def read_bngl(source: Source, *, timeout: float | None = None) -> Model:
    """Read a BioNetGen model (``.bngl``) into a ``kavrel.Model``, through the network that
    BioNetGen generates from its rules.

    Parameters
    ----------
    source
        A path, or the model's text itself (a str with a line break in it).
    timeout
        The most seconds that network generation may take (None: no limit); rules that
        generate an unbounded network need ``max_iter`` or ``max_stoich`` in the model's
        ``generate_network`` action, or this.

    Returns
    -------
    Model
        The generated network, read as ``kavrel.read_net`` reads it.

    Raises
    ------
    ImportError
        When the ``bionetgen`` package is missing (``pip install bionetgen``, or kavrel's
        ``bionetgen`` extra).
    kavrel.ModelError
        When BioNetGen refuses the model (with the end of what it wrote), or for a fault of
        the generated network.
    kavrel.UnsupportedModelError
        For what ``read_net`` does not read, and for a setup action whose arguments are not
        plain numbers and strings.
    TimeoutError
        When network generation takes longer than ``timeout``.

    Notes
    -----
    The model's actions are not run: the setup actions before the first other action
    (``setParameter``, ``setConcentration``, ``generate_network`` with its options...) are
    kept, and the network is generated once, as ``generate_network`` does. BioNetGen itself
    reads the model's blocks, in a temporary folder: read models you would run with it.
    """
    if timeout is not None and not (isinstance(timeout, int | float) and timeout > 0):
        raise ValueError(f"timeout must be a positive number of seconds or None, not {timeout!r}")
    with warnings.catch_warnings():  # the package's own deprecation notices, not the user's
        warnings.simplefilter("ignore")
        bionetgen = import_extra(
            "bionetgen", needed_by="read_bngl", package="bionetgen", extra="bionetgen"
        )
    perl = shutil.which("perl")
    if perl is None:
        raise ImportError("read_bngl runs BioNetGen, which needs Perl: perl is not on PATH")
    generator = Path(bionetgen.defaults.bng_path) / "BNG2.pl"
    text, what, path = _source_text(source, "BioNetGen model file", "the BioNetGen model text")
    stem = "model" if path is None else re.sub(r"[^A-Za-z0-9_]", "_", path.stem) or "model"
    network_input = _network_input(text, what)
    with tempfile.TemporaryDirectory(prefix="kavrel-bngl-") as folder:
        model_path = Path(folder) / f"{stem}.bngl"
        model_path.write_text(network_input, encoding="utf-8")
        command = [perl, str(generator), "--outdir", folder, str(model_path)]
        try:
            finished = subprocess.run(
                command,
                cwd=folder,
                stdin=subprocess.DEVNULL,
                capture_output=True,
                text=True,
                errors="replace",
                timeout=timeout,
                check=False,
            )
        except subprocess.TimeoutExpired:
            raise TimeoutError(
                f"{what}: BioNetGen's network generation took longer than {timeout} s"
            ) from None
        network = Path(folder) / f"{stem}.net"
        if finished.returncode != 0 or not network.is_file():
            said = [
                line.strip()
                for line in (finished.stdout + finished.stderr).splitlines()
                if line.strip().startswith(("ERROR", "ABORT", "at line", "WARNING"))
            ]
            detail = "; ".join(said[-6:]) or f"it exited with status {finished.returncode}"
            raise ModelError(f"{what}: BioNetGen did not generate the network: {detail}")
        return _generated(network, what)
