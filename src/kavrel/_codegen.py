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
    void kavrel_update_propensities(int n, const int *reactions, double t, const double *x,
                                    const double *p, const double *c, double *out);
    void kavrel_outputs(double t, const double *x, const double *p, const double *c,
                        double *out);
    void kavrel_event_triggers(double t, const double *x, const double *p, const double *c,
                               int *out);
    void kavrel_event_times(double t, const double *x, const double *p, const double *c,
                            double *out);
    void kavrel_event_assignments(int event, double t, const double *x, const double *p,
                                  const double *c, double *out);
    void kavrel_event_delays(double t, const double *x, const double *p, const double *c,
                             double *out);
    void kavrel_event_priorities(double t, const double *x, const double *p, const double *c,
                                 double *out);

and, when the model has rate rules, also::

    int kavrel_continuous_count(void);
    void kavrel_derivatives(double t, const double *x, const double *p, const double *c,
                            double *out);

and, when the model is compiled with first-passage conditions, also::

    int kavrel_condition_count(void);
    void kavrel_conditions(double t, const double *x, const double *p, const double *c,
                           int *out);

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
``kavrel_update_propensities``
    For each of the ``n`` reaction numbers in ``reactions`` (model order, from 0), writes that
    reaction's propensity at time ``t`` to ``out[reaction]`` and leaves every other entry of
    ``out`` (n_reactions long) as it was. The values are bit for bit those of
    ``kavrel_propensities``. Only the rules that these reactions read (directly or through
    other rules) are evaluated, each once per call, so the cost of a call follows the
    reactions asked for, not the size of the network. A number out of range is skipped; a
    number given twice is computed twice, to the same value. Which species, rule variables and
    whether time each propensity reads is in ``CompiledModel`` (``propensity_reads``,
    ``propensity_rules``, ``propensity_time``). Libraries generated before this export keep ABI
    version 1 (the export was added, nothing changed): a caller looks it up and falls back to
    ``kavrel_propensities`` when it is missing.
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
``kavrel_event_delays``, ``kavrel_event_priorities``
    For each event, the value of its delay (0 for an event without one) and of its priority
    (``-INFINITY`` for an event without one). Which events have them is in
    ``CompiledModel.events`` (``has_delay``, ``has_priority``); a runner calls these only for
    a model with such an event, so a library without them serves every other model (they were
    added without changing the ABI version).
``kavrel_continuous_count``
    The number of rate rules (``CompiledModel.continuous``).
