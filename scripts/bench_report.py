#!/usr/bin/env python3
"""Merges the benchmark JSON files and prints ours-versus-reference ratios.

Pairs are found by name: BM_<Thing>_Ours/<arg> against BM_<Thing>_<Other>/<arg>.
"""
import json
import os
import sys

src, out = sys.argv[1], sys.argv[2]
runs = []
for name in sorted(os.listdir(src)):
    if name.endswith(".json"):
        with open(os.path.join(src, name)) as f:
            runs.extend(json.load(f)["benchmarks"])

by_name = {r["name"]: r for r in runs if r.get("run_type", "iteration") == "iteration"}
rows = []
for name, r in by_name.items():
    parts = name.split("/", 1)
    base, arg = parts[0], (parts[1] if len(parts) > 1 else "")
    if not base.endswith("_Ours"):
        continue
    stem = base[: -len("_Ours")]
    for other, o in by_name.items():
        oparts = other.split("/", 1)
        obase, oarg = oparts[0], (oparts[1] if len(oparts) > 1 else "")
        if obase.startswith(stem + "_") and obase != base and oarg == arg:
            rows.append((stem[3:], arg, obase[len(stem) + 1:], r["real_time"], o["real_time"],
                         r["time_unit"]))

print()
print(f"{'benchmark':28} {'arg':>8} {'vs':>10} {'ours':>12} {'theirs':>12} {'ratio':>7}")
for stem, arg, other, ours, theirs, unit in sorted(rows):
    print(f"{stem:28} {arg:>8} {other:>10} {ours:>10.1f}{unit:>2} {theirs:>10.1f}{unit:>2} "
          f"{ours / theirs:>7.2f}")
with open(out, "w") as f:
    json.dump({"benchmarks": runs, "ratios": [
        {"benchmark": s, "arg": a, "versus": o, "ours": x, "theirs": y, "unit": u,
         "ratio": x / y} for s, a, o, x, y, u in rows]}, f, indent=1)
print(f"\nraw results: {out}")
