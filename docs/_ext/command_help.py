"""The ``command-help`` directive: the help text of a ``kavrel`` command, as ``--help`` prints
it, so that the reference cannot drift from the parser."""

from __future__ import annotations

import argparse
import os

from docutils import nodes
from docutils.parsers.rst import Directive
from sphinx.application import Sphinx

from kavrel._cli import build_parser


class CommandHelp(Directive):
    """``command-help`` with no argument: ``kavrel --help``; with one: ``kavrel NAME --help``."""

    optional_arguments = 1

    def run(self) -> list[nodes.Node]:
        parser = build_parser()
        if self.arguments:
            commands = next(
                action
                for action in parser._actions
                if isinstance(action, argparse._SubParsersAction)
            )
            parser = commands.choices[self.arguments[0]]
        # A fixed width, whatever the terminal of the build.
        saved = os.environ.get("COLUMNS")
        os.environ["COLUMNS"] = "92"
        try:
            text = parser.format_help()
        finally:
            if saved is None:
                del os.environ["COLUMNS"]
            else:
                os.environ["COLUMNS"] = saved
        block = nodes.literal_block(text, text)
        block["language"] = "text"
        return [block]


def setup(app: Sphinx) -> dict[str, object]:
    app.add_directive("command-help", CommandHelp)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
