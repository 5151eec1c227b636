"""The engine's uniform source and Poisson sampler, against known figures and a reference."""

from __future__ import annotations

import math
import random
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from scipy import stats

import _kavrel_testing

INT32_MAX = 2**31 - 1


def mt19937(seed: int) -> Callable[[], int]:
    """Outputs of MT19937 with its standard single-value seeding, one per call."""
    state = [seed]
    for index in range(1, 624):
        previous = state[-1]
        state.append((1812433253 * (previous ^ (previous >> 30)) + index) & 0xFFFFFFFF)
    generator = random.Random()
    generator.setstate((3, (*state, 624), None))
    return lambda: generator.getrandbits(32)


def reference_poisson(
    mean: float, seed: int, regime: str | None = None, *, full_range: bool = False
) -> tuple[int, int]:
    """The sampler written out plainly: (count, engine outputs consumed).

    `regime` forces "product", "rejection" or "normal" instead of choosing by the mean;
    `full_range` keeps a normal count of 2^31 - 1 or more in full instead of holding it there.
    """
    engine = mt19937(seed)
    outputs = 0

    def uniform() -> float:
        nonlocal outputs
        outputs += 2
        first, second = engine(), engine()
        return ((second << 21) | (first >> 11)) * 2.0**-53

    if mean <= 0:
        return 0, 0
    if regime is None:
        regime = "product" if mean < 12 else "rejection" if mean < 50 else "normal"
    if regime == "product":
        limit, count, product = math.exp(-mean), 0, 1.0
        while True:
            product *= uniform()
            if limit >= product:
                return count, outputs
            count += 1
    if regime == "rejection":
        spread, log_mean = math.sqrt(2 * mean), math.log(mean)
        normaliser = mean * log_mean - math.lgamma(mean + 1)
        while True:
            lorentz = math.tan(math.pi * uniform())
            candidate = spread * lorentz + mean
            if not (0 <= candidate < 2.0**31):
                continue
            count = int(candidate)
            accept = math.exp((count * log_mean - math.lgamma(count + 1)) - normaliser)
            if uniform() <= accept * ((lorentz * lorentz + 1) * 0.9):
                return count, outputs
    while True:
        x1, x2 = 2 * uniform() - 1, 2 * uniform() - 1
        radius = x1 * x1 + x2 * x2
        if radius < 1 and x1 != 0 and x2 != 0:
            break
    if radius > 0.0001:
        log_radius = math.log(radius)
    else:
        exponent = math.frexp(max(abs(x1), abs(x2)))[1] - 1
        x1, x2 = math.ldexp(x1, -exponent), math.ldexp(x2, -exponent)
        radius = x1 * x1 + x2 * x2
        log_radius = math.log(radius) + exponent * 1.3862943611198906
    value = math.sqrt((log_radius * -2) / radius) * x1 * math.sqrt(mean) + mean
    if math.isnan(value) or value < 0.5:
        return 0, outputs
    if value >= INT32_MAX and not full_range:
        return INT32_MAX, outputs
    whole = math.floor(value)
    return whole + (value - whole >= 0.5), outputs


@pytest.mark.parametrize(
    ("first", "second", "expected"),
    [
        (0, 0, 0.0),
        (2047, 0, 0.0),
        (2048, 0, 2.0**-53),
        (0, 1, 2.0**-32),
        (4294967295, 4294967295, 1 - 2.0**-53),
        # The first two outputs of MT19937 seeded with 5489; the second gives the high bits.
        (3499211612, 581869302, 1220268372136503 * 2.0**-53),
    ],
)
def test_uniform_from_two_outputs(first: int, second: int, expected: float) -> None:
    assert _kavrel_testing.uniform(first, second) == expected


def test_first_uniform_of_the_default_seed() -> None:
    assert _kavrel_testing.uniform(3499211612, 581869302) == 0.13547700429678045
    engine = mt19937(5489)
    assert [engine() for _ in range(4)] == [3499211612, 581869302, 3890346734, 3586334585]


@pytest.mark.parametrize(
    ("mean", "expected"),
    [(1.0, (0, 2)), (5.0, (5, 12)), (12.0, (14, 4)), (50.0, (49, 4)), (100.0, (99, 4))],
)
def test_known_draws_from_the_default_seed(mean: float, expected: tuple[int, int]) -> None:
    assert _kavrel_testing.poisson(mean, 5489) == expected


@pytest.mark.parametrize("mean", [0.0, -0.0, -1.0, -math.inf])
def test_zero_and_negative_means_draw_nothing(mean: float) -> None:
    assert _kavrel_testing.poisson(mean, 5489) == (0, 0)


BELOW_12 = math.nextafter(12.0, 0.0)
BELOW_50 = math.nextafter(50.0, 0.0)
REFERENCE_MEANS = [
    1e-300,
    0.5,
    3.0,
    7.5,
    BELOW_12,
    12.0,
    19.0,
    33.3,
    BELOW_50,
    50.0,
    77.7,
    1e4,
    1e9,
]


@pytest.mark.parametrize("mean", REFERENCE_MEANS)
def test_draws_match_the_reference_output_for_output(mean: float) -> None:
    for seed in range(0, 400_000, 1000):
        assert _kavrel_testing.poisson(mean, seed) == reference_poisson(mean, seed), seed


@pytest.mark.parametrize(
    ("mean", "regime", "neighbour"),
    [
        (BELOW_12, "product", "rejection"),
        (12.0, "rejection", "product"),
        (BELOW_50, "rejection", "normal"),
        (50.0, "normal", "rejection"),
    ],
)
def test_regime_boundaries(mean: float, regime: str, neighbour: str) -> None:
    seeds = range(100)
    draws = [_kavrel_testing.poisson(mean, seed) for seed in seeds]
    assert draws == [reference_poisson(mean, seed, regime) for seed in seeds]
    assert draws != [reference_poisson(mean, seed, neighbour) for seed in seeds]


