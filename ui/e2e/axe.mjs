// The accessibility engine (axe-core) run in the real window: its script is
// put into the page as it is, and `axe.run` checks the document against the
// WCAG 2.1 A and AA rules. The report is written as JSON beside the
// screenshots; a violation of weight serious or critical fails the check.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
export const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
const HEAVY = new Set(['serious', 'critical']);

// Runs the rules over the page the session shows now. Message bodies are
// left out: their frames hold the sender's markup, not the program's.
export async function axeReport(browser) {
  const loaded = await browser.execute(() => typeof window.axe === 'object');
  if (!loaded) await browser.execute(`${AXE_SOURCE}\nreturn typeof window.axe;`);
  // Returned as text: a result object with an "error" key would be taken
  // for a protocol error by the client.
  const text = await browser.executeAsync((tags, done) => {
    window.axe
      .run(document, { runOnly: { type: 'tag', values: tags }, iframes: false, resultTypes: ['violations'] })
      .then(
        (r) =>
          done(
            JSON.stringify({
              url: r.url,
              engine: r.testEngine,
              violations: r.violations,
              incomplete: r.incomplete.map((i) => ({ id: i.id, impact: i.impact, nodes: i.nodes.length })),
              passes: r.passes.length,
            }),
          ),
        (reason) => done(JSON.stringify({ failed: String(reason) })),
      );
  }, AXE_TAGS);
  return JSON.parse(text);
}

// One line per heavy violation: the rule, its weight and where.
export function heavyViolations(report) {
  return (report.violations ?? [])
    .filter((v) => HEAVY.has(v.impact))
    .map((v) => `${v.impact} ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 6).join(', ')}${v.nodes.length > 6 ? ', …' : ''}`);
}

// How many rule violations of each lighter weight remain, counted by node.
export function lighterCounts(report) {
  const counts = { moderate: 0, minor: 0 };
  for (const v of report.violations ?? []) if (v.impact in counts) counts[v.impact] += v.nodes.length;
  return counts;
}

// Runs the rules, keeps the report as `a11y-<name>.json` in `shots`, and
// checks that nothing serious or critical was found.
export async function axeCheck(browser, check, shots, name) {
  const report = await axeReport(browser);
  fs.writeFileSync(path.join(shots, `a11y-${name}.json`), JSON.stringify(report, null, 2));
  if (report.failed) {
    check(false, `${name}: the accessibility rules ran (${report.failed})`);
    return { moderate: 0, minor: 0, rules: [] };
  }
  const heavy = heavyViolations(report);
  const lighter = lighterCounts(report);
  check(
    heavy.length === 0,
    `${name}: no serious or critical accessibility violation (${report.passes} rules passed, ${lighter.moderate} moderate, ${lighter.minor} minor)${heavy.length ? `:\n       ${heavy.join('\n       ')}` : ''}`,
  );
  const rules = (report.violations ?? []).filter((v) => !HEAVY.has(v.impact)).map((v) => `${v.impact} ${v.id} ×${v.nodes.length}`);
  return { ...lighter, rules };
}
