// The Statistics screen and Read's activity panel.
// Plain page script sharing one global scope with app.js (the shell) and the other screens.
'use strict';

// ---------------------------------------------------------------------------------------------
// Statistics: what is available beside the loaded record, and the activity panel of Read.

const SERIES = ['Messages', 'WhatsApp', 'Calls', 'Voicemail'];
const SERIES_CLASS = { Messages: 'sw-messages', WhatsApp: 'sw-whatsapp', Calls: 'sw-calls', Voicemail: 'sw-voicemail' };
const WEEKDAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const QUIET_GAP_HOURS = 6;
state.statsZone = null;
state.statsZoneError = null;
state.statsZoneBusy = false;
state.statsScope = null;
let zoneRun = 0;
const offsets = new Map();

function cancelStats() {
  runs.stats += 1;
}

async function loadStats() {
  const run = ++runs.stats;
  state.stats = null;
  state.statsError = null;
  renderStats();
  // Counting every message once needs every owner; until then the screen says so, as the record does.
  if (!state.sources.length || ownerMissing()) return;
  try {
    const reply = await api.invoke('data_stats');
    if (run !== runs.stats) return;
    state.stats = reply;
  } catch (e) {
    if (run !== runs.stats) return;
    state.statsError = String(e);
  }
  renderStats();
  if (state.stats && state.statsZone) changeStatsZone(state.statsZone);
}

function figure(label, value, note) {
  const v = typeof value === 'number' ? Number(value).toLocaleString() : String(value);
  return '<div class="fig"><span class="fig-label">' + esc(label) + '</span><span class="fig-value" data-tip="' + esc(v) + '">' + esc(v) + '</span>'
    + (note ? '<span class="fig-note muted small">' + esc(note) + '</span>' : '') + '</div>';
}

function renderStats() {
  renderNav();
  renderLoadedNow();
  renderFunStats();
  const el = $('statsPage');
  let html = '<h2>What\'s available</h2>';
  const s = state.stats;
  if (!state.sources.length) html += '<p class="muted">Stats appear here once data is loaded.</p>';
  else if (ownerMissing()) html += ownerWait();
  else if (state.statsError) html += '<p class="warn-text">' + esc(state.statsError) + '</p>';
  else if (!s) html += '<p class="muted">Counting…</p>';
  else {
    const n = s.entries || 0;
    html += '<div class="stat-total"><span class="big-number">' + esc(Number(n).toLocaleString()) + '</span> ' + (n === 1 ? 'entry' : 'entries') + '</div>';
    if (s.first) html += '<p class="muted small">' + esc(fmtDate(s.first) + ' to ' + fmtDate(s.last)) + '</p>';
    const c = s.counts || {};
    const people = state.people ? peopleGroups().groups.length : 0;
    const att = [];
    if (c.attachments_missing) att.push(Number(c.attachments_missing).toLocaleString() + ' not found');
    if (c.attachments_left_out) att.push(Number(c.attachments_left_out).toLocaleString() + ' left out');
    html += '<div class="figs">' + figure('Conversations', s.conversations || 0, s.groups ? count(s.groups, 'group', 'groups') : '')
      + figure('People', people) + figure('Sent', s.sent || 0) + figure('Received', s.received || 0)
      + figure('Attachments', c.attachments || 0, att.join(', ')) + figure('Reactions', c.reactions || 0)
      + (c.edited ? figure('Edited', c.edited) : '') + (c.unsent ? figure('Unsent', c.unsent) : '')
      + (c.deleted ? figure('Recently Deleted', c.deleted) : '') + (c.not_in_newer_copy ? figure('Not in newer copy', c.not_in_newer_copy) : '') + '</div>';
    let wide = '';
    if (s.busiest_year) wide += figure('Busiest year', s.busiest_year.label, count(s.busiest_year.count, 'entry', 'entries'));
    if (s.busiest_conversation) wide += figure('Busiest conversation', s.busiest_conversation.label, count(s.busiest_conversation.count, 'entry', 'entries'));
    if (wide) html += '<div class="figs wide">' + wide + '</div>';
  }
  el.innerHTML = html;
}

function localZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || '';
  } catch (e) {
    return '';
  }
}

function zoneOffset(zone) {
  if (offsets.has(zone)) return offsets.get(zone);
  let off = '';
  try {
    const parts = new Intl.DateTimeFormat('en-US', { timeZone: zone || undefined, timeZoneName: 'shortOffset' }).formatToParts(new Date());
    off = (parts.find((p) => p.type === 'timeZoneName') || {}).value || '';
  } catch (e) {
    off = '';
  }
  offsets.set(zone, off);
  return off;
}

function offsetMinutes(off) {
  const m = /^GMT([+-])(\d{1,2})(?::(\d{2}))?$/.exec(off || '');
  if (!m) return 0;
  return (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3] || 0));
}

function zoneCity(zone) {
  return String(zone || '').split('/').pop().replace(/_/g, ' ');
}

function zoneLabel(zone) {
  if (!zone) return computerAtStart();
  const listed = COMMON_ZONES.find((z) => z[0] === zone);
  return listed ? listed[1] : zoneCity(zone);
}

async function changeStatsZone(zone) {
  const run = ++zoneRun;
  const was = state.statsZone;
  state.statsZone = zone || null;
  state.statsZoneError = null;
  state.statsZoneBusy = true;
  renderFunStats();
  const scope = state.statsScope;
  try {
    const activity = await api.invoke('activity_stats', { zone: zone || null, chatIds: scope ? scope.ids : null, chat_ids: scope ? scope.ids : null });
    if (run !== zoneRun) return;
    if (scope) scope.activity = activity;
    else if (state.stats) state.stats.activity = activity;
  } catch (e) {
    if (run !== zoneRun) return;
    // The figures stay those of the zone they were worked out in, and so does the button.
    state.statsZone = was;
    state.statsZoneError = String(e);
  }
  state.statsZoneBusy = false;
  renderFunStats();
}

async function loadScopedStats() {
  const scope = state.statsScope;
  if (!scope) return;
  renderFunStats();
  try {
    scope.activity = await api.invoke('activity_stats', { zone: state.statsZone, chatIds: scope.ids, chat_ids: scope.ids });
  } catch (e) {
    scope.activity = { months: [] };
    state.statsZoneError = String(e);
  }
  if (state.statsScope === scope) renderFunStats();
}

function hourName(h) {
  return (h % 12 === 0 ? 12 : h % 12) + (h < 12 ? 'am' : 'pm');
}

function pct(part, whole) {
  return whole ? Math.round((part / whole) * 100) : 0;
}

function busiest(counts) {
  let at = -1;
  let max = 0;
  (counts || []).forEach((n, i) => { if (n > max) { max = n; at = i; } });
  return { at, max };
}

function monthName(key) {
  const [y, m] = key.split('-').map(Number);
  return new Date(y, m - 1, 1).toLocaleDateString(undefined, { month: 'short', year: 'numeric' });
}

// Labels under the timeline's columns: months for up to two years (with the year wherever it
// changes), else the years, spaced so that they never run into each other.
function timelineAxis(all) {
  const at = (i) => ((i + 0.5) / all.length) * 100;
  const label = (i, text) => '<span class="tick" style="left:' + at(i).toFixed(2) + '%">' + esc(text) + '</span>';
  if (all.length <= 24) {
    const every = all.length <= 8 ? 1 : all.length <= 14 ? 2 : 3;
    let shownYear = null;
    return all.map((key, i) => {
      if (i % every) return '';
      const [y, m] = key.split('-').map(Number);
      const month = formatter('monthShort', { month: 'short' }).format(new Date(y, m - 1, 1));
      const text = y === shownYear ? month : month + ' ' + y;
      shownYear = y;
      return label(i, text);
    }).join('');
  }
  const span = Number(all[all.length - 1].slice(0, 4)) - Number(all[0].slice(0, 4));
  const step = span > 16 ? 3 : span > 8 ? 2 : 1;
  return all.map((key, i) => {
    const year = Number(key.slice(0, 4));
    return key.endsWith('-01') && year % step === 0 ? label(i, String(year)) : '';
  }).join('');
}

