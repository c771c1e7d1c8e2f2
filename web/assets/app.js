// The status page: every UPS in the overview, the chosen one's banner (is it fine, what
// is wrong, how long will it last), its active alarms, the last day's events, a plot of
// one measure with the events marked on it, and its figures, modules and cells. It is
// refreshed every few seconds from the JSON API. Text is set with textContent only.
'use strict';

const REFRESH_MS = 2000;
const PLOT_REFRESH_MS = 30000;
const PLOT_POINTS = 240;
const EVENTS_SPAN_S = 86400;
const EVENTS_SHOWN = 50;

// Shown units. Columns: unit id of the API, text shown after the value.
const UNITS = {
  volts: 'V', amperes: 'A', hertz: 'Hz', ratio: '', percent: '%', watts: 'W',
  volt_amperes: 'VA', seconds: 's', celsius: '°C', ohms: 'Ω', count: '', state: '', boolean: '',
};

// How each run state reads in the banner. Columns: run state id, level it gives at
// least, words. A state not listed reads as its id in words, at level "warning".
const RUN_STATES = {
  on_mains: ['ok', 'On mains'], eco_mode: ['ok', 'Eco mode'], battery_test: ['ok', 'Battery test'],
  on_battery: ['warning', 'On battery'], on_bypass: ['warning', 'On bypass'],
  maintenance_bypass: ['warning', 'Maintenance bypass'], standby: ['warning', 'Standby'],
  initializing: ['warning', 'Initializing'], inverter_starting: ['warning', 'Inverter starting'],
  no_output: ['critical', 'No output'], emergency_power_off: ['critical', 'Emergency power off'],
  fault: ['critical', 'Fault'], invalid: ['warning', 'Unknown state'],
};

// Levels from worst to best. Columns: id (also the CSS class), word shown first.
const LEVELS = [
  ['lost', 'NOT ANSWERING'], ['critical', 'CRITICAL'], ['warning', 'WARNING'],
  ['ok', 'OK'], ['waiting', 'WAITING'],
];
const SEVERITY_LEVEL = { critical: 'critical', warning: 'warning', info: 'ok' };

// Columns of the overview: heading, function of the device giving the cell's text.
const OVERVIEW_COLUMNS = [
  ['UPS', (d) => d.name],
  ['Status', (d) => `${levelWord(level(d))} · ${stateWords(d)}`],
  ['Charge', (d) => d.battery_charge === null ? '—' : `${d.battery_charge} %`],
  ['Runtime', (d) => runtime(d.battery_runtime)],
  ['Worst alarm', (d) => d.worst_alarm ? alarmWords(d.worst_alarm).join(' · ') +
    (d.active_alarms > 1 ? ` (+${d.active_alarms - 1} more)` : '') : 'none'],
  ['Data age', (d) => age(d.age_seconds)],
];

// Rows of the per-phase table. Columns: label, measure id; phase-less measures span.
const PHASE_ROWS = [
  ['Input voltage', 'input_voltage'], ['Input current', 'input_current'],
  ['Input frequency', 'input_frequency'], ['Bypass voltage', 'bypass_voltage'],
  ['Bypass frequency', 'bypass_frequency'], ['Output voltage', 'output_voltage'],
  ['Output current', 'output_current'], ['Output frequency', 'output_frequency'],
  ['Output power', 'output_active_power'], ['Output load', 'output_load'],
];

// The battery facts. Columns: label, measure name.
const BATTERY_FACTS = [
  ['Charge', 'battery_charge'], ['Backup time', 'battery_runtime'],
  ['Voltage +', 'battery_voltage{string="positive"}'],
  ['Voltage −', 'battery_voltage{string="negative"}'],
  ['Temperature', 'battery_temperature'],
  ['Discharge current +', 'battery_discharge_current{string="positive"}'],
  ['Charge current +', 'battery_charge_current{string="positive"}'],
];

// Columns of the power module table: heading, measure id, phase or bus ('' for none).
const MODULE_COLUMNS = [
  ['Inverter V A', 'module_inverter_voltage', 'a'], ['V B', 'module_inverter_voltage', 'b'],
  ['V C', 'module_inverter_voltage', 'c'], ['Current A', 'module_inverter_current', 'a'],
  ['I B', 'module_inverter_current', 'b'], ['I C', 'module_inverter_current', 'c'],
  ['Frequency', 'module_inverter_frequency', ''],
  ['Rectifier temp.', 'module_rectifier_temperature', ''],
  ['Inverter temp.', 'module_inverter_temperature', ''],
];

