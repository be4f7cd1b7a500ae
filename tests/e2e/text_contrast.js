// Every text the user can see in the page, with the WCAG contrast between its colour and what is painted
// behind it; returns those under arguments[0] (a ratio), worst first. Elements matching arguments[1] are
// logotypes, which WCAG leaves out.
// Behind a text: the backgrounds of its element and of every ancestor up to the canvas, blended in paint
// order (translucent colours over what is below them). A gradient counts as each of its colour stops, and
// the text must read on the worst of them. An ancestor's opacity blends its whole content, text and
// backgrounds alike, with what lies behind it. Controls shown disabled are left out, as WCAG leaves them.
const minimum = arguments[0], logos = arguments[1];
const probe = document.createElement('canvas').getContext('2d', {willReadFrequently: true});
const parsed = new Map();

// Any CSS colour as [r, g, b, a] in sRGB, 0-255 and 0-1: the canvas converts oklch(), color() and the rest.
function rgba(text) {
  if (parsed.has(text)) return parsed.get(text);
  probe.clearRect(0, 0, 1, 1);
  probe.fillStyle = '#000';
  probe.fillStyle = text;
  probe.fillRect(0, 0, 1, 1);
  const d = probe.getImageData(0, 0, 1, 1).data;
  const value = [d[0], d[1], d[2], d[3] / 255];
  parsed.set(text, value);
  return value;
}

const COLOUR = /(?:rgba?|hsla?|oklch|oklab|lch|lab|color|hwb)\([^()]*\)|#[0-9a-f]{3,8}\b|\btransparent\b/gi;

function over(top, below) {
  const a = top[3];
  return [0, 1, 2].map(i => top[i] * a + below[i] * (1 - a)).concat(1);
}

function mix(a, b, weight) {
  return [0, 1, 2].map(i => a[i] * weight + b[i] * (1 - weight)).concat(1);
}

function luminance(c) {
  const [r, g, b] = c.slice(0, 3).map(v => {
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a, b) {
  const la = luminance(a), lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// The paint layers of an element: its background colour, then each gradient as its stops (any of them).
function layer(style) {
  const paints = [];
  const colour = rgba(style.backgroundColor);
  if (colour[3] > 0) paints.push([colour]);
  const image = style.backgroundImage;
  if (image && image !== 'none' && style.webkitBackgroundClip !== 'text' && style.backgroundClip !== 'text') {
    // Gradients are drawn over the colour, the first one on top.
    for (const gradient of image.split(/,\s*(?=(?:repeating-)?(?:linear|radial|conic)-gradient|url\()/).reverse()) {
      const stops = (gradient.match(COLOUR) || []).map(rgba);
      if (stops.length) paints.push(stops);
    }
  }
  return {paints, opacity: parseFloat(style.opacity)};
}

// What the canvas shows where the root draws nothing: the root's background, else the body's, else white.
function canvas() {
  for (const e of [document.documentElement, document.body]) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c[3] > 0) return over(c, [255, 255, 255, 1]);
  }
  return [255, 255, 255, 1];
}

// [text, background] pairs as finally shown, for each combination of gradient stops behind the text.
function shown(layers, text, index, backdrop) {
  if (index === layers.length) return [[over(text, backdrop), backdrop]];
  const {paints, opacity} = layers[index];
  let below = [backdrop];
  for (const stops of paints) below = below.flatMap(b => stops.map(s => over(s, b)));
  below = [...new Map(below.map(c => [c.map(Math.round).join(), c])).values()];
  const pairs = below.flatMap(b => shown(layers, text, index + 1, b));
  return opacity < 1 ? pairs.map(([t, g]) => [mix(t, backdrop, opacity), mix(g, backdrop, opacity)]) : pairs;
}

function describe(e) {
  const parts = [];
  for (let n = e; n && n !== document.body && parts.length < 4; n = n.parentElement)
    parts.unshift(n.localName + (n.classList.length ? '.' + [...n.classList].join('.') : ''));
  return parts.join(' > ');
}

// Hidden for the eye: no box, invisible, fully transparent, or clipped down to a pixel (screen-reader text).
function hidden(e) {
  const style = getComputedStyle(e);
  if (style.visibility !== 'visible') return true;
  for (let n = e; n; n = n.parentElement) {
    const s = getComputedStyle(n);
    if (s.display === 'none' || parseFloat(s.opacity) === 0) return true;
    const r = n.getBoundingClientRect();
    if ((r.width <= 1 || r.height <= 1) && (s.overflow !== 'visible' || s.clipPath !== 'none')) return true;
  }
  return false;
}

// The page cannot ask WebKit for a placeholder's computed colour: the last ::placeholder rule of the page's
// stylesheets that matches the field gives it (its var() tokens read on the field), else WebKit's own darkGray.
function placeholderColour(field) {
  let colour = 'rgb(169, 169, 169)';
  const visit = rules => {
    for (const rule of rules) {
      if (rule.media && !matchMedia(rule.media.mediaText).matches) continue;
      if (rule.cssRules && !rule.selectorText) visit(rule.cssRules);
      if (!rule.selectorText || !rule.style.color) continue;
      for (const part of rule.selectorText.split(',')) {
        const [base, pseudo] = part.trim().split(/::(?:-webkit-input-)?placeholder$/);
        if (pseudo !== undefined && field.matches(base.trim() || '*'))
          colour = rule.style.color.replace(/var\((--[\w-]+)\)/g, (_, name) =>
              getComputedStyle(field).getPropertyValue(name).trim());
      }
    }
  };
  for (const sheet of document.styleSheets) visit(sheet.cssRules);
  return colour;
}

const disabled = e => !!e.closest(':disabled, [aria-disabled=true]');
const TEXT_INPUTS = new Set(['text', 'search', 'number', 'email', 'url', 'tel', 'password']);
const base = canvas();
const found = [];
let checked = 0;

function check(element, text, colour) {
  if (disabled(element) || element.closest(logos) || hidden(element)) return;
  const layers = [];
  for (let n = element; n; n = n.parentElement) layers.unshift(layer(getComputedStyle(n)));
  checked++;
  let worst = null;
  for (const [t, g] of shown(layers, rgba(colour), 0, base)) {
    const ratio = contrast(t, g);
    if (!worst || ratio < worst.ratio) worst = {ratio, text: t, background: g};
  }
  if (worst.ratio < minimum)
    found.push({text: text.trim().slice(0, 60), ratio: Math.round(worst.ratio * 100) / 100,
                colour: worst.text.slice(0, 3).map(Math.round), background: worst.background.slice(0, 3).map(Math.round),
                where: describe(element)});
}

const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const element = node.parentElement;
  if (!node.data.trim() || !element || element.closest('select, script, style, textarea, template')) continue;
  const range = document.createRange();
  range.selectNodeContents(node);
  if (![...range.getClientRects()].some(r => r.width > 1 && r.height > 1)) continue;
  check(element, node.data, getComputedStyle(element).color);
}
for (const field of document.querySelectorAll('input, textarea, select')) {
  if (field.localName === 'input' && !TEXT_INPUTS.has(field.type)) continue;
  if (field.localName === 'select') {
    const option = field.selectedOptions[0];
    if (option && option.text.trim()) check(field, option.text, getComputedStyle(field).color);
  } else if (field.value.trim()) {
    check(field, field.value, getComputedStyle(field).color);
  } else if (field.placeholder.trim()) {
    check(field, field.placeholder, placeholderColour(field));
  }
}
found.sort((a, b) => a.ratio - b.ratio);
return {checked, found};
