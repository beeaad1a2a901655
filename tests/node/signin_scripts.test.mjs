// The sign-in page scripts, run as the page would run them: the templates
// are read from the C++ source that the program compiles, their slots are
// filled with JSON string literals as the program fills them, and the result
// runs against a fake location and fetch.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import vm from "node:vm";

const sourceDir = process.env.TALVO_SOURCE_DIR ?? join(import.meta.dirname, "..", "..");
const source = readFileSync(join(sourceDir, "src/signin/scripts.cpp"), "utf8");

function template(name) {
  const m = source.match(new RegExp(`${name}\\s*=\\s*R"js\\(([\\s\\S]*?)\\)js"`));
  assert.ok(m, `template ${name} not found`);
  return m[1];
}

// The program's one-pass slot filling: {n} becomes the JSON literal of value n.
function fill(tmpl, values) {
  return tmpl.replace(/\{([0-9])\}/g, (whole, n) => (Number(n) < values.length ? JSON.stringify(values[Number(n)]) : whole));
}

const failureTemplate = template("failure_script_template");
const successTemplate = template("success_script_template");

const EXCHANGE = "https://talvo.app/api/v1/auth/oauth/native/exchange";
const CODE = "Zx9-_" + "k".repeat(40);
const VERIFIER = "v".repeat(43);

function page(href, fetchImpl) {
  const calls = { replace: [], reload: 0, fetch: [] };
  const url = new URL(href);
  const location = {
    href: url.href,
    pathname: url.pathname,
    search: url.search,
    replace(u) {
      calls.replace.push(String(u));
    },
    reload() {
      calls.reload += 1;
    },
  };
  const fetch = async (resource, options) => {
    calls.fetch.push({ resource, options });
    return fetchImpl(resource, options);
  };
  const context = vm.createContext({ location, fetch, URL, URLSearchParams, JSON, encodeURIComponent });
  return { calls, run: (script) => vm.runInContext(script, context) };
}

function okResponse(body) {
  return { ok: true, status: 200, json: async () => body };
}

function success(next, provider = "google") {
  return fill(successTemplate, [provider, EXCHANGE, CODE, VERIFIER, next]);
}

test("failure script replaces the page with the sign-in page, error and provider", () => {
  const p = page("https://talvo.app/home", () => assert.fail("no request"));
  const completion = p.run(fill(failureTemplate, ["denied", "google"]));
  assert.equal(completion, undefined);
  assert.deepEqual(p.calls.replace, ["/signin?oauth_error=denied&provider=google"]);
  assert.equal(p.calls.reload, 0);
});

test("success posts code and verifier with the page's credentials", async () => {
  const p = page("https://talvo.app/projects/7", () => okResponse({ access_token: "tok" }));
  await p.run(success("/projects/7"));
  assert.equal(p.calls.fetch.length, 1);
  const { resource, options } = p.calls.fetch[0];
  assert.equal(resource, EXCHANGE);
  assert.deepEqual(Object.keys(options), ["method", "credentials", "cache", "headers", "body"]);
  assert.equal(options.method, "POST");
  assert.equal(options.credentials, "include");
  assert.equal(options.cache, "no-store");
  assert.deepEqual(Object.entries(options.headers), [
    ["Content-Type", "application/json"],
    ["X-Talvo-Client", "desktop"],
  ]);
  assert.equal(options.body, JSON.stringify({ code: CODE, code_verifier: VERIFIER }));
});

test("success hands the token over in the fragment and reloads only an unchanged page", async () => {
  const cases = [
    { href: "https://talvo.app/signin?next=%2Fhome", next: "/home", reloads: 1 },
    { href: "https://talvo.app/signin?next=%2Fhome#old", next: "/home", reloads: 1 },
    { href: "https://talvo.app/home", next: "/home", reloads: 0 },
    { href: "https://talvo.app/signin?next=%2Fother", next: "/home", reloads: 0 },
    { href: "https://talvo.app/signin", next: "/home", reloads: 0 },
  ];
  for (const c of cases) {
    const p = page(c.href, () => okResponse({ access_token: "tok/x y" }));
    const completion = p.run(success(c.next));
    assert.equal(typeof completion?.then, "function", "evaluation returns at once, with the work still going on");
    await completion;
    assert.deepEqual(p.calls.replace, ["/signin?next=%2Fhome#oauth_token=tok%2Fx%20y"], c.href);
    assert.equal(p.calls.reload, c.reloads, c.href);
  }
});

test("every failed exchange goes to the sign-in page with failed and the provider", async () => {
  const cases = {
    "401": () => ({ ok: false, status: 401, json: async () => ({ access_token: "tok" }) }),
    "access_token of 5": () => okResponse({ access_token: 5 }),
    "no access_token": () => okResponse({}),
    "null body": () => okResponse(null),
    "body not JSON": () => ({ ok: true, status: 200, json: async () => JSON.parse("<html>") }),
    "fetch throws": () => {
      throw new TypeError("network down");
    },
  };
  for (const [name, answer] of Object.entries(cases)) {
    const p = page("https://talvo.app/home", answer);
    await p.run(success("/home", "microsoft"));
    assert.deepEqual(p.calls.replace, ["/signin?oauth_error=failed&provider=microsoft"], name);
    assert.equal(p.calls.reload, 0, name);
  }
});

test("a next holding quotation marks and backslashes stays one well-formed value", async () => {
  const next = '/a"b\\c\'d</script>{1}';
  const script = success(next);
  assert.doesNotThrow(() => new vm.Script(script));
  const p = page("https://talvo.app/home", () => okResponse({ access_token: "t" }));
  await p.run(script);
  const expected = "/signin?" + new URLSearchParams({ next }).toString() + "#oauth_token=t";
  assert.deepEqual(p.calls.replace, [expected]);
});
