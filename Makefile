# velmora: `make demo` and `make test` set everything up from a fresh clone.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
DEV_BUILD ?= build/dev

.PHONY: demo test install dev bench bench-env clean browser

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip

# Builds the wheel (C++ core included) and installs it with the test extras,
# again only when a source or build file is newer than the last install.
SOURCES := $(shell find velmora tessavo cpp bindings -type f -not -path '*/__pycache__/*' \
             -not -name '*.so' -not -name '*.pyc' 2>/dev/null) CMakeLists.txt pyproject.toml
INSTALLED := $(VENV)/.installed
INSTALL_LOG := $(VENV)/install.log

# pip shows a build's output only when verbose, and verbose it says much else:
# of its log, the build's steps (scikit-build-core's *** lines, ninja's [n/N]
# lines) and pip's warnings and errors are shown as they come, and the whole
# log when the install fails. pipefail: the pipeline fails when pip does.
$(INSTALLED): SHELL := /bin/bash
$(INSTALLED): $(VENV)/bin/python $(SOURCES)
	@echo "Installing velmora into $(VENV): building its C++ core (a few minutes the first time)..."
	@set -o pipefail; $(PIP) install -v '.[test]' 2>&1 | tee $(INSTALL_LOG) \
	  | { grep --line-buffered -E '^ *(\*\*\* |\[[0-9]+/[0-9]+\] )|^(WARNING|ERROR):' || true; } \
	  || { cat $(INSTALL_LOG); echo "make: installing velmora failed; pip's log is $(INSTALL_LOG)"; exit 1; }
	@touch $@

install: $(INSTALLED)

# The whole road on the demo market: factors evaluated, tested and charted.
demo: install
	cd examples && ../$(PY) quickstart.py && ../$(PY) factor_test.py

# pytest from the venv imports the installed package, not the source tree;
# -rs lists each skipped test with its reason (the browser tests without Chromium).
test: install
	$(VENV)/bin/pytest -q -p no:cacheprovider -rs

# In-place build for development: native modules land next to the sources,
# so `python -m pytest` from the checkout runs the working tree.
dev: $(VENV)/bin/python
	$(PIP) install --quiet numpy pandas scipy statsmodels bokeh ipython pyarrow pytest nbclient nbformat nbconvert ipykernel selenium pybind11 cmeel-eigen ninja cmake
	$(VENV)/bin/cmake -S . -B $(DEV_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > /dev/null
	$(VENV)/bin/cmake --build $(DEV_BUILD)
	$(VENV)/bin/cmake --install $(DEV_BUILD) --prefix . > /dev/null

# Headless Chromium, its WebDriver and a CJK font from Debian, for the tests
# that open the charts in a real browser (they skip without it). Needs root.
browser:
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
	  chromium chromium-driver fonts-wqy-zenhei

# Every benchmark imports the installed package; peers they have no
# environment for are skipped with a note.
bench: install
	for b in benchmarks/bench_*.py; do $(PY) $$b || exit 1; done

# KunQuant, the peer of bench_alphas.py, in its own environment: never a
# dependency of velmora.
KUNQUANT_VENV := benchmarks/.venv-kunquant
KUNQUANT_VERSION := 0.1.12

$(KUNQUANT_VENV)/.installed:
	$(PYTHON) -m venv $(KUNQUANT_VENV)
	$(KUNQUANT_VENV)/bin/pip install --quiet --upgrade pip
	$(KUNQUANT_VENV)/bin/pip install --quiet 'KunQuant==$(KUNQUANT_VERSION)' numpy
	touch $@

bench-env: $(KUNQUANT_VENV)/.installed

clean:
	rm -rf build $(VENV) velmora/*.so
