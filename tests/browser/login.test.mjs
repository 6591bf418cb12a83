// Browser test of the web login: a demo gateway tree (laid out by scripts/demo/make-tree, as the
// demo does) with keystead on a free loopback port, driven through Debian's Chromium. A wrong
// password shows the login page again; the default password leads to the start page, whose
// WebSocket call of "api" succeeds. A script saved in a legacy code page is then read over a
// WebSocket: Chromium fails a whole connection on a text frame that is not valid UTF-8, and
// keystead answers U+FFFD for the bad bytes, so the connection goes on. It runs twice: over plain HTTP, and over HTTPS and WSS with
// "ssl_enabled"=1 and a self-signed certificate made with the openssl tool where keystead looks
// for it (Chromium is told to accept it; keystead's own key generation is tested elsewhere and
// takes minutes under an emulator).
//
// Environment: BACKEND_BINARY_DIR (the build holding keystead), BACKEND_SOURCE_DIR (the
// repository). BROWSER_TEST_KEEP=1 keeps the temporary directory (screenshots, logs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { binaryDir, chromiumOrFail, freePort, launch, makeCertificate, sourceDir, waitForExit, waitForHttp }
  from './browser.mjs';

const binary = path.join(binaryDir, 'keystead');
const TEST_TIMEOUT_MS = 60000;

function sha1Hex(text) {
  return crypto.createHash('sha1').update(text).digest('hex');
}