@pytest.mark.parametrize(
    ("mean", "expected_count"),
    [(math.nan, 0), (1e12, INT32_MAX), (2.0**40, INT32_MAX)],
    ids=["nan-gives-zero", "beyond-int32-saturates", "power-of-two"],
)
def test_normal_regime_results_outside_the_count_range(mean: float, expected_count: int) -> None:
    for seed in range(50):
        count, outputs = _kavrel_testing.poisson(mean, seed)
        assert count == expected_count
        assert outputs % 4 == 0


def test_infinite_mean_gives_a_defined_count() -> None:
    counts = {_kavrel_testing.poisson(math.inf, seed)[0] for seed in range(50)}
    assert counts == {0, INT32_MAX}


@pytest.mark.parametrize(
    "mean", [0.5, 30.0, 50.0, 1e6, 2.0**31 - 2.0**20, 2.0**31, 1e12, 2.0**52, 2.0**53]
)
def test_leap_counts_are_the_sampler_draws_kept_in_full(mean: float) -> None:
    # The leaps' counts: the same engine outputs as the sampler, and the same count wherever
    # the sampler's lies below 2^31 - 1; from there the normal value rounded in full.
    for seed in range(20):
        count, outputs = _kavrel_testing.poisson_count(mean, seed)
        expected, expected_outputs = reference_poisson(mean, seed, full_range=True)
        assert (count, outputs) == (expected, expected_outputs)
        if mean < 2.0**31 - 2.0**20:
            assert (count, outputs) == _kavrel_testing.poisson(mean, seed)


@pytest.mark.parametrize("mean", [np.nextafter(2.0**53, math.inf), 1e300, math.inf])
def test_leap_counts_refuse_means_beyond_exact_counts(mean: float) -> None:
    with pytest.raises(OverflowError, match=r"above 2\^53"):
        _kavrel_testing.poisson_count(mean, 1)


def test_leap_count_of_a_nan_mean_is_zero() -> None:
    assert _kavrel_testing.poisson_count(math.nan, 1) == _kavrel_testing.poisson(math.nan, 1)
    assert _kavrel_testing.poisson_count(math.nan, 1)[0] == 0.0


def chi_square_p_value(
    sample: np.ndarray, probability: Callable[[np.ndarray], np.ndarray]
) -> float:
    """Goodness of fit of integer `sample` to `probability(k)`, tails pooled to expect >= 5."""
    values = np.arange(sample.max() + 2)
    expected = probability(values) * sample.size
    observed = np.bincount(sample, minlength=values.size).astype(float)
    keep = expected >= 5
    low, high = np.argmax(keep), values.size - np.argmax(keep[::-1]) - 1
    pooled_expected = np.concatenate(
        [
            [expected[: low + 1].sum()],
            expected[low + 1 : high],
            [sample.size - expected[:high].sum()],
        ]
    )
    pooled_observed = np.concatenate(
        [[observed[: low + 1].sum()], observed[low + 1 : high], [observed[high:].sum()]]
    )
    return float(stats.chisquare(pooled_observed, pooled_expected).pvalue)


@pytest.mark.parametrize(
    ("mean", "seed"), [(0.7, 11), (3.0, 12), (11.5, 13), (12.0, 14), (25.0, 15), (49.0, 16)]
)
def test_poisson_regimes_follow_the_poisson_distribution(mean: float, seed: int) -> None:
    sample = _kavrel_testing.poisson_sample(mean, seed, 200_000)
    # A fixed seed makes this deterministic; a correct sampler fails it with probability 1e-4.
    assert chi_square_p_value(sample, lambda k: stats.poisson.pmf(k, mean)) > 1e-4


@pytest.mark.parametrize(("mean", "seed"), [(50.0, 21), (80.0, 22), (1000.0, 23)])
def test_normal_regime_follows_the_rounded_normal_distribution(mean: float, seed: int) -> None:
    sample = _kavrel_testing.poisson_sample(mean, seed, 200_000)
    sigma = math.sqrt(mean)

    def rounded_normal(k: np.ndarray) -> np.ndarray:
        upper = stats.norm.cdf(k + 0.5, mean, sigma)
        lower = np.where(k == 0, 0.0, stats.norm.cdf(k - 0.5, mean, sigma))
        return upper - lower

    # Deterministic for the fixed seed; a correct sampler fails it with probability 1e-4.
    assert chi_square_p_value(sample, rounded_normal) > 1e-4
    assert abs(sample.mean() - mean) < 5 * sigma / math.sqrt(sample.size)


def test_sample_continues_one_stream() -> None:
    sample = _kavrel_testing.poisson_sample(5.0, 5489, 3)
    assert sample.dtype == np.int64
    assert sample[0] == 5
    assert _kavrel_testing.poisson_sample(5.0, 5489, 0).shape == (0,)
    with pytest.raises(ValueError, match="n must not be negative"):
        _kavrel_testing.poisson_sample(5.0, 5489, -1)


@pytest.mark.parametrize("mean", [3.0, 25.0, 80.0])
def test_sampling_in_parallel_threads_matches_serial(mean: float) -> None:
    seeds = list(range(8))
    serial = [_kavrel_testing.poisson_sample(mean, seed, 50_000) for seed in seeds]
    with ThreadPoolExecutor(max_workers=4) as pool:
        parallel = list(
            pool.map(lambda seed: _kavrel_testing.poisson_sample(mean, seed, 50_000), seeds)
        )
    for expected, actual in zip(serial, parallel, strict=True):
        np.testing.assert_array_equal(actual, expected)
