// The launch page's decisions under Node's own runner: the language choice,
// the start address and the reachability probe with a fake fetch.
import { test } from "node:test";
import assert from "node:assert/strict";

import { WORDS, languageOf, startUrl, reachable } from "../../web/launch-core.mjs";

test("languageOf picks Arabic for any ar-prefixed value, English otherwise", () => {
  const cases = [
    ["ar", "ar"], ["AR", "ar"], ["ar-SA", "ar"], ["Ar-eg", "ar"], ["arabic", "ar"],
    ["en", "en"], ["en-US", "en"], ["fr", "en"], ["", "en"], [null, "en"], [undefined, "en"],
    [" ar", "en"], ["zar", "en"], [42, "en"],
  ];
  for (const [value, expected] of cases) {
    assert.equal(languageOf(value), expected, `languageOf(${JSON.stringify(value)})`);
  }
  assert.deepEqual(Object.keys(WORDS).sort(), ["ar", "en"]);
  for (const lang of ["en", "ar"]) {
    assert.deepEqual(Object.keys(WORDS[lang]).sort(), ["offlineBody", "offlineTitle", "opening", "retry"]);
  }
});

test("startUrl is always the site's /home", () => {
  assert.equal(startUrl("https://talvo.app"), "https://talvo.app/home");
  assert.equal(startUrl("https://talvo.app/"), "https://talvo.app/home");
  assert.equal(startUrl("https://talvo.app/some/path?q=1#f"), "https://talvo.app/home");
  assert.equal(startUrl("http://127.0.0.1:8123"), "http://127.0.0.1:8123/home");
});

function recordingFetch(behaviour) {
  const calls = [];
  const impl = (url, options) => {
    calls.push({ url, options });
    return behaviour(options);
  };
  return { impl, calls };
}

test("reachable asks /health with no-cors, no-store and an abort signal", async () => {
  const { impl, calls } = recordingFetch(() => Promise.resolve({ type: "opaque", status: 0 }));
  assert.equal(await reachable("https://talvo.app/deep/page", impl), true);
  assert.equal(calls.length, 1);
  assert.equal(calls[0].url, "https://talvo.app/health");
  assert.equal(calls[0].options.mode, "no-cors");
  assert.equal(calls[0].options.cache, "no-store");
  assert.ok(calls[0].options.signal instanceof AbortSignal);
  assert.equal(calls[0].options.signal.aborted, false, "an answered probe is not aborted");
});

test("reachable counts any answer, an error status included", async () => {
  for (const response of [{ type: "opaque", status: 0 }, { ok: false, status: 500 }, { ok: false, status: 404 }]) {
    const { impl } = recordingFetch(() => Promise.resolve(response));
    assert.equal(await reachable("https://talvo.app", impl), true);
  }
});

test("reachable is false when the fetch rejects", async () => {
  const { impl } = recordingFetch(() => Promise.reject(new TypeError("Failed to fetch")));
  assert.equal(await reachable("https://talvo.app", impl), false);
});

test("reachable gives up with false when the fetch never settles", async () => {
  // A fetch that settles only when its signal aborts, as a real one does.
  const { impl, calls } = recordingFetch(
    (options) =>
      new Promise((_resolve, reject) => {
        options.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      }),
  );
  const started = Date.now();
  assert.equal(await reachable("https://talvo.app", impl, 30), false);
  assert.ok(calls[0].options.signal.aborted);
  assert.ok(Date.now() - started < 5000, "bounded by the time-out");
});

test("reachable defaults to the global fetch", async () => {
  const saved = globalThis.fetch;
  let seen = null;
  globalThis.fetch = (url) => {
    seen = url;
    return Promise.resolve({});
  };
  try {
    assert.equal(await reachable("http://127.0.0.1:9"), true);
  } finally {
    globalThis.fetch = saved;
  }
  assert.equal(seen, "http://127.0.0.1:9/health");
});
