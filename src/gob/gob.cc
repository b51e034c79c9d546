#include "gob/gob.h"

#include <bit>
#include <cassert>
#include <cstring>

namespace bf::gob {

namespace {

// Predefined types are recognised by address in predefinedId(), so a type must refer to these very
// objects; a copy of kInt would get no id.
const Type kBool{Kind::Bool, "bool"};
const Type kInt{Kind::Int, "int"};
const Type kUint{Kind::Uint, "uint"};
const Type kFloat{Kind::Float, "float"};
const Type kBytes{Kind::Bytes, "bytes"};
const Type kString{Kind::String, "string"};
const Type kInterface{Kind::Interface, "interface"};

std::int64_t predefinedId(const Type* t) {
  if (t == &kBool) return kBoolId;
  if (t == &kInt) return kIntId;
  if (t == &kUint) return kUintId;
  if (t == &kFloat) return kFloatId;
  if (t == &kBytes) return kBytesId;
  if (t == &kString) return kStringId;
  if (t == &kInterface) return kInterfaceId;
  return 0;
}

Kind predefinedKind(std::int64_t id) {
  switch (id) {
    case kBoolId: return Kind::Bool;
    case kIntId: return Kind::Int;
    case kUintId: return Kind::Uint;
    case kFloatId: return Kind::Float;
    case kBytesId: return Kind::Bytes;
    case kStringId: return Kind::String;
    case kComplexId: return Kind::Complex;
    default: return Kind::Interface;
  }
}

// Field numbers of the description records (wireType and the records in it).
enum WireTypeField { kArrayT = 0, kSliceT = 1, kStructT = 2, kMapT = 3, kGobEncoderT = 4, kTextMarshalerT = 6 };

void putCommon(StructWriter& w, const std::string& name, std::int64_t id) {
  w.Struct(0, [&](StructWriter& c) {
    c.String(0, name);
    c.Int(1, id);
  });
}

}  // namespace

const Type* BoolType() { return &kBool; }
const Type* IntType() { return &kInt; }
const Type* UintType() { return &kUint; }
const Type* FloatType() { return &kFloat; }
const Type* BytesType() { return &kBytes; }
const Type* StringType() { return &kString; }
const Type* InterfaceType() { return &kInterface; }

void PutUint(std::string& b, std::uint64_t v) {
  if (v < 0x80) {
    b.push_back(static_cast<char>(v));
    return;
  }
  // 300 is 0x012C: the low byte goes into tmp first, then the count 2 is written as FE and the
  // bytes backwards, giving FE 01 2C.
  char tmp[8];
  int n = 0;
  for (std::uint64_t x = v; x != 0; x >>= 8) tmp[n++] = static_cast<char>(x & 0xFF);
  b.push_back(static_cast<char>(-n));
  for (int k = n - 1; k >= 0; --k) b.push_back(tmp[k]);
}

void PutInt(std::string& b, std::int64_t v) {
  // 5 becomes 10 and -3 becomes (2 << 1) | 1 = 5. Working on the unsigned form keeps the lowest
  // int64 valid as well.
  const std::uint64_t u = v < 0 ? (~static_cast<std::uint64_t>(v) << 1) | 1 : static_cast<std::uint64_t>(v) << 1;
  PutUint(b, u);
}

void PutFloat(std::string& b, double v) { PutUint(b, __builtin_bswap64(std::bit_cast<std::uint64_t>(v))); }

void PutString(std::string& b, std::string_view s) {
  PutUint(b, s.size());
  b.append(s);
}

void StructWriter::delta(int field) {
  // last_ starts at -1, so field 0 is written as 1, and fields 0 and 3 as 1 and 3. An increment of
  // 0 would read as the end of the struct, hence the strict order.
  assert(field > last_);
  PutUint(b_, static_cast<std::uint64_t>(field - last_));
  last_ = field;
}

void StructWriter::StringMap(int field, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  delta(field);
  PutUint(b_, m.size());
  for (const auto& [k, v] : m) {
    PutString(b_, k);
    PutString(b_, v);
  }
}

// ---- Encoder ----

std::int64_t Encoder::idOf(const Type* t) {
  // ids_ has three states: no entry, 0 for a container whose element is still being walked, and
  // the final id. The first user id is 65. A struct holding a slice of itself gets 65 and the
  // slice 66, because the struct is entered before its fields are visited.
  if (auto id = predefinedId(t)) return id;
  if (auto it = ids_.find(t); it != ids_.end()) {
    // A container met again while its element is being described.
    if (it->second == 0) it->second = ++nextId_;
    return it->second;
  }
  switch (t->kind) {
    case Kind::Struct: {
      // A struct takes its id before its fields, so that it can refer to itself.
      const std::int64_t id = ++nextId_;
      ids_[t] = id;
      for (const auto& f : t->fields) idOf(f.type);
      return id;
    }
    case Kind::Map:
      idOf(t->key);
      [[fallthrough]];
    case Kind::Slice:
    case Kind::Array: {
      ids_[t] = 0;  // in progress: a recursive element takes the id below
      idOf(t->elem);
      auto& id = ids_[t];
      if (id == 0) id = ++nextId_;
      return id;
    }
    default:
      return 0;
  }
}

void Encoder::sendType(const Type* t, std::string& out) {
  if (predefinedId(t) != 0 || sent_.count(t) != 0) return;
  // Marked before the recursion at the end, which would otherwise never stop on a type that
  // contains itself.
  sent_.insert(t);
  const std::int64_t id = idOf(t);
  std::string msg;
  // The body is built apart because its length goes out first. Id 65 is negated and becomes 129 in
  // PutInt, so the body opens with FF 81.
  PutInt(msg, -id);
  StructWriter wire(msg);
  switch (t->kind) {
    case Kind::Struct:
      wire.Struct(kStructT, [&](StructWriter& s) {
        putCommon(s, t->name, id);
        s.StructSlice(1, t->fields.size(), [&](std::size_t i, StructWriter& f) {
          f.String(0, t->fields[i].name);
          f.Int(1, idOf(t->fields[i].type));
        });
      });
      break;
    case Kind::Slice:
      wire.Struct(kSliceT, [&](StructWriter& s) {
        putCommon(s, t->name, id);
        s.Int(1, idOf(t->elem));
      });
      break;
    case Kind::Array:
      wire.Struct(kArrayT, [&](StructWriter& s) {
        putCommon(s, t->name, id);
        s.Int(1, idOf(t->elem));
        s.Int(2, static_cast<std::int64_t>(t->len));
      });
      break;
    case Kind::Map:
      wire.Struct(kMapT, [&](StructWriter& s) {
        putCommon(s, t->name, id);
        s.Int(1, idOf(t->key));
        s.Int(2, idOf(t->elem));
      });
      break;
    default:
      return;
  }
  wire.End();
  PutUint(out, msg.size());
  out += msg;
  // Inner types follow their container, in field order.
  switch (t->kind) {
    case Kind::Struct:
      for (const auto& f : t->fields) sendType(f.type, out);
      break;
    case Kind::Map:
      sendType(t->key, out);
      sendType(t->elem, out);
      break;
    default:
      sendType(t->elem, out);
  }
}

void Encoder::Encode(const Type& t, const std::function<void(StructWriter&)>& fill, std::string& out) {
  sendType(&t, out);
  std::string msg;
  // fill must number the fields by their place in t.fields, the order the description gave them.
  // Types are remembered by address, so an equal type in another object is described again under
  // its own id.
  PutInt(msg, idOf(&t));
  StructWriter w(msg);
  fill(w);
  w.End();
  PutUint(out, msg.size());
  out += msg;
}

// ---- Decoder ----

const Value* Value::field(std::string_view name) const {
  for (std::size_t k = 0; k < fieldNames.size(); ++k) {
    if (fieldNames[k] == name) return &fields[k];
  }
  return nullptr;
}

/// Reads the items of one message body; every read checks the bytes left.
class ValueReader {
public:
  // A reader serves one body: it keeps a view, so the body must outlive it, and its position, node
  // count and error are not reset.
  ValueReader(Decoder& dec, std::string_view d) : dec_(dec), d_(d) {}

