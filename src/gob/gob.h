// Go's gob value stream: type descriptions, an encoder of struct values and a
// bounded decoder into a generic value tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace bf::gob {

/// The kinds of values a stream carries.
enum class Kind : std::uint8_t { Bool, Int, Uint, Float, Bytes, String, Complex, Interface, Struct, Slice, Array, Map, GobEncoder };

/// Type ids of the predefined types.
inline constexpr std::int64_t kBoolId = 1;
inline constexpr std::int64_t kIntId = 2;
inline constexpr std::int64_t kUintId = 3;
inline constexpr std::int64_t kFloatId = 4;
inline constexpr std::int64_t kBytesId = 5;
inline constexpr std::int64_t kStringId = 6;
inline constexpr std::int64_t kComplexId = 7;
inline constexpr std::int64_t kInterfaceId = 8;
/// Ids above this one name the types a stream describes.
inline constexpr std::int64_t kFirstUserId = 64;

struct Type;

/// A struct field as it is described on the wire.
struct Field {
  std::string name;
  const Type* type = nullptr;
};

/// A type the encoder can describe. Predefined types come from the functions
/// below; structs, slices, arrays and maps are declared by the user (usually as
/// static objects, which must outlive every encoder that sends them). A Go
/// pointer field is described by the type it points to.
struct Type {
  Kind kind = Kind::Struct;
  std::string name;
  std::vector<Field> fields;   ///< Struct
  const Type* elem = nullptr;  ///< Slice, Array, Map
  const Type* key = nullptr;   ///< Map
  std::uint64_t len = 0;       ///< Array
};

const Type* BoolType();
const Type* IntType();
const Type* UintType();
const Type* FloatType();
const Type* BytesType();
const Type* StringType();
const Type* InterfaceType();

// ---- Primitives ----

/// Appends an unsigned integer: below 128 one byte, otherwise the negated
/// byte count followed by the big-endian bytes without leading zeros.
void PutUint(std::string& b, std::uint64_t v);
/// Appends a signed integer (sign in the low bit, complemented when negative).
void PutInt(std::string& b, std::int64_t v);
/// Appends a float: its 64-bit pattern byte-reversed, as an unsigned integer.
void PutFloat(std::string& b, double v);
/// Appends a string or byte string: length and bytes.
void PutString(std::string& b, std::string_view s);

/// Writes the fields of one struct value in increasing field order. Each
/// field is written as the increment of its field number and its value;
/// zero values are left out. Call End() once after the last field.
class StructWriter {
public:
  explicit StructWriter(std::string& b) : b_(b) {}

  void Uint(int field, std::uint64_t v) {
    if (v == 0) return;
    delta(field);
    PutUint(b_, v);
  }
  void Int(int field, std::int64_t v) {
    if (v == 0) return;
    delta(field);
    PutInt(b_, v);
  }
  void Float(int field, double v) {
    if (v == 0) return;
    delta(field);
    PutFloat(b_, v);
  }
  void Bool(int field, bool v) { Uint(field, v ? 1 : 0); }
  /// A string or a byte string.
  void String(int field, std::string_view v) {
    if (v.empty()) return;
    delta(field);
    PutString(b_, v);
  }
  /// A nested struct (or a non-nil pointer to one): always written, even when
  /// all its fields are zero.
  template <class Fill>
  void Struct(int field, Fill&& fill) {
    delta(field);
    StructWriter w(b_);
    fill(w);
    w.End();
  }
  /// A slice of structs, left out when empty: `fill(i, writer)` writes element i.
  template <class Fill>
  void StructSlice(int field, std::size_t n, Fill&& fill) {
    if (n == 0) return;
    delta(field);
    PutUint(b_, n);
    for (std::size_t i = 0; i < n; ++i) {
      StructWriter w(b_);
      fill(i, w);
      w.End();
    }
  }
  /// A map of strings to strings or byte strings, left out when empty.
  void StringMap(int field, const std::map<std::string, std::string>& m);
  void End() { b_.push_back('\0'); }

private:
  void delta(int field);

  std::string& b_;
  int last_ = -1;
};

/// One direction of a stream: describes each struct type the first time a
/// value of it is sent, then sends the value. Type ids are given the way Go
/// gives them (a struct before its fields, a slice, array or map after its
/// elements), so a stream matches Go's byte for byte.
class Encoder {
public:
  /// Appends the messages for one value of struct type `t` to `out`.
  void Encode(const Type& t, const std::function<void(StructWriter&)>& fill, std::string& out);

private:
  std::int64_t idOf(const Type* t);
  void sendType(const Type* t, std::string& out);

  std::unordered_map<const Type*, std::int64_t> ids_;
  std::set<const Type*> sent_;
  std::int64_t nextId_ = kFirstUserId;
};

// ---- Decoding ----

/// A decoded value. Structs keep the fields that were sent, by name; slices
/// and arrays their elements; maps their keys and values alternately.
struct Value {
  Kind kind = Kind::Struct;
  std::string typeName;  ///< the described name of a user type
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  double imag = 0;  ///< Complex
  std::string s;    ///< String, Bytes, GobEncoder
  std::vector<std::string> fieldNames;  ///< Struct: names of the fields sent, in order
  std::vector<Value> fields;            ///< Struct: their values
  std::vector<Value> elems;

  /// The field of that name, or nullptr when it was not sent (a zero value).
  const Value* field(std::string_view name) const;
};

/// Bounds on what a peer may make the decoder hold.
struct Limits {
  std::size_t maxMessage = 1 << 20;       ///< bytes of one message
  std::size_t maxDepth = 32;              ///< nesting of values and descriptions
  std::size_t maxTypes = 256;             ///< described types per stream
  std::size_t maxTypeBytes = 256 << 10;   ///< bytes of descriptions per stream
  std::size_t maxValueNodes = 1 << 16;    ///< values in one decoded message
};

/// Reads up to `n` bytes into `buf`; 0 means the end of the stream.
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

/// The other direction: reads messages, keeps the type descriptions and
/// decodes values. Every fault of the input is an error value; after an
/// error the stream cannot be trusted and the decoder should be dropped.
class Decoder {
public:
  explicit Decoder(ReadFn read, Limits limits = {}) : read_(std::move(read)), limits_(limits) {}

  /// The next value of the stream. The end of the stream before any byte of
  /// a message is Error::eof(); an end inside a message is "unexpected EOF".
  Result<Value> Next();

  /// Decodes one message body (without its length): a type description gives
  /// nothing, a value gives the value.
  Result<std::optional<Value>> DecodeMessage(std::string_view body);

private:
  struct WireType {
    Kind kind = Kind::Struct;
    std::string name;
    std::vector<std::pair<std::string, std::int64_t>> fields;
    std::int64_t elem = 0;
    std::int64_t key = 0;
    std::uint64_t len = 0;
  };

  Result<std::size_t> readFull(char* buf, std::size_t n);
  Result<std::uint64_t> readLength();

  ReadFn read_;
  Limits limits_;
  std::unordered_map<std::int64_t, WireType> types_;
  std::size_t typeBytes_ = 0;
  std::string buf_;
  std::size_t bufPos_ = 0;
  std::size_t bufLen_ = 0;
  std::string body_;

  friend class ValueReader;
};

}  // namespace bf::gob