``kavrel_derivatives``
    For each rate rule, in ``Model.rate_rules`` order, the rate of change at time ``t`` of the
    value its variable holds: ``x[i]`` for a species (an amount, also for a species read as a
    concentration, whose rule gives the concentration's rate), ``p[i]`` for a parameter,
    ``c[j]`` for a compartment's size; the assignment rules are evaluated first from the given
    values, as in every function. Both are optional and added without changing the ABI
    version: a library of a model without rate rules has neither. A propensity that reads a
    rate rule's variable (directly or through rules) counts in ``propensity_time`` as one
    that reads time: it changes between firings.
``kavrel_condition_count``
    The number of first-passage conditions compiled in (``CompiledModel.conditions``).
``kavrel_conditions``
    For each condition (in ``CompiledModel.conditions`` order) 1 when it holds, else 0, as
    triggers are. Both are optional and added without changing the ABI version: a library
    compiled without conditions has neither, and a caller that watches none never looks.

Semantics: a species read as a concentration stands for ``x[i] / c[j]`` in every expression.
A rule's value replaces every read of its variable; rules are evaluated first, in dependency
order, in each function. Expressions follow the rate-law language (see ``_expression``).

A library whose model draws (``normal(...)``, see ``_expression.DRAWS``) also exports::

    void kavrel_bind_draws(void *state, double (*uniform)(void *));

and one whose model draws initial values (``Model.initial_draws``) also::

    void kavrel_initial_values(double t, double *x, double *p, double *c);

``kavrel_bind_draws``
    Binds the stream of the calling thread's draws: each uniform of a draw is
    ``uniform(state)``, in (0, 1), until the next binding; ``(0, 0)`` unbinds, and a draw
    without a stream gives NaN. The binding is thread-local: a caller binds before each call
    that may draw and unbinds after it.
``kavrel_initial_values``
    Overwrites, in the order of ``Model.initial_draws``, each drawn element's entry of ``x``,
    ``p`` or ``c`` with its drawn value (an amount, for a species) computed from the values
    given and those drawn before it.

Both are optional, added without changing the ABI version.

A library written by hand that exports only ``compute_propensities`` runs too: it has no rules
(the outputs are the species), no events and no clock.

Nothing the user wrote reaches the C text except through the parse tree: identifiers become
array slots, numbers are printed exactly, and the file has no comment that holds model text.

The shape of the source
-----------------------

The compiler's time grows faster than the length of a function, so no generated function is
long: reactions, rules, outputs and events are written in functions of at most
``_STATEMENTS`` statements each, and a sum, product, ``and``/``or``, ``min``/``max`` or
``piecewise`` of more than ``_LONG`` operands becomes functions of their own (of at most
``_STEPS`` steps each) that accumulate left to right into a temporary (``a = a + term;``),
which is exactly what the left-grouping expression computes, in the same order, so the values
are the same bit for bit (``and``, ``or`` and ``piecewise`` stop at the first operand that
decides, as the expression does). Functions
that are not exports have hidden visibility.

A large model's source is cut into parts of about ``_PART_BYTES`` bytes, announced by a line
``#define KAVREL_PARTS N`` (see ``part_count``). A source of one part compiles as it is; one of
N parts is compiled N times, with ``-DKAVREL_PART=k`` for k = 0 .. N-1 (each a separate object,
in parallel; ``part_sources`` gives each as a file of its own, which reads the same), and the
objects are linked into the library. Compiled without ``KAVREL_PART``, the file holds every
part.
"""

from __future__ import annotations

import math
import re
from collections.abc import Mapping, Sequence
from collections.abc import Set as AbstractSet
from dataclasses import dataclass
from typing import TYPE_CHECKING, Final

from . import _expression, _rate_of
from ._expression import (
    Call,
    Chain,
    Compare,
    Logical,
    Name,
    Node,
    Not,
    Number,
    Power,
    Time,
    Unary,
)
from ._model import sized_by_rules
from ._version import __version__

if TYPE_CHECKING:
    from ._model import Model, Species

__all__ = ["ABI_VERSION", "Generated", "generate", "generate_source", "part_count"]

ABI_VERSION: Final = 1

# Size limits of the generated source (read at each generation, so tests can lower them).
_LONG = 64  # operands of one sum, product, call or and/or written inline, at most
_STATEMENTS = 128  # values (cases of a switch) or statements of one generated function, at most
_STEPS = 48  # steps of one function of a long operand list, at most (the register allocator
# slows down more than linearly in the length of a run of arithmetic)
_PART_BYTES = 64 * 1024  # C text of one separately compiled part, about

_ARGUMENTS: Final = "double t, const double *x, const double *p, const double *c"
_UNUSED: Final = "(void)t; (void)x; (void)p; (void)c;"
# Internal functions also take the rule values.
_INNER: Final = f"{_ARGUMENTS}, const double *r"
_INNER_UNUSED: Final = f"{_UNUSED} (void)r;"
_PASS: Final = "t, x, p, c, r"

_PARTS_LINE: Final = re.compile(r"^#define KAVREL_PARTS (\d+)$", re.MULTILINE)

_HELPERS: Final[Mapping[str, str]] = {
    # NaN in either argument gives NaN: the language's min and max are not C's fmin and fmax.
    "min": "static inline double kavrel_min(double a, double b) "
    "{ return (a < b || isnan(a)) ? a : b; }",
    "max": "static inline double kavrel_max(double a, double b) "
    "{ return (a > b || isnan(a)) ? a : b; }",
    # n! for a whole n from 0 (the product in order, as kavrel._expression evaluates it).
    "factorial": "static inline double kavrel_factorial(double n) { "
    "if (!(n >= 0.0) || n != floor(n)) return NAN; if (n > 170.0) return HUGE_VAL; "
    "double r = 1.0; for (double k = 2.0; k <= n; k += 1.0) r *= k; return r; }",
}

_PROLOGUE: Final = f"""\
#define KAVREL_IN {_INNER}
#define KAVREL_PASS {_PASS}
#define KAVREL_UNUSED {_INNER_UNUSED}
#if defined(__GNUC__)
#define KAVREL_INTERNAL __attribute__((visibility("hidden")))
#define KAVREL_APART __attribute__((noinline))
#else
#define KAVREL_INTERNAL
#define KAVREL_APART
#endif"""

# The draws (see _expression.DRAWS), for a library whose model draws. Every uniform comes from
# the stream that the caller bound to the calling thread (kavrel_bind_draws); unbound, a draw
# gives NaN. Each sampler is exact given exact uniforms; a parameter outside its range, or
# bounds of a truncation drawn by rejection (gamma, chi-square, binomial, Poisson) that no draw
# meets in _DRAW_TRIES tries, gives NaN.
_DRAW_TRIES: Final = 1_000_000

_DRAW_DECLARATIONS: Final = f"""\
#define KAVREL_DRAW_TRIES {_DRAW_TRIES}
void kavrel_bind_draws(void *state, double (*uniform)(void *));
extern KAVREL_INTERNAL _Thread_local void *kavrel_draw_state;
extern KAVREL_INTERNAL _Thread_local double (*kavrel_draw_uniform)(void *);
/* A uniform in (0, 1) from the bound stream. */
static inline double kavrel_u(void) {{
    return kavrel_draw_uniform ? kavrel_draw_uniform(kavrel_draw_state) : NAN;
}}
/* Standard normal: the polar method (Marsaglia and Bray 1964), one value of each pair. */
static inline double kavrel_z(void) {{
    for (int k = 0; k < KAVREL_DRAW_TRIES; ++k) {{
        double a = 2.0 * kavrel_u() - 1.0, b = 2.0 * kavrel_u() - 1.0, s = a * a + b * b;
        if (isnan(s)) return NAN;
        if (s < 1.0 && s > 0.0) return a * sqrt(-2.0 * log(s) / s);
    }}
    return NAN;
}}
/* Gamma(shape, 1): Marsaglia and Tsang (2000), "A simple method for generating gamma
   variables", ACM TOMS 26(3); for shape < 1 Gamma(shape + 1) U^(1 / shape), as they give. */
static inline double kavrel_g(double shape) {{
    if (!(shape > 0.0) || isinf(shape)) return NAN;
    double boost = 1.0;
    if (shape < 1.0) {{
        boost = pow(kavrel_u(), 1.0 / shape);
        shape += 1.0;
    }}
    double d = shape - 1.0 / 3.0, c = 1.0 / sqrt(9.0 * d);
    for (int k = 0; k < KAVREL_DRAW_TRIES; ++k) {{
        double x = kavrel_z(), v = 1.0 + c * x;
        if (isnan(x)) return NAN;
        if (v <= 0.0) continue;
        v = v * v * v;
        if (log(kavrel_u()) < 0.5 * x * x + d - d * v + d * log(v)) return d * v * boost;
    }}
    return NAN;
}}
/* Binomial(n, p) by splitting at a beta-distributed order statistic (Knuth, TAOCP vol. 2,
   3.4.1; Devroye 1986, X.4): the a-th smallest of n uniforms is Beta(a, n + 1 - a), and the
   count below p lies wholly on one side of it. Bernoulli trials once n <= 32. */
static inline double kavrel_binomial(double n, double p) {{
    if (!(n >= 0.0) || isinf(n) || n != floor(n) || !(p >= 0.0 && p <= 1.0)) return NAN;
    double count = 0.0;
    while (n > 32.0) {{
        double a = floor(n / 2.0) + 1.0, b = n + 1.0 - a;
        double ga = kavrel_g(a), x = ga / (ga + kavrel_g(b));
        if (isnan(x)) return NAN;
        if (x >= p) {{
            n = a - 1.0;
            p = p / x;
        }} else {{
            count += a;
            n = b - 1.0;
            p = (p - x) / (1.0 - x);
        }}
    }}
    for (double k = 0.0; k < n; k += 1.0) {{
        double u = kavrel_u();
        if (isnan(u)) return NAN;
        if (u < p) count += 1.0;
    }}
    return count;
}}
/* Poisson(mean) by gamma splitting (Ahrens and Dieter 1974; Knuth, TAOCP vol. 2, 3.4.1): the
   m-th arrival of a unit-rate process, m = floor(7 mean / 8), is Gamma(m); products of
   uniforms (Knuth) once mean <= 16. */
static inline double kavrel_poisson(double mean) {{
    if (!(mean >= 0.0) || isinf(mean)) return NAN;
    double count = 0.0;
    while (mean > 16.0) {{
        double m = floor(mean * 0.875), x = kavrel_g(m);
        if (isnan(x)) return NAN;
        if (x >= mean) return count + kavrel_binomial(m - 1.0, mean / x);
        count += m;
        mean -= x;
    }}
    double limit = exp(-mean), product = kavrel_u();
    while (product > limit) {{
        count += 1.0;
        product *= kavrel_u();
    }}
    return isnan(product) ? NAN : count;
}}
static inline double kavrel_draw_normal2(double mean, double sd) {{
    if (!(sd >= 0.0) || isinf(sd)) return NAN;
    return mean + sd * kavrel_z();
}}
static inline double kavrel_draw_uniform2(double low, double high) {{
    if (!(low <= high) || isinf(low) || isinf(high)) return NAN;
    return low + (high - low) * kavrel_u();
}}
static inline double kavrel_draw_bernoulli1(double p) {{
    if (!(p >= 0.0 && p <= 1.0)) return NAN;
    double u = kavrel_u();
    return isnan(u) ? NAN : (u < p ? 1.0 : 0.0);
}}
static inline double kavrel_draw_binomial2(double n, double p) {{
    return kavrel_binomial(n, p);
}}
static inline double kavrel_draw_cauchy2(double location, double scale) {{
    if (!(scale >= 0.0) || isinf(scale)) return NAN;
    return location + scale * tan(3.141592653589793 * (kavrel_u() - 0.5));
}}
static inline double kavrel_draw_cauchy1(double scale) {{
    return kavrel_draw_cauchy2(0.0, scale);
}}
static inline double kavrel_draw_chisquare1(double df) {{
    return df > 0.0 ? 2.0 * kavrel_g(0.5 * df) : NAN;
}}
static inline double kavrel_draw_exponential1(double rate) {{
    return rate > 0.0 ? -log(kavrel_u()) / rate : NAN;
}}
static inline double kavrel_draw_gamma2(double shape, double scale) {{
    if (!(scale > 0.0) || isinf(scale)) return NAN;
    return kavrel_g(shape) * scale;
}}
static inline double kavrel_draw_laplace2(double location, double scale) {{
    if (!(scale >= 0.0) || isinf(scale)) return NAN;
    double v = kavrel_u() - 0.5; /* never 0: the bound uniform is never 1/2 exactly */
    return location - scale * (v < 0.0 ? -1.0 : 1.0) * log(1.0 - 2.0 * fabs(v));
}}
static inline double kavrel_draw_laplace1(double scale) {{
    return kavrel_draw_laplace2(0.0, scale);
}}
static inline double kavrel_draw_lognormal2(double mean, double sd) {{
    return exp(kavrel_draw_normal2(mean, sd));
}}
static inline double kavrel_draw_poisson1(double mean) {{ return kavrel_poisson(mean); }}
static inline double kavrel_draw_rayleigh1(double scale) {{
    if (!(scale >= 0.0) || isinf(scale)) return NAN;
    return scale * sqrt(-2.0 * log(kavrel_u()));
}}
/* Truncation to [lower, upper] (both included): the draw again until it lies within. */
#define KAVREL_TRUNCATED(draw) \\
    if (isnan(lower) || isnan(upper) || lower > upper) return NAN; \\
    for (int k = 0; k < KAVREL_DRAW_TRIES; ++k) {{ \\
        double v = (draw); \\
        if (isnan(v)) return NAN; \\
        if (v >= lower && v <= upper) return v; \\
    }} \\
    return NAN;
{{truncated}}
static inline double kavrel_within(double x, double lower, double upper) {{
    return x < lower ? lower : (x > upper ? upper : x); /* a rounding past a bound */
}}
/* Exponential(rate) truncated to [lower, upper]: inversion of its distribution function. */
static inline double kavrel_draw_exponential3(double rate, double lower, double upper) {{
    if (!(rate > 0.0) || isnan(lower) || isnan(upper)) return NAN;
    double low = lower > 0.0 ? lower : 0.0;
    if (!(low <= upper) || isinf(low)) return NAN;
    double mass = -expm1(-rate * (upper - low));
    return kavrel_within(low - log1p(-kavrel_u() * mass) / rate, low, upper);
}}
/* Normal(mean, sd) truncated to [lower, upper]: rejection from the normal while it keeps at
   least 1 in 20 of its draws, else from a uniform or, beyond the mean, a shifted exponential
   proposal (Robert 1995, "Simulation of truncated normal variables", Statistics and
   Computing 5(2)); every proposal keeps more than a third of its draws. */
static inline double kavrel_draw_normal4(double mean, double sd, double lower, double upper) {{
    if (isnan(lower) || isnan(upper) || lower > upper || isnan(mean)) return NAN;
    if (!(sd >= 0.0) || isinf(sd)) return NAN;
    if (sd == 0.0) return (mean >= lower && mean <= upper) ? mean : NAN;
    double a = (lower - mean) / sd, b = (upper - mean) / sd;
    double mass = 0.5 * (erfc(-b / 1.4142135623730951) - erfc(-a / 1.4142135623730951));
    if (mass >= 0.05) {{
        KAVREL_TRUNCATED(kavrel_draw_normal2(mean, sd))
    }}
    double sign = 1.0;
    if (b <= 0.0) {{ /* the mirror image, beyond the mean */
        double low = -b;
        b = -a;
        a = low;
        sign = -1.0;
    }}
    for (int k = 0; k < KAVREL_DRAW_TRIES; ++k) {{
        double z, accept;
        if (a <= 0.0) {{ /* a narrow interval about the mean */
            z = a + (b - a) * kavrel_u();
            accept = exp(-0.5 * z * z);
        }} else if (b - a < 1.0 / a) {{
            z = a + (b - a) * kavrel_u();
            accept = exp(0.5 * (a * a - z * z));
        }} else {{
            double rate = 0.5 * (a + sqrt(a * a + 4.0));
            z = a - log(kavrel_u()) / rate;
            if (z > b) continue;
            accept = exp(-0.5 * (z - rate) * (z - rate));
        }}
        double u = kavrel_u();
        if (isnan(u) || isnan(z)) return NAN;
        if (u <= accept) return kavrel_within(mean + sign * sd * z, lower, upper);
    }}
    return NAN;
}}
static inline double kavrel_draw_lognormal4(double mean, double sd, double lower, double upper) {{
    if (isnan(lower) || !(upper > 0.0) || lower > upper) return NAN;
    double log_lower = lower > 0.0 ? log(lower) : -HUGE_VAL;
    double value = exp(kavrel_draw_normal4(mean, sd, log_lower, log(upper)));
    return isnan(value) ? NAN : kavrel_within(value, lower, upper);
}}
/* Cauchy(location, scale) truncated to [lower, upper]: inversion in the angle. */
static inline double kavrel_draw_cauchy4(double location, double scale, double lower,
                                         double upper) {{
    if (isnan(lower) || isnan(upper) || lower > upper || isnan(location)) return NAN;
    if (!(scale >= 0.0) || isinf(scale)) return NAN;
    if (scale == 0.0) return (location >= lower && location <= upper) ? location : NAN;
    double low = atan((lower - location) / scale), high = atan((upper - location) / scale);
    double angle = low + (high - low) * kavrel_u();
    return isnan(angle) ? NAN : kavrel_within(location + scale * tan(angle), lower, upper);
}}
/* Laplace(location, scale) truncated to [lower, upper]: the side of the location by its share
   of the mass, then the exponential of that side truncated, by inversion. */
static inline double kavrel_draw_laplace4(double location, double scale, double lower,
                                          double upper) {{
    if (isnan(lower) || isnan(upper) || lower > upper || isnan(location)) return NAN;
    if (!(scale >= 0.0) || isinf(scale)) return NAN;
    if (scale == 0.0) return (location >= lower && location <= upper) ? location : NAN;
    double right = 0.0, left = 0.0;
    if (upper >= location) {{
        double from = lower > location ? lower - location : 0.0;
        right = exp(-from / scale) - exp(-(upper - location) / scale);
    }}
    if (lower < location) {{
        double from = upper < location ? location - upper : 0.0;
        left = exp(-from / scale) - exp(-(location - lower) / scale);
    }}
    int above = right + left > 0.0 ? kavrel_u() * (right + left) < right : lower >= location;
    if (above) {{
        double offset = kavrel_draw_exponential3(1.0 / scale, lower - location, upper - location);
        return isnan(offset) ? NAN : kavrel_within(location + offset, lower, upper);
    }}
    double offset = kavrel_draw_exponential3(1.0 / scale, location - upper, location - lower);
    return isnan(offset) ? NAN : kavrel_within(location - offset, lower, upper);
}}
/* Rayleigh(scale) truncated to [lower, upper]: X^2 / (2 scale^2) is Exponential(1). */
static inline double kavrel_draw_rayleigh3(double scale, double lower, double upper) {{
    if (isnan(lower) || isnan(upper) || lower > upper) return NAN;
    if (!(scale >= 0.0) || isinf(scale)) return NAN;
    if (scale == 0.0) return (lower <= 0.0 && upper >= 0.0) ? 0.0 : NAN;
    double low = lower > 0.0 ? lower / scale : 0.0, high = upper / scale;
    double e = kavrel_draw_exponential3(1.0, 0.5 * low * low, 0.5 * high * high);
    return isnan(e) ? NAN : kavrel_within(scale * sqrt(2.0 * e), lower, upper);
}}"""

# The truncated forms drawn by rejection (the others are written out above): (name,
# arguments before the bounds).
_TRUNCATED_DRAWS: Final = (
    ("binomial", 2),
    ("chisquare", 1),
    ("gamma", 2),
    ("poisson", 1),
)


def _draw_declarations() -> str:
    """The C of the draws, truncated forms included (see ``_DRAW_DECLARATIONS``)."""
    lines = []
    for name, count in _TRUNCATED_DRAWS:
        names = ("a", "b")[:count]
        parameters = ", ".join(f"double {n}" for n in (*names, "lower", "upper"))
        call = f"kavrel_draw_{name}{count}({', '.join(names)})"
        lines.append(
            f"static inline double kavrel_draw_{name}{count + 2}({parameters}) "
            f"{{ KAVREL_TRUNCATED({call}) }}"
        )
    return _DRAW_DECLARATIONS.replace("{truncated}", "\n".join(lines))


_DRAW_DEFINITIONS: Final = (
    "KAVREL_INTERNAL _Thread_local void *kavrel_draw_state = 0;",
    "KAVREL_INTERNAL _Thread_local double (*kavrel_draw_uniform)(void *) = 0;",
    "void kavrel_bind_draws(void *state, double (*uniform)(void *)) {",
    "    kavrel_draw_state = state;",
    "    kavrel_draw_uniform = uniform;",
    "}",
    "",
)


def draw_site(model: Model) -> str | None:
    """Where ``model`` first draws (``"the rate law of reaction 'R1'"``...), or None when
    nothing it computes draws."""
    parse_text = _expression.parse_text
    drawn = set(_expression.DRAWS)
    for reaction in model.reactions:
        if not drawn.isdisjoint(reaction._parsed.functions):
            return f"the rate law of reaction {reaction.id!r}"
    for rule in model.rules:
        if not drawn.isdisjoint(parse_text(rule.expression).functions):
            return f"the rule for {rule.variable!r}"
    for rate_rule in model.rate_rules:
        if not drawn.isdisjoint(parse_text(rate_rule.expression).functions):
            return f"the rate rule for {rate_rule.variable!r}"
    for event in model.events:
        if not drawn.isdisjoint(parse_text(event.trigger).functions):
            return f"the trigger of event {event.id!r}"
        for target, text in event.assignments.items():
            if not drawn.isdisjoint(parse_text(text).functions):
                return f"the assignment to {target!r} of event {event.id!r}"
        for part in ("delay", "priority"):
            text = getattr(event, part)
            if text is not None and not drawn.isdisjoint(parse_text(text).functions):
                return f"the {part} of event {event.id!r}"
    for target in model.initial_draws:
        return f"the initial value of {target!r}"
    return None


def _initial_values(layout: _Layout, writer: _Writer, declare: str) -> list[str]:
    """The export that draws the initial values of the model's ``initial_draws``, in order
    (each may read those before it), into the amounts, parameters and sizes given."""
    model = layout.model
    where = {s.id: f"x[{i}]" for i, s in enumerate(model.species)}
    where |= {p.id: f"p[{i}]" for i, p in enumerate(model.parameters)}
    where |= {c.id: f"c[{i}]" for i, c in enumerate(model.compartments)}
    lines = [
        "void kavrel_initial_values(double t, double *x, double *p, double *c) {",
        "    (void)t; (void)x; (void)p; (void)c;",
    ]
    for target, text in model.initial_draws.items():
        value = layout.as_amount(target, writer.value(_expression.parse(text)))
        # The rules are computed again before each value: they may read the one before.
        lines += [
            "    {",
            f"        {declare}",
            f"        {where[target]} = {value};",
            "        (void)r;",
            "    }",
        ]
    return [*lines, "}", ""]


@dataclass(frozen=True)
class Generated:
    """A model's library source, and what each reaction's propensity reads.

    ``propensity_reads[j]`` lists the species (model indices, ascending) that reaction j's
    rate law reads directly or through rules (a species that a rule defines is read through
    its rule, not counted itself); ``propensity_rules[j]`` the rule variables it reads so,
    in evaluation order; ``propensity_time[j]`` whether it reads ``time`` so;
    ``propensity_monotone[j]`` whether its value, as compiled, is nondecreasing in every
    species it reads over whole non-negative amounts wherever it is above zero (see
    `monotone_rate_law`), so that its values at the ends of a range of amounts bound it
    within the range.
    """

    source: str
    parts: int
    propensity_reads: list[tuple[int, ...]]
    propensity_rules: list[tuple[str, ...]]
    propensity_time: list[bool]
    propensity_monotone: list[bool]


class _Layout:
    """Slots of a validated model: the C text that stands for each identifier."""

    def __init__(self, model: Model, rates: _rate_of.Rates | None = None) -> None:
        self.model = model
        self.rates = rates
        self.rule_order = model.rule_order() if rates is None else rates.rule_order()
        self.rule_index = {variable: k for k, variable in enumerate(self.rule_order)}
        self.rule_slot = {variable: f"r[{k}]" for k, variable in enumerate(self.rule_order)}
        compartment_index = {id_: j for j, id_ in enumerate(model.compartment_ids)}
        self.slots: dict[str, str] = {}
        self.size_of: dict[str, str] = {}  # concentration species -> its compartment's size
        for j, compartment in enumerate(model.compartments):
            self.slots[compartment.id] = f"c[{j}]"
        for i, species in enumerate(model.species):
            if species.concentration:
                assert species.compartment is not None
                # The size as it is now: a rule's value where a rule defines it.
                size = self.rule_slot.get(
                    species.compartment, f"c[{compartment_index[species.compartment]}]"
                )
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
        # The names each rule reads (once its rateOf are replaced by what they compute).
        self.rule_names: dict[str, Sequence[Name]] = {
            r.variable: _expression.parse_text(r.expression).names for r in model.rules
        }
        if rates is not None:
            self.trees = {variable: rates.trees[variable] for variable in self.trees}
            self.rule_names = {v: _expression.names(tree) for v, tree in self.trees.items()}
        # The variables of rate rules change between firings, as time does, and so do the
        # concentrations in a compartment that a rate rule sizes.
        self.continuous = {rule.variable for rule in model.rate_rules}
        if self.continuous:
            self.continuous |= {
                s.id for s in model.species if s.concentration and s.compartment in self.continuous
            }
        # Which rules read time or a rate rule's variable, directly or through other rules
        # (rule_order puts dependencies first).
        self.timed_rules: set[str] = set()
        moving = self.continuous
        for variable in self.rule_order:
            tree = self.trees[variable]
            if _expression.reads_time(tree) or any(
                name.name in self.timed_rules or name.name in moving
                for name in _expression.names(tree)
            ):
                self.timed_rules.add(variable)

    def depends_on_time(self, tree: _expression.Node) -> bool:
        return _expression.reads_time(tree) or any(
            name.name in self.timed_rules or name.name in self.continuous
            for name in _expression.names(tree)
        )

    def expand(self, tree: Node, what: str) -> Node:
        """``tree`` (of ``what``, for messages) with each ``rateOf`` replaced by what it
        computes (see ``kavrel._rate_of``)."""
        return tree if self.rates is None else self.rates.expand(tree, what)

    def as_amount(self, target: str, value: str) -> str:
        size = self.size_of.get(target)
        return value if size is None else f"({value} * {size})"


class _Writer:
    """Emits expressions as C, moving long operand lists into functions of their own.

    ``source`` gets those functions (internal, so any part may hold them).
    """

    def __init__(self, slots: Mapping[str, str], source: _Source) -> None:
        self.slots = dict(slots)
        self.source = source
        self.count = 0

    def value(self, tree: Node) -> str:
        return _expression.to_c(self._hoisted(tree), self.slots)

    def condition(self, tree: Node) -> str:
        return _expression.condition_to_c(self._hoisted(tree), self.slots)

    def _name(self) -> str:
        self.count += 1
        return f"kavrel_h{self.count}"

    def _hoisted(self, node: Node) -> Node:
        """``node`` with every long operand list replaced by a call of a helper (a name whose
        slot is the call); the same object when there is none."""
        kind = type(node)
        if kind is Chain or kind is Call:  # the common case, quickly: a short list of names
            operands = node.operands if kind is Chain else node.arguments  # type: ignore[union-attr]
            if len(operands) <= _LONG and all(
                type(o) is Name or type(o) is Number for o in operands
            ):
                return node
        match node:
            case Name() | Number() | Time():
                return node
            case Chain(operands=operands) | Logical(operands=operands) | Call(arguments=operands):
                hoisted = tuple(
                    o if type(o) is Name or type(o) is Number else self._hoisted(o)
                    for o in operands
                )
                if len(hoisted) > _LONG:
                    return self._helper(node, hoisted)
                if all(a is b for a, b in zip(hoisted, operands, strict=True)):
                    return node
                if isinstance(node, Call):
                    return Call(node.function, hoisted, node.column)
                if isinstance(node, Chain):
                    return Chain(hoisted, node.operators, node.column)
                return Logical(node.operator, hoisted, node.column)
            case Unary(operator=operator, operand=operand, column=column):
                inner = self._hoisted(operand)
                return node if inner is operand else Unary(operator, inner, column)
            case Not(operand=operand, column=column):
                inner = self._hoisted(operand)
                return node if inner is operand else Not(inner, column)
            case Power(base=base, exponent=exponent, column=column):
                new_base, new_exponent = self._hoisted(base), self._hoisted(exponent)
                if new_base is base and new_exponent is exponent:
                    return node
                return Power(new_base, new_exponent, column)
            case Compare(operator=operator, left=left, right=right, column=column):
                new_left, new_right = self._hoisted(left), self._hoisted(right)
                if new_left is left and new_right is right:
                    return node
                return Compare(operator, new_left, new_right, column)
        raise TypeError(f"not an expression node: {node!r}")

    def _helper(self, node: Node, operands: tuple[Node, ...]) -> Node:
        """A helper function computing ``node`` (whose operands are ``operands``, already
        hoisted); returns the name standing for its call."""
        to_c, slots = _expression.to_c, self.slots
        name = self._name()
        if isinstance(node, Chain):
            texts = [to_c(o, slots) for o in operands]
            steps = [
                f"a = a {op} {text};" for op, text in zip(node.operators, texts[1:], strict=True)
            ]
            self._accumulator(name, texts[0], steps)
        elif isinstance(node, Call) and node.function in ("min", "max"):
            function = f"kavrel_{node.function}"
            texts = [to_c(o, slots) for o in operands]
            self._accumulator(name, texts[0], [f"a = {function}(a, {t});" for t in texts[1:]])
        elif isinstance(node, Call):  # piecewise: the first value whose condition holds
            condition = _expression.condition_to_c
            pairs = range(0, len(operands) - 1, 2)
            steps = [
                f"if {condition(operands[k + 1], slots)} {{ *v = {to_c(operands[k], slots)}; "
                "return 1; }"
                for k in pairs
            ]
            last = to_c(operands[-1], slots) if len(operands) % 2 else "NAN"
            self._decider(name, steps, last)
        else:
            assert isinstance(node, Logical)
            condition = _expression.condition_to_c
            if node.operator == "and":
                steps = [f"if (!{condition(o, slots)}) {{ *v = 0.0; return 1; }}" for o in operands]
                self._decider(name, steps, "1.0")
            else:
                steps = [f"if {condition(o, slots)} {{ *v = 1.0; return 1; }}" for o in operands]
                self._decider(name, steps, "0.0")
        placeholder = f"#{name}"  # not an identifier of the language: no clash with the model
        self.slots[placeholder] = f"{name}(KAVREL_PASS)"
        return Name(placeholder, node.column)

    def _accumulator(self, name: str, first: str, steps: list[str]) -> None:
        """``double name(...)``: ``a = first``, then ``steps`` in order, in functions of at most
        ``_STEPS`` steps."""
        while len(steps) > _STEPS:
            calls = []
            for start in range(0, len(steps), _STEPS):
                part = self._name()
                self.source.function(
                    f"KAVREL_APART double {part}(double a, KAVREL_IN)",
                    [*steps[start : start + _STEPS], "return a;"],
                )
                calls.append(f"a = {part}(a, KAVREL_PASS);")
            steps = calls
        self.source.function(
            f"KAVREL_APART double {name}(KAVREL_IN)", [f"double a = {first};", *steps, "return a;"]
        )

    def _decider(self, name: str, steps: list[str], otherwise: str) -> None:
        """``double name(...)``: the value that the first deciding step sets (each step
        returns 1 after setting ``*v``), else ``otherwise``."""
        while True:
            groups = [steps[k : k + _STEPS] for k in range(0, len(steps), _STEPS)]
            calls = []
            for group in groups:
                part = self._name()
                self.source.function(
                    f"KAVREL_APART int {part}(double *v, KAVREL_IN)", [*group, "return 0;"]
                )
                calls.append(f"if ({part}(v, KAVREL_PASS)) return 1;")
            if len(calls) == 1:
                break
            steps = calls
        self.source.function(
            f"KAVREL_APART double {name}(KAVREL_IN)",
            ["double v;", f"if ({part}(&v, KAVREL_PASS)) return v;", f"return {otherwise};"],
        )


class _Source:
    """The source being written: the common declarations and the code, in groups that each
    go into one part."""

    def __init__(self) -> None:
        self.declarations: list[str] = []
        self.groups: list[list[str]] = []

    def function(self, signature: str, body: list[str]) -> None:
        """A group of one internal function (hidden visibility; every part knows it): its
        ``signature`` (its parameters are those of ``_INNER`` unless it says otherwise) and
        its ``body`` statements."""
        self.declarations.append(f"KAVREL_INTERNAL {signature};")
        self.groups.append(
            [
                f"KAVREL_INTERNAL {signature} {{",
                "    KAVREL_UNUSED",
                *(f"    {b}" for b in body),
                "}",
            ]
        )

    def statements(
        self, name: str, parameters: str, pass_on: str, lines: Sequence[str]
    ) -> list[str]:
        """Internal functions of at most ``_STATEMENTS`` of ``lines`` each; returns the calls
        that run them in order."""
        calls = []
        for start in range(0, len(lines), _STATEMENTS):
            chunk = f"{name}{start // _STATEMENTS}"
            self.function(f"void {chunk}({parameters})", list(lines[start : start + _STATEMENTS]))
            calls.append(f"{chunk}({pass_on});")
        return calls

    def text(self, head: list[str], exports: list[str]) -> tuple[str, int]:
        """The whole file and its number of parts; the exports go into part 0."""
        sized = [(exports, sum(len(line) + 1 for line in exports))]
        sized += [(group, sum(len(line) + 1 for line in group)) for group in self.groups]
        parts: list[list[str]] = [[]]
        size = 0
        for group, length in sized:
            if size and size + length > _PART_BYTES:
                parts.append([])
                size = 0
            parts[-1] += ["", *group]
            size += length
        lines = [*head, f"#define KAVREL_PARTS {len(parts)}", _PROLOGUE, "", *self.declarations]
        if len(parts) == 1:
            lines += parts[0]
        else:
            lines.append("#ifndef KAVREL_PART")
            lines.append("#define KAVREL_PART -1")
            lines.append("#endif")
            for k, part in enumerate(parts):
                lines += ["", f"#if KAVREL_PART == {k} || KAVREL_PART < 0", *part, "#endif"]
        return "\n".join(lines) + "\n", len(parts)


def part_count(source: str) -> int:
    """The number of parts of a generated ``source`` (see the module's documentation)."""
    found = _PARTS_LINE.search(source, 0, 4096)
    return int(found.group(1)) if found else 1


def part_sources(source: str) -> list[str]:
    """The parts of a generated ``source`` as files of their own: each is what ``source``
    compiled with ``-DKAVREL_PART=k`` reads (the declarations, then part k alone), so that
    no compile reads the other parts."""
    parts = part_count(source)
    if parts == 1:
        return [source]
    starts = [source.index(f"\n#if KAVREL_PART == {k} ||") for k in range(parts)]
    head = source[: starts[0] + 1]
    ends = [*starts[1:], len(source)]
    return [
        f"{head}#undef KAVREL_PART\n#define KAVREL_PART {k}\n{source[start + 1 : end]}"
        for k, (start, end) in enumerate(zip(starts, ends, strict=True))
    ]


def generate_source(model: Model) -> str:
    """The C source of ``model``'s library (the model must be valid)."""
    return generate(model).source


def _reads(
    layout: _Layout, parsed: list[_expression.Parsed]
) -> tuple[list[tuple[int, ...]], list[tuple[str, ...]], list[bool], list[list[int]]]:
    """Per expression: species read (directly or through rules), rule variables read so (in
    evaluation order), whether it reads time so, and those rules' evaluation numbers."""
    species_index = {id_: i for i, id_ in enumerate(layout.model.species_ids)}
    rule_index = layout.rule_index
    rule_reads = layout.rule_names
    sized = sized_by_rules(layout.model)  # a concentration reads its compartment's rule
    # Per rule, in evaluation order (dependencies first): the rules and species it reads.
    closures: dict[str, set[str]] = {}
    rule_species: dict[str, set[int]] = {}
    for variable in layout.rule_order:
        rules: set[str] = set()
        species: set[int] = set()
        for name in rule_reads[variable]:
            if name.name in rule_index:
                if name.name not in rules:
                    rules.add(name.name)
                    rules |= closures[name.name]
                    species |= rule_species[name.name]
            elif name.name in species_index:
                species.add(species_index[name.name])
                size = sized.get(name.name)
                if size is not None and size not in rules:
                    rules.add(size)
                    rules |= closures[size]
                    species |= rule_species[size]
        closures[variable] = rules
        rule_species[variable] = species
    species_lists: list[tuple[int, ...]] = []
    rule_lists: list[tuple[str, ...]] = []
    times: list[bool] = []
    numbers: list[list[int]] = []
    timed = layout.timed_rules
    moving = layout.continuous
    if not rule_index:  # the common case, quickly
        for expression in parsed:
            read = {species_index[n.name] for n in expression.names if n.name in species_index}
            species_lists.append(tuple(sorted(read)))
            rule_lists.append(())
            times.append(
                expression.time or bool(moving and any(n.name in moving for n in expression.names))
            )
            numbers.append([])
        return species_lists, rule_lists, times, numbers
    for expression in parsed:
        rules = set()
        species = set()
        for name in expression.names:
            if name.name in rule_index:
                if name.name not in rules:
                    rules.add(name.name)
                    rules |= closures[name.name]
            elif name.name in species_index:
                species.add(species_index[name.name])
                size = sized.get(name.name)
                if size is not None and size not in rules:
                    rules.add(size)
                    rules |= closures[size]
        for variable in rules:
            species |= rule_species[variable]
        ordered = sorted(rule_index[v] for v in rules)
        species_lists.append(tuple(sorted(species)))
        rule_lists.append(tuple(layout.rule_order[k] for k in ordered))
        times.append(
            expression.time
            or not timed.isdisjoint(rules)
            or bool(moving and any(n.name in moving for n in expression.names))
        )
        numbers.append(ordered)
    return species_lists, rule_lists, times, numbers


def monotone_tables(model: Model) -> tuple[dict[str, Species], set[str]]:
    """The model's species by id and the variables of its rules and rate rules, as
    ``monotone_rate_law`` reads them (a rate rule's variable moves with time)."""
    variables = {r.variable for r in model.rules} | {r.variable for r in model.rate_rules}
    return {s.id: s for s in model.species}, variables


def monotone_rate_law(
    model: Model,
    tree: Node,
    tables: tuple[Mapping[str, Species], AbstractSet[str]] | None = None,
) -> bool:
    """Whether a rate law is a product of constants and species factors that make its
    compiled value nondecreasing in every species amount, over whole non-negative amounts,
    wherever it is above zero.

    Accepted: products and quotients (``*``, ``/``, parentheses) whose divisors are constant,
    with factors that are constants (numbers, parameters, compartments and anything computed
    from them alone), species names, and for a species held as an amount the shifted factors
    ``(S - k)`` with k a whole number, provided each species' shifts (0 for ``S`` itself) are
    0, 1, ..., m with none left out (``S * (S - 1) / 2`` but not ``(S - 1)``). Such a value is
    exactly zero while some factor is (an amount at most m), and beyond that every partial
    product has one sign and a magnitude that rounding keeps nondecreasing: the law is
    either nondecreasing or never above zero, and a rate, which counts a value not above zero
    as zero, is nondecreasing either way. Anything else (time, rules, functions of species,
    sums, powers) is not accepted. ``tables`` is ``monotone_tables(model)``, made once for
    many rate laws of one model."""
    species, rules = monotone_tables(model) if tables is None else tables
    shifts: dict[str, set[int]] = {}

    def constant(node: Node) -> bool:
        return not any(
            isinstance(n, Time) or (isinstance(n, Name) and (n.name in species or n.name in rules))
            for n in _expression.walk(node)
        )

    def species_name(node: Node) -> str | None:
        if isinstance(node, Name) and node.name in species and node.name not in rules:
            return node.name
        return None

    def factor(node: Node) -> bool:
        if constant(node):
            return True
        name = species_name(node)
        if name is not None:
            shifts.setdefault(name, set()).add(0)
            return True
        if isinstance(node, Chain) and node.operators == ("-",):
            name, shift = species_name(node.operands[0]), node.operands[1]
            if (
                name is not None
                and not species[name].concentration
                and isinstance(shift, Number)
                and shift.value >= 0
                and shift.value == int(shift.value)
            ):
                shifts.setdefault(name, set()).add(int(shift.value))
                return True
            return False
        if isinstance(node, Chain) and all(op in "*/" for op in node.operators):
            return factor(node.operands[0]) and all(
                factor(operand) if op == "*" else constant(operand)
                for op, operand in zip(node.operators, node.operands[1:], strict=True)
            )
        return False

    return factor(tree) and all(found == set(range(len(found))) for found in shifts.values())


def generate(model: Model, conditions: Sequence[str] = ()) -> Generated:
    """The C source of ``model``'s library and what each propensity reads (``model`` must be
    valid, and so must the first-passage ``conditions``, expressions over its values)."""
    rates = _rate_of.Rates(model) if _rate_of.uses_rate_of(model, conditions) else None
    layout = _Layout(model, rates)
    parse_text = _expression.parse_text
    parsed = [r._parsed for r in model.reactions]
    if rates is not None:
        parsed = [_with_rates(rates, r.id, p) for r, p in zip(model.reactions, parsed, strict=True)]
    reactions = [p.tree for p in parsed]
    triggers = [
        layout.expand(_expression.parse(e.trigger), f"event {e.id!r}: trigger")
        for e in model.events
    ]
    assignments = [
        [
            (target, layout.expand(_expression.parse(text), f"event {e.id!r}: assignment"))
            for target, text in e.assignments.items()
        ]
        for e in model.events
    ]
    texts = [r.expression for r in model.rules]
    texts += [e.trigger for e in model.events]
    texts += [text for e in model.events for text in e.assignments.values()]
    texts += [text for e in model.events for text in (e.delay, e.priority) if text is not None]
    texts += list(conditions)
    texts += [r.expression for r in model.rate_rules]
    texts += list(model.initial_draws.values())
    used = set().union(*(p.functions for p in parsed), *(parse_text(t).functions for t in texts))
    draws = not used.isdisjoint(_expression.DRAWS)
    species_read, rules_read, time_read, rule_numbers = _reads(layout, parsed)

    n_rules = len(layout.rule_order)
    n_reactions = len(reactions)
    source = _Source()
    writer = _Writer(layout.slots, source)
    head = [
        f"/* Model library generated by kavrel {__version__}: library ABI {ABI_VERSION}. */",
        "#include <math.h>",
    ]
    source.declarations += [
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
                ("event_delays", "double"),
                ("event_priorities", "double"),
            )
        ),
        f"void kavrel_update_propensities(int n, const int *reactions, {_ARGUMENTS}, double *out);",
        f"void kavrel_event_assignments(int event, {_ARGUMENTS}, double *out);",
        *(_HELPERS[name] for name in ("min", "max", "factorial") if name in used),
        *([_draw_declarations()] if draws else []),
    ]
    if model.initial_draws:
        source.declarations.append(
            "void kavrel_initial_values(double t, double *x, double *p, double *c);"
        )
    if conditions:
        source.declarations += [
            "int kavrel_condition_count(void);",
            f"void kavrel_conditions({_ARGUMENTS}, int *out);",
        ]

    # Rules and reactions: per chunk of them, an internal function that computes any one
    # (a switch), and one that computes the chunk in order through it; the text of each value
    # is compiled once.
    def values(kind: str, trees: list[Node], write: str) -> list[int]:
        chunks = []
        target = "r" if kind == "rule" else "out"
        for start in range(0, len(trees), _STATEMENTS):
            m = start // _STATEMENTS
            end = min(start + _STATEMENTS, len(trees))
            one = f"double kavrel_{kind}{m}_one(int k, KAVREL_IN)"
            whole = f"void kavrel_{kind}s{m}({_ARGUMENTS}, {write})"
            source.declarations += [f"KAVREL_INTERNAL {one};", f"KAVREL_INTERNAL {whole};"]
            source.groups.append(
                [
                    f"KAVREL_INTERNAL {one} {{",
                    "    KAVREL_UNUSED",
                    "    switch (k) {",
                    *(f"    case {k}: return {writer.value(trees[k])};" for k in range(start, end)),
                    "    default: return 0.0;",
                    "    }",
                    "}",
                    f"KAVREL_INTERNAL {whole} {{",
                    f"    for (int k = {start}; k < {end}; ++k) "
                    f"{target}[k] = kavrel_{kind}{m}_one(k, KAVREL_PASS);",
                    "}",
                ]
            )
            chunks.append(m)
        return chunks

    rule_chunks = values("rule", [layout.trees[v] for v in layout.rule_order], "double *r")
    reaction_chunks = values("reaction", reactions, "const double *r, double *out")
    one_type = "double (*const {name}[])(int, KAVREL_IN)"
    exports: list[str] = []
    if n_rules:
        exports += [
            f"static void kavrel_rules({_ARGUMENTS}, double *r) {{",
            *(f"    kavrel_rules{m}(t, x, p, c, r);" for m in rule_chunks),
            "}",
        ]
        if n_reactions:
            exports += [
                f"static {one_type.format(name='kavrel_rule_one')} = {{",
                *(f"    kavrel_rule{m}_one," for m in rule_chunks),
                "};",
            ]
        declare = f"double r[{n_rules}]; kavrel_rules(t, x, p, c, r);"
    else:
        declare = "const double *r = 0;"

    counts = [
        len(model.species),
        len(model.parameters),
        len(model.compartments),
        n_reactions,
        len(model.output_ids),
        len(model.events),
    ]
    if draws:
        exports += _DRAW_DEFINITIONS
    if model.initial_draws:
        exports += _initial_values(layout, writer, declare)
    exports += [
        f"int kavrel_abi_version(void) {{ return {ABI_VERSION}; }}",
        "",
        "void kavrel_counts(int *out) {",
        *(f"    out[{k}] = {count};" for k, count in enumerate(counts)),
        "}",
        "",
        f"void kavrel_propensities({_ARGUMENTS}, double *out) {{",
        f"    {_UNUSED} (void)out;",
        f"    {declare}",
        *(f"    kavrel_reactions{m}(t, x, p, c, r, out);" for m in reaction_chunks),
        "    (void)r;",
        "}",
        "",
        "void compute_propensities(const double *x, const double *p, const double *c, "
        "double *out) {",
        "    kavrel_propensities(0.0, x, p, c, out);",
        "}",
        "",
    ]
    update = [
        "void kavrel_update_propensities(int n, const int *reactions, "
        f"{_ARGUMENTS}, double *out) {{",
        f"    {_UNUSED} (void)n; (void)reactions; (void)out;",
    ]
    if n_reactions:
        exports += [
            f"static {one_type.format(name='kavrel_reaction_one')} = {{",
            *(f"    kavrel_reaction{m}_one," for m in reaction_chunks),
            "};",
        ]
        if n_rules:
            starts = [0]
            for numbers in rule_numbers:
                starts.append(starts[-1] + len(numbers))
            flat = [k for numbers in rule_numbers for k in numbers] or [0]
            exports += [
                f"static const int kavrel_needs_start[{n_reactions + 1}] = {{",
                *_number_lines(starts),
                "};",
                f"static const int kavrel_needs[{len(flat)}] = {{",
                *_number_lines(flat),
                "};",
            ]
            update += [
                f"    double r[{n_rules}];",
                f"    unsigned char ready[{n_rules}] = {{0}};",
            ]
        else:
            update.append("    const double *r = 0;")
        update += [
            "    for (int i = 0; i < n; ++i) {",
            "        int j = reactions[i];",
            f"        if (j < 0 || j >= {n_reactions}) continue;",
        ]
        if n_rules:
            update += [
                "        for (int k = kavrel_needs_start[j]; k < kavrel_needs_start[j + 1]; ++k) {",
                "            int q = kavrel_needs[k];",
                "            if (!ready[q]) {",
                f"                r[q] = kavrel_rule_one[q / {_STATEMENTS}](q, KAVREL_PASS);",
                "                ready[q] = 1;",
                "            }",
                "        }",
            ]
        products = _product_tables(reactions, layout.slots)
        if products:
            exports += products
            update += [
                "        if (kavrel_product_start[j] < kavrel_product_start[j + 1]) {",
                "            out[j] = kavrel_product(j, x, p, c);",
                "            continue;",
                "        }",
            ]
        update += [
            f"        out[j] = kavrel_reaction_one[j / {_STATEMENTS}](j, KAVREL_PASS);",
            "    }",
        ]
    exports += [*update, "}", ""]

    # Outputs and events: statements in internal functions of bounded length.
    outputs = []
    for i, species in enumerate(model.species):
        if species.id in layout.rule_slot:
            outputs.append(layout.as_amount(species.id, layout.rule_slot[species.id]))
        else:
            outputs.append(f"x[{i}]")
    outputs += [layout.rule_slot[v] for v in model.output_ids[len(model.species) :]]

    def exported(signature: str, calls: list[str], extra: str = "") -> list[str]:
        return [
            f"{signature} {{",
            f"    {_UNUSED} (void)out;{extra}",
            *([f"    {declare}"] if calls else []),
            *(f"    {call}" for call in calls),
            *(["    (void)r;"] if calls else []),
            "}",
            "",
        ]

    double_out = "KAVREL_IN, double *out"
    exports += exported(
        f"void kavrel_outputs({_ARGUMENTS}, double *out)",
        source.statements(
            "kavrel_outputs",
            double_out,
            "KAVREL_PASS, out",
            [f"out[{k}] = {text};" for k, text in enumerate(outputs)],
        ),
    )
    trigger_lines = [f"out[{e}] = {writer.value(tree)} != 0.0;" for e, tree in enumerate(triggers)]
    exports += exported(
        f"void kavrel_event_triggers({_ARGUMENTS}, int *out)",
        source.statements(
            "kavrel_triggers", "KAVREL_IN, int *out", "KAVREL_PASS, out", trigger_lines
        ),
    )
    time_lines = []
    for e, tree in enumerate(triggers):
        bound = _expression.trigger_time(tree, layout.depends_on_time)
        time_lines.append(f"out[{e}] = {'INFINITY' if bound is None else writer.value(bound)};")
    exports += exported(
        f"void kavrel_event_times({_ARGUMENTS}, double *out)",
        source.statements("kavrel_times", double_out, "KAVREL_PASS, out", time_lines),
    )
    # Per event its delay (0 without one) and its priority (-INFINITY without one).
    for kind, missing in (("delays", "0.0"), ("priorities", "-INFINITY")):
        optional = [e.delay if kind == "delays" else e.priority for e in model.events]
        trees = [
            None if text is None else layout.expand(_expression.parse(text), kind)
            for text in optional
        ]
        lines = [
            f"out[{e}] = {missing if tree is None else writer.value(tree)};"
            for e, tree in enumerate(trees)
        ]
        exports += exported(
            f"void kavrel_event_{kind}({_ARGUMENTS}, double *out)",
            source.statements(f"kavrel_{kind}", double_out, "KAVREL_PASS, out", lines),
        )
    cases = []
    for e, event in enumerate(assignments):
        lines = [
            f"out[{k}] = {layout.as_amount(target, writer.value(tree))};"
            for k, (target, tree) in enumerate(event)
        ]
        calls = source.statements(f"kavrel_event{e}_", double_out, "KAVREL_PASS, out", lines)
        cases += [f"    case {e}:", *(f"        {call}" for call in calls), "        break;"]
    exports += [
        f"void kavrel_event_assignments(int event, {_ARGUMENTS}, double *out) {{",
        f"    {_UNUSED} (void)out; (void)event;",
    ]
    if cases:
        exports += [
            f"    {declare}",
            "    switch (event) {",
            *cases,
            "    default:",
            "        break;",
            "    }",
            "    (void)r;",
        ]
    exports.append("}")
    if conditions:
        condition_lines = [
            f"out[{k}] = {writer.value(layout.expand(_expression.parse(text), 'a condition'))}"
            " != 0.0;"
            for k, text in enumerate(conditions)
        ]
        exports += [
            "",
            f"int kavrel_condition_count(void) {{ return {len(conditions)}; }}",
            "",
            *exported(
                f"void kavrel_conditions({_ARGUMENTS}, int *out)",
                source.statements(
                    "kavrel_conditions", "KAVREL_IN, int *out", "KAVREL_PASS, out", condition_lines
                ),
            ),
        ]
    if model.rate_rules:
        source.declarations += [
            "int kavrel_continuous_count(void);",
            f"void kavrel_derivatives({_ARGUMENTS}, double *out);",
        ]
        exports += [
            "",
            f"int kavrel_continuous_count(void) {{ return {len(model.rate_rules)}; }}",
            "",
            *exported(
                f"void kavrel_derivatives({_ARGUMENTS}, double *out)",
                source.statements(
                    "kavrel_derivatives",
                    double_out,
                    "KAVREL_PASS, out",
                    _derivatives(layout, writer),
                ),
            ),
        ]
    text, parts = source.text(head, exports)
    tables = monotone_tables(model)  # once: a large network has many rate laws
    monotone = [monotone_rate_law(model, tree, tables) for tree in reactions]
    return Generated(text, parts, species_read, rules_read, time_read, monotone)