for (const scheme of ['http', 'https']) {
test(`web login through Chromium over ${scheme}: wrong password, then the default one, the api call and a script that is not UTF-8`, { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const tls = scheme === 'https';
  assert.ok(fs.existsSync(binary),
    `keystead is not built: no program at ${binary} (build the keystead target first)`);
  const chromium = await chromiumOrFail();

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'keystead-browser-'));
  const tree = path.join(tmp, 'gateway');
  let proc = null;
  let context = null;
  let output = '';
  // Last resort when something hangs past the test's time: nothing may outlive the test.
  const watchdog = setTimeout(() => {
    if (proc && proc.exitCode === null) proc.kill('SIGKILL');
  }, TEST_TIMEOUT_MS - 2000);
  watchdog.unref();

  try {
    const port = await freePort();
    execFileSync(path.join(sourceDir, 'scripts/demo/make-tree'), [tree, binary, String(port)]);
    if (tls) fs.appendFileSync(path.join(tree, 'keystead/config.cfg'), 'ssl_enabled=1\n');
    // "../../ssl" from keystead's directory, over plain HTTP too: keystead makes a missing pair
    // whether or not "ssl_enabled" is on, and the loop waits while it does.
    makeCertificate(path.join(tmp, 'ssl'));
    // The scripts directory, "../../data/scripts" from keystead's directory: Latin-1 "café",
    // CP1251 "Привет", a valid "ü", and a "€" cut after two of its three bytes.
    fs.mkdirSync(path.join(tmp, 'data/scripts'), { recursive: true });
    fs.writeFileSync(path.join(tmp, 'data/scripts/legacy.js'), Buffer.from([
      0x63, 0x61, 0x66, 0xe9, 0x20, 0xcf, 0xf0, 0xe8, 0xe2, 0xe5, 0xf2, 0x20, 0xc3, 0xbc, 0x20, 0xe2, 0x82]));
    const password = execFileSync(path.join(sourceDir, 'scripts/demo/default-password'), [binaryDir])
      .toString().trim();
    assert.match(password, /^.+$/);

    // Its name lookups stay on loopback (tests/support/resolver.h).
    proc = spawn(path.join(sourceDir, 'tests/support/private-resolver'), ['./keystead/keystead'],
      { cwd: tree, stdio: ['ignore', 'pipe', 'pipe'] });
    proc.stdout.on('data', (d) => { output += d; });
    proc.stderr.on('data', (d) => { output += d; });
    const base = `${scheme}://127.0.0.1:${port}`;
    const first = await waitForHttp(base, proc, 30000);
    const macCookie = (first.headers['set-cookie'] || []).find((c) => c.startsWith('mac='));
    assert.ok(macCookie, 'the first answer sets the "mac" cookie');
    const mac = macCookie.slice(4, macCookie.indexOf(';'));
    assert.equal(mac, '00:00:5E:00:53:01', 'the MAC of the demo gateway tree');

    context = await launch(chromium, path.join(tmp, 'chromium-profile'),
      tls ? ['--ignore-certificate-errors'] : [], { ignoreHTTPSErrors: tls });
    context.setDefaultTimeout(10000);
    const page = context.pages()[0] || await context.newPage();
    const posted = [];
    page.on('request', (req) => {
      if (req.method() === 'POST') posted.push(req.postData());
    });

    // Any path answers the login page while there is no valid cookie.
    await page.goto(`${base}/services/some/page.html`);
    await page.locator('#login').waitFor();
    assert.equal(await page.title(), 'Gateway login');
    // The usual first visit: "/" answers the login page too (the browser keeps it in its cache).
    await page.goto(`${base}/`);
    await page.locator('#login').waitFor();
    await page.screenshot({ path: path.join(tmp, 'login.png') });

    // A wrong password: the page posts its hash and the gateway answers the login page again.
    await page.fill('#typed', 'not-the-password');
    await Promise.all([page.waitForNavigation(), page.click('#submit')]);
    await page.locator('#login').waitFor();
    assert.equal(await page.title(), 'Gateway login');
    assert.match(await page.locator('#message').textContent(), /Wrong password/);
    assert.equal(posted.at(-1), `password=${sha1Hex(`${mac}:not-the-password`)}`);
    assert.ok(!(await context.cookies()).some((c) => c.name === 'passhash'), 'no login cookie');
    await page.screenshot({ path: path.join(tmp, 'login-failed.png') });

    // The default password, remembered: the start page, and its WebSocket call of "api".
    await page.fill('#typed', password);
    await page.check('#remember');
    await Promise.all([page.waitForNavigation(), page.click('#submit')]);
    assert.equal(posted.at(-1), `password=${sha1Hex(`${mac}:${password}`)}&remember=on`);
    await page.locator('#login, #status').first().waitFor();
    assert.equal(await page.title(), 'Gateway setup',
      `the default password "${password}" did not lead to the start page`);
    const status = page.locator('#status');
    await page.locator('#status[data-state="ok"], #status[data-state="error"]').waitFor();
    assert.equal(await status.getAttribute('data-state'), 'ok', await status.textContent());
    assert.match(await status.textContent(), /"api" answered with \d+ methods/);
    const methods = await page.locator('#methods tbody td:first-child').allTextContents();
    for (const m of ['api', 'version', 'change_password', 'subscribe'])
      assert.ok(methods.includes(m), `"api" lists ${m}: ${methods.join(' ')}`);
    await page.locator('#version', { hasText: 'keystead version' }).waitFor();

    const login = (await context.cookies()).find((c) => c.name === 'passhash');
    assert.ok(login, 'the login cookie is set');
    assert.equal(login.value, sha1Hex(`${mac}:${password}`));
    assert.ok(login.expires > Date.now() / 1000 + 86400, 'a remembered login outlives the session');
    assert.equal(login.secure, tls, 'the login cookie is Secure exactly over HTTPS');

    // A call of a sibling that is not running answers its offline code.
    await page.click('#call button');
    await page.locator('#call-answer', { hasText: 'error' }).waitFor();
    assert.match(await page.locator('#call-answer').textContent(), /3056/);
    await page.screenshot({ path: path.join(tmp, 'start.png'), fullPage: true });

    // The script that is not UTF-8, read over a WebSocket of the logged-in page, and a call after it.
    const got = await page.evaluate(async (url) => {
      const ws = new WebSocket(url);
      let closed = null;
      ws.onclose = (e) => { closed = `closed with ${e.code}`; };
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new Error('the WebSocket did not open'));
      });
      const call = (id, method, params) => new Promise((resolve) => {
        const timer = setTimeout(() => resolve({ failed: closed || 'no answer' }), 5000);
        ws.onmessage = (e) => {
          const m = JSON.parse(e.data);
          if (m.id === id) {
            clearTimeout(timer);
            resolve(m);
          }
        };
        ws.onerror = () => {
          clearTimeout(timer);
          setTimeout(() => resolve({ failed: closed || 'error' }), 100);
        };
        ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
      });
      const read = await call('1', 'read_script', { file: 'legacy.js' });
      const version = await call('2', 'version');
      ws.close();
      return { read, version };
    }, `${tls ? 'wss' : 'ws'}://127.0.0.1:${port}/`);
    assert.equal(got.read.failed, undefined, `the WebSocket failed on the answer: ${got.read.failed}`);
    assert.equal(got.read.result, 'caf\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD \u00FC \uFFFD\uFFFD');
    assert.equal(got.version.result?.number, 3079, JSON.stringify(got.version));

    // keystead stops cleanly on SIGINT.
    await context.close();
    context = null;
    proc.kill('SIGINT');
    assert.ok(await waitForExit(proc, 10000), 'keystead stops within 10 s of SIGINT');
    assert.equal(proc.exitCode, 0, `keystead's exit status after SIGINT\n${output}`);
  } catch (e) {
    process.stderr.write(`keystead output:\n${output}\n`);
    throw e;
  } finally {
    clearTimeout(watchdog);
    if (context) await context.close().catch(() => {});
    if (proc && proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGINT');
      if (!(await waitForExit(proc, 5000))) {
        proc.kill('SIGKILL');
        await waitForExit(proc, 5000);
      }
    }
    if (process.env.BROWSER_TEST_KEEP === '1') t.diagnostic(`kept ${tmp}`);
    else fs.rmSync(tmp, { recursive: true, force: true });
  }
});
}
