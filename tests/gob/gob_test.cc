// The gob primitives byte for byte, the encoder's descriptions, and the
// decoder against broken and hostile streams.

#include "gob/gob.h"

#include <gtest/gtest.h>

#include <cstring>

namespace bf::gob {
namespace {

// Going through unsigned char matters: a plain char may be signed, and for a byte such as 0xc3 the
// shift would then give a negative index into d. As written, 0xc3 gives indices 12 and 3, hence
// "c3".
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  // Takes two digits at a time; the bound i + 1 < h.size() leaves out an odd last digit. std::stoi
  // throws on a pair that does not start with a hex digit, so a typing mistake in a test vector
  // usually ends the test at once.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(GobPrimitives, EncodeAsGoDoes) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> put;
    const char* want;
  };
  // Unsigned values up to 127 take one byte; larger ones take the negated byte count, then the
  // bytes from the highest down: 256 is fe 01 00, where fe is -2. Signed values move the sign to
  // bit 0: -129 becomes its complement 128, shifted left with the low bit set, so 257, or fe 01
  // 01. Floats have their IEEE bytes reversed first, so the zero bytes at the end of 17.0 drop out
  // and 31 40 remains.
  const Case cases[] = {
      {"uint 0", [](std::string& b) { PutUint(b, 0); }, "00"},
      {"uint 127", [](std::string& b) { PutUint(b, 127); }, "7f"},
      {"uint 128", [](std::string& b) { PutUint(b, 128); }, "ff80"},
      {"uint 256", [](std::string& b) { PutUint(b, 256); }, "fe0100"},
      {"uint max", [](std::string& b) { PutUint(b, UINT64_MAX); }, "f8ffffffffffffffff"},
      {"int 0", [](std::string& b) { PutInt(b, 0); }, "00"},
      {"int -1", [](std::string& b) { PutInt(b, -1); }, "01"},
      {"int 1", [](std::string& b) { PutInt(b, 1); }, "02"},
      {"int -129", [](std::string& b) { PutInt(b, -129); }, "fe0101"},
      {"int min", [](std::string& b) { PutInt(b, INT64_MIN); }, "f8ffffffffffffffff"},
      {"float 17", [](std::string& b) { PutFloat(b, 17.0); }, "fe3140"},
      {"float -0.5", [](std::string& b) { PutFloat(b, -0.5); }, "fee0bf"},
      {"string", [](std::string& b) { PutString(b, "hé"); }, "0368c3a9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b;
    c.put(b);
    EXPECT_EQ(hex(b), c.want);
  }
}

// A small record set: a struct with every field kind the encoder writes.
const Type kInner{Kind::Struct, "Inner", {{"A", StringType()}, {"B", IntType()}}};
const Type kInners{Kind::Slice, "[]Inner", {}, &kInner};
// The fourth initializer is the value type and the fifth the key type, the reverse of the order in
// which the name reads.
const Type kMap{Kind::Map, "map[string][]uint8", {}, BytesType(), StringType()};
// A field's position in this list is the number the StructWriter calls below pass: U is 0, Any is
// 6, M is 9. Inserting a field in the middle shifts those numbers and the expected bytes with
// them.
const Type kOuter{Kind::Struct,
                  "Outer",
                  {{"U", UintType()},
                   {"I", IntType()},
                   {"F", FloatType()},
                   {"B", BoolType()},
                   {"S", StringType()},
                   {"Y", BytesType()},
                   {"Any", InterfaceType()},
                   {"List", &kInners},
                   {"Ptr", &kInner},
                   {"M", &kMap}}};

// Feeds the stream to a Decoder and returns the last value once the stream ends cleanly, or else
// the error that stopped it. Values read before an error are still appended to `all`. The reader
// lambda holds references to the stream and to pos, so the decoder must not outlive this call.
Result<Value> decodeAll(const std::string& stream, std::vector<Value>* all = nullptr, Limits limits = {}) {
  std::size_t pos = 0;
  Decoder dec(
      [&](char* buf, std::size_t n) -> Result<std::size_t> {
        // At the end of the stream k is 0, which is how the decoder learns that no more bytes will
        // come.
        const std::size_t k = std::min(n, stream.size() - pos);
        std::memcpy(buf, stream.data() + pos, k);
        pos += k;
        return k;
      },
      limits);
  Result<Value> last = Error::eof();
  for (;;) {
    auto v = dec.Next();
    if (!v) return last.ok() && v.isEof() ? last : v;
    if (all) all->push_back(*v);
    last = std::move(v);
  }
}

TEST(GobEncoder, DescribesTypesOnceAndOmitsZeroFields) {
  Encoder enc;
  std::string s;
  enc.Encode(kOuter, [](StructWriter& w) { w.Uint(0, 5); }, s);
  const std::size_t first = s.size();
  enc.Encode(kOuter, [](StructWriter& w) { w.Uint(0, 5); }, s);
  // The second value is one message: length, id 65, delta 1, 5, end.
  EXPECT_EQ(hex(s.substr(first)), "05ff82010500");
  // Outer, []Inner, Inner and the map are described before the first value,
  // each in its own message with its negated id.
  std::vector<std::string> ids;
  // Steps from message to message by the length byte. This reads lengths below 128 only, since
  // larger ones take several bytes, so the type descriptions here must stay short.
  for (std::size_t p = 0; p < first;) {
    const std::size_t len = static_cast<unsigned char>(s[p]);
    ids.push_back(hex(s.substr(p + 1, 2)));
    p += 1 + len;
  }
  // ff81 is -65: its complement is 64, and 64 * 2 + 1 is 0x81. In the same way ff85 is -67, ff83
  // is -66 and ff87 is -68, so Inner has a lower id than the slice that is sent before it. The
  // last entry, ff82, is the positive id 65 of the value itself.
  EXPECT_EQ(ids, (std::vector<std::string>{"ff81", "ff85", "ff83", "ff87", "ff82"}));
}

// Fields are written in rising number order because the stream stores the distance from the
// previous field. Number 6 is left out on purpose, to show how an unsent field looks after
// decoding.
TEST(GobEncoder, RoundTripsEveryKind) {
  Encoder enc;
  std::string s;
  enc.Encode(
      kOuter,
      [](StructWriter& w) {
        w.Uint(0, UINT64_MAX);
        w.Int(1, -7);
        w.Float(2, 2.5);
        w.Bool(3, true);
        w.String(4, "text");
        // The explicit length keeps the leading NUL, which would end a plain C string at once.
        w.String(5, std::string("\0\1", 2));
        // The second element writes no field, yet it must keep its place in the slice: the decoder
        // has to return two elements, the second with no fields.
        w.StructSlice(7, 2, [](std::size_t i, StructWriter& e) {
          if (i == 0) e.String(0, "x");
        });
        w.Struct(8, [](StructWriter&) {});
        w.StringMap(9, {{"k", "v"}, {"e", ""}});
      },
      s);
  auto v = decodeAll(s);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->typeName, "Outer");
  EXPECT_EQ(v->field("U")->u, UINT64_MAX);
  EXPECT_EQ(v->field("I")->i, -7);
  EXPECT_EQ(v->field("F")->f, 2.5);
  EXPECT_TRUE(v->field("B")->b);
  EXPECT_EQ(v->field("S")->s, "text");
  EXPECT_EQ(v->field("Y")->s, std::string("\0\1", 2));
  // A field that was not sent has no entry at all, so field() gives a null pointer instead of a
  // zero value.
  EXPECT_EQ(v->field("Any"), nullptr);
  ASSERT_EQ(v->field("List")->elems.size(), 2u);
  EXPECT_EQ(v->field("List")->elems[0].field("A")->s, "x");
  EXPECT_TRUE(v->field("List")->elems[1].fields.empty());
  ASSERT_NE(v->field("Ptr"), nullptr);  // a present pointer to a zero struct is sent
  // A map decodes to a flat list of key, value, key, value: two entries make four elements. "e"
  // comes first although "k" was written first, so the order does not follow the call above.
  ASSERT_EQ(v->field("M")->elems.size(), 4u);
  EXPECT_EQ(v->field("M")->elems[0].s, "e");
  EXPECT_EQ(v->field("M")->elems[1].s, "");
}