def _derivatives(layout: _Layout, writer: _Writer) -> list[str]:
    """The statements of ``kavrel_derivatives``: per rate rule, in model order, the rate of
    change of the value that its variable's slot holds. A species read as a concentration
    holds an amount, n = [S] V, so its rule's d[S]/dt becomes dn/dt = d[S]/dt V + [S] dV/dt,
    with dV/dt the rate rule of its compartment (0 for a compartment of constant size)."""
    model = layout.model
    trees = {
        r.variable: layout.expand(_expression.parse(r.expression), f"rate rule {r.variable!r}")
        for r in model.rate_rules
    }
    compartment_of = {s.id: s.compartment for s in model.species}
    lines = []
    for k, (variable, tree) in enumerate(trees.items()):
        value = writer.value(tree)
        size = layout.size_of.get(variable)
        if size is not None:
            value = f"({value} * {size})"
            compartment = compartment_of[variable]
            if compartment in trees:
                growth = writer.value(trees[compartment])
                value = f"({value} + {layout.slots[variable]} * ({growth}))"
        lines.append(f"out[{k}] = {value};")
    return lines


def _with_rates(
    rates: _rate_of.Rates, reaction: str | None, parsed: _expression.Parsed
) -> _expression.Parsed:
    """A reaction's parsed rate law with its ``rateOf`` replaced: the tree and the names and
    time it then reads."""
    if "rateOf" not in parsed.functions:
        return parsed
    assert reaction is not None
    tree = rates.law(reaction)
    return _expression.Parsed(
        tree, tuple(_expression.names(tree)), parsed.functions, _expression.reads_time(tree)
    )


