"""Open bokeh output in headless Chromium and report what BokehJS rendered.

Shared by the chart tests. The browser is Debian's ``chromium`` with its
``chromedriver`` (``make browser`` installs both and a CJK font; it needs
root). Without them, or without selenium, ``Browser()`` skips the test that
asks for it, with the reason, so ``make test`` never needs a browser.

API (keep it this small)::

    write_html(obj, path, title="velmora") -> Path
        standalone HTML of a bokeh object (figure or layout), BokehJS inline,
        so the page needs no network.

    with Browser() as chromium:             # pytest.skip(reason) when unavailable
        page = chromium.render(path, screenshot=tmp_path / "chart.png")

    texts = chromium.tooltips(x, y, plot=0)
        moves the pointer over data point (x, y) of the page's plot number
        ``plot`` (scrolled into view) and returns the text of every tooltip
        shown there; x, y are numbers (datetimes in epoch milliseconds) or
        factors of a categorical axis.

    chromium.colour_bar_ticks()
        (value, label) of each major tick of each colour bar in the page.

    page.errors      list of str: console errors and uncaught exceptions
    page.plots       list of Plot, one per rendered plot (figure) in the page
    page.screenshot  Path of the PNG of the page (None when not asked for)

    Plot.width, Plot.height   CSS pixels of the plot's canvas
    Plot.colours              distinct colours on the canvas (1: blank)
    Plot.blank                True when the canvas is one flat colour
    Plot.title                the plot's title text
    Plot.frame                (left, top, right, bottom) of the plotting area, canvas pixels
    Plot.frame_height         its height
    Plot.legends              the legends' boxes, as the frame
    Plot.legends_inside       True when every legend lies within the plotting area

    with chromium.window(width, height):
        pages rendered inside the block open in a window of that CSS size.

    opened = pages_opened(monkeypatch)
        bokeh's ``show`` still writes its page but opens no browser: the URL it
        would open is appended to ``opened``.

Typical fixture in a test module::

    import browser

    @pytest.fixture(scope="module")
    def chromium():
        with browser.Browser() as b:
            yield b

The window is 1000 x 800 CSS pixels at scale 1 unless resized; a figure with
``sizing_mode="scale_width"`` fills the page width and keeps its aspect ratio.
"""
import contextlib
import json
import shutil
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

WINDOW = (1000, 800)

__all__ = ["Browser", "Page", "Plot", "write_html", "pages_opened", "WINDOW"]


def write_html(obj, path, title="velmora"):
    from bokeh.embed import file_html
    from bokeh.resources import INLINE

    path = Path(path)
    path.write_text(file_html(obj, INLINE, title), encoding="utf-8")
    return path


def pages_opened(monkeypatch):
    import bokeh.io.showing

    opened = []

    class _Recorder:
        def open(self, url, new=0, autoraise=True):
            opened.append(url)
            return True

    monkeypatch.setattr(bokeh.io.showing, "get_browser_controller", lambda browser=None: _Recorder())
    return opened


@dataclass
class Plot:
    width: float
    height: float
    colours: int
    title: str = ""
    frame: tuple = (0, 0, 0, 0)
    legends: list = field(default_factory=list)

    @property
    def blank(self):
        return self.colours <= 1

    @property
    def frame_height(self):
        return self.frame[3] - self.frame[1]

    @property
    def legends_inside(self):
        """Every legend box lies within the plotting area, so each entry shows."""
        left, top, right, bottom = self.frame
        return all(left <= box[0] and top <= box[1] and box[2] <= right and box[3] <= bottom
                   for box in self.legends)


@dataclass
class Page:
    errors: list = field(default_factory=list)
    plots: list = field(default_factory=list)
    screenshot: Path | None = None


# Waits until every document of the page is idle, then measures each plot's
# primary canvas layer (the glyphs) through BokehJS's view index.
_PROBE = """
const done = arguments[arguments.length - 1];
const deadline = Date.now() + arguments[0];
function probe() {
  const B = window.Bokeh;
  const ready = B && B.documents && B.documents.length > 0 &&
                B.documents.every((d) => d.is_idle);
  if (!ready) {
    if (Date.now() > deadline) { done({timeout: true}); return; }
    setTimeout(probe, 50);
    return;
  }
  const seen = new Set();
  const plots = [];
  for (const view of B.index.query((v) => v.canvas_view != null)) {
    const cv = view.canvas_view;
    if (seen.has(cv)) continue;
    seen.add(cv);
    const canvas = cv.primary.canvas;
    const box = canvas.getBoundingClientRect();
    let colours = 0;
    if (canvas.width > 0 && canvas.height > 0) {
      const px = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      const set = new Set();
      for (let i = 0; i < px.length && set.size < 1000; i += 4) {
        set.add((px[i] << 24) | (px[i + 1] << 16) | (px[i + 2] << 8) | px[i + 3]);
      }
      colours = set.size;
    }
    const edges = (b) => [b.left, b.top, b.right, b.bottom];
    const legends = Array.from(B.index.query((v) => v.model.type == "Legend" && v.parent === view));
    plots.push({width: box.width, height: box.height, colours: colours, title: view.model.title.text,
                frame: edges(view.frame.bbox), legends: legends.map((v) => edges(v.bbox))});
  }
  done({timeout: false, plots: plots});
}
probe();
"""


