#include "transport/encoding.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/big_endian.h"
#include "common/format.h"
#include "common/panic.h"

namespace bf::transport {

namespace {

// Both decoders check this before casting to MetricType, so it must accept the same letters as the
// switch in encodeObservation.
bool knownType(std::uint8_t letter) {
  return letter == 'c' || letter == 'd' || letter == 'g' || letter == 't';
}

// Shortest plain decimal that reads back to the same double ("12", "0.25").
void appendNumber(std::string& buf, double v) {
  if (std::isnan(v)) {
    buf += "NaN";
    return;
  }
  if (std::isinf(v)) {
    buf += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Fixed notation can be long: the largest double has 309 digits and the smallest positive one
  // takes 326 characters. Both fit, so the result's error code needs no check.
  char tmp[400];
  const auto res = std::to_chars(tmp, tmp + sizeof(tmp), v, std::chars_format::fixed);
  buf.append(tmp, res.ptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Encodings

void encodeObservation(std::string& buf, const Observation& obs) {
  // Host 0 is left out, and the decoder reads a three-field line back as host 0. A timing of 1500
  // named "lat" on host 7 becomes "7 lat 1.5us t". Names must not contain spaces or line feeds,
  // because the decoder splits on them.
  if (obs.Host != 0) {
    buf += std::to_string(obs.Host);
    buf.push_back(' ');
  }
  buf += obs.Name;
  buf.push_back(' ');
  switch (obs.Type) {
    case MetricType::Count:
    case MetricType::Total:
    case MetricType::Gauge:
      appendNumber(buf, obs.Value);
      break;
    case MetricType::Timing:
      appendNumber(buf, obs.Value / 1000);
      buf += "us";
      break;
    default:
      bf::panic(std::string("unimplemented type ") + static_cast<char>(obs.Type));
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(obs.Type));
}

std::size_t encodeObservationsBinbuf(std::span<const Observation> obs, std::vector<std::uint8_t>& frame,
                                     std::size_t capacity) {
  frame.clear();
  // The length field has 16 bits, so larger capacities are refused.
  if (obs.empty() || capacity > 0xFFFF) return 0;
  std::size_t len = kFrameHeaderLen;
  std::size_t count = 0;
  for (const auto& o : obs) {
    // Each observation costs 10 bytes plus its name. With 20-byte names and capacity 508, 16 fit:
    // 16 + 16 * 30 = 496. The loop stops at the first misfit, even if a later one would fit, so
    // the count is always a prefix and the caller can continue from there.
    if (o.Name.size() > kMaxBinaryNameLen || len + 10 + o.Name.size() > capacity) break;
    len += 10 + o.Name.size();
    ++count;
  }
  if (count == 0) return 0;
  frame.resize(len);
  std::uint8_t* p = frame.data();
  // The header is total length (including itself), count, host and seconds, all big-endian. Only
  // the first observation's host and time are written, so the span must not mix samples.
  be::Store16(p, static_cast<std::uint16_t>(len));
  be::Store16(p + 2, static_cast<std::uint16_t>(count));
  be::Store64(p + 4, obs[0].Host);
  be::Store32(p + 12, obs[0].Timestamp.seconds());
  p += kFrameHeaderLen;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& o = obs[i];
    std::uint64_t bits;
    // Stores the exact bit pattern, so every double, NaN included, survives the trip.
    std::memcpy(&bits, &o.Value, sizeof(bits));
    be::Store64(p, bits);
    p[8] = static_cast<std::uint8_t>(o.Type);
    p[9] = static_cast<std::uint8_t>(o.Name.size());
    std::memcpy(p + 10, o.Name.data(), o.Name.size());
    p += 10 + o.Name.size();
  }
  return count;
}

Result<std::vector<Observation>> decodeObservationsBinbuf(std::span<const std::uint8_t> frame) {
  if (frame.size() < kFrameHeaderLen)
    return Error(bf::format("frame of %d bytes is shorter than its header", frame.size()));
  const std::size_t len = be::Load(frame.data(), 2);
  const std::size_t count = be::Load(frame.data() + 2, 2);
  if (len != frame.size()) return Error(bf::format("frame length field %d does not match %d bytes", len, frame.size()));
  const std::uint64_t host = be::Load(frame.data() + 4, 8);
  const Ts ts(static_cast<std::uint32_t>(be::Load(frame.data() + 12, 4)));
  std::vector<Observation> out;
  // The count comes from a 16-bit field, so this reserves at most 65535 entries, whatever the
  // frame claims.
  out.reserve(count);
  std::size_t pos = kFrameHeaderLen;
  for (std::size_t i = 0; i < count; ++i) {
    // pos never passes the end, since both the fixed part and the name are checked before it
    // advances; the unsigned subtractions here and below therefore cannot wrap.
    if (frame.size() - pos < 10) return Error(bf::format("observation %d truncated", i));
    const std::uint64_t bits = be::Load(frame.data() + pos, 8);
    const std::uint8_t type = frame[pos + 8];
    const std::size_t nameLen = frame[pos + 9];
    if (!knownType(type)) return Error(bf::format("observation %d has unknown type %d", i, type));
    if (frame.size() - pos - 10 < nameLen) return Error(bf::format("observation %d name truncated", i));
    Observation o;
    o.Host = host;
    o.Timestamp = ts;
    std::memcpy(&o.Value, &bits, sizeof(bits));
    o.Type = static_cast<MetricType>(type);
    o.Name.assign(reinterpret_cast<const char*>(frame.data() + pos + 10), nameLen);
    out.push_back(std::move(o));
    pos += 10 + nameLen;
  }
  // The entries must fill the frame exactly; a count that is too low is caught here.
  if (pos != frame.size()) return Error(bf::format("%d bytes after the last observation", frame.size() - pos));
  return out;
}

Result<std::vector<Observation>> decodeObservationLines(std::string_view text) {
  std::vector<Observation> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack its line feed.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    std::vector<std::string_view> f;
    std::size_t pos = 0;
    // Runs with pos equal to the size too, so a trailing space yields an empty last field.
    // Adjacent spaces are not merged either.
    while (pos <= line.size()) {
      const auto sp = line.find(' ', pos);
      f.push_back(line.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
      if (sp == std::string_view::npos) break;
      pos = sp + 1;
    }
    if (f.size() != 3 && f.size() != 4) return Error(bf::format("malformed line %q", line));
    Observation o;
    std::size_t k = 0;
    if (f.size() == 4) {
      const auto r = std::from_chars(f[0].data(), f[0].data() + f[0].size(), o.Host);
      // The whole field must be consumed, so "7x" is refused.
      if (r.ec != std::errc() || r.ptr != f[0].data() + f[0].size()) return Error(bf::format("bad host in %q", line));
      k = 1;
    }
    o.Name = std::string(f[k]);
    // Checked before the value, because the type decides whether a "us" suffix is required.
    if (f[k + 2].size() != 1 || !knownType(static_cast<std::uint8_t>(f[k + 2][0]))) {
      return Error(bf::format("bad type in %q", line));
    }
    o.Type = static_cast<MetricType>(f[k + 2][0]);
    std::string_view v = f[k + 1];
    if (o.Type == MetricType::Timing) {
      if (v.size() < 2 || v.substr(v.size() - 2) != "us") return Error(bf::format("timing without unit in %q", line));
      v.remove_suffix(2);
    }
    const auto r = std::from_chars(v.data(), v.data() + v.size(), o.Value);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
      // from_chars accepts no leading plus sign, so "+Inf" fails above and is recognised here. A
      // bare "us" leaves an empty value and ends in the error.
      if (v == "NaN") {
        o.Value = std::nan("");
      } else if (v == "+Inf" || v == "-Inf") {
        o.Value = v[0] == '+' ? HUGE_VAL : -HUGE_VAL;
      } else {
        return Error(bf::format("bad value in %q", line));
      }
    }
    // Back to nanoseconds: "1.5us" becomes 1500.
    if (o.Type == MetricType::Timing) o.Value *= 1000;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace bf::transport
