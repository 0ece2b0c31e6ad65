// A point of sale's client, written against the types openapi-typescript
// generates from docs/openapi.yaml (./dravon-api.d.ts, made by the test) and
// calling the bridge through openapi-fetch: one sale under an idempotency
// key, its repeat (a replay), then its outcome (paid, with the receipt).
// Compiled with tsc --strict first, so a route, a member or an answer shape
// the document lost breaks the build of this file, not only its run.
//   node client.mjs <port> <key> <orderNo>
import createClient from "openapi-fetch";
import type { paths } from "./dravon-api.js";

declare const process: { argv: string[]; exit(code: number): never };

function fail(text: string): never {
  console.log(`FAIL ${text}`);
  process.exit(1);
}
// An error answer in words: the envelope's code and text, or the plain
// text the server answers a request it refuses before any route (431).
function refusal(e: { code?: string; error?: string } | string): string {
  return typeof e === "string" ? e.trim() : `${e.code}: ${e.error}`;
}

const [port, key, orderNo] = process.argv.slice(2);
if (!port || !key || !orderNo) fail("usage: node client.mjs <port> <key> <orderNo>");

const bridge = createClient<paths>({
  baseUrl: `http://127.0.0.1:${port}`,
  headers: { Authorization: `Bearer ${key}` },
});

// One key per attempt to sell, made before the first send and kept with the
// order: every repeat of this attempt sends it again.
const attempt = `${orderNo}/${Date.now()}`;
const sell = () =>
  bridge.POST("/api/sale", {
    params: { header: { "Idempotency-Key": attempt } },
    body: {
      data: {
        orderNo,
        item: [{ name: "Çay", price: 1500, quantity: 2, vat: 10, departmentNo: 3 }],
        payments: [{ type: 1, price: 3000 }],
      },
    },
  });
const sale = await sell();
if (sale.error) fail(`sale: ${sale.response.status} ${refusal(sale.error)}`);
// The till lost the answer and asks again under the same key: the first
// answer comes back, and the terminal sees nothing new.
const repeat = await sell();
if (repeat.error) fail(`repeat: ${repeat.response.status} ${refusal(repeat.error)}`);
if (repeat.response.headers.get("Idempotent-Replayed") !== "true") fail("the repeat was not a replay");
if (JSON.stringify(repeat.data) !== JSON.stringify(sale.data)) fail("the replay differs from the first answer");
const answer = sale.data;
if ("fromJournal" in answer) fail("a new order was answered from the journal");
if (answer.status !== "success" || answer.messages.length === 0) fail(`sale: ${JSON.stringify(answer)}`);
const last = answer.messages[answer.messages.length - 1];

const outcome = await bridge.GET("/api/sale-outcome", { params: { query: { orderNo } } });
if (outcome.error) fail(`outcome: ${outcome.response.status} ${refusal(outcome.error)}`);
// A sale answered paid is known as paid, and its answer was never lost.
const known = outcome.data;
if (known.known !== true || known.outcome !== "paid" || known.lostAt !== null)
  fail(`outcome: ${JSON.stringify(known)}`);
const printed = known.closing === null ? "not yet printed" : `receipt no ${known.closing.receiptNo}`;

console.log(`sold ${orderNo}: ${answer.message} (${last.type} ${last.status}); outcome: ${known.outcome}, ${printed}`);
