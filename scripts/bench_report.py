#!/usr/bin/env python3
"""Turns the benchmark results into the table of figures and goals.

Usage: bench_report.py RESULTS_DIR OUT_JSON
       bench_report.py --sizes SIZE_JSON

RESULTS_DIR holds one Google Benchmark JSON file per benchmark program and
size.json from scripts/bench_size.sh. Where a benchmark ran with
repetitions, its median is used. Prints one Markdown table (every figure,
the reference it is compared with, the ratio, the goal and whether it is
met) and writes the rows and the raw results to OUT_JSON. With --sizes it
prints the table of the Android ABIs' sizes (what scripts/bench_size.sh
shows) from a size.json alone.

Every goal comes from bench/goals.json (QD_BENCH_GOALS names another file).
"""
import json
import os
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
GOALS_FILE = os.environ.get(
    "QD_BENCH_GOALS", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench",
                                   "goals.json"))


def load_goals(path=GOALS_FILE):
    """The goals by name: limit, strict, and the text with the limit filled in."""
    with open(path) as f:
        goals = json.load(f)["goals"]
    for g in goals.values():
        g.setdefault("strict", False)
        g["shown"] = g["text"].replace("{limit}", f"{g['limit']:g}")
    return goals


def load(src):
    runs, sizes = [], []
    for name in sorted(os.listdir(src)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(src, name)) as f:
            data = json.load(f)
        if name == "size.json":
            sizes = data["sizes"]
        else:
            runs.extend(data.get("benchmarks", []))
    results = {}
    for r in runs:
        if r.get("error_occurred"):
            continue
        if r.get("run_type") == "aggregate":
            if r.get("aggregate_name") == "median":
                results[r["run_name"]] = r
        else:
            results.setdefault(r.get("run_name", r["name"]), r)
    return runs, results, sizes


class Table:
    def __init__(self, results, goals):
        self.results = results
        self.goals = goals
        self.rows = []

    def get(self, name, field="real_time"):
        """A run's time in ns (real_time / cpu_time) or a counter; None if absent."""
        r = self.results.get(name)
        if r is None or field not in r:
            return None
        v = r[field]
        if field in ("real_time", "cpu_time"):
            v = v * TO_NS[r.get("time_unit", "ns")]
        return v

    def row(self, section, figure, ours, reference=None, ratio=None, goal=None, value=None):
        """One row; goal is a name in goals.json, whose limit the ratio is held
        against (or value, when the goal is not a ratio)."""
        g = self.goals[goal] if goal else None
        measured = ratio if value is None else value
        if g is None:
            status = "—"
        elif measured is None:
            status = "missing"
        else:
            ok = measured < g["limit"] if g["strict"] else measured <= g["limit"]
            status = "met" if ok else "MISSED"
        self.rows.append({"section": section, "figure": figure, "ours": ours,
                          "reference": reference or "", "ratio": ratio,
                          "goal": g["shown"] if g else "", "goal_name": goal or "",
                          "status": status})


def ns(v):
    if v is None:
        return "n/a"
    if v >= 1e6:
        return f"{v / 1e6:.2f} ms"
    if v >= 1e3:
        return f"{v / 1e3:.2f} µs"
    return f"{v:.0f} ns"


def div(a, b):
    return None if a is None or b in (None, 0) else a / b


