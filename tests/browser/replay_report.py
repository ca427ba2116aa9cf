#!/usr/bin/env python3
"""A real replay's report page in a browser: runs `fmcorr replay --synthetic
N` (a storm) with --json and --report in a fresh working directory, builds
what the page must show from the JSON summary (its storm-state events give
the bands, its buffer_alarm events the marks; times in ms, the bands within
two buckets of the timeline), and checks the page with check_report.py.

  replay_report.py FMCORR [--records N] [--engines K] [--seconds S]
                   [--keep DIR]

Two engines at least: the planned storm then fills the buffers past
BuffCntLimit (docs/fmcorr.md), as the CLI test of the storm has it.

Skipped (exit 0, "[  SKIPPED ]") as check_report.py is, without Chromium.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_report  # noqa: E402

BUCKET_MS = 100  # the timeline's first width: a short run keeps it


def expected_from(summary):
    """The bands and marks of the run's events."""
    bands, marks, open_band = [], [], None
    for e in summary["events"]:
        at_ms = int(round(e["at"] * 1000))
        if e["what"] == "storm_state":
            if open_band is not None:
                open_band["to_ms"] = at_ms
                bands.append(open_band)
                open_band = None
            if e["state"] in (2, 3):
                open_band = {"state": e["state"], "from_ms": at_ms}
        elif e["what"] == "buffer_alarm":
            marks.append({"raised": e["raised"], "at_ms": at_ms})
    if open_band is not None:
        raise check_report.Failure("the run ended in storm state %d" %
                                   open_band["state"])
    return bands, marks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("fmcorr")
    ap.add_argument("--records", type=int, default=20000)
    ap.add_argument("--engines", type=int, default=2)
    ap.add_argument("--seconds", default="3")
    ap.add_argument("--keep")
    args = ap.parse_args()
    if check_report.find_chromium() is None:
        print("[  SKIPPED ] no chromium on the PATH (or $FMCC_CHROMIUM)")
        return 0
    work = tempfile.mkdtemp(prefix="fmcc-replay-report.")
    try:
        env = dict(os.environ)
        env.pop("FMCC_CONFIG", None)
        wd = os.path.join(work, "var")
        subprocess.run([args.fmcorr, "--dir", wd, "init"], check=True,
                       env=env, stdout=subprocess.DEVNULL, timeout=120)
        page = os.path.join(work, "report.html")
        r = subprocess.run(
            [args.fmcorr, "--dir", wd, "--json", "replay", "--synthetic",
             str(args.records), "--engines", str(args.engines), "--seconds",
             args.seconds, "--report", page],
            check=True, env=env, stdout=subprocess.PIPE, timeout=600)
        summary = json.loads(r.stdout)
        bands, marks = expected_from(summary)
        if not any(b["state"] == 2 for b in bands) or len(marks) < 2:
            raise check_report.Failure(
                "the replay had no storm with its buffer alarm: %s" %
                summary["events"])
        expected = os.path.join(work, "expected.json")
        with open(expected, "w", encoding="utf-8") as f:
            json.dump({"summary": summary, "storm_bands": bands,
                       "alarm_marks": marks, "tolerance_ms": 2 * BUCKET_MS},
                      f)
        print("replay of %d records: %d storm bands, %d alarm marks, "
              "page %d bytes" % (args.records, len(bands), len(marks),
                                 os.path.getsize(page)))
        cmd = [sys.executable, os.path.join(HERE, "check_report.py"), page,
               expected]
        if args.keep:
            cmd += ["--keep", args.keep]
        return subprocess.run(cmd, check=False, timeout=600).returncode
    except (check_report.Failure, subprocess.CalledProcessError,
            subprocess.TimeoutExpired) as e:
        print("replay_report: %s" % e, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
