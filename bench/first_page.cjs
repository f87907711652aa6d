// How soon the dashboard is usable in a browser: the real program over the
// 10,000-run benchmark database (made by dashboard_bench), Debian's Chromium
// started once and warm, then each page opened anew in a fresh tab and timed
// from the request to its figures and charts drawn. Several rounds; medians
// and the slowest. The target is under one second.
//
// node first_page.cjs <runsift> <database> <profile>   (NODE_PATH: the web packages)
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [runsift, database, profile] = process.argv.slice(2);
const base = 'http://127.0.0.1:4213';
const ROUNDS = 7;
const PAGES = [
  ['overview', '/', 2],
  ['cards', '/?view=cards', 1],
  ['ancients', '/?view=ancients', 1],
  ['relics', '/?view=relics', 1],
  ['runs', '/?view=runs', 0],
  ['trends', '/?view=trends', 3],
  ['deaths', '/?view=deaths', 0],
  ['run', '/?view=run&id=', 2], // the newest run's id is added once the program serves
  ['tables', '/?view=tables&name=FloorStat&has.ModelID=BOSS', 0],
  ['docs', '/?view=docs', 0],
];

// Keeps the database as it is (nothing to index) and serves the interface;
// the browser launcher is a stub, this script brings its own browser.
function startProgram(home) {
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const child = spawn(runsift, ['--reindex=false', '--profile', profile, '--database', database], {
    env: {
      ...process.env,
      PATH: `${bin}:${process.env.PATH}`,
      XDG_CACHE_HOME: path.join(home, 'cache'),
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const indexed = new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      if (err.includes('indexed all runs')) resolve();
    });
    child.on('exit', (code) => reject(new Error(`runsift ended (${code}): ${err}`)));
  });
  return { child, indexed };
}

async function timePage(context, target, view, charts) {
  const page = await context.newPage();
  const start = performance.now();
  await page.goto(base + target);
  await page.waitForSelector(`main[data-view="${view}"]:not([aria-busy])`);
  if (charts) {
    await page.waitForFunction(
      (n) => document.querySelectorAll('main canvas[width]').length >= n,
      charts,
    );
  }
  const took = performance.now() - start;
  await page.close();
  return took;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'runsift-first-page-'));
  const { child, indexed } = startProgram(home);
  let context;
  try {
    await indexed;
    context = await chromium.launchPersistentContext(path.join(home, 'chromium'), {
      executablePath: process.env.RUNSIFT_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      viewport: { width: 1366, height: 800 },
    });
    const warm = context.pages()[0] || (await context.newPage());
    await warm.goto('about:blank');
    const newest = await (await fetch(`${base}/api/runs?size=1`)).json();
    PAGES.find(([view]) => view === 'run')[1] += newest.rows[0].id;
    const times = Object.fromEntries(PAGES.map(([view]) => [view, []]));
    for (let round = 0; round < ROUNDS; round++) {
      for (const [view, target, charts] of PAGES) {
        try {
          times[view].push(await timePage(context, target, view, charts));
        } catch (err) {
          throw new Error(`${view} (${target}): ${err.message}`);
        }
      }
    }
    console.log('page        median ms    max ms   (request to figures and charts drawn)');
    let fast = true;
    for (const [view] of PAGES) {
      const max = Math.max(...times[view]);
      fast = fast && median(times[view]) < 1000;
      console.log(
        `${view.padEnd(10)} ${median(times[view]).toFixed(0).padStart(10)} ${max.toFixed(0).padStart(9)}`,
      );
    }
    console.log(
      fast ? 'every page usable in under one second' : 'SLOW: a page took a second or more',
    );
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