def build(results, sizes, goals):
    t = Table(results, goals)

    # ---- MD5 ----
    for size, label in ((64, "64 B"), (1024, "1 KiB"), (1 << 20, "1 MiB")):
        ours, theirs = t.get(f"BM_Md5_Ours/{size}"), t.get(f"BM_Md5_OpenSSL/{size}")
        t.row("MD5", f"MD5 of {label}", ns(ours), f"OpenSSL {ns(theirs)}", div(ours, theirs),
              "md5_vs_openssl")

    # ---- Requests ----
    requests = [
        ("query flux", "BM_QueryFlux", None),
        ("commit accelerate, 1 task", "BM_CommitAccelerate_Ours/1", "BM_CommitAccelerate_Nlohmann/1"),
        ("commit accelerate, 100 tasks", "BM_CommitAccelerate_Ours/100",
         "BM_CommitAccelerate_Nlohmann/100"),
        ("enter channel", "BM_EnterHighSpeedChannel", None),
        ("query VIP server", "BM_QueryVipServer", None),
        ("commit collect task", "BM_CommitCollectTask", None),
        ("query VIP CDN (Shub)", "BM_QueryVipCdn", None),
    ]
    for label, ours_name, other in requests:
        ours = t.get(ours_name)
        theirs = t.get(other) if other else None
        t.row("Request encode", f"encode {label}", ns(ours),
              f"nlohmann-json + OpenSSL {ns(theirs)}" if other else None, div(ours, theirs))

    # ---- Replies ----
    replies = [
        ("query flux", "BM_AccelerateReply_{}/0"),
        ("commit accelerate, 1 task", "BM_AccelerateReply_{}/1"),
        ("commit accelerate, 10 tasks", "BM_AccelerateReply_{}/10"),
        ("query VIP server", "BM_VipServerReply_{}"),
        ("enter channel, 20 peers + 5 servers", "BM_ChannelReply_{}"),
        ("commit collect task", "BM_CollectReply_{}"),
    ]
    for label, pattern in replies:
        ours = t.get(pattern.format("Ours"))
        rapid = t.get(pattern.format("RapidJson"))
        nl = t.get(pattern.format("Nlohmann"))
        t.row("Reply decode", f"decode {label}", ns(ours), f"RapidJSON {ns(rapid)}",
              div(ours, rapid), "reply_decode_vs_rapidjson")
        t.row("Reply decode", f"decode {label}", ns(ours), f"nlohmann-json {ns(nl)}",
              div(ours, nl))
    cdn = t.get("BM_CdnReply_Ours")
    t.row("Reply decode", "decode query VIP CDN (Shub), 20 peers + 5 servers", ns(cdn))

    # ---- Reply parser ----
    for piece, label in ((0, "whole"), (128, "128-byte pieces"), (1, "byte by byte")):
        small = t.get(f"BM_ParserPush/1024/{piece}")
        large = t.get(f"BM_ParserPush/65536/{piece}")
        sb = t.get(f"BM_ParserPush/1024/{piece}", "reply_bytes")
        lb = t.get(f"BM_ParserPush/65536/{piece}", "reply_bytes")
        per_small, per_large = div(small, sb), div(large, lb)
        ours = "n/a" if per_large is None else f"{per_large:.2f} ns/B at 64 KiB"
        ref = "n/a" if per_small is None else f"{per_small:.2f} ns/B at 1 KiB"
        t.row("Reply parser", f"push {label}: cost per byte", ours, ref,
              div(per_large, per_small), "parser_64k_vs_1k")

    # ---- Whole call ----
    call = "BM_FluxCall/real_time"
    calls = {k: t.get(call, f"{k}_calls_per_s") for k in ("Ours", "Floor", "Curl", "Object")}
    wall = {k: t.get(call, f"{k}_wall_us_per_call") for k in ("Ours", "Floor", "Curl", "Object")}
    cpu = {k: t.get(call, f"{k}_cpu_us_per_call") for k in ("Ours", "Floor", "Curl", "Object")}
    user = {k: t.get(call, f"{k}_user_us_per_call") for k in ("Ours", "Floor", "Curl", "Object")}

    def rate(v):
        return "n/a" if v is None else f"{v:,.0f} calls/s"

    def us(v, what="CPU/call"):
        return "n/a" if v is None else f"{v:.1f} µs {what}"

    def split(k):
        if cpu[k] is None or user[k] is None:
            return ""
        return f" (user {user[k]:.1f})"

    sec = "Whole call (query flux)"
    t.row(sec, "calls per second", rate(calls["Ours"]), f"floor {rate(calls['Floor'])}",
          div(calls["Floor"], calls["Ours"]), "call_rate_vs_floor")
    t.row(sec, "client CPU per call", us(cpu["Ours"]) + split("Ours"),
          f"floor {us(cpu['Floor'])}{split('Floor')}", div(cpu["Ours"], cpu["Floor"]),
          "call_cpu_vs_floor")
    t.row(sec, "client CPU per call", us(cpu["Ours"]),
          f"libcurl + nlohmann-json {us(cpu['Curl'])}{split('Curl')}",
          div(cpu["Ours"], cpu["Curl"]), "call_cpu_vs_baseline")
    t.row(sec, "calls per second", rate(calls["Ours"]),
          f"libcurl + nlohmann-json {rate(calls['Curl'])}", div(calls["Curl"], calls["Ours"]))
    t.row(sec, "wall time per call", us(wall["Ours"], "/call"),
          f"floor {us(wall['Floor'], '/call')}", div(wall["Ours"], wall["Floor"]),
          "call_wall_vs_floor")
    t.row(sec, "client CPU per call (wider goal)", us(cpu["Ours"]), f"floor {us(cpu['Floor'])}",
          div(cpu["Ours"], cpu["Floor"]), "call_cpu_vs_floor_wide")
    lib = t.get("BM_FluxCall_LibraryOnly")
    t.row(sec, "the library's own share (no system calls, warm caches)", ns(lib))
    t.row(sec, "client CPU per call, call object (pooled connection)",
          us(cpu["Object"]) + split("Object"), f"kept-alive blocking call {us(cpu['Ours'])}",
          div(cpu["Object"], cpu["Ours"]), "object_cpu_vs_blocking")

    # ---- Calls on several threads ----
    sec = "Calls on threads"
    slow = "BM_FluxBesideSlowHub/iterations:1/real_time"
    alone, beside = t.get(slow, "alone_us"), t.get(slow, "beside_slow_us")
    t.row(sec, "flux call latency (median) while another thread's hub call waits 5 s",
          us(beside, ""), f"alone {us(alone, '')}", div(beside, alone), "slow_neighbour_vs_alone")
    objects = "BM_ObjectsOnThreads/iterations:1/real_time"
    wall_ms, connects = t.get(objects, "wall_ms"), t.get(objects, "connects")
    per_thread = t.get(objects, "connects_per_thread")
    t.row(sec, "200 call objects on 8 threads: wall time, connects",
          "n/a" if wall_ms is None else f"{wall_ms:.1f} ms, {connects:.0f} connects",
          "one connect per thread: 8", per_thread, "objects_connects_per_thread")

    # ---- Cost per call ----
    services = [("query flux", "QueryFlux"), ("commit accelerate, 1 task", "CommitAccelerate"),
                ("query VIP server", "QueryVipServer"), ("enter channel", "EnterChannel"),
                ("commit collect task", "CommitCollect"), ("query VIP CDN", "QueryVipCdn"),
                ("resource exist", "ResourceExist")]
    for kind, label in (("Call", "whole call"), ("Package", "package layer")):
        for service, key in services:
            name = f"BM_Cost_{key}_{kind}"
            if name not in results:
                continue
            allocs = t.get(name, "allocs_per_call")
            peak = t.get(name, "peak_bytes")
            kept = t.get(name, "kept_bytes")
            t.row("Cost per call", f"{service} ({label})",
                  f"{allocs:.1f} allocations, peak {peak:,.0f} B",
                  f"kept between calls {kept:,.0f} B")

    # ---- Size ----
    by = {(s["name"], s["arch"]): s["bytes"] for s in sizes}

    def kib(v):
        return "n/a" if v is None else f"{v / 1024:.1f} KiB"

    for arch in ("x86_64", "armhf"):
        ours = by.get(("ours", arch))
        deps = [by.get((n, arch)) for n in ("libcurl", "libcrypto")]
        dep_total = None if None in deps else sum(deps)
        ref = (f"libcurl {kib(by.get(('libcurl', arch)))} + libcrypto "
               f"{kib(by.get(('libcrypto', arch)))} (+ libssl {kib(by.get(('libssl', arch)))})")
        if arch == "armhf":
            # The budget is in KiB; the ratio shown is the object's share of it.
            budget = goals["arm32_size_kib"]["limit"] * 1024
            t.row("Size", "stripped shared object, 32-bit ARM", kib(ours), ref,
                  div(ours, budget), "arm32_size_kib", None if ours is None else ours / 1024)
        else:
            t.row("Size", "stripped shared object, x86_64", kib(ours), ref, div(ours, dep_total))
    # The other ABIs' stand-ins, the JNI glue of each, and what the 16 KB
    # alignment of the 64-bit objects costs over 4 KB pages.
    for arch, label in (("aarch64", "64-bit ARM (arm64-v8a stand-in)"),
                        ("i686", "x86 (x86 stand-in)")):
        if by.get(("ours", arch)) is not None:
            t.row("Size", f"stripped shared object, {label}", kib(by.get(("ours", arch))), "")
    for arch, label in (("armhf", "32-bit ARM"), ("aarch64", "64-bit ARM"), ("i686", "x86"),
                        ("x86_64", "x86_64")):
        if by.get(("jni", arch)) is not None:
            t.row("Size", f"stripped JNI glue, {label}", kib(by.get(("jni", arch))), "")
    for arch in ("aarch64", "x86_64"):
        cost = page_cost(by, arch)
        if cost is not None:
            t.row("Size", f"16 KB pages over 4 KB, {arch}",
                  f"{cost[0]:+,} B library, {cost[1]:+,} B glue", "")
    return t.rows


