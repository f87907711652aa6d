// The dashboard in a real browser: Chromium (Debian's) driven by Playwright
// over the real program on a generated profile. Each page renders with its
// chart, a filter changes the URL and the figures and the back button
// returns, a URL gives back its state, the theme switches, a run's page shows
// its choices, and the query box answers. Screenshots of every page, light
// and dark, desktop and phone, go to RUNSIFT_SCREENSHOTS for a reviewer.
//
// node dashboard.test.cjs <runsift> <genprofile>   (NODE_PATH: the web packages)
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [runsift, genprofile] = process.argv.slice(2);
const shots = process.env.RUNSIFT_SCREENSHOTS || path.join(os.tmpdir(), 'runsift-screenshots');
const base = 'http://127.0.0.1:4213';
const RUNS = 120;

function startProgram(home) {
  const profile = path.join(home, 'profile');
  execFileSync(genprofile, ['--out', profile, '--runs', String(RUNS), '--seed', '7']);
  // One file the scanner cannot decode: the overview lists it.
  fs.writeFileSync(path.join(profile, 'saves', 'history', 'broken.run'), '{"not": "a run"');
  // The browser launcher is a stub: this test brings its own browser.
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const child = spawn(runsift, ['--profile', profile, '--database', path.join(home, 'db.sqlite3')], {
    env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, XDG_CACHE_HOME: path.join(home, 'cache') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const indexed = new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      if (err.includes('indexed all runs')) resolve();
    });
    child.on('exit', (code) => reject(new Error(`runsift ended (${code}): ${err}`)));
    setTimeout(() => reject(new Error('no "indexed all runs" within 120 s: ' + err)), 120_000).unref();
  });
  return { child, indexed };
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
}

// A screenshot of every page in the light and the dark theme, on a
// desktop and on a phone 390 px wide: <page>-<theme>[-phone].png.
async function gallery(page) {
  await page.evaluate(() => localStorage.removeItem('theme'));  // the system's theme
  await page.goto(base + '/');
  const ask = (url) => page.evaluate(async (u) => (await fetch(u)).json(), url);
  const card = (await ask('/api/cards')).rows[0].name;
  const run = (await ask('/api/runs?size=1')).rows[0].id;
  const pages = [
    ['overview', '/', 'overview'], ['cards', '/?view=cards', 'cards'],
    ['ancients', '/?view=ancients', 'ancients'], ['relics', '/?view=relics', 'relics'],
    ['card', `/?view=choice&kind=card&name=${encodeURIComponent(card)}`, 'choice'],
    ['runs', '/?view=runs', 'runs'], ['run', `/?view=run&id=${run}`, 'run'],
    ['trends', '/?view=trends', 'trends'],
    ['sql', '/?view=sql', 'sql'], ['tables', '/?view=tables&name=RunStat', 'tables'],
    ['docs', '/?view=docs', 'docs'], ['cards-empty', '/?view=cards&character=nobody', 'cards'],
  ];
  for (const [width, height, suffix] of [[1366, 800, ''], [390, 844, '-phone']]) {
    await page.setViewportSize({ width, height });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, target, view] of pages) {
        await page.goto(base + target);
        await rendered(page, view);
        if (view === 'sql') {
          await page.click('form.sql button[type="submit"]');
          await page.waitForSelector('main .table-wrap');
        }
        await page.waitForFunction(() => [...document.querySelectorAll('main canvas')].every((c) => c.hasAttribute('width')));
        await page.mouse.move(0, 0);
        await shot(page, `${name}-${scheme}${suffix}`);
      }
    }
  }
}

// Waits until the page of view has rendered, charts included.
async function rendered(page, view, charts = 0) {
  await page.waitForSelector(`main[data-view="${view}"]:not([aria-busy])`);
  if (charts) {
    await page.waitForFunction((n) => document.querySelectorAll('main canvas[width]').length >= n, charts);
  }
  const error = await page.$('main .error');
  assert.equal(error && (await error.textContent()), null, `${view}: error shown`);
}

// Every visible text on the page against what is behind it, opacity and
// translucent layers included: the texts with a contrast under 4.5:1.
function lowContrast(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const p = c.match(/rgba?\(([^)]+)\)/)[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
    const luminance = (c) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    const behind = (e) => {
      const layers = [];
      for (let a = e; a; a = a.parentElement) {
        const c = parse(getComputedStyle(a).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      return layers.reverse().reduce((under, top) => over(top, under), [255, 255, 255, 1]);
    };
    const low = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const e = n.parentElement;
      if (!n.textContent.trim() || !e.getClientRects().length || e.closest('select')) continue;
      let opacity = 1;
      for (let a = e; a; a = a.parentElement) opacity *= Number(getComputedStyle(a).opacity);
      const fg = parse(getComputedStyle(e).color);
      fg[3] *= opacity;
      const bg = behind(e);
      const [hi, lo] = [luminance(over(fg, bg)), luminance(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5) low.push(`${ratio.toFixed(2)}:1 ${e.tagName.toLowerCase()}.${e.className} "${n.textContent.trim().slice(0, 30)}"`);
    }
    return low;
  });
}

const firstRow = (page) => page.$eval('main tbody tr', (tr) => tr.textContent);

