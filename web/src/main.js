// The dashboard: which cards and ancient options win, the runs one by one,
// a query box, and the stored tables. The whole state of a page is in its
// URL (/?view=cards&character=...), so that a link shares it and the back
// button returns to it.
import { destroyCharts, redrawCharts } from './charts.js';
import { errorNote, filterOptions } from './controls.js';
import { carried } from './filters.js';
import { choice } from './pages/choice.js';
import { ancients, cards, relics } from './pages/choices.js';
import { deaths } from './pages/deaths.js';
import { docs } from './pages/docs.js';
import { overview } from './pages/overview.js';
import { run } from './pages/run.js';
import { runs } from './pages/runs.js';
import { sql } from './pages/sql.js';
import { tables } from './pages/tables.js';
import { trends } from './pages/trends.js';
import { el, getJson, onNavigate, params, plural, urlFor } from './util.js';

const VIEWS = [
  ['overview', 'Overview', overview],
  ['cards', 'Cards', cards],
  ['ancients', 'Ancients', ancients],
  ['relics', 'Relics', relics],
  ['runs', 'Runs', runs],
  ['trends', 'Trends', trends],
  ['deaths', 'Deaths', deaths],
  ['sql', 'SQL', sql],
  ['tables', 'Tables', tables],
];
const PAGES = {
  ...Object.fromEntries(VIEWS.map(([v, , page]) => [v, page])),
  run,
  choice,
  docs,
};
// Pages of the stored rows, which no filter of the figures applies to: the
// top menu's links to them carry none.
const UNFILTERED = new Set(['sql', 'tables']);

function currentView(p) {
  const view = p.get('view');
  if (view && PAGES[view]) return view;
  return p.get('name') ? 'tables' : 'overview'; // links of the first interface
}

let rendering = 0;

async function render() {
  const p = params();
  const view = currentView(p);
  const ticket = ++rendering;
  for (const a of document.querySelectorAll('#nav a')) {
    const parent = {
      run: 'runs',
      choice: { card: 'cards', ancient: 'ancients', relic: 'relics' }[p.get('kind')],
    };
    const here = a.dataset.view === view || parent[view] === a.dataset.view;
    if (here) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
    // Moving between pages keeps the filters they share.
    const keep = UNFILTERED.has(a.dataset.view) ? {} : carried(p);
    a.setAttribute('href', urlFor({ view: a.dataset.view, ...keep }));
  }
  const main = document.getElementById('page');
  main.setAttribute('aria-busy', 'true');
  let nodes;
  try {
    nodes = await PAGES[view](p);
  } catch (err) {
    nodes = [errorNote(err)];
  }
  if (ticket !== rendering) return; // a later navigation won
  const focus = focusAfter(main, view);
  destroyCharts();
  main.replaceChildren(...nodes.flat().filter(Boolean));
  focus();
  main.dataset.view = view;
  main.removeAttribute('aria-busy');
  performance.mark('rendered'); // how long a page takes: see the browser test
  const names = {
    run: 'Run',
    choice: p.get('name') || 'Choice',
    docs: 'How the figures are computed',
  };
  const label = names[view] || VIEWS.find(([v]) => v === view)[1];
  document.title = `${label} \u2013 runsift`;
}

// Where the focus goes once the page of view replaces what main holds.
// The control that acted keeps it on the new page (a filter, so that the
// arrow keys go on walking its choices; a sort button; the pager's buttons),
// found again by its name or its words; a control gone or turned off, or a
// move to another page, hands it to the new page's heading. A focus outside
// the page (the top menu, the theme) stays where it is.
function focusAfter(main, view) {
  const was = document.activeElement;
  if (!was || !main.contains(was)) return () => {};
  const sameView = main.dataset.view === view;
  const name = was.getAttribute('name');
  const words = was.textContent;
  const tag = was.tagName;
  return () => {
    let again = null;
    if (sameView && name) {
      again = main.querySelector(`${tag}[name="${CSS.escape(name)}"]`);
    } else if (sameView && tag === 'BUTTON') {
      again = [...main.querySelectorAll('button')].find((b) => b.textContent === words);
    }
    if (again && !again.disabled) {
      again.focus();
      return;
    }
    const heading = main.querySelector('h2');
    if (heading) {
      heading.setAttribute('tabindex', '-1');
      heading.focus();
    }
  };
}

