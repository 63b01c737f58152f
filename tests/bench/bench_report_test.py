#!/usr/bin/env python3
"""The benchmark report holds every figure against the goals of
bench/goals.json and nothing else: a goal changed there (the 32-bit ARM
budget raised, say) changes the verdicts and the texts of both tables, and
the size figures of the two tables come from one computation."""
import copy
import json
import os
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# Imported from the source tree, which a test run leaves as it was.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import bench_report as report  # noqa: E402

GOALS_FILE = os.path.join(ROOT, "bench", "goals.json")


def sizes(arm_bytes):
    """A size.json's entries: the ARM object at arm_bytes, both 64-bit ABIs
    at 16 KB and 4 KB pages."""
    rows = [("ours", "armhf", arm_bytes), ("jni", "armhf", 20924),
            ("ours", "x86_64", 117592), ("ours-4k", "x86_64", 97112),
            ("jni", "x86_64", 67848), ("jni-4k", "x86_64", 35080),
            ("ours", "aarch64", 96600), ("ours-4k", "aarch64", 96616),
            ("jni", "aarch64", 28168), ("jni-4k", "aarch64", 28168)]
    return [{"name": n, "arch": a, "bytes": b} for n, a, b in rows]


def arm_row(rows):
    return next(r for r in rows if r["figure"] == "stripped shared object, 32-bit ARM")


class Goals(unittest.TestCase):
    def setUp(self):
        with open(GOALS_FILE) as f:
            self.raw = json.load(f)

    def goals_with_budget(self, kib):
        raw = copy.deepcopy(self.raw)
        raw["goals"]["arm32_size_kib"]["limit"] = kib
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(raw, f)
        self.addCleanup(os.unlink, f.name)
        return report.load_goals(f.name)

    def test_the_arm_budget_is_the_goals_files(self):
        for kib in (self.raw["goals"]["arm32_size_kib"]["limit"], 56):
            goals = self.goals_with_budget(kib)
            budget = kib * 1024
            for arm, verdict in ((budget - 1, "met"), (budget, "MISSED")):
                with self.subTest(kib=kib, bytes=arm):
                    row = arm_row(report.build({}, sizes(arm), goals))
                    self.assertEqual(row["status"], verdict)
                    self.assertEqual(row["goal"], f"< {kib} KiB")
                    line = report.size_table(sizes(arm), goals).splitlines()[-1]
                    self.assertIn(f"budget < {kib} KiB ({budget:,} bytes", line)
                    self.assertTrue(line.endswith(verdict), line)

    def test_every_goal_is_held_by_a_row_and_every_row_goal_is_in_the_file(self):
        goals = report.load_goals(GOALS_FILE)
        rows = report.build({}, sizes(50000), goals)
        named = {r["goal_name"] for r in rows if r["goal_name"]}
        self.assertEqual(named, set(goals))
        for r in rows:
            if r["goal_name"]:
                self.assertEqual(r["goal"], goals[r["goal_name"]]["shown"])
                self.assertNotIn("{limit}", r["goal"])

    def test_both_tables_give_one_page_cost(self):
        goals = report.load_goals(GOALS_FILE)
        rows = report.build({}, sizes(50000), goals)
        table = report.size_table(sizes(50000), goals)
        cost = {r["figure"]: r["ours"] for r in rows if r["figure"].startswith("16 KB pages")}
        self.assertEqual(cost["16 KB pages over 4 KB, x86_64"], "+20,480 B library, +32,768 B glue")
        self.assertEqual(cost["16 KB pages over 4 KB, aarch64"], "-16 B library, +0 B glue")
        self.assertIn("+20,480 / +32,768", table)
        self.assertIn("-16 / +0", table)


if __name__ == "__main__":
    unittest.main()
