// The operator's page: the live tiles from /events, answers to /api/answer,
// the views by the address's #hash, and the login form after a 401.
// Everything a unit says is set as text (textContent), never as markup.
"use strict";

(function () {
  const VIEWS = ["live", "records", "pool"];
  const VERDICT_WORDS = { running: "RUNNING", PASS: "PASS", FAIL: "FAIL", INCOMPLETE: "INCOMPLETE" };
  const RETRY_MS = 3000;
  const REFUSAL_SHOWN_MS = 10000;

  const state = {
    tiles: new Map(), // unit address -> {element, parts, data, questionId}
    clockOffsetMs: 0, // the station's clock minus this browser's
    source: null,
    retryTimer: null,
    loginShown: false,
  };

  function byId(id) {
    return document.getElementById(id);
  }

  function make(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  function stationNow() {
    return Date.now() + state.clockOffsetMs;
  }

  // --- views and login ---

  function currentView() {
    const name = location.hash.replace(/^#/, "");
    return VIEWS.includes(name) ? name : "live";
  }

  function showView() {
    const name = currentView();
    for (const view of VIEWS) {
      byId(view + "-view").hidden = state.loginShown || view !== name;
      const tab = byId("tab-" + view);
      if (view === name) tab.setAttribute("aria-current", "page");
      else tab.removeAttribute("aria-current");
    }
    byId("login").hidden = !state.loginShown;
    if (name === "live") fitTiles();
    window.dispatchEvent(new CustomEvent("diaghost:view", { detail: { view: name } }));
  }

  function showLogin() {
    if (state.source) {
      state.source.close();
      state.source = null;
    }
    clearTimeout(state.retryTimer);
    setConnection(false);
    state.loginShown = true;
    showView();
    byId("token").focus();
  }

  async function logIn(event) {
    event.preventDefault();
    const error = byId("login-error");
    error.textContent = "";
    let response;
    try {
      response = await fetch("/login", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ token: byId("token").value }),
        credentials: "same-origin",
      });
    } catch (failure) {
      error.textContent = "The station cannot be reached: " + failure.message;
      return;
    }
    if (response.status !== 204) {
      error.textContent = response.status === 403 ? "Wrong token." : await errorText(response);
      return;
    }
    byId("token").value = "";
    state.loginShown = false;
    showView();
    connect();
    window.dispatchEvent(new CustomEvent("diaghost:login"));
  }

  async function errorText(response) {
    try {
      const body = await response.json();
      return body.error || body.message || "HTTP " + response.status;
    } catch (ignored) {
      return "HTTP " + response.status;
    }
  }

  // fetch for the page's scripts: a 401 shows the login form (and rejects).
  async function apiFetch(url, options) {
    const response = await fetch(url, Object.assign({ credentials: "same-origin" }, options));
    if (response.status === 401) {
      showLogin();
      throw new Error("log in first");
    }
    return response;
  }

  // --- the event stream ---

  function setConnection(live) {
    const connection = byId("connection");
    connection.textContent = live ? "live" : "reconnecting…";
    connection.className = live ? "live" : "reconnecting";
  }

  function connect() {
    clearTimeout(state.retryTimer);
    if (state.source) state.source.close();
    const source = new EventSource("/events");
    state.source = source;
    source.addEventListener("open", () => setConnection(true));
    source.addEventListener("board", (event) => {
      setConnection(true);
      applyBoard(JSON.parse(event.data));
    });
    source.addEventListener("error", () => {
      if (state.source !== source) return;
      setConnection(false);
      // A refused stream is not tried again by the browser: find out why.
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        state.source = null;
        whyRefused();
      }
    });
  }

  async function whyRefused() {
    const abort = new AbortController();
    try {
      const response = await fetch("/events", { signal: abort.signal, credentials: "same-origin" });
      abort.abort();
      if (response.status === 401) {
        showLogin();
        return;
      }
    } catch (ignored) {
      // Not reachable: try again later.
    }
    state.retryTimer = setTimeout(connect, RETRY_MS);
  }

  function applyBoard(board) {
    state.clockOffsetMs = board.now_ms - Date.now();
    if (board.header) applyHeader(board.header);
    if (board.reset) {
      state.tiles.clear();
      byId("tiles").replaceChildren();
    }
    for (const tile of board.tiles) updateTile(tile);
    byId("no-units").hidden = state.tiles.size > 0;
    fitTiles();
    tickElapsed();
  }

  // The tiles' size: as big as the screen allows for the units shown. Below
  // the smallest scale (far more units than a screen holds) the tiles keep
  // a readable size and the view scrolls.
  const TILE_WIDTH = 170;
  const TILE_HEIGHT = 140;
  const TILE_GAP = 6;
  const SMALLEST_SCALE = 0.75;
  function fitTiles() {
    const container = byId("tiles");
    const count = container.children.length;
    const width = container.clientWidth;
    const height = window.innerHeight - container.getBoundingClientRect().top - 2 * TILE_GAP;
    let best = null;
    for (let columns = 1; columns <= Math.max(count, 1); columns++) {
      const rows = Math.ceil(count / columns);
      const tileWidth = (width - (columns - 1) * TILE_GAP) / columns;
      const rowHeight = (height - (rows - 1) * TILE_GAP) / rows;
      const scale = Math.min(tileWidth / TILE_WIDTH, rowHeight / TILE_HEIGHT, 3);
      if (best === null || scale > best.scale) best = { columns, rowHeight, scale };
    }
    const fitted = count > 0 && best !== null && best.scale >= SMALLEST_SCALE;
    container.classList.toggle("fitted", fitted);
    container.style.setProperty("--scale", fitted ? best.scale.toFixed(2) : "1");
    if (fitted) {
      container.style.setProperty("--columns", String(best.columns));
      container.style.setProperty("--row-height",
        Math.floor(Math.min(best.rowHeight, TILE_HEIGHT * best.scale * 1.4)) + "px");
    }
  }

  function applyHeader(header) {
    byId("station-name").textContent = header.station;
    document.title = "diaghost " + header.station;
    const alarm = byId("alarm");
    alarm.textContent = header.alarm || "";
    alarm.hidden = !header.alarm;
  }

  // --- tiles ---

  function addressKey(address) {
    return address.split(".").reduce((key, part) => key * 256 + Number(part), 0);
  }

  function makeTile(unit) {
    const element = make("article", "tile");
    element.dataset.unit = unit;
    element.tabIndex = 0;
    const ids = make("div", "ids");
    const parts = {
      unit: make("span", "unit", unit),
      elapsed: make("span", "elapsed"),
      mac: make("div", "mac"),
      verdict: make("div", "verdict"),
      step: make("div", "step"),
      message: make("div", "message"),
      answer: make("div", "answer"),
      refusal: make("div", "refusal"),
      question: null,
    };
    parts.refusal.hidden = true;
    parts.refusal.setAttribute("role", "alert");
    ids.append(parts.mac, parts.elapsed);
    element.append(parts.unit, ids, parts.verdict, parts.step, parts.message, parts.answer,
      parts.refusal);
    const view = { element, parts, data: null, questionId: null, refusalTimer: null };
    const key = addressKey(unit);
    const container = byId("tiles");
    let before = null;
    for (const other of container.children) {
      if (addressKey(other.dataset.unit) > key) {
        before = other;
        break;
      }
    }
    container.insertBefore(element, before);
    state.tiles.set(unit, view);
    return view;
  }

  function answerText(answer) {
    const who = answer.by === "operator" ? "operator (terminal)" : answer.by;
    return String(answer.answer) + " — by " + who;
  }

  function updateTile(data) {
    const view = state.tiles.get(data.unit) || makeTile(data.unit);
    const parts = view.parts;
    view.data = data;
    const verdict = data.verdict || "";
    view.element.dataset.verdict = verdict === "" ? "idle" : verdict;
    parts.verdict.textContent = verdict === "" ? "WAITING" : VERDICT_WORDS[verdict] || verdict.toUpperCase();
    parts.verdict.title = data.verdict_reason || "";
    parts.mac.textContent = data.mac || "";
    parts.step.textContent = data.step || "";
    parts.step.title = data.step || "";
    parts.message.textContent = data.last_message || "";
    parts.message.title = data.last_message || "";
    parts.message.dataset.status = String(data.last_status);
    parts.answer.textContent = data.last_answer ? answerText(data.last_answer) : "";
    parts.answer.title = data.last_answer ? data.last_answer.question : "";
    let label = data.unit + ", " + parts.verdict.textContent;
    if (data.verdict_reason) label += ": " + data.verdict_reason;
    view.element.setAttribute("aria-label", label);
    updateQuestion(view, data.questions || []);
  }

  function updateQuestion(view, questions) {
    const waiting = questions.length > 0 ? questions[0] : null;
    const id = waiting ? waiting.id : null;
    view.element.classList.toggle("asking", waiting !== null);
    if (id === view.questionId) {
      if (view.parts.question) view.parts.more.textContent = moreText(questions);
      return;
    }
    const hadFocus = view.element.contains(document.activeElement) &&
      document.activeElement !== view.element;
    if (view.parts.question) view.parts.question.remove();
    view.parts.question = null;
    view.questionId = id;
    if (waiting) {
      const question = make("div", "question");
      const text = make("div", "question-text", waiting.text);
      text.title = waiting.text;
      const more = make("div", "question-more", moreText(questions));
      const buttons = make("div", "buttons");
      const yes = make("button", "yes", "Yes");
      const no = make("button", "no", "No");
      for (const button of [yes, no]) {
        button.type = "button";
        button.dataset.questionId = String(waiting.id);
        button.addEventListener("click", () => answer(view, waiting.id, button === yes));
      }
      buttons.append(yes, no);
      question.append(text, more, buttons);
      view.element.append(question);
      view.parts.question = question;
      view.parts.more = more;
    }
    if (hadFocus) view.element.focus();
  }

  function moreText(questions) {
    return questions.length > 1 ? "+" + (questions.length - 1) + " more waiting" : "";
  }

  function showRefusal(view, message) {
    const refusal = view.parts.refusal;
    refusal.textContent = message;
    refusal.title = message;
    refusal.hidden = false;
    clearTimeout(view.refusalTimer);
    view.refusalTimer = setTimeout(() => {
      refusal.hidden = true;
      refusal.textContent = "";
    }, REFUSAL_SHOWN_MS);
  }

  async function answer(view, questionId, yes) {
    const buttons = view.parts.question ? view.parts.question.querySelectorAll("button") : [];
    for (const button of buttons) button.disabled = true;
    let response;
    try {
      response = await fetch("/api/answer", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ unit: view.data.unit, question_id: questionId, answer: yes ? "yes" : "no" }),
        credentials: "same-origin",
      });
    } catch (failure) {
      showRefusal(view, "The station cannot be reached: " + failure.message);
      for (const button of buttons) button.disabled = false;
      return;
    }
    if (response.status === 401) {
      showLogin();
      return;
    }
    if (response.status !== 200) {
      showRefusal(view, await errorText(response));
      for (const button of buttons) button.disabled = false;
    }
    // Taken: the tile changes when the station's board does.
  }

  function answerByKey(event) {
    if (event.ctrlKey || event.altKey || event.metaKey || event.repeat) return;
    const key = event.key.toLowerCase();
    if (key !== "y" && key !== "n") return;
    const focused = document.activeElement;
    if (!focused || focused.matches("input, textarea, select")) return;
    const tile = focused.closest(".tile");
    if (!tile) return;
    const view = state.tiles.get(tile.dataset.unit);
    if (!view || view.questionId === null) return;
    const button = view.parts.question.querySelector(key === "y" ? "button.yes" : "button.no");
    if (button.disabled) return;
    event.preventDefault();
    answer(view, view.questionId, key === "y");
  }

  function elapsedText(ms) {
    const seconds = Math.max(0, Math.floor(ms / 1000));
    return Math.floor(seconds / 60) + ":" + String(seconds % 60).padStart(2, "0");
  }

  function tickElapsed() {
    const now = stationNow();
    for (const view of state.tiles.values()) {
      const data = view.data;
      if (!data || !data.run_started_ms) {
        view.parts.elapsed.textContent = "";
        continue;
      }
      const end = data.run_ended_ms || now;
      view.parts.elapsed.textContent = elapsedText(end - data.run_started_ms);
    }
  }

  // What the other scripts of the page (records.js) use.
  window.diaghost = { apiFetch, showLogin, errorText };

  document.addEventListener("DOMContentLoaded", () => {
    byId("login-form").addEventListener("submit", logIn);
    document.addEventListener("keydown", answerByKey);
    window.addEventListener("hashchange", showView);
    window.addEventListener("resize", fitTiles);
    setInterval(tickElapsed, 1000);
    setConnection(false);
    showView();
    connect();
  });
})();
