// The ranking website's pages under the Nu HTML Checker and under axe-core in Chromium, at a
// desktop's and a phone's width, light and dark, with what neither checks: no sideways scroll on
// the phone, the first entries on its first screen, and the charts' text at 12 px or more in one
// size. Screenshots go to OUT_DIR for people to look at.
//
//     node check_site.mjs CHECKERS_DIR OUT_DIR KEY=URL...
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [checkers, out, ...targets] = process.argv.slice(2);
const require = createRequire(path.resolve(checkers, 'package.json'));
const { chromium } = require('playwright-core');
const axePath = require.resolve('axe-core/axe.min.js');
const vnuJar = path.join(path.dirname(require.resolve('vnu-jar/package.json')), 'build/dist/vnu.jar');
const pages = targets.map((t) => {
    const at = t.indexOf('=');
    return { key: t.slice(0, at), url: t.slice(at + 1) };
});

let passed = 0;
let failed = 0;
const check = (ok, what, detail = '') => {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        console.log(`FAILED ${what}${detail ? `\n${detail}` : ''}`);
    }
};

// The Nu HTML Checker over each page as served.
mkdirSync(path.join(out, 'html'), { recursive: true });
const files = [];
for (const { key, url } of pages) {
    const answer = await fetch(url);
    const file = path.join(out, 'html', `${key}.html`);
    writeFileSync(file, await answer.text());
    files.push(file);
}
let report;
try {
    execFileSync('java', ['-jar', vnuJar, '--format', 'json', '--errors-only', ...files],
                 { stdio: ['ignore', 'pipe', 'pipe'] });
    report = { messages: [] };
} catch (e) {
    report = JSON.parse(e.stderr.toString() || '{"messages": [{"message": "vnu did not run"}]}');
}
for (const file of files) {
    const errors = report.messages.filter((m) => m.url === undefined || m.url.endsWith(path.basename(file)));
    check(errors.length === 0, `vnu ${path.basename(file)}`,
          errors.map((m) => `  ${m.lastLine}: ${m.message} ${m.extract ?? ''}`).join('\n'));
}

const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
});
try {
    for (const width of [1280, 390]) {
        for (const scheme of ['light', 'dark']) {
            const context = await browser.newContext({
                viewport: { width, height: width > 800 ? 900 : 844 },
                colorScheme: scheme,
                deviceScaleFactor: 1,
            });
            const page = await context.newPage();
            for (const { key, url } of pages) {
                const what = `${key} at ${width} px, ${scheme}`;
                await page.goto(url);
                await page.addScriptTag({ path: axePath });
                const axe = await page.evaluate(async () => {
                    const result = await window.axe.run(document, { resultTypes: ['violations'] });
                    return result.violations.map((v) => `  ${v.id} (${v.impact}): ${v.help}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(', ')}`);
                });
                check(axe.length === 0, `axe ${what}`, axe.join('\n'));
                const layout = await page.evaluate(() => {
                    const sizes = new Set();
                    for (const svg of document.querySelectorAll('svg.chart-svg')) {
                        const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
                        for (const text of svg.querySelectorAll('text'))
                            sizes.add(Math.round(parseFloat(getComputedStyle(text).fontSize) * scale * 10) / 10);
                    }
                    const row = document.querySelector('table.ranking tbody tr, table.history tbody tr');
                    return {
                        sideways: document.documentElement.scrollWidth > window.innerWidth,
                        sizes: [...sizes],
                        firstRowTop: row ? row.getBoundingClientRect().top : null,
                        height: window.innerHeight,
                    };
                });
                check(!layout.sideways, `no sideways scroll: ${what}`);
                check(layout.sizes.length <= 1 && layout.sizes.every((s) => s >= 12),
                      `chart text one size of 12 px or more: ${what}`, `  sizes ${layout.sizes}`);
                if (layout.firstRowTop !== null && !key.startsWith('player'))
                    check(layout.firstRowTop < layout.height * 0.8, `first entries on the first screen: ${what}`,
                          `  first row at ${layout.firstRowTop}`);
                mkdirSync(out, { recursive: true });
                await page.screenshot({ path: path.join(out, `${key}-${width}-${scheme}.png`),
                                        fullPage: width < 800 && (key === 'all' || key === 'player') });
            }
            await context.close();
        }
    }
} finally {
    await browser.close();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
