// The page's offline copy: a service worker that keeps the page's files, so that a page opened
// once works where there is no network (a technician at the clock), and the vendor's archive
// (payload.zrv) as it was last fetched.
//
// The page's files come from a cache named for this build (its version and a hash of the
// files, stamped in by the build: cmake/web.cmake), always from that cache, so that a page never
// mixes the scripts of two builds. A new build is a new worker: it fetches the new files into a
// cache of its own and waits until no page of the old build is open (or the page's "Reload"
// asks it to take over); once it takes over, the caches of the older builds are removed.
//
// The archive is the vendor's and changes without a new build (zrvpack --web puts another one
// beside the same page): it is fetched from the server whenever the server answers, and the copy
// kept is used only when it does not.
'use strict';

const build = {
  version: '@ZRV_PAGE_VERSION@',
  files: '@ZRV_PAGE_FILES@'.split(' '),  // the page's files beside this worker
};
const payloadFile = 'payload.zrv';
// How long the archive's fetch may take before the copy kept is used instead: a slow link at
// the site must not hold up the page, which shows the archive's version once it has loaded it.
const payloadWaitMs = 10000;

// Cache names are the origin's, shared by every page under it: each names the folder it serves.
const scope = self.registration.scope;
const pagePrefix = `zrv-page ${scope} `;
const pageCache = pagePrefix + build.version;
const payloadCache = `zrv-payload ${scope}`;

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(pageCache);
    // Revalidated, not taken from the HTTP cache as they are: the files must be this build's.
    await cache.addAll(build.files.map((name) => new Request(name, {cache: 'no-cache'})));
    // The archive, when the site has one.
    const payload = await fetch(payloadFile, {cache: 'no-cache'}).catch(() => null);
    if (payload && payload.ok) await (await caches.open(payloadCache)).put(new URL(payloadFile, scope).href, payload);
  })());
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name.startsWith(pagePrefix) && name !== pageCache) await caches.delete(name);
    }
    // A page opened before this worker was there is served by it from now on.
    await self.clients.claim();
  })());
});

// The page's "Reload": the waiting worker takes over at once.
self.addEventListener('message', (event) => {
  if (event.data === 'skip-waiting') self.skipWaiting();
});

// The file of the page that url names ('' for none): the folder itself is index.html.
function pageFileOf(url) {
  if (url.origin !== self.location.origin || !url.href.startsWith(scope)) return '';
  const name = url.pathname.slice(new URL(scope).pathname.length) || 'index.html';
  return name === payloadFile || build.files.includes(name) ? name : '';
}

async function fromPageCache(request, name) {
  const cached = await caches.match(new URL(name, scope).href, {cacheName: pageCache});
  return cached || fetch(request);
}

async function payloadFromServer(request) {
  const cache = await caches.open(payloadCache);
  const key = new URL(payloadFile, scope).href;
  const kept = await cache.match(key);
  // The server's answer is the archive: a new one is kept, one that is gone is forgotten; a
  // server that fails otherwise leaves the copy kept in use.
  const fetched = fetch(request).then(async (response) => {
    if (response.ok) await cache.put(key, response.clone());
    else if (response.status === 404 || response.status === 410) await cache.delete(key);
    else if (kept) return kept.clone();
    return response;
  });
  if (!kept) return fetched;
  fetched.catch(() => {});  // told below, or too late to matter
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(kept.clone()), payloadWaitMs); });
  try {
    return await Promise.race([fetched, late]);
  } catch (e) {
    return kept.clone();  // no server: the copy kept
  } finally {
    clearTimeout(timer);
  }
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const name = pageFileOf(new URL(request.url));
  if (!name) return;
  event.respondWith(name === payloadFile ? payloadFromServer(request) : fromPageCache(request, name));
});
