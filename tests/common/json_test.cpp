#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

using namespace dravon;

TEST(JsonWrite, EscapesMarkupLineSeparatorsAndInvalidBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>x</b> & y", R"("\u003cb\u003ex\u003c/b\u003e \u0026 y")"},
      {"line\nbreak\ttab\r\"q\"\\", R"("line\nbreak\ttab\r\"q\"\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", R"("a\u2028b\u2029c")"},
      {"Ödeme işlemi başarılı ✓", "\"Ödeme işlemi başarılı ✓\""},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"\xC3", R"("\ufffd")"},  // truncated sequence
  };
  for (const auto& c : cases) {
    std::string out;
    json::appendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWrite, MapsSortByteOrderRecordsKeepOrderRawIsCompacted) {
  json::Value v = json::map({{"success", true},
                             {"b", json::record({{"z", 1}, {"a", 2}})},
                             {"Z", "upper sorts first"},
                             {"data", json::Raw{" { \"k\" : [1, 2 ,\"<x>\"] ,\"n\":1.50 } "}},
                             {"none", json::Raw{""}},
                             {"list", json::Array{}}});
  EXPECT_EQ(json::encode(v),
            R"({"Z":"upper sorts first","b":{"z":1,"a":2},"data":{"k":[1,2,"\u003cx\u003e"],"n":1.50},)"
            R"("list":[],"none":null,"success":true})");
}

