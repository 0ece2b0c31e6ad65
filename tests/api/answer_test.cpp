// A buffered answer's header as the connection writes it into its own buffer
// must be byte for byte what Beast's serializer writes for the same response:
// clients (and the tests that read raw bytes) cannot tell the two apart.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "api/http_answer.hpp"

namespace dravon::http {
namespace {
namespace bhttp = boost::beast::http;

struct Case {
  int status;
  unsigned version;
  bool keepAlive;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

std::string byBeast(const Case& c, const bhttp::fields& f) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(c.status), c.version};
  for (const auto& field : f) res.insert(field.name_string(), field.value());
  res.body() = c.body;
  res.keep_alive(c.keepAlive);
  res.prepare_payload();
  std::ostringstream os;
  os << res;
  return os.str();
}

TEST(AnswerHead, IsWhatBeastWritesForEveryPlainAnswer) {
  const std::vector<Case> cases = {
      {200, 11, true, {{"Content-Type", "application/json"}}, "{\"protocol\":\"dravon-ws-v1\"}\n"},
      {200, 11, false, {{"Content-Type", "application/json"}}, "{}\n"},
      {401, 11, true, {{"Content-Type", "application/json"}}, "{\"success\":false}\n"},
      {404, 11, true, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      {200, 10, true, {{"Content-Type", "text/html"}}, "<p>x</p>"},
      {403, 10, false, {{"Content-Type", "text/plain"}}, "forbidden\n"},
      {200, 11, true, {}, ""},
      {502, 11, true, {{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}}, std::string(70000, 'x')},
      {599, 11, true, {{"x-lower-case-name", "kept as given"}}, "unknown status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " HTTP/" << c.version / 10 << "." << c.version % 10
                                      << (c.keepAlive ? " keep-alive" : " close"));
    bhttp::fields f;
    for (const auto& [name, value] : c.fields) f.insert(name, value);
    ASSERT_TRUE(answerHeadIsPlain(c.status, f));
    std::string ours = "left as it was|";
    appendAnswerHead(ours, c.status, c.version, f, c.body.size(), c.keepAlive);
    ours += c.body;
    EXPECT_EQ(ours, "left as it was|" + byBeast(c, f));
  }
}

TEST(AnswerHead, LeavesToBeastWhatItWouldWriteDifferently) {
  struct Row {
    int status;
    const char* name;  // a field the handler set, or nullptr
  };
  const Row rows[] = {{204, nullptr},          {304, nullptr},          {101, nullptr},
                      {200, "Connection"},     {200, "content-length"}, {200, "Transfer-Encoding"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.status << " " << (r.name ? r.name : "-"));
    bhttp::fields f;
    f.insert("Content-Type", "text/plain");
    if (r.name) f.insert(r.name, "x");
    EXPECT_FALSE(answerHeadIsPlain(r.status, f));
  }
}

}  // namespace
}  // namespace dravon::http
