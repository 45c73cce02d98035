// What the page's test and benchmark share: a static server on 127.0.0.1, Chromium found on PATH and
// launched headless with a fresh profile, the skip status and a timeout for each step.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

export const SkipStatus = 77;

export function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SkipStatus);
}

// playwright-core as npm installed it into tests/web (make test runs npm ci there).
export async function loadPlaywright() {
  try {
    return await import("playwright-core");
  } catch {
    skip("playwright-core is not installed in tests/web (cd tests/web && npm ci)");
  }
}

const Types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".wasm": "application/wasm",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".webmanifest": "application/manifest+json",
};

// Serves root (and each extra prefix from its own directory) on 127.0.0.1 at a free port; no path
// leaves its directory. Resolves to the server with .address set to its base URL.
export function serve(root, extra = {}) {
  const server = http.createServer((request, response) => {
    let pathname = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
    let directory = path.resolve(root);
    for (const [prefix, place] of Object.entries(extra))
      if (pathname.startsWith(prefix)) {
        directory = path.resolve(place);
        pathname = pathname.slice(prefix.length - 1);
      }
    if (pathname.endsWith("/")) pathname += "index.html";
    const file = path.join(directory, path.normalize(pathname));
    if (!file.startsWith(directory + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404);
      response.end("not found");
      return;
    }
    response.writeHead(200, { "Content-Type": Types[path.extname(file)] || "application/octet-stream", "Cache-Control": "no-store" });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => {
    server.address = `http://127.0.0.1:${server.address().port}`;
    resolve(server);
  }));
}

export function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {
      // not this one
    }
  }
  return "";
}

// Headless, nothing fetched from elsewhere, a new empty profile (playwright-core makes one for each
// launch and adds --no-sandbox itself when running as root).
export async function launchBrowser(chromium, scratch) {
  const executablePath = findChromium();
  if (!executablePath) skip("no chromium on PATH (Debian's chromium package; make test installs it)");
  return chromium.launch({
    executablePath,
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
    downloadsPath: path.join(scratch, "downloads"),
    timeout: 30000,
  });
}

export function withTimeout(promise, milliseconds, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: more than ${milliseconds / 1000} s`)), milliseconds); }),
  ]);
}
