// The paired-device store on real store files.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

// Connection and CertID stay empty, so this record encodes with six members. The line breaks in
// RootCAPEM make the encoder escape and the decoder restore them.
PairedDevice device(std::string serial, std::string url = "wss://10.0.0.5:4443/ws") {
  PairedDevice d;
  d.SerialNumber = std::move(serial);
  d.PairingID = "pair-1";
  d.ReconnectURL = std::move(url);
  d.RootCAPEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  d.DeviceName = "orbek-proxy";
  d.PairedAt = "2026-12-15T02:49:14+03:00";
  return d;
}

// The raw records of the "devices" bucket, straight from the file.
std::map<std::string, std::string> rawDevices(Store& s) {
  std::map<std::string, std::string> out;
  EXPECT_TRUE(s.engine()->view([&](kv::Tx& tx) -> kv::Status {
    auto b = tx.bucket("devices");
    if (!b) return std::unexpected(b.error());
    auto c = (*b)->cursor();
    // An empty entry marks the end of the bucket. Keys and values are copied into the map while
    // the transaction is open, so the result can be used after it ends.
    for (auto e = c.first(); e && *e; e = c.next()) out.emplace((*e)->key, (*e)->value);
    return {};
  }));
  return out;
}

// Goes past the encoder and the store's own checks, to plant values that SaveDevice would not
// write. The bucket must already exist, as its lookup is dereferenced unchecked; NewStore makes
// it.
void putRaw(Store& s, const std::string& key, const std::string& value) {
  ASSERT_TRUE(s.engine()->update([&](kv::Tx& tx) -> kv::Status { return (*tx.bucket("devices"))->put(key, value); }));
}

TEST(PairedDeviceCodec, EncodesSixMembersAlwaysAndTwoWhenSet) {
  PairedDevice d = device("K26<&>01");
  EXPECT_EQ(encodePairedDevice(d),
            "{\"serial_number\":\"K26\\u003c\\u0026\\u003e01\",\"pairing_id\":\"pair-1\","
            "\"reconnect_url\":\"wss://10.0.0.5:4443/ws\",\"root_ca_pem\":\"-----BEGIN CERTIFICATE-----\\nMIIB\\n"
            "-----END CERTIFICATE-----\\n\",\"device_name\":\"orbek-proxy\",\"paired_at\":\"2026-12-15T02:49:14+03:00\"}");
  // The opposite case to `d`: six empty members are still written as empty strings, while
  // connection and cert_id appear because they are set.
  PairedDevice e;
  e.Connection = "usb";
  e.CertID = "spki:0123456789abcdef";
  EXPECT_EQ(encodePairedDevice(e),
            "{\"serial_number\":\"\",\"pairing_id\":\"\",\"reconnect_url\":\"\",\"root_ca_pem\":\"\",\"device_name\":\"\","
            "\"paired_at\":\"\",\"connection\":\"usb\",\"cert_id\":\"spki:0123456789abcdef\"}");
  auto back = decodePairedDevice(encodePairedDevice(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RootCAPEM, d.RootCAPEM);
  EXPECT_EQ(back->SerialNumber, d.SerialNumber);
}

TEST(PairedDeviceCodec, DecodesLikeTheClassicDecoder) {
  struct Case {
    const char* json;
    bool ok;
    const char* serial;
    const char* connection;
  };
  // The rules these rows pin: member names match in any letter case, unknown members are ignored,
  // and a later duplicate wins, so s7 then s8 gives s8. A null leaves the field as it was, so s5
  // stays s5. A value of the wrong type fails the whole record even when a good duplicate follows.
  // The top level must be an object, with nothing but whitespace after it.
  const Case cases[] = {
      {R"({"SERIAL_NUMBER":"s1","Connection":"usb","extra":[1,{"a":2}]})", true, "s1", "usb"},
      {R"({"serial_number":"s2","cert_id":null})", true, "s2", ""},
      {R"({"serial_number":"s3"} trailing text)", false, "", ""},
      {"{\"serial_number\":\"s3\"} \r\n", true, "s3", ""},
      {R"({"serial_number":"s5","Serial_Number":null})", true, "s5", ""},
      {R"({"serial_number":5,"serial_number":"s6"})", false, "", ""},
      {R"({"serial_number":"s7","SERIAL_NUMBER":"s8"})", true, "s8", ""},
      {R"({})", true, "", ""},
      {R"({"serial_number":5})", false, "", ""},
      {R"({"connection":true})", false, "", ""},
      {R"([1,2])", false, "", ""},
      {R"("text")", false, "", ""},
      {R"(null)", false, "", ""},
      {R"(not json)", false, "", ""},
      {R"({"serial_number":"s4")", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto d = decodePairedDevice(c.json);
    ASSERT_EQ(d.has_value(), c.ok) << (d ? "" : d.error().text());
    if (d) {
      EXPECT_EQ(d->SerialNumber, c.serial);
      EXPECT_EQ(d->Connection, c.connection);
    }
  }
}

TEST(Store, NewStoreMakesFolderFileAndEmptyBucket) {
  testing::TempDir dir;
  std::string path = dir.file("data/sub/dravon-sidecar.db");
#ifdef _WIN32
  // No permission bits here: access follows the folder's rights.
  Store s = NewStore(path);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("data/sub")));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
#else
  // Fixes the mask so that the expected modes do not depend on who runs the test: 022 clears only
  // the write bits of group and others, which leaves 0600 whole and turns 0777 into 0755. The old
  // mask is put back before any check can end the test.
  mode_t old = ::umask(022);
  Store s = NewStore(path);
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("data/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
  // Also proves that the bucket exists, since rawDevices reports a failure when it cannot find it.
  EXPECT_TRUE(rawDevices(s).empty());
  auto p = s.GetPrimary();
  ASSERT_TRUE(p);
  // Not being paired is a successful result holding no device, distinct from an error.
  EXPECT_FALSE(p->has_value());
  s.Close();
}

TEST(Store, ReplaceLeavesOnlyTheNewRecordAndSaveAddsBeside) {
  testing::TempDir dir;
  Store s = NewStore(dir.file("s.db"));
  // Saved in reverse order, so that A1 coming out as primary shows sorting by serial number and
  // not by time of saving.
  ASSERT_TRUE(s.SaveDevice(device("B2")));
  ASSERT_TRUE(s.SaveDevice(device("A1")));
  EXPECT_EQ(rawDevices(s).size(), 2u);
  auto p = s.GetPrimary();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->SerialNumber, "A1") << "the serial number sorting first wins";

  PairedDevice z = device("Z9", "wss://192.168.1.20:4443/ws");
  z.Connection = "wifi";
  ASSERT_TRUE(s.ReplaceDevice(z));
  auto raw = rawDevices(s);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw.begin()->first, "Z9");
  // Compares the stored bytes with the encoder's output, so the record's format on file is checked
  // apart from the decoder.
  EXPECT_EQ(raw.begin()->second, encodePairedDevice(z));

  // Save over the same serial replaces; the record survives a reopen.
  z.CertID = "term-cn";
  // The key is still Z9, so this overwrites the record; the count after reopening stays 1.
  ASSERT_TRUE(s.SaveDevice(z));
  s.Close();
  Store again = NewStore(dir.file("s.db"));
  p = again.GetPrimary();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->CertID, "term-cn");
  EXPECT_EQ(rawDevices(again).size(), 1u);
  again.Close();
}

