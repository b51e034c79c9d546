// The link's records against Go's own encoding/gob: samples encoded here
// decode in Go with every field equal, the peer's messages encoded in Go
// decode here, and the streams agree byte for byte.

#include "peer/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/go_peer.h"

namespace bf::peer {
namespace {

using bf::testing::runGoPeer;

// Splits a stream into its messages (without their lengths).
std::vector<std::string> messages(const std::string& s) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < s.size()) {
    const auto b = static_cast<unsigned char>(s[p++]);
    std::uint64_t n = b;
    // Gob writes a length below 0x80 as that one byte. A longer one starts with the negated count
    // of the big-endian bytes that follow, so FE 13 88 gives k = 2 and n = 0x1388 = 5000.
    if (b >= 0x80) {
      const int k = -static_cast<int>(static_cast<signed char>(b));
      n = 0;
      for (int i = 0; i < k; ++i) n = (n << 8) | static_cast<unsigned char>(s[p++]);
    }
    out.push_back(s.substr(p, n));
    p += n;
  }
  return out;
}

Result<std::vector<gob::Value>> decodeStream(const std::string& stream) {
  std::size_t pos = 0;
  gob::Decoder dec([&](char* buf, std::size_t n) -> Result<std::size_t> {
    // k falls to 0 once the stream is used up, and that zero-byte read is what lets Next() report
    // the end. pos is captured by reference, so each read goes on where the last one stopped.
    const std::size_t k = std::min(n, stream.size() - pos);
    std::memcpy(buf, stream.data() + pos, k);
    pos += k;
    return k;
  });
  std::vector<gob::Value> out;
  for (;;) {
    auto v = dec.Next();
    // The end is tested before the error, so a normal end returns the values collected so far,
    // while a decoding error drops them and returns the error alone.
    if (v.isEof()) return out;
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
}

api::QuerySample fullSample() {
  api::QuerySample s;
  // The top bit is set, so the value would not survive a trip through a signed 64-bit integer.
  s.Query = 0xFEDCBA9876543210ull;
  s.Db = "db";
  s.User = "u";
  s.Origin = "127.0.0.1";
  s.ApplicationName = "psql";
  s.Host = 7;
  s.Ts = 1700000000;
  s.Latency = 1.5;
  s.Text = "SELECT 1";
  s.Truncated = true;
  s.SampleError = "e";
  s.SampleWarnings = 2;
  s.FailedRules = {{"r1", "m"}, {"r2", ""}};
  // A negative code covers gob's signed form, which moves the sign to the lowest bit: -3 is sent
  // as (2 << 1) | 1 = 5.
  s.ExplainErr = api::ExplainError{-3, "c", "m"};
  s.ConnectionId = "42";
  // One entry keeps the bytes repeatable, because Go walks a map in no fixed order and
  // StreamMatchesGoByteForByte compares this sample with Go's output. A change to any value here
  // must be matched by the Go peer's encode-sample.
  s.Internal = {{"k", "v"}};
  s.TextEmptyReason = "t";
  return s;
}

// The JSON Go writes for a []byte: Base64, or null when nil.
nlohmann::json goBytes(const std::string& b) { return b.empty() ? nlohmann::json() : nlohmann::json(api::Base64(b)); }

void expectSameAsGo(const api::QuerySample& s, const nlohmann::json& j) {
  // The keys are Go's names, so Db is found under "Database" and ExplainErr under "ExplainError".
  // j is const, and nlohmann's const operator[] needs the key to exist, so Go's line must carry
  // null fields too.
  EXPECT_EQ(j["Query"].get<std::uint64_t>(), s.Query);
  EXPECT_EQ(j["Database"], s.Db);
  EXPECT_EQ(j["User"], s.User);
  EXPECT_EQ(j["Origin"], s.Origin);
  EXPECT_EQ(j["ApplicationName"], s.ApplicationName);
  EXPECT_EQ(j["Host"].get<std::uint64_t>(), s.Host);
  EXPECT_EQ(j["Ts"].get<std::uint32_t>(), s.Ts);
  EXPECT_EQ(j["Latency"].get<double>(), s.Latency);
  EXPECT_EQ(j["Text"], goBytes(s.Text));
  EXPECT_EQ(j["Truncated"], s.Truncated);
  EXPECT_EQ(j["SampleError"], s.SampleError);
  EXPECT_EQ(j["SampleWarnings"].get<std::uint32_t>(), s.SampleWarnings);
  EXPECT_TRUE(j["Plan"].is_null());
  // Gob does not send an empty slice or map, so Go keeps its nil one and writes null rather than
  // [] or {}.
  if (s.FailedRules.empty()) {
    EXPECT_TRUE(j["FailedRules"].is_null());
  } else {
    ASSERT_EQ(j["FailedRules"].size(), s.FailedRules.size());
    for (std::size_t i = 0; i < s.FailedRules.size(); ++i) {
      EXPECT_EQ(j["FailedRules"][i]["Id"], s.FailedRules[i].Id);
      EXPECT_EQ(j["FailedRules"][i]["Message"], s.FailedRules[i].Message);
    }
  }
  if (!s.ExplainErr) {
    EXPECT_TRUE(j["ExplainError"].is_null());
  } else {
    EXPECT_EQ(j["ExplainError"]["Code"].get<int>(), s.ExplainErr->Code);
    EXPECT_EQ(j["ExplainError"]["CodeStr"], s.ExplainErr->CodeStr);
    EXPECT_EQ(j["ExplainError"]["Message"], s.ExplainErr->Message);
  }
  EXPECT_EQ(j["ConnectionId"], s.ConnectionId);
  if (s.Internal.empty()) {
    EXPECT_TRUE(j["Internal"].is_null());
  } else {
    ASSERT_EQ(j["Internal"].size(), s.Internal.size());
    for (const auto& [k, v] : s.Internal) EXPECT_EQ(j["Internal"][k], goBytes(v)) << k;
  }
  EXPECT_EQ(j["TextEmptyReason"], s.TextEmptyReason);
}

TEST(PeerRecords, SamplesDecodeInGoWithEveryFieldEqual) {
  struct Case {
    const char* name;
    api::QuerySample s;
  };
  std::vector<Case> cases;
  cases.push_back({"all zero", api::QuerySample{}});
  cases.push_back({"every field", fullSample()});
  {
    api::QuerySample s;
    // The doubled backslash puts the four characters \x00 into the SQL text, not a zero byte.
    s.Text = "SELECT 'ünïcødé ✓ 日本語', E'\\x00'";
    s.User = "Jürgen";
    s.Db = "データ";
    s.Latency = 0.000123;
    cases.push_back({"non-ASCII text", s});
  }
  {
    api::QuerySample s;
    // 61440 bytes are 0xF000, so the string length and the message length both need the multi-byte
    // form.
    s.Text = std::string(60 * 1024, 'x');
    s.Query = 1;
    cases.push_back({"60 KB text", s});
  }
  {
    api::QuerySample s = fullSample();
    s.FailedRules.clear();
    s.ExplainErr.reset();
    // The explicit length 2 keeps the leading zero byte, which would otherwise end the string at
    // once. The empty value has to come out of Go as null, as goBytes expects.
    s.Internal = {{"bin", std::string("\0\xff", 2)}, {"empty", ""}};
    cases.push_back({"no rules, no explain error, binary internal", s});
  }
  {
    api::QuerySample s;
    // An error that is present but all zero must stay distinct from no error: Go has to show an
    // object with Code 0, not null.
    s.ExplainErr = api::ExplainError{};
    s.FailedRules = {{"", ""}};
    cases.push_back({"zero explain error and zero rule", s});
  }
  {
    api::QuerySample s;
    s.Query = UINT64_MAX;
    s.Host = UINT64_MAX;
    s.Ts = UINT32_MAX;
    s.SampleWarnings = UINT32_MAX;
    s.Latency = -1e300;
    s.ExplainErr = api::ExplainError{INT32_MIN, "", ""};
    cases.push_back({"extremes", s});
  }

  // One stream, as the link writes it: descriptions only before the first.
  gob::Encoder enc;
  std::string stream;
  for (const auto& c : cases) EncodeQuerySample(enc, c.s, stream);
  auto r = runGoPeer("decode", stream);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Go peer prints one JSON line per sample in stream order, so line and case advance
    // together. The read after the loop proves that no extra sample was decoded.
    ASSERT_TRUE(std::getline(lines, line));
    expectSameAsGo(c.s, nlohmann::json::parse(line));
  }
  EXPECT_FALSE(std::getline(lines, line));

  // And the decoder here reads its own stream back.
  auto values = decodeStream(stream);
  ASSERT_TRUE(values.ok()) << values.error().text();
  ASSERT_EQ(values->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto back = QuerySampleFromValue((*values)[i]);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // The samples are compared through their JSON form. Internal gets a check of its own, so that
    // its match does not depend on what to_json writes.
    api::Json a, b;
    to_json(a, cases[i].s);
    to_json(b, *back);
    EXPECT_EQ(a, b);
    EXPECT_EQ(back->Internal, cases[i].s.Internal);
  }
}

