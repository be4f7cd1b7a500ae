/*
 * Holds a style sheet for the tool window as one constant text, so that styling a window needs no
 * file at run time. The root tokens give the light colours, and the dark block overrides them on
 * the workspace, from where its children inherit them. Under tool-window the workspace grid
 * shrinks from a bar, a side column and a panel to a single cell. The loader lies over the
 * content, which is positioned so that the loader's inset can fill it. Loader in loader.cpp adds
 * is-done to start the fade, and its timer has to agree with the transitions here.
 */
#include "desktop/stylesheets.hpp"

namespace nembra::desktop {

// The .7s transform is the longest transition on .n-loader and must match kLoaderFadeOut (700 ms):
// if it grew alone, the contents would be removed before the movement ended. --n-angle is
// registered as an angle because an unregistered custom property is not interpolated, and the ring
// would jump instead of turning. The bar's light is 40% of 168px, or 67.2px; it runs from -110%
// (-73.9px) to 260% (174.7px), both outside the clipped track, so its restart is out of sight. The
// css delimiter lets the raw string hold quotes and parentheses freely.
const std::string_view TOOL_WINDOW_STYLESHEET =
    R"css(/* Nembra tool window: the store stylesheet's tokens, frame, tool-window and loader rules. */
:root{--ink:#0e0f12;--muted:#565a63;--line:rgba(14,15,18,.06);--panel:rgba(255,255,255,.8);--solid:#fff;--page:#e9ebef;--edge:rgba(14,15,18,.1);font:14px/1.5 'Geist','Segoe UI',sans-serif;color:var(--ink);background:var(--page);font-synthesis:none;-webkit-font-smoothing:antialiased}
*{box-sizing:border-box}
body{margin:0}
button,input,select,textarea{font:inherit;color:inherit}
button{cursor:pointer}
button:disabled{opacity:.55;cursor:default}
:focus-visible{outline:3px solid #2f5bd0;outline-offset:2px}
.desktop-workspace{--ink:#0e0f12;--ease:cubic-bezier(.16,1,.3,1);--spring:cubic-bezier(.34,1.56,.64,1);display:grid;grid-template:56px minmax(0,1fr)/232px minmax(0,1fr);height:100vh;margin:0;overflow:hidden;border:0;border-radius:0;background:linear-gradient(180deg,rgba(255,255,255,.74),rgba(255,255,255,.58));box-shadow:none;color:var(--ink)}
.main-panel{position:relative;min-width:0;min-height:0;overflow:auto}
.content{max-width:1180px;margin:0 auto;padding:36px 48px 48px}
.content>button{height:36px;padding:0 14px;border:0;border-radius:11px;background:var(--solid);box-shadow:0 0 0 1px var(--edge);font-size:13px;font-weight:500}
.content>button:first-of-type{background:linear-gradient(180deg,#2c3037,#0e0f12);box-shadow:inset 0 1px 0 rgba(255,255,255,.16);color:#fff}
.banner,.message{margin:0 0 14px;padding:10px 14px;border-radius:12px;background:var(--panel);box-shadow:0 0 0 1px var(--line);font-size:13px}
.desktop-shell{padding:0}
.desktop-workspace.tool-window{grid-template:minmax(0,1fr)/minmax(0,1fr)}
.tool-window .content>button{margin:0 8px 8px 0}
.tool-window .desktop-shell>button{display:none}
.tool-window .content{position:relative;min-height:100vh;padding:24px}
/* Tool loader: the Nembra mark, an orbiting light and the current step, centred until the tool is ready. */
@property --n-angle{syntax:'<angle>';inherits:false;initial-value:0deg}
.n-loader{position:absolute;z-index:15;inset:0;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:28px;padding:24px;background:radial-gradient(60% 50% at 50% 42%,rgba(255,255,255,.9),transparent),var(--solid);transition:opacity .55s var(--ease),transform .7s var(--ease),filter .55s}
.n-loader.is-done{opacity:0;transform:scale(1.04);filter:blur(6px);pointer-events:none}
.n-loader-logo{position:relative;display:grid;place-items:center;width:112px;height:112px}
.n-loader-halo{position:absolute;inset:-40px;border-radius:50%;background:radial-gradient(closest-side,oklch(.7 .15 265/.28),oklch(.72 .14 310/.12) 55%,transparent);filter:blur(8px);animation:n-breathe 3.2s ease-in-out infinite}
.n-loader-ring{position:absolute;inset:0;border-radius:34px;padding:1.5px;background:conic-gradient(from var(--n-angle),transparent 0 60%,oklch(.66 .17 262) 80%,oklch(.72 .16 310) 92%,transparent);-webkit-mask:linear-gradient(#000 0 0) content-box,linear-gradient(#000 0 0);-webkit-mask-composite:xor;mask:linear-gradient(#000 0 0) content-box exclude,linear-gradient(#000 0 0);animation:n-orbit 1.6s linear infinite}
.n-loader-mark{position:relative;display:grid;place-items:center;width:72px;height:72px;overflow:hidden;border-radius:22px;background:linear-gradient(150deg,#3b3f47,#0e0f12 70%);box-shadow:inset 0 1px 0 rgba(255,255,255,.3),0 18px 36px -14px rgba(14,15,18,.55);animation:n-float 3.2s ease-in-out infinite}
.n-loader-mark::before{content:'';width:26px;height:26px;box-sizing:border-box;border:3px solid #fff;border-radius:7px;transform:rotate(45deg);animation:n-turn 3.2s cubic-bezier(.65,0,.35,1) infinite}
.n-loader-mark::after{content:'';position:absolute;inset:0;background:linear-gradient(115deg,transparent 35%,rgba(255,255,255,.3) 50%,transparent 65%);background-size:250% 100%;animation:n-sheen 2.4s ease-in-out infinite}
.n-loader-text{display:flex;flex-direction:column;align-items:center;gap:6px;margin:0;text-align:center}
.n-loader-text strong{font-size:15px;font-weight:600;letter-spacing:-.01em}
.n-loader-text span{min-height:20px;font-size:13px;color:transparent;background:linear-gradient(90deg,var(--muted) 0 35%,var(--ink) 50%,var(--muted) 65% 100%);background-size:200% 100%;-webkit-background-clip:text;background-clip:text;animation:n-shimmer 2.2s linear infinite}
.n-loader-bar{position:relative;width:168px;height:3px;overflow:hidden;border-radius:999px;background:var(--line)}
.n-loader-bar::after{content:'';position:absolute;inset:0;width:40%;border-radius:inherit;background:linear-gradient(90deg,transparent,oklch(.62 .17 262),oklch(.68 .16 310),transparent);animation:n-bar 1.5s cubic-bezier(.65,0,.35,1) infinite}
@keyframes n-orbit{to{--n-angle:360deg}}
@keyframes n-breathe{50%{transform:scale(1.12);opacity:.7}}
@keyframes n-float{50%{transform:translateY(-4px)}}
@keyframes n-turn{0%,15%{transform:rotate(45deg)}55%,100%{transform:rotate(225deg)}}
@keyframes n-sheen{0%{background-position:150% 0}60%,100%{background-position:-100% 0}}
@keyframes n-shimmer{to{background-position:-200% 0}}
@keyframes n-bar{from{transform:translateX(-110%)}to{transform:translateX(260%)}}
.account-dark .n-loader{background:radial-gradient(60% 50% at 50% 42%,rgba(255,255,255,.04),transparent),var(--solid)}
.account-dark .n-loader-mark{background:linear-gradient(150deg,#f3f4f7,#b4b8c1 90%)}
.account-dark .n-loader-mark::before{border-color:#0e0f12}
/* Follows the system theme like the website, unless the account chose one. */
@media(prefers-color-scheme:dark){:root:has(.desktop-workspace:not(.account-light)),body:has(.desktop-workspace:not(.account-light)){background:#0b0c0f}.desktop-workspace:not(.account-light){--ink:#f3f4f7;--muted:#b4b8c1;--line:rgba(255,255,255,.08);--panel:rgba(255,255,255,.06);--solid:#23262c;--edge:rgba(255,255,255,.14);background:#16181c;border-color:#2c3037;color:var(--ink)}.desktop-workspace:not(.account-light) .n-loader{background:radial-gradient(60% 50% at 50% 42%,rgba(255,255,255,.04),transparent),var(--solid)}.desktop-workspace:not(.account-light) .n-loader-mark{background:linear-gradient(150deg,#f3f4f7,#b4b8c1 90%)}.desktop-workspace:not(.account-light) .n-loader-mark::before{border-color:#0e0f12}}
@media(prefers-reduced-motion:reduce){.n-loader *,.n-loader *::before,.n-loader *::after{animation-duration:6s!important}.n-loader-ring{animation:none}}
.sr-only{position:absolute;width:1px;height:1px;margin:-1px;overflow:hidden;clip-path:inset(50%);white-space:nowrap}
)css";

} // namespace nembra::desktop
