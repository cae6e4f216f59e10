// The console's pages. Every value from the service is put into the page with textContent,
// never as markup: a card number or a DCU's field cannot become script.
'use strict';

const refreshMs = 2000;

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '' : String(text);
  if (className) {
    td.className = className;
  }
  row.appendChild(td);
  return td;
}

function showProblem(text) {
  document.getElementById('problem').textContent = text || '';
}

async function getJson(url) {
  const response = await fetch(url, {cache: 'no-store'});
  if (!response.ok) {
    throw new Error((await response.text()).trim() || response.statusText);
  }
  return response.json();
}

// A table of {columns, rows} into <table id=...>.
function fillTable(id, table, emptyText) {
  const element = document.getElementById(id);
  const head = element.tHead;
  const body = element.tBodies[0];
  head.replaceChildren();
  body.replaceChildren();
  if (!table) {
    return;
  }
  const headRow = head.insertRow();
  for (const name of table.columns) {
    const th = document.createElement('th');
    th.textContent = name;
    headRow.appendChild(th);
  }
  for (const values of table.rows) {
    const row = body.insertRow();
    values.forEach((value) => cell(row, value));
  }
  if (table.rows.length === 0) {
    const row = body.insertRow();
    cell(row, emptyText || 'none').colSpan = table.columns.length;
  }
}

function facts(id, pairs) {
  const body = document.getElementById(id).tBodies[0];
  body.replaceChildren();
  for (const [name, value] of pairs) {
    const row = body.insertRow();
    const th = document.createElement('th');
    th.textContent = name;
    row.appendChild(th);
    cell(row, value);
  }
}

// Doors: filtered, sorted, refreshed without a reload.
function doorsPage() {
  let doors = [];
  let sortKey = 'id';
  let descending = false;
  const stateFilter = document.getElementById('state-filter');
  const idFilter = document.getElementById('id-filter');
  const params = new URLSearchParams(location.search);
  stateFilter.value = params.get('state') || '';

  function render() {
    const body = document.querySelector('#doors tbody');
    const wanted = stateFilter.value;
    const part = idFilter.value;
    const shown = doors.filter((door) => (!wanted || door.state === wanted) &&
                                         (!part || door.id.includes(part)));
    shown.sort((a, b) => {
      const x = a[sortKey] === null ? '' : String(a[sortKey]);
      const y = b[sortKey] === null ? '' : String(b[sortKey]);
      return (x < y ? -1 : x > y ? 1 : 0) * (descending ? -1 : 1);
    });
    const rows = document.createDocumentFragment();
    for (const door of shown) {
      const row = document.createElement('tr');
      row.className = door.state;
      row.dataset.id = door.id;
      const name = document.createElement('a');
      name.href = '/door?id=' + encodeURIComponent(door.id);
      name.textContent = door.id;
      cell(row, '').appendChild(name);
      cell(row, door.state, 'state');
      cell(row, door.since);
      cell(row, door.last_seen === null ? 'never'
                : door.last_seen + ' (' + door.seconds_since_heartbeat + ' s ago)');
      cell(row, door.address);
      cell(row, door.certificate_expiry);
      cell(row, door.notify ? 'yes' : 'off');
      cell(row, door.maintenance ? 'until ' + door.maintenance : 'no');
      cell(row, door.flapping ? 'flapping' : '');
      rows.appendChild(row);
    }
    body.replaceChildren(rows);
    const down = doors.filter((door) => door.state === 'Down').length;
    document.getElementById('summary').textContent =
        shown.length + ' of ' + doors.length + ' doors shown, ' + down + ' down';
  }

  async function refresh() {
    try {
      const document_ = await getJson('/api/doors');
      doors = document_.doors;
      document.getElementById('updated').textContent = 'as of ' + document_.now;
      showProblem('');
      render();
    } catch (error) {
      showProblem('cannot read the doors: ' + error.message);
    }
  }

  for (const th of document.querySelectorAll('#doors th[data-key]')) {
    th.addEventListener('click', () => {
      descending = sortKey === th.dataset.key ? !descending : false;
      sortKey = th.dataset.key;
      for (const other of document.querySelectorAll('#doors th')) {
        other.classList.remove('sorted', 'descending');
      }
      th.classList.add('sorted');
      th.classList.toggle('descending', descending);
      render();
    });
  }
  stateFilter.addEventListener('change', render);
  idFilter.addEventListener('input', render);
  refresh();
  setInterval(refresh, refreshMs);
}

