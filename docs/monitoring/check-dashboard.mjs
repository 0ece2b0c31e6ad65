// Turns every query of the Grafana dashboard into a Prometheus recording
// rule, so that `promtool check rules` parses each one as Prometheus would,
// and checks that every dravon_ metric the dashboard and the alert rules
// name is one the bridge exports (its name appears in the bridge's sources).
//
//   node docs/monitoring/check-dashboard.mjs <dashboard.json> <alerts.yml> <src dir> <rules out>
//
// Grafana's variables become what they stand for: $__rate_interval a
// range, $__range a range, a label variable a regular expression. Exits 1
// with one line per problem.
import fs from "node:fs";
import path from "node:path";

const [dashboardFile, alertsFile, srcDir, rulesOut] = process.argv.slice(2);
if (!rulesOut) {
  console.error("usage: node check-dashboard.mjs <dashboard.json> <alerts.yml> <src dir> <rules out>");
  process.exit(2);
}
const problems = [];
const dashboard = JSON.parse(fs.readFileSync(dashboardFile, "utf8"));

const expand = (expr) =>
  expr.replaceAll("$__rate_interval", "5m").replaceAll("$__range", "1h").replace(/\$\{?(\w+)\}?/g, ".*");

const queries = [];
const visit = (panels) => {
  for (const p of panels ?? []) {
    for (const t of p.targets ?? []) {
      if (typeof t.expr !== "string" || !t.expr.trim()) problems.push(`panel ${p.id} "${p.title}" target ${t.refId}: no query`);
      else queries.push({ name: `dashboard:panel_${p.id}_${t.refId}`, expr: expand(t.expr) });
    }
    visit(p.panels);
  }
};
visit(dashboard.panels);
for (const v of dashboard.templating?.list ?? []) {
  const q = typeof v.query === "string" ? v.query : v.query?.query;
  const m = v.type === "query" && q ? /^label_values\((.*),\s*\w+\)$/.exec(q) : null;
  if (v.type === "query" && !m) problems.push(`variable ${v.name}: not a label_values() query`);
  if (m) queries.push({ name: `dashboard:variable_${v.name}`, expr: expand(m[1]) });
}
if (queries.length === 0) problems.push("the dashboard has no queries");

// The rules file: one group, one recording rule per query, the query as a
// JSON string (valid YAML) so nothing in it needs escaping.
let yaml = "groups:\n  - name: dashboard\n    rules:\n";
for (const q of queries) yaml += `      - record: ${q.name}\n        expr: ${JSON.stringify(q.expr)}\n`;
fs.writeFileSync(rulesOut, yaml);

// Every metric the bridge's fleet views use must exist in the bridge.
const sources = [];
const walk = (dir) => {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const f = path.join(dir, e.name);
    if (e.isDirectory()) walk(f);
    else if (/\.(cpp|hpp)$/.test(e.name)) sources.push(fs.readFileSync(f, "utf8"));
  }
};
walk(srcDir);
const code = sources.join("\n");
const used = new Set();
for (const text of [...queries.map((q) => q.expr), fs.readFileSync(alertsFile, "utf8")])
  for (const m of text.matchAll(/\bdravon_[a-z_]+/g)) used.add(m[0].replace(/_(bucket|sum|count)$/, ""));
for (const name of used) if (!code.includes(`"${name}"`)) problems.push(`${name}: the bridge exports no such metric`);

for (const p of problems) console.log(`FAIL ${p}`);
console.log(`dashboard: ${queries.length} queries written as recording rules; ${used.size} metric names checked`);
process.exit(problems.length ? 1 : 0);
