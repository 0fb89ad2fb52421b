# Everything starts from a fresh machine: `make demo` and `make test` install
# what is missing (scripts/setup.sh), build, and run.

PY      := .venv/bin/python
JOBS    ?= 2
CMAKE   := .venv/bin/cmake
CTEST   := .venv/bin/ctest
CPP_DIR := build/cpp
SAN_DIR := build/sanitize

.PHONY: all setup build test cpp-test sanitize-test py-test demo bench clean

all: build

setup:
	@scripts/setup.sh

# The module, built the way users build it (pip install .), without build
# isolation so that repeated builds reuse the build directory.
build: setup
	$(PY) -m pip install -q --no-build-isolation .

cpp-test: setup
	$(CMAKE) -S . -B $(CPP_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTEMBREL_BUILD_MODULE=OFF -DTEMBREL_BUILD_TESTS=ON -DTEMBREL_CHECKED=ON
	$(CMAKE) --build $(CPP_DIR) -j $(JOBS)
	$(CTEST) --test-dir $(CPP_DIR) --output-on-failure -j $(JOBS)

sanitize-test: setup
	$(CMAKE) -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DTEMBREL_BUILD_MODULE=OFF -DTEMBREL_BUILD_TESTS=ON -DTEMBREL_SANITIZE=ON
	$(CMAKE) --build $(SAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)

py-test: build
	$(PY) -m pytest -q tests/python

test: build cpp-test sanitize-test py-test

# The demo plots its forecast with matplotlib (one of the test requirements that
# scripts/setup.sh installs; checked here too, for an environment made without it).
demo: build
	@$(PY) -c "import matplotlib" 2>/dev/null || $(PY) -m pip install -q matplotlib
	$(PY) examples/airline.py

BENCH_DIR := build/bench

bench: build
	$(CMAKE) -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DTEMBREL_BUILD_MODULE=OFF -DTEMBREL_BUILD_BENCH=ON
	$(CMAKE) --build $(BENCH_DIR) -j $(JOBS)
	$(BENCH_DIR)/kalman_bench
	$(BENCH_DIR)/fit_bench
	$(PY) -m pip install -q "statsmodels>=0.14"
	$(PY) bench/bench_loglike.py
	$(PY) bench/bench_fit.py
	$(PY) bench/bench_fit_missing.py
	@scripts/setup_r_bench.sh
	$(PY) bench/bench_fit_reference.py
	$(PY) bench/bench_rolling.py
	$(PY) -m pip install -q statsforecast || echo "bench: statsforecast does not install here; bench_batch.py skips it"
	$(PY) bench/bench_batch.py
	$(PY) -m pip install -q pmdarima || echo "bench: pmdarima does not install here; bench_auto_fit.py skips it"
	$(PY) bench/bench_auto_fit.py

clean:
	rm -rf build
