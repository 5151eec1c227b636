# Shared by the project's scripts: finds Python 3.12 and prepares a virtual
# environment with kavrel built and installed in it.
# Usage: source scripts/common.sh; kavrel_venv <venv-dir> [pip install arguments...]

set -euo pipefail

KAVREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

is_python312() {
  "$@" -c 'import sys; raise SystemExit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1
}

# Prints a command that runs Python 3.12: python3.12 on PATH, else one that pyenv installed.
find_python312() {
  if is_python312 python3.12; then
    command -v python3.12
    return
  fi
  local roots=()
  if command -v pyenv >/dev/null 2>&1; then
    roots+=("$(pyenv root)")
  fi
  roots+=("${PYENV_ROOT:-$HOME/.pyenv}")
  local root candidate
  for root in "${roots[@]}"; do
    for candidate in "$root"/versions/3.12*/bin/python3.12; do
      if [ -x "$candidate" ] && is_python312 "$candidate"; then
        echo "$candidate"
        return
      fi
    done
  done
  echo "error: Python 3.12 was not found: install it, or install it with pyenv" >&2
  return 1
}

# Creates the virtual environment when it is missing, then builds and installs kavrel in it.
kavrel_venv() {
  local venv="$1"
  shift
  if [ ! -x "$venv/bin/python" ] || ! is_python312 "$venv/bin/python"; then
    rm -rf "$venv"
    "$(find_python312)" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip
  fi
  "$venv/bin/python" -m pip install --quiet "$@"
}

# Builds the documentation site from docs/ into build/docs with the Sphinx of <venv-dir>;
# a warning fails the build (all of them are reported first).
kavrel_docs() {
  local venv="$1"
  shift
  "$venv/bin/python" -m sphinx -b html -W --keep-going -q "$@" "$KAVREL_ROOT/docs" "$KAVREL_ROOT/build/docs"
}