// Hand-made streams: each breaks one rule and must give an error, never a
// crash or a large allocation.
TEST(GobDecoder, RejectsBrokenAndHostileStreams) {
  // A valid description of struct T{A int} as id 65, to build on.
  std::string def;
  {
    Encoder enc;
    const Type t{Kind::Struct, "T", {{"A", IntType()}}};
    enc.Encode(t, [](StructWriter& w) { w.Int(0, 1); }, def);
    // The value message is 05 ff 82 01 02 00: length 5, id 65, field step 1, the integer 1 as 02,
    // and the end mark. That makes six bytes; a change to the type or to its value changes this
    // number.
    def.resize(def.size() - 6);  // drop the value message
  }
  auto msg = [](const std::string& body) {
    std::string m;
    PutUint(m, body.size());
    return m + body;
  };
  struct Case {
    const char* name;
    std::string stream;
    const char* error;
  };
  // The bodies start with ff82, the id 65 of T. A field step of 5 from the start lands on field 4,
  // while T has only field 0. A first byte of f7 means -9, so nine bytes for an integer that holds
  // eight at most. 0b decodes to -6, a description of an id below the 65 at which this encoder
  // starts.
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"length only", "\x05", "gob: unexpected EOF"},
      {"zero length", std::string("\x00", 1), "gob: invalid message length"},
      {"length over the limit", "\xfc\x7f\xff\xff\xff", "gob: invalid message length"},
      {"length of nine bytes", "\xf7", "gob: invalid message length"},
      {"description without a value", def, "gob: unexpected EOF"},
      {"unknown type", msg(unhex("ff8200")), "gob: unknown type id 65"},
      {"duplicate description", def + def, "gob: duplicate type received"},
      {"description of a predefined id", msg(unhex("0b")), "gob: duplicate type received"},
      {"field number out of range", def + msg(unhex("ff82050200")), "gob: field numbers out of bounds"},
      {"value cut short", def + msg(unhex("ff8201")), "gob: unexpected end of message"},
      {"extra data", def + msg(unhex("ff8201020000")), "gob: extra data in buffer"},
      {"string longer than the message", def.substr(0, 4) + "\x7f", "gob: unexpected EOF"},
      {"integer of nine bytes", def + msg(unhex("ff8201f7")), "gob: encoded unsigned integer out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decodeAll(c.stream);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), c.error);
  }
}

