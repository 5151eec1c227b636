"""The engine's own Mersenne Twister and rounding match the standard ones bit for bit."""

from __future__ import annotations

import ctypes
import ctypes.util
import math

import numpy as np
import pytest
from test_sampler import mt19937

import _kavrel_testing


@pytest.mark.parametrize("seed", [0, 1, 5489, 2**31, 2**32 - 1, None])
def test_outputs_match_the_standard_engine_across_regenerations(seed: int | None) -> None:
    # 2000 outputs cross three regenerations of the 624-word state. An engine made without a
    # seed takes the default seed, 5489, when it first draws.
    reference = mt19937(5489 if seed is None else seed)
    expected = np.array([reference() for _ in range(2000)], dtype=np.uint32)
    np.testing.assert_array_equal(_kavrel_testing.engine_outputs(seed, 2000), expected)


def test_known_first_outputs_of_the_default_seed() -> None:
    outputs = _kavrel_testing.engine_outputs(5489, 4)
    assert outputs.tolist() == [3499211612, 581869302, 3890346734, 3586334585]


def test_output_count_must_not_be_negative() -> None:
    assert _kavrel_testing.engine_outputs(1, 0).shape == (0,)
    with pytest.raises(ValueError, match="n must not be negative"):
        _kavrel_testing.engine_outputs(1, -1)


def c_round() -> np.ufunc:
    """The C library's round(), the rounding that amounts must follow bit for bit."""
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.round.restype = ctypes.c_double
    libm.round.argtypes = [ctypes.c_double]
    return np.frompyfunc(libm.round, 1, 1)


def test_rounding_matches_the_c_library_bit_for_bit() -> None:
    edge_cases = [
        0.0,
        -0.0,
        0.4,
        -0.4,
        0.5,
        -0.5,
        2.5,
        -2.5,
        0.49999999999999994,
        -0.49999999999999994,
        1.5,
        4503599627370495.5,
        -4503599627370495.5,
        2.0**52,
        2.0**52 + 1,
        2.0**53 + 2,
        1e300,
        -1e300,
        5e-324,
        math.inf,
        -math.inf,
        math.nan,
        -math.nan,
        np.nextafter(0.5, 0.0),
        np.nextafter(2.5, 3.0),
        np.nextafter(-2.5, -3.0),
    ]
    rng = np.random.default_rng(5)
    scales = 10.0 ** rng.integers(-3, 18, size=20_000)
    signalling_nans = np.array([0x7FF0000000000001, 0xFFF4000000000000], dtype=np.uint64)
    edge_cases = [*edge_cases, *signalling_nans.view(np.float64)]
    values = np.concatenate(
        [edge_cases, rng.normal(size=20_000) * scales, rng.integers(-100, 100, size=2_000) + 0.5]
    )
    with np.errstate(invalid="ignore"):  # round() of a signalling NaN raises the invalid flag
        expected = c_round()(values).astype(np.float64)
    np.testing.assert_array_equal(
        _kavrel_testing.round_half_away(values).view(np.uint64), expected.view(np.uint64)
    )


# The rejection regime decides its acceptance test with these stand-ins unless the
# uniform lies within a relative 1e-9 of the bound; exactness needs their errors far
# below that (the bound's relative error is about the exponent's absolute error).
def test_approximate_exp_error_bound() -> None:
    z = np.concatenate([np.linspace(-699.9, 699.9, 200_001), [-1e-300, 0.0, 1e-300]])
    exact = np.exp(z)
    relative = np.abs(_kavrel_testing.approximate_exp(z) / exact - 1.0)
    assert relative.max() < 1e-12


def test_approximate_log_gamma_error_bound() -> None:
    means = np.concatenate([np.linspace(12.0, 50.0, 100_001), [np.nextafter(50.0, 0.0)]])
    exact = np.array([math.lgamma(mean + 1.0) for mean in means])
    error = np.abs(_kavrel_testing.approximate_log_gamma_of_next(means) - exact)
    assert error.max() < 1e-12
