// The launch page's decisions: its texts, the language choice, the start
// address and the reachability probe. Touches neither document nor window,
// so it runs unchanged under a test runner.

export const WORDS = {
  en: {
    opening: "Opening Talvo…",
    offlineTitle: "You are offline",
    offlineBody: "Talvo needs an internet connection. Check your connection; Talvo opens as soon as it is back.",
    retry: "Try again",
  },
  ar: {
    opening: "جارٍ فتح Talvo…",
    offlineTitle: "أنت غير متصل بالإنترنت",
    offlineBody: "يحتاج Talvo إلى اتصال بالإنترنت. تحقّق من الاتصال، وسيُفتح Talvo فور عودته.",
    retry: "إعادة المحاولة",
  },
};

// "ar" for any value starting with "ar" in any letter case, else "en".
export function languageOf(value) {
  const text = value == null ? "" : String(value);
  return text.toLowerCase().startsWith("ar") ? "ar" : "en";
}

// Always the site's own /home, whatever path the site text carries.
export function startUrl(site) {
  return new URL("/home", site).href;
}

// True when the site answers at all within timeoutMs. The request is
// no-cors, so the answer is opaque: an error status still counts as an
// answer. A rejection (no network, refused, aborted by the timer) is false.
export async function reachable(site, fetchImpl = fetch, timeoutMs = 8000) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    await fetchImpl(new URL("/health", site).href, {
      mode: "no-cors",
      cache: "no-store",
      signal: controller.signal,
    });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}
