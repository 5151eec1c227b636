"""``python -m kavrel``: the ``kavrel`` command."""

from kavrel._cli import run

if __name__ == "__main__":
    run()