TEST(Store, UndecodableRecordsAreSkippedSilently) {
  const char* bad[] = {"not json", "[1,2]", "null", R"({"serial_number":42})", ""};
  for (const char* v : bad) {
    SCOPED_TRACE(v);
    testing::TempDir dir;
    Store s = NewStore(dir.file("s.db"));
    // A-bad sorts before the Z-good record added below, so GetPrimary meets the bad value first
    // and has to go on past it.
    putRaw(s, "A-bad", v);
    auto none = s.GetPrimary();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << "only an undecodable record: not paired";
    putRaw(s, "Z-good", R"({"Serial_Number":"Z-good","ROOT_CA_PEM":"pem","unknown":{"x":1}})");
    auto p = s.GetPrimary();
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->SerialNumber, "Z-good");
    EXPECT_EQ((*p)->RootCAPEM, "pem");
    s.Close();
  }
}

TEST(Store, FailedWritesAndAbsentDeletesChangeNothing) {
  testing::TempDir dir;
  Store s = NewStore(dir.file("s.db"));
  ASSERT_TRUE(s.ReplaceDevice(device("K1")));
  auto before = rawDevices(s);
  // An empty serial number cannot serve as a key, so the write fails. For ReplaceDevice that
  // happens after the old records were dropped inside the transaction, and K1 survives only
  // because the whole transaction is undone.
  EXPECT_FALSE(s.ReplaceDevice(device("")));
  EXPECT_FALSE(s.SaveDevice(device("")));
  EXPECT_EQ(rawDevices(s), before) << "the failed replace rolled back its bucket delete";
  // Deleting a serial number that is not stored counts as success, so callers need not look it up
  // first.
  EXPECT_TRUE(s.DeleteDevice("not-there"));
  EXPECT_EQ(rawDevices(s), before);
  EXPECT_TRUE(s.DeleteDevice("K1"));
  // The bucket itself must outlast its last record, because rawDevices fails the test without it.
  EXPECT_TRUE(rawDevices(s).empty());
  auto p = s.GetPrimary();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_value());
  s.Close();
}

TEST(Store, ClosedStoreAnswersWithErrors) {
  testing::TempDir dir;
  Store s = NewStore(dir.file("s.db"));
  s.Close();
  // Closing twice is allowed. After that both reads and writes return an error, which a caller can
  // tell from the successful but empty answer of an unpaired store.
  s.Close();
  EXPECT_FALSE(s.GetPrimary());
  EXPECT_FALSE(s.SaveDevice(device("K")));
}

}  // namespace
}  // namespace dravon::storetest
