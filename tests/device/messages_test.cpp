#include <gtest/gtest.h>

#include "device/messages.hpp"

using namespace dravon;

TEST(Messages, RequestEncoding) {
  EXPECT_EQ(encodeRequest("get_vats"), "{\"type\":\"get_vats\"}\n");
  EXPECT_EQ(encodeRequest("batch_sale", R"({ "orderNo" : "A<1>" })"),
            "{\"data\":{\"orderNo\":\"A\\u003c1\\u003e\"},\"type\":\"batch_sale\"}\n");
  pairRequest p;
  p.Data = {"orbek-proxy", "02:AB:CD:EF:01:23"};
  EXPECT_EQ(encodePairRequest(p),
            "{\"type\":\"pair\",\"data\":{\"deviceName\":\"orbek-proxy\",\"macAddress\":\"02:AB:CD:EF:01:23\"}}\n");
}

TEST(Messages, DecodeKeepsRawDataAndMatchesKeysWithoutCase) {
  auto m = decodeWsResponse(R"({"Type":"get_vats","STATUS":"success","message":null,"data":[ {"rate":1.50} ],"x":1})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Type, "get_vats");
  EXPECT_EQ(m->Status, "success");
  EXPECT_EQ(m->Message, "");
  EXPECT_EQ(m->Data, R"([ {"rate":1.50} ])");
  auto noData = decodeWsResponse(R"({"type":"x","status":"success"} {"second":1})");
  ASSERT_TRUE(noData);
  EXPECT_EQ(noData->Data, "");
  auto nullData = decodeWsResponse(R"({"status":"success","data":null})");
  EXPECT_EQ(nullData->Data, "null");
}

TEST(Messages, RepeatedMembersApplyInInputOrder) {
  struct Case {
    const char* json;
    bool ok;
    const char* type;
    const char* status;
    const char* data;
  } cases[] = {
      // A later occurrence replaces an earlier one, whatever its letter case.
      {R"({"type":"a","Type":"b"})", true, "b", "", ""},
      {R"({"STATUS":"error","status":"success"})", true, "", "success", ""},
      // A null leaves the field as the earlier occurrence set it.
      {R"({"type":"a","TYPE":null})", true, "a", "", ""},
      {R"({"status":"success","Status":null,"type":null})", true, "", "success", ""},
      // A wrong-typed occurrence fails the message wherever it stands.
      {R"({"status":5,"STATUS":"success"})", false, "", "", ""},
      {R"({"status":"success","STATUS":5})", false, "", "", ""},
      {R"({"message":"x","Message":["y"]})", false, "", "", ""},
      // A raw member keeps the text of its last occurrence, null included.
      {R"({"data":{"a":1},"DATA":null})", true, "", "", "null"},
      {R"({"Data":null,"data":[1]})", true, "", "", "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = decodeWsResponse(c.json);
    ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().text());
    if (!m) continue;
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->Status, c.status);
    EXPECT_EQ(m->Data, c.data);
  }

  struct PairCase {
    const char* json;
    bool ok;
    bool success;
    const char* url;
  } pairs[] = {
      {R"({"success":true,"SUCCESS":null})", true, true, ""},
      {R"({"success":true,"Success":false})", true, false, ""},
      {R"({"success":"yes","success":true})", false, false, ""},
      {R"({"reconnectUrl":"wss://a:1/x","RECONNECTURL":null})", true, false, "wss://a:1/x"},
      {R"({"reconnectUrl":"wss://a:1/x","reconnecturl":"wss://b:2/y"})", true, false, "wss://b:2/y"},
      {R"({"reconnectUrl":"wss://a:1/x","reconnectURL":3})", false, false, ""},
  };
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.json);
    auto d = decodePairResponseData(c.json);
    ASSERT_EQ(d.has_value(), c.ok) << (d ? "" : d.error().text());
    if (!d) continue;
    EXPECT_EQ(d->Success, c.success);
    EXPECT_EQ(d->ReconnectURL, c.url);
  }
}

TEST(Messages, UndecodableMessages) {
  for (std::string bad : {R"({"type":"x","status":5})", R"({"message":{"a":1}})", R"({"type":true})", "[1,2]",
                          "\"text\"", "42", "null", "{broken", ""}) {
    EXPECT_FALSE(decodeWsResponse(bad)) << bad;
  }
}

TEST(Messages, ReportFormLeavesOutEmptyMessageAndData) {
  EXPECT_EQ(json::encode(wsMessageDTO({"batch_sale", "itemSuccess", "", ""})),
            R"({"type":"batch_sale","status":"itemSuccess"})");
  EXPECT_EQ(json::encode(wsMessageDTO({"", "success", "Tamam <ok>", R"({"receiptId" : "R1"})"})),
            R"({"type":"","status":"success","message":"Tamam \u003cok\u003e","data":{"receiptId":"R1"}})");
  EXPECT_EQ(json::encode(wsMessageDTOs({})), "[]");
}

TEST(Messages, PairAnswerData) {
  auto d = decodePairResponseData(
      R"({"SUCCESS":true,"pairingId":"p1","rootCAPEM":"-----BEGIN","reconnectUrl":"wss://10.0.0.2:3000/x","deviceSerial":"K26"})");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Success);
  EXPECT_EQ(d->ReconnectURL, "wss://10.0.0.2:3000/x");
  EXPECT_EQ(d->DeviceSerial, "K26");
  auto partial = decodePairResponseData(R"({"success":true})");
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->ReconnectURL.empty());
  EXPECT_FALSE(decodePairResponseData(R"({"success":"yes"})"));
}

TEST(Messages, OperationMembership) {
  EXPECT_TRUE(belongsToOperation({"", "paymentSuccess", "", ""}, "batch_sale"));
  EXPECT_TRUE(belongsToOperation({"batch_sale", "paymentSuccess", "", ""}, "batch_sale"));
  EXPECT_FALSE(belongsToOperation({"payment", "paymentSuccess", "", ""}, "batch_sale"));
  EXPECT_FALSE(belongsToOperation({"Batch_Sale", "success", "", ""}, "batch_sale"));
}

TEST(Messages, FinalSuccessRule) {
  struct Case {
    std::string data;
    bool final;
  } cases[] = {{"", true},        {"true", true},   {"{\"x\":1}", true}, {"\"ok\"", true}, {"0", true},
               {"[]", true},      {"false", false}, {"null", false},    {" false ", false}};
  for (auto& c : cases) EXPECT_EQ(isFinalSuccess({"t", "success", "", c.data}), c.final) << c.data;
  EXPECT_FALSE(isFinalSuccess({"t", "paymentSuccess", "", ""}));
}

TEST(Messages, FinalMessageRuleCountsPayments) {
  finalMessageRule two(2);
  EXPECT_FALSE(two.apply({"batch_sale", "itemSuccess", "", ""}));
  EXPECT_FALSE(two.apply({"batch_sale", "paymentSuccess", "p1", R"({"n":1})"}));
  EXPECT_FALSE(two.apply({"batch_sale", "success", "", "false"}));
  auto answer = two.apply({"batch_sale", "paymentSuccess", "p2", R"({"n":2})"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, "success");
  EXPECT_EQ(answer->Type, "batch_sale");
  EXPECT_EQ(answer->Message, "p2");
  EXPECT_EQ(answer->Data, R"({"n":2})");

  finalMessageRule none(0);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(none.apply({"x", "paymentSuccess", "", ""}));
  EXPECT_EQ(none.paymentsTaken(), 5);

  for (auto st : {"error", "itemError", "jsonError", "paymentError", "receiptError", "subTotalError"}) {
    finalMessageRule r(3);
    auto a = r.apply({"batch_sale", st, "boom", ""});
    ASSERT_TRUE(a) << st;
    EXPECT_EQ(a->Status, st);
  }
  finalMessageRule r(0);
  EXPECT_FALSE(r.apply({"x", "somethingElse", "", ""}));
}
