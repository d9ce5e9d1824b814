# Local queue benchmarks: the enqueue-dequeue-ack cycle, submissions with and without the state
# file over 1,000 live messages, and how concurrent submitters share state-file writes.
add_executable(queue_bench ${CMAKE_CURRENT_LIST_DIR}/queue_bench.cpp)
target_link_libraries(queue_bench PRIVATE orvane_options orvane_queue benchmark::benchmark)
