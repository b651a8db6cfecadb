// What the page's flow scripts read of the page and how they wait for it:
// texts and badges as a reader sees them, polling for what the page shows,
// bound calls held back or traced, and one browser session per run with
// the console's errors gathered and every folder cleaned up afterwards.
import { setTimeout as sleep } from 'node:timers/promises';
import { StopRun, launchBrowser, privateFolder } from './harness.mjs';

export const bridgeCalls = '**/__bridge/call';

// A text as it reads: runs of white space are one space, none at the ends.
export const squash = (text) => (text ?? '').replace(/\s+/g, ' ').trim();

// The first matching element's text, or null when there is none.
export const textOf = async (locator) => ((await locator.count()) === 0 ? null
  : squash(await locator.first().textContent()));

export const textsOf = async (locator) => (await locator.allTextContents()).map(squash);

// The texts of an element's parts, one space between them.
export const partsOf = (locator) => locator.first()
  .evaluate((el) => [...el.children].map((c) => c.textContent.trim()).join(' '));

// A status badge as it reads: its rendered text ("INSTALLED · CURRENT").
export const badgeOf = async (locator) => squash(await locator.first().innerText());

// A detail's facts, by their terms.
export const factsOf = (locator) => locator.locator('.detail .facts > div').evaluateAll((divs) =>
  Object.fromEntries(divs.map((d) => [d.querySelector('dt').textContent.trim(), d.querySelector('dd').textContent.trim()])));

// A detail's own actions: label and whether it can be pressed.
export const actionsOf = (locator) => locator.locator('.detail > .actions button').evaluateAll((buttons) =>
  buttons.map((b) => `${b.querySelector('span').textContent.trim()}${b.disabled ? ' (disabled)' : ''}`));

export const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// Gives until(what, probe, want, timeout = wait), which polls probe until
// want holds (a value to equal, or a test) and otherwise fails naming what
// the page last showed.
export function poller(wait) {
  return async function until(what, probe, want, timeout = wait) {
    const holds = typeof want === 'function' ? want : (v) => same(v, want);
    const end = Date.now() + timeout;
    let last;
    for (;;) {
      try {
        last = await probe();
      } catch (err) {
        last = `(${String(err.message).split('\n')[0]})`;
      }
      if (holds(last)) return last;
      if (Date.now() > end) {
        throw new Error(`${what}: after ${timeout} ms the page shows ${JSON.stringify(last)}` +
          (typeof want === 'function' ? '' : `, not ${JSON.stringify(want)}`));
      }
      await sleep(100);
    }
  };
}

// Holds the page's bound calls whose identifier matches until the returned
// function lets them go; its counter.held tells how many were held so far.
export async function holdCalls(page, matches) {
  let letGo;
  const gate = new Promise((resolve) => { letGo = resolve; });
  const counter = { held: 0 };
  const hold = async (route) => {
    if (!matches(route.request().postDataJSON()?.id)) {
      await route.fallback();
      return;
    }
    counter.held += 1;
    await gate;
    await route.continue().catch(() => {});
  };
  await page.route(bridgeCalls, hold);
  const release = async () => {
    letGo();
    await page.unroute(bridgeCalls, hold);
  };
  return Object.assign(release, { counter });
}

// Hands every answer of a bound call to fn(response, result), result being
// the answer's result (undefined when it has none or is not JSON).
export function onBridgeAnswer(page, fn) {
  page.on('response', async (r) => {
    if (!r.url().endsWith('/__bridge/call')) return;
    await fn(r, (await r.json().catch(() => ({})))?.result);
  });
}

// Waits until nothing in the page has changed for a while.
export const settled = (page) => page.evaluate(() => new Promise((resolve) => {
  let timer = null;
  const observer = new MutationObserver(() => {
    clearTimeout(timer);
    timer = setTimeout(done, 400);
  });
  function done() {
    observer.disconnect();
    resolve();
  }
  observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  timer = setTimeout(done, 400);
}));

// The console errors that are the page's own: the browser reports refused
// or dropped calls of a test as failed loads.
export const ownErrors = (consoleErrors) => consoleErrors.filter((t) => !/Failed to load resource/.test(t));

// Runs body({ context, page, consoleErrors }) in Chromium with a profile of
// its own. A required check that failed ends the body early. Afterwards
// the browser is closed, stopHost() called and the folders removed; with
// keepHome, FLOWS_KEEP=1 keeps the home (and the test machine in it) for a
// look afterwards.
export async function withPage(script, { chromium, home, stopHost, keepHome = true }, body) {
  const profile = privateFolder(`quorvantide-${script.replaceAll('_', '-')}-`);
  let context;
  try {
    context = await launchBrowser(chromium, profile.path);
    const page = context.pages()[0] ?? (await context.newPage());
    const consoleErrors = [];
    page.on('console', (m) => {
      if (m.type() === 'error') consoleErrors.push(m.text());
    });
    await body({ context, page, consoleErrors });
  } catch (err) {
    if (!(err instanceof StopRun)) throw err;
    console.log(`${script}: ${err.message}`);
  } finally {
    if (context) await context.close();
    await stopHost();
    profile.remove();
    if (keepHome && process.env.FLOWS_KEEP) console.log(`${script}: kept ${home.path}`);
    else home.remove();
  }
}
