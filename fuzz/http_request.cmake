orvane_fuzzer(fuzz_http_request SOURCES http_request_fuzz.cpp
  DEPS orvane_rest orvane_service orvane_queue orvane_notifier orvane_http_server)
# Coverage feedback from the code under test, not only from the harness.
target_compile_options(orvane_service PRIVATE -fsanitize=fuzzer-no-link)
target_compile_options(orvane_queue PRIVATE -fsanitize=fuzzer-no-link)
