// Browser test of the whole demo gateway: the tree that scripts/run-demo lays out (keystead,
// bellhop and connect side by side, by scripts/demo/make-tree), with the siblings that the demo
// leaves out played by the fake sibling program (tests/keystead/fixture_fake_sibling.cpp). All
// three programs start and link up; Chromium logs in to keystead with the default password and
// calls "var_list" from the start page, which keystead relays to the fake core, whose answer
// comes back to the page; SIGINT then stops every program with status 0.
//
// Environment: BACKEND_BINARY_DIR (the build holding the programs), BACKEND_SOURCE_DIR (the
// repository). BROWSER_TEST_KEEP=1 keeps the temporary directory (screenshots, logs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { binaryDir, chromiumOrFail, freePort, launch, makeCertificate, sleep, sourceDir, waitForExit, waitForHttp }
  from './browser.mjs';

const programs = ['keystead', 'bellhop', 'connect'];
const fakeRoles = ['supervisor', 'scrollery', 'builder', 'script', 'fieldmux', 'core', 'exec', 'scheduler'];
const fakeBinary = path.join(binaryDir, 'tests/fixture_fake_sibling');
const TEST_TIMEOUT_MS = 90000;

// The text of every log file of a service.
function logs(dir) {
  const d = path.join(dir, 'logs');
  if (!fs.existsSync(d)) return '';
  return fs.readdirSync(d).sort().map((f) => fs.readFileSync(path.join(d, f), 'utf8')).join('');
}

async function waitFor(what, pred, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

test('the demo gateway: three programs link up, the browser logs in and a relayed call is answered by core',
  { timeout: TEST_TIMEOUT_MS }, async (t) => {
  for (const p of programs)
    assert.ok(fs.existsSync(path.join(binaryDir, p)), `${p} is not built in ${binaryDir}`);
  assert.ok(fs.existsSync(fakeBinary), `the fake sibling is not built: ${fakeBinary}`);
  const chromium = await chromiumOrFail();

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gateway-browser-'));
  const tree = path.join(tmp, 'services');
  const procs = new Map();
  let context = null;
  const output = new Map();
  const watchdog = setTimeout(() => {
    for (const p of procs.values()) if (p.exitCode === null) p.kill('SIGKILL');
  }, TEST_TIMEOUT_MS - 2000);
  watchdog.unref();
  // Every program runs with the tree as working directory, its name lookups on loopback.
  const start = (name, exe) => {
    const p = spawn(path.join(sourceDir, 'tests/support/private-resolver'), [exe],
      { cwd: tree, stdio: ['ignore', 'pipe', 'pipe'] });
    output.set(name, '');
    p.stdout.on('data', (d) => output.set(name, output.get(name) + d));
    p.stderr.on('data', (d) => output.set(name, output.get(name) + d));
    procs.set(name, p);
  };

  try {
    const port = await freePort();
    const tunnelPort = await freePort();
    execFileSync(path.join(sourceDir, 'scripts/demo/make-tree'), [tree,
      ...[path.join(binaryDir, 'keystead'), String(port), path.join(binaryDir, 'bellhop'),
        path.join(binaryDir, 'connect'), String(tunnelPort)]]);
    const password = execFileSync(path.join(sourceDir, 'scripts/demo/default-password'), [binaryDir])
      .toString().trim();
    makeCertificate(path.join(tmp, 'ssl'));

    for (const role of fakeRoles) {
      fs.mkdirSync(path.join(tree, role));
      fs.copyFileSync(fakeBinary, path.join(tree, role, role));
      fs.chmodSync(path.join(tree, role, role), 0o755);
      fs.writeFileSync(path.join(tree, role, 'config.cfg'), 'logger_enabled=1\nlogger_print=0\n');
      start(role, `./${role}/${role}`);
    }
    await waitFor('the fake siblings\' sockets',
      () => fakeRoles.every((r) => fs.existsSync(path.join(tree, `${r}.us`))), 20000);
    for (const p of programs) start(p, `./${p}/${p}`);

    // Every link of keystead and connect comes up; bellhop runs with its loopback Bot API.
    const ksLinks = ['supervisor', 'scrollery', 'builder', 'script', 'fieldmux', 'core'];
    const cnLinks = ['core', 'exec', 'scrollery', 'keystead', 'scheduler', 'bellhop'];
    await waitFor('keystead\'s links', () => {
      const l = logs(path.join(tree, 'keystead'));
      return ksLinks.every((r) => l.includes(`service connected: ${r}`));
    }, 30000);
    await waitFor('connect\'s links', () => {
      const l = logs(path.join(tree, 'connect'));
      return cnLinks.every((r) => l.includes(`service connected: ${r}`));
    }, 30000);
    await waitFor('bellhop\'s start', () => logs(path.join(tree, 'bellhop')).includes('] start'), 30000);
    const first = await waitForHttp(`http://127.0.0.1:${port}`, procs.get('keystead'), 30000);
    assert.equal(first.statusCode, 200);

    context = await launch(chromium, path.join(tmp, 'chromium-profile'));
    context.setDefaultTimeout(10000);
    const page = context.pages()[0] || await context.newPage();
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.locator('#login').waitFor();
    await page.fill('#typed', password);
    await Promise.all([page.waitForNavigation(), page.click('#submit')]);
    await page.locator('#login, #status').first().waitFor();
    assert.equal(await page.title(), 'Gateway setup', `the default password "${password}" did not log in`);
    await page.locator('#status[data-state="ok"], #status[data-state="error"]').waitFor();
    assert.equal(await page.locator('#status').getAttribute('data-state'), 'ok',
      await page.locator('#status').textContent());

    // "var_list" goes from the page over keystead's WebSocket to core, and core's answer back.
    await page.fill('#call-method', 'var_list');
    await page.fill('#call-params', '{"filter":"demo*"}');
    await page.click('#call button');
    await page.locator('#call-answer', { hasText: 'called' }).waitFor();
    const answer = JSON.parse(await page.locator('#call-answer').textContent());
    assert.deepEqual(answer, { role: 'core', called: 'list', params: { filter: 'demo*' } });
    const calls = fs.readFileSync(path.join(tree, 'core', 'calls.txt'), 'utf8');
    assert.match(calls, /^list \{"filter":"demo\*"\}$/m);
    await page.screenshot({ path: path.join(tmp, 'start.png'), fullPage: true });
    await context.close();
    context = null;

    // SIGINT stops each program with status 0.
    for (const p of programs) procs.get(p).kill('SIGINT');
    for (const p of programs) {
      assert.ok(await waitForExit(procs.get(p), 10000), `${p} stops within 10 s of SIGINT`);
      assert.equal(procs.get(p).exitCode, 0, `${p}'s exit status after SIGINT\n${output.get(p)}`);
    }
  } catch (e) {
    for (const p of programs)
      process.stderr.write(`${p} log:\n${logs(path.join(tree, p))}\n${output.get(p) || ''}\n`);
    throw e;
  } finally {
    clearTimeout(watchdog);
    if (context) await context.close().catch(() => {});
    for (const p of procs.values()) {
      if (p.exitCode === null && p.signalCode === null) {
        p.kill('SIGINT');
        if (!(await waitForExit(p, 5000))) {
          p.kill('SIGKILL');
          await waitForExit(p, 5000);
        }
      }
    }
    if (process.env.BROWSER_TEST_KEEP === '1') t.diagnostic(`kept ${tmp}`);
    else fs.rmSync(tmp, { recursive: true, force: true });
  }
});
