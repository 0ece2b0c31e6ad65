// The example scenarios shipped in sim/scenarios/, each read from its file
// into the real simulator and played against the bridge's HTTP chain: what
// each file says the bridge answers is what it answers.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "link/sale_fixture.hpp"
#include "sim/scenario.hpp"

using namespace dravon;
using namespace dravon::testing;

namespace {

const std::string kScenarios = DRAVON_SIM_SCENARIOS;

sim::Scenario scenarioFile(const std::string& name) {
  std::ifstream in(kScenarios + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + kScenarios + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto s = sim::parseScenario(text.str());
  if (!s) throw std::runtime_error(name + ": " + s.error().text());
  return *s;
}

class ScenarioFiles : public SaleFixture {
 protected:
  void play(const std::string& name) {
    pair();
    auto st = sim->apply(scenarioFile(name));
    ASSERT_TRUE(st) << st.error().text();
  }
};

}  // namespace

TEST_F(ScenarioFiles, DeclinedCard) {
  play("declined-card.json");
  auto r = post("/api/sale", sale("SC-DECLINED"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(member(r, "code"), "DRAVON_PAYMENT_FAILED") << r.body;
}

TEST_F(ScenarioFiles, LostAnswerDeliveredLate) {
  play("late-answer.json");
  EXPECT_EQ(member(post("/api/sale", sale("SC-LATE")), "code"), "DRAVON_TIMEOUT");
  auto outcome = get("/api/sale-outcome?orderNo=SC-LATE&wait=10");
  EXPECT_EQ(member(outcome, "outcome"), "paid") << outcome.body;
}

TEST_F(ScenarioFiles, SilentTerminalLeavesTheSalePending) {
  play("silent-terminal.json");
  EXPECT_EQ(member(post("/api/sale", sale("SC-SILENT")), "code"), "DRAVON_TIMEOUT");
  auto outcome = get("/api/sale-outcome?orderNo=SC-SILENT");
  EXPECT_EQ(member(outcome, "outcome"), "pending") << outcome.body;
}

TEST_F(ScenarioFiles, MergeIntoACancelledReceiptIsNeverChargedAgain) {
  play("merge.json");
  ASSERT_EQ(sell("SC-FIRST").status, 200);  // the guard cancels the receipt left open
  auto r = post("/api/sale", sale("SC-MERGED", 2));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(member(r, "code"), "DRAVON_RECEIPT_MERGED_PAID") << r.body;
  EXPECT_EQ(received("batch_sale"), 2) << "the merged sale is never sent again";
}

// Every file of the folder is one of the cases above, and each parses.
TEST(ScenarioFolder, HoldsExactlyTheFilesTheTestsPlay) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kScenarios))
    if (e.path().extension() == ".json") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) EXPECT_NO_THROW(scenarioFile(n)) << n;
  EXPECT_EQ(names, (std::vector<std::string>{"declined-card.json", "late-answer.json", "merge.json",
                                             "silent-terminal.json"}));
}