function timeline(months) {
  const first = months[0].month;
  const last = months[months.length - 1].month;
  const byKey = new Map(months.map((m) => [m.month, m.by_app || {}]));
  const all = [];
  let [y, m] = first.split('-').map(Number);
  for (;;) {
    const key = y + '-' + String(m).padStart(2, '0');
    all.push(key);
    if (key >= last) break;
    m += 1;
    if (m > 12) { m = 1; y += 1; }
  }
  const present = SERIES.filter((sr) => months.some((x) => (x.by_app || {})[sr] > 0));
  let peak = 0;
  let peakAt = first;
  for (const key of all) {
    const t = Object.values(byKey.get(key) || {}).reduce((a, b) => a + b, 0);
    if (t > peak) { peak = t; peakAt = key; }
  }
  const cols = all.map((key) => {
    const by = byKey.get(key) || {};
    const t = present.reduce((a, sr) => a + (by[sr] || 0), 0);
    const parts = present.filter((sr) => by[sr]).map((sr) => sr + ' ' + Number(by[sr]).toLocaleString());
    const tip = monthName(key) + ': ' + (parts.length ? parts.join(', ') : 'nothing');
    const segs = present.filter((sr) => by[sr]).map((sr) => '<span class="seg ' + SERIES_CLASS[sr] + '" style="height:' + ((by[sr] / t) * 100).toFixed(1) + '%"></span>').join('');
    return '<span class="col" data-tip="' + esc(tip) + '" style="height:' + (peak ? ((t / peak) * 100).toFixed(1) : '0.0') + '%">' + segs + '</span>';
  }).join('');
  const axis = timelineAxis(all);
  return '<section class="chart-card"><h3>Timeline ' + present.map((sr) => '<span class="legend"><span class="swatch ' + SERIES_CLASS[sr] + '"></span>' + esc(sr) + '</span>').join('') + '</h3>'
    + '<p class="muted small">' + esc('Peak: ' + count(Math.max(1, peak), 'entry', 'entries') + ' in ' + monthName(peakAt)) + '</p>'
    + '<div class="columns timeline" role="img" aria-label="' + esc('Entries per month from ' + monthName(first) + ' to ' + monthName(last)) + '">' + cols + '</div>'
    + '<div class="axis">' + axis + '</div></section>';
}

function columnChart(title, values, tip, label, name) {
  const max = Math.max(1, ...values);
  return '<section class="chart-card"><h3>' + esc(title) + '</h3><div class="columns small-chart" role="img" aria-label="' + esc(name) + '">'
    + values.map((v, i) => '<span class="col" data-tip="' + esc(tip(i, v)) + '" style="height:' + ((v / max) * 100).toFixed(1) + '%"><span class="seg sw-messages" style="height:100%"></span></span>').join('')
    + '</div><div class="col-labels">' + values.map((_, i) => '<span>' + esc(label(i)) + '</span>').join('') + '</div></section>';
}

function splitBar(you, them, width) {
  const all = you + them;
  return '<span class="split" style="width:' + (width == null ? 100 : width) + '%">' + (you ? '<span class="you" style="flex:' + you + '"></span>' : '')
    + (them ? '<span class="them" style="flex:' + them + '"></span>' : '') + '</span>' + (all ? '' : '');
}

