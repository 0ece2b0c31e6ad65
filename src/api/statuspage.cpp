// The status page for the shop's staff: a fixed page and the JSON snapshot
// it reads every second. It says first, in plain Turkish, whether the
// cashier can sell and which sales have money at risk; the technical
// details wait in a fold. Served like the live log: no key, this PC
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
<title>Ödeme cihazı durumu</title>
<style>
*{box-sizing:border-box}
body{margin:0;padding:12px;background:#f4f5f7;color:#1d2330;font:16px/1.45 system-ui,"DejaVu Sans",sans-serif;overflow-wrap:anywhere}
h1{font-size:19px;margin:0 0 8px}
h2{font-size:16px;margin:14px 0 6px}
.box{background:#fff;border-radius:8px;padding:10px 12px;margin:0 0 10px;box-shadow:0 1px 2px #0002}
.big{font-size:18px;font-weight:600;margin:0}
.ok{color:#17803d}.bad{color:#b42318}.warn{color:#b54708}
.sale{border-left:4px solid #b42318;padding:6px 8px;margin:8px 0;background:#fef3f2}
.sale b{display:block}
.cards{display:flex;flex-wrap:wrap;gap:8px}
.card{flex:1 1 200px;min-width:0;background:#fff;border-radius:8px;padding:8px 10px;box-shadow:0 1px 2px #0002}
.card b{display:block;font-size:12px;color:#5b6475;font-weight:600}
table{border-collapse:collapse;width:100%;table-layout:fixed;font-size:14px;background:#fff}
th,td{text-align:left;padding:5px 6px;border-bottom:1px solid #e4e7ec;vertical-align:top}
details{margin-top:12px}
summary{cursor:pointer;font-weight:600;padding:6px 0}
#updated{font-size:13px;color:#5b6475}
a{color:#1f5fbf}
</style>
</head>
<body>
<h1>Ödeme cihazı durumu</h1>
<div id="summary">
<div class="box"><p id="canSell" class="big">Yükleniyor...</p></div>
<div class="box" id="money"><p id="moneyState" class="big"></p><div id="pendingSales"></div></div>
<div class="box"><p id="storeState"></p><p id="damagedAlert" class="bad" hidden></p></div>
<div id="updated"></div>
</div>
<details id="details"><summary>Ayrıntılar (destek için)</summary>
<div class="cards">
<div class="card"><b>Sürüm</b><span id="version"></span></div>
<div class="card"><b>Eşleşme</b><span id="paired"></span></div>
<div class="card"><b>Bağlantı</b><span id="link"></span></div>
<div class="card"><b>Cihaz</b><span id="serial"></span> <span id="connection"></span></div>
<div class="card"><b>Adres</b><span id="address"></span></div>
<div class="card"><b>Sertifika kimliği</b><span id="identity"></span></div>
<div class="card"><b>Son bağlantı hatası</b><span id="lastError"></span></div>
</div>
<h2>Son işlemler</h2>
<table><thead><tr><th>Saat</th><th>İşlem</th><th>Sonuç</th><th>Süre</th></tr></thead>
<tbody id="operations"></tbody></table>
<h2>Yanıtı kaybolan satışlar</h2>
<table><thead><tr><th>Sipariş</th><th>Durum</th><th>Kaybolma</th><th>Açıklama</th></tr></thead>
<tbody id="lostSales"></tbody></table>
<p><a id="logs" href="/logs">Canlı kayıt (log)</a></p>
</details>
<script>
var OPS={batch_sale:"Satış",receipt_status:"Fiş kontrolü",cancel_receipt:"Fiş iptali",get_vats:"KDV tablosu",
  get_departments:"Departmanlar",get_bank_list:"Banka listesi",x_report:"X raporu",z_report:"Z raporu"};
var RESULTS={success:"Başarılı",failed:"Cihaz reddetti",timeout:"Yanıt gelmedi",error:"Hata",not_sent:"Gönderilemedi"};
var OUTCOMES={pending:"Sonuç bekleniyor",paid:"Ödendi",failed:"Ödenmedi",cancelled:"İptal edildi"};
function text(id,value,cls){var e=document.getElementById(id);e.textContent=value;e.className=cls||"";}
function local(t){if(!t)return "";var d=new Date(t);return isNaN(d)?t:d.toLocaleString("tr-TR");}
function localTime(t){var d=new Date(t);return isNaN(d)?t:d.toLocaleTimeString("tr-TR");}
function age(t){var m=Math.max(0,Math.round((Date.now()-new Date(t))/60000));
  return m<1?"az önce":m<60?m+" dakika önce":Math.floor(m/60)+" saat "+(m%60)+" dakika önce";}
function rows(id,list,cells){
  var body=document.getElementById(id);body.textContent="";
  list.forEach(function(item){var tr=document.createElement("tr");
    cells(item).forEach(function(v){var td=document.createElement("td");td.textContent=v;tr.appendChild(td);});
    body.appendChild(tr);});
  if(!list.length){var tr=document.createElement("tr"),td=document.createElement("td");td.colSpan=4;td.textContent="—";tr.appendChild(td);body.appendChild(tr);}
}
// Can the cashier sell now, in one sentence.
function canSell(s){
  if(!s.paired)return [false,"Şu an satış yapılamaz: ödeme cihazı bu bilgisayarla eşleşmemiş. Yöneticinize haber verin."];
  if(!s.storeWritable)return [false,"Şu an satış yapılamaz: bilgisayar satış kayıtlarını yazamıyor (disk dolu veya bozuk olabilir). Yöneticinize haber verin."];
  if(s.awaitingHome)return [false,"Şu an satış yapılamaz: ödeme cihazı satış ekranına dönmedi. Cihazda ana ekrana dönün."];
  if(!s.linkUp)return [false,"Şu an satış yapılamaz: ödeme cihazına bağlanılamıyor. Cihazın açık ve kablosunun/ağının bağlı olduğunu kontrol edin."];
  if(s.busy)return [true,"Satış yapabilirsiniz: cihaz bağlı, şu an bir işlem sürüyor."];
  return [true,"Satış yapabilirsiniz: ödeme cihazı bağlı ve hazır."];
}
function showPending(pending){
  var box=document.getElementById("pendingSales");box.textContent="";
  text("moneyState",pending.length?"Parası belirsiz "+pending.length+" satış var":"Parası belirsiz satış yok",pending.length?"big bad":"big ok");
  pending.forEach(function(l){
    var d=document.createElement("div");d.className="sale";
    var b=document.createElement("b");b.textContent="Sipariş "+l.orderNo;d.appendChild(b);
    var p=document.createElement("div");
    p.textContent=age(l.lostAt)+" ("+local(l.lostAt)+") yanıtı kayboldu; "+l.paid+"/"+l.payments+" ödeme alındığı görüldü.";
    d.appendChild(p);
    var t=document.createElement("div");
    t.textContent="Yapılacak: bu siparişi tekrar satmayın. Cihazdaki fişe ve banka slibine bakın; sonuç kendiliğinden gelmezse "+
      "yöneticiniz sonucu (ödendi/ödenmedi) kaydeder.";
    d.appendChild(t);box.appendChild(d);
  });
}
function show(s){
  var sell=canSell(s);text("canSell",(sell[0]?"\u2714 ":"\u2716 ")+sell[1],sell[0]?"big ok":"big bad");
  showPending(s.lostSales.filter(function(l){return l.outcome==="pending";}));
  text("storeState",s.storeWritable?"Satış kayıtları güvenle yazılıyor.":"Satış kayıtları yazılamıyor: satışlar reddediliyor.",s.storeWritable?"ok":"bad");
  var da=document.getElementById("damagedAlert");da.hidden=!s.damagedSaleRecords;
  da.textContent="Kayıt dosyasında "+s.damagedSaleRecords+" bozuk satış kaydı var: o siparişlerin tekrarı engellenemez. "+
    "Tekrar satmadan önce cihazdaki fişleri kontrol edin.";
  text("version",s.version);
  text("paired",s.paired?"Eşleşmiş":"Eşleşmemiş",s.paired?"ok":"bad");
  text("link",s.linkUp?(s.busy?"Açık, işlem sürüyor":"Açık"):(s.awaitingHome?"Cihaz ana ekrana dönüyor":"Kapalı"),s.linkUp?"ok":(s.paired?"bad":""));
  text("lastError",s.lastError||"—");
  text("serial",s.serial||"—");text("connection",s.connection?"("+s.connection+")":"");
  text("address",s.address||"—");text("identity",s.identity||"—");
  rows("operations",s.operations,function(o){return [localTime(o.at),OPS[o.operation]||o.operation,RESULTS[o.result]||o.result,o.seconds.toFixed(1)+" sn"];});
  rows("lostSales",s.lostSales,function(l){return [l.orderNo,OUTCOMES[l.outcome]||l.outcome,local(l.lostAt),l.detail];});
  text("updated","Güncellendi: "+new Date().toLocaleTimeString("tr-TR"));
}
function poll(){
  fetch("/status/data",{cache:"no-store"}).then(function(r){if(!r.ok)throw new Error(r.status);return r.json();})
    .then(show).catch(function(){text("updated","\u26a0 Köprü programına ulaşılamıyor, tekrar deneniyor...","warn");})
    .then(function(){setTimeout(poll,1000);});
}
poll();
</script>
</body>
</html>
)HTML";

// Lists the recent operations for the table in the page's fold. The names go out as raw codes: the
// script turns them into Turkish through OPS and RESULTS and shows a code it does not know as it
// is, so a new operation needs no change here to appear.
json::Value operationsJSON() {
  json::Array out;
  // The script's rows() does not sort, so the order built here is the order of the table: the
  // newest operation on top.
  for (const auto& op : metrics::registry().recentOps.newestFirst())
    out.push_back(json::record({{"operation", op.operation},
                                {"result", op.result},
                                {"at", text::rfc3339Local(op.at, false)},
                                {"seconds", op.seconds}}));
  // With no operations this is an empty array, not null: rows() calls forEach on it and then puts
  // a single dash row in the table.
  return out;
}

// Lists the whole journal, decided sales included. The page uses the list twice: the pending
// entries become the warnings about money at risk, and the full list fills the table of lost
// sales.
json::Value lostSalesJSON(const DeviceClient& dc) {
  json::Array out;
  // Taken by reference, so the walk must not be interrupted by a change to the journal. This is a
  // plain function without co_await, so no other handler on the same thread can run between two
  // entries.
  const auto& entries = dc.journal().entries();
  // Back to front, so the journal's last entry comes first, both in the table and among the
  // warnings.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    out.push_back(json::record({{"orderNo", it->OrderNo},
                                {"outcome", std::string(outcomeText(it->Outcome))},
                                {"receiptId", it->ReceiptID},
                                {"payments", it->Payments},
                                {"paid", it->Paid},
                                {"lostAt", text::rfc3339Local(it->LostAt, false)},
                                {"decidedAt", it->DecidedAt ? text::rfc3339Local(*it->DecidedAt, false) : std::string()},
                                {"detail", it->Detail}}));
  return out;
}

}  // namespace

// Sends the same bytes to every caller. Nothing about the device is put into the HTML here; the
// script fetches it from /status/data once the page has loaded.
asio::awaitable<void> handleStatusPage(http::ResponseWriter& w, http::Request&) {
  w.header().set(bhttp::field::content_type, "text/html; charset=utf-8");
  // Keeps a browser from running a stored copy of the script against a snapshot whose members have
  // changed since.
  w.header().set(bhttp::field::cache_control, "no-store");
  // The headers are set before the status, and the status before the body, the same order as in
  // replayKept().
  w.writeHeader(200);
  w.write(kStatusPage);
  // Nothing is awaited here, but this co_return is what makes the function a coroutine; without
  // it, it would have to build and return an awaitable itself.
  co_return;
}

// Read on the loop, without waiting: connMu may be held across a dial, so
// the link is read directly.
asio::awaitable<void> handleStatusData(const Handler& h, http::ResponseWriter& w, http::Request&) {
  // Stays empty both when the store cannot be read and when it holds no device. The page then says
  // that no device is paired, and the device's members below go out as empty strings.
  std::optional<PairedDevice> paired;
  if (auto stored = h.store->GetPrimary(); stored && *stored) paired = **stored;
  const DeviceClient& dc = *h.device;
  // Taken once, so the four link members below come from one reading. Unlike handleHealth(), this
  // sends no probe to the terminal, which matters for a page that asks every second.
  const LinkSnapshot link = dc.snapshot();
  // The member names are a contract with show() in the script. Without "operations" or "lostSales"
  // it would throw, and the page would report the bridge as unreachable although it had answered.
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
  // The status is 200 even when the store or the link is down. The script takes any failure status
  // as the bridge being unreachable and would drop the snapshot, so such troubles travel in the
  // members instead.
  writeJSON(w, 200, json::record(std::move(m)));
  co_return;
}

}  // namespace dravon::api
