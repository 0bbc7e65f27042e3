# Developer shortcuts; the README's two commands are scripts/run-demo and scripts/test.
BUILD ?= build
.PHONY: build test demo clean sanitize sanitize-test
build:
	scripts/build
test:
	scripts/test
demo:
	scripts/run-demo
sanitize:
	BUILD=build-asan CMAKE_EXTRA="-DVESKAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo" scripts/build
clean:
	rm -rf $(BUILD)

# The unit tests and pytest against the sanitizer build (a stock Python needs the runtimes preloaded).
sanitize-test: sanitize
	cd build-asan && ctest --output-on-failure
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=build-asan .venv/bin/python -m pytest -q -p no:cacheprovider tests
