#!/usr/bin/python3
"""Writes the results table of bench/run-all.sh as Markdown.

    lib_report.py ROWS.tsv SWEEP.tsv NOTES.txt CORES DATE > latest.md

ROWS.tsv: group, measure, ours, reference name, reference, unit, target (see row() in lib.sh).
SWEEP.tsv: connections, Orvane req/s, p99 ms, errors, nginx req/s, p99 ms, errors.
"""
import sys


def number(text):
    try:
        return float(text)
    except ValueError:
        return None


def show(value, unit):
    if value is None:
        return ""
    if unit == "ms":
        return f"{value:.3f}"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.3g}"


def verdict(target, ours, ratio):
    """The target as shown and whether it was met; ("", "") when the row has none."""
    for prefix, shown, check in (
            ("ratio>=", "≥ {:g}×", lambda limit: ratio is not None and ratio >= limit),
            ("max<", "< {:g}", lambda limit: ours is not None and ours < limit),
            ("min>", "> {:,g}", lambda limit: ours is not None and ours > limit)):
        if target.startswith(prefix):
            limit = float(target[len(prefix):])
            return shown.format(limit), "yes" if check(limit) else "**no**"
    return target, ""


def main():
    rows_path, sweep_path, notes_path, cores, date = sys.argv[1:6]
    out = ["# Orvane benchmarks", "", f"{date}, {cores} cores, loopback only. "
           "Ratios are Orvane over the reference measured in the same run.", ""]
    out += ["| Group | Measure | Orvane | Reference | Reference value | Unit | Ratio | Target | Met |",
            "|---|---|---:|---|---:|---|---:|---|---|"]
    with open(rows_path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            fields += [""] * (7 - len(fields))
            group, measure, ours, ref_name, ref, unit, target = fields[:7]
            ours_v, ref_v = number(ours), number(ref)
            ratio = ours_v / ref_v if ours_v is not None and ref_v else None
            shown, met = verdict(target, ours_v, ratio)
            ratio_text = "" if ratio is None else f"{ratio:.2f}" if ratio >= 0.01 else f"{ratio:.2g}"
            out.append(f"| {group} | {measure} | {show(ours_v, unit) or ours} | {ref_name} | "
                       f"{show(ref_v, unit)} | {unit} | {ratio_text} | {shown} | {met} |")
    out += ["", "## REST submission against connection count", "",
            "| Connections | Orvane req/s | Orvane p99 ms | nginx req/s | nginx p99 ms | Ratio |",
            "|---:|---:|---:|---:|---:|---:|"]
    with open(sweep_path) as f:
        for line in f:
            c, ours, ours_p99, ours_err, ref, ref_p99, ref_err = line.split()
            ratio = float(ours) / float(ref) if float(ref) else 0.0
            errors = "" if ours_err == "0" else f" ({ours_err} errors)"
            out.append(f"| {c} | {float(ours):,.0f}{errors} | {float(ours_p99):.3f} | {float(ref):,.0f} | "
                       f"{float(ref_p99):.3f} | {ratio:.2f} |")
    out += ["", "![REST submission throughput](throughput.png)", "", "## How these were measured", ""]
    with open(notes_path) as f:
        out += [line.rstrip("\n") for line in f]
    print("\n".join(out))


if __name__ == "__main__":
    main()
