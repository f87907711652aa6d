// The dashboard's charts, on the parts of Chart.js they need (the rest is
// left out of the bundle).
import {
  BarController, BarElement, CategoryScale, Chart, Legend, LinearScale, PointElement,
  ScatterController, Tooltip,
} from 'chart.js';
import { cssVar, el, percent } from './util.js';

Chart.register(BarController, BarElement, CategoryScale, LinearScale, PointElement,
  ScatterController, Tooltip, Legend);

const live = [];

// Ends the charts of the page being left.
export function destroyCharts() {
  while (live.length) live.pop().destroy();
}

function theme() {
  return {
    fg: cssVar('--fg'), muted: cssVar('--muted'), line: cssVar('--line'),
    accent: cssVar('--accent'), good: cssVar('--good'), bad: cssVar('--bad'),
    faint: cssVar('--faint'),
  };
}

// A figure: a titled box with a canvas; the chart is drawn once the canvas
// is in the document.
function figure(title, label, draw) {
  const canvas = el('canvas', { role: 'img', 'aria-label': label });
  const box = el('figure', { class: 'chart' }, el('figcaption', {}, title),
    el('div', { class: 'canvas' }, canvas));
  requestAnimationFrame(() => {
    if (!canvas.isConnected) return;
    const t = theme();
    Chart.defaults.color = t.muted;
    Chart.defaults.borderColor = t.line;
    Chart.defaults.font.family = getComputedStyle(document.body).fontFamily;
    live.push(new Chart(canvas, draw(t)));
  });
  return box;
}

function rateAxis(t, title, fixed = true) {
  return {
    ...(fixed ? { min: 0, max: 1 } : { grace: '5%' }),
    title: { display: true, text: title, color: t.muted },
    ticks: { callback: (v) => percent(v, 0) },
    grid: { color: t.line },
  };
}

// Effects of taking rows as horizontal bars around zero, each with its 95%
// interval: the change in win rate, in points.
export function effectBars(title, rows, what, name) {
  const labels = rows.map((r) => name(r.name));
  const pts = (v) => `${v > 0 ? '+' : ''}${(v * 100).toFixed(0)} pts`;
  return figure(title, `${title}: change in win rate with its 95% interval per ${what}`, (t) => ({
    type: 'bar',
    data: {
      labels,
      datasets: [
        {
          label: 'change in win rate',
          data: rows.map((r) => r.effect),
          backgroundColor: t.faint,
          borderColor: t.accent,
          borderWidth: 1,
          grouped: false,
          barPercentage: 0.85,
        },
        {
          label: '95% interval',
          data: rows.map((r) => [r.effect_lower, r.effect_upper]),
          backgroundColor: t.accent,
          grouped: false,
          barPercentage: 0.22,
        },
      ],
    },
    options: {
      indexAxis: 'y',
      maintainAspectRatio: false,
      animation: false,
      scales: {
        x: { grace: '5%', title: { display: true, text: 'change in win rate', color: t.muted },
          ticks: { callback: pts }, grid: { color: t.line } },
        y: { grid: { display: false } },
      },
      plugins: {
        legend: { labels: { boxWidth: 12 } },
        tooltip: {
          callbacks: {
            label: (ctx) => {
              const r = rows[ctx.dataIndex];
              return `${pts(r.effect)} (${pts(r.effect_lower)} to ${pts(r.effect_upper)}), ` +
                `${r.taken} runs took it, ${r.passed} passed`;
            },
          },
        },
      },
    },
  }));
}

// Pick rate against win rate when picked, one point per row; the size
// grows with the sample, small samples are faint.
export function pickScatter(title, rows, what, name, taken) {
  const shown = rows.filter((r) => r.winrate !== null);
  const largest = Math.max(1, ...shown.map((r) => r.taken));
  return figure(title, `${title}: pick rate against win rate per ${what}`, (t) => ({
    type: 'scatter',
    data: {
      datasets: [{
        label: what,
        data: shown.map((r) => ({ x: r.pickrate, y: r.winrate })),
        pointRadius: shown.map((r) => 2 + 6 * Math.sqrt(r.taken / largest)),
        pointHoverRadius: shown.map((r) => 4 + 6 * Math.sqrt(r.taken / largest)),
        backgroundColor: shown.map((r) => (r.small ? t.line : t.accent)),
        borderColor: t.fg,
        borderWidth: 0.5,
      }],
    },
    options: {
      maintainAspectRatio: false,
      animation: false,
      // Zoomed to the points: the spread between them is what matters.
      scales: {
        x: rateAxis(t, taken === 'picked' ? 'pick rate' : 'choice rate', false),
        y: rateAxis(t, `win rate when ${taken}`, false),
      },
      plugins: {
        legend: { display: false },
        tooltip: {
          callbacks: {
            label: (ctx) => {
              const r = shown[ctx.dataIndex];
              return `${name(r.name)}: ${taken} ${percent(r.pickrate)}, ` +
                `won ${percent(r.winrate)} of ${r.taken} runs`;
            },
          },
        },
      },
    },
  }));
}

// Runs per period, won and lost stacked.
export function runsOverTime(title, periods) {
  return figure(title, `${title}: runs won and lost per period`, (t) => ({
    type: 'bar',
    data: {
      labels: periods.map((p) => p.period),
      datasets: [
        { label: 'won', data: periods.map((p) => p.wins), backgroundColor: t.good },
        { label: 'lost', data: periods.map((p) => p.runs - p.wins), backgroundColor: t.bad },
      ],
    },
    options: {
      maintainAspectRatio: false,
      animation: false,
      scales: {
        x: { stacked: true, grid: { display: false } },
        y: { stacked: true, title: { display: true, text: 'runs' }, grid: { color: t.line } },
      },
      plugins: { legend: { labels: { boxWidth: 12 } } },
    },
  }));
}

// Win rate per group as vertical bars.
export function rateBars(title, groups, key, labelOf) {
  return figure(title, `${title}: win rate per ${key}`, (t) => ({
    type: 'bar',
    data: {
      labels: groups.map((g) => labelOf(g[key])),
      datasets: [{ label: 'win rate', data: groups.map((g) => g.winrate), backgroundColor: t.accent }],
    },
    options: {
      maintainAspectRatio: false,
      animation: false,
      scales: { y: rateAxis(t, 'win rate'), x: { grid: { display: false } } },
      plugins: {
        legend: { display: false },
        tooltip: {
          callbacks: {
            label: (ctx) => {
              const g = groups[ctx.dataIndex];
              return `${percent(g.winrate)}: ${g.wins} of ${g.runs} runs`;
            },
          },
        },
      },
    },
  }));
}
