// Small helpers of the dashboard: elements, requests, the URL state and
// how names and numbers are shown.

export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2), value);
    } else {
      node.setAttribute(key, value === true ? '' : value);
    }
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// fetch, with the words a player understands when nothing answers.
export async function reach(url, options) {
  try {
    return await fetch(url, options);
  } catch {
    throw new Error('runsift is not running: start it again, then reload this page');
  }
}

// A request to one of the JSON endpoints: its answer, or an error that
// carries the server's own message.
async function ask(url, options = {}) {
  const response = await reach(url, {
    ...options,
    headers: { ...options.headers, Accept: 'application/json' },
  });
  const body = await response.json().catch(() => ({ error: response.statusText }));
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

export function getJson(url) {
  return ask(url);
}

export function postJson(url, data) {
  return ask(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(data),
  });
}

// --- The URL is the page's whole state ---

export function params() {
  return new URLSearchParams(location.search);
}

// The URL for the given parameters; empty values are left out.
export function urlFor(values) {
  const out = new URLSearchParams();
  for (const [key, value] of Object.entries(values)) {
    if (value !== undefined && value !== null && value !== '') out.set(key, String(value));
  }
  const query = out.toString();
  return query ? '/?' + query : '/';
}

let renderPage = () => {};
export function onNavigate(render) {
  renderPage = render;
}

// Moves to the state values (a new history entry) and renders it. state,
// when given, is kept with the entry: what the dashboard itself asked for
// there, which an address from elsewhere cannot carry.
export function go(values, state = null) {
  const url = urlFor(values);
  if (url !== location.pathname + location.search) history.pushState(state, '', url);
  else if (state !== null) history.replaceState(state, '', url);
  renderPage();
}

// The current parameters with some changed.
export function withParams(changes) {
  return { ...Object.fromEntries(params()), ...changes };
}

export function link(values, ...text) {
  return el(
    'a',
    {
      href: urlFor(values),
      onclick: (event) => {
        if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
        event.preventDefault();
        go(values);
      },
    },
    ...text,
  );
}

// --- Showing things ---

// "CARD.STILL_WATER" as "Still Water".
export function pretty(name) {
  if (typeof name !== 'string' || name === '') return '\u2014';
  const bare = name.slice(name.lastIndexOf('.') + 1);
  return bare
    .toLowerCase()
    .split('_')
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(' ');
}

// "KESSRA.OPTION_1" as "Kessra \u00b7 Option 1": an ancient option keeps the
// name of the ancient that offers it. A part that only says "ancient", which
// the keys of every option may begin with, is left out.
export function prettyOption(key) {
  if (typeof key !== 'string' || key === '') return '\u2014';
  const parts = key.split('.').map((part) => pretty(part));
  const named = parts.filter((part) => !/^Ancients?$/.test(part));
  return (named.length ? named : parts).join(' \u00b7 ');
}

// The start of a run, "2025-03-01T18:20:00" as "2025-03-01 18:20".
export function when(start) {
  return typeof start === 'string' ? start.slice(0, 16).replace('T', ' ') : '\u2014';
}

export function percent(rate, digits = 1) {
  return rate === null || rate === undefined ? '\u2014' : (rate * 100).toFixed(digits) + '%';
}

export function count(n) {
  return n === null || n === undefined ? '\u2014' : Number(n).toLocaleString('en');
}

// A count with its noun, singular for one: "1 run", "3,000 runs";
// many: the plural where adding "s" is wrong.
export function plural(n, noun, many = noun + 's') {
  return `${count(n)} ${Number(n) === 1 ? noun : many}`;
}

// A noun with its indefinite article: "a card", "an option".
export function article(noun) {
  return `${/^[aeiou]/i.test(noun) ? 'an' : 'a'} ${noun}`;
}

export function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}
