"""At large populations the stochastic runs follow the rate equations: models whose rates move
between firings (rate laws that read the time, rate rules, a compartment that grows, a delayed
event), scaled to about 10^6 molecules, against ``solve_ode``.

Every model here is linear in the amounts, so the ensemble's mean is the rate equations'
solution exactly and only the leaps' bias and the sampling noise separate them. The bound is
RELATIVE of the solution plus STANDARD_ERRORS standard errors of the mean: a false alarm from
the noise alone has a probability below 1e-4 per sample time (normal approximation; the seeds
are fixed, so a run repeats).
"""

from __future__ import annotations

import numpy as np
import pytest

import kavrel

RELATIVE = 5e-3  # the leaps' bias at these populations is well below it (see the methods page)
STANDARD_ERRORS = 4.0
TIMES = np.linspace(0.0, 10.0, 11)


def forced() -> kavrel.Model:
    """Immigration at 1e5 (1 + sin t) beside death at 0.1 X."""
    return kavrel.Model(
        species={"X": 0},
        reactions=[("-> X", "1e5 * (1 + sin(time))"), ("X ->", "0.1 * X")],
    )


def ramp() -> kavrel.Model:
    """Immigration at 2e4 t beside death at 0.1 X."""
    return kavrel.Model(species={"X": 0}, reactions=[("-> X", "2e4 * time"), ("X ->", "0.1 * X")])


def rate_rule() -> kavrel.Model:
    """Births at 2e5 v, with v' = -0.2 v from 1, beside death at 0.1 X."""
    model = kavrel.Model(
        species={"X": 0},
        parameters={"v": 1.0},
        reactions=[("-> X", "2e5 * v"), ("X ->", "0.1 * X")],
    )
    model.add_rate_rule("v", "-0.2 * v")
    return model


def growing_compartment() -> kavrel.Model:
    """Births at 1e5 V in a compartment V that grows as V' = 0.1 V, beside death at 0.2 X."""
    model = kavrel.Model(
        species={"X": 0},
        parameters={"V": 1.0},
        reactions=[("-> X", "1e5 * V"), ("X ->", "0.2 * X")],
    )
    model.add_rate_rule("V", "0.1 * V")
    return model


def delayed_stop() -> kavrel.Model:
    """Births at k = 2e5 beside death at 0.1 X; when X reaches 5e5, the births stop two units
    of time later."""
    model = kavrel.Model(
        species={"X": 0},
        parameters={"k": 2e5},
        reactions=[("-> X", "k"), ("X ->", "0.1 * X")],
    )
    model.add_event("X >= 5e5", {"k": "0"}, delay="2")
    return model


@pytest.mark.parametrize(
    "build", [forced, ramp, rate_rule, growing_compartment, delayed_stop], ids=lambda b: b.__name__
)
@pytest.mark.parametrize("method", ["auto", "tau-leap"])
def test_the_mean_follows_the_rate_equations(build: object, method: str) -> None:
    assert callable(build)
    model = build()
    reference = kavrel.solve_ode(model, TIMES, rtol=1e-10, atol=1e-6)["X"]
    ensemble = kavrel.simulate(model, TIMES, trajectories=16, method=method, seed=2027)
    mean = ensemble.mean[:, 0]
    error = ensemble.std[:, 0] / np.sqrt(16)
    assert reference[-1] > 4e5  # the scale at which the rate equations are the reference
    bound = RELATIVE * np.abs(reference) + STANDARD_ERRORS * error + 1e-9
    np.testing.assert_array_less(np.abs(mean - reference), bound)
