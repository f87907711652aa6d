// The dashboard's charts, on the parts of Chart.js they need (the rest is
// left out of the bundle).
import {
  BarController,
  BarElement,
  CategoryScale,
  Chart,
  Filler,
  Legend,
  LinearScale,
  LineController,
  LineElement,
  PointElement,
  ScatterController,
  Tooltip,
} from 'chart.js';
import { count, cssVar, el, percent, plural } from './util.js';

// A reference line across a chart: options.plugins.reference = { axis,
// value, label } draws it at value on that axis (the baseline win rate, or
// no change). After each layout the tick labels of every axis are also
// written on the canvas as data-ticks-<axis>, where the browser test reads
// them.
const reference = {
  id: 'reference',
  afterUpdate(chart) {
    for (const [id, scale] of Object.entries(chart.scales)) {
      chart.canvas.dataset[`ticks${id.toUpperCase()}`] = JSON.stringify(
        scale.ticks.map((t) => t.label),
      );
    }
  },
  afterDatasetsDraw(chart, args, opts) {
    const scale = opts && chart.scales[opts.axis];
    if (!scale || opts.value === null || opts.value === undefined) return;
    const at = scale.getPixelForValue(opts.value);
    const { left, right, top, bottom } = chart.chartArea;
    const ctx = chart.ctx;
    ctx.save();
    ctx.strokeStyle = opts.color;
    ctx.fillStyle = opts.color;
    ctx.lineWidth = 1.5;
    ctx.setLineDash([5, 4]);
    ctx.beginPath();
    if (scale.isHorizontal()) {
      ctx.moveTo(at, top);
      ctx.lineTo(at, bottom);
    } else {
      ctx.moveTo(left, at);
      ctx.lineTo(right, at);
    }
    ctx.stroke();
    ctx.setLineDash([]);
    // The label on a patch of the panel's colour, readable over the data.
    ctx.font = `12px ${Chart.defaults.font.family}`;
    const width = ctx.measureText(opts.label).width;
    const x = scale.isHorizontal() ? at + 4 : right - 4 - width;
    const y = scale.isHorizontal() ? top + 12 : at - 5;
    ctx.fillStyle = opts.background;
    ctx.fillRect(x - 2, y - 11, width + 4, 15);
    ctx.fillStyle = opts.color;
    ctx.fillText(opts.label, x, y);
    ctx.restore();
  },
};

Chart.register(
  BarController,
  BarElement,
  CategoryScale,
  Filler,
  LinearScale,
  LineController,
  LineElement,
  PointElement,
  ScatterController,
  Tooltip,
  Legend,
  reference,
);

// Tick labels with as many decimals as the step between ticks needs, so
// that no two ticks read alike: 40%, 40.5%, 41% rather than 40%, 41%, 41%.
function tickLabels(show) {
  return function label(value, index, ticks) {
    const step = ticks.length > 1 ? Math.abs(ticks[1].value - ticks[0].value) : 1;
    const digits = Math.min(3, Math.max(0, -Math.floor(Math.log10(step * 100) + 1e-9)));
    return show(value, digits);
  };
}

const percentTicks = tickLabels((v, digits) => percent(v, digits));
const pointTicks = tickLabels((v, digits) => {
  const x = (v * 100).toFixed(digits);
  return `${v > 0 ? '+' : ''}${Number(x) === 0 ? (0).toFixed(digits) : x} pts`;
});

// The charts on the page, each with how it is drawn in a theme.
const live = [];

// Ends the charts of the page being left.
export function destroyCharts() {
  while (live.length) live.pop().chart.destroy();
}

// Draws the charts on the page again in the theme now in force: their
// colours come from it, their data stays as it was asked for.
export function redrawCharts() {
  const t = defaults();
  for (const entry of live) {
    entry.chart.destroy();
    entry.chart = new Chart(entry.canvas, entry.draw(t));
  }
}

// The theme's colours, set as the charts' defaults too.
function defaults() {
  const t = theme();
  Chart.defaults.color = t.muted;
  Chart.defaults.borderColor = t.line;
  Chart.defaults.font.family = getComputedStyle(document.body).fontFamily;
  return t;
}

function theme() {
  return {
    fg: cssVar('--fg'),
    muted: cssVar('--muted'),
    line: cssVar('--line'),
    accent: cssVar('--accent'),
    good: cssVar('--good'),
    bad: cssVar('--bad'),
    faint: cssVar('--faint'),
    panel: cssVar('--panel'),
  };
}

// A figure without a chart: the titled box says in words what is missing,
// where a chart would draw axes around nothing.
export function noChart(title, words) {
  return el(
    'figure',
    { class: 'chart' },
    el('figcaption', {}, title),
    el('p', { class: 'none' }, words),
  );
}