  bool fail(std::string text) {
    // The first message wins, so an outer reader that also fails cannot hide the cause. The false
    // return lets callers report and leave in one statement.
    if (err_.empty()) err_ = "gob: " + std::move(text);
    return false;
  }
  const std::string& error() const { return err_; }
  std::size_t left() const { return d_.size() - p_; }

  bool readUint(std::uint64_t& v) {
    if (left() == 0) return fail("unexpected end of message");
    const auto b = static_cast<std::uint8_t>(d_[p_++]);
    if (b < 0x80) {
      v = b;
      return true;
    }
    // The count byte is a negated int8: FE is -2, so two bytes follow. 80 gives 128 and is refused
    // with everything above 8, which v could not hold.
    const int n = -static_cast<int>(static_cast<std::int8_t>(b));
    if (n > 8) return fail("encoded unsigned integer out of range");
    if (left() < static_cast<std::size_t>(n)) return fail("unexpected end of message");
    v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<std::uint8_t>(d_[p_++]);
    return true;
  }
  bool readInt(std::int64_t& v) {
    std::uint64_t u;
    if (!readUint(u)) return false;
    v = static_cast<std::int64_t>(u >> 1);
    if (u & 1) v = ~v;
    return true;
  }
  bool readString(std::string& s) {
    std::uint64_t n;
    if (!readUint(n)) return false;
    if (n > left()) return fail("string length exceeds the message");
    s.assign(d_.substr(p_, n));
    p_ += n;
    return true;
  }
  bool readFloat(double& f) {
    std::uint64_t u;
    if (!readUint(u)) return false;
    f = std::bit_cast<double>(__builtin_bswap64(u));
    return true;
  }

