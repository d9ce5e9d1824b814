# Delivery through a running service against local peers that stall, drop, reset or refuse.
orvane_test(fault_test
  SOURCES fault/smtp_fault_test.cpp fault/http_sink_fault_test.cpp
  DEPS orvane_service orvane_queue orvane_notifier orvane_smtp_testpeer orvane_http_test_server
  CONCURRENT TIMEOUT 180)
