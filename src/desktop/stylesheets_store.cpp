#include "desktop/stylesheets.hpp"

namespace nembra::desktop {

// One text, in rule order (later rules win where two set the same property). The font is served by the
// application's own scheme (the page's policy allows no other origin).
const std::string_view STORE_STYLESHEET =
    R"css(/* Nembra Store window. Fonts are embedded so the application stays fully offline. */
@font-face{font-family:'Geist';src:url('/fonts/geist.woff2') format('woff2');font-weight:100 900}
:root{--ink:#0e0f12;--muted:#565a63;--line:rgba(14,15,18,.06);--panel:rgba(255,255,255,.8);--solid:#fff;--page:#e9ebef;--edge:rgba(14,15,18,.1);font:14px/1.5 'Geist','Segoe UI',sans-serif;color:var(--ink);background:var(--page);font-synthesis:none;-webkit-font-smoothing:antialiased}
*{box-sizing:border-box}
body{margin:0}
button,input,select,textarea{font:inherit;color:inherit}
button{cursor:pointer}
button:disabled{opacity:.55;cursor:default}
:focus-visible{outline:3px solid #2f5bd0;outline-offset:2px}
.desktop-workspace{--ink:#0e0f12;--ease:cubic-bezier(.16,1,.3,1);--spring:cubic-bezier(.34,1.56,.64,1);display:grid;grid-template:56px minmax(0,1fr)/232px minmax(0,1fr);height:100vh;margin:0;overflow:hidden;border:0;border-radius:0;background:linear-gradient(180deg,rgba(255,255,255,.74),rgba(255,255,255,.58));box-shadow:none;color:var(--ink)}
.app-bar{grid-column:1/-1;display:flex;align-items:center;gap:10px;padding:0 14px 0 18px;border-bottom:1px solid var(--line);background:rgba(255,255,255,.4)}
.logo{width:26px;height:26px;flex:none;display:flex;align-items:center;justify-content:center;border-radius:8px;background:linear-gradient(150deg,#3b3f47,#0e0f12 70%);box-shadow:inset 0 1px 0 rgba(255,255,255,.3),0 3px 8px -2px rgba(14,15,18,.4)}
.logo::after{content:'';width:10px;height:10px;box-sizing:border-box;border:2px solid #fff;border-radius:3px;transform:rotate(45deg)}
.app-bar strong{font-size:14px;font-weight:600;letter-spacing:-.02em}
.app-bar small{font-family:Consolas,monospace;font-size:11px;color:var(--muted)}
.app-spacer{flex:1}
.local-badge{height:28px;padding:0 10px;display:flex;align-items:center;gap:6px;border-radius:999px;background:var(--panel);box-shadow:0 0 0 1px var(--line);font-size:11px;color:var(--muted)}
.local-badge::before{content:'';width:6px;height:6px;border-radius:50%;background:#2e9e62}
.sidebar{display:flex;flex-direction:column;gap:0;min-height:0;padding:0;overflow:auto;border-right:1px solid var(--line);background:rgba(255,255,255,.35)}
.sidebar>*{padding:14px 10px}
.sidebar>*+*{border-top:1px solid var(--line)}
.sidebar nav{display:flex;flex-direction:column;gap:2px}
.nav-item{display:flex;align-items:center;gap:11px;width:100%;height:38px;padding:0 10px;border:0;border-radius:11px;background:transparent;font-size:14px;text-align:left;transition:background .15s}
.nav-item:hover{background:rgba(255,255,255,.75)}
.nav-item.selected{background:var(--solid);box-shadow:0 0 0 1px var(--line),0 6px 14px -8px rgba(14,15,18,.2);font-weight:500}
.sidebar-bottom{margin-top:auto;display:flex;flex-direction:column;gap:8px}
.sidebar-bottom>.muted{margin:0;padding:0 10px;font-size:11px}
.connection{padding:6px 10px;font-size:12px}
.connection strong{font-weight:500}
.connection p{margin:4px 0 0;color:var(--muted);font-size:11px;line-height:1.4}
.connection button{margin-top:8px;height:30px;padding:0 10px;border:0;border-radius:9px;background:var(--solid);box-shadow:0 0 0 1px var(--edge);font-size:12px}
.dot{display:inline-block;width:6px;height:6px;margin-right:8px;border-radius:50%;background:#2e9e62;vertical-align:middle}
.dot.offline{background:#b5730a}
.main-panel{position:relative;min-width:0;min-height:0;overflow:auto}
.content{max-width:1180px;margin:0 auto;padding:36px 48px 48px}
.content h1{margin:0 0 6px;font-size:28px;line-height:1.1;font-weight:600;letter-spacing:-.04em}
.content h2{font-size:15px;font-weight:600;letter-spacing:-.01em}
.subtitle,.muted{color:var(--muted)}
.subtitle{margin:0;font-size:14px;line-height:1.55}
.content>button,.content article button,.content form button,.empty button,.detail button,.section-title button,.next,.account-favorite button{height:36px;padding:0 14px;border:0;border-radius:11px;background:var(--solid);box-shadow:0 0 0 1px var(--edge);font-size:13px;font-weight:500}
.tool-card button:first-of-type,.search button,.content>button:first-of-type{background:linear-gradient(180deg,#2c3037,#0e0f12);box-shadow:inset 0 1px 0 rgba(255,255,255,.16);color:#fff}
.store-hero{position:relative;overflow:hidden;display:grid;grid-template-columns:minmax(0,1.2fr) minmax(0,1fr);gap:24px;align-items:center;min-height:220px;margin-bottom:36px;padding:36px;border-radius:28px;background:linear-gradient(140deg,#262a31,#0e0f12 60%);color:#fff;box-shadow:inset 0 1px 0 rgba(255,255,255,.12),0 30px 60px -30px rgba(14,15,18,.6)}
.store-hero::before{content:'';position:absolute;top:-120px;right:-60px;width:460px;height:360px;border-radius:50%;background:oklch(.62 .17 255);opacity:.45;filter:blur(80px)}
.store-hero>*{position:relative}
.store-hero h1{margin:14px 0 10px;font-size:34px;line-height:1.05}
.store-hero .subtitle{color:rgba(255,255,255,.75);max-width:400px}
.hero-tag{display:inline-flex;align-items:center;height:26px;padding:0 11px;border-radius:999px;background:rgba(255,255,255,.12);font-family:Consolas,monospace;font-size:10px;letter-spacing:.08em;text-transform:uppercase}
.hero-tools{display:grid;grid-template-columns:repeat(2,minmax(0,1fr));gap:12px;justify-self:end;width:100%;max-width:340px}
.hero-tool{display:flex;flex-direction:column;align-items:flex-start;gap:10px;padding:14px 12px;border:0;border-radius:20px;background:rgba(255,255,255,.08);box-shadow:inset 0 1px 0 rgba(255,255,255,.12),0 0 0 1px rgba(255,255,255,.06);color:#fff;font-size:12px;font-weight:500;line-height:1.3;text-align:left;transition:background .2s,transform .2s}
.hero-tool:hover{background:rgba(255,255,255,.14);transform:translateY(-2px)}
.hero-tool .tile{width:40px;height:40px;border-radius:12px}
.search{display:flex;gap:8px;margin:0 0 10px}
.search input{flex:1;min-width:0;height:38px;padding:0 12px;border:0;border-radius:11px;background:var(--solid);box-shadow:0 0 0 1px var(--edge);font-size:13px}
.search button{height:38px}
.filters{display:flex;flex-wrap:wrap;align-items:center;gap:8px;margin-bottom:16px;font-size:12px;color:var(--muted)}
.filters select{height:34px;padding:0 10px;border:0;border-radius:11px;background:var(--solid);box-shadow:0 0 0 1px var(--edge);font-size:13px;color:var(--ink)}
.tool-grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(240px,1fr));gap:12px}
.tool-card{position:relative;display:flex;flex-direction:column;gap:12px;min-width:0;padding:16px;border:0;border-radius:22px;background:rgba(255,255,255,.78);box-shadow:0 0 0 1px var(--line);text-align:left;transition:background .2s,transform .25s,box-shadow .25s}
button.tool-card:hover:not(:disabled){background:var(--solid);transform:translateY(-2px);box-shadow:0 0 0 1px var(--line),0 22px 44px -20px rgba(14,15,18,.25)}
.card-top{display:flex;align-items:center;gap:14px;min-width:0}
.card-name{min-width:0}
.tool-card h2{margin:0;font-size:14px}
.tool-card p{margin:0;font-size:12.5px;line-height:1.5;color:var(--muted)}
.category{display:block;margin-top:3px;font-size:12px;color:var(--muted)}
.version{font-size:12px;font-weight:500}
.tile{--h:240;display:flex;align-items:center;justify-content:center;flex:none;width:52px;height:52px;border-radius:16px;color:#fff;background:linear-gradient(160deg,oklch(.8 .12 var(--h)),oklch(.6 .17 calc(var(--h) + 20)));box-shadow:inset 0 1px 0 rgba(255,255,255,.35),0 8px 18px -8px oklch(.55 .17 var(--h)/.7)}
.tile-developer{--h:165}
.tile-security{--h:295}
.tile-calculation{--h:220}
.tile-data{--h:190}
.tile-text{--h:130}
.tile-image{--h:255}
.next{display:block;margin:18px auto 0}
.banner,.message{margin:0 0 14px;padding:10px 14px;border-radius:12px;background:var(--panel);box-shadow:0 0 0 1px var(--line);font-size:13px}
.banner{background:#fff3d6;color:#6b4a00}
.empty{padding:40px 20px;text-align:center;color:var(--muted)}
.empty h2{color:var(--ink)}
.empty label{display:block;margin:14px 0}
.section-title{display:flex;align-items:center;justify-content:space-between;gap:12px;margin-bottom:12px}
.detail{position:fixed;z-index:20;top:50%;left:50%;transform:translate(-50%,-50%);width:min(560px,calc(100vw - 48px));max-height:calc(100vh - 80px);overflow:auto;padding:24px;border-radius:28px;background:var(--solid);box-shadow:0 0 0 1px rgba(14,15,18,.07),0 60px 120px -30px rgba(14,15,18,.5)}
.detail h2{margin:0;font-size:22px;letter-spacing:-.03em}
.detail h3{margin:16px 0 6px;font-size:13px}
.detail ul{margin:0;padding-left:18px;font-size:13px}
.detail button{margin:14px 8px 0 0}
.detail .primary{background:linear-gradient(180deg,#2c3037,#0e0f12);box-shadow:none;color:#fff}
.content label{font-size:12px;font-weight:500}
.content select,.content input:not([type=search]):not([type=checkbox]),.content textarea{max-width:100%;padding:9px 12px;border:0;border-radius:12px;background:var(--solid);box-shadow:0 0 0 1px var(--edge);font-size:13px}
.content label[for^="account-"]{display:block;margin:18px 0 6px}
.content select[id^="account-"]{display:block;width:min(100%,420px)}
.content pre{padding:12px 14px;border-radius:12px;background:#f1f2f4;font-family:Consolas,monospace;font-size:12px;white-space:pre-wrap;overflow-wrap:anywhere}
.account-favorite{display:flex;align-items:center;justify-content:space-between;margin-bottom:6px;padding:10px 12px;border-radius:14px;background:var(--panel);box-shadow:0 0 0 1px var(--line)}
progress{width:100%;max-width:420px;accent-color:#2f5bd0}
.account-dark{--ink:#f3f4f7;--muted:#b4b8c1;--line:rgba(255,255,255,.08);--panel:rgba(255,255,255,.06);--solid:#23262c;--edge:rgba(255,255,255,.14);background:#16181c;border-color:#2c3037}
.account-dark .sidebar{background:rgba(0,0,0,.2)}
.account-dark .tool-card{background:rgba(255,255,255,.05)}
.account-dark .nav-item:hover{background:rgba(255,255,255,.07)}
.account-dark .content pre{background:#23262c}
.account-dark .content input[type=checkbox]{accent-color:#f3f4f7}
.account-dark .banner{background:#3a2d0f;color:#ffe6ad}
.account-compact .content{padding:18px 20px}
.account-large .content{font-size:17px}
.desktop-shell{padding:0}
.desktop-workspace.tool-window{grid-template:minmax(0,1fr)/minmax(0,1fr)}
.tool-window .content>button{margin:0 8px 8px 0}
.tool-window .desktop-shell>button{display:none}
@media(max-width:820px){.desktop-workspace{grid-template-columns:64px minmax(0,1fr)}.sidebar>*{padding:12px 8px}.nav-item span,.connection p,.sidebar-bottom>.muted{display:none}.connection{padding:8px}.connection strong{display:none}.store-hero{grid-template-columns:1fr}.hero-tools{justify-self:stretch;max-width:none}.content{padding:18px}}
@media(prefers-reduced-motion:reduce){.nav-item,.hero-tool,.tool-card{transition:none}}
.content .search button{background:linear-gradient(180deg,#2c3037,#0e0f12);box-shadow:inset 0 1px 0 rgba(255,255,255,.16);color:#fff}
.banner:empty,.message:empty{display:none}
.content>label,.content>form>label{display:block;margin-top:12px}
.content>label>input:not([type=checkbox]),.content>label>textarea,.content>textarea,.content>input[type=file]{display:block;width:100%;margin-top:6px}
.content>h1+p.message,.content>.message+h1{margin-top:8px}
.content>input[type=checkbox]{display:inline-block;width:auto}
.content textarea{display:block;width:100%;min-height:96px;font-family:Consolas,monospace}
.content>button{margin:12px 6px 0 0}
.content input[type=checkbox]{margin-right:8px;accent-color:#0e0f12}
.workflow-view>label{display:block;margin-top:12px}
.workflow-view>label>input:not([type=checkbox]),.workflow-view>textarea,.workflow-view>input[type=file]{display:block;width:100%;margin-top:6px}
.workflow-view>button{height:36px;margin:12px 6px 0 0;padding:0 14px;border:0;border-radius:11px;background:var(--solid);box-shadow:0 0 0 1px var(--edge);font-size:13px;font-weight:500}
.workflow-view>button:nth-of-type(5){background:linear-gradient(180deg,#2c3037,#0e0f12);box-shadow:inset 0 1px 0 rgba(255,255,255,.16);color:#fff}
.workflow-view>[role=status]{min-height:21px;margin:14px 0 0}
.workflow-view>ul{margin:8px 0 0;padding-left:20px;font-size:13px}
.workflow-view>[role=alertdialog]{margin-top:14px;border-radius:16px;background:var(--panel);box-shadow:0 0 0 1px var(--line)}
.workflow-view>[role=alertdialog] input{display:block;width:min(100%,520px);margin:6px auto 0;text-align:left}
.workflow-view>[role=alertdialog] button{margin:6px 4px 0}
.tile-documents{--h:30}
/* Follows the system theme like the website, unless the account chose one. */
@media(prefers-color-scheme:dark){:root:has(.desktop-workspace:not(.account-light)),body:has(.desktop-workspace:not(.account-light)){background:#0b0c0f}.desktop-workspace:not(.account-light){--ink:#f3f4f7;--muted:#b4b8c1;--line:rgba(255,255,255,.08);--panel:rgba(255,255,255,.06);--solid:#23262c;--edge:rgba(255,255,255,.14);background:#16181c;border-color:#2c3037;color:var(--ink)}.desktop-workspace:not(.account-light) .sidebar{background:rgba(0,0,0,.2)}.desktop-workspace:not(.account-light) .tool-card{background:rgba(255,255,255,.05)}}
/* Native controls, the bar, hovers, code and banners follow the dark theme too. */
@media(prefers-color-scheme:dark){.desktop-workspace:not(.account-light){color-scheme:dark}.desktop-workspace:not(.account-light) .app-bar{background:rgba(0,0,0,.2)}.desktop-workspace:not(.account-light) .nav-item:hover{background:rgba(255,255,255,.07)}.desktop-workspace:not(.account-light) .content pre{background:#23262c}.desktop-workspace:not(.account-light) .banner{background:#3a2d0f;color:#ffe6ad}.desktop-workspace:not(.account-light) .content input[type=checkbox]{accent-color:#f3f4f7}}
.account-dark{color-scheme:dark}
.account-dark .app-bar{background:rgba(0,0,0,.2)}
/* The dark primary buttons would vanish on dark surfaces: light ones there. */
@media(prefers-color-scheme:dark){.desktop-workspace:not(.account-light) :is(.detail .primary,.tool-card button:first-of-type,.content .search button,.content>button:first-of-type){background:linear-gradient(180deg,#f3f4f7,#c9ccd3);box-shadow:inset 0 1px 0 rgba(255,255,255,.6);color:#0e0f12}}
.account-dark :is(.detail .primary,.tool-card button:first-of-type,.content .search button,.content>button:first-of-type){background:linear-gradient(180deg,#f3f4f7,#c9ccd3);box-shadow:inset 0 1px 0 rgba(255,255,255,.6);color:#0e0f12}
/* Selects drawn by the page, not the toolkit, so they take the theme's colours; the chevron is two gradients. */
.filters select,.content select{-webkit-appearance:none;appearance:none;padding-right:30px;color:var(--ink);background-image:linear-gradient(45deg,transparent 50%,currentColor 50%),linear-gradient(135deg,currentColor 50%,transparent 50%);background-position:calc(100% - 15px) 55%,calc(100% - 10px) 55%;background-size:5px 5px;background-repeat:no-repeat}
/* An open sheet or confirmation dims the window behind it. */
.detail{box-shadow:0 0 0 1px rgba(14,15,18,.07),0 60px 120px -30px rgba(14,15,18,.5),0 0 0 100vmax rgba(14,15,18,.32)}
/* The library's cards keep clear of its subtitle; their kept versions read as a detail. */
.library-view>.tool-grid{margin-top:20px}
.tool-card details{font-size:12.5px;color:var(--muted)}
/* Nembra IA: same conversation layout as the website assistant. */
.content:has(.ai-view){display:flex;flex-direction:column;max-width:none;padding:0;height:100%;box-sizing:border-box;overflow:hidden}
.ai-view{flex:1;display:flex;flex-direction:column;min-height:0}
.ai-subbar{flex:none;display:flex;align-items:center;gap:8px;min-height:52px;padding:0 14px;border-bottom:1px solid var(--line)}
.ai-subbar p{flex:1;min-width:0;margin:0;overflow:hidden;font-size:13px;font-weight:500;white-space:nowrap;text-overflow:ellipsis}
.ai-quota{display:flex;flex-direction:column;gap:3px;min-width:190px;font-size:11px;color:var(--muted);white-space:nowrap}
.ai-quota meter{width:100%;height:5px}
.ai-subbar button,.ai-decide button,.ai-save{height:34px;padding:0 13px;border:0;border-radius:11px;background:var(--solid);color:var(--ink);box-shadow:0 0 0 1px var(--edge);font:inherit;font-size:12px;font-weight:500;cursor:pointer}
.ai-scroll{flex:1;min-height:0;overflow:auto}
.ai-empty{min-height:100%;box-sizing:border-box;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:12px;padding:32px 24px;text-align:center}
.ai-empty h2{margin:6px 0 0;font-size:26px;font-weight:600;letter-spacing:-.04em}
.ai-empty p{max-width:440px;margin:0;font-size:14px;line-height:1.55;color:var(--muted)}
.ai-mark{display:flex;align-items:center;justify-content:center;flex:none;width:30px;height:30px;border-radius:10px;color:#fff;background:linear-gradient(150deg,oklch(.74 .14 270),oklch(.55 .18 305))}
.ai-empty .ai-mark{width:64px;height:64px;border-radius:20px}
.ai-ideas{display:grid;grid-template-columns:repeat(auto-fit,minmax(200px,1fr));gap:10px;width:100%;max-width:720px;margin-top:18px}
.ai-ideas button{padding:16px;border:0;border-radius:20px;background:var(--panel);color:var(--ink);box-shadow:0 0 0 1px var(--line);font:inherit;font-size:13px;text-align:left;cursor:pointer}
.ai-ideas button:hover{background:var(--solid)}
.ai-thread{display:flex;flex-direction:column;gap:22px;max-width:780px;margin:0 auto;padding:24px 24px 12px}
.ai-user{align-self:flex-end;max-width:80%;padding:12px 16px;border-radius:20px 20px 6px 20px;background:linear-gradient(180deg,#2c3037,#0e0f12);color:#fff;font-size:14px;line-height:1.5;white-space:pre-wrap}
.ai-user small{display:block;margin-top:4px;font-size:11px;opacity:.8}
.ai-reply{display:flex;gap:12px;align-items:flex-start}
.ai-reply-body{flex:1;min-width:0;display:flex;flex-direction:column;gap:10px}
.ai-text{margin:0;font-size:14px;line-height:1.55;white-space:pre-wrap;overflow-wrap:anywhere}
.ai-chain{display:flex;flex-direction:column;gap:8px}
.ai-chain h2{margin:6px 0 0;font-size:13px;font-weight:600}
.ai-step{padding:14px;border-radius:18px;background:var(--solid);box-shadow:0 0 0 1px var(--line)}
.ai-step h3{margin:0 0 8px;font-size:13px;font-weight:600}
.ai-step p{margin:8px 0;font-size:12px;color:var(--muted)}
.ai-view pre{margin:0;padding:10px 12px;border-radius:12px;background:var(--line);font:12px/1.5 'Geist Mono',Consolas,monospace;white-space:pre-wrap;overflow-wrap:anywhere}
.ai-result{margin-top:10px;font-size:12px}
.ai-result strong{display:block;margin-bottom:6px;font-weight:600}
.ai-decide{display:flex;gap:8px}
.ai-decide .ai-go{background:linear-gradient(180deg,#2c3037,#0e0f12);color:#fff;box-shadow:none}
.ai-save{margin-top:8px}
.ai-typing{margin:0 0 0 42px;font-size:13px;color:var(--muted)}
.ai-composer{flex:none;display:flex;flex-direction:column;gap:8px;max-width:780px;width:100%;margin:0 auto;padding:8px 24px 12px;box-sizing:border-box}
.ai-notice{min-height:18px;margin:0;text-align:center;font-size:12px;color:var(--muted)}
.ai-files{display:flex;flex-wrap:wrap;gap:6px;margin:0;padding:0;list-style:none}
.ai-files li{display:flex;align-items:center;gap:6px;padding:4px 6px 4px 12px;border-radius:999px;background:var(--solid);box-shadow:0 0 0 1px var(--line);font-size:12px}
.ai-files button{width:24px;height:24px;padding:0;border:0;border-radius:50%;background:transparent;color:inherit;cursor:pointer}
.ai-input{display:flex;align-items:flex-end;gap:8px;padding:8px;border-radius:26px;background:var(--solid);box-shadow:0 0 0 1px var(--edge),0 20px 40px -24px rgba(14,15,18,.3)}
.ai-view .ai-input textarea{flex:1;box-shadow:none;border-radius:0;min-width:0;min-height:40px;max-height:160px;padding:10px 0;border:0;outline:0;resize:none;background:transparent;color:var(--ink);font:inherit;font-size:14.5px}
.ai-view .ai-input button{display:flex;align-items:center;justify-content:center;box-shadow:none;flex:none;width:42px;height:42px;border:0;border-radius:15px;background:linear-gradient(180deg,#2c3037,#0e0f12);color:#fff;font-size:18px;cursor:pointer}
.ai-input button:disabled{opacity:.5;cursor:default}
.ai-view .ai-input .ai-attach{background:transparent;color:var(--muted)}
.ai-consent{display:flex;align-items:center;justify-content:center;gap:8px;min-height:24px;font-size:12px;color:var(--muted);cursor:pointer}
.ai-consent input{width:16px;height:16px;margin:0}
/* Dark: code blocks and the user's bubbles stand out from the cards and the thread behind them. */
@media(prefers-color-scheme:dark){.desktop-workspace:not(.account-light) .ai-view pre{background:rgba(255,255,255,.07)}.desktop-workspace:not(.account-light) .ai-user{background:#3a3f49}}
.account-dark .ai-view pre{background:rgba(255,255,255,.07)}
.account-dark .ai-user{background:#3a3f49}
.hero-open{height:40px;margin-top:6px;padding:0 18px;border:0;border-radius:13px;background:rgba(255,255,255,.14);color:#fff;font-weight:500}
.tools-head{display:flex;align-items:baseline;gap:12px;margin:36px 0 14px;padding-top:32px;border-top:1px solid var(--line)}
.tools-head h2{margin:0;font-size:18px;letter-spacing:-.03em}
.tools-head small{font-family:Consolas,monospace;font-size:12px;color:var(--muted)}
.filters-reset{height:36px;padding:0 12px;border:0;background:transparent;color:var(--muted)}
/* Motion: sections fade in, cards follow one another, controls answer the pointer. */
@keyframes rise{from{opacity:0;transform:translateY(14px)}}
@keyframes pop{from{opacity:0;transform:translate(-50%,-48%) scale(.96)}}
@keyframes drift{50%{transform:translate(-80px,40px)}}
.content>*{animation:rise .7s var(--ease) backwards}
.content>:nth-child(2){animation-delay:.05s}
.content>:nth-child(3){animation-delay:.1s}
.content>:nth-child(n+4){animation-delay:.15s}
.tool-grid>*{animation:rise .65s var(--ease) backwards}
.tool-grid>:nth-child(2){animation-delay:.04s}
.tool-grid>:nth-child(3){animation-delay:.08s}
.tool-grid>:nth-child(4){animation-delay:.12s}
.tool-grid>:nth-child(5){animation-delay:.16s}
.tool-grid>:nth-child(6){animation-delay:.2s}
.tool-grid>:nth-child(7){animation-delay:.24s}
.tool-grid>:nth-child(n+8){animation-delay:.28s}
.hero-tool{animation:rise .7s var(--ease) backwards}
.hero-tool:nth-child(2){animation-delay:.08s}
.hero-tool:nth-child(3){animation-delay:.16s}
.hero-tool:nth-child(4){animation-delay:.24s}
.store-hero::before{animation:drift 18s ease-in-out infinite}
.tool-card .tile,.hero-tool .tile{transition:transform .5s var(--spring)}
button.tool-card:hover:not(:disabled) .tile,.hero-tool:hover .tile{transform:rotate(-6deg) scale(1.07)}
.tool-card{transition:background .25s,transform .35s var(--ease),box-shadow .35s var(--ease)}
.nav-item{transition:background .2s,box-shadow .25s,transform .2s var(--ease)}
.nav-item:active{transform:scale(.98)}
.nav-item svg{transition:transform .4s var(--spring)}
.nav-item:hover svg{transform:scale(1.1)}
.content button,.hero-open{transition:transform .2s var(--ease),filter .2s,background .2s}
.content button:active:not(:disabled),.hero-open:active{transform:scale(.97)}
.detail{animation:pop .45s var(--ease) backwards}
.ai-thread>*{animation:rise .5s var(--ease) backwards}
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
@media(prefers-color-scheme:dark){.desktop-workspace:not(.account-light) .n-loader{background:radial-gradient(60% 50% at 50% 42%,rgba(255,255,255,.04),transparent),var(--solid)}.desktop-workspace:not(.account-light) .n-loader-mark{background:linear-gradient(150deg,#f3f4f7,#b4b8c1 90%)}.desktop-workspace:not(.account-light) .n-loader-mark::before{border-color:#0e0f12}}
/* The tool says Prêt once loaded; the loader already showed it, so it stays for screen readers only. */
.desktop-shell output[data-result=ready]{position:absolute;width:1px;height:1px;overflow:hidden;clip-path:inset(50%);white-space:nowrap}
.tool-window .content{position:relative;min-height:100vh;padding:24px}
@media(prefers-reduced-motion:reduce){.content>*,.tool-grid>*,.hero-tool,.detail,.ai-thread>*,.store-hero::before{animation:none}.tool-card,.nav-item,.nav-item svg,.tile{transition:none}.n-loader *,.n-loader *::before,.n-loader *::after{animation-duration:6s!important}.n-loader-ring{animation:none}}
.sr-only{position:absolute;width:1px;height:1px;margin:-1px;overflow:hidden;clip-path:inset(50%);white-space:nowrap}
)css";

} // namespace nembra::desktop
