// Drives the launch page: speaks the configured language, probes the site
// and hands over to its home page, or shows the offline card and retries.
import { WORDS, languageOf, startUrl, reachable } from "./launch-core.mjs";

// Outside the desktop window there is no page configuration: fall back to
// the built-in site origin (written in when the program is built) and the
// browser's own language.
const config = globalThis.__TALVO_DESKTOP__ ?? { site: "@TALVO_BUILTIN_SITE_ORIGIN@", lang: navigator.language };
const lang = languageOf(config.lang);
const words = WORDS[lang];

const $ = (id) => document.getElementById(id);

document.documentElement.lang = lang;
document.documentElement.dir = lang === "ar" ? "rtl" : "ltr";
document.title = "Talvo";

$("opening").textContent = words.opening;
$("offline-title").textContent = words.offlineTitle;
$("offline-body").textContent = words.offlineBody;
$("retry").textContent = words.retry;

// One attempt at a time; after a success it stays set so nothing else
// starts while the site's page loads.
let trying = false;

async function open() {
  if (trying) return;
  trying = true;
  document.body.dataset.state = "opening";
  if (await reachable(config.site)) {
    // replace: the launch page leaves the history, so Back never returns here.
    location.replace(startUrl(config.site));
    return;
  }
  document.body.dataset.state = "offline";
  trying = false;
}

$("retry").addEventListener("click", open);
window.addEventListener("online", open);
setInterval(() => {
  if (document.body.dataset.state === "offline" && navigator.onLine) open();
}, 15000);

open();
