"""The rate-law language: parsing, errors, and generated C that computes what Python does."""

from __future__ import annotations

import math
import subprocess
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import kavrel
from kavrel import _codegen, _expression

# Rate laws over species x, y, parameter k, compartment V and time: every operator, function
# and corner of the language, each compiled into one reaction of a single model.
VALID = [
    "x + y * k",
    "x - y - k",
    "x / y / k",
    "x / y * k",
    "x ^ y",
    "x ** 0.5",
    "-x ^ 2",
    "2 ^ 3 ^ 2",
    "2 ^ -y",
    "-(x - y)",
    "+x",
    "- -x",
    "exp(x / 10)",
    "log(x)",
    "log10(y)",
    "sqrt(x - y)",
    "pow(x, -y)",
    "abs(x - y)",
    "min(x)",
    "min(x, y, k)",
    "max(x, y)",
    "max(y, x, k, 3)",
    "floor(x / 3)",
    "ceil(-y / 3)",
    "sin(x) + cos(y) * tan(k)",
    "piecewise(x, x > y, y, y > k, k)",
    "piecewise(x, x < y)",
    "piecewise(k)",
    "(x > y) + (x <= y) * 2",
    "k * (x >= 10 and not y < 3 or x == y)",
    "x != y",
    "x > 1 and y > 1 and k > 1",
    "x < 0 or y < 0 or k < 0 or not x",
    "x - y * 3 + k / 7 - x * y + 0.1 - k + y / 3 - 2 * x + k * k - 0.7 + y",
    "piecewise(x, x > 30, y, y > 30, k, k > 30, x * y, x > y, 3)",
    "min(x, y, k, x * y, 1, -y) * max(k, y, 3, x, -x, y * k)",
    "u + w * 2",
    "w / u - time",
    "not x",
    "piecewise(1, x, 2)",
    "x and y",
    "x / (y - y)",
    "(x - x) / (y - y)",
    "time * k",
    "piecewise(1, time > 5, 0)",
    "V * x / V ^ 2",
    "0.1 + 0.2",
    "1e308 * 10",
    "x * 5e-324",
    # Products of numbers, parameters, compartments and species, which the update export
    # evaluates from tables: it must give the compiled laws' values bit for bit.
    "2 * k * x * y",
    "k * x * x * 1e-300 * 1e300",
    "V * y",
    "k",
    "3",
    "-1.5 * x",
    ".5e1 + 1. + 2E-1",
    "asin(x / 40) + acos(y / 40) * atan(k)",
    "sinh(x / 10) - cosh(y / 10) + tanh(k)",
    "asinh(x) + acosh(V + 1) + atanh(y / 50)",
    "factorial(k) + factorial(x / 4) + factorial(y * 8)",
]


def inputs() -> list[tuple[float, float, float, float, float]]:
    """(x, y, k, V, time) rows: random values with zeros, negatives, infinities and NaN."""
    rng = np.random.default_rng(20261218)
    rows = [tuple(float(v) for v in rng.uniform(-40.0, 40.0, 5)) for _ in range(60)]
    rows += [tuple(float(v) for v in rng.integers(-3, 4, 5)) for _ in range(40)]
    specials = [0.0, -0.0, math.inf, -math.inf, math.nan, 1e308, 5e-324]
    rows += [tuple(float(v) for v in rng.choice(specials, 5)) for _ in range(40)]
    return [(x, y, k, abs(v) + 0.5 if math.isfinite(v) else 2.0, t) for x, y, k, v, t in rows]


