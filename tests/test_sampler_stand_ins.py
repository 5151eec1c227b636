"""The product regime's stand-in for exp(-mean) stays within the error bound that keeps
its decisions exact."""

from __future__ import annotations

import numpy as np
import pytest

import _kavrel_testing


# The product regime decides limit >= product with this stand-in unless the product lies
# within a relative 1e-9 of it; exactness needs its relative error far below that.
def test_approximate_exp_of_negative_error_bound() -> None:
    sixty_fourths = np.arange(12 * 64) / 64.0
    # Every table entry, both ends of every interval it serves, and a dense grid.
    edges = np.concatenate(
        [sixty_fourths, sixty_fourths + 1.0 / 128.0, sixty_fourths - 1.0 / 128.0]
    )
    means = np.concatenate(
        [
            edges[(edges >= 0.0) & (edges < 12.0)],
            np.linspace(0.0, 12.0, 400_001, endpoint=False),
            [5e-324, 1e-300, 1e-9, np.nextafter(12.0, 0.0)],
        ]
    )
    relative = np.abs(_kavrel_testing.approximate_exp_of_negative(means) / np.exp(-means) - 1.0)
    assert relative.max() < 1e-12


@pytest.mark.parametrize("mean", [-1e-300, 12.0, np.inf, np.nan])
def test_approximate_exp_of_negative_refuses_means_outside_its_range(mean: float) -> None:
    with pytest.raises(ValueError, match=r"needs means in \[0, 12\)"):
        _kavrel_testing.approximate_exp_of_negative(np.array([mean]))