  /// Reads the fields of a struct: `each(fieldNumber)` reads one field.
  template <class Each>
  bool readStruct(Each&& each) {
    std::int64_t field = -1;
    for (;;) {
      std::uint64_t delta = 0;
      if (!readUint(delta)) return false;
      if (delta == 0) return true;
      if (delta > 1u << 20) return fail("field numbers out of bounds");
      field += static_cast<std::int64_t>(delta);
      if (!each(field)) return false;
    }
  }

  bool readCommon(Decoder::WireType& w, std::int64_t& id) {
    return readStruct([&](std::int64_t f) {
      if (f == 0) return readString(w.name);
      if (f == 1) return readInt(id);
      return fail("field numbers out of bounds");
    });
  }

  bool readWireType(Decoder::WireType& w, std::int64_t& id) {
    // Counts the fields present, since a description must hold exactly one: none would leave w at
    // its defaults, two would mix into it.
    int kinds = 0;
    bool ok = readStruct([&](std::int64_t f) {
      ++kinds;
      switch (f) {
        case kArrayT:
          w.kind = Kind::Array;
          return readStruct([&](std::int64_t g) {
            std::int64_t n = 0;
            if (g == 0) return readCommon(w, id);
            if (g == 1) return readInt(w.elem);
            if (g == 2) {
              if (!readInt(n)) return false;
              if (n < 0) return fail("negative array length");
              w.len = static_cast<std::uint64_t>(n);
              return true;
            }
            return fail("field numbers out of bounds");
          });
        case kSliceT:
          w.kind = Kind::Slice;
          return readStruct([&](std::int64_t g) {
            if (g == 0) return readCommon(w, id);
            if (g == 1) return readInt(w.elem);
            return fail("field numbers out of bounds");
          });
        case kStructT:
          w.kind = Kind::Struct;
          return readStruct([&](std::int64_t g) {
            if (g == 0) return readCommon(w, id);
            if (g != 1) return fail("field numbers out of bounds");
            std::uint64_t n;
            if (!readUint(n)) return false;
            // Each field record takes at least its end byte, so a count above the bytes left
            // cannot be true and is refused before the loop.
            if (n > left()) return fail("field count exceeds the message");
            for (std::uint64_t k = 0; k < n; ++k) {
              std::pair<std::string, std::int64_t> fld;
              if (!readStruct([&](std::int64_t h) {
                    if (h == 0) return readString(fld.first);
                    if (h == 1) return readInt(fld.second);
                    return fail("field numbers out of bounds");
                  }))
                return false;
              w.fields.push_back(std::move(fld));
            }
            return true;
          });
        case kMapT:
          w.kind = Kind::Map;
          return readStruct([&](std::int64_t g) {
            if (g == 0) return readCommon(w, id);
            if (g == 1) return readInt(w.key);
            if (g == 2) return readInt(w.elem);
            return fail("field numbers out of bounds");
          });
        case kGobEncoderT:
        case kGobEncoderT + 1:
        case kTextMarshalerT:
          // These three kinds show no inner structure: the description is only a name and an id,
          // and readValue() takes the value as one byte string.
          w.kind = Kind::GobEncoder;
          return readStruct([&](std::int64_t g) {
            if (g == 0) return readCommon(w, id);
            return fail("field numbers out of bounds");
          });
        default:
          return fail("field numbers out of bounds");
      }
    });
    if (ok && kinds != 1) return fail("type description names no single kind");
    return ok;
  }