TEST(PeerRecords, StreamMatchesGoByteForByte) {
  auto r = runGoPeer("encode-sample", "");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  gob::Encoder enc;
  std::string ours;
  EncodeQuerySample(enc, fullSample(), ours);
  // The second copy shows that the type descriptions are not repeated: if either side sent them
  // again, the message counts would differ.
  EncodeQuerySample(enc, fullSample(), ours);
  const auto goMsgs = messages(r.out);
  const auto ourMsgs = messages(ours);
  ASSERT_EQ(goMsgs.size(), ourMsgs.size());
  for (std::size_t i = 0; i < goMsgs.size(); ++i) {
    // The slice and map descriptions carry Go's own spelling of their names
    // ("[]main.RuleResult"); names of those types are not matched.
    if (goMsgs[i].find("[]main.") != std::string::npos || goMsgs[i].find("map[") != std::string::npos) continue;
    EXPECT_EQ(goMsgs[i], ourMsgs[i]) << "message " << i;
  }
}

TEST(PeerRecords, PeerMessagesFromGoDecode) {
  auto r = runGoPeer("encode-vars", "");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto values = decodeStream(r.out);
  ASSERT_TRUE(values.ok()) << values.error().text();
  // The order must follow the peer's encode-vars output. Type 0 and the empty strings are not sent
  // by gob and have to come back as zero values, and 255 is the largest Type accepted, as 256
  // fails in the next test.
  const std::vector<tcp::MetricAgentData> want = {
      {1, "log_min_duration_statement", "5"},
      {0, "dropped", "x"},
      {2, "server_version", "16.4 (Debian 16.4-1)"},
      {1, "application_name", ""},
      {255, "", "ünïcødé ✓"},
      {1, "long", std::string(5000, 'v')},
  };
  ASSERT_EQ(values->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto d = MetricAgentDataFromValue((*values)[i]);
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->Type, want[i].Type) << i;
    EXPECT_EQ(d->Name, want[i].Name) << i;
    EXPECT_EQ(d->Value, want[i].Value) << i;
  }
}

TEST(PeerRecords, PeerMessageOfWrongShapeIsAnError) {
  struct Case {
    const char* name;
    gob::Type type;
    std::function<void(gob::StructWriter&)> fill;
    const char* error;
  };
  const Case cases[] = {
      {"type out of range", gob::Type{gob::Kind::Struct, "MetricAgentData", {{"Type", gob::UintType()}}},
       [](gob::StructWriter& w) { w.Uint(0, 256); }, "gob: value for \"Type\" out of range"},
      {"type as a string", gob::Type{gob::Kind::Struct, "MetricAgentData", {{"Type", gob::StringType()}}},
       [](gob::StructWriter& w) { w.String(0, "1"); }, "gob: field Type: string sent for uint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gob::Encoder enc;
    std::string s;
    enc.Encode(c.type, c.fill, s);
    // A gob stream describes its own types, so these messages decode without error. The mismatch
    // shows up in MetricAgentDataFromValue, which knows the fields it wants.
    auto values = decodeStream(s);
    ASSERT_TRUE(values.ok());
    auto d = MetricAgentDataFromValue(values->at(0));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), c.error);
  }
}

}  // namespace
}  // namespace bf::peer