function renderFunStats() {
  const el = $('funStats');
  const scope = state.statsScope;
  const activity = scope ? scope.activity : state.stats && state.stats.activity;
  const hide = (state.read && state.readView === 'messages') || !state.sources.length || (!scope && !(activity && (activity.months || []).length));
  if (hide) {
    el.hidden = true;
    el.innerHTML = '';
    return;
  }
  el.hidden = false;
  const zone = state.statsZone;
  const offset = zoneOffset(zone || localZone());
  let html = '<div class="fun-head"><h2>' + esc(scope ? 'Stats for ' + scope.title : 'Stats for all data') + '</h2>'
    + '<div class="zone-menu"><span class="muted small">Time zone</span> <button type="button" id="zoneBtn" class="small" aria-haspopup="true" aria-expanded="' + (menuOpen === 'zone') + '"' + (state.statsZoneBusy ? ' disabled' : '') + '>'
    + esc(zoneLabel(zone) + ' · ' + offset) + '</button><div id="zonePop" class="pop"' + (menuOpen === 'zone' ? '' : ' hidden') + '><input type="search" id="zoneSearch" placeholder="Search city, country or GMT+13" aria-label="Search time zones"><div id="zoneList"></div></div></div></div>';
  // The time-zone menu's search is drawn afresh with the panel: what is typed there stays.
  const draw = (markup) => {
    const putBack = keepTyping(el);
    el.innerHTML = markup;
    putBack();
    if (menuOpen === 'zone') zoneRows();
  };
  if (scope && !activity) {
    draw(html + '<p class="muted">Working it out…</p>');
    return;
  }
  const months = (activity && activity.months) || [];
  html += '<p class="muted small">Worked out on ' + thisComputer() + ' from every message counted once. Messages don\'t record where they were sent, so pick the time zone you were mostly in for true hours. Nothing here is saved or exported.</p>';
  if (state.statsZoneBusy) html += '<p class="muted">Working it out…</p>';
  if (state.statsZoneError) html += '<div class="notice error">' + esc(state.statsZoneError) + '</div>';
  if (!months.length) {
    draw(html + '<p class="muted">Nothing dated to show.</p>');
    return;
  }
  const a = activity;
  const tiles = [];
  if (a.busiest_day) tiles.push(['Busiest day', lastLabel(a.busiest_day.label), count(a.busiest_day.count, 'entry', 'entries')]);
  const years = (a.years || []).filter((y) => y.sent || y.received);
  const sent = years.reduce((n, y) => n + (y.sent || 0), 0);
  const all = years.reduce((n, y) => n + (y.sent || 0) + (y.received || 0), 0);
  if (all) tiles.push(['You sent', pct(sent, all) + '%', 'of messages, ' + sent.toLocaleString() + ' of ' + all.toLocaleString()]);
  const you = (a.starts && a.starts.you) || 0;
  const starts = you + ((a.starts && a.starts.them) || 0);
  if (starts) tiles.push(['You start', pct(you, starts) + '%', 'of conversations, ' + you.toLocaleString() + ' of ' + starts.toLocaleString()]);
  const streak = a.longest_streak || 0;
  tiles.push(['Longest streak', streak === 1 ? '1 day' : Number(streak).toLocaleString() + ' days', 'in a row']);
  const hour = busiest(a.hours);
  const wd = busiest(a.weekdays);
  // With nothing counted there is no busiest hour or weekday.
  tiles.push(['Busiest hour', hour.at < 0 ? 'none' : hourName(hour.at), count(hour.max, 'message', 'messages')]);
  tiles.push(['Busiest weekday', wd.at < 0 ? 'none' : WEEKDAYS[wd.at], count(wd.max, 'message', 'messages')]);
  html += '<div class="tiles">' + tiles.map(([l, v, n]) => figure(l, v, n)).join('') + '</div>';
  html += timeline(months);
  const hours = a.hours && a.hours.length === 24 ? a.hours : new Array(24).fill(0);
  const days = a.weekdays && a.weekdays.length === 7 ? a.weekdays : new Array(7).fill(0);
  const words = a.words || [];
  const wmax = Math.max(1, ...words.map((w) => w.count));
  html += '<div class="chart-grid">' + columnChart('Message times', hours, (i, v) => hourName(i) + ': ' + count(v, 'message', 'messages'),
    (i) => (i % 6 === 0 ? hourName(i) : ''), 'Messages by hour of the day')
    + columnChart('Days of the week', days, (i, v) => WEEKDAYS[i] + ': ' + count(v, 'message', 'messages'), (i) => WEEKDAYS[i].slice(0, 3), 'Messages by day of the week')
    + '<section class="chart-card"><h3>Most common words</h3><p class="muted small">Leaves out everyday English words like "the".</p>'
    + words.map((w) => '<div class="bar-row" data-tip="' + esc(w.word + ': ' + count(w.count, 'time', 'times')) + '"><span>' + esc(w.word) + '</span><span class="bar"><span style="width:'
      + ((w.count / wmax) * 100).toFixed(1) + '%"></span></span><span class="muted small">' + esc(Number(w.count).toLocaleString()) + '</span></div>').join('') + '</section></div>';
  const emoji = a.emoji || [];
  if (years.length || emoji.length) {
    const legend = '<span class="legend"><span class="swatch you"></span>You</span><span class="legend"><span class="swatch them"></span>Them</span>';
    let yearCard = '<div></div>';
    if (years.length) {
      yearCard = '<section class="chart-card"><h3>You and them, each year ' + legend + '</h3><p class="muted small">The share of messages you sent. A conversation starts with its first message, or after '
        + QUIET_GAP_HOURS + ' hours with nothing said.</p>' + years.map((y) => '<div class="bar-row" data-tip="' + esc(y.year + ': you sent ' + Number(y.sent).toLocaleString() + ', they sent '
        + Number(y.received).toLocaleString()) + '"><span>' + esc(y.year) + '</span>' + splitBar(y.sent, y.received) + '<span class="muted small">' + pct(y.sent, y.sent + y.received) + '%</span></div>').join('') + '</section>';
    }
    let emojiCard = '';
    if (emoji.length) {
      const emax = Math.max(1, ...emoji.map((e) => e.yours + e.theirs));
      emojiCard = '<section class="chart-card"><h3>Top emoji ' + legend + '</h3><p class="muted small">In messages and as reactions. iMessage\'s laugh reaction has no emoji, so it shows as Ha ha.</p>'
        + emoji.map((e) => '<div class="bar-row" data-tip="' + esc(e.emoji + ': you ' + Number(e.yours).toLocaleString() + ', them ' + Number(e.theirs).toLocaleString()) + '"><span>' + esc(e.emoji) + '</span>'
          + '<span class="bar">' + splitBar(e.yours, e.theirs, ((e.yours + e.theirs) / emax * 100).toFixed(1)) + '</span><span class="muted small">' + esc(Number(e.yours + e.theirs).toLocaleString()) + '</span></div>').join('') + '</section>';
    }
    html += '<div class="chart-grid two">' + yearCard + emojiCard + '</div>';
  }
  draw(html + '<div id="funTip" class="fun-tip" hidden></div>');
}

