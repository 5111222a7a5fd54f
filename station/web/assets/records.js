// The records and pool views of the station's page: a filter form over the
// test records, the runs newest first, one run's messages and questions, the
// report downloads with the same filters, and the MAC pool's counts.
// Every text from the database is set with textContent, never as markup.
(function () {
  'use strict';

  const POOL_REFRESH_MS = 10000;
  const LIST_LIMIT = 200;
  const FILTERS = [
    // [input id, API parameter]
    ['filter-verdict', 'verdict'],
    ['filter-unit', 'unit'],
    ['filter-mac', 'mac'],
    ['filter-station', 'station'],
    ['filter-since', 'since'],
    ['filter-until', 'until'],
  ];
  const STATUS_WORDS = { 0: 'info', 1: 'title', 2: 'end', 4: 'failure' };
  const ANSWER_WORDS = { 6: 'yes', 7: 'no' };

  let listRequest = 0; // only the newest list request fills the table
  let detailsRequest = 0;
  let poolTimer = null;

  // --- Small DOM helpers -------------------------------------------------

  function element(tag, attributes, text) {
    const made = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      made.setAttribute(name, value);
    }
    if (text !== undefined && text !== null) {
      made.textContent = String(text);
    }
    return made;
  }

  function clear(node) {
    while (node.firstChild) {
      node.removeChild(node.firstChild);
    }
  }

  function orDash(value) {
    return value === null || value === undefined || value === '' ? '-' : String(value);
  }

  // The element with id; when the page has none, the one make() returns,
  // put into parent unless make() placed it already.
  function ensure(id, parent, make) {
    let found = document.getElementById(id);
    if (!found) {
      found = make();
      found.id = id;
      if (!found.parentNode) {
        parent.appendChild(found);
      }
    }
    return found;
  }

  // --- Requests -----------------------------------------------------------

  class ApiError extends Error {}

  // GETs an API path and returns its JSON; a 401 tells the page to show its
  // login form; any other refusal throws with the server's message.
  async function getJson(path) {
    let response;
    try {
      response = await fetch(path, { credentials: 'same-origin', cache: 'no-store' });
    } catch (error) {
      throw new ApiError('the station cannot be reached (' + error.message + ')');
    }
    if (response.status === 401) {
      window.dispatchEvent(new CustomEvent('diaghost-unauthorised'));
      throw new ApiError('sign in to see the records');
    }
    let body = null;
    try {
      body = await response.json();
    } catch (error) {
      body = null;
    }
    if (!response.ok) {
      const why = body && typeof body.error === 'string' ? body.error : response.statusText;
      throw new ApiError(response.status + ': ' + why);
    }
    return body;
  }

  // --- The records view ---------------------------------------------------

  function recordsView() {
    return document.getElementById('records-view');
  }

  function labelled(text, control) {
    const label = element('label', {}, text + ' ');
    label.appendChild(control);
    return label;
  }

  // Makes the filter form, the table and the details box when the page has
  // not got them, then wires them.
  function buildRecordsView() {
    const view = recordsView();
    if (!view || view.dataset.recordsReady === 'yes') {
      return;
    }
    view.dataset.recordsReady = 'yes';

    const form = ensure('records-filters', view, () => element('form', { class: 'records-filters' }));
    ensure('filter-verdict', form, () => {
      const select = element('select', { name: 'verdict' });
      for (const [value, text] of [['', 'any'], ['PASS', 'PASS'], ['FAIL', 'FAIL'],
        ['INCOMPLETE', 'INCOMPLETE']]) {
        select.appendChild(element('option', { value: value }, text));
      }
      form.appendChild(labelled('Verdict', select));
      return select;
    });
    const textInputs = [
      ['filter-unit', 'Unit', 'text', '198.18.0.2'],
      ['filter-mac', 'MAC address', 'text', '02:00:00:00:00:01'],
      ['filter-station', 'Station', 'text', ''],
      ['filter-since', 'Since', 'date', ''],
      ['filter-until', 'Until', 'date', ''],
    ];
    for (const [id, text, type, placeholder] of textInputs) {
      ensure(id, form, () => {
        const input = element('input', { type: type, autocomplete: 'off' });
        if (placeholder) {
          input.setAttribute('placeholder', placeholder);
        }
        form.appendChild(labelled(text, input));
        return input;
      });
    }
    ensure('filter-apply', form, () => element('button', { type: 'submit' }, 'Apply'));
    const downloads = element('span', { class: 'records-downloads' });
    ensure('download-json', downloads, () =>
      element('a', { href: '/api/report.json', download: 'diaghost-report.json' }, 'Download JSON'));
    ensure('download-csv', downloads, () =>
      element('a', { href: '/api/report.csv', download: 'diaghost-report.csv' }, 'Download CSV'));
    if (downloads.firstChild) {
      form.appendChild(downloads);
    }

    ensure('records-status', view, () => element('p', { class: 'records-status', role: 'status' }));
    const table = ensure('runs-table', view, () => {
      const made = element('table', { class: 'runs-table' });
      made.appendChild(element('caption', {}, 'Runs, newest first'));
      const head = element('thead');
      const row = element('tr');
      for (const text of ['Run', 'Unit', 'MAC address', 'Station', 'Started', 'Verdict']) {
        row.appendChild(element('th', { scope: 'col' }, text));
      }
      head.appendChild(row);
      made.appendChild(head);
      return made;
    });
    if (!table.tBodies.length) {
      table.appendChild(element('tbody'));
    }
    ensure('run-details', view, () => element('section', { class: 'run-details', 'aria-live': 'polite' }));

    const apply = document.getElementById('filter-apply');
    const formElement = apply.closest('form');
    if (formElement) {
      formElement.addEventListener('submit', (event) => {
        event.preventDefault();
        loadRuns();
      });
    } else {
      apply.addEventListener('click', loadRuns);
    }
    for (const [id] of FILTERS) {
      const input = document.getElementById(id);
      input.addEventListener('input', updateDownloadLinks);
      input.addEventListener('change', updateDownloadLinks);
    }
    table.tBodies[0].addEventListener('click', (event) => {
      const row = event.target.closest('tr[data-run-id]');
      if (row) {
        showRun(row);
      }
    });
    table.tBodies[0].addEventListener('keydown', (event) => {
      const row = event.target.closest('tr[data-run-id]');
      if (row && (event.key === 'Enter' || event.key === ' ')) {
        event.preventDefault();
        showRun(row);
      }
    });
    updateDownloadLinks();
  }

  // The filters as query parameters (empty ones left out).
  function filterParameters() {
    const parameters = new URLSearchParams();
    for (const [id, name] of FILTERS) {
      const input = document.getElementById(id);
      const value = input ? input.value.trim() : '';
      if (value !== '') {
        parameters.set(name, value);
      }
    }
    return parameters;
  }

  function withQuery(path, parameters) {
    const query = parameters.toString();
    return query ? path + '?' + query : path;
  }

  function updateDownloadLinks() {
    const parameters = filterParameters();
    const json = document.getElementById('download-json');
    const csv = document.getElementById('download-csv');
    if (json) {
      json.href = withQuery('/api/report.json', parameters);
    }
    if (csv) {
      csv.href = withQuery('/api/report.csv', parameters);
    }
  }

  function setRecordsStatus(text, isError) {
    const status = document.getElementById('records-status');
    if (!status) {
      return;
    }
    status.textContent = text;
    status.classList.toggle('error', Boolean(isError));
  }

  function runRow(run) {
    const verdict = run.verdict || 'RUNNING';
    const row = element('tr', { 'data-run-id': String(run.id), 'data-verdict': verdict, tabindex: '0' });
    row.appendChild(element('td', { class: 'run-id' }, run.id));
    row.appendChild(element('td', { class: 'run-unit' }, run.unit));
    row.appendChild(element('td', { class: 'run-mac' }, orDash(run.mac_address)));
    row.appendChild(element('td', { class: 'run-station' }, orDash(run.station)));
    row.appendChild(element('td', { class: 'run-started' }, run.started_at));
    const cell = element('td', { class: 'run-verdict' }, verdict);
    if (run.verdict_reason) {
      cell.title = run.verdict_reason;
    }
    row.appendChild(cell);
    return row;
  }

  async function loadRuns() {
    buildRecordsView();
    const table = document.getElementById('runs-table');
    if (!table) {
      return;
    }
    updateDownloadLinks();
    const parameters = filterParameters();
    parameters.set('limit', String(LIST_LIMIT));
    const request = ++listRequest;
    setRecordsStatus('Loading\u2026', false);
    let runs;
    try {
      runs = await getJson(withQuery('/api/runs', parameters));
    } catch (error) {
      if (request === listRequest) {
        setRecordsStatus(error.message, true);
      }
      return;
    }
    if (request !== listRequest) {
      return;
    }
    const body = table.tBodies[0];
    clear(body);
    for (const run of runs) {
      body.appendChild(runRow(run));
    }
    if (runs.length === 0) {
      setRecordsStatus('No runs match these filters.', false);
    } else if (runs.length >= LIST_LIMIT) {
      setRecordsStatus('The newest ' + runs.length + ' runs; narrow the filters or download the ' +
        'report for all of them.', false);
    } else {
      setRecordsStatus(runs.length === 1 ? '1 run.' : runs.length + ' runs.', false);
    }
  }

  // --- One run in full ----------------------------------------------------

  function statusWord(status) {
    return STATUS_WORDS[status] || 'status ' + status;
  }

  function answerWord(answer) {
    return ANSWER_WORDS[answer] || String(answer);
  }

  function detailsTable(caption, headings, rowClass, rows) {
    const table = element('table', { class: rowClass + 's' });
    table.appendChild(element('caption', {}, caption));
    const head = element('thead');
    const headRow = element('tr');
    for (const text of headings) {
      headRow.appendChild(element('th', { scope: 'col' }, text));
    }
    head.appendChild(headRow);
    table.appendChild(head);
    const body = element('tbody');
    for (const cells of rows) {
      const row = element('tr', { class: rowClass });
      for (const text of cells) {
        row.appendChild(element('td', {}, text));
      }
      body.appendChild(row);
    }
    table.appendChild(body);
    return table;
  }

  function fillDetails(details, run) {
    clear(details);
    details.appendChild(element('h3', {}, 'Run ' + run.id + ' of unit ' + run.unit + ': ' +
      (run.verdict || 'RUNNING')));
    const facts = element('dl', { class: 'run-facts' });
    const shown = [
      ['Station', run.station],
      ['Banner', run.banner],
      ['MAC address', run.mac_address],
      ['Started', run.started_at],
      ['Ended', run.ended_at],
      ['Ended by', run.end_reason],
      ['Judged', run.kind],
      ['Why', run.verdict_reason],
    ];
    for (const [term, value] of shown) {
      facts.appendChild(element('dt', {}, term));
      facts.appendChild(element('dd', {}, orDash(value)));
    }
    details.appendChild(facts);
    if (run.discrepancies && run.discrepancies.length) {
      details.appendChild(detailsTable('Discrepancies', ['At', 'What'], 'run-discrepancy',
        run.discrepancies.map((d) => [d.at, d.text])));
    }
    details.appendChild(detailsTable('Messages', ['At', 'Status', 'Text'], 'run-message',
      (run.messages || []).map((m) => [m.at, statusWord(m.status), m.text])));
    // A question never answered (its run ended first) says so, and why.
    details.appendChild(detailsTable('Questions', ['Asked', 'Question', 'Answer', 'By', 'Waited'],
      'run-question', (run.questions || []).map((q) => q.answer === null
        ? [q.asked_at, q.text, 'not answered: ' + q.not_answered, '-', '-']
        : [q.asked_at, q.text, answerWord(q.answer), q.answered_by, q.wait_ms + ' ms'])));
  }

  async function showRun(row) {
    const details = document.getElementById('run-details');
    if (!details) {
      return;
    }
    const id = row.dataset.runId;
    for (const other of row.parentNode.querySelectorAll('tr[aria-selected]')) {
      other.removeAttribute('aria-selected');
    }
    row.setAttribute('aria-selected', 'true');
    const request = ++detailsRequest;
    clear(details);
    details.appendChild(element('p', {}, 'Loading run ' + id + '\u2026'));
    try {
      const run = await getJson('/api/runs/' + encodeURIComponent(id));
      if (request === detailsRequest) {
        fillDetails(details, run);
      }
    } catch (error) {
      if (request === detailsRequest) {
        clear(details);
        details.appendChild(element('p', { class: 'error' }, error.message));
      }
    }
  }

  // --- The pool view ------------------------------------------------------

  function buildPoolView() {
    const view = document.getElementById('pool-view');
    if (!view || view.dataset.poolReady === 'yes') {
      return;
    }
    view.dataset.poolReady = 'yes';
    const counts = ensure('pool-counts', view, () => element('dl', { class: 'pool-counts' }));
    const fields = [
      ['pool-ranges', 'Ranges'],
      ['pool-free', 'Never offered'],
      ['pool-offered', 'Offered, not yet settled'],
      ['pool-programmed', 'Programmed'],
      ['pool-failed', 'Failed'],
    ];
    for (const [id, term] of fields) {
      if (!document.getElementById(id)) {
        counts.appendChild(element('dt', {}, term));
        counts.appendChild(element('dd', { id: id }, '-'));
      }
    }
    ensure('pool-status', view, () => element('p', { class: 'pool-status', role: 'status' }));
  }

  function setText(id, value) {
    const node = document.getElementById(id);
    if (node) {
      node.textContent = String(value);
    }
  }

  async function loadPool() {
    buildPoolView();
    try {
      const pool = await getJson('/api/pool');
      setText('pool-ranges', pool.ranges ? pool.ranges.split(',').join(', ') : 'none set');
      setText('pool-free', pool.free);
      setText('pool-offered', pool.offered);
      setText('pool-programmed', pool.programmed);
      setText('pool-failed', pool.failed);
      setText('pool-status', 'As of ' + new Date().toLocaleTimeString() + '.');
    } catch (error) {
      setText('pool-status', error.message);
    }
  }

  // --- Routing ------------------------------------------------------------

  function route() {
    const hash = window.location.hash;
    if (hash === '#records') {
      loadRuns();
    }
    if (hash === '#pool') {
      loadPool();
      if (poolTimer === null) {
        poolTimer = window.setInterval(() => {
          if (window.location.hash === '#pool' && document.visibilityState !== 'hidden') {
            loadPool();
          }
        }, POOL_REFRESH_MS);
      }
    } else if (poolTimer !== null) {
      window.clearInterval(poolTimer);
      poolTimer = null;
    }
  }

  function start() {
    buildRecordsView();
    buildPoolView();
    window.addEventListener('hashchange', route);
    route();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
