#!/usr/bin/env python3
"""Checks a report page in a real browser: headless Chromium draws it and
dumps its DOM; the screenshot must not be blank, the storm bands and the
buffer alarm's marks must be where the run had them, and the summary cells
must hold the run's figures.

  check_report.py PAGE EXPECTED.json
  check_report.py --render PROGRAM [--ticks N]

EXPECTED.json: {"summary": the run's JSON summary (nested objects are read
as dotted keys; arrays are not figures of the page), "storm_bands":
[{"state", "from_ms", "to_ms"}], "alarm_marks": [{"raised", "at_ms"}],
"tolerance_ms": how far a band's edge may be from the time expected}.
With --render, PROGRAM DIR writes DIR/report.html and DIR/expected.json.
--keep DIR keeps the page, the screenshot and the DOM there.

The browser: $FMCC_CHROMIUM (which must name one), else chromium on the
PATH; without one on the PATH the check prints "[  SKIPPED ]" and exits 0.
Standard library only.
"""

import argparse
import html.parser
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

WIDTH, HEIGHT = 1280, 900


class Failure(Exception):
    pass


def find_chromium():
    """The browser's path; None when there is none on the PATH. A browser
    named by $FMCC_CHROMIUM must be there."""
    env = os.environ.get("FMCC_CHROMIUM")
    if env:
        path = shutil.which(env)
        if path is None:
            raise Failure("FMCC_CHROMIUM=%s: no such program" % env)
        return path
    return shutil.which("chromium")


def run_chromium(chromium, page, work, *what):
    """Runs the browser on `page` with the flags of `what` and returns its
    standard output."""
    profile = tempfile.mkdtemp(prefix="profile.", dir=work)
    cmd = [
        chromium, "--headless", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync",
        "--hide-scrollbars", "--force-device-scale-factor=1",
        "--user-data-dir=" + profile,
        "--window-size=%d,%d" % (WIDTH, HEIGHT),
    ]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")
    cmd += list(what) + ["file://" + os.path.abspath(page)]
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=120, check=False)
    except subprocess.TimeoutExpired:
        raise Failure("chromium took more than 120 s: %s" % " ".join(cmd))
    if r.returncode != 0:
        raise Failure("chromium exited with %d: %s" %
                      (r.returncode, r.stderr.decode(errors="replace")[-2000:]))
    return r.stdout


# ---- PNG ----