// A cell is marked when one of its figures strays from the median of the fitted
// cells. Columns: measure id, words, whether a value strays given the median.
const CELL_CHECKS = [
  ['cell_voltage', 'voltage low', (v, median) => v < 0.95 * median],
  ['cell_voltage', 'voltage high', (v, median) => v > 1.05 * median],
  ['cell_resistance', 'resistance high', (v, median) => v > 1.5 * median],
  ['cell_temperature', 'hot', (v, median) => v > median + 5],
];

// Measures offered for the plot. Columns: label, measure name.
const PLOT_FIELDS = [
  ['Battery charge', 'battery_charge'], ['Backup time', 'battery_runtime'],
  ['Output load A', 'output_load{phase="a"}'], ['Input voltage A', 'input_voltage{phase="a"}'],
  ['Output voltage A', 'output_voltage{phase="a"}'],
  ['Battery voltage +', 'battery_voltage{string="positive"}'],
  ['Battery temperature', 'battery_temperature'],
];

// Plot ranges. Columns: label, seconds.
const RANGES = [['Hour', 3600], ['Day', 86400], ['Week', 604800]];

const page = {
  selected: null, field: PLOT_FIELDS[0][1], range: RANGES[0][1], live: [],
  events: [], alarmKey: null, rows: new Map(),
};

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
  for (const c of children) node.append(c instanceof Node ? c : String(c));
  return node;
}

function words(id) { return String(id).replace(/_/g, ' '); }
function sentence(text) { return text.charAt(0).toUpperCase() + text.slice(1); }

// The one time format of the page: local 24-hour time, the date before it when it is
// not today.
function stamp(when) {
  const t = when instanceof Date ? when : new Date(typeof when === 'number' ? when * 1000 : when);
  if (Number.isNaN(t.getTime())) return '—';
  const two = (n) => String(n).padStart(2, '0');
  const clock = `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;
  const day = `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}`;
  const now = new Date();
  const today = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
  return day === today ? clock : `${day} ${clock}`;
}

// A span of seconds as people say it: "45 s", "3 min 20 s", "2 h 5 min", "3 d 4 h".
function duration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min${s % 60 ? ` ${s % 60} s` : ''}`;
  if (s < 86400) return `${Math.floor(s / 3600)} h${s % 3600 >= 60 ? ` ${Math.floor(s % 3600 / 60)} min` : ''}`;
  return `${Math.floor(s / 86400)} d${s % 86400 >= 3600 ? ` ${Math.floor(s % 86400 / 3600)} h` : ''}`;
}

function age(seconds) {
  if (seconds === null || seconds === undefined) return 'no round yet';
  return duration(seconds);
}

function runtime(seconds) {
  return seconds === null || seconds === undefined ? '—' : `${Math.round(seconds / 60)} min`;
}

// An alarm in English first, then the UPS's own text: the description where the API
// gives one, else its id in words ("module3.fan_fault": "Module 3: fan fault").
function alarmWords(a) {
  const english = a.description || sentence(words(a.id).replace(/^module(\d+)\./, 'module $1: '));
  return a.text && a.text !== english ? [english, a.text] : [english];
}

function alarmNode(a) {
  const [english, original] = alarmWords(a);
  return el('span', { class: 'alarm-words' }, english,
    original ? el('span', { class: 'original', lang: 'zh' }, ` ${original}`) : '');
}

function stateWords(d) {
  if (d.run_state === null || d.run_state === undefined) return 'no round yet';
  return (RUN_STATES[d.run_state] || [])[1] || sentence(words(d.run_state));
}

// The worst of: communication, the run state, the worst active alarm.
function level(d) {
  if (d.communication !== 'ok') return 'lost';
  if (d.run_state === null || d.run_state === undefined) return 'waiting';
  const candidates = [(RUN_STATES[d.run_state] || ['warning'])[0]];
  if (d.worst_alarm) candidates.push(SEVERITY_LEVEL[d.worst_alarm.severity] || 'warning');
  return LEVELS.find(([id]) => candidates.includes(id))[0];
}
function levelWord(id) { return LEVELS.find(([l]) => l === id)[1]; }
// Levels that need someone's attention.
const ATTENTION = ['lost', 'critical', 'warning'];
// The UPSes worst first; equals keep the configuration's order.
function worstFirst(devices) {
  const rank = (d) => LEVELS.findIndex(([id]) => id === level(d));
  return devices.map((d, i) => [d, i]).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(([d]) => d);
}

