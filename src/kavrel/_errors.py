"""kavrel's exception classes: each subclasses the builtin exception that fits."""

from __future__ import annotations

__all__ = ["CompileError", "ExpressionError", "ModelError", "UnsupportedModelError"]


class ModelError(ValueError):
    """A model is invalid: the message names the element and what is wrong with it."""


class UnsupportedModelError(ModelError):
    """A model uses a feature that kavrel cannot simulate."""


class ExpressionError(ModelError):
    """An expression of the rate-law language cannot be read or is used wrongly.

    ``expression`` is the text, ``column`` the position of the fault counted from 1 (``None``
    when the fault is not at one place), and ``detail`` what is wrong, without the text.
    """

    def __init__(
        self, message: str, expression: str, column: int | None = None, detail: str | None = None
    ) -> None:
        super().__init__(message)
        self.expression = expression
        self.column = column
        self.detail = message if detail is None else detail


class CompileError(RuntimeError):
    """The C compiler is missing or failed to compile a model library.

    ``command`` is the command that was run (empty when the compiler was not found) and
    ``output`` what the compiler wrote.
    """

    def __init__(self, message: str, command: list[str] | None = None, output: str = "") -> None:
        super().__init__(message)
        self.command = list(command or [])
        self.output = output
