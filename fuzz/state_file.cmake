orvane_fuzzer(fuzz_state_file SOURCES state_file_fuzz.cpp DEPS orvane_queue)
