orvane_fuzzer(fuzz_json_roundtrip SOURCES json_roundtrip_fuzz.cpp DEPS orvane_json orvane_domain)
# Coverage feedback from the code under test, not only from the harness.
target_compile_options(orvane_json PRIVATE -fsanitize=fuzzer-no-link)
target_compile_options(orvane_domain PRIVATE -fsanitize=fuzzer-no-link)
