-- One batch of 100 notifications per request.
wrk.method = "POST"
wrk.path = "/api/v1/notifications/batch"
wrk.headers["Content-Type"] = "application/json"
local one = dofile(os.getenv("BENCH_DIR") .. "/rest_notification.lua")
local items = {}
for i = 1, 100 do items[i] = one end
wrk.body = '{"notifications":[' .. table.concat(items, ",") .. ']}'
