"""Constrained tau-leap stochastic simulator core"""

from collections.abc import Iterable
from typing import Annotated, SupportsFloat, SupportsIndex, SupportsInt

import numpy
import numpy.typing

_Float = SupportsFloat | SupportsIndex
_Int = SupportsInt | SupportsIndex
# Any iterable of identifiers except a single str or bytes, which is refused at run time.
_Identifiers = Iterable[str | bytes | bytearray]
_FloatVector = Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"]
_IntVector = Annotated[numpy.typing.ArrayLike, numpy.int32, "[m, 1]"]
_Amounts = Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]
_Trajectory = Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]

class StochasticModule:
    def __init__(
        self,
        cache_dir: str | bytes | bytearray,
        species_ids: _Identifiers,
        parameter_ids: _Identifiers,
        compartment_ids: _Identifiers,
        initial_state: _FloatVector,
        parameter_values: _FloatVector,
        compartment_sizes: _FloatVector,
        stoich_data: _FloatVector,
        stoich_indices: _IntVector,
        stoich_indptr: _IntVector,
        n_species: _Int,
        n_reactions: _Int,
    ) -> None: ...
    def run(self, start: _Float, stop: _Float, step: _Float) -> _Trajectory: ...
    def update(self, key: str | bytes | bytearray, value: _Float) -> None: ...
    def set_state(self, values: _FloatVector) -> None: ...
    def set_parameters(self, values: _FloatVector) -> None: ...
    def get_state(self) -> _Amounts: ...
    def advance(self, dt: _Float) -> _Amounts: ...
    @property
    def species_names(self) -> list[str]: ...
    @property
    def parameter_ids(self) -> list[str]: ...
    @property
    def initial_state(self) -> _Amounts: ...
    @property
    def parameter_values(self) -> _Amounts: ...
