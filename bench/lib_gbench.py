#!/usr/bin/python3
"""Turns the JSON output of one Google Benchmark program into rows of the results table.

    lib_gbench.py PROGRAM RESULT.json >> rows.tsv

PROGRAM is json_bench, queue_bench or service_bench; each measure is paired with the reference
that the program runs next to it.
"""
import json
import sys

ROWS = {
    # measure, ours, reference name, reference, counter, unit, target
    "json_bench": [
        ("encode notification record", "BM_EncodeNotification", "Boost.JSON serialize",
         "BM_EncodeValueBoostSerialize", "bytes_per_second", "MB/s", ""),
        ("encode JSON value", "BM_EncodeValue", "Boost.JSON serialize",
         "BM_EncodeValueBoostSerialize", "bytes_per_second", "MB/s", ""),
        ("parse", "BM_DecodeParse", "Boost.JSON parse", "BM_DecodeBoostParse",
         "bytes_per_second", "MB/s", ""),
        ("parse + decode notification record", "BM_DecodeNotification", "Boost.JSON parse",
         "BM_DecodeBoostParse", "bytes_per_second", "MB/s", ""),
    ],
    "queue_bench": [
        ("enqueue-dequeue-ack cycle", "BM_EnqueueDequeueAck", "", "", "items_per_second", "ops/s", ""),
        ("submit, 1,000 live, persistence on vs off, 1 thread",
         "BM_Submit/persist:1/real_time/threads:1", "persistence off",
         "BM_Submit/persist:0/real_time/threads:1", "items_per_second", "ops/s", "ratio>=0.25"),
        ("submit, 1,000 live, persistence on vs off, 8 threads",
         "BM_Submit/persist:1/real_time/threads:8", "persistence off",
         "BM_Submit/persist:0/real_time/threads:8", "items_per_second", "ops/s", "ratio>=0.25"),
        ("submit, 1,000 live, persistence on vs off, 32 threads",
         "BM_Submit/persist:1/real_time/threads:32", "persistence off",
         "BM_Submit/persist:0/real_time/threads:32", "items_per_second", "ops/s", "ratio>=0.25"),
        ("state file: encode 1,000 messages", "BM_EncodeState", "", "", "bytes_per_second", "MB/s", ""),
        ("state file: durable write", "BM_WriteState/real_time", "", "", "bytes_per_second", "MB/s", ""),
    ],
    "service_bench": [
        ("service round trip (Send, deliver, ack)", "BM_ServiceRoundTrip/real_time",
         "queue alone", "BM_QueueRoundTripReference/real_time", "items_per_second", "notif/s", ""),
        ("service round trip, 16 submitters", "BM_ServiceRoundTripManySubmitters/real_time",
         "queue alone, 1 submitter", "BM_QueueRoundTripReference/real_time", "items_per_second", "notif/s", ""),
        ("longest single Send while the store grows to 2,000,000",
         "BM_WorstSendWhileTheStoreGrows/iterations:1/repeats:1/real_time", "", "", "worst_send_us", "µs", ""),
        ("longest single Send while statistics are read over and over, 1,000,000 stored",
         "BM_WorstSendDuringStats/iterations:1/repeats:1/real_time", "", "", "worst_send_us", "µs", ""),
        ("SendBatch of 100, in process", "BM_SendBatch", "EnqueueBatch alone",
         "BM_EnqueueBatchReference", "items_per_second", "notif/s", "min>500000"),
        ("list status filter vs stats, 100,000 stored, in process", "BM_ListByStatus100k",
         "GetStats", "BM_Stats100k", "iterations_per_second", "calls/s", "ratio>=1"),
        ("resident bytes per stored notification beyond its text (1,000,000 submitted)",
         "BM_MemoryPerStoredNotification/iterations:1/repeats:1/real_time", "", "",
         "bytes_beyond_text", "bytes", "max<1024"),
        ("resident bytes per stored notification, all",
         "BM_MemoryPerStoredNotification/iterations:1/repeats:1/real_time", "", "",
         "bytes_per_notification", "bytes", ""),
    ],
}


def figure(bench, counter):
    if counter == "iterations_per_second":
        seconds = bench["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench["time_unit"]]
        return 1.0 / seconds
    value = bench.get(counter)
    if value is None:
        return None
    return value / 1e6 if counter == "bytes_per_second" else value


def main():
    program, path = sys.argv[1], sys.argv[2]
    with open(path) as f:
        benches = {b["name"]: b for b in json.load(f)["benchmarks"] if b.get("run_type") != "aggregate"}
    for measure, ours, ref_name, ref, counter, unit, target in ROWS.get(program, []):
        if ours not in benches:
            continue
        ours_value = figure(benches[ours], counter)
        ref_value = figure(benches[ref], counter) if ref in benches else None
        if ours_value is None:
            continue
        ref_text = "" if ref_value is None else f"{ref_value:.6g}"
        print("\t".join([program, measure, f"{ours_value:.6g}", ref_name if ref_value is not None else "",
                         ref_text, unit, target]))


if __name__ == "__main__":
    main()
