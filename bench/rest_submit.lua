-- One notification per request.
wrk.method = "POST"
wrk.path = "/api/v1/notifications"
wrk.headers["Content-Type"] = "application/json"
wrk.body = dofile(os.getenv("BENCH_DIR") .. "/rest_notification.lua")
