# ntfy channel throughput against a local keep-alive sink; bench/ntfy_vs_wrk.sh adds wrk's rate.
add_executable(ntfy_bench ${CMAKE_CURRENT_LIST_DIR}/ntfy_bench.cpp)
target_link_libraries(ntfy_bench PRIVATE orvane_options orvane_notifier)
