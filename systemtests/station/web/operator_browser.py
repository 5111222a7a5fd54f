#!/usr/bin/python3
"""The operator at the station's web page, in a real browser (headless Chromium).

    operator_browser.py --url http://127.0.0.1:8080/ --out FOLDER --plan PLAN.json

PLAN is JSON:
    {"units": ["198.18.0.2", ...],           the tiles to wait for, in address order
     "answers": {"198.18.0.2": {"answer": "yes"|"no", "by": "click"|"key"}, ...},
     "last_unit": "198.18.0.9",              answered only after every other check
     "token": null | "TEXT",                 the station's token: log in through the form
     "hostile_text": "<script>...",          text a unit sends that must stay text
     "timeout_seconds": 180,
     "viewport": {"width": 1366, "height": 768},  optional: the page's own size, exactly
     "more_viewports": [{"width": 1366, "height": 625}],  optional: the layout checked
                                             at these page sizes too
     "steps": {"second_window": true,        optional steps, each on unless false:
               "reload": true,                 another window, a reload midway,
               "layout": false,                every tile readable, none scrolled off,
               "layout_alarm": false}}         and again with the alarm banner shown

It answers every unit's question on its tile, checks a second window, a reload,
the records and pool views and the server's refusals, saves screenshots (tiles.png
while every question waits) and writes what it saw to FOLDER/seen.json. Any
failure ends it with status 1 and a message naming what it waited for and saw.
Only the page's own address (loopback) is ever contacted.
"""

import argparse
import json
import os
import sys
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                        UnexpectedAlertPresentException, WebDriverException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

FINAL_VERDICTS = ("PASS", "FAIL", "INCOMPLETE")



# The units the page has posted answers for, in order (wrapping fetch once
# per page load).
ANSWER_POSTS = """
if (window.__answerPosts === undefined) {
  window.__answerPosts = [];
  const original = window.fetch;
  window.fetch = function (url, options) {
    if (String(url).indexOf("/api/answer") >= 0) {
      let unit = null;
      try { unit = JSON.parse(options.body).unit; } catch (e) {}
      window.__answerPosts.push(unit);
    }
    return original.apply(this, arguments);
  };
}
return window.__answerPosts;
"""


class Failure(Exception):
    """A check that did not hold: its message says what was expected and seen."""


# Everything the page shows per tile, read in one go (no stale elements).
TILES_SCRIPT = """
const text = (root, selector) => {
  const node = root.querySelector(selector);
  return node ? node.textContent : null;
};
return Array.from(document.querySelectorAll('#tiles article.tile')).map(tile => {
  const question = tile.querySelector('.question');
  const yes = tile.querySelector('.question button.yes');
  return {
    unit: tile.getAttribute('data-unit'),
    data_verdict: tile.getAttribute('data-verdict'),
    verdict: text(tile, '.verdict'),
    mac: text(tile, '.mac'),
    step: text(tile, '.step'),
    message: text(tile, '.message'),
    elapsed: text(tile, '.elapsed'),
    answer: text(tile, '.answer'),
    question: question ? text(tile, '.question-text') : null,
    question_id: yes ? yes.getAttribute('data-question-id') : null,
    text: tile.textContent,
  };
});
"""

# Elements the hostile text would make if it were taken as markup: any script
# without a source of the page's own, any image at all.
FOREIGN_ELEMENTS_SCRIPT = """
const found = [];
for (const script of document.querySelectorAll('script')) {
  const src = script.getAttribute('src');
  if (!src || !new URL(src, location.href).href.startsWith(location.origin + '/'))
    found.push('script: ' + script.outerHTML.slice(0, 120));
}
for (const image of document.querySelectorAll('img'))
  found.push('img: ' + image.outerHTML.slice(0, 120));
for (const node of document.querySelectorAll('[onerror]'))
  found.push('onerror: ' + node.outerHTML.slice(0, 120));
return found;
"""

