// Mirrors the host's element tree into the document. It only applies patches and reports events: all
// decisions are taken in C++. Text goes into text nodes, never through markup.
'use strict';
(() => {
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const PROPERTIES = new Set(['value', 'checked', 'selected', 'indeterminate', 'disabled', 'open']);
  const ID = Symbol('nembra-id');
  // Per control: how many edits the user made (input and change events). Every event carries it, and the
  // host's value and checked writes carry the count they reflect: a lower one is older than what the user
  // sees and is ignored, so a draw never takes back keys the host has not seen yet.
  const SEQ = Symbol('nembra-seq');
  const root = document.getElementById('nembra-root');
  const nodes = new Map(); // id -> DOM node
  const listeners = new WeakMap(); // element -> Map(type -> entry)

  const post = (message) => window.webkit.messageHandlers.nembra.postMessage(JSON.stringify(message));

  const valueOf = (el) => {
    if (el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio')) return el.checked;
    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return el.value;
    return null;
  };

  // A key name matches that key whatever the modifiers; "!Shift+" before it, only without Shift.
  const keyMatches = (name, event) =>
    name.startsWith('!Shift+') ? !event.shiftKey && name.slice(7) === event.key : name === event.key;

  const listen = (el, type, binding, prevent) => {
    let map = listeners.get(el);
    if (!map) listeners.set(el, (map = new Map()));
    let entry = map.get(type);
    if (!entry) {
      entry = {};
      entry.fn = (event) => {
        if (entry.prevent && (entry.prevent.length === 0 || entry.prevent.some((k) => keyMatches(k, event)))) event.preventDefault();
        if (type === 'input' || type === 'change') el[SEQ] = (el[SEQ] || 0) + 1;
        const message = { binding: entry.binding, type, value: valueOf(el) };
        if (el[SEQ]) message.seq = el[SEQ];
        if (event instanceof KeyboardEvent) {
          message.key = event.key;
          if (event.shiftKey) message.shift = true;
        }
        post(message);
      };
      el.addEventListener(type, entry.fn);
      map.set(type, entry);
    }
    entry.binding = binding;
    entry.prevent = Array.isArray(prevent) ? prevent : null;
  };

  const unlisten = (el, type) => {
    const map = listeners.get(el);
    const entry = map && map.get(type);
    if (!entry) return;
    el.removeEventListener(type, entry.fn);
    map.delete(type);
  };

  const forget = (node) => {
    const stack = [node];
    while (stack.length) {
      const n = stack.pop();
      if (n[ID] !== undefined) nodes.delete(n[ID]);
      for (const c of n.childNodes) stack.push(c);
    }
  };

  const setAttribute = (el, name, value) => {
    if (/^on/i.test(name)) return;
    if (name === 'style' && el.style) el.style.cssText = value; // through the CSS object model, as CSP wants
    else el.setAttribute(name, value);
  };

  const handlers = {
    element(o) {
      let el;
      if (o.svg) el = document.createElementNS(SVG_NS, o.tag);
      else el = document.createElement(o.tag);
      el[ID] = o.id;
      if (opening) el.setAttribute('data-opening', '');
      nodes.set(o.id, el);
    },
    text(o) {
      const t = document.createTextNode(o.text);
      t[ID] = o.id;
      nodes.set(o.id, t);
    },
    set_text(o, n) { n.data = o.text; },
    attr(o, n) { setAttribute(n, o.name, o.value); },
    remove_attr(o, n) { n.removeAttribute(o.name); },
    prop(o, n) {
      if (!PROPERTIES.has(o.name)) return;
      if (typeof o.seq === 'number' && o.seq < (n[SEQ] || 0)) return;
      if (n[o.name] !== o.value) n[o.name] = o.value; // an equal value leaves the control and its caret alone
    },
    listen(o, n) { listen(n, o.event, o.binding, o.prevent); },
    unlisten(o, n) { unlisten(n, o.event); },
    insert(o, n) {
      const parent = nodes.get(o.parent);
      if (!parent) return;
      const before = o.before === null ? null : nodes.get(o.before) || null;
      parent.insertBefore(n, before);
    },
    before(o, n) {
      const ref = nodes.get(o.ref);
      if (ref && ref.parentNode) ref.parentNode.insertBefore(n, ref);
    },
    remove(o, n) { n.remove(); forget(n); },
    replace(o, n) {
      const other = nodes.get(o.with);
      if (!other) return;
      n.replaceWith(other);
      forget(n);
    },
    root(o, n) { root.replaceChildren(n); },
    focus(o, n) { if (n.focus) n.focus(); },
    // The smallest scroll that shows the node; one taller than its scroller shows its start.
    reveal(o, n) { if (n.scrollIntoView) n.scrollIntoView({ block: 'nearest' }); },
  };

  // True while applying what the window opens with: its elements are marked, so that the stylesheets can
  // show them at once instead of moving them in like content that arrives later.
  let opening = false;

  const apply = (text, opens) => {
    const ops = JSON.parse(text);
    opening = opens === true;
    let failures = 0;
    for (const o of ops) {
      const handler = Object.hasOwn(handlers, o.op) ? handlers[o.op] : null;
      const n = o.op === 'element' || o.op === 'text' ? null : nodes.get(o.id);
      if (!handler || (n === undefined && o.op !== 'element' && o.op !== 'text')) {
        failures++;
        continue;
      }
      try {
        handler(o, n);
      } catch (e) {
        failures++; // one bad operation (an invalid attribute name) must not stop the batch
      }
    }
    opening = false;
    return failures;
  };

  // The stylesheets rest their endless animations under this class: without a GPU they cost whole
  // cores, and nobody watches a window that is not the active one.
  const markActivity = () =>
    document.documentElement.classList.toggle('nembra-inactive', !document.hasFocus() || document.hidden);
  window.addEventListener('focus', markActivity);
  window.addEventListener('blur', markActivity);
  document.addEventListener('visibilitychange', markActivity);
  markActivity();

  // The host keeps keys and clicks in the order they were made: it holds a click until the page has seen
  // every key pressed before it, and a key until it has seen every press before it. A press on a disabled
  // control fires no mousedown, but a pointerdown.
  const seen = { buttons: 0, keys: 0 };
  const report = () => post({ buttons: seen.buttons, keys: seen.keys });
  window.addEventListener('keydown', () => { seen.keys++; report(); }, true);
  window.addEventListener('pointerdown', (e) => { if (e.pointerType === 'mouse') { seen.buttons++; report(); } }, true);

  Object.defineProperty(window, 'nembra', { value: Object.freeze({ apply }), writable: false, configurable: false });
})();
