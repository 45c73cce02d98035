// The page's service worker: the page's own files kept in a cache when it is first opened, so that
// it opens and runs (the demo, the stored cartridges) with no network. Each request goes to the
// network first, and its answer renews the cached copy; without a network the cached copy answers.
"use strict";

const Cache = "virlop-page";
const PageFiles = ["./", "index.html", "page.js", "page.css", "virlop.js", "virlop.wasm", "manifest.webmanifest", "icon.svg"];

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(Cache).then((cache) => cache.addAll(PageFiles)).then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET" || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith(fetch(request).then((response) => {
    if (response.ok) {
      const copy = response.clone();
      caches.open(Cache).then((cache) => cache.put(request, copy));
    }
    return response;
  }, () => caches.match(request, { ignoreSearch: request.mode === "navigate" }).then((cached) => {
    if (cached) return cached;
    return request.mode === "navigate" ? caches.match("index.html") : Response.error();
  })));
});
