// Encoding and decoding a typical notification with our writer and reader, against
// boost::json::serialize and boost::json::parse on the same document.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "internal/domain/json_form.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"

namespace {

// Every benchmark below starts from this one fixed document, so their bytes-per-second figures
// describe the same content; changing a field here shifts all of them.
orvane::domain::Notification TypicalNotification() {
  orvane::domain::Notification n;
  n.ID = "3f2b8c1e-9d4a-4e6b-8f7c-2a1d5e9b0c4f";
  n.Type = "email";
  n.Priority = orvane::domain::PriorityHigh;
  n.Status = "queued";
  n.Subject = "Nightly backup finished";
  n.Body = "The backup of db-01 finished in 12 minutes; 3 files were skipped.";
  n.Recipients = {"ops@example.com", "oncall@example.com"};
  n.Metadata["host"] = "db-01";
  n.Metadata["duration_s"] = 734;
  n.CreatedAt = orvane::Time::FromUnix(1718000000, 123456789, 7200);
  n.MaxRetries = 3;
  return n;
}

// Callers run this before their timed loop, so building the input text never counts towards the
// decode or value benchmarks.
std::string Encode(const orvane::domain::Notification& n) {
  std::string out;
  orvane::json::Writer w(out);
  orvane::domain::WriteNotification(w, n);
  return out;
}

void BM_EncodeNotification(benchmark::State& state) {
  const auto n = TypicalNotification();
  std::string out;
  for (auto _ : state) {
    // Emptying the string leaves its capacity in place, so later passes can reuse the memory from
    // the first one.
    out.clear();
    orvane::json::Writer w(out);
    orvane::domain::WriteNotification(w, n);
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop `out` still holds the last document, and every pass writes the same one, so
  // 1,000 passes over a 400-byte document would report 400,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeNotification);

void BM_EncodeValue(benchmark::State& state) {
  // The tree is built once, outside the loop, so only writing it is timed; boost's parse throws if
  // the encoded text is not valid JSON.
  const auto value = boost::json::parse(Encode(TypicalNotification()));
  std::string out;
  for (auto _ : state) {
    out.clear();
    orvane::json::Writer w(out);
    w.Value(value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeValue);

void BM_EncodeValueBoostSerialize(benchmark::State& state) {
  const auto value = boost::json::parse(Encode(TypicalNotification()));
  // Declared outside the loop because `out` dies with each pass, while the byte count is needed
  // afterwards.
  std::size_t size = 0;
  for (auto _ : state) {
    // Each pass makes a new string, so its allocation is part of the measured time, whereas
    // BM_EncodeValue reuses one buffer.
    std::string out = boost::json::serialize(value);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeValueBoostSerialize);

void BM_DecodeParse(benchmark::State& state) {
  const std::string text = Encode(TypicalNotification());
  for (auto _ : state) {
    // The result is destroyed at the end of each pass, so releasing it is timed along with
    // parsing.
    auto node = orvane::json::Parse(text);
    benchmark::DoNotOptimize(node);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeParse);

void BM_DecodeNotification(benchmark::State& state) {
  const std::string text = Encode(TypicalNotification());
  for (auto _ : state) {
    auto node = orvane::json::Parse(text);
    // A fresh object per pass keeps fields from an earlier decode out of this one, and its
    // construction and destruction are timed too.
    orvane::domain::Notification n;
    // The test guards the dereference of `node`.
    if (node) benchmark::DoNotOptimize(orvane::domain::ReadNotification(*node, n));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeNotification);

void BM_DecodeBoostParse(benchmark::State& state) {
  const std::string text = Encode(TypicalNotification());
  for (auto _ : state) {
    // Failure arrives here as an exception, so there is no result to test before use.
    auto value = boost::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBoostParse);

}  // namespace

BENCHMARK_MAIN();
