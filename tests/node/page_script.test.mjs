// The per-page script in a small fake window: what it leaves on app pages
// and site pages, the offline notice, and that it stays out of inner frames
// and other origins. The script text is read from its C++ source.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const sourceDir = process.env.TALVO_SOURCE_DIR ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const cpp = readFileSync(join(sourceDir, "src/window/page_script.cpp"), "utf8");
const open = 'R"PAGE_SCRIPT_JS(';
const close = ')PAGE_SCRIPT_JS"';
const script = cpp.slice(cpp.indexOf(open) + open.length, cpp.indexOf(close));

const SITE = "https://talvo.app";
const EN = "You are offline. Talvo needs an internet connection and continues when you are back online.";
const AR = "أنت غير متصل بالإنترنت. يحتاج Talvo إلى اتصال، ويتابع عند عودته.";
const STYLE =
  "position:fixed;inset-inline:0;top:12px;margin:0 auto;width:max-content;max-width:calc(100% - 32px);" +
  "z-index:2147483647;padding:10px 16px;border-radius:999px;background:#0d1117;color:#e0dcd4;" +
  "border:1px solid #c8a84e;font:14px/1.5 system-ui,-apple-system,'Segoe UI',sans-serif;" +
  "box-shadow:0 6px 24px rgba(0,0,0,.45)";

class FakeElement {
  constructor(tagName) {
    this.tagName = tagName.toUpperCase();
    this.attributes = new Map();
    this.children = [];
    this.parent = null;
    this.dataset = {};
    this.style = { cssText: "" };
    this.textContent = "";
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }
  appendChild(child) {
    child.parent = this;
    this.children.push(child);
    return child;
  }
  remove() {
    if (!this.parent) return;
    this.parent.children = this.parent.children.filter((c) => c !== this);
    this.parent = null;
  }
}

class Events {
  constructor() {
    this.listeners = new Map();
  }
  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }
  dispatch(type) {
    for (const fn of this.listeners.get(type) ?? []) fn({ type });
  }
  count() {
    let n = 0;
    for (const list of this.listeners.values()) n += list.length;
    return n;
  }
}

// A page at `url` with an optional document language; `inFrame` gives the
// window a different top window.
function loadPage({ url, lang = null, config = { lang: "en", site: SITE }, withBody = true, inFrame = false }) {
  const u = new URL(url);
  const documentElement = new FakeElement("html");
  if (lang !== null) documentElement.setAttribute("lang", lang);
  const docEvents = new Events();
  const document = {
    documentElement,
    body: withBody ? new FakeElement("body") : null,
    createElement: (tag) => new FakeElement(tag),
    addEventListener: (t, fn) => docEvents.addEventListener(t, fn),
  };
  const navigator = { onLine: true };
  const winEvents = new Events();
  const sandbox = {
    document,
    navigator,
    location: { protocol: u.protocol, hostname: u.hostname, origin: u.origin, href: u.href },
    addEventListener: (t, fn) => winEvents.addEventListener(t, fn),
  };
  sandbox.window = sandbox;
  sandbox.top = inFrame ? {} : sandbox;
  const context = vm.createContext(sandbox);
  // Set-up writes the same compact JSON into both placeholders.
  const json = JSON.stringify({ lang: config.lang, site: config.site });
  vm.runInContext(script.replaceAll("__TALVO_CONFIG__", json), context);
  const notices = () => (document.body ? document.body.children.filter((c) => c.tagName === "DIV") : []);
  return { window: sandbox, context, document, navigator, winEvents, docEvents, notices };
}

test("the stored script has the placeholder in its first line and as config", () => {
  const lines = script.split("\n");
  assert.match(lines[0], /^\/\/ .*__TALVO_CONFIG__/);
  assert.equal(script.split("__TALVO_CONFIG__").length - 1, 2);
  assert.match(script, /const config = __TALVO_CONFIG__;/);
});

