# The native ensemble runner (src/bindings/runner_module.cpp).
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

BLOCK_SIZE: int

class StepKind:
    FIXED: StepKind
    AUTO: StepKind
    LEAP: StepKind
    EXACT: StepKind
    # A method's name converts to its kind (ValueError for another name).
    def __init__(self, method: str) -> None: ...
    @property
    def name(self) -> str: ...

# The adaptive kinds by method name ("auto", "ssa", "tau-leap"), in the package's order.
METHODS: dict[str, StepKind]

class EnsembleModel:
    # The fields by name: the runner's table of model fields, which kavrel._run's
    # _NATIVE_FIELDS fills (directory, initial_state, the stoichiometry's three arrays, ...).
    def __init__(self, **fields: object) -> None: ...
    @property
    def n_outputs(self) -> int: ...
    @property
    def n_events(self) -> int: ...

# (min_exponent, exponent, origin, nonfinite) of shape (times, outputs), offsets of shape
# (times * outputs + 1,) and the bin counts.
Histograms = tuple[
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
]

class Statistics:
    def __init__(
        self,
        first_block: int,
        block_count: int,
        count: npt.ArrayLike,
        mean: npt.ArrayLike,
        m2: npt.ArrayLike,
        min: npt.ArrayLike,
        max: npt.ArrayLike,
        histograms: Histograms | None = None,
    ) -> None: ...
    @property
    def first_block(self) -> int: ...
    @property
    def block_count(self) -> int: ...
    @property
    def count(self) -> npt.NDArray[np.int64]: ...
    @property
    def mean(self) -> npt.NDArray[np.float64]: ...
    @property
    def m2(self) -> npt.NDArray[np.float64]: ...
    @property
    def min(self) -> npt.NDArray[np.float64]: ...
    @property
    def max(self) -> npt.NDArray[np.float64]: ...
    @property
    def histograms(self) -> Histograms | None: ...
    def tables(
        self,
    ) -> tuple[
        npt.NDArray[np.float64],
        npt.NDArray[np.float64],
        npt.NDArray[np.float64],
        npt.NDArray[np.float64],
        npt.NDArray[np.float64],
    ]: ...

class Run:
    def wait(self, timeout: float) -> bool: ...
    def cancel(self) -> None: ...
    @property
    def finished(self) -> int: ...
    def result(
        self,
    ) -> tuple[Statistics, npt.NDArray[np.float64] | None, int, bool]: ...
    def result_with_first_passages(
        self,
    ) -> tuple[
        Statistics,
        npt.NDArray[np.float64] | None,
        int,
        bool,
        npt.NDArray[np.float64] | None,
        str | None,
    ]: ...

def merge(left: Statistics, right: Statistics) -> Statistics: ...
def start(
    model: EnsembleModel,
    times: Sequence[float],
    *,
    trajectories: int,
    step: float | None,
    tolerance: float,
    seed: int,
    first_block: int = 0,
    block_count: int | None = None,
    threads: int,
    keep_trajectories: bool,
    method: StepKind | str = ...,
    distributions: bool = False,
    point: int | None = None,
    stops: Sequence[bool] = ...,
) -> Run: ...
def evaluate(
    model: EnsembleModel,
    what: str,
    time: float,
    state: npt.ArrayLike,
    parameters: npt.ArrayLike,
    event: int = -1,
    compartments: npt.ArrayLike | None = None,
) -> npt.NDArray[np.float64]: ...
def block_range_of(trajectories: int) -> int: ...
def seed_state(
    seed: int, index: int, words: int, point: int | None = None
) -> npt.NDArray[np.uint32]: ...
def engine_outputs(seed: int, index: int, count: int) -> npt.NDArray[np.uint32]: ...

class Stepper:
    def __init__(
        self,
        model: EnsembleModel,
        seed: int,
        index: int,
        start: float,
        *,
        step: float | None,
        tolerance: float,
        method: StepKind | str,
    ) -> None: ...
    def advance_to(self, time: float) -> npt.NDArray[np.float64]: ...
    def outputs(self) -> npt.NDArray[np.float64]: ...
    @property
    def time(self) -> float: ...
    @property
    def state(self) -> npt.NDArray[np.float64]: ...
    @property
    def parameters(self) -> npt.NDArray[np.float64]: ...
    def set_amount(self, species: int, value: float) -> None: ...
    def set_parameter(self, parameter: int, value: float) -> None: ...