# A factor of a product rate law as kavrel_product reads it: its index times 4 plus its kind.
_FACTOR_KINDS: Final = {"p": 1, "x": 2, "c": 3}  # 0: a number of kavrel_product_number
_PLAIN_SLOT: Final = re.compile(r"([pxc])\[(\d+)\]\Z")


def _product_factors(
    tree: Node, slots: Mapping[str, str], numbers: dict[float, int]
) -> list[int] | None:
    """The factors of a rate law that is a product, left to right, of numbers and of
    parameters, compartments and species held as amounts (``2*k*A*B``), as kavrel_product
    reads them; None for any other law. ``numbers`` gathers the distinct numbers."""
    operands: tuple[Node, ...] = (tree,)
    if isinstance(tree, Chain):
        if any(op != "*" for op in tree.operators):
            return None
        operands = tree.operands
    factors = []
    for operand in operands:
        if isinstance(operand, Number):
            value = operand.value
            if not math.isfinite(value):
                return None
            factors.append(4 * numbers.setdefault(value, len(numbers)))
        elif isinstance(operand, Name):
            slot = _PLAIN_SLOT.match(slots[operand.name])
            if slot is None:
                return None
            factors.append(4 * int(slot.group(2)) + _FACTOR_KINDS[slot.group(1)])
        else:
            return None
    return factors