# A recorder in the page: every change of the tiles is checked for the hostile
# text shown as text, and for elements it would have made.
WATCH_SCRIPT = """
const marks = arguments[0];
if (window.__hostileWatch) return;
const watch = {units: [], elements: []};
window.__hostileWatch = watch;
const check = () => {
  for (const tile of document.querySelectorAll('#tiles article.tile')) {
    const text = tile.textContent;
    if (marks.every(mark => text.includes(mark))) {
      const unit = tile.getAttribute('data-unit');
      if (!watch.units.includes(unit)) watch.units.push(unit);
    }
    for (const node of tile.querySelectorAll('script, img, [onerror]'))
      if (watch.elements.length < 20) watch.elements.push(node.outerHTML.slice(0, 120));
  }
};
new MutationObserver(check).observe(document.body,
    {subtree: true, childList: true, characterData: true, attributes: true});
check();
"""


# The live view's layout while every question waits: the page does not scroll,
# every tile lies inside the viewport and overlaps no other, and in every tile
# the address, the verdict word, the question's first line and both buttons are
# whole, the one-line texts not cut, the address and verdict in 12 px or more.
LAYOUT_SCRIPT = """
const minFont = arguments[0];
const problems = [];
const viewport = {width: window.innerWidth, height: window.innerHeight};
const root = document.documentElement;
const main = document.querySelector('main');
const sizes = element => ({scrollWidth: element.scrollWidth, scrollHeight: element.scrollHeight,
                           clientWidth: element.clientWidth, clientHeight: element.clientHeight});
const scroll = {document: sizes(root), body: sizes(document.body), main: sizes(main)};
for (const [name, s] of Object.entries(scroll))
  if (s.scrollWidth > s.clientWidth || s.scrollHeight > s.clientHeight)
    problems.push(name + ' scrolls: ' + JSON.stringify(s));
const box = r => ({left: r.left, top: r.top, right: r.right, bottom: r.bottom});
const inside = (inner, outer) => inner.width > 0 && inner.height > 0 &&
    inner.left >= outer.left - 0.5 && inner.top >= outer.top - 0.5 &&
    inner.right <= outer.right + 0.5 && inner.bottom <= outer.bottom + 0.5;
const screen = {left: 0, top: 0, right: viewport.width, bottom: viewport.height};
const tiles = Array.from(document.querySelectorAll('#tiles article.tile'));
const rects = tiles.map(tile => tile.getBoundingClientRect());
const fonts = {unit: [], verdict: []};
tiles.forEach((tile, i) => {
  const unit = tile.getAttribute('data-unit');
  const rect = rects[i];
  if (!inside(rect, screen))
    problems.push(unit + "'s tile is not inside the viewport: " + JSON.stringify(box(rect)));
  for (let j = i + 1; j < tiles.length; j++) {
    const other = rects[j];
    if (rect.left < other.right - 0.5 && other.left < rect.right - 0.5 &&
        rect.top < other.bottom - 0.5 && other.top < rect.bottom - 0.5)
      problems.push(unit + "'s tile overlaps " + tiles[j].getAttribute('data-unit') + "'s: " +
                    JSON.stringify([box(rect), box(other)]));
  }
  const parts = {unit: '.unit', verdict: '.verdict', question_text: '.question .question-text',
                 yes: '.question button.yes', no: '.question button.no'};
  for (const [name, selector] of Object.entries(parts)) {
    const element = tile.querySelector(selector);
    if (!element) {
      problems.push(unit + "'s tile has no " + selector);
      continue;
    }
    const part = element.getBoundingClientRect();
    if (!inside(part, rect))
      problems.push(unit + "'s " + selector + ' is not whole inside its tile: ' +
                    JSON.stringify({part: box(part), tile: box(rect)}));
    const style = getComputedStyle(element);
    if (style.visibility !== 'visible')
      problems.push(unit + "'s " + selector + ' is ' + style.visibility);
    if ((name === 'unit' || name === 'verdict' || name === 'yes' || name === 'no') &&
        element.scrollWidth > element.clientWidth)
      problems.push(unit + "'s " + selector + ' is cut: scrollWidth ' + element.scrollWidth +
                    ' > clientWidth ' + element.clientWidth + ' (' + element.textContent + ')');
    if (name === 'question_text') {
      const size = parseFloat(style.fontSize);
      const line = style.lineHeight === 'normal' ? size * 1.15 : parseFloat(style.lineHeight);
      if (element.clientHeight + 0.5 < line)
        problems.push(unit + "'s question text shows less than a line: " +
                      element.clientHeight + ' px of a ' + line + ' px line');
    }
    if (name === 'unit' || name === 'verdict') {
      const size = parseFloat(style.fontSize);
      fonts[name].push(size);
      if (size < minFont)
        problems.push(unit + "'s " + selector + ' font is ' + size + ' px, under ' + minFont);
    }
  }
});
const alarm = document.getElementById('alarm');
const alarmShown = !alarm.hidden;
if (alarmShown && !inside(alarm.getBoundingClientRect(), screen))
  problems.push('#alarm is not inside the viewport: ' +
                JSON.stringify(box(alarm.getBoundingClientRect())));
const first = rects.length ? rects[0] : null;
return {viewport, scroll, tiles: tiles.length, alarm_shown: alarmShown,
        tile_size: first ? {width: first.width, height: first.height} : null,
        smallest_font: {unit: Math.min(...fonts.unit), verdict: Math.min(...fonts.verdict)},
        problems};
"""