// The state timeline: the door's changes over the last 7 days as coloured stretches.
function drawTimeline(changes) {
  const line = document.getElementById('timeline');
  line.replaceChildren();
  if (!changes) {
    return;
  }
  const end = Date.now();
  const begin = end - 7 * 24 * 3600 * 1000;
  const points = changes.rows.map((row) => [Date.parse(row[0]), row[1]]).reverse();
  let at = begin;
  let state = 'unknown';
  for (const [time, change] of points.concat([[end, null]])) {
    const from = Math.max(at, begin);
    if (time > from) {
      const span = document.createElement('span');
      span.className = state;
      span.style.flexGrow = String(time - from);
      span.title = state;
      line.appendChild(span);
    }
    at = time;
    if (change === 'up' || change === 'down') {
      state = change === 'up' ? 'Up' : 'Down';
    }
  }
}

async function doorPage() {
  const id = new URLSearchParams(location.search).get('id') || '';
  document.getElementById('title').textContent = 'Door ' + id;
  async function refresh() {
    try {
      const view = await getJson('/api/door?id=' + encodeURIComponent(id));
      const door = view.door;
      facts('door-state', door === null ? [['Configured', 'no']] : [
        ['State', door.state], ['Since', door.since],
        ['Last heartbeat', door.last_seen === null ? 'never' : door.last_seen],
        ['Address', door.address], ['Certificate expires', door.certificate_expiry],
        ['Notify', door.notify ? 'yes' : 'off'],
        ['Maintenance', door.maintenance ? 'until ' + door.maintenance : 'no'],
        ['Flapping', door.flapping ? 'yes' : 'no'],
      ]);
      showProblem(view.audit_problem);
      drawTimeline(view.changes);
      fillTable('changes', view.changes);
      fillTable('decisions', view.decisions);
      fillTable('events', view.events);
    } catch (error) {
      showProblem('cannot read the door: ' + error.message);
    }
  }
  refresh();
  setInterval(refresh, 5 * refreshMs);
}

async function auditPage() {
  const form = document.getElementById('search');
  const params = new URLSearchParams(location.search);
  for (const [name, value] of params) {
    if (form.elements[name]) {
      form.elements[name].value = value;
    }
  }
  const query = new URLSearchParams();
  for (const [name, value] of new FormData(form)) {
    if (value) {
      query.set(name, value);
    }
  }
  document.getElementById('csv').href = '/api/audit.csv?' + query.toString();
  if (![...params.keys()].length) {
    return;
  }
  try {
    const table = await getJson('/api/audit?' + query.toString());
    fillTable('results', table, 'nothing matches');
    document.getElementById('summary').textContent =
        table.rows.length + ' rows' + (table.truncated ? ' (the first ones only: narrow it)' : '');
    showProblem('');
  } catch (error) {
    showProblem(error.message);
  }
}

function nowPage() {
  async function refresh() {
    try {
      const view = await getJson('/api/now');
      const notes = view.notifications;
      const refusals = view.console_refusals;
      facts('facts', [
        ['As of', view.now],
        ['This host', view.serving === null ? 'not known'
                      : view.serving ? 'serving' : 'standing by'],
        ['Notifications waiting', notes === null ? 'n/a' : notes.waiting],
        ['Notifications given up', notes === null ? 'n/a' : notes.given_up],
        ['Mails failed', view.mails === null ? 'n/a' : view.mails.failed],
        ['Flapping', notes === null ? 'n/a' : notes.flapping.join(', ') || 'none'],
        ['Console refusals', Object.entries(refusals).map(([k, v]) => k + ' ' + v).join(', ')],
      ]);
      showProblem(view.audit_problem);
      fillTable('denials', view.denials, 'no denial');
      fillTable('refused', {
        columns: ['time', 'address', 'kind', 'reason', 'common_name'],
        rows: view.refused_handshakes.map((r) => [r.time, r.address, r.kind, r.reason,
                                                  r.common_name]),
      }, 'no refused handshake');
    } catch (error) {
      showProblem('cannot read: ' + error.message);
    }
  }
  refresh();
  setInterval(refresh, 2 * refreshMs);
}

const pages = {doors: doorsPage, door: doorPage, audit: auditPage, now: nowPage};
pages[document.body.dataset.page]();