function zoneRows() {
  const q = $('zoneSearch').value.trim().toLowerCase();
  const norm = (s) => s.toLowerCase().replace(/_/g, ' ');
  const here = localZone();
  const rows = [];
  if (!q || norm(['this mac', here, zoneOffset(here)].join(' ')).includes(q)) {
    rows.push(pickRow('', !state.statsZone, zoneOffset(here), esc(computerAtStart() + ' (' + zoneCity(here) + ')')));
  }
  const listed = COMMON_ZONES.filter((z) => !q || norm([z[0], z[1], z[2] || '', zoneOffset(z[0])].join(' ')).includes(q))
    .map((z, i) => [z, i]).sort((a, b) => offsetMinutes(zoneOffset(a[0][0])) - offsetMinutes(zoneOffset(b[0][0])) || a[1] - b[1]);
  for (const [z] of listed) rows.push(pickRow(z[0], state.statsZone === z[0], zoneOffset(z[0]), esc(z[1])));
  if (q && Intl.supportedValuesOf) {
    const known = new Set(COMMON_ZONES.map((z) => z[0]));
    const more = Intl.supportedValuesOf('timeZone').filter((z) => !known.has(z) && norm(z).includes(q)).slice(0, 40);
    for (const z of more) rows.push(pickRow(z, state.statsZone === z, zoneOffset(z), esc(zoneCity(z))));
  }
  $('zoneList').innerHTML = rows.join('') || '<p class="muted small">No matching time zones.</p>';
}