// Minutes until the battery is low at the present rate: from the runtime to the
// device's runtime limit, else from its charge to its charge limit (the runtime
// scaled by the share of the charge left above the limit).
function minutesToLow(d) {
  if (d.battery_runtime === null || d.battery_runtime === undefined) return null;
  if (d.battery_runtime_low > 0) return Math.max(0, (d.battery_runtime - d.battery_runtime_low) / 60);
  if (d.battery_charge === null || d.battery_charge === undefined) return null;
  if (d.battery_charge <= d.battery_charge_low) return 0;
  return d.battery_runtime * (d.battery_charge - d.battery_charge_low) / d.battery_charge / 60;
}

// A value and its unit; backup time in minutes, resistance in milliohms, as people read them.
function shown(m) {
  if (!m) return el('span', { class: 'value absent' }, '—');
  let value = m.value, unit = UNITS[m.unit] ?? m.unit;
  if (m.unit === 'seconds') { value = Math.round(m.value / 60); unit = 'min'; }
  if (m.unit === 'ohms') { value = +(m.value * 1000).toFixed(3); unit = 'mΩ'; }
  if (m.unit === 'state') value = words(m.value);
  return el('span', {}, el('span', { class: 'value', 'data-name': m.name }, value),
            unit ? el('span', { class: 'unit' }, ' ' + unit) : '');
}

// The API's URL without the user and password a page opened as
// http://user:pass@host/ carries: fetch refuses such a URL, and the browser sends the
// credentials it was given for the page with every request of the same origin anyway.
function apiUrl(path) {
  const url = new URL(path, location.href);
  url.username = '';
  url.password = '';
  return url.href;
}

async function getJson(url) {
  const response = await fetch(apiUrl(url), { cache: 'no-store', credentials: 'same-origin' });
  const body = await response.json().catch(() => ({}));
  if (!response.ok) throw Object.assign(new Error(body.error || response.statusText), { status: response.status });
  return body;
}

// The overview keeps one row per UPS and updates its cells in place, so a refresh
// neither redraws the table nor loses a selection.
function renderOverview(devices) {
  const body = document.getElementById('overview-rows');
  document.getElementById('overview').dataset.count = devices.length;
  const names = new Set(devices.map((d) => d.name));
  for (const [name, row] of page.rows) {
    if (!names.has(name)) { row.remove(); page.rows.delete(name); }
  }
  for (const d of devices) {
    let row = page.rows.get(d.name);
    if (!row) {
      row = el('tr', { 'data-device': d.name },
        ...OVERVIEW_COLUMNS.map(([heading]) => el('td', { 'data-label': heading })));
      row.cells[0].append(el('a', { href: '#' + encodeURIComponent(d.name) }));
      page.rows.set(d.name, row);
    }
    body.append(row);  // worst first
    const lvl = level(d);
    row.className = `level-${lvl}${d.stale ? ' stale' : ''}${d.name === page.selected ? ' selected' : ''}`;
    OVERVIEW_COLUMNS.forEach(([, text], i) => {
      const target = i === 0 ? row.cells[0].firstChild : row.cells[i];
      const value = text(d);
      if (target.textContent !== value) target.textContent = value;
    });
  }
}

function byName(list) {
  const map = new Map();
  for (const m of list) map.set(m.name, m);
  return map;
}

function facts(list) {
  return el('dl', { class: 'facts' }, ...list.map(([label, node]) => el('div', {}, el('dt', {}, label), el('dd', {}, node))));
}

