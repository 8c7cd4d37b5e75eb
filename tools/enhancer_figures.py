#!/usr/bin/python3
"""Writes the held-out figures of the shipped enhancement networks into the docs: runs the cases
of tests/test_enhanced_picture.cpp (every shipped network through the real filter in the headless
host, on scikit-image's coffee and chelsea photographs, and for the well-lit frames more held-out
photographs of python3-skimage and opencv-doc, shown by the host's Image source, "Keep
full-resolution detail" on and off), collects the lines they print that begin with "figure:",
and writes

- docs/enhancement_figures.md: every figure, one table per check;
- the summary table (the worst figure of each network over pictures and both detail settings)
  between the lines "<!-- enhancer figures -->" and "<!-- end of enhancer figures -->" of
  docs/architecture.md and docs/enhancement_networks.md.

    make enhance-figures
    # or: tests/run-with-display.sh /usr/bin/python3 tools/enhancer_figures.py BUILD/tests/test_enhanced_picture

The test binary's exit status is reported but does not stop the writing: the figures say what
failed.
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BEGIN = "<!-- enhancer figures -->"
END = "<!-- end of enhancer figures -->"
NETWORKS = ["TBEFN", "URetinex", "SGLLIE", "ZeroDCE"]
LINE = re.compile(r"^figure: (cut-out|speckles|well-lit|grey) (\S+) (detail|stretched) ([^:]+): (.*)$")
NUMBER = re.compile(r"[-+]?\d+(?:\.\d+)?")

# Per check: the table's title, the columns of its numbers (name and format, in the order the
# test prints them), and what the test requires.
CHECKS = {
    "cut-out": ("Cut-out (an ellipse of the photograph, the rest transparent)",
                [("mean change of the visible pixels (levels)", "%.1f"),
                 ("same pixels, whole photograph", "%.1f"),
                 ("cut-out vs whole photograph", "%.1f")],
                "alpha exactly the source's; change at most the whole photograph's + 3 levels; "
                "cut-out vs whole at most 5 levels"),
    "speckles": ("Colour of the detail (dark frames at 1280 x 720 with noise of 2 levels)",
                 [("pixels compared", "%d"), ("largest saturation change", "%.3f"),
                  ("largest hue change (degrees)", "%.1f")],
                 "against the network's picture stretched: saturation within 0.08, hue within "
                 "8 degrees"),
    "well-lit": ("Well-lit frames (mean level above 0.4 of full scale)",
                 [("mean level before", "%.1f"), ("after", "%.1f"), ("change (%)", "%+.1f"),
                  ("newly clipped (%)", "%.2f")],
                 "TBEFN and URetinex: mean within 5 %, at most 2 % newly clipped; SGLLIE and "
                 "Zero-DCE lift every frame (the page says so)"),
    "grey": ("Grey frames (the photographs in grey at three exposures)",
             [("mean B - R", "%+.2f"), ("mean G - R (levels)", "%+.2f"),
              ("largest |B - R|", "%.0f"), ("largest |G - R|", "%.0f")],
             "channel means within 2 levels, every pixel within 5"),
}


def run(binary):
    result = subprocess.run([binary, "--gtest_filter=EveryShippedEnhancer/*"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    rows = []
    for line in result.stdout.splitlines():
        match = LINE.match(line)
        if match:
            check, network, mode, picture, rest = match.groups()
            numbers = [float(n) for n in NUMBER.findall(rest.replace("x^", "x "))]
            rows.append((check, network, mode, picture, numbers))
    return result.returncode, rows


def figures_page(rows):
    out = ["# Held-out figures of the enhancement networks", "",
           "Written by `make enhance-figures` (`tools/enhancer_figures.py`) from the cases of",
           "`tests/test_enhanced_picture.cpp`: every shipped network through the real filter in the",
           "headless OBS host at strength 1, on photographs shown by the host's own Image source,",
           "\"Keep full-resolution detail\" on (detail) and off (stretched). The photographs are",
           "scikit-image's `coffee` (Rachel Michetti) and `chelsea` (Stefan van der Walt), both CC0,",
           "shipped by Debian's python3-skimage, and for the well-lit frames also photographs of",
           "python3-skimage (`camera`, the cameraman; `motorcycle_left`, the garage) and opencv-doc",
           "(`basketball1.png`, the grey office; `left01.jpg`, the board held up; `building.jpg`;",
           "the portrait `227943776_1.jpg` of its HTML documentation). None of the networks was",
           "trained on any of them. They are squeezed to 640 x 360 (1280 x 720 for the detail",
           "colour) and darkened or brightened as scale · x^power (x from 0 to 1, rounded to 8",
           "bits).", ""]
    for check, (title, columns, bound) in CHECKS.items():
        out += ["## " + title, "", "Bound: " + bound + ".", ""]
        out.append("| network | detail | picture | " + " | ".join(c[0] for c in columns) + " |")
        out.append("|---" * (3 + len(columns)) + "|")
        for c, network, mode, picture, numbers in rows:
            if c != check:
                continue
            values = numbers[-len(columns):]
            cells = [form % value for (_, form), value in zip(columns, values)]
            out.append("| %s | %s | %s | %s |" % (network, mode, picture, " | ".join(cells)))
        out.append("")
    return "\n".join(out)


def summary(rows):
    """The worst figure of each network per check."""
    def worst(check, network, index, key=abs):
        values = [r[4][-len(CHECKS[check][1]):][index] for r in rows
                  if r[0] == check and r[1] == network]
        return max(values, key=key) if values else float("nan")

    out = ["| network | cut-out: change of the visible pixels, largest (whole photograph) | "
           "detail colour: saturation, hue change | well-lit: mean change, newly clipped | "
           "grey: mean B − R, G − R; per pixel |",
           "|---|---|---|---|---|"]
    for network in NETWORKS:
        cut = [r[4][-3:] for r in rows if r[0] == "cut-out" and r[1] == network]
        cut_worst = max(cut, key=lambda v: v[0] - v[1]) if cut else [float("nan")] * 3
        out.append("| %s | %.1f levels (%.1f) | %.3f, %.1f° | %+.1f %%, %.2f %% | %.2f, %.2f; %.0f, %.0f |" % (
            network, cut_worst[0], cut_worst[1], worst("speckles", network, 1),
            worst("speckles", network, 2), worst("well-lit", network, 2),
            worst("well-lit", network, 3), worst("grey", network, 0), worst("grey", network, 1),
            worst("grey", network, 2), worst("grey", network, 3)))
    return "\n".join(out)


def replace_between(path, text):
    with open(path) as f:
        content = f.read()
    start = content.index(BEGIN) + len(BEGIN)
    end = content.index(END)
    with open(path, "w") as f:
        f.write(content[:start] + "\n" + text + "\n" + content[end:])


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 1
    status, rows = run(sys.argv[1])
    if not rows:
        print("no figures from %s (exit status %d)" % (sys.argv[1], status))
        return 1
    with open(os.path.join(ROOT, "docs", "enhancement_figures.md"), "w") as f:
        f.write(figures_page(rows) + "\n")
    table = summary(rows)
    for doc in (os.path.join("docs", "architecture.md"), os.path.join("docs", "enhancement_networks.md")):
        replace_between(os.path.join(ROOT, doc), table)
    print(table)
    if status:
        print("the test binary exited with status %d: some figures are out of bounds" % status)
    return status


if __name__ == "__main__":
    sys.exit(main())
