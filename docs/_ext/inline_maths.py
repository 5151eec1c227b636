"""Inline maths kept on one line with the punctuation around it: a browser may break a line
between a typeset formula and the text beside it, which would start a line with the full stop
of ``$x$.`` or end one with the bracket of ``($x$``."""

from __future__ import annotations

import re
from typing import Any

from docutils import nodes
from sphinx.application import Sphinx
from sphinx.transforms import SphinxTransform

FOLLOWING = re.compile(r"[.,;:!?)\]]+")
PRECEDING = re.compile(r"[(\[]+$")
# The class of the wrapper, styled white-space: nowrap by the site's stylesheet.
KEEP_TOGETHER = "nowrap"


def text_beside(parent: nodes.Element, index: int) -> str:
    """The text of ``parent[index]`` when it is a text node, else ""."""
    if 0 <= index < len(parent) and isinstance(parent[index], nodes.Text):
        return str(parent[index])
    return ""


def shorten(parent: nodes.Element, index: int, text: str) -> None:
    """Sets the text node ``parent[index]`` to ``text``, removing it when that is empty."""
    if text:
        parent.replace(parent[index], nodes.Text(text))
    else:
        parent.remove(parent[index])


class KeepPunctuationWithMaths(SphinxTransform):
    """Wraps each inline formula and the brackets and punctuation right beside it in one
    inline node."""

    default_priority = 500

    def apply(self, **kwargs: Any) -> None:
        for math in list(self.document.findall(nodes.math)):
            parent = math.parent
            index = parent.index(math)
            before = PRECEDING.search(text_beside(parent, index - 1))
            after = FOLLOWING.match(text_beside(parent, index + 1))
            if before is None and after is None:
                continue
            together = nodes.inline(classes=[KEEP_TOGETHER])
            parent.replace(math, together)
            if before is not None:
                together += nodes.Text(before[0])
            together += math
            if after is not None:
                together += nodes.Text(after[0])
                shorten(parent, index + 1, text_beside(parent, index + 1)[after.end() :])
            if before is not None:
                shorten(parent, index - 1, text_beside(parent, index - 1)[: before.start()])


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_transform(KeepPunctuationWithMaths)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