// The answer to "is it fine, what is wrong, how long will it last", in words and colour.
function banner(d) {
  const lvl = level(d);
  const key = [
    ['State', el('span', {}, stateWords(d))],
    ['Charge', el('span', {}, d.battery_charge === null ? '—' : `${d.battery_charge} %`)],
    ['Runtime', el('span', {}, runtime(d.battery_runtime))],
  ];
  const worst = d.worst_alarm
    ? el('p', { class: 'worst' }, el('strong', {}, d.worst_alarm.severity.toUpperCase()), ' ',
      alarmNode(d.worst_alarm), d.active_alarms > 1 ? ` and ${d.active_alarms - 1} more` : '')
    : el('p', { class: 'worst' }, 'No active alarms.');
  const aged = d.stale
    ? el('p', { class: 'aged' }, d.last_round
      ? `The UPS does not answer: figures from ${stamp(d.last_round)}, ${age(d.age_seconds)} old.`
      : 'The UPS has not answered since vimohost started.')
    : '';
  // Since when on battery, and how long until the battery is low.
  if (d.on_battery_since) {
    const since = Date.parse(d.on_battery_since) / 1000;
    key.push(['On battery since', el('span', { 'data-fact': 'on-battery' },
      `${stamp(d.on_battery_since)} (${duration(Date.now() / 1000 - since)})`)]);
    const left = minutesToLow(d);
    if (left !== null) {
      key.push(['Battery low in', el('span', { 'data-fact': 'to-low' },
        left < 0.5 ? 'now' : `about ${Math.round(left)} min`)]);
    }
  }
  // A UPS that does not answer: its last error, which names what to check.
  const error = d.communication !== 'ok' && d.last_error
    ? el('p', { class: 'last-error' }, 'Last error: ' + d.last_error) : '';
  // What to do: one line per active condition, worst first.
  const actions = (d.alarms || (d.worst_alarm ? [d.worst_alarm] : [])).filter((a) => a.action);
  if (d.communication_action) actions.unshift({ id: 'communication_lost', action: d.communication_action });
  const seen = new Set();
  const todo = actions.filter((a) => !seen.has(a.action) && seen.add(a.action));
  const what = todo.length
    ? el('ul', { class: 'actions', 'aria-label': 'What to do' },
      ...todo.map((a) => el('li', { 'data-alarm': a.id }, a.action)))
    : '';
  return el('div', { class: `banner level-${lvl}`, 'data-level': lvl },
    el('p', { class: 'level' }, `${levelWord(lvl)} · ${d.name}`), facts(key), worst, aged, error, what);
}

function alarmList(alarms) {
  if (!alarms.length) return el('p', { class: 'no-alarms' }, 'No active alarms.');
  return el('ul', { class: 'alarms', role: 'alert' }, ...alarms.map((a) =>
    el('li', { class: 'alarm ' + a.severity, 'data-alarm': a.id },
      el('strong', {}, a.severity.toUpperCase()), ' ', alarmNode(a))));
}

// Joules as kWh, the unit energy is billed and charted in.
function kwh(joules, name) {
  return el('span', {}, el('span', { class: 'value', 'data-name': name }, (joules / 3.6e6).toFixed(3)),
    el('span', { class: 'unit' }, ' kWh'));
}

function phaseTable(measures, energy) {
  const head = el('tr', {}, el('th', {}, ''), el('th', {}, 'A'), el('th', {}, 'B'), el('th', {}, 'C'));
  const rows = PHASE_ROWS.map(([label, id]) => {
    const single = measures.get(id);
    if (single) return el('tr', {}, el('th', { scope: 'row' }, label), el('td', { colspan: 3 }, shown(single)));
    return el('tr', {}, el('th', { scope: 'row' }, label),
      ...['a', 'b', 'c'].map((p) => el('td', {}, shown(measures.get(`${id}{phase="${p}"}`)))));
  });
  // The output energy counted so far, per phase and in all.
  if (energy) {
    rows.push(el('tr', {}, el('th', { scope: 'row' }, 'Output energy'),
      ...['a', 'b', 'c'].map((p) => el('td', {}, kwh(energy.phases[p], `output_energy{phase="${p}"}`)))));
    rows.push(el('tr', {}, el('th', { scope: 'row' }, 'Output energy, all phases'),
      el('td', { colspan: 3 }, kwh(energy.total, 'output_energy'))));
  }
  return el('table', { class: 'phases' }, el('thead', {}, head), el('tbody', {}, ...rows));
}

