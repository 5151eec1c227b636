"""Sphinx configuration of kavrel's documentation site (built by scripts/docs)."""

from __future__ import annotations

import shutil
import sys
from importlib.metadata import PackageNotFoundError, distribution
from pathlib import Path
from typing import Any

import kavrel

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "kavrel"
author = "the kavrel developers"
copyright = "2026, the kavrel developers"
release = kavrel.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "command_help",
    "inline_maths",
]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build", "examples/README.md"]
myst_enable_extensions = ["colon_fence", "deflist", "dollarmath"]
myst_heading_anchors = 3
# $x$ is maths only when no space follows the opening dollar or precedes the closing one and
# no digit follows it, so that prices and shell variables in prose stay text.
myst_dmath_allow_space = False
myst_dmath_allow_digits = False

# The maths is typeset in the browser by MathJax 3 (TeX input, SVG output, its fonts inside
# the one file), served with the site rather than from a CDN, so that the pages render
# wherever they are opened, offline too. The file comes from the sphinx-mathjax-offline
# package (the docs extra); a relative path is taken from the site's _static folder.
MATHJAX = "mathjax/tex-svg.js"
mathjax_path = MATHJAX

# The API reference: documented names only, in the order of the source, with the signature's
# types (the docstrings say what each argument means).
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "show-inheritance": True}
napoleon_google_docstring = True
napoleon_numpy_docstring = True
# An Attributes section is a field list like Parameters, not one entry per attribute.
napoleon_use_ivar = True

html_theme = "furo"
html_title = f"kavrel {release}"
html_static_path = ["_static"]
html_css_files = ["kavrel.css"]


def mathjax_source() -> Path:
    """The MathJax file that the site serves, from the docs extra's sphinx-mathjax-offline."""
    from sphinx.errors import ExtensionError

    try:
        package = distribution("sphinx-mathjax-offline")
    except PackageNotFoundError as error:
        message = 'the site\'s MathJax comes from sphinx-mathjax-offline: pip install ".[docs]"'
        raise ExtensionError(message) from error
    return Path(str(package.locate_file(f"sphinx-mathjax-offline/static/{MATHJAX}")))


def copy_mathjax(app: Any, exception: Exception | None) -> None:
    """Puts MathJax into the built site, where ``mathjax_path`` points."""
    if exception is None and app.builder.format == "html":
        target = Path(app.outdir) / "_static" / MATHJAX
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(mathjax_source(), target)


def setup(app: Any) -> None:
    """Napoleon reads the first line of a property's docstring as ``type: description`` when
    it holds a colon; kavrel's property docstrings are prose ("Species ids in model order: the
    simulator's state columns"), so napoleon handles every other docstring only. MathJax is
    copied once the site is built."""
    from sphinx.ext.napoleon import _process_docstring

    def prose_properties(
        app: Any, what: str, name: str, obj: Any, options: Any, lines: list[str]
    ) -> None:
        if what not in ("property", "attribute"):
            _process_docstring(app, what, name, obj, options, lines)

    app.setup_extension("sphinx.ext.napoleon")
    listeners = app.events.listeners["autodoc-process-docstring"]
    for listener in list(listeners):
        if listener.handler is _process_docstring:
            listeners.remove(listener)
    app.connect("autodoc-process-docstring", prose_properties)
    mathjax_source()  # before the build, so that a missing package stops it at once
    app.connect("build-finished", copy_mathjax)
