# Notification service benchmarks: delivery round trip, batch submission, store walks, memory.
add_executable(service_bench ${CMAKE_CURRENT_LIST_DIR}/service_bench.cpp)
target_link_libraries(service_bench PRIVATE orvane_options orvane_service orvane_queue benchmark::benchmark)