// A figure: a titled box with a canvas; the chart is drawn once the canvas
// is in the document.
function figure(title, label, draw) {
  const canvas = el('canvas', { role: 'img', 'aria-label': label });
  const box = el(
    'figure',
    { class: 'chart' },
    el('figcaption', {}, title),
    el('div', { class: 'canvas' }, canvas),
  );
  requestAnimationFrame(() => {
    if (!canvas.isConnected) return;
    live.push({ canvas, draw, chart: new Chart(canvas, draw(defaults())) });
  });
  return box;
}

// A win-rate axis zoomed around the data, and the baseline if given.
function rateAxis(t, title, include) {
  return {
    ...(include === null || include === undefined
      ? {}
      : { suggestedMin: include, suggestedMax: include }),
    // Room of 5% around the intervals, never below 0% or above 100%: a
    // rate has no other values.
    afterDataLimits: (scale) => {
      const room = (scale.max - scale.min) * 0.05;
      scale.min = Math.max(0, scale.min - room);
      scale.max = Math.min(1, scale.max + room);
    },
    title: { display: true, text: title, color: t.muted },
    ticks: { callback: percentTicks },
    grid: { color: t.line },
  };
}

function baselineLine(t, axis, base) {
  return base && base.winrate !== null
    ? {
        axis,
        value: base.winrate,
        label: `baseline ${percent(base.winrate)}`,
        color: t.fg,
        background: t.panel,
      }
    : {};
}

// Effects of taking rows as horizontal bars around zero, each with its 95%
// interval: the change in win rate, in points.
export function effectBars(title, rows, what, name) {
  const labels = rows.map((r) => name(r.name));
  const pts = (v) => `${v > 0 ? '+' : ''}${(v * 100).toFixed(1)} pts`;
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
        x: {
          grace: '5%',
          // At least a point either side: effects read together as nothing
          // (a few 1e-13) draw as no bar, not as an axis of 0.000 pts.
          suggestedMin: -0.01,
          suggestedMax: 0.01,
          title: { display: true, text: 'change in win rate', color: t.muted },
          ticks: { callback: pointTicks },
          grid: { color: t.line },
        },
        y: { grid: { display: false } },
      },
      plugins: {
        legend: { labels: { boxWidth: 12 } },
        reference: { axis: 'x', value: 0, label: 'no change', color: t.fg, background: t.panel },
        tooltip: {
          callbacks: {
            label: (ctx) => {
              const r = rows[ctx.dataIndex];
              return (
                `${pts(r.effect)} (${pts(r.effect_lower)} to ${pts(r.effect_upper)}), ` +
                `${plural(r.taken, 'run')} took it, ${count(r.passed)} passed`
              );
            },
          },
        },
      },
    },
  }));
}

// Pick rate against win rate when picked, one point per row; the size
// grows with the sample, small samples are faint. The baseline win rate is
// drawn across.
export function pickScatter(title, rows, what, name, taken, base) {
  const shown = rows.filter((r) => r.winrate !== null);
  if (!shown.length)
    return noChart(title, `No ${what} was ${taken} under these filters: no point to draw.`);
  const largest = Math.max(1, ...shown.map((r) => r.taken));
  return figure(title, `${title}: pick rate against win rate per ${what}`, (t) => ({
    type: 'scatter',
    data: {
      datasets: [
        {
          label: what,
          data: shown.map((r) => ({ x: r.pickrate, y: r.winrate })),
          pointRadius: shown.map((r) => 2 + 6 * Math.sqrt(r.taken / largest)),
          pointHoverRadius: shown.map((r) => 4 + 6 * Math.sqrt(r.taken / largest)),
          backgroundColor: shown.map((r) => (r.small ? t.line : t.accent)),
          borderColor: t.fg,
          borderWidth: 0.5,
        },
      ],
    },
    options: {
      maintainAspectRatio: false,
      animation: false,
      // Zoomed to the points: the spread between them is what matters.
      scales: {
        x: rateAxis(t, taken === 'picked' ? 'pick rate' : 'choice rate'),
        y: rateAxis(t, `win rate when ${taken}`, base && base.winrate),
      },
      plugins: {
        legend: { display: false },
        reference: baselineLine(t, 'y', base),
        tooltip: {
          callbacks: {
            label: (ctx) => {
              const r = shown[ctx.dataIndex];
              return (
                `${name(r.name)}: ${taken} ${percent(r.pickrate)}, ` +
                `won ${percent(r.winrate)} of ${plural(r.taken, 'run')}`
              );
            },
          },
        },
      },
    },
  }));
}