// No axis of a chart on the page repeats a tick label.
async function distinctTicks(page, view, some = true) {
  await page.waitForFunction(() => [...document.querySelectorAll('main canvas')]
    .every((c) => Object.keys(c.dataset).some((k) => k.startsWith('ticks'))));
  const axes = await page.$$eval('main canvas', (canvases) => canvases.flatMap((c) =>
    Object.entries(c.dataset).filter(([k]) => k.startsWith('ticks'))
      .map(([k, v]) => [c.getAttribute('aria-label') + ' ' + k, JSON.parse(v).map(String)])));
  assert.ok(axes.length > 0 || !some, `${view}: no chart axes`);
  for (const [axis, labels] of axes) {
    assert.equal(new Set(labels).size, labels.length, `${view}: ${axis} repeats a tick label: ${labels}`);
  }
}

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'runsift-browser-'));
  const { child, indexed } = startProgram(home);
  let context;
  try {
    await indexed;
    context = await chromium.launchPersistentContext(path.join(home, 'chromium'), {
      executablePath: process.env.RUNSIFT_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 1366, height: 800 },
      colorScheme: 'light',
      acceptDownloads: true,
    });
    const page = context.pages()[0] || (await context.newPage());
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(m.text());
    });
    // Every answer is good, but the query box's refusal of a write below.
    page.on('response', (r) => {
      if (r.status() >= 400 && !r.url().endsWith('/api/sql')) problems.push(`${r.status()} ${r.url()}`);
    });
    // Nothing the page loads comes from elsewhere.
    page.on('request', (r) => { if (!r.url().startsWith(base)) problems.push('request to ' + r.url()); });

    // Overview: the figures of all runs, the chart over time, the skipped file.
    await page.goto(base + '/');
    await rendered(page, 'overview', 2);
    const usable = await page.evaluate(() => performance.getEntriesByName('rendered')[0].startTime);
    console.log(`overview usable ${usable.toFixed(0)} ms after navigation`);
    assert.equal(await page.textContent('.stat .value'), String(RUNS));
    assert.match(await page.textContent('.skipped'), /broken\.run/);
    await distinctTicks(page, 'overview');

    // Cards: the chart, then a filter: a new URL, other figures; back
    // returns to the first ones. Nothing a generated run takes changes
    // anything: the page says so instead of charting what helps and hurts.
    await page.click('#nav a[data-view="cards"]');
    await rendered(page, 'cards', 1);
    assert.match(await page.textContent('.nothing-clear'), /Nothing here clearly changes the win rate yet/);
    assert.match(await page.textContent('main'), /Your account: \d+, found in \d+ of \d+ runs/);
    const allRow = await firstRow(page);
    await distinctTicks(page, 'cards');
    const character = await page.$eval('select[name="character"] option:nth-child(2)', (o) => o.value);
    await page.selectOption('select[name="character"]', character);
    await page.waitForURL((u) => u.searchParams.get('character') === character);
    await rendered(page, 'cards', 1);
    assert.notEqual(await firstRow(page), allRow, 'the filter changed the figures');
    await page.goBack();
    await page.waitForURL((u) => !u.searchParams.has('character'));
    await rendered(page, 'cards', 1);
    assert.equal(await firstRow(page), allRow);
    assert.equal(await page.inputValue('select[name="character"]'), '');

    // A URL gives back its whole state: filters, sample size, sort.
    const shared = `${base}/?view=cards&character=${encodeURIComponent(character)}&act=2&amin=3&min=5&sort=winrate&dir=asc`;
    await page.goto(shared);
    await rendered(page, 'cards', 1);
    assert.equal(await page.inputValue('select[name="character"]'), character);
    assert.equal(await page.inputValue('select[name="act"]'), '2');
    assert.equal(await page.inputValue('input[name="amin"]'), '3');
    assert.equal(await page.inputValue('input[name="min"]'), '5');
    assert.equal(await page.getAttribute('th[aria-sort]', 'aria-sort'), 'ascending');
    assert.match(await page.textContent('th[aria-sort]'), /won when picked/);
    assert.match(await page.textContent('.warning'), /not adjusted/);
    assert.equal(page.url(), shared);

    // The figures as a CSV file: every row under these filters, the same
    // count as the page says.
    const total = Number((await page.textContent('main .shown')).replace(/\D/g, ''));
    const [figures] = await Promise.all([page.waitForEvent('download'), page.click('main a[href^="/api/cards.csv"]')]);
    assert.equal(figures.suggestedFilename(), 'cards.csv');
    const lines = fs.readFileSync(await figures.path(), 'utf8').split('\r\n').filter(Boolean);
    assert.match(lines[0], /^name,type,offered,taken,passed,/);
    assert.equal(lines.length, total + 1);

    // One card's page, reached from its row: the filters go with it.
    await page.click('main tbody tr a');
    await rendered(page, 'choice');
    assert.equal(new URL(page.url()).searchParams.get('character'), character);
    assert.match(await page.textContent('main'), /taking it changes the win rate by/);
    assert.ok((await page.$$('main table caption')).length >= 4, 'by act, ascension, build, where, alongside');
    await distinctTicks(page, 'card', false);

    // Whose choices: every player's, and the baseline beside the figures.
    await page.goto(`${base}/?view=cards`);
    await rendered(page, 'cards', 1);
    assert.match(await page.textContent('main .baseline'), /finished runs under these filters/);
    await page.selectOption('select[name="player"]', 'all');
    await page.waitForURL((u) => u.searchParams.get('player') === 'all');
    await rendered(page, 'cards', 1);

    // A select keeps the focus after it changed the page: the arrow keys
    // walk its choices one page after another.
    await page.focus('select[name="act"]');
    await page.keyboard.press('ArrowDown');
    await page.waitForURL((u) => u.searchParams.get('act') === '1');
    await rendered(page, 'cards', 1);
    assert.equal(await page.evaluate(() => document.activeElement.name), 'act');
    await page.keyboard.press('ArrowDown');
    await page.waitForURL((u) => u.searchParams.get('act') === '2');
    await rendered(page, 'cards', 1);

    // Ancient options.
    await page.click('#nav a[data-view="ancients"]');
    await rendered(page, 'ancients', 1);
    assert.ok((await page.$$('main tbody tr')).length > 0);

    // Runs, and one run's choices act by act.
    await page.click('#nav a[data-view="runs"]');
    await rendered(page, 'runs');
    assert.match(await page.textContent('main .shown'), new RegExp(`of ${RUNS} runs`));
    await page.click('main tbody tr a');
    await rendered(page, 'run');
    assert.ok(new URL(page.url()).searchParams.get('id'));
    assert.match(await page.textContent('main h3'), /^Act 1/);
    assert.ok((await page.$$('main .chip.chosen')).length > 0, 'a picked card or chosen option');
    assert.ok((await page.$$('main .chip:not(.chosen):not(.skip)')).length > 0, 'cards passed over');

    // A co-op run's page, reached from the Runs list under filters: each
    // player's floors, relics and deck as the database holds them, players
    // named by character (account ids on demand), one row of ancient options
    // per player, no table cut by a height, previous and next in the list's
    // order with its filters kept, and a clear refusal of a bad id.
    {
      const sql = (text) => page.evaluate(async (q) => (await (await fetch('/api/sql', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sql: q }),
      })).json()).rows, text);
      const listed = '/?view=runs&mode=coop&sort=floors&dir=asc';
      await page.goto(base + listed);
      await rendered(page, 'runs');
      await page.click('main tbody tr:nth-child(2) a');
      await rendered(page, 'run', 2);
      const here = new URL(page.url()).searchParams;
      assert.deepEqual([here.get('mode'), here.get('sort'), here.get('dir')], ['coop', 'floors', 'asc']);
      const id = here.get('id');
      const [[floors, players]] = await sql(`SELECT count(*), count(DISTINCT Player) FROM FloorStat WHERE RunId = '${id}'`);
      assert.equal(players, 2);
      assert.equal((await page.$$('main .table-wrap.floors tbody tr')).length, floors, 'a row per player and floor');
      const main = await page.textContent('main');
      assert.match(main, /Player 2 · \S/);
      const hidden = await page.$eval('main', (m) => [...m.querySelectorAll(':scope > :not(details)')].map((n) => n.textContent).join(' '));
      assert.doesNotMatch(hidden, /\d{17}/, 'an account id outside the disclosure');
      await page.click('main details.accounts summary');
      assert.match(await page.textContent('main details.accounts'), /account \d{5,}/);
      const [[offers]] = await sql(`SELECT count(DISTINCT Act || '.' || Floor || '.' || Player) FROM AncientOffer WHERE RunId = '${id}'`);
      const optionRows = await page.$$('main .table-wrap.ancient-options tbody tr');
      assert.equal(optionRows.length, offers, 'a row per player and ancient');
      for (const row of optionRows) {
        assert.ok((await row.$$('.chip.chosen')).length <= 1, 'one choice per row of ancient options');
      }
      for (const [player, size] of await sql(`SELECT Player, sum(Count) FROM DeckCard WHERE RunId = '${id}' GROUP BY Player`)) {
        assert.match(main, new RegExp(`Player ${player + 1} · [^:]+: final deck of ${size} cards?`));
      }
      const [[killer, seconds]] = await sql(`SELECT coalesce(nullif(KilledByEncounter, ''), nullif(KilledByEvent, ''), ''), RunTime FROM RunEnd WHERE RunId = '${id}'`);
      assert.doesNotMatch(await page.textContent('main .stats'), new RegExp(`\\b${seconds}\\b`), 'the run time in seconds');
      const endedBy = await page.textContent('main .stat:has(.label:text-is("ended by")) .value');
      assert.equal(endedBy === '\u2014', !killer, `ended by "${endedBy}", stored "${killer}"`);
      assert.deepEqual(await page.$$eval('main .table-wrap', (ws) => ws.filter((w) => w.scrollHeight > w.clientHeight + 1).length), 0, 'a table cut by its box');
      // Next and previous: the list's neighbours, the filters kept.
      const order = (await (await context.request.get(`${base}/api/runs?mode=coop&sort=floors&dir=asc&size=500`)).json()).rows.map((r) => r.id);
      await page.click('main nav.run-list a:has-text("next run")');
      await page.waitForURL((u) => u.searchParams.get('id') === order[2] && u.searchParams.get('mode') === 'coop');
      await rendered(page, 'run', 2);
      await page.click('main nav.run-list a:has-text("previous run")');
      await page.waitForURL((u) => u.searchParams.get('id') === id && u.searchParams.get('sort') === 'floors');
      await rendered(page, 'run', 2);
      assert.match(await page.textContent('main nav.run-list'), new RegExp(`run 2 of ${order.length} runs? in the list`));
      for (const [width, height, suffix] of [[1366, 800, ''], [390, 844, '-phone']]) {
        await page.setViewportSize({ width, height });
        for (const scheme of ['light', 'dark']) {
          await page.emulateMedia({ colorScheme: scheme });
          await page.reload();
          await rendered(page, 'run', 2);
          await page.mouse.move(0, 0);
          assert.deepEqual(await lowContrast(page), [], `${scheme} co-op run page${suffix}`);
          await shot(page, `run-coop-${scheme}${suffix}`);
        }
      }
      await page.setViewportSize({ width: 1366, height: 800 });
      await page.emulateMedia({ colorScheme: 'light' });
      for (const [bad, status, says] of [['nope', 400, /is no run id/], ['f'.repeat(32), 404, /no run f{32}/]]) {
        const answer = await context.request.get(`${base}/api/run/${bad}`);
        assert.equal(answer.status(), status);
        assert.match((await answer.json()).error, says);
      }
    }

    // The pager of the runs and of a stored table: next and previous move a
    // page in the address and in the rows, and each end turns its button off.
    for (const [target, view, shown] of [['/?view=runs', 'runs', 'runs'],
      ['/?view=tables&name=RunStat', 'tables', 'rows']]) {
      await page.goto(base + target);
      await rendered(page, view);
      const bar = page.locator('main .bar:has(button:text-is("next"))');
      const previous = bar.locator('button:text-is("previous")');
      const next = bar.locator('button:text-is("next")');
      assert.match(await bar.textContent(), /page 1 of 3/);
      assert.ok(await previous.isDisabled(), `${view}: previous on the first page`);
      const firstPage = await firstRow(page);
      for (const n of [2, 3]) {
        await next.click();
        await page.waitForURL((u) => u.searchParams.get('page') === String(n));
        await rendered(page, view);
        assert.match(await bar.textContent(), new RegExp(`page ${n} of 3`));
      }
      assert.ok(await next.isDisabled(), `${view}: next on the last page`);
      assert.match(await bar.textContent(), new RegExp(`showing 20 of ${RUNS} ${shown}`));
      await previous.click();
      await page.waitForURL((u) => u.searchParams.get('page') === '2');
      await rendered(page, view);
      assert.notEqual(await firstRow(page), firstPage, `${view}: page 2 shows other rows`);
      await page.goBack();
      await page.waitForURL((u) => u.searchParams.get('page') === '3');
      await rendered(page, view);
      assert.match(await bar.textContent(), /page 3 of 3/);
    }

    // Trends: its figures against SQL, a relic's link to the runs behind it
    // with the page's filters, how abandoned runs count in the streaks, and
    // filters that leave nothing said in words.
    {
      const sqlValue = (q) => page.evaluate(async (s) => (await (await fetch('/api/sql', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sql: s }),
      })).json()).rows[0][0], q);
      await page.goto(base + '/?view=trends&abandoned=out');
      await rendered(page, 'trends', 3);
      await distinctTicks(page, 'trends');
      const data = await page.evaluate(async () => (await fetch('/api/trends?abandoned=out')).json());
      const finished = 'FROM RunStat s WHERE s.InProgress = 0 AND s.Abandoned = 0';
      assert.equal(data.runs, await sqlValue(`SELECT count(*) ${finished}`));
      assert.match(await page.textContent('main .hint'), new RegExp(`^${data.runs.toLocaleString('en')} finished runs?, `));
      const top = data.relics.rows[0];
      assert.equal(top.runs, await sqlValue(`SELECT count(DISTINCT h.RunId) FROM RelicHeld h JOIN RunStat s USING (RunId) ` +
        `WHERE s.InProgress = 0 AND s.Abandoned = 0 AND h.PlayerID = ${data.account} AND h.Relic = '${top.relic}'`));
      const row = page.locator('main .table-wrap:has(caption:text-is("Relics held at the end")) tbody tr').first();
      assert.equal(await row.locator('td:nth-child(4)').textContent(), top.runs.toLocaleString('en'));
      const to = new URL(await row.locator('a').getAttribute('href'), base).searchParams;
      assert.deepEqual([to.get('view'), to.get('relic'), to.get('abandoned')], ['runs', top.relic, 'out']);
      assert.match(await page.textContent('main'), /Abandoned runs are left out: they break no streak\./);
      assert.match(await page.textContent('main'), /Not an effect|not what the relic does/);
      await page.goto(base + '/?view=trends&from=2099-01-01');
      await rendered(page, 'trends');
      assert.equal(await page.textContent('main .empty h3'), 'No finished run matches these filters');
      assert.equal(await page.$('main canvas'), null);
    }

    // The query box: an answer with its row count, and a refused write.
    await page.click('#nav a[data-view="sql"]');
    await rendered(page, 'sql');
    await page.fill('textarea', 'SELECT count(*) AS n FROM RunStat');
    await page.click('form.sql button[type="submit"]');
    await page.waitForSelector('main .table-wrap');
    assert.equal(await page.textContent('main .shown'), 'showing 1 of 1 rows');
    assert.equal(await page.textContent('main tbody td'), String(RUNS));
    const [rows] = await Promise.all([page.waitForEvent('download'), page.click('main button.link')]);
    assert.equal(rows.suggestedFilename(), 'result.csv');
    assert.equal(fs.readFileSync(await rows.path(), 'utf8'), `n\r\n${RUNS}\r\n`);
    // A CSV file the server refuses, or that nothing answers for, says why
    // beside its button; the next one that comes clears it.
    for (const [answer, why] of [
      [(route) => route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"busy"}' }), /no CSV file: busy/],
      [(route) => route.abort(), /runsift is not running/],
    ]) {
      await page.route('**/api/sql', (route) =>
        route.request().postData().includes('"csv"') ? answer(route) : route.continue());
      await page.click('main button.link');
      await page.waitForSelector('main .bar .error:not(:empty)');
      assert.match(await page.textContent('main .bar .error'), why);
      await page.unroute('**/api/sql');
    }
    await Promise.all([page.waitForEvent('download'), page.click('main button.link')]);
    await page.waitForSelector('main .bar .error:empty', { state: 'attached' });
    await page.fill('textarea', 'DELETE FROM RunStat');
    await page.click('form.sql button[type="submit"]');
    await page.waitForSelector('main .error');
    assert.match(await page.textContent('main .error'), /not authorized/);

    // A statement that comes in the address (a link or a redirect from any
    // site) waits for the Run button: no request reaches the query box.
    const posted = [];
    const watch = (r) => { if (r.url().endsWith('/api/sql')) posted.push(r.method()); };
    page.on('request', watch);
    const linked = 'SELECT count(*) AS linked FROM RunStat';
    await page.goto(`${base}/?view=sql&q=${encodeURIComponent(linked)}`);
    await rendered(page, 'sql');
    await page.waitForTimeout(300);
    assert.deepEqual(posted, [], 'the query box ran a statement from the address');
    assert.equal(await page.$('main .table-wrap'), null);
    assert.match(await page.textContent('main .pending'), /press run/);
    assert.equal(await page.inputValue('textarea'), linked);
    await page.click('form.sql button[type="submit"]');
    await page.waitForSelector('main .table-wrap');
    assert.deepEqual(posted, ['POST']);
    assert.equal(await page.textContent('main tbody td'), String(RUNS));
    // The same from a page of another origin, through a redirect-like link.
    await page.goto('about:blank');
    await page.setContent(`<a id="away" href="${base}/?view=sql&q=${encodeURIComponent(linked + ' ')}">x</a>`);
    await Promise.all([page.waitForNavigation(), page.click('#away')]);
    await rendered(page, 'sql');
    await page.waitForTimeout(300);
    assert.deepEqual(posted, ['POST']);
    page.off('request', watch);

    // The Tables page's filters: one per column, together, kept in the
    // address through sorting, with the total and the export following
    // them; the counts are SQL's. The query box lists the tables and their
    // columns, and a click writes a name where the cursor is.
    const sqlCount = (statement) => page.evaluate(async (q) => {
      const r = await fetch('/api/sql', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ sql: q }) });
      return (await r.json()).rows[0][0];
    }, statement);
    await page.goto(base + '/?view=tables&name=RunStat');
    await rendered(page, 'tables');
    await page.click('details.facets summary');
    await page.fill('input[name="min.Ascension"]', '5');
    await page.fill('.facet:has(label:text-is("Character")) input', 'warden');
    await page.press('input[name="min.Ascension"]', 'Enter');
    await page.waitForURL((u) => u.searchParams.get('has.Character') === 'warden');
    await rendered(page, 'tables');
    const passing = await sqlCount("SELECT count(*) FROM RunStat WHERE Ascension >= 5 AND Character LIKE '%warden%'");
    assert.ok(passing > 0 && passing < RUNS, `${passing} runs pass`);
    assert.match(await page.textContent('main .bar .shown'), new RegExp(`of ${passing} rows? that pass all 2 filters`));
    const csv = await page.getAttribute('main a:text-is("CSV")', 'href');
    const exported = await page.evaluate(async (url) => (await fetch(url)).text(), csv);
    assert.equal(exported.trimEnd().split('\r\n').length, passing + 1, csv);
    await page.click('main th button:text-is("Ascension")');
    await page.waitForURL((u) => u.searchParams.get('sort') === 'Ascension');
    await rendered(page, 'tables');
    assert.equal(new URL(page.url()).searchParams.get('min.Ascension'), '5');
    assert.match(await page.textContent('main .bar .shown'), new RegExp(`of ${passing} rows?`));
    await page.click('details.facets button:text-is("clear")');
    await page.waitForURL((u) => !u.searchParams.has('min.Ascension'));
    await rendered(page, 'tables');
    assert.match(await page.textContent('main .bar .shown'), new RegExp(`of ${RUNS} rows$`));
    await page.goto(base + '/?view=sql');
    await rendered(page, 'sql');
    await page.fill('textarea', 'SELECT  FROM RunStat');
    await page.$eval('textarea', (t) => t.setSelectionRange(7, 7));
    const runStat = page.locator('aside.schema details:has(summary:text("RunStat"))').first();
    await runStat.locator('summary').click();
    await runStat.locator('button.column:text-is("Ascension")').click();
    assert.equal(await page.inputValue('textarea'), 'SELECT Ascension FROM RunStat');

    // What "95% interval" and "effect" mean is on their column heads.
    await page.goto(base + '/');
    await rendered(page, 'overview', 2);
    assert.match(await page.getAttribute('th:has-text("95% interval")', 'title'), /95% confidence/);
    await page.goto(base + '/?view=cards');
    await rendered(page, 'cards', 1);
    assert.match(await page.getAttribute('th:has-text("effect of taking it")', 'title'), /map point/);

    // A slow answer shows that the page is loading; a server that is gone
    // is named in words.
    await page.route('**/api/relics?*', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 1500));
      await route.continue();
    });
    await page.click('#nav a[data-view="relics"]');
    await page.waitForFunction(() => {
      const main = document.querySelector('main[aria-busy="true"]');
      return main && getComputedStyle(main, '::before').visibility === 'visible';
    });
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('main'), '::before').content),
      '"loading\u2026"');
    await rendered(page, 'relics', 1);
    await page.unroute('**/api/relics?*');
    await page.route('**/api/**', (route) => route.abort('connectionrefused'));
    await page.click('#nav a[data-view="ancients"]');
    await page.waitForSelector('main .error');
    assert.match(await page.textContent('main .error'), /^runsift is not running/);
    await page.unroute('**/api/**');

    // Every text readable in both themes, greyed rows of small samples,
    // disabled buttons and the card page included.
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      let greyed = 0;
      for (const [target, view, charts] of [['/', 'overview', 2], ['/?view=runs', 'runs', 0],
        ['/?view=ancients&min=40', 'ancients', 1], ['/?view=cards&min=40', 'cards', 1]]) {
        await page.goto(base + target);
        await rendered(page, view, charts);
        await page.mouse.move(0, 0);
        assert.deepEqual(await lowContrast(page), [], `${scheme} ${target}`);
        greyed += (await page.$$('main tr.small')).length;
        // A row under the pointer.
        await page.hover('main tbody tr:last-child td:last-child');
        assert.deepEqual(await lowContrast(page), [], `${scheme} ${target}, a row under the pointer`);
      }
      assert.ok(greyed > 0, 'greyed rows were checked');
      await page.click('main tbody tr a');
      await rendered(page, 'choice');
      assert.deepEqual(await lowContrast(page), [], `${scheme} card page`);
    }
    await page.emulateMedia({ colorScheme: 'light' });

    // Deaths and HP: the runs each killer ended are what SQL counts, each
    // row links to its runs with the filters kept, the figures are told in
    // words, a filter that leaves no run says so; light and dark, desktop
    // and phone.
    {
      const sql = async (q) => (await page.evaluate(async (body) => (await fetch('/api/sql', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
      })).json(), JSON.stringify({ sql: q }))).rows;
      await page.goto(`${base}/?view=deaths&mode=solo`);
      await rendered(page, 'deaths');
      const ended = await sql("SELECT iif(e.KilledByEncounter <> '', e.KilledByEncounter, e.KilledByEvent) AS k, " +
        "count(*) FROM RunEnd e JOIN RunStat r USING (RunId) WHERE r.InProgress = 0 AND e.Players <= 1 AND k <> '' " +
        'GROUP BY k ORDER BY 2 DESC, 1');
      assert.ok(ended.length > 0, 'the generated runs have deaths');
      // The first table: over all acts.
      const overall = await page.$$eval('main table', (tables) => [...tables[0].tBodies[0].rows].map((tr) => {
        const q = new URL(tr.cells[1].querySelector('a').href).searchParams;
        return [Number(tr.cells[1].textContent.replace(/,/g, '')), q.get('killer'), q.get('mode')];
      }));
      assert.equal(overall.length, ended.length);
      assert.deepEqual(overall.map(([n]) => n).sort((a, b) => b - a), ended.map(([, n]) => n));
      for (const [n, killer, mode] of overall) {
        assert.equal(mode, 'solo');
        assert.equal(n, ended.find(([k]) => k === killer)[1], killer);
      }
      const text = await page.textContent('main');
      assert.match(text, /What these figures mean/);
      assert.match(text, /HP entering each boss/);
      assert.match(text, /Where HP is lost/);
      assert.doesNotMatch(text, /\b1 runs\b|NaN|undefined/);
      await page.click('main tbody tr a');
      await page.waitForURL((u) => u.searchParams.get('view') === 'runs' && u.searchParams.has('killer'));
      await page.goto(`${base}/?view=deaths&character=NOBODY`);
      await rendered(page, 'deaths');
      assert.match(await page.textContent('main .empty'), /No finished run matches these filters/);
      assert.equal(await page.$('main canvas, main svg.box'), null);
      for (const [width, height, suffix] of [[1366, 800, ''], [390, 844, '-phone']]) {
        await page.setViewportSize({ width, height });
        for (const scheme of ['light', 'dark']) {
          await page.emulateMedia({ colorScheme: scheme });
          await page.goto(`${base}/?view=deaths`);
          await rendered(page, 'deaths');
          await shot(page, `deaths-${scheme}${suffix}`);
        }
      }
      await page.setViewportSize({ width: 1366, height: 800 });
      await page.emulateMedia({ colorScheme: 'light' });
    }

    // Themes: the system's dark, then the toggle back to light.
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.goto(base + '/?view=cards');
    await rendered(page, 'cards', 1);
    const light = await background();
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.reload();
    await rendered(page, 'cards', 1);
    const dark = await background();
    assert.notEqual(dark, light);
    // The switch draws the charts again in the other theme's colours; the
    // page's data is not asked for again.
    const asked = [];
    const count = (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) asked.push(r.url()); };
    page.on('request', count);
    const charts = await page.$$eval('main canvas', (c) => c.length);
    await page.click('#theme');
    await rendered(page, 'cards', charts);
    await page.waitForTimeout(200);
    page.off('request', count);
    assert.deepEqual(asked, [], 'the theme switch asked for the data again');
    assert.equal(await page.$$eval('main canvas', (c) => c.length), charts);
    assert.equal(await background(), light);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');

    // The keyboard and what a player trips over. A date typed digit by digit
    // is applied once, on Enter: one history entry, the focus kept. Sorting
    // and paging keep the focus on their button; a row opened hands it to the
    // new page's heading; the skip link leads past the header. The top menu
    // keeps the shared filters; the act filter names each act once.
    const filtered = `${base}/?view=cards&character=${encodeURIComponent(character)}&amin=1`;
    await page.goto(filtered);
    await rendered(page, 'cards', 1);
    const [firstDay] = await page.evaluate(async () => (await (await fetch('/api/filters')).json()).dates);
    await page.focus('input[name="from"]');
    const [y, m, d] = firstDay.split('-');
    await page.keyboard.type(m + d + y, { delay: 40 });
    await page.waitForTimeout(300);
    assert.equal(page.url(), filtered, 'a date is applied before Enter');
    await page.keyboard.press('Enter');
    await page.waitForURL((u) => u.searchParams.get('from') === firstDay);
    await rendered(page, 'cards', 1);
    assert.equal(await page.evaluate(() => document.activeElement.name), 'from');
    // One history entry: back leads to the page before the date, not to a
    // half-typed one (the browser caps history.length, so it is no count).
    await page.goBack();
    assert.equal(page.url(), filtered, 'a typed date left more than one history entry');
    const focused = () => page.evaluate(() => document.activeElement.textContent);
    await page.goto(filtered);
    await rendered(page, 'cards', 1);
    await page.focus('th button:text-is("runs offered")');
    await page.keyboard.press('Enter');
    await page.waitForURL((u) => u.searchParams.get('sort') === 'offered');
    await rendered(page, 'cards', 1);
    assert.equal(await focused(), 'runs offered');
    const acts = await page.$$eval('select[name="act"] option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.equal(new Set(acts.map(([v]) => v)).size, acts.length, `an act offered twice: ${acts}`);
    await page.click('#nav a[data-view="relics"]');
    await rendered(page, 'relics', 1);
    assert.equal(await page.inputValue('select[name="character"]'), character);
    assert.equal(await page.inputValue('input[name="amin"]'), '1');
    assert.doesNotMatch(await page.getAttribute('#nav a[data-view="sql"]', 'href'), /character/);
    await page.click('#nav a[data-view="runs"]');
    await rendered(page, 'runs');
    assert.equal(new URL(page.url()).searchParams.get('character'), character);
    await page.goto(base + '/?view=runs');
    await rendered(page, 'runs');
    await page.focus('main button:text-is("next")');
    await page.keyboard.press('Enter');
    await page.waitForURL((u) => u.searchParams.get('page') === '2');
    await rendered(page, 'runs');
    assert.equal(await focused(), 'next');
    await page.focus('main tbody tr a');
    await page.keyboard.press('Enter');
    await rendered(page, 'run');
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'H2');
    await page.goto(base + '/?view=cards');
    await rendered(page, 'cards', 1);
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Skip to the page');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'page');
    // Intervals are written out, not only in tooltips; the figures'
    // document is a page of its own, its tables drawn.
    assert.ok((await page.$$('main td .ci')).length > 0, 'intervals in view');
    await page.click('main a:text-is("How these figures are computed")');
    await rendered(page, 'docs');
    assert.match(await page.textContent('main h2'), /How runsift counts what wins/);
    assert.ok((await page.$$('main .doc table')).length >= 2, 'the tables of the document');
    // A card's page: its tables whole at 1366 px; on a phone its name and
    // effect first, the filters folded.
    const cardName = await page.evaluate(async () => (await (await fetch('/api/cards')).json()).rows[0].name);
    const cardPage = `${base}/?view=choice&kind=card&name=${encodeURIComponent(cardName)}`;
    for (const [width, open] of [[1366, true], [390, false]]) {
      await page.setViewportSize({ width, height: 844 });
      await page.goto(cardPage);
      await rendered(page, 'choice');
      assert.equal(await page.$eval('details.fold', (e) => e.open), open);
      if (open) {
        const wide = await page.$$eval('main .table-wrap', (ws) => ws.filter((w) => w.scrollWidth > w.clientWidth + 1).length);
        assert.equal(wide, 0, 'a table of the card page scrolls sideways');
      } else {
        const effect = await page.$eval('main h2 + p', (e) => e.getBoundingClientRect().top);
        assert.ok(effect < 844, 'the effect is on the first screen');
        const column = await page.$eval('main .table-wrap th:nth-child(2)', (th) => [th.textContent, th.getBoundingClientRect().right]);
        assert.ok(column[0] === 'effect of taking it' && column[1] <= 390, `the effect column in view: ${column}`);
      }
    }
    await page.setViewportSize({ width: 1366, height: 800 });
    // Nothing under the filters: words for what is missing, no chart of
    // nothing.
    for (const [view, missing] of [['overview', /No finished run under these filters/], ['cards', /No card was picked/]]) {
      await page.goto(`${base}/?view=${view}&character=nobody`);
      await rendered(page, view);
      assert.equal((await page.$$('main canvas')).length, 0, `${view}: a chart of nothing`);
      assert.match(await page.textContent('main .chart .none'), missing);
    }
    assert.match(await page.textContent('main .baseline'), /^Baseline: no finished run under these filters/);

    // A phone 390 px wide: the navigation and the ranking column stay in
    // view, in both themes.
    await page.setViewportSize({ width: 390, height: 844 });
    for (const view of ['overview', 'cards']) {
      await page.goto(`${base}/?view=${view}`);
      await rendered(page, view, view === 'cards' ? 1 : 2);
      for (const link of await page.$$('#nav a')) {
        const box = await link.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `${view}: a nav link off screen`);
      }
      }
    const first = await page.$('main tbody td:first-child');
    const cell = await first.boundingBox();
    assert.ok(cell.x >= 0 && cell.x + cell.width <= 390, 'the ranking column is in view');

    // The runs behind a figure: a card's "runs picked" leads to the runs
    // list filtered by it, as many runs as SQL finds the owner took it in;
    // its chip removes the filter; the result select keeps the four apart.
    await page.setViewportSize({ width: 1366, height: 800 });
    await page.goto(base + '/?view=cards&sort=taken');
    await rendered(page, 'cards', 1);
    const toRuns = await page.$('main tbody tr:first-child a[href*="view=runs"]');
    const picked = new URL(await toRuns.getAttribute('href'), base).searchParams.get('card');
    const pickedIn = Number((await toRuns.textContent()).replace(/,/g, ''));
    await toRuns.click();
    await rendered(page, 'runs');
    assert.equal(new URL(page.url()).searchParams.get('card'), picked);
    assert.match(await page.textContent('main .chips.held'), /took the card/);
    const bySql = await page.evaluate(async (card) => {
      const sql = "SELECT count(DISTINCT RunId) FROM CardChoice WHERE Picked = 1 AND Card = '" +
        card.replace(/'/g, "''") + "' AND PlayerID = (SELECT PlayerID FROM RunPlayer GROUP BY 1 " +
        'ORDER BY count(DISTINCT RunId) DESC, 1 LIMIT 1)';
      const r = await fetch('/api/sql', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ sql }) });
      return (await r.json()).rows[0][0];
    }, picked);
    assert.match(await page.textContent('main .shown'), new RegExp(` of ${bySql} runs?$`));
    assert.ok(pickedIn > 0 && pickedIn <= bySql, `${pickedIn} finished runs picked it of ${bySql}`);
    await page.selectOption('select[name="result"]', 'abandoned');
    await page.waitForURL((u) => u.searchParams.get('result') === 'abandoned' && u.searchParams.get('card') === picked);
    await rendered(page, 'runs');
    const results = await page.$$eval('main tbody td:nth-child(5)', (cells) => cells.map((c) => c.textContent));
    assert.ok(results.every((r) => r === 'abandoned'), `results shown: ${results}`);
    await page.click('main .chips.held button.remove');
    await page.waitForURL((u) => !u.searchParams.get('card') && u.searchParams.get('result') === 'abandoned');
    await rendered(page, 'runs');

    // A run the game writes while the page is open: the header offers it,
    // and the page drawn again counts it.
    await page.setViewportSize({ width: 1366, height: 800 });
    await page.goto(base + '/');
    await rendered(page, 'overview', 2);
    const extra = path.join(home, 'extra');
    execFileSync(genprofile, ['--out', extra, '--runs', '1', '--seed', '8']);
    const added = fs.readdirSync(path.join(extra, 'saves', 'history')).find((f) => f.endsWith('.run'));
    fs.copyFileSync(path.join(extra, 'saves', 'history', added),
      path.join(home, 'profile', 'saves', 'history', 'added-' + added));
    await page.waitForSelector('#news:not([hidden])', { timeout: 30_000 });
    assert.equal(await page.textContent('#news'), '1 new run \u2014 refresh');
    await page.click('#news');
    await page.waitForFunction((n) => document.querySelector('.stat .value')?.textContent === n, String(RUNS + 1));
    assert.ok(await page.$eval('#news', (b) => b.hidden));

    await gallery(page);

    assert.deepEqual(problems, []);
    console.log(`browser test passed; screenshots in ${shots}`);
  } finally {
    if (context) await context.close();
    child.kill('SIGINT');
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
