orvane_fuzzer(fuzz_rest_request SOURCES rest_request_fuzz.cpp DEPS orvane_rest)
# Coverage feedback from the code under test, not only from the harness.
target_compile_options(orvane_rest PRIVATE -fsanitize=fuzzer-no-link)