function pickRow(value, selected, main, place, n) {
  return '<button type="button" class="pick-row' + (selected ? ' on' : '') + '" data-value="' + esc(value) + '"><b>' + esc(main) + '</b>' + (place ? ' <span>' + place + '</span>' : '')
    + (n != null ? ' <span class="muted small">' + esc(Number(n).toLocaleString()) + '</span>' : '') + '</button>';
}

function wireStats() {
  const panel = $('funStats');
  panel.addEventListener('click', (e) => {
    const t = e.target;
    if (t.id === 'zoneBtn') return toggleMenu('zone');
    const row = t.closest('#zoneList .pick-row');
    if (row) {
      openFilterMenu('');
      changeStatsZone(row.dataset.value);
    }
  });
  panel.addEventListener('pointermove', (e) => {
    const tip = $('funTip');
    if (!tip) return;
    const holder = e.target.closest('[data-tip]');
    if (!holder) {
      tip.hidden = true;
      return;
    }
    tip.textContent = holder.dataset.tip;
    tip.hidden = false;
    const left = Math.min(e.clientX + 12, window.innerWidth - tip.offsetWidth - 8);
    tip.style.left = left + 'px';
    tip.style.top = (e.clientY - 10 - tip.offsetHeight) + 'px';
  });
  panel.addEventListener('pointerleave', () => { const tip = $('funTip'); if (tip) tip.hidden = true; });
}

wireStats();

// The floating tip: any element's data-tip outside the activity panel shows at once under it, on
// pointer or focus, and goes with the pointer, the focus or any scroll.
let tipFor = null;

function showFloatTip(el) {
  let tip = $('floatTip');
  if (!tip) {
    tip = document.createElement('div');
    tip.id = 'floatTip';
    tip.className = 'float-tip';
    tip.setAttribute('role', 'tooltip');
    tip.hidden = true;
    document.body.appendChild(tip);
  }
  // A modal dialog sits above the page, so a tip for something inside it is shown inside it.
  const host = el.closest('dialog[open]') || document.body;
  if (tip.parentElement !== host) host.appendChild(tip);
  tipFor = el;
  tip.textContent = el.dataset.tip;
  tip.hidden = false;
  const r = el.getBoundingClientRect();
  const w = tip.offsetWidth;
  const h = tip.offsetHeight;
  const left = Math.max(8, Math.min(r.left + r.width / 2 - w / 2, window.innerWidth - 8 - w));
  let top = r.bottom + 6;
  if (top + h > window.innerHeight - 8) top = r.top - 6 - h;
  tip.style.left = left + 'px';
  tip.style.top = top + 'px';
  if (!el.hasAttribute('aria-describedby')) {
    el.setAttribute('aria-describedby', 'floatTip');
    el.dataset.tipDescribed = '1';
  }
}

function hideFloatTip() {
  const tip = $('floatTip');
  if (tip) tip.hidden = true;
  if (tipFor && tipFor.dataset.tipDescribed) {
    tipFor.removeAttribute('aria-describedby');
    delete tipFor.dataset.tipDescribed;
  }
  tipFor = null;
}

function tipHolder(target) {
  const el = target instanceof Element ? target.closest('[data-tip]') : null;
  return el && !el.closest('#funStats') && el.dataset.tip ? el : null;
}

function wireFloatTip() {
  document.addEventListener('pointerover', (e) => {
    const el = tipHolder(e.target);
    if (el && el !== tipFor) showFloatTip(el);
    else if (!el && tipFor && document.activeElement !== tipFor) hideFloatTip();
  });
  document.addEventListener('pointerout', (e) => {
    if (tipFor && !(e.relatedTarget instanceof Node && tipFor.contains(e.relatedTarget)) && tipFor.contains(e.target)) hideFloatTip();
  });
  document.addEventListener('focusin', (e) => {
    const el = tipHolder(e.target);
    if (el) showFloatTip(el);
  });
  document.addEventListener('focusout', () => { if (tipFor) hideFloatTip(); });
  document.addEventListener('scroll', () => { if (tipFor) hideFloatTip(); }, true);
}

wireFloatTip();
