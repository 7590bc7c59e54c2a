// Renders the icon drawing (ui/img/threadkeep.svg) into the PNG sizes that the page, the window
// and the desktop entry use, and the Mac bundle's icon.icns. Run: node app/icons/render-icons.js
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const root = path.resolve(__dirname, '../..');
const svg = fs.readFileSync(path.join(root, 'ui/img/threadkeep.svg'), 'utf8');

async function render(page, size) {
  await page.setViewportSize({ width: size, height: size });
  await page.setContent('<html><body style="margin:0;background:transparent">'
    + svg.replace('width="128" height="128"', `width="${size}" height="${size}"`) + '</body></html>');
  return page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
}

function icns(entries) {
  const chunks = entries.map(([type, png]) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'ascii');
    head.writeUInt32BE(png.length + 8, 4);
    return Buffer.concat([head, png]);
  });
  const body = Buffer.concat(chunks);
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'ascii');
  head.writeUInt32BE(body.length + 8, 4);
  return Buffer.concat([head, body]);
}

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--force-device-scale-factor=1'],
  });
  const page = await browser.newPage();
  const png = {};
  for (const size of [32, 64, 128, 256, 512]) png[size] = await render(page, size);
  await browser.close();
  const out = (rel, data) => fs.writeFileSync(path.join(root, rel), data);
  out('ui/img/icon-128.png', png[128]);
  out('ui/img/icon-64.png', png[64]);
  out('app/icons/32x32.png', png[32]);
  out('app/icons/128x128.png', png[128]);
  out('app/icons/128x128@2x.png', png[256]);
  out('app/icons/icon.png', png[512]);
  out('app/icons/icon.icns', icns([['ic07', png[128]], ['ic08', png[256]], ['ic09', png[512]]]));
})();