// Fitted modules; one with an active alarm of its own is marked with the worst
// severity and the alarms in words.
function moduleTable(modules, alarms) {
  const present = modules.filter((m) => m.present);
  const head = el('tr', {}, el('th', {}, 'Module'), el('th', {}, 'Condition'),
    ...MODULE_COLUMNS.map(([h]) => el('th', {}, h)));
  const rows = present.map((mod) => {
    const own = alarms.filter((a) => a.module === mod.module);
    const worst = LEVELS.find(([id]) => own.some((a) => SEVERITY_LEVEL[a.severity] === id));
    const mark = worst && worst[0] !== 'ok' ? worst[0] : '';
    const find = (id, label) => mod.measures.find((m) => m.id === id &&
      (!label || m.labels.phase === label || m.labels.bus === label));
    const condition = own.length
      ? el('span', {}, `⚠ ${own.map((a) => alarmWords(a)[0].replace(/^Module \d+[^:]*: /, '')).join(', ')}`)
      : 'ok';
    return el('tr', mark ? { class: `module level-${mark}`, 'data-module': mod.module } : { class: 'module', 'data-module': mod.module },
      el('th', { scope: 'row' }, '#' + mod.module), el('td', { 'data-label': 'Condition', class: 'condition' }, condition),
      ...MODULE_COLUMNS.map(([h, id, label]) => el('td', { 'data-label': h }, shown(find(id, label)))));
  });
  return el('div', {}, el('p', {}, `${present.length} of ${modules.length} modules fitted.`),
    present.length ? el('table', { class: 'modules' }, el('thead', {}, head), el('tbody', {}, ...rows)) : '');
}

function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
}

function cellGrid(cells) {
  const medians = new Map(CELL_CHECKS.map(([id]) => [id, median(cells.filter((c) => c.present)
    .map((c) => (c.measures.find((m) => m.id === id) || {}).value).filter((v) => typeof v === 'number'))]));
  return el('div', { class: 'cells' }, ...cells.map((c) => {
    if (!c.present) return el('div', { class: 'cell absent' }, el('b', {}, '#' + c.cell), 'absent');
    const get = (id) => c.measures.find((m) => m.id === id);
    const strays = CELL_CHECKS.filter(([id, , strays]) => get(id) && strays(get(id).value, medians.get(id)))
      .map(([, what]) => what);
    return el('div', strays.length ? { class: 'cell level-warning', 'data-cell': c.cell } : { class: 'cell', 'data-cell': c.cell },
      el('b', {}, '#' + c.cell), strays.length ? el('span', { class: 'mark' }, `⚠ ${strays.join(', ')}`) : '',
      shown(get('cell_voltage')), el('br'), shown(get('cell_temperature')), el('br'), shown(get('cell_resistance')));
  }));
}

function renderDevice(d) {
  const measures = byName(d.measures);
  document.getElementById('device').replaceChildren(
    banner(d), el('h2', {}, 'Active alarms'), alarmList(d.alarms));
  const summary = [
    ['Run state', shown(measures.get('run_state'))],
    ['Communication', el('span', { class: d.communication === 'ok' ? '' : 'lost' },
      d.communication === 'ok' ? 'ok' : '⚠ LOST')],
    ['Data age', el('span', {}, age(d.age_seconds))],
    ['Last round', el('span', {}, d.last_round ? stamp(d.last_round) : '—')],
    ['Rounds', el('span', {}, `${d.rounds.completed} done, ${d.rounds.failed} failed`)],
  ];
  const details = document.getElementById('details');
  details.className = d.stale ? 'stale' : '';
  details.replaceChildren(
    el('h2', {}, `${d.name} (data id ${d.data_id})`), el('p', {}, d.line),
    d.stale ? el('p', { class: 'aged' }, `Figures from ${stamp(d.last_round)}, ${age(d.age_seconds)} old.`) : '',
    facts(summary), d.last_error ? el('p', {}, 'Last error: ' + d.last_error) : '',
    el('h3', {}, 'Input, bypass and output'), phaseTable(measures, d.output_energy),
    el('h3', {}, 'Battery'), facts(BATTERY_FACTS.map(([label, name]) => [label, shown(measures.get(name))])),
    el('h3', {}, 'Power modules'), moduleTable(d.modules, d.alarms),
    el('h3', {}, 'Battery cells'), cellGrid(d.cells));
  const field = measures.get(page.field);
  if (field && !d.stale) page.live.push({ t: Date.now() / 1000, v: Number(field.value) });
  // A raise or clear since the last look: the event list and the plot's marks follow.
  const key = d.alarms.map((a) => a.id).join(' ');
  if (page.alarmKey !== null && key !== page.alarmKey) refreshEvents().then(refreshPlot);
  page.alarmKey = key;
}