def _product_tables(reactions: list[Node], slots: Mapping[str, str]) -> list[str]:
    """The tables and the evaluation of the product rate laws (`_product_factors`), for
    kavrel_update_propensities; none when no reaction has one.

    A network that a rule-based tool generates has tens of thousands of such laws, each a
    case of its own in the switches of kavrel_reaction<m>_one: asking for a few of them at a
    time runs through scattered code (its caches miss on every call), where one loop over
    these tables stays in the cache. The loop multiplies the factors left to right, as the
    compiled law does (the C text of a chain of ``*`` groups to the left), so its values are
    those of kavrel_propensities bit for bit."""
    numbers: dict[float, int] = {}
    starts = [0]
    factors: list[int] = []
    for tree in reactions:
        found = _product_factors(tree, slots, numbers)
        factors += found or []
        starts.append(len(factors))
    if not factors or 4 * max(len(numbers), len(slots)) >= 2**31:
        return []
    return [
        f"static const int kavrel_product_start[{len(starts)}] = {{",
        *_number_lines(starts),
        "};",
        f"static const int kavrel_product_factor[{len(factors)}] = {{",
        *_number_lines(factors),
        "};",
        f"static const double kavrel_product_number[{max(len(numbers), 1)}] = {{",
        *(f"    {_expression.c_number(value)}," for value in numbers or [0.0]),
        "};",
        "static double kavrel_factor(int f, const double *x, const double *p, const double *c) {",
        "    switch (f & 3) {",
        "    case 0: return kavrel_product_number[f >> 2];",
        "    case 1: return p[f >> 2];",
        "    case 2: return x[f >> 2];",
        "    default: return c[f >> 2];",
        "    }",
        "}",
        "static double kavrel_product(int j, const double *x, const double *p, const double *c) {",
        "    int k = kavrel_product_start[j];",
        "    double v = kavrel_factor(kavrel_product_factor[k], x, p, c);",
        "    for (++k; k < kavrel_product_start[j + 1]; ++k) {",
        "        v = v * kavrel_factor(kavrel_product_factor[k], x, p, c);",
        "    }",
        "    return v;",
        "}",
    ]


def _number_lines(numbers: list[int]) -> list[str]:
    """``numbers`` as lines of a C initializer, 16 a line."""
    return [
        "    " + ", ".join(map(str, numbers[k : k + 16])) + "," for k in range(0, len(numbers), 16)
    ]
