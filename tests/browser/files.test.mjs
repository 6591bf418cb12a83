// Browser test of file contents that are not UTF-8: a script saved in a legacy code page (CP1251
// and Latin-1 bytes, a cut multi-byte sequence) in a demo gateway tree, read with "read_script"
// over keystead's WebSocket from Chromium. Chromium fails the whole connection on a text frame
// that is not valid UTF-8; keystead answers U+FFFD for the bad bytes, so the session goes on.
//
// Environment: BACKEND_BINARY_DIR (the build holding keystead), BACKEND_SOURCE_DIR (the
// repository). BROWSER_TEST_KEEP=1 keeps the temporary directory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { binaryDir, chromiumOrFail, freePort, launch, sourceDir, waitForExit, waitForHttp } from './browser.mjs';

const binary = path.join(binaryDir, 'keystead');
const TEST_TIMEOUT_MS = 60000;

test('a script that is not UTF-8 is read in Chromium without losing the WebSocket', { timeout: TEST_TIMEOUT_MS }, async (t) => {
  assert.ok(fs.existsSync(binary), `keystead is not built: no program at ${binary}`);
  const chromium = await chromiumOrFail();

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'keystead-files-'));
  const tree = path.join(tmp, 'gateway');
  let proc = null;
  let context = null;
  let output = '';
  const watchdog = setTimeout(() => {
    if (proc && proc.exitCode === null) proc.kill('SIGKILL');
  }, TEST_TIMEOUT_MS - 2000);
  watchdog.unref();

  try {
    const port = await freePort();
    execFileSync(path.join(sourceDir, 'scripts/demo/make-tree'), [tree, binary, String(port)]);
    // The scripts directory, "../../data/scripts" from keystead's directory: Latin-1 "café",
    // CP1251 "Привет", a valid "ü", and a "€" cut after two of its three bytes.
    const scripts = path.join(tmp, 'data/scripts');
    fs.mkdirSync(scripts, { recursive: true });
    fs.writeFileSync(path.join(scripts, 'legacy.js'), Buffer.from([
      0x63, 0x61, 0x66, 0xe9, 0x20, 0xcf, 0xf0, 0xe8, 0xe2, 0xe5, 0xf2, 0x20, 0xc3, 0xbc, 0x20, 0xe2, 0x82]));
    const password = execFileSync(path.join(sourceDir, 'scripts/demo/default-password'), [binaryDir])
      .toString().trim();

    proc = spawn(path.join(sourceDir, 'tests/support/private-resolver'), ['./keystead/keystead'],
      { cwd: tree, stdio: ['ignore', 'pipe', 'pipe'] });
    proc.stdout.on('data', (d) => { output += d; });
    proc.stderr.on('data', (d) => { output += d; });
    const base = `http://127.0.0.1:${port}`;
    const first = await waitForHttp(base, proc, 30000);
    const macCookie = (first.headers['set-cookie'] || []).find((c) => c.startsWith('mac='));
    assert.ok(macCookie, 'the first answer sets the "mac" cookie');
    const mac = macCookie.slice(4, macCookie.indexOf(';'));

    context = await launch(chromium, path.join(tmp, 'chromium-profile'));
    context.setDefaultTimeout(10000);
    // Logged in: the cookie the login form would set.
    const hash = crypto.createHash('sha1').update(`${mac}:${password}`).digest('hex');
    await context.addCookies([{ name: 'passhash', value: hash, url: base }]);
    const page = context.pages()[0] || await context.newPage();
    await page.goto(`${base}/`);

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
    }, `ws://127.0.0.1:${port}/`);

    assert.equal(got.read.failed, undefined, `the WebSocket failed on the answer: ${got.read.failed}`);
    assert.equal(got.read.result, 'caf\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD \u00FC \uFFFD\uFFFD');
    assert.equal(got.version.result?.number, 3079, JSON.stringify(got.version));

    await context.close();
    context = null;
    proc.kill('SIGINT');
    assert.ok(await waitForExit(proc, 10000), 'keystead stops within 10 s of SIGINT');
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
