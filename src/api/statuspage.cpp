// The status page for the shop's support staff: a fixed page and the JSON
// snapshot it reads every second. Served like the live log: no key, this PC
// only (loopback peer and loopback Host), so a web page elsewhere cannot
// read it through the browser.
#include <array>

#include "api/handler.hpp"
#include "common/metrics.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "device/device_client.hpp"
#include "device/ws_link.hpp"
#include "store/store.hpp"

namespace dravon::api {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Every value from the snapshot goes in through textContent: receipt ids,
// order numbers and the terminal's texts come from outside.
constexpr std::string_view kStatusPage = R"HTML(<!DOCTYPE html>
<html lang="tr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Dravon Sidecar Status</title>
<style>
body{margin:0;padding:12px;background:#f4f5f7;color:#1d2330;font:15px/1.45 system-ui,"DejaVu Sans",sans-serif}
h1{font-size:20px;margin:0 0 10px}
h2{font-size:16px;margin:18px 0 6px}
.cards{display:flex;flex-wrap:wrap;gap:10px}
.card{flex:1 1 220px;background:#fff;border-radius:8px;padding:10px 12px;box-shadow:0 1px 2px #0002}
.card b{display:block;font-size:12px;color:#5b6475;font-weight:600;text-transform:uppercase}
.ok{color:#17803d}.bad{color:#b42318}.warn{color:#b54708}
.wrap{overflow-x:auto;background:#fff;border-radius:8px;box-shadow:0 1px 2px #0002}
table{border-collapse:collapse;width:100%;font-size:14px}
th,td{text-align:left;padding:6px 8px;border-bottom:1px solid #e4e7ec;white-space:nowrap}
#updated{font-size:13px;color:#5b6475}
a{color:#1f5fbf}
</style>
</head>
<body>
<h1>Dravon Sidecar <span id="version"></span></h1>
<div id="updated">Yükleniyor...</div>
<p id="pendingAlert" class="bad" hidden></p>
<p id="damagedAlert" class="bad" hidden></p>
<div class="cards">
<div class="card"><b>Eşleşme</b><span id="paired"></span></div>
<div class="card"><b>Bağlantı</b><span id="link"></span></div>
<div class="card"><b>Kayıt dosyası</b><span id="store"></span></div>
<div class="card"><b>Cihaz</b><span id="serial"></span> <span id="connection"></span></div>
<div class="card"><b>Adres</b><span id="address"></span></div>
<div class="card"><b>Kimlik</b><span id="identity"></span></div>
</div>
<h2>Son işlemler</h2>
<div class="wrap"><table><thead><tr><th>Saat</th><th>İşlem</th><th>Sonuç</th><th>Süre</th></tr></thead>
<tbody id="operations"></tbody></table></div>
<h2>Kayıp satışlar</h2>
<div class="wrap"><table><thead><tr><th>Sipariş</th><th>Durum</th><th>Fiş</th><th>Kayıp</th><th>Karar</th><th>Açıklama</th></tr></thead>
<tbody id="lostSales"></tbody></table></div>
<p><a id="logs" href="/logs">Canlı log</a></p>
<script>
function text(id,value,cls){var e=document.getElementById(id);e.textContent=value;e.className=cls||"";}
function rows(id,list,cells){
  var body=document.getElementById(id);body.textContent="";
  list.forEach(function(item){var tr=document.createElement("tr");
    cells(item).forEach(function(v){var td=document.createElement("td");td.textContent=v;tr.appendChild(td);});
    body.appendChild(tr);});
  if(!list.length){var tr=document.createElement("tr"),td=document.createElement("td");td.colSpan=6;td.textContent="—";tr.appendChild(td);body.appendChild(tr);}
}
function show(s){
  text("version",s.version);
  text("paired",s.paired?"Eşleşmiş":"Eşleşmemiş",s.paired?"ok":"bad");
  var link=s.linkUp?(s.busy?"Açık — işlem sürüyor":"Açık"):(s.awaitingHome?"Cihaz ana ekrana dönüyor":"Kapalı");
  if(!s.linkUp&&s.lastError)link+=" ("+s.lastError+")";
  text("link",link,s.linkUp?"ok":(s.paired?"bad":""));
  text("store",s.storeWritable?"Yazılabilir":"Yazılamıyor — satışlar reddediliyor",s.storeWritable?"ok":"bad");
  text("serial",s.serial||"—");text("connection",s.connection?"("+s.connection+")":"");
  text("address",s.address||"—");text("identity",s.identity||"—");
  rows("operations",s.operations,function(o){return [o.at,o.operation,o.result,o.seconds.toFixed(3)+" s"];});
  rows("lostSales",s.lostSales,function(l){return [l.orderNo,l.outcome,l.receiptId,l.lostAt,l.decidedAt,l.detail];});
  var pending=s.lostSales.filter(function(l){return l.outcome==="pending";}).map(function(l){return l.orderNo;});
  var pa=document.getElementById("pendingAlert");pa.hidden=!pending.length;
  pa.textContent="Sonucu bilinmeyen satış: "+pending.join(", ")+" — aynı sipariş tekrar gönderilmez. Cihazdan fişi kontrol edin; "+
    "sonuç gelmezse POST /api/sale-outcome/settle ile (paid veya failed) kapatın.";
  var da=document.getElementById("damagedAlert");da.hidden=!s.damagedSaleRecords;
  da.textContent="Depoda "+s.damagedSaleRecords+" bozuk satış kaydı var: bu siparişlerin tekrarı engellenemez — "+
    "tekrar satmadan önce cihazdaki fişleri kontrol edin (ayrıntı logda).";
  text("updated","Güncellendi: "+new Date().toLocaleTimeString());
}
function poll(){
  fetch("/status/data",{cache:"no-store"}).then(function(r){if(!r.ok)throw new Error(r.status);return r.json();})
    .then(show).catch(function(){text("updated","\u26a0 Köprüye ulaşılamıyor — tekrar deneniyor...","warn");})
    .then(function(){setTimeout(poll,1000);});
}
poll();
</script>
</body>
</html>
)HTML";

json::Value operationsJSON() {
  json::Array out;
  for (const auto& op : metrics::registry().recentOps.newestFirst())
    out.push_back(json::record({{"operation", op.operation},
                                {"result", op.result},
                                {"at", text::rfc3339Local(op.at, false)},
                                {"seconds", op.seconds}}));
  return out;
}

json::Value lostSalesJSON(const DeviceClient& dc) {
  json::Array out;
  const auto& entries = dc.journal().entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    out.push_back(json::record({{"orderNo", it->OrderNo},
                                {"outcome", std::string(outcomeText(it->Outcome))},
                                {"receiptId", it->ReceiptID},
                                {"lostAt", text::rfc3339Local(it->LostAt, false)},
                                {"decidedAt", it->DecidedAt ? text::rfc3339Local(*it->DecidedAt, false) : std::string()},
                                {"detail", it->Detail}}));
  return out;
}

}  // namespace

asio::awaitable<void> handleStatusPage(http::ResponseWriter& w, http::Request&) {
  w.header().set(bhttp::field::content_type, "text/html; charset=utf-8");
  w.header().set(bhttp::field::cache_control, "no-store");
  w.writeHeader(200);
  w.write(kStatusPage);
  co_return;
}

// Read on the loop, without waiting: connMu may be held across a dial, so
// the link is read directly.
asio::awaitable<void> handleStatusData(const Handler& h, http::ResponseWriter& w, http::Request&) {
  std::optional<PairedDevice> paired;
  if (auto stored = h.store->GetPrimary(); stored && *stored) paired = **stored;
  const DeviceClient& dc = *h.device;
  const LinkSnapshot link = dc.snapshot();
  json::Members m{{"version", kVersion},
                  {"paired", paired.has_value()},
                  {"serial", paired ? paired->SerialNumber : std::string()},
                  {"connection", paired ? paired->Connection : std::string()},
                  {"address", paired ? device::displayURL(paired->ReconnectURL) : std::string()},
                  {"identity", paired ? paired->CertID : std::string()},
                  {"storeWritable", h.store->writable()},
                  {"linkUp", link.up},
                  {"awaitingHome", link.awaitingHome},
                  {"busy", link.busy},
                  {"lastError", link.lastErr},
                  {"operations", operationsJSON()},
                  {"lostSales", lostSalesJSON(dc)},
                  {"damagedSaleRecords", dc.damagedSaleRecords()}};
  w.header().set(bhttp::field::cache_control, "no-store");
  writeJSON(w, 200, json::record(std::move(m)));
  co_return;
}

}  // namespace dravon::api
