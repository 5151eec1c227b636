"""Records made on the hot path of a run are those that their classes' constructors make."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

from kavrel import Ensemble
from kavrel._records import record
from kavrel._run import BlockResult, RunPlan


def ensemble_fields(rows: int = 3) -> dict[str, Any]:
    table = np.arange(rows, dtype=np.float64).reshape(rows, 1)
    return {
        "times": np.linspace(0.0, 1.0, 3),
        "species": ("X",),
        "mean": table.copy(),
        "std": table.copy(),
        "var": table.copy(),
        "min": table.copy(),
        "max": table.copy(),
        "count": np.full((rows, 1), 2, np.int64),
        "n": 2,
        "seed": 7,
        "step": None,
        "tolerance": 0.002,
    }


PLAN = {
    "times": (0.0, 1.0),
    "trajectories": 3,
    "step": None,
    "tolerance": 0.002,
    "seed": 1,
    "keep_trajectories": False,
}


@pytest.mark.parametrize(
    ("cls", "values"),
    [
        (Ensemble, ensemble_fields()),
        (RunPlan, PLAN),
        (RunPlan, {**PLAN, "point": 4, "stop_when": ("done",)}),
        (BlockResult, {"node": None, "trajectories": None, "finished": 3}),
    ],
    ids=["ensemble", "plan", "plan with values", "block result"],
)
def test_a_record_is_what_the_constructor_makes(cls: type[Any], values: dict[str, Any]) -> None:
    made, built = record(cls, values), cls(**values)
    assert type(made) is cls
    assert vars(made).keys() == vars(built).keys()  # the defaults filled in alike
    for name, value in vars(built).items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(getattr(made, name), value)
        else:
            assert getattr(made, name) == value


def test_a_record_runs_post_init() -> None:
    made = record(Ensemble, ensemble_fields())
    assert not made.mean.flags.writeable
    assert not made.times.flags.writeable
    wrong = {**ensemble_fields(), "std": np.zeros((2, 1))}
    with pytest.raises(ValueError, match=r"Ensemble.std has shape \(2, 1\), not \(3, 1\)"):
        record(Ensemble, wrong)


@pytest.mark.parametrize(
    ("values", "message"),
    [
        ({k: v for k, v in PLAN.items() if k != "seed"}, r"needs a value for \['seed'\]"),
        ({**PLAN, "sead": 1}, r"has no field \['sead'\]"),
    ],
    ids=["missing", "unknown"],
)
def test_a_record_refuses_what_the_constructor_refuses(
    values: dict[str, Any], message: str
) -> None:
    with pytest.raises(TypeError):
        RunPlan(**values)
    with pytest.raises(TypeError, match=message):
        record(RunPlan, values)