def decode_png(data):
    """Returns (width, height, rows), rows a list of bytes of RGB(A) pixels
    of 8 bits per sample."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure("the screenshot is not a PNG")
    pos, idat, ihdr = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if ihdr is None:
        raise Failure("the PNG has no header")
    width, height, depth, colour, _, _, interlace = ihdr
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise Failure("unexpected PNG format: depth %d, colour type %d, "
                      "interlace %d" % (depth, colour, interlace))
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if f == 1:
                line[x] = (line[x] + a) & 0xFF
            elif f == 2:
                line[x] = (line[x] + b) & 0xFF
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[x] = (line[x] + pr) & 0xFF
            elif f != 0:
                raise Failure("bad PNG filter %d" % f)
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def check_drawn(png):
    width, height, channels, rows = decode_png(png)
    counts = {}
    for row in rows:
        for x in range(0, len(row), channels):
            px = row[x:x + 3]
            counts[px] = counts.get(px, 0) + 1
    total = width * height
    background = max(counts.values())
    other = 1 - background / total
    print("screenshot %dx%d: %d colours, %.1f%% not background" %
          (width, height, len(counts), other * 100))
    if len(counts) < 16:
        raise Failure("the screenshot has %d colours: not drawn" % len(counts))
    if other < 0.10:
        raise Failure("the screenshot is %.1f%% background colour: blank" %
                      (100 - other * 100))
    return counts


# ---- DOM ----

class Dom(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.bands, self.marks, self.cells, self.svgs = [], [], {}, 0
        self.key = None
        self.text = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = (a.get("class") or "").split()
        if tag == "svg":
            self.svgs += 1
        if tag == "rect" and "storm-band" in classes:
            self.bands.append((int(a["data-state"]), int(a["data-from-ms"]),
                               int(a["data-to-ms"])))
        if tag == "g" and "alarm-mark" in classes:
            self.marks.append((a["data-raised"] == "1", int(a["data-at-ms"])))
        if tag == "td" and "data-key" in a:
            self.key, self.text = a["data-key"], []

    def handle_data(self, data):
        if self.key is not None:
            self.text.append(data)

    def handle_endtag(self, tag):
        if tag == "td" and self.key is not None:
            self.cells[self.key] = "".join(self.text).strip()
            self.key = None


def flatten(value, prefix=""):
    if isinstance(value, dict):
        for k, v in value.items():
            yield from flatten(v, prefix + k + ".")
    elif not isinstance(value, list):
        yield prefix[:-1], value


def same(expected, text):
    if isinstance(expected, bool):
        return text == ("true" if expected else "false")
    if isinstance(expected, (int, float)):
        try:
            return abs(float(text) - expected) <= 1e-9 * max(1, abs(expected))
        except ValueError:
            return False
    if expected is None:
        return text == "null"
    return text == expected


def check_dom(dom_text, expected):
    dom = Dom()
    dom.feed(dom_text.decode("utf-8"))
    if dom.svgs == 0:
        raise Failure("the DOM has no SVG chart")
    tol = int(expected.get("tolerance_ms", 0))
    want = [(b["state"], b["from_ms"], b["to_ms"])
            for b in expected.get("storm_bands", [])]
    for state in sorted({w[0] for w in want} | {b[0] for b in dom.bands}):
        got = [b for b in dom.bands if b[0] == state]
        exp = [w for w in want if w[0] == state]
        if len(got) != len(exp):
            raise Failure("storm state %d: %d bands drawn, %d expected (%s)" %
                          (state, len(got), len(exp), got))
        for g, w in zip(got, exp):
            if abs(g[1] - w[1]) > tol or abs(g[2] - w[2]) > tol:
                raise Failure("storm state %d: band from %d to %d ms, "
                              "expected %d to %d (within %d)" %
                              (state, g[1], g[2], w[1], w[2], tol))
    marks = [(m["raised"], m["at_ms"]) for m in expected.get("alarm_marks", [])]
    if dom.marks != marks:
        raise Failure("buffer alarm marks %s, expected %s" % (dom.marks, marks))
    checked = 0
    for key, value in flatten(expected.get("summary", {})):
        if key not in dom.cells:
            raise Failure("the summary has no cell %r" % key)
        if not same(value, dom.cells[key]):
            raise Failure("summary %s: the page shows %r, the JSON has %r" %
                          (key, dom.cells[key], value))
        checked += 1
    print("DOM: %d storm bands, %d alarm marks, %d summary figures as in "
          "the JSON" % (len(dom.bands), len(dom.marks), checked))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("page", nargs="?")
    ap.add_argument("expected", nargs="?")
    ap.add_argument("--render", help="program that writes the page")
    ap.add_argument("--ticks", type=int, help="ticks for --render's run")
    ap.add_argument("--keep", help="directory to keep the files in")
    args = ap.parse_args()
    try:
        chromium = find_chromium()
    except Failure as e:
        print("check_report: %s" % e, file=sys.stderr)
        return 1
    if chromium is None:
        print("[  SKIPPED ] no chromium on the PATH (or $FMCC_CHROMIUM)")
        return 0
    work = tempfile.mkdtemp(prefix="fmcc-report.")
    try:
        if args.render:
            cmd = [args.render, work]
            if args.ticks:
                cmd.append(str(args.ticks))
            subprocess.run(cmd, check=True, timeout=120)
            page = os.path.join(work, "report.html")
            expected_file = os.path.join(work, "expected.json")
        elif args.page and args.expected:
            page, expected_file = args.page, args.expected
        else:
            ap.error("PAGE and EXPECTED, or --render PROGRAM")
        with open(expected_file, encoding="utf-8") as f:
            expected = json.load(f)
        print("page %s: %d bytes" % (page, os.path.getsize(page)))
        shot = os.path.join(work, "screenshot.png")
        run_chromium(chromium, page, work, "--screenshot=" + shot)
        with open(shot, "rb") as f:
            check_drawn(f.read())
        dom = run_chromium(chromium, page, work, "--dump-dom")
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            shutil.copy(page, os.path.join(args.keep, "report.html"))
            shutil.copy(shot, os.path.join(args.keep, "screenshot.png"))
            with open(os.path.join(args.keep, "dom.html"), "wb") as f:
                f.write(dom)
        check_dom(dom, expected)
        print("report page: OK")
        return 0
    except Failure as e:
        print("check_report: %s" % e, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
