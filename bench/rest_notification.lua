-- The notification that every REST submission benchmark sends: about 300 bytes of JSON, of a
-- type whose channel delivers at once. Loaded by the rest_*.lua scripts through BENCH_DIR.
return '{"type":"stdout","priority":1,"subject":"Deployment finished",'
  .. '"body":"Release 2025.01.3 of the billing service is live on all 12 hosts; '
  .. 'error rate unchanged, p99 latency down 4%.",'
  .. '"recipients":["ops@example.org","oncall@example.org"],'
  .. '"metadata":{"service":"billing","region":"eu-west-1","build":4711}}'