// Newest first: when raised, what, and when cleared after how long (or still active).
function renderEvents(events, error) {
  const box = document.getElementById('event-list');
  if (error) { box.replaceChildren(el('p', {}, `No events: ${error}`)); return; }
  if (!events.length) { box.replaceChildren(el('p', { class: 'no-events' }, 'No alarm raised or cleared in the last day.')); return; }
  const now = Date.now() / 1000;
  const newest = events.slice().sort((a, b) => Date.parse(b.raised) - Date.parse(a.raised));
  const items = newest.slice(0, EVENTS_SHOWN).map((e) => {
    const raised = Date.parse(e.raised) / 1000;
    const end = e.cleared ? Date.parse(e.cleared) / 1000 : now;
    const ending = e.cleared
      ? el('span', { class: 'cleared' }, `cleared ${stamp(e.cleared)} after ${duration(end - raised)}`)
      : el('span', { class: 'ongoing' }, `still active, ${duration(end - raised)}`);
    return el('li', { class: `event ${e.severity}${e.cleared ? '' : ' active'}`, 'data-alarm': e.alarm },
      el('time', { datetime: e.raised }, stamp(e.raised)), ' ', el('strong', {}, e.severity.toUpperCase()), ' ',
      alarmNode({ id: e.alarm, text: e.text, description: e.description }), ' — ', ending);
  });
  box.replaceChildren(el('ol', { class: 'events' }, ...items),
    newest.length > EVENTS_SHOWN ? el('p', {}, `${newest.length - EVENTS_SHOWN} older events not shown.`) : '');
}

async function refreshEvents() {
  if (!page.selected) return;
  const since = Math.floor(Date.now() / 1000) - EVENTS_SPAN_S;
  try {
    const body = await getJson(`api/v1/devices/${encodeURIComponent(page.selected)}/events?since=${since}`);
    page.events = body.events;
    renderEvents(page.events);
  } catch (e) {
    page.events = [];
    renderEvents([], e.message);
  }
}

// Round steps for a value axis: 1, 2 or 5 times a power of ten, about four of them.
function ticks(low, high) {
  const raw = (high - low) / 4;
  if (!(raw > 0) || !Number.isFinite(raw)) return [];
  const power = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw);
  const out = [];
  for (let v = Math.ceil(low / step) * step; v <= high + step / 1e6; v += step) out.push(+v.toFixed(6));
  return out;
}

// The plot: the mean of each bucket as a line over the band from its minimum to its
// maximum, both axes fitted to the readings, the events as vertical marks.
function drawPlot(points, unit, caption) {
  // As wide as the page gives it (within limits), so its text stays legible on a phone.
  const W = Math.max(320, Math.min(640, document.getElementById('plot').clientWidth || 640));
  const H = 260, L = 56, R = 12, T = 14, B = 28;
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  const add = (tag, attrs, text, parent) => {
    const n = document.createElementNS('http://www.w3.org/2000/svg', tag);
    for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, v);
    if (text !== undefined) n.textContent = text;
    (parent || svg).append(n);
    return n;
  };
  const now = Date.now() / 1000;
  const at = (when) => Date.parse(when) / 1000;
  let t0 = points.length ? Math.min(...points.map((p) => p.t0)) : now - page.range;
  for (const e of page.events) if (at(e.raised) >= now - page.range) t0 = Math.min(t0, at(e.raised));
  t0 = Math.max(t0 - (now - t0) * 0.02, now - page.range);
  svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
  svg.setAttribute('class', 'plot');
  svg.setAttribute('role', 'img');
  svg.setAttribute('data-points', points.length);
  svg.setAttribute('data-events', 0);
  add('title', {}, caption);
  let low = Math.min(...points.map((p) => p.min)), high = Math.max(...points.map((p) => p.max));
  if (!points.length) { low = 0; high = 1; }
  const pad = (high - low) * 0.08 || Math.max(1, Math.abs(high) * 0.05);
  low -= pad; high += pad;
  if (points.length && Math.min(...points.map((p) => p.min)) >= 0 && low < 0) low = 0;
  const x = (t) => (L + (t - t0) / (now - t0) * (W - L - R)).toFixed(1);
  const y = (v) => (T + (high - v) / (high - low) * (H - T - B)).toFixed(1);
  for (const v of ticks(low, high)) {
    add('line', { class: 'grid', x1: L, y1: y(v), x2: W - R, y2: y(v) });
    add('text', { x: L - 4, y: +y(v) + 4, 'text-anchor': 'end' }, `${v}${unit ? ' ' + unit : ''}`);
  }
  add('line', { class: 'axis', x1: L, y1: T, x2: L, y2: H - B });
  add('line', { class: 'axis', x1: L, y1: H - B, x2: W - R, y2: H - B });
  add('text', { x: L, y: H - 8 }, stamp(t0));
  if (W >= 480) add('text', { x: (L + W - R) / 2, y: H - 8, 'text-anchor': 'middle' }, stamp((t0 + now) / 2));
  add('text', { x: W - R, y: H - 8, 'text-anchor': 'end' }, stamp(now));
  if (points.length) {
    const upper = points.map((p) => `${x(p.t)},${y(p.max)}`);
    const lower = points.map((p) => `${x(p.t)},${y(p.min)}`).reverse();
    add('polygon', { class: 'band', points: upper.concat(lower).join(' ') });
    add('polyline', { class: 'mean', points: points.map((p) => `${x(p.t)},${y(p.mean)}`).join(' ') });
  } else {
    add('text', { x: W / 2, y: H / 2, 'text-anchor': 'middle' }, 'no readings in this range');
  }
  // One mark per second with events: a solid line where alarms were raised, a dashed
  // one where they cleared; hovering names them.
  const marks = new Map();
  for (const e of page.events) {
    for (const [kind, when] of [['raise', e.raised], ['clear', e.cleared]]) {
      if (!when || at(when) < t0) continue;
      const t = Math.round(Date.parse(when) / 1000);
      const k = `${kind} ${t}`;
      if (!marks.has(k)) marks.set(k, { kind, t, severity: e.severity, names: [] });
      const m = marks.get(k);
      if (e.severity === 'critical') m.severity = 'critical';
      m.names.push(alarmWords({ id: e.alarm, description: e.description })[0]);
    }
  }
  for (const m of marks.values()) {
    const g = add('g', { class: `event ${m.kind} ${m.severity}` });
    add('line', { x1: x(m.t), y1: T, x2: x(m.t), y2: H - B }, undefined, g);
    add('path', { d: `M${x(m.t)},${T} l-5,-8 h10 z` }, undefined, g);
    add('title', {}, `${m.kind === 'raise' ? 'Raised' : 'Cleared'} ${stamp(m.t)}: ${m.names.join(', ')}`, g);
  }
  svg.setAttribute('data-events', marks.size);
  document.getElementById('plot').replaceChildren(svg);
  document.getElementById('plot-caption').textContent = caption +
    (marks.size ? '; solid marks: alarms raised, dashed: cleared' : '');
}