# Viewport position of data point (x, y) of plot number arguments[0], scrolled
# into view; a string is a factor of a categorical range.
_LOCATE = """
const [index, x, y] = arguments;
const views = Array.from(window.Bokeh.index.query((v) => v.canvas_view != null));
const seen = [];
for (const v of views) if (!seen.some((s) => s.canvas_view === v.canvas_view)) seen.push(v);
const view = seen[index];
const frame = view.frame;
const at = (range, value) => typeof value === "string" ? range.synthetic(value) : value;
const canvas = view.canvas_view.primary.canvas;
canvas.scrollIntoView({block: "center"});
const box = canvas.getBoundingClientRect();
return [box.left + frame.x_scale.compute(at(frame.x_range, x)),
        box.top + frame.y_scale.compute(at(frame.y_range, y))];
"""

# The text of every tooltip shown, searched through the plots' shadow roots.
_TOOLTIPS = """
const texts = [];
function walk(root) {
  for (const el of root.querySelectorAll("*")) {
    if (el.shadowRoot) walk(el.shadowRoot);
    if (el.classList.contains("bk-tooltip-content") && el.offsetParent !== null) {
      texts.push(el.innerText);
    }
  }
}
walk(document);
return texts;
"""


# The major ticks of every colour bar and the labels BokehJS draws for them.
_COLOUR_BARS = """
return Array.from(window.Bokeh.index.query((v) => v.model.type == "ColorBar")).map((bar) => {
  const axis = bar._axis_view;
  const [xs, ys] = axis.tick_coords.major;
  const ticks = xs.some((x) => x !== xs[0]) ? xs : ys;
  const labels = axis.compute_labels(ticks).items.map((label) => label.text);
  return ticks.map((tick, i) => [tick, labels[i]]);
});
"""


class Browser:
    """One headless Chromium session (a context manager)."""

    def __init__(self, chromium=None, driver=None):
        self.chromium = chromium or shutil.which("chromium") or shutil.which("chromium-browser")
        self.driver_path = driver or shutil.which("chromedriver")
        self.driver = None

    def __enter__(self):
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError:
            pytest.skip("selenium is not installed (pip install '.[test]')")
        if not self.chromium or not self.driver_path:
            pytest.skip("no headless Chromium: run `make browser` (as root) to install "
                        "chromium and chromium-driver")
        options = webdriver.ChromeOptions()
        options.binary_location = self.chromium
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--hide-scrollbars", "--force-device-scale-factor=1",
                    "--window-size={},{}".format(*WINDOW)):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # An explicit driver path: selenium downloads nothing.
        self.driver = webdriver.Chrome(service=Service(executable_path=self.driver_path),
                                       options=options)
        self.driver.set_script_timeout(120)
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.driver is not None:
            self.driver.quit()
            self.driver = None

    @contextlib.contextmanager
    def window(self, width, height):
        """The pages rendered inside the block open in a window of this CSS size."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        try:
            yield self
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def colour_bar_ticks(self):
        """(value, label) of each major tick of each colour bar in the rendered page."""
        return [[tuple(tick) for tick in bar] for bar in self.driver.execute_script(_COLOUR_BARS)]

    def tooltips(self, x, y, plot=0, timeout=5):
        """Move the pointer over (x, y) of one plot; the texts of the tooltips shown."""
        from selenium.webdriver.common.actions.action_builder import ActionBuilder

        where = self.driver.execute_script(_LOCATE, plot, x, y)
        # leave the plots first, so a tooltip of an earlier point is hidden
        actions = ActionBuilder(self.driver)
        actions.pointer_action.move_to_location(0, 0)
        actions.pointer_action.move_to_location(round(where[0]), round(where[1]))
        actions.perform()
        deadline = time.monotonic() + timeout
        while True:
            texts = self.driver.execute_script(_TOOLTIPS)
            if texts or time.monotonic() > deadline:
                return texts
            time.sleep(0.05)

    def render(self, path, screenshot=None, timeout=30):
        """Open a local HTML file, wait for BokehJS and report what it drew."""
        self.driver.get_log("browser")          # drop entries of earlier pages
        self.driver.get(Path(path).resolve().as_uri())
        result = self.driver.execute_async_script(_PROBE, int(timeout * 1000))
        page = Page()
        if result["timeout"]:
            page.errors.append("BokehJS did not finish rendering within {} s".format(timeout))
        else:
            page.plots = [Plot(p["width"], p["height"], p["colours"], p["title"], tuple(p["frame"]),
                               [tuple(box) for box in p["legends"]]) for p in result["plots"]]
        time.sleep(0.1)
        for entry in self.driver.get_log("browser"):
            if entry.get("level") == "SEVERE":
                page.errors.append(entry.get("message", json.dumps(entry)))
        if screenshot is not None:
            screenshot = Path(screenshot)
            self.driver.save_screenshot(str(screenshot))
            page.screenshot = screenshot
        return page
