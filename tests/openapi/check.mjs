// Holds docs/openapi.yaml to the bridge it describes.
//
//   node check.mjs document <openapi.yaml> <src/api>
//     the document against the OpenAPI 3.1 schema, every schema in it
//     compiled strictly (an unknown keyword is a typo), every example against
//     its schema, and the route table in src/api against the document's paths
//   node check.mjs answers <openapi.yaml> <src/api> <answers.json>
//     answers a test took from the real bridge (method, target, status,
//     content type, body) against the document: the route, the method, the
//     status, the content type and the body's schema; every route of the code
//     must have been answered at least once
//
// Prints one line per problem and exits 1 when there is any. Starts nothing
// and opens no socket: the answers come from the test that ran the bridge.
import fs from "node:fs";
import path from "node:path";

import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import YAML from "yaml";

const BASE = "https://dravon.invalid/openapi.json";
// Paths the document describes ahead of the code that serves them (another
// change adds them). Each is reported; an answer of 404 there is not a fault.
const kDocumentedAhead = new Set([]);
// Statuses every run must prove for each operation that lists them.
const kProvenRefusals = new Set(["401", "403", "404", "405", "413", "431"]);
const kMethods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];

const problems = [];
const problem = (text) => problems.push(text);

function loadDocument(file) {
  const doc = YAML.parse(fs.readFileSync(file, "utf8"));
  if (!doc || typeof doc !== "object") throw new Error(`${file}: not a YAML mapping`);
  return doc;
}

// The routes the code registers: `.handle("/path", handler, {rules})` in the
// API's sources, with the rules the router applies.
function codeRoutes(srcDir) {
  const routes = new Map();
  for (const name of fs.readdirSync(srcDir).sort()) {
    if (!name.endsWith(".cpp")) continue;
    const text = fs.readFileSync(path.join(srcDir, name), "utf8");
    for (const m of text.matchAll(/\.handle\(\s*"([^"]+)"([^;]*)\);/g)) {
      const rest = m[2];
      routes.set(m[1], {
        postOnly: /\.postOnly\s*=\s*true/.test(rest),
        key: !/\.key\s*=\s*false/.test(rest),
        monitoring: /\.monitoring\s*=\s*true/.test(rest),
        file: name,
      });
    }
  }
  if (routes.size === 0) throw new Error(`${srcDir}: no route registration found (.handle("/...", ...))`);
  return routes;
}

// The component schemas as one JSON Schema resource, so that every schema of
// the document, wherever it is written, resolves its $refs against them.
function rewriteRefs(node) {
  if (Array.isArray(node)) return node.map(rewriteRefs);
  if (!node || typeof node !== "object") return node;
  const out = {};
  for (const [k, v] of Object.entries(node)) {
    if (k === "$ref" && typeof v === "string" && v.startsWith("#/components/schemas/"))
      out[k] = `${BASE}#/$defs/${v.slice("#/components/schemas/".length)}`;
    else out[k] = rewriteRefs(v);
  }
  return out;
}

function makeAjv(doc) {
  const ajv = new Ajv2020({ strict: true, strictTypes: false, allowUnionTypes: true, allErrors: true });
  addFormats(ajv);
  // OpenAPI's own schema keywords and the extensions this document uses.
  ajv.addVocabulary(["example", "discriminator", "xml", "externalDocs", "x-enumDescriptions"]);
  ajv.addSchema({ $id: BASE, $defs: rewriteRefs(doc.components?.schemas ?? {}) });
  const cache = new Map();
  return (schema) => {
    const key = JSON.stringify(schema);
    if (!cache.has(key)) cache.set(key, ajv.compile(rewriteRefs(schema)));
    return cache.get(key);
  };
}