// Win rate per group: the rate as a point inside its 95% interval, the
// groups labelled with their runs, the axis zoomed around the intervals and
// the baseline (the win rate of all the runs) drawn across.
export function rateBars(title, groups, key, labelOf, base) {
  if (!groups.some((g) => g.runs > 0)) {
    return noChart(title, `No finished run under these filters: no win rate per ${key} to draw.`);
  }
  return figure(title, `${title}: win rate with its 95% interval per ${key}`, (t) => ({
    type: 'bar',
    data: {
      labels: groups.map((g) => [labelOf(g[key]), plural(g.runs, 'run')]),
      datasets: [
        {
          label: '95% interval',
          data: groups.map((g) => (g.lower === null ? null : [g.lower, g.upper])),
          backgroundColor: t.faint,
          borderColor: t.accent,
          borderWidth: 1,
          grouped: false,
          barPercentage: 0.5,
        },
        {
          type: 'line',
          label: 'win rate',
          data: groups.map((g) => g.winrate),
          showLine: false,
          backgroundColor: t.accent,
          borderColor: t.accent,
          pointRadius: 4,
        },
      ],
    },
    options: {
      maintainAspectRatio: false,
      animation: false,
      scales: { y: rateAxis(t, 'win rate', base && base.winrate), x: { grid: { display: false } } },
      plugins: {
        legend: { labels: { boxWidth: 12 } },
        reference: baselineLine(t, 'y', base),
        tooltip: {
          callbacks: {
            label: (ctx) => {
              const g = groups[ctx.dataIndex];
              return (
                `${percent(g.winrate)} (${percent(g.lower)} to ${percent(g.upper)}): ` +
                `${count(g.wins)} of ${plural(g.runs, 'run')}`
              );
            },
          },
        },
      },
    },
  }));
}

// Win rate along ordered groups (months, builds) as a line inside the band
// of its 95% intervals; a group without runs leaves a gap. The tooltip
// names the wins and runs behind each point.
export function rateLine(title, groups, key, labelOf, base) {
  if (!groups.some((g) => g.runs > 0)) {
    return noChart(title, `No finished run under these filters: no win rate per ${key} to draw.`);
  }
  const band = (end) => groups.map((g) => (g.runs ? g[end] : null));
  return figure(title, `${title}: win rate with its 95% interval per ${key}`, (t) => ({
    type: 'line',
    data: {
      labels: groups.map((g) => labelOf(g[key])),
      datasets: [
        {
          label: '95% interval',
          data: band('upper'),
          borderWidth: 0,
          pointRadius: 0,
          pointHitRadius: 0,
          backgroundColor: t.faint,
          fill: '+1',
        },
        {
          label: 'lower end',
          data: band('lower'),
          borderWidth: 0,
          pointRadius: 0,
          pointHitRadius: 0,
          fill: false,
        },
        {
          label: 'win rate',
          data: band('winrate'),
          borderColor: t.accent,
          backgroundColor: t.accent,
          borderWidth: 2,
          pointRadius: groups.length > 60 ? 0 : 3,
          fill: false,
        },
      ],
    },
    options: {
      maintainAspectRatio: false,
      animation: false,
      interaction: { mode: 'index', intersect: false },
      scales: {
        y: { ...rateAxis(t, 'win rate', base && base.winrate), min: 0, max: 1 },
        x: { grid: { display: false } },
      },
      plugins: {
        legend: {
          labels: { boxWidth: 12, filter: (item) => item.text !== 'lower end' },
        },
        reference: baselineLine(t, 'y', base),
        tooltip: {
          filter: (item) => item.datasetIndex === 2,
          callbacks: {
            label: (ctx) => {
              const g = groups[ctx.dataIndex];
              return (
                `${percent(g.winrate)} (${percent(g.lower)} to ${percent(g.upper)}): ` +
                `${count(g.wins)} of ${count(g.runs)} ${g.runs === 1 ? 'run' : 'runs'}`
              );
            },
          },
        },
      },
    },
  }));
}

// Values floor by floor, one line per series ({label, values, colour: an
// index, dashed}), the floors along the bottom; describe(i) names the i-th
// floor in the tooltip. The axis starts at zero and counts whole units.
export function floorLines(title, floors, series, unit, describe) {
  return figure(title, `${title}: ${unit} per floor, one line per series`, (t) => {
    const colours = [t.accent, t.good, t.bad, t.fg];
    return {
      type: 'line',
      data: {
        labels: floors,
        datasets: series.map((s) => ({
          label: s.label,
          data: s.values,
          borderColor: colours[s.colour % colours.length],
          backgroundColor: colours[s.colour % colours.length],
          borderDash: s.dashed ? [5, 4] : [],
          borderWidth: s.dashed ? 1.5 : 2,
          pointRadius: 0,
          pointHitRadius: 6,
        })),
      },
      options: {
        maintainAspectRatio: false,
        animation: false,
        interaction: { mode: 'index', intersect: false },
        scales: {
          x: {
            title: { display: true, text: 'floor', color: t.muted },
            ticks: { maxRotation: 0, autoSkipPadding: 8 },
            grid: { display: false },
          },
          y: {
            beginAtZero: true,
            title: { display: true, text: unit, color: t.muted },
            ticks: { precision: 0, callback: (v) => count(v) },
            grid: { color: t.line },
          },
        },
        plugins: {
          legend: { labels: { boxWidth: 12 } },
          tooltip: {
            callbacks: {
              title: (items) => describe(items[0].dataIndex),
              label: (ctx) => `${ctx.dataset.label}: ${count(ctx.parsed.y)}`,
            },
          },
        },
      },
    };
  });
}
