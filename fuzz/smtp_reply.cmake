orvane_fuzzer(fuzz_smtp_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/smtp_reply_fuzz.cpp DEPS orvane_smtp)
# Coverage feedback from the parser itself, not only from the harness.
target_compile_options(orvane_smtp PRIVATE -fsanitize=fuzzer-no-link)
