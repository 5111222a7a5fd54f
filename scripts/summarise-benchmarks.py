#!/usr/bin/env python3
"""Prints, for each benchmark among the JSON reports given, every ratio's
min / median / max over the reports, the build types and the load averages:
what the README's benchmark table shows; and the same of the figures a report
names as its headline ("figures": {"headline": {...}}), when it has them. Reports are grouped by their file
name without the run number (video-1gib-3.json is run 3 of "video-1gib"), so
that one benchmark run with different settings stays apart."""
import json
import os
import re
import statistics
import sys


def flatten(prefix, value, into):
    if isinstance(value, dict):
        for key, inner in value.items():
            flatten(f"{prefix}.{key}" if prefix else key, inner, into)
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        into.setdefault(prefix, []).append(float(value))


def main(paths):
    if not paths:
        print("usage: summarise-benchmarks.py REPORT.json...", file=sys.stderr)
        return 2
    by_benchmark = {}
    for path in paths:
        try:
            with open(path) as file:
                report = json.load(file)
        except (OSError, ValueError) as error:
            print(f"summarise-benchmarks: {path}: {error}", file=sys.stderr)
            return 1
        name = re.sub(r"-[0-9]+\.json$", "", os.path.basename(path))
        by_benchmark.setdefault(name, []).append(report)
    for name, reports in sorted(by_benchmark.items()):
        loads = [r.get("load_average", 0) for r in reports]
        builds = sorted({r.get("build_type", "?") for r in reports})
        print(f"{name} ({reports[0].get('benchmark', '?')}): {len(reports)} runs, build {', '.join(builds)}, "
              f"load {min(loads):.1f}-{max(loads):.1f}")
        ratios = {}
        for report in reports:
            flatten("", report.get("ratios", {}), ratios)
        for key, values in sorted(ratios.items()):
            print(f"  {key}: median {statistics.median(values):.2f} "
                  f"[{min(values):.2f}-{max(values):.2f}] over {len(values)}")
        headline = {}
        for report in reports:
            flatten("", report.get("figures", {}).get("headline", {}), headline)
        for key, values in sorted(headline.items()):
            print(f"  figure {key}: median {statistics.median(values):.2f} "
                  f"[{min(values):.2f}-{max(values):.2f}] over {len(values)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