test("app pages get the frozen configuration and nothing else", () => {
  for (const url of ["talvo://localhost/index.html", "http://talvo.localhost/index.html"]) {
    const page = loadPage({ url, config: { lang: "ar", site: SITE } });
    const cfg = page.window.__TALVO_DESKTOP__;
    assert.deepEqual({ ...cfg }, { lang: "ar", site: SITE }, url);
    assert.ok(Object.isFrozen(cfg));
    vm.runInContext('"use strict"; try { __TALVO_DESKTOP__.site = "x"; } catch (e) {}', page.context);
    vm.runInContext("__TALVO_DESKTOP__.lang = 'en';", page.context);
    assert.equal(cfg.site, SITE);
    assert.equal(cfg.lang, "ar");
    assert.equal(page.document.documentElement.dataset.talvoDesktop, undefined);
    assert.equal(page.winEvents.count() + page.docEvents.count(), 0);
    // None of the script's own names reach the page.
    for (const name of ["config", "words", "notice", "show", "hide", "language"])
      assert.equal(Object.hasOwn(page.window, name), false, name);
  }
});

test("site pages are marked and show one offline notice until back online", () => {
  const page = loadPage({ url: `${SITE}/home?x=1#y` });
  assert.equal(page.window.__TALVO_DESKTOP__, undefined);
  assert.equal(page.document.documentElement.dataset.talvoDesktop, "1");
  assert.equal(page.notices().length, 0);

  page.winEvents.dispatch("online"); // nothing to hide
  page.winEvents.dispatch("offline");
  page.winEvents.dispatch("offline");
  const shown = page.notices();
  assert.equal(shown.length, 1);
  const n = shown[0];
  assert.equal(page.document.body.children.at(-1), n);
  assert.equal(n.getAttribute("role"), "status");
  assert.equal(n.getAttribute("lang"), "en");
  assert.equal(n.getAttribute("dir"), "ltr");
  assert.equal(n.textContent, EN);
  assert.equal(n.style.cssText, STYLE);
  assert.deepEqual([...n.attributes.keys()].sort(), ["dir", "lang", "role"]);

  page.winEvents.dispatch("online");
  assert.equal(page.notices().length, 0);
  page.winEvents.dispatch("offline");
  assert.equal(page.notices().length, 1);
});

test("the notice follows the page's language, else the configured one", () => {
  const cases = [
    { lang: "AR-eg", config: "en", want: "ar" },
    { lang: "ar", config: "en", want: "ar" },
    { lang: "en-US", config: "ar", want: "en" },
    { lang: null, config: "ar", want: "ar" },
    { lang: "", config: "ar", want: "ar" },
    { lang: null, config: "en", want: "en" },
    { lang: "fr", config: "ar", want: "en" },
  ];
  for (const c of cases) {
    const page = loadPage({ url: `${SITE}/`, lang: c.lang, config: { lang: c.config, site: SITE } });
    page.winEvents.dispatch("offline");
    const [n] = page.notices();
    const label = JSON.stringify(c);
    assert.equal(n.getAttribute("lang"), c.want, label);
    assert.equal(n.getAttribute("dir"), c.want === "ar" ? "rtl" : "ltr", label);
    assert.equal(n.textContent, c.want === "ar" ? AR : EN, label);
  }
});

test("offline before the body exists waits for the end of parsing", () => {
  const page = loadPage({ url: `${SITE}/`, withBody: false });
  page.navigator.onLine = false;
  page.winEvents.dispatch("offline");
  page.document.body = new FakeElement("body");
  assert.equal(page.notices().length, 0);
  page.docEvents.dispatch("DOMContentLoaded");
  assert.equal(page.notices().length, 1);

  const online = loadPage({ url: `${SITE}/` });
  online.docEvents.dispatch("DOMContentLoaded");
  assert.equal(online.notices().length, 0);
});

test("inner frames and other origins get nothing", () => {
  const pages = [
    loadPage({ url: `${SITE}/home`, inFrame: true }),
    loadPage({ url: "talvo://localhost/index.html", inFrame: true }),
    loadPage({ url: "https://api.talvo.app/home" }),
    loadPage({ url: "https://talvo.app:8443/home" }),
    loadPage({ url: "http://talvo.app/home" }),
    loadPage({ url: "https://accounts.example.com/" }),
    loadPage({ url: "about:blank" }),
  ];
  for (const page of pages) {
    assert.equal(page.window.__TALVO_DESKTOP__, undefined);
    assert.equal(page.document.documentElement.dataset.talvoDesktop, undefined);
    assert.equal(page.winEvents.count() + page.docEvents.count(), 0);
  }
});
