// The script the main window runs before every top-frame document. It
// publishes the page configuration on app pages, marks site pages, and shows
// the offline notice there. Set-up replaces both placeholders with the
// configuration's JSON text, which holds no line break, so the first comment
// line stays one line. The Node tests read the text between the markers.
#include "window/page_script.hpp"

namespace talvo {

// clang-format off
const std::string_view page_script = R"PAGE_SCRIPT_JS(// Runs before every page of the Talvo window; the app replaces __TALVO_CONFIG__ with { site, lang }.
(() => {
  const config = __TALVO_CONFIG__;
  if (window.top !== window) return;
  if (location.protocol === "talvo:" || location.hostname === "talvo.localhost") {
    window.__TALVO_DESKTOP__ = Object.freeze(config);
    return;
  }
  if (location.origin !== config.site) return;
  document.documentElement.dataset.talvoDesktop = "1";
  const words = {
    en: "You are offline. Talvo needs an internet connection and continues when you are back online.",
    ar: "أنت غير متصل بالإنترنت. يحتاج Talvo إلى اتصال، ويتابع عند عودته.",
  };
  let notice = null;
  const language = () => {
    const tag = (document.documentElement.getAttribute("lang") || config.lang || "").toLowerCase();
    return tag.startsWith("ar") ? "ar" : "en";
  };
  const show = () => {
    if (notice || !document.body) return;
    const code = language();
    const el = document.createElement("div");
    el.setAttribute("role", "status");
    el.setAttribute("lang", code);
    el.setAttribute("dir", code === "ar" ? "rtl" : "ltr");
    el.style.cssText = "position:fixed;inset-inline:0;top:12px;margin:0 auto;width:max-content;" +
      "max-width:calc(100% - 32px);z-index:2147483647;padding:10px 16px;border-radius:999px;" +
      "background:#0d1117;color:#e0dcd4;border:1px solid #c8a84e;" +
      "font:14px/1.5 system-ui,-apple-system,'Segoe UI',sans-serif;box-shadow:0 6px 24px rgba(0,0,0,.45)";
    el.textContent = words[code];
    notice = el;
    document.body.appendChild(el);
  };
  const hide = () => {
    if (notice) notice.remove();
    notice = null;
  };
  window.addEventListener("offline", show);
  window.addEventListener("online", hide);
  document.addEventListener("DOMContentLoaded", () => {
    if (!navigator.onLine) show();
  });
})();
)PAGE_SCRIPT_JS";
// clang-format on

}  // namespace talvo