async function refreshPlot() {
  if (!page.selected) return;
  const label = PLOT_FIELDS.find(([, name]) => name === page.field)[0];
  const range = RANGES.find(([, s]) => s === page.range)[0].toLowerCase();
  const start = Math.floor(Date.now() / 1000) - page.range;
  const url = (since) => `api/v1/devices/${encodeURIComponent(page.selected)}/readings?fields=` +
    `${encodeURIComponent(page.field)}&since=${since}&points=${PLOT_POINTS}`;
  try {
    let series = (await getJson(url(start))).series[0];
    // Readings that cover only part of the range are asked for again from their first,
    // so that the plot's intervals are fine enough to show their shape.
    const first = series.buckets.length ? Math.floor(Date.parse(series.buckets[0].start) / 1000) : start;
    if (first - start > page.range / 10) series = (await getJson(url(first))).series[0];
    const points = series.buckets.map((b) => ({
      t0: Date.parse(b.start) / 1000, t: (Date.parse(b.start) + Date.parse(b.end)) / 2000,
      min: b.min, mean: b.mean, max: b.max })).filter((p) => [p.t, p.min, p.mean, p.max].every(Number.isFinite));
    drawPlot(points, UNITS[series.unit] ?? '', `${label}, last ${range}: mean of each interval, band from its minimum to its maximum`);
  } catch (e) {
    // Without stored history the page plots what it has seen since it was opened.
    const points = page.live.filter((p) => p.t >= Date.now() / 1000 - page.range)
      .map((p) => ({ t0: p.t, t: p.t, min: p.v, mean: p.v, max: p.v }));
    drawPlot(points, '', `${label}, since this page was opened (${e.message})`);
  }
}

function setupPlotForm() {
  const select = document.getElementById('plot-field');
  select.replaceChildren(...PLOT_FIELDS.map(([label, name]) => el('option', { value: name }, label)));
  select.addEventListener('change', () => { page.field = select.value; page.live = []; refreshPlot(); });
  const group = document.getElementById('plot-ranges');
  group.replaceChildren(...RANGES.map(([label, seconds]) => {
    const b = el('button', { type: 'button', 'aria-pressed': String(seconds === page.range) }, label);
    b.addEventListener('click', () => {
      page.range = seconds;
      for (const other of group.children) other.setAttribute('aria-pressed', String(other === b));
      refreshPlot();
    });
    return b;
  }));
}

