// Helpers shared by the browser tests (*.test.mjs beside this file): free ports, HTTP probes,
// process ends, and Chromium through playwright-core.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.BACKEND_SOURCE_DIR || path.resolve(here, '../..');
export const binaryDir = process.env.BACKEND_BINARY_DIR || path.join(sourceDir, 'build/release');
export const chromiumPath = '/usr/bin/chromium';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// One GET; resolves with the response (its body read) or rejects. Over HTTPS any certificate is
// accepted: keystead's own is self-signed.
export function get(url) {
  const mod = url.startsWith('https:') ? https : http;
  return new Promise((resolve, reject) => {
    const req = mod.get(url, { rejectUnauthorized: false, timeout: 1000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(res));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

// Resolves once the base URL answers a request; rejects when the process ends first or the
// deadline passes.
export async function waitForHttp(base, proc, deadlineMs) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    if (proc.exitCode !== null || proc.signalCode !== null)
      throw new Error(`keystead ended before it answered (exit ${proc.exitCode ?? proc.signalCode})`);
    try {
      return await get(`${base}/`);
    } catch {
      await sleep(100);
    }
  }
  throw new Error(`keystead did not answer at ${base} within ${deadlineMs} ms`);
}

// A self-signed certificate and key (P-256, for localhost and 127.0.0.1) made with the openssl
// tool as "cert.pem" and "key.pem" in dir, where keystead looks for them ("../../ssl"): it then
// makes no pair of its own (RSA key generation takes minutes under an emulator).
export function makeCertificate(dir) {
  fs.mkdirSync(dir, { mode: 0o750 });
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '2',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
}

export function waitForExit(proc, ms) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    proc.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// playwright-core's chromium, after checking that Chromium and the package are there.
export async function chromiumOrFail() {
  assert.ok(fs.existsSync(chromiumPath), `Chromium is missing at ${chromiumPath} (apt-get install chromium)`);
  try {
    return (await import('playwright-core')).chromium;
  } catch (e) {
    assert.fail(`playwright-core is not installed in ${here} (run npm install there): ${e.message}`);
  }
}

// A headless Chromium with a fresh profile in dir that reaches nothing on its own.
export function launch(chromium, dir, extraArgs = [], options = {}) {
  return chromium.launchPersistentContext(dir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
    viewport: { width: 1000, height: 720 },
    timeout: 20000,
    ...options,
  });
}
