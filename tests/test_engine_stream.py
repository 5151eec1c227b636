"""The simulator's Mersenne Twister gives the standard MT19937 stream."""

from __future__ import annotations

import numpy as np
import pytest
from test_sampler import mt19937

import _kavrel_testing


@pytest.mark.parametrize("seed", [0, 1, 5489, 2**31, 2**32 - 1])
def test_outputs_match_the_standard_engine_across_regenerations(seed: int) -> None:
    # 2000 outputs cross three regenerations of the 624-word state.
    reference = mt19937(seed)
    expected = np.array([reference() for _ in range(2000)], dtype=np.uint32)
    np.testing.assert_array_equal(_kavrel_testing.engine_outputs(seed, 2000), expected)


def test_known_first_outputs_of_the_default_seed() -> None:
    outputs = _kavrel_testing.engine_outputs(5489, 4)
    assert outputs.tolist() == [3499211612, 581869302, 3890346734, 3586334585]


def test_output_count_must_not_be_negative() -> None:
    assert _kavrel_testing.engine_outputs(1, 0).shape == (0,)
    with pytest.raises(ValueError, match="n must not be negative"):
        _kavrel_testing.engine_outputs(1, -1)