function resolve(doc, node) {
  let seen = 0;
  while (node && typeof node.$ref === "string") {
    if (++seen > 10) throw new Error(`$ref loop at ${node.$ref}`);
    const parts = node.$ref.replace(/^#\//, "").split("/");
    node = parts.reduce((n, p) => (n ? n[p.replace(/~1/g, "/").replace(/~0/g, "~")] : undefined), doc);
    if (!node) throw new Error(`unresolved $ref`);
  }
  return node;
}

const errorsText = (validate) =>
  (validate.errors ?? []).slice(0, 6).map((e) => `${e.instancePath || "/"} ${e.message}${e.params ? " " + JSON.stringify(e.params) : ""}`).join("; ");

const normType = (t) => t.toLowerCase().replace(/;\s*/g, "; ").trim();
const isJSON = (t) => /^application\/json\b/.test(normType(t));

function operations(doc) {
  const out = [];
  for (const [p, item] of Object.entries(doc.paths ?? {}))
    for (const m of kMethods) if (item[m]) out.push({ path: p, method: m, op: item[m] });
  return out;
}

// Every media type with a schema, under responses and request bodies, and
// its examples.
function mediaTypes(doc) {
  const out = [];
  const visit = (where, content) => {
    for (const [type, media] of Object.entries(content ?? {})) out.push({ where: `${where} ${type}`, type, media });
  };
  for (const { path: p, method, op } of operations(doc)) {
    if (op.requestBody) visit(`${method.toUpperCase()} ${p} request`, resolve(doc, op.requestBody).content);
    for (const [status, r] of Object.entries(op.responses ?? {}))
      visit(`${method.toUpperCase()} ${p} ${status}`, resolve(doc, r).content);
  }
  return out;
}

async function checkDocument(docFile, srcDir) {
  const validator = new Validator();
  const res = await validator.validate(docFile);
  if (!res.valid) problem(`not a valid OpenAPI document: ${JSON.stringify(res.errors).slice(0, 2000)}`);
  if (!String(validator.version ?? "").startsWith("3.1")) problem(`OpenAPI version is ${validator.version}, not 3.1`);

  const doc = loadDocument(docFile);
  const compile = makeAjv(doc);
  for (const [name, schema] of Object.entries(doc.components?.schemas ?? {})) {
    try {
      compile(schema);
    } catch (e) {
      problem(`schema ${name}: ${e.message}`);
    }
  }
  let examples = 0;
  for (const { where, media } of mediaTypes(doc)) {
    if (!media.schema) {
      problem(`${where}: no schema`);
      continue;
    }
    let validate;
    try {
      validate = compile(media.schema);
    } catch (e) {
      problem(`${where}: ${e.message}`);
      continue;
    }
    const list = Object.entries(media.examples ?? {}).map(([n, e]) => [n, resolve(doc, e).value]);
    if ("example" in media) list.push(["example", media.example]);
    for (const [name, value] of list) {
      ++examples;
      if (!validate(value)) problem(`${where} example "${name}" does not fit its schema: ${errorsText(validate)}`);
    }
  }

  const routes = codeRoutes(srcDir);
  for (const [p, rules] of routes) {
    const item = doc.paths?.[p];
    if (!item) {
      problem(`route ${p} (${rules.file}) is not in the document`);
      continue;
    }
    const methods = kMethods.filter((m) => item[m]);
    if (rules.postOnly && methods.join() !== "post")
      problem(`route ${p} is POST only, the document lists ${methods.join(", ")}`);
    if (!rules.postOnly && !(item.get && item.post))
      problem(`route ${p} answers every method, the document lists only ${methods.join(", ")}`);
    for (const m of methods) {
      const open = Array.isArray(item[m].security) && item[m].security.length === 0;
      if (open === rules.key) problem(`${m.toUpperCase()} ${p}: the document's security does not match the code's key rule`);
      if (rules.key && !item[m].responses?.["401"]) problem(`${m.toUpperCase()} ${p}: the 401 answer is not described`);
      if (rules.postOnly && !item[m].responses?.["405"]) problem(`${m.toUpperCase()} ${p}: the 405 answer is not described`);
      const security = (item[m].security ?? doc.security ?? []).flatMap((s) => Object.keys(s));
      if (rules.monitoring !== security.includes("metricsKey"))
        problem(`${m.toUpperCase()} ${p}: the monitoring key ${rules.monitoring ? "opens" : "does not open"} this route, the document's security says otherwise`);
      if (!item[m].responses?.["431"]) problem(`${m.toUpperCase()} ${p}: the 431 answer to a header over the limit is not described`);
      if (rules.key && !item[m].responses?.["413"]) problem(`${m.toUpperCase()} ${p}: the 413 answer to a body over the limit is not described`);
      if (rules.key && !rules.monitoring && !item[m].responses?.["403"])
        problem(`${m.toUpperCase()} ${p}: the 403 answer to the monitoring key is not described`);
    }
  }
  for (const p of kDocumentedAhead)
    if (routes.has(p)) console.log(`note: the code serves ${p} now: drop it from kDocumentedAhead in check.mjs`);
  for (const p of Object.keys(doc.paths ?? {})) {
    if (routes.has(p)) continue;
    if (kDocumentedAhead.has(p)) console.log(`note: ${p} is documented; the code does not serve it yet`);
    else problem(`the document describes ${p}, which the code does not serve`);
  }
  console.log(`document: ${Object.keys(doc.paths ?? {}).length} paths, ${operations(doc).length} operations, ` +
              `${Object.keys(doc.components?.schemas ?? {}).length} schemas, ${examples} examples checked; ` +
              `${routes.size} routes in the code`);
}

function checkAnswers(docFile, srcDir, answersFile) {
  const doc = loadDocument(docFile);
  const compile = makeAjv(doc);
  const routes = codeRoutes(srcDir);
  const answers = JSON.parse(fs.readFileSync(answersFile, "utf8"));
  if (!Array.isArray(answers) || answers.length === 0) throw new Error(`${answersFile}: no answers`);
  const answered = new Set();
  const seen = new Set();

  const checkBody = (label, response, a) => {
    const content = response.content;
    if (!content) {
      if (a.body !== "") problem(`${label}: the document gives no body, the bridge sent ${JSON.stringify(a.body.slice(0, 200))}`);
      return;
    }
    const type = Object.keys(content).find((t) => normType(t) === normType(a.contentType ?? ""));
    if (!type) {
      problem(`${label}: content type "${a.contentType}" is not one of ${Object.keys(content).join(", ")}`);
      return;
    }
    const validate = compile(content[type].schema ?? {});
    let value = a.body;
    if (isJSON(type)) {
      if (!a.body.endsWith("\n")) problem(`${label}: a JSON answer ends with a line feed`);
      try {
        value = JSON.parse(a.body);
      } catch (e) {
        problem(`${label}: not JSON: ${e.message}: ${a.body.slice(0, 200)}`);
        return;
      }
    } else if (a.bodyCut) {
      return;  // a stream's first bytes: its type is what can be held to
    }
    if (!validate(value)) problem(`${label}: ${errorsText(validate)}\n    body: ${a.body.slice(0, 600)}`);
  };

  for (const a of answers) {
    const p = a.target.split("?")[0];
    const method = a.method.toLowerCase();
    const label = `${a.method} ${a.target} → ${a.status}${a.what ? ` (${a.what})` : ""}`;
    if (routes.has(p)) answered.add(p);
    const item = doc.paths?.[p];
    if (!item) {
      if (routes.has(p)) problem(`${label}: the code serves ${p}, the document does not describe it`);
      else if (a.status !== 404) problem(`${label}: a path that is no route must get 404`);
      else checkBody(label, resolve(doc, doc.components.responses.NotFound), a);
      continue;
    }
    if (kDocumentedAhead.has(p) && !routes.has(p) && a.status === 404) {
      console.log(`note: ${label}: not served yet`);
      continue;
    }
    const op = item[method];
    if (!op) {
      // A method the document does not list: refused by the key check or the
      // method check, in the shapes the document gives for those.
      const ref = a.status === 401 ? "Unauthorized"
                : a.status === 403 ? "MonitoringKeyRefused"
                : a.status === 405 ? "MethodNotAllowed"
                : a.status === 431 ? "HeaderTooLarge" : null;
      if (!ref) {
        problem(`${label}: ${a.method} is not documented for ${p} and was not refused`);
        continue;
      }
      checkBody(label, resolve(doc, doc.components.responses[ref]), a);
      // The document lists the refusal under the method the route takes.
      for (const m of kMethods) if (item[m]?.responses?.[String(a.status)]) seen.add(`${m} ${p} ${a.status}`);
      continue;
    }
    const response = op.responses?.[String(a.status)] ?? op.responses?.default;
    if (!response) {
      problem(`${label}: status ${a.status} is not documented for ${a.method} ${p}`);
      continue;
    }
    seen.add(`${method} ${p} ${a.status}`);
    checkBody(label, resolve(doc, response), a);
  }

  for (const p of routes.keys()) if (!answered.has(p)) problem(`route ${p} was not answered in this run`);
  const missed = [];
  for (const { path: p, method, op } of operations(doc))
    for (const status of Object.keys(op.responses ?? {}))
      if (!seen.has(`${method} ${p} ${status}`)) missed.push(`${method.toUpperCase()} ${p} ${status}`);
  console.log(`answers: ${answers.length} checked, ${seen.size} documented (method, path, status) seen; ` +
              `not produced in this run: ${missed.join(", ") || "none"}`);
  // The refusals the server and the router make themselves can all be made
  // on demand: each one the document lists must have been answered for real.
  for (const m of missed)
    if (kProvenRefusals.has(m.split(" ").pop())) problem(`${m} is documented but was not produced in this run`);
}

const [mode, docFile, srcDir, answersFile] = process.argv.slice(2);
try {
  if (mode === "document" && docFile && srcDir) await checkDocument(docFile, srcDir);
  else if (mode === "answers" && docFile && srcDir && answersFile) checkAnswers(docFile, srcDir, answersFile);
  else {
    console.error("usage: node check.mjs document <openapi.yaml> <src/api> | answers <openapi.yaml> <src/api> <answers.json>");
    process.exit(2);
  }
} catch (e) {
  problem(e.message);
}
for (const p of problems) console.log(`FAIL ${p}`);
process.exit(problems.length ? 1 : 0);