// --- Light and dark ---

function applyTheme(theme) {
  if (theme) document.documentElement.dataset.theme = theme;
  else delete document.documentElement.dataset.theme;
  const dark = theme ? theme === 'dark' : matchMedia('(prefers-color-scheme: dark)').matches;
  const button = document.getElementById('theme');
  button.textContent = dark ? 'light theme' : 'dark theme';
  button.setAttribute('aria-pressed', String(dark));
}

function toggleTheme() {
  const dark = document.documentElement.dataset.theme
    ? document.documentElement.dataset.theme === 'dark'
    : matchMedia('(prefers-color-scheme: dark)').matches;
  const theme = dark ? 'light' : 'dark';
  try {
    localStorage.setItem('theme', theme);
  } catch {
    /* private mode */
  }
  applyTheme(theme);
  redrawCharts(); // the charts take their colours from the theme
}

// --- Indexing progress, then new runs ---

// While the scan runs, the header shows its progress every second. After
// it, runsift goes on indexing runs the game adds: a slower look, only while
// the page is in view, notices them and offers to draw the page again with
// them, so that a page is never redrawn under the reader.
const SCAN_POLL_MS = 1000;
const LIVE_POLL_MS = 5000;

const runCount = (n) => plural(n, 'run');

function statusText(s) {
  if (!s.done) return `indexing\u2026 ${runCount(s.digested)} digested so far`;
  const stored =
    s.stored === null
      ? `${runCount(s.digested)} indexed by this start`
      : `${runCount(s.stored)} in the database (${s.digested.toLocaleString('en')} new this start)`;
  return stored + (s.skipped ? `, ${s.skipped.toLocaleString('en')} skipped` : '');
}

// Resolves after ms, or once the page is in view again when it is hidden.
function pause(ms) {
  return new Promise((resolve) => {
    setTimeout(() => {
      if (!document.hidden) return resolve();
      document.addEventListener('visibilitychange', () => resolve(), { once: true });
    }, ms);
  });
}

async function watchProgress() {
  const status = document.getElementById('status');
  const news = document.getElementById('news');
  let wasDone = null;
  let drawn = null; // the stored runs the figures on the page were drawn from
  news.addEventListener('click', async () => {
    news.hidden = true;
    drawn = Number(news.dataset.stored);
    await filterOptions(true);
    render();
  });
  for (;;) {
    try {
      const s = await getJson('/api/status');
      status.textContent = statusText(s);
      status.classList.toggle('busy', !s.done);
      if (s.done && wasDone === false) {
        await filterOptions(true);
        render();
      }
      if (s.done && drawn === null) drawn = s.stored;
      const added = s.done && s.stored !== null && drawn !== null ? s.stored - drawn : 0;
      news.hidden = added <= 0;
      if (added > 0) {
        news.textContent = `${added.toLocaleString('en')} new run${added === 1 ? '' : 's'} \u2014 refresh`;
        news.dataset.stored = String(s.stored);
      }
      wasDone = s.done;
    } catch {
      status.textContent = 'the server does not answer';
    }
    await pause(wasDone ? LIVE_POLL_MS : SCAN_POLL_MS);
  }
}

function start() {
  const nav = document.getElementById('nav');
  nav.replaceChildren(
    ...VIEWS.map(([view, label]) => {
      const a = el('a', { href: urlFor({ view }), 'data-view': view }, label);
      a.addEventListener('click', (e) => {
        if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey) return;
        e.preventDefault();
        history.pushState(null, '', a.getAttribute('href'));
        render();
      });
      return el('li', {}, a);
    }),
  );
  // The skip link moves the focus without a new address (a #fragment would
  // be a history entry of its own).
  document.querySelector('a.skip').addEventListener('click', (e) => {
    e.preventDefault();
    document.getElementById('page').focus();
  });
  let saved = null;
  try {
    saved = localStorage.getItem('theme');
  } catch {
    /* private mode */
  }
  applyTheme(saved);
  document.getElementById('theme').addEventListener('click', toggleTheme);
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    if (!document.documentElement.dataset.theme) {
      applyTheme(null);
      redrawCharts();
    }
  });
  onNavigate(render);
  window.addEventListener('popstate', render);
  render();
  watchProgress();
}

start();