def page_cost(by, arch):
    """Bytes the 16 KB alignment adds over 4 KB pages (library, glue), or None."""
    parts = [by.get((n, arch)) for n in ("ours", "ours-4k", "jni", "jni-4k")]
    if None in parts:
        return None
    return parts[0] - parts[1], parts[2] - parts[3]


def size_table(sizes, goals):
    """The table of the Android ABIs: stripped bytes of both shipped objects,
    the 16 KB cost of the 64-bit ones, and the 32-bit ARM object against its
    budget."""
    by = {(s["name"], s["arch"]): s["bytes"] for s in sizes}
    fmt = "{:<12} {:<22} {:>14} {:>16} {:>16}"
    lines = [fmt.format("ABI", "stand-in", "libqdvip.so", "libqdvip_jni.so", "16 KB cost")]
    show = lambda v: "n/a" if v is None else f"{v:,}"
    for arch, abi, tool in (("armhf", "armeabi-v7a", "arm-linux-gnueabihf"),
                            ("aarch64", "arm64-v8a", "aarch64-linux-gnu"),
                            ("i686", "x86", "i686-linux-gnu"),
                            ("x86_64", "x86_64", "host build")):
        cost = page_cost(by, arch)
        shown = "-" if cost is None else f"{cost[0]:+,} / {cost[1]:+,}"
        lines.append(fmt.format(abi, tool, show(by.get(("ours", arch))),
                                show(by.get(("jni", arch))), shown))
    lib, jni = by.get(("ours-gnu-ld", "armhf")), by.get(("jni-gnu-ld", "armhf"))
    if lib is not None and jni is not None:
        lines.append(f"armeabi-v7a linked with GNU ld instead of lld: {lib:,} / {jni:,} bytes")
    g = goals["arm32_size_kib"]
    arm = by.get(("ours", "armhf"))
    budget = g["limit"] * 1024
    if arm is not None:
        ok = arm < budget if g["strict"] else arm <= budget
        lines.append(f"armeabi-v7a libqdvip.so: {arm:,} bytes, budget {g['shown']} "
                     f"({budget:,.0f} bytes, bench/goals.json): {'met' if ok else 'MISSED'}")
    return "\n".join(lines)


def markdown(rows):
    lines = ["| Section | Figure | Ours | Compared with | Ratio | Goal | Status |",
             "|---|---|---|---|---:|---|---|"]
    for r in rows:
        ratio = "" if r["ratio"] is None else f"{r['ratio']:.2f}"
        lines.append(f"| {r['section']} | {r['figure']} | {r['ours']} | {r['reference']} | "
                     f"{ratio} | {r['goal']} | {r['status']} |")
    return "\n".join(lines)


def main():
    goals = load_goals()
    if sys.argv[1] == "--sizes":
        with open(sys.argv[2]) as f:
            print(size_table(json.load(f)["sizes"], goals))
        return
    src, out = sys.argv[1], sys.argv[2]
    runs, results, sizes = load(src)
    rows = build(results, sizes, goals)
    print()
    print(markdown(rows))
    goals = [r for r in rows if r["goal"]]
    missed = [r for r in goals if r["status"] != "met"]
    print(f"\n{len(goals) - len(missed)} of {len(goals)} goals met")
    with open(out, "w") as f:
        json.dump({"rows": rows, "benchmarks": runs, "sizes": sizes}, f, indent=1)
    print(f"raw results: {out}")


if __name__ == "__main__":
    main()
