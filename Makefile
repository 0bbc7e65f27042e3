# Developer shortcuts; the README's two commands are scripts/run-demo and scripts/test.
BUILD ?= build
ASAN_BUILD ?= build-asan
VESKAR_VENV ?= $(CURDIR)/.venv
export VESKAR_VENV
PYTHON = $(VESKAR_VENV)/bin/python
.PHONY: build test demo lint clean sanitize sanitize-units sanitize-quick sanitize-test

build:
	scripts/build
test:
	scripts/test
demo:
	scripts/run-demo
lint:
	scripts/lint
clean:
	rm -rf $(BUILD)

sanitize:
	BUILD=$(ASAN_BUILD) CMAKE_EXTRA="-DVESKAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo" scripts/build

# Undefined behaviour fails the run instead of printing a line and going on.
UBSAN = UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# A stock Python needs the runtimes preloaded (and leaks by design at exit). The tests' conftest
# keeps the preload from the peer programs the tests start (plink, bcftools, ...) and hands it to
# child interpreters.
SAN_PYTEST = $(UBSAN) ASAN_OPTIONS=detect_leaks=0 \
  LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
  PYTHONPATH=$(ASAN_BUILD) $(PYTHON) -m pytest -q -p no:cacheprovider
# What CI runs under the sanitizers: the readers, writers, merge and conversion, and the binding layer.
SANITIZE_QUICK = tests/io tests/merge tests/convert tests/frame

sanitize-units: sanitize
	cd $(ASAN_BUILD) && $(UBSAN) ctest --output-on-failure -j "$$(nproc)"
sanitize-quick: sanitize-units
	$(SAN_PYTEST) $(SANITIZE_QUICK) --deselect tests/frame/test_stubs.py
# The C++ units and the whole pytest suite against the sanitizer build.
sanitize-test: sanitize-units
	$(SAN_PYTEST) tests