TEST(GobDecoder, BoundsCountsDepthAndValues) {
  // A slice of ints that claims more elements than bytes follow.
  const Type ints{Kind::Slice, "[]int", {}, IntType()};
  const Type holder{Kind::Struct, "H", {{"L", &ints}}};
  std::string s;
  Encoder enc;
  // A zero is omitted, so the value message is just 03 ff 82 00, and the four bytes cut off next
  // are exactly that message. What stays is the description of H and its slice.
  enc.Encode(holder, [](StructWriter& w) { w.Uint(0, 0); }, s);
  // Replace the value message with one whose count is 2^40.
  std::string defs = s.substr(0, s.size() - 4);
  std::string body = "\xff\x82\x01";
  // The count must be checked against the bytes left in the message before any storage is reserved
  // for the elements.
  PutUint(body, 1ull << 40);
  body += "\x00\x00";
  std::string bad = defs;
  PutUint(bad, body.size());
  bad += body;
  auto v = decodeAll(bad);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "gob: element count exceeds the message");

  // A recursive type nested deeper than the limit.
  const Type* selfRef = nullptr;
  Type node{Kind::Struct, "Node", {}};
  // The type points to itself, so node must stay at this address for as long as the encoder uses
  // it.
  node.fields.push_back({"Next", &node});
  selfRef = &node;
  std::string deep;
  Encoder denc;
  // A std::function, because the lambda has to call itself by name. nest(w, 8) writes eight
  // structs inside one another below the outermost one, the innermost of them empty.
  std::function<void(StructWriter&, int)> nest = [&](StructWriter& w, int n) {
    if (n > 0) w.Struct(0, [&](StructWriter& inner) { nest(inner, n - 1); });
  };
  Limits limits;
  limits.maxDepth = 8;
  denc.Encode(*selfRef, [&](StructWriter& w) { nest(w, 8); }, deep);
  EXPECT_TRUE(decodeAll(deep, nullptr, limits).ok());
  // The second value is appended to the same stream, after one that is accepted. decodeAll still
  // returns the error, since a failure other than a clean end wins over an earlier value.
  denc.Encode(*selfRef, [&](StructWriter& w) { nest(w, 9); }, deep);
  v = decodeAll(deep, nullptr, limits);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "gob: values nested too deeply");

  // More values in one message than allowed.
  std::string big = defs;
  std::string vb = "\xff\x82\x01";
  PutUint(vb, 200);
  // Each 02 is the integer 1, so the count of 200 matches the bytes present, and the node limit is
  // what refuses the message.
  vb.append(200, '\x02');
  vb.push_back('\0');
  PutUint(big, vb.size());
  big += vb;
  limits = Limits{};
  limits.maxValueNodes = 100;
  v = decodeAll(big, nullptr, limits);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "gob: too many values in one message");
  limits.maxValueNodes = 1000;
  EXPECT_TRUE(decodeAll(big, nullptr, limits).ok());
}

TEST(GobDecoder, NilInterfaceIsEmptyAndOthersAreRefused) {
  const Type t{Kind::Struct, "T", {{"X", InterfaceType()}}};
  std::string s;
  Encoder enc;
  enc.Encode(t, [](StructWriter&) {}, s);
  // With no field written the value message is again the four bytes 03 ff 82 00.
  const std::string defs = s.substr(0, s.size() - 4);
  auto withValue = [&](const std::string& body) {
    std::string out = defs;
    PutUint(out, body.size());
    return out + body;
  };
  // After the field step comes a zero-length type name, which stands for a nil interface, then the
  // end mark. Being sent explicitly, the field does show up in the decoded value.
  auto nil = decodeAll(withValue(std::string("\xff\x82\x01\x00\x00", 5)));
  ASSERT_TRUE(nil.ok()) << nil.error().text();
  EXPECT_EQ(nil->field("X")->kind, Kind::Interface);
  // The name "int", type id 2 as 04, a length of 2, then a zero byte and the integer 1 as 02, and
  // the end mark: twelve bytes, given explicitly because of the NULs.
  auto named = decodeAll(withValue(std::string("\xff\x82\x01\x03int\x04\x02\x00\x02\x00", 12)));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().text(), "gob: interface values are not supported");
}

}  // namespace
}  // namespace bf::gob
