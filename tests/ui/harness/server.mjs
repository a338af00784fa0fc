// A tiny loopback server for the page tests. It serves the ui/ folder the way the shell serves its
// page table: each answer with the content type of its extension and, for HTML pages, the security
// policy as the "Content-Security-Policy" header with the SHA-256 digests of the script files added
// to script-src. Test-only pages under tests/ui/fixtures/pages are served below /__fixtures__/ with
// the same policy, so they run under the same rules as the real pages.

import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../../ui');
export const FIXTURE_PAGES_DIR = path.resolve(here, '../fixtures/pages');

export const POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:";

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.json': 'application/json',
};

// 'sha256-<base64>' of every script file of the folder, sorted by their text.
export function scriptDigests(dir = UI_DIR) {
  return readdirSync(dir)
    .filter((name) => name.endsWith('.js'))
    .map((name) => "'sha256-" + createHash('sha256').update(readFileSync(path.join(dir, name))).digest('base64') + "'")
    .sort();
}

// The policy with the digests added to script-src; the other directives go out as written.
export function policyHeader(digests = scriptDigests()) {
  return POLICY.split('; ')
    .map((directive) => (directive.startsWith('script-src ') ? [directive, ...digests].join(' ') : directive))
    .join('; ');
}

// Maps a request path to a file inside one of the two served folders, or null.
function resolveFile(urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  let base = UI_DIR;
  let rest = decoded;
  if (decoded.startsWith('/__fixtures__/')) {
    base = FIXTURE_PAGES_DIR;
    rest = decoded.slice('/__fixtures__'.length);
  }
  const file = path.resolve(base, '.' + rest);
  if (file !== base && !file.startsWith(base + path.sep)) return null;
  try {
    return statSync(file).isFile() ? file : null;
  } catch {
    return null;
  }
}

// Starts the server on 127.0.0.1 with a free port; resolves to { origin, requests, close() }.
// `requests` lists every path asked for, so a test can check that a page fetched nothing unexpected.
export function startServer() {
  const digests = scriptDigests();
  const header = policyHeader(digests);
  const requests = [];
  const server = createServer((req, res) => {
    const urlPath = new URL(req.url, 'http://127.0.0.1').pathname;
    requests.push(urlPath);
    const file = req.method === 'GET' ? resolveFile(urlPath) : null;
    if (!file) {
      res.writeHead(urlPath === '/favicon.ico' ? 204 : 404, { 'Cache-Control': 'no-store' });
      res.end();
      return;
    }
    const ext = path.extname(file);
    const headers = {
      'Content-Type': CONTENT_TYPES[ext] || 'application/octet-stream',
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
    };
    if (ext === '.html') headers['Content-Security-Policy'] = header;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        origin: `http://127.0.0.1:${port}`,
        requests,
        digests,
        header,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}
