// The dashboard: which cards and ancient options win, the runs one by one,
// a query box, and the stored tables. The whole state of a page is in its
// URL (/?view=cards&character=...), so that a link shares it and the back
// button returns to it.
import { destroyCharts } from './charts.js';
import { errorNote, filterOptions } from './controls.js';
import { choice } from './pages/choice.js';
import { ancients, cards, relics } from './pages/choices.js';
import { deaths } from './pages/deaths.js';
import { overview } from './pages/overview.js';
import { run } from './pages/run.js';
import { runs } from './pages/runs.js';
import { sql } from './pages/sql.js';
import { tables } from './pages/tables.js';
import { el, getJson, onNavigate, params, urlFor } from './util.js';

const VIEWS = [
  ['overview', 'Overview', overview],
  ['cards', 'Cards', cards],
  ['ancients', 'Ancients', ancients],
  ['relics', 'Relics', relics],
  ['runs', 'Runs', runs],
  ['deaths', 'Deaths', deaths],
  ['sql', 'SQL', sql],
  ['tables', 'Tables', tables],
];
const PAGES = {
  ...Object.fromEntries(VIEWS.map(([v, , page]) => [v, page])),
  run,
  choice,
};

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
  // A filter that changed keeps the focus, so that the arrow keys go on
  // walking its choices.
  const focused = document.activeElement;
  const refocus =
    focused && focused.closest && focused.closest('form.filters') ? focused.name : null;
  destroyCharts();
  main.replaceChildren(...nodes.flat().filter(Boolean));
  if (refocus) {
    const again = main.querySelector(`form.filters [name="${CSS.escape(refocus)}"]`);
    if (again) again.focus();
  }
  main.dataset.view = view;
  main.removeAttribute('aria-busy');
  performance.mark('rendered'); // how long a page takes: see the browser test
  const names = { run: 'Run', choice: p.get('name') || 'Choice' };
  const label = names[view] || VIEWS.find(([v]) => v === view)[1];
  document.title = `${label} \u2013 runsift`;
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
  render(); // the charts take their colours from the theme
}

// --- Indexing progress, then new runs ---

// While the scan runs, the header shows its progress every second. After
// it, runsift goes on indexing runs the game adds: a slower look, only while
// the page is in view, notices them and offers to draw the page again with
// them, so that a page is never redrawn under the reader.
const SCAN_POLL_MS = 1000;
const LIVE_POLL_MS = 5000;

const runCount = (n) => `${n.toLocaleString('en')} run${n === 1 ? '' : 's'}`;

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
        history.pushState(null, '', urlFor({ view }));
        render();
      });
      return el('li', {}, a);
    }),
  );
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
      render();
    }
  });
  onNavigate(render);
  window.addEventListener('popstate', render);
  render();
  watchProgress();
}

start();
