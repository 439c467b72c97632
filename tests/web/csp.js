// The page's Content-Security-Policy: as its meta tag has it (index.html of a built site), and as
// a server sends it, with what only a header can carry. README.md shows the same header.
'use strict';
const fs = require('fs');
const path = require('path');

function metaPolicy(site) {
  const html = fs.readFileSync(path.join(site, 'index.html'), 'utf8');
  const m = html.match(/<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]+)"/i);
  if (!m) throw new Error(`no Content-Security-Policy meta tag in ${site}/index.html`);
  return m[1];
}

const headerPolicy = (site) => `${metaPolicy(site)}; frame-ancestors 'none'`;

module.exports = {metaPolicy, headerPolicy};
