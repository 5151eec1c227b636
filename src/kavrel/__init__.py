"""kavrel: stochastic simulation of chemical and biological reaction networks.

Describe a model as reactions with rate laws, and get a simulator::

    import kavrel

    model = kavrel.Model(
        species={"X": 100},
        parameters={"b": 0.1, "d": 0.11},
        reactions=[("X -> 2 X", "b * X"), ("X ->", "d * X")],
    )
    simulator = model.simulator()
    trajectory = simulator.run(0.0, 10.0, 0.1)

``Model.simulator`` generates C for the model's rate laws, compiles it once with the system C
compiler into a per-user cache, and builds the native constrained tau-leap simulator on it.
"""

from ._cache import clear_cache
from ._compiled import CompiledModel, EventLayout
from ._errors import CompileError, ExpressionError, ModelError, UnsupportedModelError
from ._model import Compartment, Event, Model, Parameter, Reaction, Rule, Species

__version__ = "0.1.0"

__all__ = [
    "Compartment",
    "CompileError",
    "CompiledModel",
    "Event",
    "EventLayout",
    "ExpressionError",
    "Model",
    "ModelError",
    "Parameter",
    "Reaction",
    "Rule",
    "Species",
    "UnsupportedModelError",
    "__version__",
    "clear_cache",
]