# The standing alarm banner, as the station's header would set it (a long one).
SHOW_ALARM_SCRIPT = """
const alarm = document.getElementById('alarm');
const before = {text: alarm.textContent, hidden: alarm.hidden};
alarm.textContent = arguments[0];
alarm.hidden = false;
window.dispatchEvent(new Event('resize'));
return before;
"""

RESTORE_ALARM_SCRIPT = """
const alarm = document.getElementById('alarm');
alarm.textContent = arguments[0].text;
alarm.hidden = arguments[0].hidden;
window.dispatchEvent(new Event('resize'));
"""

LAYOUT_ALARM_TEXT = ("DATABASE WRITES FAIL (database is locked): units are not answered until "
                     "the station can record again")
MIN_FONT_PX = 12


class Operator:
    def __init__(self, args, plan):
        self.url = args.url
        self.out = args.out
        self.plan = plan
        self.units = plan["units"]
        self.token = plan.get("token")
        self.hostile = plan["hostile_text"]
        self.marks = ["<script>", "<img"]
        self.deadline = time.monotonic() + float(plan.get("timeout_seconds", 180))
        parsed = urllib.parse.urlsplit(self.url)
        self.origin = "%s://%s" % (parsed.scheme, parsed.netloc)
        self.host = parsed.netloc
        self.seen = {"answers": [], "refusals": {}, "screenshots": [], "errors": [],
                     "alerts": [], "hostile": {"tiles_showing": [], "elements": []}}
        self.driver = None

    # --- the browser -----------------------------------------------------------------

    def start_browser(self):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1366,768", "--no-first-run", "--no-default-browser-check",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-default-apps", "--disable-extensions",
                     "--disable-domain-reliability", "--metrics-recording-only",
                     "--safebrowsing-disable-auto-update",
                     # Nothing but loopback: any other name does not resolve, and
                     # any other address goes to a proxy that is not there.
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
                     "--proxy-server=http://127.0.0.1:9",
                     "--user-data-dir=" + os.path.join(self.out, "profile")):
            options.add_argument(flag)
        options.set_capability("unhandledPromptBehavior", "ignore")
        service = Service(executable_path="/usr/bin/chromedriver",
                          log_path=os.path.join(self.out, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(30)
        viewport = self.plan.get("viewport")
        if viewport:
            self.set_viewport(viewport)

    def set_viewport(self, viewport):
        """The page gets exactly this size (a window's size includes the
        browser's own bars), and has laid itself out again for it."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": int(viewport["width"]), "height": int(viewport["height"]),
            "deviceScaleFactor": 1, "mobile": False})
        self.driver.execute_script("window.dispatchEvent(new Event('resize'));")

    def check_no_alert(self, where):
        try:
            alert = self.driver.switch_to.alert
            text = alert.text
            alert.dismiss()
            self.seen["alerts"].append({"where": where, "text": text})
            raise Failure("an alert (%r) was open %s: the unit's text ran as script" %
                          (text, where))
        except NoAlertPresentException:
            pass

    def tiles(self):
        for _ in range(20):
            try:
                return self.driver.execute_script(TILES_SCRIPT)
            except StaleElementReferenceException:
                time.sleep(0.05)
            except UnexpectedAlertPresentException as error:
                self.seen["alerts"].append({"where": "reading the tiles", "text": str(error)})
                raise Failure("an alert opened while the tiles were read: the unit's text ran "
                              "as script") from error
        raise Failure("the tiles kept changing under every read")

    def tile_of(self, unit):
        for tile in self.tiles():
            if tile["unit"] == unit:
                return tile
        return None

    def wait_for(self, what, condition, timeout=None):
        """Polls condition() until it returns something true; Failure names what."""
        end = self.deadline if timeout is None else min(self.deadline, time.monotonic() + timeout)
        last = None
        while True:
            try:
                last = condition()
            except StaleElementReferenceException:
                last = None
            if last:
                return last
            if time.monotonic() > end:
                raise Failure("timed out waiting for %s; the tiles:\n%s" %
                              (what, json.dumps(self.safe_tiles(), indent=1)))
            time.sleep(0.1)

    def safe_tiles(self):
        try:
            return self.tiles()
        except Exception as error:  # pylint: disable=broad-except
            return "(unreadable: %s)" % error

    def screenshot(self, name):
        path = os.path.join(self.out, name)
        if not self.driver.save_screenshot(path):
            raise Failure("the screenshot %s could not be saved" % path)
        self.seen["screenshots"].append(name)

    def open_page(self):
        """Loads the page (retrying while the station starts) and logs in when it asks."""
        def loaded():
            try:
                self.driver.get(self.url)
            except WebDriverException:
                return False
            return self.driver.find_elements(By.ID, "tiles")
        self.wait_for("the page at %s" % self.url, loaded, timeout=60)
        if self.token is not None:
            self.log_in()
        self.wait_for("#connection to say live",
                      lambda: self.driver.find_element(By.ID, "connection").text.strip() == "live")

    def log_in(self):
        form = self.wait_for("the login form (#login) after the page was refused",
                             lambda: [f for f in self.driver.find_elements(By.ID, "login")
                                      if f.is_displayed()])
        del form
        field = self.driver.find_element(By.ID, "token")
        field.clear()
        field.send_keys(self.token)
        self.driver.find_element(By.ID, "login-submit").click()
        self.wait_for("the login form to go away",
                      lambda: not self.driver.find_element(By.ID, "login").is_displayed())

    def watch_hostile_text(self):
        self.driver.execute_script(WATCH_SCRIPT, self.marks)

    def collect_watch(self):
        watch = self.driver.execute_script("return window.__hostileWatch || null;")
        if watch:
            for unit in watch["units"]:
                if unit not in self.seen["hostile"]["tiles_showing"]:
                    self.seen["hostile"]["tiles_showing"].append(unit)
            self.seen["hostile"]["elements"] += watch["elements"]

    # --- the live view -----------------------------------------------------------------

    def wait_for_tiles(self, what):
        def all_there():
            tiles = self.tiles()
            return tiles if [t["unit"] for t in tiles] == self.units else None
        return self.wait_for("the tiles of %s in address order (%s)" % (", ".join(self.units), what),
                             all_there)

    def wait_for_questions(self, units):
        def waiting():
            tiles = {t["unit"]: t for t in self.tiles()}
            return all(tiles.get(u) and tiles[u]["question_id"] for u in units)
        self.wait_for("a question with Yes/No on the tiles of " + ", ".join(units), waiting)

    def answer(self, unit):
        wanted = self.plan["answers"][unit]
        answer, by = wanted["answer"], wanted.get("by", "click")
        tile = self.wait_for("the question on %s's tile" % unit,
                             lambda: (self.tile_of(unit) or {}).get("question_id") and
                             self.tile_of(unit))
        question_id = tile["question_id"]
        if tile["question"] is None or not tile["question"].strip():
            raise Failure("%s's question has no text: %r" % (unit, tile))
        selector = 'article.tile[data-unit="%s"]' % unit
        for _ in range(20):
            try:
                posted = len(self.driver.execute_script(ANSWER_POSTS))
                element = self.driver.find_element(By.CSS_SELECTOR, selector)
                if by == "key":
                    self.driver.execute_script("arguments[0].focus();", element)
                    ActionChains(self.driver).send_keys("y" if answer == "yes" else "n").perform()
                else:
                    element.find_element(By.CSS_SELECTOR, ".question button." + answer).click()
                # The page posts an answer in the click's (or key's) own handler,
                # before the driver's call returns: no post for this unit, and
                # the tiles moved under the pointer (a new unit's tile came in
                # ahead) between the driver finding the button and pressing it.
                if unit in self.driver.execute_script(ANSWER_POSTS)[posted:]:
                    break
                print("operator_browser: the %s on %s's tile reached no handler; again" %
                      (by, unit), file=sys.stderr)
            except StaleElementReferenceException:
                pass
            time.sleep(0.05)
        else:
            raise Failure("%s's tile kept being replaced (or the page never posted its %s); "
                          "its %s could not be given" % (unit, answer, answer))
        done = self.wait_for(
            "%s's question %s to be answered %s (the tile's .answer)" % (unit, question_id, answer),
            lambda: (lambda t: t if t and t["question_id"] != question_id and t["answer"] and
                     t["answer"].strip().lower().startswith(answer) else None)(self.tile_of(unit)))
        self.seen["answers"].append({"unit": unit, "answer": answer, "by": by,
                                     "question_id": int(question_id), "question": tile["question"],
                                     "tile_answer": done["answer"]})

    def check_layout(self, name):
        """Every tile readable with every question waiting; seen["layout"][name]."""
        layout = self.driver.execute_script(LAYOUT_SCRIPT, MIN_FONT_PX)
        self.seen.setdefault("layout", {})[name] = layout
        if layout["tiles"] != len(self.units):
            layout["problems"].append("%d tiles, not %d" % (layout["tiles"], len(self.units)))
        if layout["problems"]:
            raise Failure("the live view (%s, %dx%d) is not readable:\n%s" %
                          (name, layout["viewport"]["width"], layout["viewport"]["height"],
                           "\n".join(layout["problems"][:40])))

    def check_layout_with_alarm(self, suffix=""):
        """The same layout with the standing alarm banner above the tiles."""
        before = self.driver.execute_script(SHOW_ALARM_SCRIPT, LAYOUT_ALARM_TEXT)
        try:
            self.check_layout("with_alarm" + suffix)
            if not self.seen["layout"]["with_alarm" + suffix]["alarm_shown"]:
                raise Failure("#alarm is not shown after it was set")
            self.screenshot("tiles-alarm%s.png" % suffix.replace(" ", "-"))
        finally:
            self.driver.execute_script(RESTORE_ALARM_SCRIPT, before)

    def verdicts(self, units):
        tiles = {t["unit"]: t for t in self.tiles()}
        return {u: tiles[u]["data_verdict"] for u in units if u in tiles}

    def wait_for_verdicts(self, units):
        def ended():
            tiles = {t["unit"]: t for t in self.tiles()}
            if all(u in tiles and tiles[u]["data_verdict"] in FINAL_VERDICTS for u in units):
                return tiles
            return None
        tiles = self.wait_for("the verdicts of " + ", ".join(units), ended)
        for unit in units:
            word = (tiles[unit]["verdict"] or "").strip()
            if word != tiles[unit]["data_verdict"]:
                raise Failure("%s's .verdict says %r, its data-verdict %r" %
                              (unit, word, tiles[unit]["data_verdict"]))
        return {u: tiles[u]["data_verdict"] for u in units}

    def second_window(self):
        """Another window shows the same tiles and verdicts as the first."""
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window("window")
        try:
            self.driver.get(self.url)
            self.wait_for_tiles("in a second window")

            def same():
                theirs = {t["unit"]: (t["data_verdict"], t["answer"]) for t in self.tiles()}
                self.driver.switch_to.window(first)
                ours = {t["unit"]: (t["data_verdict"], t["answer"]) for t in self.tiles()}
                self.driver.switch_to.window(second)
                return theirs if theirs == ours else None
            second = self.driver.current_window_handle
            shown = self.wait_for("the second window to show the first's tiles, verdicts and "
                                  "answers", same, timeout=30)
            self.seen["second_window"] = {u: v[0] for u, v in shown.items()}
            self.screenshot("second-window.png")
        finally:
            self.driver.close()
            self.driver.switch_to.window(first)

    def reload(self, answered):
        """A reload loses nothing: every tile, its answer, and the questions still waiting."""
        before = {t["unit"]: t for t in self.tiles()}
        self.collect_watch()
        self.driver.refresh()
        self.wait_for_tiles("after a reload")
        self.wait_for("#connection to say live after the reload",
                      lambda: self.driver.find_element(By.ID, "connection").text.strip() == "live")
        self.watch_hostile_text()

        def kept():
            after = {t["unit"]: t for t in self.tiles()}
            for unit in answered:
                if not (after[unit]["answer"] or "").strip():
                    return None
            for unit, tile in before.items():
                if unit not in answered and tile["question_id"] and \
                        after[unit]["question_id"] != tile["question_id"] and \
                        after[unit]["data_verdict"] not in FINAL_VERDICTS:
                    return None
            return after
        after = self.wait_for("the answers of %s and the waiting questions after a reload" %
                              ", ".join(answered), kept, timeout=30)
        self.seen["after_reload"] = {u: {"verdict": t["data_verdict"], "answer": t["answer"],
                                         "question_id": t["question_id"]}
                                     for u, t in after.items()}

    # --- records and pool --------------------------------------------------------------

    def show_tab(self, tab, view):
        self.driver.find_element(By.ID, tab).click()
        self.wait_for("#%s to be shown" % view,
                      lambda: self.driver.find_element(By.ID, view).is_displayed())

    def records(self, ended):
        self.show_tab("tab-records", "records-view")
        self.driver.find_element(By.ID, "filter-apply").click()
        rows_script = """
          return Array.from(document.querySelectorAll('table#runs-table tbody tr[data-run-id]'))
            .map(row => {
              const cell = name => { const c = row.querySelector(name);
                                     return c ? c.textContent.trim() : null; };
              return {id: row.getAttribute('data-run-id'), run_id: cell('.run-id'),
                      unit: cell('.run-unit'), mac: cell('.run-mac'),
                      station: cell('.run-station'), started: cell('.run-started'),
                      verdict: cell('.run-verdict')};
            });"""

        def listed():
            rows = self.driver.execute_script(rows_script)
            ok = all(any(r["unit"] == u and r["verdict"] in FINAL_VERDICTS for r in rows)
                     for u in ended)
            return rows if ok else None
        rows = self.wait_for("a row with a verdict in the records for each of %s" %
                             ", ".join(ended), listed, timeout=30)
        self.seen["records"] = rows
        self.screenshot("records.png")

        # The details of a run whose unit sent the hostile text.
        row = next(r for r in rows if r["unit"] == ended[0])
        self.driver.find_element(
            By.CSS_SELECTOR, 'table#runs-table tbody tr[data-run-id="%s"]' % row["id"]).click()
        details = self.wait_for(
            "#run-details of run %s with .run-message and .run-question rows" % row["id"],
            lambda: self.driver.execute_script("""
              const d = document.getElementById('run-details');
              const m = Array.from(d.querySelectorAll('.run-message')).map(e => e.textContent);
              const q = Array.from(d.querySelectorAll('.run-question')).map(e => e.textContent);
              return m.length && q.length ? {messages: m, questions: q} : null;"""), timeout=30)
        literal = any(self.hostile in text for text in details["messages"])
        self.seen["details"] = {"run_id": row["id"], "unit": row["unit"],
                                "messages": len(details["messages"]),
                                "questions": details["questions"], "hostile_literal": literal}
        if not literal:
            raise Failure("no .run-message of run %s shows %r as text: %s" %
                          (row["id"], self.hostile, json.dumps(details["messages"], indent=1)))
        self.screenshot("run-details.png")
        self.foreign_elements("with the run's details shown")

        # The downloads name the filters and give the report.
        for link, path in (("download-json", "/api/report.json"), ("download-csv",
                                                                   "/api/report.csv")):
            href = self.driver.find_element(By.ID, link).get_attribute("href")
            if urllib.parse.urlsplit(href).path != path:
                raise Failure("a#%s points at %s, not %s" % (link, href, path))
            self.seen.setdefault("downloads", {})[link] = href
        status, body, headers = self.request("GET", self.seen["downloads"]["download-json"])
        if status != 200:
            raise Failure("GET %s answered %d: %s" % (self.seen["downloads"]["download-json"],
                                                       status, body[:300]))
        self.seen["downloads"]["report_runs"] = len(json.loads(body))
        self.seen["downloads"]["disposition"] = headers.get("Content-Disposition")

    def pool(self):
        self.show_tab("tab-pool", "pool-view")

        def shown():
            values = {name: self.driver.find_element(By.ID, "pool-" + name).text.strip()
                      for name in ("ranges", "free", "offered", "programmed", "failed")}
            return values if values["ranges"] and values["free"] else None
        self.seen["pool"] = self.wait_for("the pool's figures (#pool-ranges, #pool-free...)", shown,
                                          timeout=30)
        self.screenshot("pool.png")
        self.show_tab("tab-live", "live-view")

    # --- the server's refusals ---------------------------------------------------------

    def request(self, method, url, body=None, headers=None, cookie=True):
        headers = dict(headers or {})
        if cookie and self.token is not None:
            headers["Cookie"] = "diaghost_token=" + self.token
        data = None if body is None else json.dumps(body).encode()
        if data is not None:
            headers.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(url, data=data, method=method, headers=headers)
        # The page's own address only, and never through a proxy.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=15) as response:
                return response.status, response.read().decode("utf-8", "replace"), \
                    dict(response.headers)
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode("utf-8", "replace"), dict(error.headers)

    def refusals(self, answered):
        api = urllib.parse.urljoin(self.url, "/api/answer")
        first = answered[0]
        again = {"unit": first["unit"], "question_id": first["question_id"], "answer": "yes"}
        cases = [("foreign_origin", {"Origin": "http://elsewhere.example:8080"}, True, 403)]
        if self.token is not None:
            cases.append(("no_token", {"Origin": self.origin}, False, 401))
            cases.append(("wrong_token", {"Origin": self.origin,
                                          "Cookie": "diaghost_token=not-the-token-at-all"},
                          False, 401))
        else:
            cases.append(("foreign_host", {"Origin": "http://elsewhere.example:8080",
                                           "Host": "elsewhere.example:8080"}, True, 403))
        cases.append(("no_origin", {}, True, 403))
        cases.append(("answered_again", {"Origin": self.origin}, True, 409))
        for name, headers, cookie, expected in cases:
            status, body, _ = self.request("POST", api, again, headers, cookie)
            self.seen["refusals"][name] = {"status": status, "expected": expected, "body": body}
            if status != expected:
                raise Failure("POST /api/answer (%s) answered %d, expected %d: %s" %
                              (name, status, expected, body[:300]))

    def foreign_elements(self, where):
        found = self.driver.execute_script(FOREIGN_ELEMENTS_SCRIPT)
        if found:
            self.seen["hostile"]["elements"] += found
            raise Failure("the unit's text made elements %s: %s" % (where, found))
        self.check_no_alert(where)

    # --- the whole visit ---------------------------------------------------------------

    def step(self, name, default):
        return bool(self.plan.get("steps", {}).get(name, default))

    def run(self):
        self.start_browser()
        self.open_page()
        self.wait_for_tiles("on the first visit")
        self.seen["station_name"] = self.driver.find_element(By.ID, "station-name").text
        self.watch_hostile_text()
        self.wait_for_questions(self.units)
        self.screenshot("tiles.png")
        self.seen["questions_seen"] = {t["unit"]: t["question"] for t in self.tiles()}
        # The layout at the page's size, then at every further size asked
        # for (named WIDTHxHEIGHT), each plain and with the alarm banner.
        sizes = [None] + list(self.plan.get("more_viewports", []))
        for size in sizes:
            suffix = "" if size is None else " %dx%d" % (size["width"], size["height"])
            if size is not None:
                self.set_viewport(size)
            if self.step("layout", False):
                self.check_layout("plain" + suffix)
            if self.step("layout_alarm", False):
                self.check_layout_with_alarm(suffix)
        if len(sizes) > 1 and self.plan.get("viewport"):
            self.set_viewport(self.plan["viewport"])

        last = self.plan["last_unit"]
        order = [u for u in self.units if u != last]
        half = max(1, len(order) // 2)
        for unit in order[:half]:
            self.answer(unit)
        if self.step("second_window", True):
            self.second_window()
        if self.step("reload", True):
            self.reload(order[:half])
        for unit in order[half:]:
            self.answer(unit)
        self.seen["verdicts_before_last"] = self.wait_for_verdicts(order)
        self.collect_watch()
        if self.seen["hostile"]["elements"]:
            raise Failure("the unit's text made elements on the tiles: %s" %
                          self.seen["hostile"]["elements"][:20])
        if not self.seen["hostile"]["tiles_showing"]:
            raise Failure("no tile ever showed %r as text" % self.hostile)
        self.foreign_elements("on the live view")
        self.records(order)
        self.pool()
        self.refusals(self.seen["answers"])
        self.screenshot("before-last.png")

        # The last unit's answer ends the bench: its tile keeps the verdict the
        # station last sent even once the station has gone.
        self.answer(last)
        self.seen["verdicts"] = self.wait_for_verdicts(self.units)
        self.collect_watch()
        self.foreign_elements("at the end")
        self.screenshot("final.png")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--plan", required=True)
    args = parser.parse_args()
    try:
        with open(args.plan, encoding="utf-8") as plan_file:
            plan = json.load(plan_file)
    except (OSError, ValueError) as error:
        print("operator_browser: --plan %s: %s" % (args.plan, error), file=sys.stderr)
        return 2
    os.makedirs(args.out, exist_ok=True)
    operator = Operator(args, plan)
    status = 0
    try:
        operator.run()
    except Failure as failure:
        operator.seen["errors"].append(str(failure))
        status = 1
    except Exception as error:  # pylint: disable=broad-except
        operator.seen["errors"].append("%s: %s\n%s" % (type(error).__name__, error,
                                                       traceback.format_exc()))
        status = 1
    if status != 0 and operator.driver is not None:
        try:
            operator.screenshot("failure.png")
        except Exception:  # pylint: disable=broad-except
            pass
    if operator.driver is not None:
        try:
            operator.driver.quit()
        except Exception:  # pylint: disable=broad-except
            pass
    with open(os.path.join(args.out, "seen.json"), "w", encoding="utf-8") as seen_file:
        json.dump(operator.seen, seen_file, indent=1)
    for error in operator.seen["errors"]:
        print("operator_browser: " + error, file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
