#pragma once
// Small readings of a sale's messages that the operation engine, the sale
// and the lost-sale journal share. Whether a "success" ends an operation is
// isFinalSuccess() in device/messages.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "device/types.hpp"

namespace dravon {

// The answer the engine makes up when the last expected payment of a sale
// succeeded: a copy of that "paymentSuccess" message (type, text, data) with
// the status "success". Logs "[OP #<opSeq>] all payments succeeded — sale
// complete".
wsResponse completedSale(int64_t opSeq, const wsResponse& paymentSuccess);

// The member names of a message's raw data, sorted byte by byte and joined
// with ","; "" for JSON null; "(not an object)" when the data is absent or is
// no JSON object. The names are the terminal's text: sanitize before logging.
std::string dataKeys(std::string_view data);

// The point-of-sale wording of a terminal's card-error text: one of four
// short texts when the lower-cased text names a known cause, the text itself
// otherwise, and "Kart ödemesi alınamadı" when it is empty or only white
// space.
std::string cardErrorMessage(std::string_view text);

// Why a sale stays pending after the terminal refused it with money
// already taken: "<taken>/<payments> ödeme alındı, ardından cihaz hata
// bildirdi: <why> — ödemeyi cihazdan kontrol edin".
std::string paidThenErrorDetail(int64_t taken, int64_t payments, std::string_view why);

// AppNotReady when the terminal's text says its payment application is not
// on its sale screen, otherwise None. Lower-cased without the Turkish rule,
// so "SATIŞ EKRANI" (dotted i once lower) does not match.
ErrorCode deviceStateCode(std::string_view message);

// True when the terminal refused a sale's first line because a payment had
// started on a receipt it still holds: a final "itemError" saying so, and no
// line or payment of the sale succeeded, so nothing of it took effect.
bool stillHeldByOldReceipt(const std::vector<wsResponse>& collected, const std::optional<wsResponse>& final);

}  // namespace dravon