  bool readValue(std::int64_t id, Value& v, std::size_t depth) {
    // A recursive type lets a short message nest deeply, so the depth limit bounds the call stack.
    if (depth > dec_.limits_.maxDepth) return fail("values nested too deeply");
    if (++nodes_ > dec_.limits_.maxValueNodes) return fail("too many values in one message");
    if (id >= kBoolId && id <= kComplexId) {
      v.kind = predefinedKind(id);
      switch (v.kind) {
        case Kind::Bool: {
          std::uint64_t u;
          if (!readUint(u)) return false;
          v.b = u != 0;
          return true;
        }
        case Kind::Int: return readInt(v.i);
        case Kind::Uint: return readUint(v.u);
        case Kind::Float: return readFloat(v.f);
        case Kind::Complex: return readFloat(v.f) && readFloat(v.imag);
        default: return readString(v.s);  // Bytes, String
      }
    }
    if (id == kInterfaceId) {
      v.kind = Kind::Interface;
      std::uint64_t n;
      if (!readUint(n)) return false;
      // The count is the length of the concrete type's name; 0 is a nil interface, which has
      // nothing more to read.
      if (n != 0) return fail("interface values are not supported");
      return true;
    }
    auto it = dec_.types_.find(id);
    if (it == dec_.types_.end()) return fail("unknown type id " + std::to_string(id));
    const Decoder::WireType& w = it->second;
    v.kind = w.kind;
    v.typeName = w.name;
    switch (w.kind) {
      case Kind::Struct:
        return readStruct([&](std::int64_t f) {
          if (static_cast<std::uint64_t>(f) >= w.fields.size()) return fail("field numbers out of bounds");
          v.fieldNames.push_back(w.fields[f].first);
          v.fields.emplace_back();
          return readValue(w.fields[f].second, v.fields.back(), depth + 1);
        });
      case Kind::Slice:
      case Kind::Array:
      case Kind::Map: {
        std::uint64_t n;
        if (!readUint(n)) return false;
        // Every value takes at least one byte.
        const std::uint64_t items = w.kind == Kind::Map ? 2 * n : n;
        // Both tests matter. A map count of 2^63 doubles to 0 and only the test on n catches it;
        // with 10 bytes left, 6 pairs pass that test but their 12 items do not.
        if (n > left() || items > left()) return fail("element count exceeds the message");
        if (w.kind == Kind::Array && n != w.len) return fail("array length does not match its type");
        // Tested before resize(), so a large count cannot make the decoder allocate more nodes
        // than the limit.
        if (nodes_ + items > dec_.limits_.maxValueNodes) return fail("too many values in one message");
        v.elems.resize(items);
        for (std::uint64_t k = 0; k < items; ++k) {
          // Maps alternate, so {a: 1, b: 2} is stored as a, 1, b, 2 with the keys at even places.
          const std::int64_t t = (w.kind == Kind::Map && k % 2 == 0) ? w.key : w.elem;
          if (!readValue(t, v.elems[k], depth + 1)) return false;
        }
        return true;
      }
      case Kind::GobEncoder: return readString(v.s);
      default: return fail("unknown type id " + std::to_string(id));
    }
  }

