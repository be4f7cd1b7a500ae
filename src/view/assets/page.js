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
    // The smallest scroll that shows the node; one taller than its scroller shows its start. A node still
    // moving in is not where it will rest: look again once it has arrived.
    reveal(o, n) {
      if (!n.scrollIntoView) return;
      n.scrollIntoView({ block: 'nearest' });
      const moving = n.getAnimations ? n.getAnimations() : [];
      if (moving.length)
        Promise.all(moving.map((a) => a.finished))
          .then(() => { if (n.isConnected) n.scrollIntoView({ block: 'nearest' }); }, () => {});
    },
  };

  // True while applying what the window opens with: its elements are marked, so that the stylesheets can
  // show them at once instead of moving them in like content that arrives later.
  let opening = false;

  // An element with aria-modal="true" holds the window: everything outside the last one is inert (no
  // focus, keys or pointer), Tab and Shift+Tab cycle inside it, and once none is left the focus goes back
  // to the control that had it before the first one opened (as soon as that control can take it).
  const MODAL = '[aria-modal="true"]';
  const TABBABLE = 'a[href],button,input,select,textarea,summary,[tabindex]';
  const inerted = new Set();
  let modal = null;
  let opener = null;
  let returnTo = null;
  const outside = (node) => node instanceof Element && node !== document.body && !node.closest(MODAL);
  document.addEventListener('focusin', (e) => { if (outside(e.target)) opener = e.target; }, true);
  document.addEventListener('mousedown', (e) => {
    if (modal && !modal.contains(e.target)) e.preventDefault(); // a click outside leaves the focus inside
    if (!modal) returnTo = null; // the user has put the focus somewhere else
    // A click focuses the control only on some platforms: take the clicked control as the opener too.
    const control = e.target instanceof Element && e.target.closest(TABBABLE);
    if (control && outside(control)) opener = control;
  }, true);
  document.addEventListener('keydown', (e) => {
    if (!modal || e.key !== 'Tab') return;
    const items = [...modal.querySelectorAll(TABBABLE)].filter((el) =>
      el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0);
    const at = document.activeElement;
    const inside = at !== modal && modal.contains(at);
    let to = null;
    if (!items.length) to = modal;
    else if (e.shiftKey) { if (!inside || at === items[0]) to = items[items.length - 1]; }
    else if (!inside || at === items[items.length - 1]) to = items[0];
    if (to) {
      e.preventDefault();
      to.focus();
    }
  }, true);

  const holdFocus = () => {
    const all = root.querySelectorAll(MODAL);
    const now = all.length ? all[all.length - 1] : null;
    const rest = new Set(); // the siblings of the dialog and of each of its ancestors
    for (let n = now; n && n !== root && n.parentElement; n = n.parentElement)
      for (const s of n.parentElement.children) if (s !== n) rest.add(s);
    for (const el of inerted) if (!rest.has(el)) { el.inert = false; inerted.delete(el); }
    for (const el of rest) if (!el.inert) { el.inert = true; inerted.add(el); }
    if (modal && !now) returnTo = opener;
    modal = now;
    if (modal) {
      returnTo = null;
      if (!modal.contains(document.activeElement)) modal.focus();
    } else if (returnTo) {
      const at = document.activeElement;
      if (!returnTo.isConnected || (at && at !== document.body && at !== returnTo)) returnTo = null;
      else {
        returnTo.focus({ preventScroll: true });
        if (document.activeElement === returnTo) returnTo = null;
      }
    }
  };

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
    holdFocus();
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
  // every key pressed before it, and a key until it has seen every press before it. Every keydown counts,
  // those an input method makes of a composition too (keyCode 229), but a modifier's: neither side
  // counts those. A press on a disabled control fires no mousedown, but a pointerdown, whatever the
  // pointer.
  const MODIFIERS = new Set(['Alt', 'AltGraph', 'CapsLock', 'Control', 'Hyper', 'Meta', 'ModeChange',
    'NumLock', 'Shift', 'Super']);
  const seen = { buttons: 0, keys: 0 };
  const report = () => post({ buttons: seen.buttons, keys: seen.keys });
  window.addEventListener('keydown', (e) => { if (!MODIFIERS.has(e.key)) { seen.keys++; report(); } }, true);
  window.addEventListener('pointerdown', () => { seen.buttons++; report(); }, true);

  Object.defineProperty(window, 'nembra', { value: Object.freeze({ apply }), writable: false, configurable: false });
})();
