# Sourced by the bench scripts, after they set $bench, $root and $work:
#   make_venv DIR      creates the environment DIR when it is missing (with the
#                      interpreter behind the repository's .venv when there is
#                      one, else pyenv's 3.13, python3.13, python3) and sets
#                      the array pip to its quiet `pip install`;
#   install_quarnel    builds and installs this package with its text extra
#                      from the repository root (build tree under $work), and
#                      exports QUARNEL_BENCH_SOURCE, the commit it is built from.

find_python() {
  local candidate
  if [ -x "$root/.venv/bin/python" ]; then
    candidate="$("$root/.venv/bin/python" -c 'import sys; print(sys._base_executable)' 2>/dev/null || true)"
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then echo "$candidate"; return; fi
  fi
  for candidate in "$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 2>/dev/null | tail -n 1)" \
                   "$(command -v python3.13 || true)" "$(command -v python3 || true)"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    if "$candidate" -c 'import sys, venv; sys.exit(sys.version_info < (3, 11))' 2>/dev/null; then
      echo "$candidate"; return
    fi
  done
  echo "$(basename "$0"): no Python 3.11 or newer with venv found" >&2
  exit 1
}

make_venv() {
  local dir="$1" py
  if [ ! -x "$dir/bin/python" ]; then
    py="$(find_python)"
    echo "== creating $dir with $py"
    "$py" -m venv "$dir"
  fi
  pip=("$dir/bin/python" -m pip install -q --disable-pip-version-check)
}

install_quarnel() {
  local source
  if source="$(git -C "$root" rev-parse --short HEAD 2>/dev/null)"; then
    if [ -n "$(git -C "$root" status --porcelain -- src bindings python CMakeLists.txt pyproject.toml 2>/dev/null)" ]; then
      source="$source with local changes"
    fi
    export QUARNEL_BENCH_SOURCE="$source"
  fi
  # pip builds a project from a local folder every time; [text] brings the
  # offline embedder's model (wordllama).
  echo "== installing quarnel_core[text] from $root"
  "${pip[@]}" --config-settings=build-dir="$work/skbuild/{wheel_tag}" "$root[text]"
}