// Maps of every size sort stably and keep the last of a repeated name, and
// encodeAppend writes after what the buffer holds.
TEST(JsonWrite, MapsKeepTheLastOfARepeatedNameAtEverySize) {
  for (int n : {0, 1, 2, 5, 31, 32, 33, 100}) {
    SCOPED_TRACE(n);
    json::Members m;
    std::map<std::string, int> want;
    for (int i = 0; i < n; ++i) {
      // Names repeat every 7 members, in descending order within a run.
      std::string name(1, 'k');
      name += std::to_string(6 - i % 7);
      m.emplace_back(name, i);
      want[name] = i;
    }
    std::string expected = "head:{";
    for (const auto& [name, value] : want) {
      if (expected.back() != '{') expected += ',';
      expected += '"';
      expected += name;
      expected += "\":";
      expected += std::to_string(value);
    }
    expected += '}';
    std::string out = "head:";
    json::encodeAppend(out, json::map(std::move(m)));
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonWrite, RawValuesKeepTheirTextExactly) {
  for (std::string raw : {"1.50", "1e2", "-0", "1E+02", "\"\\u00e9\"", "null", "[]", "{}", "true",
                          "12345678901234567890123"}) {
    json::Writer w;
    w.raw(raw);
    EXPECT_EQ(w.str(), raw);
  }
  json::Writer bad;
  bad.raw(std::string("{\"a\":\"\\u00e9\\/ caf") + "\xff" + "\"}");
  EXPECT_EQ(bad.str(), "{\"a\":\"\\u00e9\\/ caf\\ufffd\"}");  // only the invalid byte changes
  json::Writer w;
  w.beginArray().raw("{not json").raw("1 2").endArray();
  EXPECT_EQ(w.str(), "[null,null]");  // invalid raw never corrupts the output
}

TEST(JsonWrite, Floats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.5, "1.5"}, {100, "100"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789.25, "123456789.25"}};
  for (auto c : cases) {
    std::string out;
    json::appendDouble(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonRead, FirstValueOnlyAndRawFidelity) {
  auto d = json::parse(R"(  {"data": {"a" : 1.50, "b":1e2, "s":"\u00e9"} , "x":1} trailing {garbage "unclosed)");
  ASSERT_TRUE(d) << d.error().text();
  const json::Node* data = d->root().find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->raw, R"({"a" : 1.50, "b":1e2, "s":"\u00e9"})");
  EXPECT_EQ(d->rawRoot(), R"({"data": {"a" : 1.50, "b":1e2, "s":"\u00e9"} , "x":1})");

  auto two = json::parse("1 2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->rawRoot(), "1");
}

TEST(JsonRead, MemberNamesMatchWithoutCaseExactAndLaterWin) {
  auto d = json::parse(R"({"TYPE":"a","Status":"s","type":"exact","STATUS":"later"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->root().find("type")->str, "exact");
  EXPECT_EQ(d->root().find("status")->str, "later");
  EXPECT_EQ(d->root().find("message"), nullptr);
  auto e = json::parse(R"({"type":"exact","Type":"folded-later"})");
  EXPECT_EQ(e->root().find("type")->str, "folded-later");
}

TEST(JsonRead, FieldIndexPrefersTheExactNameThenTheFirstFolded) {
  const std::string_view fields[] = {"id", "ID", "status"};
  struct Case {
    const char* name;
    int want;
  } cases[] = {{"id", 0}, {"ID", 1}, {"Id", 0}, {"iD", 0}, {"STATUS", 2}, {"status", 2},
               {"statu", -1}, {"statuss", -1}, {"", -1}, {"stÃ¡tus", -1}};
  for (const auto& c : cases) EXPECT_EQ(json::fieldIndex(c.name, fields), c.want) << c.name;
}

TEST(JsonRead, RecordFieldsWalkMembersInInputOrder) {
  auto d = json::parse(R"({"B":"1","x":{"a":2},"a":"2","b":null,"A":"3","b":"4","c":true})");
  ASSERT_TRUE(d);
  const std::string_view fields[] = {"a", "b"};
  std::vector<std::pair<size_t, std::string>> seen;
  auto st = json::forEachField(d->root(), fields, [&](size_t i, const json::Node& v) -> Status {
    seen.emplace_back(i, std::string(v.raw));
    return {};
  });
  ASSERT_TRUE(st);
  using Seen = std::vector<std::pair<size_t, std::string>>;
  EXPECT_EQ(seen, (Seen{{1, R"("1")"}, {0, R"("2")"}, {1, "null"}, {0, R"("3")"}, {1, R"("4")"}}));

  // The first error ends the walk and is returned as it is.
  size_t calls = 0;
  bool flag = false;
  auto stopped = json::forEachField(d->root(), fields, [&](size_t i, const json::Node& v) -> Status {
    ++calls;
    return json::readBool(&v, fields[i], flag);
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(stopped.error().text(), "json: cannot unmarshal string into field b of type bool");

  // takeString moves the text out; a null or another type behaves as in readString.
  auto m = json::parse(R"(["moved", null, 7])");
  ASSERT_TRUE(m);
  json::Node root = m->root();
  std::string out = "kept";
  EXPECT_TRUE(json::takeString(root.items[1], "f", out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(json::takeString(root.items[0], "f", out));
  EXPECT_EQ(out, "moved");
  EXPECT_FALSE(json::takeString(root.items[2], "f", out));
  EXPECT_EQ(out, "moved");
}

TEST(JsonRead, NullLeavesFieldsAloneWrongTypesFail) {
  auto d = json::parse(R"({"s":null,"n":5,"b":true,"str":"x"})");
  ASSERT_TRUE(d);
  std::string s = "kept";
  EXPECT_TRUE(json::readString(d->root().find("s"), "s", s));
  EXPECT_EQ(s, "kept");
  EXPECT_TRUE(json::readString(d->root().find("missing"), "missing", s));
  EXPECT_EQ(s, "kept");
  EXPECT_FALSE(json::readString(d->root().find("n"), "n", s));
  EXPECT_FALSE(json::readString(d->root().find("b"), "b", s));
  bool b = false;
  EXPECT_TRUE(json::readBool(d->root().find("b"), "b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(json::readBool(d->root().find("str"), "str", b));
  int64_t i = 0;
  EXPECT_TRUE(json::readInt(d->root().find("n"), "n", i));
  EXPECT_EQ(i, 5);
  std::string raw;
  json::readRaw(d->root().find("s"), raw);
  EXPECT_EQ(raw, "null");  // a raw member keeps even a null
}

TEST(JsonRead, MalformedInputsFail) {
  for (std::string bad : {"", "   ", "{", "{\"a\":}", "[1,]", "{\"a\" 1}", "tru", "1.", "-", "\"unterminated",
                          "\"ctl\x01\"", "{\"a\":1,}", "'single'", "\"bad \\x escape\""}) {
    EXPECT_FALSE(json::parse(bad)) << bad;
  }
}

TEST(JsonRead, StringsDecodeEscapesSurrogatesAndInvalidBytes) {
  auto d = json::parse(R"(["\u00e7\ud83d\ude00\n", "\ud800x", "caf)" "\xff" R"("])");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->root().items[0].str, "ç\xF0\x9F\x98\x80\n");
  EXPECT_EQ(d->root().items[1].str, "\xEF\xBF\xBDx");
  EXPECT_EQ(d->root().items[2].str, "caf\xEF\xBF\xBD");
}

TEST(JsonRead, DeepNestingIsAnErrorNotACrash) {
  std::string deep(200000, '[');
  EXPECT_FALSE(json::parse(deep));
}

// A tree node costs about a hundred bytes whatever its text: the number of
// values one parse reads is bounded, so an 8 MiB body of tiny values cannot
// cost hundreds of MiB.
TEST(JsonRead, TheNumberOfValuesIsBounded) {
  auto repeated = [](std::string_view open, std::string_view item, size_t n, std::string_view close) {
    std::string s(open);
    for (size_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += item;
    }
    return s + std::string(close);
  };
  const size_t max = json::kMaxValues;
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  } rows[] = {
      {"an array with the root at the bound", repeated("[", "0", max - 1, "]"), true},
      {"one element more", repeated("[", "0", max, "]"), false},
      {"an object's members at the bound", repeated("{", "\"a\":0", max - 1, "}"), true},
      {"one member more", repeated("{", "\"a\":0", max, "}"), false},
      {"empty objects count as values", repeated("[", "{}", max, "]"), false},
      {"nested values count too", repeated("[", "[0,0,0]", max / 4 + 1, "]"), false},
      {"8 MiB of zeros", repeated("[", "0", 4u << 20, "]"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = json::parseView(row.text);
    EXPECT_EQ(d.has_value(), row.ok);
    if (d) {
      EXPECT_EQ(d->raw.size(), row.text.size());
    } else {
      EXPECT_EQ(d.error().text(), "too many JSON values (more than 100000)");
    }
  }
}

// Numbers too small for a double read as zero, as the smallest double itself
// is taken; only numbers too large for one are refused.
TEST(JsonRead, NumbersBelowTheSmallestDoubleAreZero) {
  struct Row {
    const char* text;
    bool ok;
    double want;
    bool negative;
  } rows[] = {
      {"1e-400", true, 0.0, false},
      {"-1e-400", true, 0.0, true},
      {"2e-324", true, 0.0, false},
      {"0.000001e-320", true, 0.0, false},
      {"1e-99999999999999999999999", true, 0.0, false},
      {"5e-324", true, 5e-324, false},
      {"123456e-310", true, 123456e-310, false},
      {"1.5", true, 1.5, false},
      {"1e400", false, 0, false},
      {"-1e400", false, 0, false},
      {"100000e304", false, 0, false},
      {"1e99999999999999999999999", false, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto n = json::parseView(row.text);
    ASSERT_TRUE(n);
    double v = 42;
    Status st = json::readDouble(&*n, "quantity", v);
    ASSERT_EQ(st.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(st.error().text(), std::string("json: cannot unmarshal number ") + row.text +
                                       " into field quantity of type float64");
      EXPECT_EQ(v, 42);
      continue;
    }
    EXPECT_EQ(v, row.want);
    EXPECT_EQ(std::signbit(v), row.negative);
  }
}