def same(a: float, b: float) -> bool:
    """Equal as doubles, NaN equal to NaN, and the sign of zero counts."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


RULES = {"w": "u * x - time", "u": "x * y - k + V"}


def test_generated_code_computes_the_python_evaluation(
    generated_library: Callable[[kavrel.Model], Any], source_shape: str
) -> None:
    model = kavrel.Model(
        compartments={"V": 1.0},
        species={"x": 1.0, "y": 1.0},
        parameters={"k": 1.0},
        reactions=[("->", text) for text in VALID],
        rules=RULES,
    )
    library = generated_library(model)
    assert "kavrel_product(" in _codegen.generate_source(model)  # the products' tables
    trees = [_expression.parse(text) for text in VALID]
    rules = {variable: _expression.parse(text) for variable, text in RULES.items()}
    # One reaction at a time, a few together in another order, and numbers out of range.
    subsets = [[j] for j in range(len(VALID))] + [[9, 2, -1, 40, len(VALID), 2, 0]]
    for x, y, k, volume, t in inputs():
        values = {"x": x, "y": y, "k": k, "V": volume}
        values["u"] = _expression.evaluate(rules["u"], values, t)
        values["w"] = _expression.evaluate(rules["w"], values, t)
        computed = library.propensities(t, [x, y], [k], [volume])
        for text, tree, value in zip(VALID, trees, computed, strict=True):
            expected = _expression.evaluate(tree, values, t)
            assert same(value, expected), (text, (x, y, k, volume, t), value, expected)
        for subset in subsets:
            updated = library.update(subset, [-7.0] * len(VALID), t, [x, y], [k], [volume])
            for j, value in enumerate(updated):
                wanted = computed[j] if j in subset else -7.0
                assert same(value, wanted), (VALID[j], subset, (x, y, k, volume, t))


@pytest.mark.parametrize(
    ("text", "value"),
    [
        ("-2 ^ 2", -4.0),
        ("2 ^ 3 ^ 2", 512.0),
        ("2 ** -1", 0.5),
        ("10 - 4 - 3", 3.0),
        ("12 / 3 / 2", 2.0),
        ("log(1000) / log(10)", math.log(1000) / math.log(10)),  # natural log
        ("log10(1000)", 3.0),
        ("min(3, 1, 2) + max(3, 1, 2)", 4.0),
        ("piecewise(1, 2 > 3, 5, 1 < 2, 7)", 5.0),
        ("piecewise(1, 2 > 3, 7)", 7.0),
        ("piecewise(1, 2 > 3)", math.nan),  # no condition holds and no otherwise
        ("min(1, 0 / 0)", math.nan),
        ("(3 > 2) * 5 + (3 < 2)", 5.0),  # truth values count as 1 and 0
        ("not 0 and 2", 1.0),
        ("1 or 0 and 0", 1.0),  # and binds tighter than or
        ("not 1 == 2", 1.0),  # not is looser than comparisons
        ("1 / 0", math.inf),
        ("-1 / 0", -math.inf),
        ("-0.0", -0.0),
        ("1e999", math.inf),
        ("factorial(5)", 120.0),
        ("factorial(0)", 1.0),
        ("factorial(20)", 2432902008176640000.0),
        ("factorial(170) < 1e307 * 1e2", 1.0),
        ("factorial(171)", math.inf),
        ("factorial(-1)", math.nan),
        ("factorial(2.5)", math.nan),
        ("acos(-1)", math.pi),
        ("atanh(1)", math.inf),
        ("asin(2)", math.nan),
    ],
)
def test_language_semantics(text: str, value: float) -> None:
    assert same(_expression.evaluate(_expression.parse(text), {}), value)


@pytest.mark.parametrize(
    ("text", "detail", "column"),
    [
        ("b * * X", "expected a number, a name or '(', found '*'", 5),
        ("", "the expression is empty", 1),
        ("   ", "the expression is empty", 4),
        ("(x + 1", "expected ')' to close the '(' at column 1, found end of expression", 7),
        ("x + 1)", "unexpected ')'", 6),
        ("x y", "unexpected 'y'", 3),
        ("2x", "unexpected 'x'", 2),
        ("x $ y", "unexpected character '$'", 3),
        ("x; y", "unexpected character ';'", 2),
        ("1e", "unexpected 'e'", 2),
        ("x +", "expected a number, a name or '(', found end of expression", 4),
        ("and x", "'and' needs an operand before it", 1),
        ("x < y < 3", "comparisons cannot be chained: join them with 'and'", 7),
        ("x = y", "unexpected character '='", 3),
        ("foo(x)", "unknown function 'foo'", 1),
        ("exp", "'exp' is a function: call it as exp(...)", 1),
        ("time(1)", "'time' is a symbol, not a function", 1),
        ("log(x, 10)", "log() takes 1 argument, not 2", 1),
        ("pow(x)", "pow() takes 2 arguments, not 1", 1),
        ("1 + min()", "min() takes at least 1 argument, not 0", 5),
        ("piecewise()", "piecewise() takes at least 1 argument, not 0", 1),
        ("exp(1,", "expected a number, a name or '(', found end of expression", 7),
        ("R1..k", "unexpected character '.'", 3),
        ("(" * 101 + "x" + ")" * 101, "the expression is nested more than 100 levels deep", 101),
    ],
)
def test_syntax_errors_name_the_fault_and_its_column(text: str, detail: str, column: int) -> None:
    with pytest.raises(kavrel.ExpressionError) as raised:
        _expression.parse(text)
    assert raised.value.detail == f"{detail} at column {column}"
    assert raised.value.column == column
    assert str(raised.value) == f"expression {text!r}: {detail} at column {column}"


def test_deep_but_allowed_nesting_and_long_sums_parse() -> None:
    deep = "(" * 99 + "x" + ")" * 99
    assert _expression.evaluate(_expression.parse(deep), {"x": 2.0}) == 2.0
    long_sum = " + ".join(["x"] * 5000)
    assert _expression.evaluate(_expression.parse(long_sum), {"x": 1.0}) == 5000.0


@pytest.mark.heavy
def test_a_rate_law_of_100000_terms_compiles_and_sums_left_to_right(
    generated_library: Callable[[kavrel.Model], Any],
) -> None:
    # Terms of many magnitudes: another order of addition rounds differently.
    law = " + ".join(f"{(i % 97) * 0.013 + 10.0 ** (i % 9 - 4)} * S" for i in range(100_000))
    model = kavrel.Model(species={"S": 1}, reactions=[("S ->", law)])
    [value] = generated_library(model).propensities(0.0, [3.0])
    assert value == _expression.evaluate(_expression.parse(law), {"S": 3.0})
    assert value != math.fsum(float(term.split(" *")[0]) * 3.0 for term in law.split(" + "))


INJECTIONS = [
    'x); system("touch /tmp/kavrel-injected"); (x',
    "x /* */ + 1",
    "x // comment",
    "x\n#include <stdlib.h>\n",
    "x[0]",
    "p[-1000000]",
    "x, out[5] = 1",
    "__builtin_trap()",
    "x ? 1 : 0",
    "'a'",
    '"text"',
    "x \\\n + 1",
    "0x10",
]


@pytest.mark.parametrize("text", INJECTIONS)
def test_text_built_to_inject_c_is_refused(text: str) -> None:
    with pytest.raises(kavrel.ExpressionError):
        kavrel.Model(species={"x": 1}, reactions=[("->", text)])


# Valid ids that are words of C or Python, or names the generated C uses itself.
KEYWORD_IDS = [
    "int", "double", "return", "while", "if", "else", "for", "main", "static", "void",
    "x", "p", "c", "t", "r", "out", "event", "kavrel_rules", "kavrel_min", "NAN",
    "INFINITY", "HUGE_VAL", "__LINE__", "_Pragma", "class", "lambda", "None", "True",
    "import", "def", "exec", "eval", "isnan",
]  # fmt: skip


def test_c_and_python_keywords_are_ids_and_the_code_does_not_care(
    generated_library: Callable[[kavrel.Model], Any],
) -> None:
    half = len(KEYWORD_IDS) // 2
    species, parameters = KEYWORD_IDS[:half], KEYWORD_IDS[half:]
    rate_laws = [f"{s} * {q} + {s} / 7" for s, q in zip(species, parameters, strict=False)]
    model = kavrel.Model(
        species=dict.fromkeys(species, 3.0),
        parameters={q: float(i + 1) for i, q in enumerate(parameters)},
        reactions=[(f"{s} ->", law) for s, law in zip(species, rate_laws, strict=False)],
        rules={"lambda_sum": " + ".join(parameters)},
    )
    source = _codegen.generate_source(model)
    for distinctive in ("__LINE__", "_Pragma", "while", "lambda", "isnan(x", "exec"):
        assert distinctive not in source
    library = generated_library(model)
    x = [float(i + 2) for i in range(len(species))]
    p = [float(i + 1) for i in range(len(parameters))]
    values = dict(zip(species, x, strict=True)) | dict(zip(parameters, p, strict=True))
    expected = [_expression.evaluate(_expression.parse(law), values) for law in rate_laws]
    assert library.propensities(0.0, x, p) == expected
    assert library.outputs(0.0, x, p)[-1] == sum(p)
    simulator = model.simulator()
    assert simulator.species_names == species
    simulator.update(parameters[0], 0.0)
    assert simulator.parameter_values[0] == 0.0


@pytest.mark.parametrize(
    "literal",
    ["1e308", "1.7976931348623157e308", "-0.0", "0.1", "0.30000000000000004", "5e-324",
     "2.2250738585072014e-308", "123456789012345678901234567890", "1e999", "-1e999",
     "0.1000000000000000055511151231257827"],
)  # fmt: skip
def test_numbers_reach_c_exactly(
    literal: str, generated_library: Callable[[kavrel.Model], Any]
) -> None:
    model = kavrel.Model(
        species={"x": 1}, reactions=[("->", literal), ("->", f"x * 0 + {literal}")]
    )
    value = float(literal)
    computed = generated_library(model).propensities(0.0, [1.0])
    assert same(computed[0], value)
    # x * 0 + -0.0 is +0.0 in IEEE arithmetic, in Python as in C.
    assert same(computed[1], 1.0 * 0.0 + value)


def test_c_number_is_a_double_literal_that_reads_back_exactly() -> None:
    rng = np.random.default_rng(7)
    values = [*rng.standard_normal(200) * 10.0 ** rng.integers(-300, 300, 200), 1.0, -2.0, 1e16]
    for value in values:
        text = _expression.c_number(float(value)).strip("()")
        assert "." in text or "e" in text
        assert float(text) == value


def test_generated_source_compiles_without_warnings(tmp_path: Path, source_shape: str) -> None:
    model = kavrel.Model(
        compartments={"V": 2.0},
        species={"A": kavrel.Species("A", 10, "V", concentration=True), "B": 0, "C": 1},
        parameters={"k": 1.0, "on": 5.0},
        reactions=[
            ("A -> B", "k * A * min(1, B, 2) + piecewise(1, time > 2, max(B, 3))"),
            ("B -> A", "piecewise(1, A > 2, 2, B > 1, 0) * (A > 1 and B > 1 and not C > 1)"),
            ("->", "piecewise(B, A > 1)"),
        ],
        rules={"total": "A + B", "C": "total * 2 + time"},
        events=[("time >= on", {"A": "5", "k": "k * 2"}), ("B > 3 and not A < 1", {"B": "0"})],
    )
    source = tmp_path / "model.c"
    source.write_text(_codegen.generate_source(model))
    flags = ["-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion",
             "-Wmissing-prototypes", "-Wstrict-prototypes", "-Werror", "-fsyntax-only"]  # fmt: skip
    parts = _codegen.part_count(source.read_text())
    assert (parts > 1) == (source_shape == "split")
    # Each part alone, and the whole file as one.
    for part in [*(f"-DKAVREL_PART={k}" for k in range(parts)), "-UKAVREL_PART"]:
        result = subprocess.run(["cc", *flags, part, str(source)], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""