// The notification channels with their counters, and the test button: a POST that
// needs the page's login; its outcome shows in the channel's row on the next refresh.
async function sendTest(channel) {
  const answer = document.getElementById('notify-answer');
  const query = channel ? `?channel=${encodeURIComponent(channel)}` : '';
  try {
    const response = await fetch(apiUrl(`api/v1/notify/test${query}`), {
      method: 'POST', cache: 'no-store', credentials: 'same-origin',
      headers: { 'X-Requested-With': 'vimohost' },
    });
    const body = await response.json().catch(() => ({}));
    answer.textContent = response.ok ? `Test sent to ${body.testing}; the rows show how it went` :
      `Test refused: ${body.error || response.statusText}`;
  } catch (e) {
    answer.textContent = `Test failed: ${e.message}`;
  }
}

// Columns of the channel table: heading, function of the channel giving the cell's text.
const NOTIFY_COLUMNS = [
  ['Channel', (c) => c.name], ['Kind', (c) => c.kind], ['Waiting', (c) => c.queued],
  ['Sent', (c) => c.sent], ['Failed tries', (c) => c.failed],
  ['Last error', (c) => c.last_error || '—'],
  ['Test', (c) => c.test ? `${c.test} (${stamp(c.test_time)})` : '—'],
];

function renderNotify(channels) {
  const section = document.getElementById('notify');
  section.hidden = !channels || channels.length === 0;
  if (section.hidden) return;
  document.getElementById('notify-rows').replaceChildren(...channels.map((c) => {
    const row = el('tr', { 'data-channel': c.name, class: c.last_error ? 'level-warning' : '' },
      ...NOTIFY_COLUMNS.map(([heading, text]) => el('td', { 'data-label': heading }, text(c))));
    const button = el('button', { type: 'button' }, 'Send test');
    button.addEventListener('click', () => sendTest(c.name));
    row.cells[row.cells.length - 1].append(' ', button);
    return row;
  }));
}

async function refresh() {
  const status = document.getElementById('status');
  try {
    const overview = await getJson('api/v1/devices');
    const list = worstFirst(overview.devices);
    const wanted = decodeURIComponent(location.hash.slice(1));
    const chosen = list.find((d) => d.name === wanted) || list[0];
    if (chosen && chosen.name !== page.selected) {
      page.selected = chosen.name;
      page.live = [];
      page.events = [];
      page.alarmKey = null;
      setTimeout(() => refreshEvents().then(refreshPlot), 0);
    }
    renderOverview(list);
    document.getElementById('history').hidden = !chosen;
    document.getElementById('events').hidden = !chosen;
    if (chosen) {
      try {
        renderDevice(await getJson(`api/v1/devices/${encodeURIComponent(chosen.name)}`));
      } catch (e) {
        // No round yet (503): the banner from the list, with the last error and its hint.
        document.getElementById('device').replaceChildren(banner(chosen),
          e.status === 503 ? '' : el('p', {}, e.message));
        document.getElementById('details').replaceChildren();
      }
    }
    renderNotify(overview.notify);
    const attention = list.filter((d) => ATTENTION.includes(level(d))).length;
    const mb = overview.modbus_server;
    const served = mb ? `; Modbus server: ${mb.clients} client${mb.clients === 1 ? '' : 's'}, ` +
      `${mb.requests} requests, ${mb.exceptions} exceptions, ${mb.errors} errors` : '';
    status.textContent = `${attention ? `${attention} of ${list.length} need attention` :
      `${list.length} UPS${list.length === 1 ? '' : 'es'}, all fine`}${served}, updated ${stamp(new Date())}`;
    status.dataset.attention = attention;
  } catch (e) {
    status.textContent = `Refresh failed: ${e.message}; retrying`;
  }
  clearTimeout(page.timer);
  page.timer = setTimeout(refresh, REFRESH_MS);
}

setupPlotForm();
document.getElementById('notify-head').replaceChildren(...NOTIFY_COLUMNS.map(([heading]) => el('th', {}, heading)));
document.getElementById('notify-test-all').addEventListener('click', () => sendTest(''));
window.addEventListener('hashchange', () => { clearTimeout(page.timer); refresh(); });
setInterval(() => refreshEvents().then(refreshPlot), PLOT_REFRESH_MS);
refresh();