  bool readTopValue(std::int64_t id, Value& v) {
    auto it = dec_.types_.find(id);
    // An int 5 alone has the body 04 00 0A: id 2, the zero increment, the value. An unknown id
    // also comes this way and is refused in readValue() at the latest.
    if (it == dec_.types_.end() || it->second.kind != Kind::Struct) {
      // Anything but a struct is sent as a lone field with increment 0.
      std::uint64_t delta;
      if (!readUint(delta)) return false;
      if (delta != 0) return fail("corrupted data: non-zero delta for singleton");
    }
    return readValue(id, v, 0);
  }

private:
  Decoder& dec_;
  std::string_view d_;
  std::size_t p_ = 0;
  std::size_t nodes_ = 0;
  std::string err_;
};

Result<std::optional<Value>> Decoder::DecodeMessage(std::string_view body) {
  ValueReader r(*this, body);
  std::int64_t id;
  if (!r.readInt(id)) return Error(r.error());
  if (id < 0) {
    // INT64_MIN is tested first because -id would overflow. A known id is refused, so a type
    // cannot change once described.
    if (id == INT64_MIN || -id < kFirstUserId || types_.count(-id) != 0)
      return Error("gob: duplicate type received");
    if (types_.size() >= limits_.maxTypes) return Error("gob: too many types described");
    typeBytes_ += body.size();
    if (typeBytes_ > limits_.maxTypeBytes) return Error("gob: type descriptions too large");
    WireType w;
    std::int64_t ownId = 0;
    if (!r.readWireType(w, ownId)) return Error(r.error());
    if (r.left() != 0) return Error("gob: extra data in buffer");
    // Stored only once fully read. Ids of inner types are not checked here, because their
    // descriptions may follow; readValue() looks them up.
    types_.emplace(-id, std::move(w));
    return std::optional<Value>();
  }
  Value v;
  if (!r.readTopValue(id, v)) return Error(r.error());
  if (r.left() != 0) return Error("gob: extra data in buffer");
  return std::optional<Value>(std::move(v));
}

Result<std::size_t> Decoder::readFull(char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // Wanting 10 bytes with 4 buffered copies 4, refills and copies 6; what is left in buf_ serves
    // the next call. A result below n means the stream ended.
    if (bufPos_ == bufLen_) {
      if (buf_.empty()) buf_.resize(4096);
      auto r = read_(buf_.data(), buf_.size());
      if (!r) return r.error();
      if (*r == 0) return got;
      bufPos_ = 0;
      bufLen_ = *r;
    }
    const std::size_t k = std::min(n - got, bufLen_ - bufPos_);
    std::memcpy(out + got, buf_.data() + bufPos_, k);
    bufPos_ += k;
    got += k;
  }
  return got;
}

Result<std::uint64_t> Decoder::readLength() {
  char first;
  auto r = readFull(&first, 1);
  if (!r) return r.error();
  if (*r == 0) return Error::eof();
  const auto b = static_cast<std::uint8_t>(first);
  if (b < 0x80) return std::uint64_t{b};
  const int n = -static_cast<int>(static_cast<std::int8_t>(b));
  if (n > 8) return Error("gob: invalid message length");
  char bytes[8];
  r = readFull(bytes, n);
  if (!r) return r.error();
  if (*r != static_cast<std::size_t>(n)) return Error("gob: unexpected EOF");
  std::uint64_t v = 0;
  for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<std::uint8_t>(bytes[k]);
  return v;
}

Result<Value> Decoder::Next() {
  bool first = true;
  for (;;) {
    auto n = readLength();
    if (!n) {
      // Descriptions with no value after them are a cut stream, so eof is passed on as such only
      // before the first message.
      if (n.isEof() && !first) return Error("gob: unexpected EOF");
      return n.error();
    }
    // Checked before body_ is resized, so a huge length costs no memory. A body holds at least its
    // id, so 0 is invalid.
    if (*n == 0 || *n > limits_.maxMessage) return Error("gob: invalid message length");
    body_.resize(*n);
    auto got = readFull(body_.data(), *n);
    if (!got) return got.error();
    if (*got != *n) return Error("gob: unexpected EOF");
    // body_ is reused for each message; that works because values and type descriptions copy their
    // text out of it.
    auto m = DecodeMessage(body_);
    if (!m) return m.error();
    if (m->has_value()) return std::move(**m);
    first = false;
  }
}

}  // namespace bf::gob
