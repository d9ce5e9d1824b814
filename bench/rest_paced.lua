-- rest_submit.lua's request at a fixed pace per connection: after each answer the connection
-- waits BENCH_DELAY_MS on average (whole milliseconds drawn around the mean, since wrk takes
-- integers), so connections × 1000 / (delay + latency) approximates the offered rate.
dofile(os.getenv("BENCH_DIR") .. "/rest_submit.lua")

local mean = tonumber(os.getenv("BENCH_DELAY_MS") or "1")
local low = math.floor(mean)
local fraction = mean - low

function setup(thread)
  thread:set("seed", math.random(1, 1000000))
end

function init()
  math.randomseed(seed or os.time())
end

function delay()
  if math.random() < fraction then return low + 1 end
  return low
end
