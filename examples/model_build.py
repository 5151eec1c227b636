"""Compile a model's propensity function into the library that kavrel loads.

A StochasticModule built with ``cache_dir=d`` loads the shared library
``d/libmodel.dll`` and calls its C function::

    void compute_propensities(const double *amounts,
                              const double *parameter_values,
                              const double *compartment_sizes,
                              double *propensities);

On Linux the file is an ordinary ELF shared object that keeps that name.
"""

from __future__ import annotations

import os
import shlex
import subprocess
from pathlib import Path

LIBRARY_NAME = "libmodel.dll"


def compile_model_library(source: str, directory: Path) -> Path:
    """Compile C ``source`` into ``directory/libmodel.dll`` and return that path.

    The compiler is ``$CC`` (default ``cc``); a failed compilation raises
    ``subprocess.CalledProcessError`` with the compiler's output.
    """
    directory.mkdir(parents=True, exist_ok=True)
    c_file = directory / "model.c"
    c_file.write_text(source)
    library = directory / LIBRARY_NAME
    compiler = shlex.split(os.environ.get("CC", "cc"))
    command = [*compiler, "-O2", "-shared", "-fPIC", "-o", str(library), str(c_file), "-lm"]
    subprocess.run(command, check=True, capture_output=True, text=True)
    return library
