"""Checks that a MultiQC report drew in a browser: from the page as the browser left it (its
DOM) and from a screenshot of it. talvo's two plots and the mapper's section must be drawn
images, no plot may be left at "loading..", and talvo's bars must show in the screenshot.

Usage: report_drawn.py DOM_HTML SCREENSHOT_PNG MAPPER [TITLE]
Prints one line per fault and exits 1 when there is any. Needs Pillow (python3-pil).
"""

import re
import sys

from PIL import Image

# The colour of talvo's "Mapped" bars and of its lowest ESS class: MultiQC's first plot colour.
BAR_COLOUR = (0x7C, 0xB5, 0xEC)
FLAT_IMAGE = '<img src="data:image/png;base64,'


def section(dom, anchor):
    """The page from the module section `anchor` to the next module section."""
    start = dom.find(f'id="mqc-module-section-{anchor}"')
    if start < 0:
        return None
    end = dom.find('id="mqc-module-section-', start + 1)
    return dom[start:] if end < 0 else dom[start:end]


def dom_faults(dom, mapper, title):
    faults = []
    for plot in ("talvo_reads_plot", "talvo_ess_plot"):
        if f'<div class="mqc_mplplot" id="mqc_{plot}_1">{FLAT_IMAGE}' not in dom:
            faults.append(f"talvo's plot {plot} is not drawn as an image")
    # The general statistics' scatter plot waits in a hidden dialog until it is asked for.
    waiting = [plot for plot in re.findall(r'<div id="([^"]*)" class="[^"]*not_rendered', dom)
               if plot != "tableScatterPlot"]
    if waiting:
        faults.append("plots left at 'loading..': " + " ".join(waiting))
    mapper_part = section(dom, mapper)
    if mapper_part is None:
        faults.append(f"no {mapper} section in the report")
    elif FLAT_IMAGE not in mapper_part:
        faults.append(f"the {mapper} section has no drawn plot")
    if "Cite talvo as" not in dom:
        faults.append("the report's header does not say how to cite talvo")
    if title and title not in dom:
        faults.append(f"the report's title is not '{title}'")
    return faults


def screenshot_faults(path):
    image = Image.open(path).convert("RGB")
    width, height = image.size
    near = sum(
        count for count, (r, g, b) in image.getcolors(width * height)
        if abs(r - BAR_COLOUR[0]) <= 4 and abs(g - BAR_COLOUR[1]) <= 4 and abs(b - BAR_COLOUR[2]) <= 4
    )
    # talvo's mapped-reads bars alone cover about a twentieth of a 1280 x 5000 page.
    if near < width * height // 200:
        return [f"the screenshot shows {near} pixels of talvo's bars, fewer than "
                f"{width * height // 200}: its plots are not drawn"]
    return []


def main(dom_path, screenshot, mapper, title=""):
    with open(dom_path, encoding="utf-8", errors="replace") as page:
        dom = page.read()
    faults = dom_faults(dom, mapper, title) + screenshot_faults(screenshot)
    for fault in faults:
        print("not drawn:", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
