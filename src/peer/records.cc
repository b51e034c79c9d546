#include "peer/records.h"

#include <limits>

#include "common/format.h"

namespace bf::peer {

namespace {

using gob::Kind;

const gob::Type kRuleResult{Kind::Struct, "RuleResult", {{"Id", gob::StringType()}, {"Message", gob::StringType()}}};
const gob::Type kRuleResults{Kind::Slice, "[]RuleResult", {}, &kRuleResult};
const gob::Type kExplainError{Kind::Struct,
                              "ExplainError",
                              {{"Code", gob::IntType()}, {"CodeStr", gob::StringType()}, {"Message", gob::StringType()}}};
const gob::Type kInternal{Kind::Map, "map[string][]uint8", {}, gob::BytesType(), gob::StringType()};

// Field numbers follow the order below.
const gob::Type kQuerySample{Kind::Struct,
                             "QuerySample",
                             {
                                 {"Query", gob::UintType()},
                                 {"Database", gob::StringType()},
                                 {"User", gob::StringType()},
                                 {"Origin", gob::StringType()},
                                 {"ApplicationName", gob::StringType()},
                                 {"Host", gob::UintType()},
                                 {"Ts", gob::UintType()},
                                 {"Latency", gob::FloatType()},
                                 {"Text", gob::BytesType()},
                                 {"Truncated", gob::BoolType()},
                                 {"SampleError", gob::StringType()},
                                 {"SampleWarnings", gob::UintType()},
                                 {"Plan", gob::InterfaceType()},
                                 {"FailedRules", &kRuleResults},
                                 {"ExplainError", &kExplainError},
                                 {"ConnectionId", gob::StringType()},
                                 {"Internal", &kInternal},
                                 {"TextEmptyReason", gob::StringType()},
                             }};

const gob::Type kMetricAgentData{
    Kind::Struct, "MetricAgentData", {{"Type", gob::UintType()}, {"Name", gob::StringType()}, {"Value", gob::StringType()}}};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Float: return "float";
    case Kind::Bytes: return "bytes";
    case Kind::String: return "string";
    case Kind::Struct: return "struct";
    case Kind::Slice: return "slice";
    case Kind::Map: return "map";
    default: return "other";
  }
}

// Checks a field's kind; a string field also takes bytes and the other way
// round, as Go's decoder does.
Status want(const gob::Value& v, std::string_view field, Kind k) {
  const bool text = (k == Kind::String || k == Kind::Bytes) && (v.kind == Kind::String || v.kind == Kind::Bytes);
  if (v.kind == k || text) return {};
  return Error(bf::format("gob: field %s: %s sent for %s", field, kindName(v.kind), kindName(k)));
}

template <class U>
Status getUint(const gob::Value& v, std::string_view field, U& out) {
  if (auto st = want(v, field, Kind::Uint); !st) return st;
  if (v.u > std::numeric_limits<U>::max()) return Error(bf::format("gob: value for %q out of range", field));
  out = static_cast<U>(v.u);
  return {};
}

}  // namespace

const gob::Type& QuerySampleType() { return kQuerySample; }
const gob::Type& MetricAgentDataType() { return kMetricAgentData; }

void EncodeQuerySample(gob::Encoder& enc, const api::QuerySample& s, std::string& out) {
  enc.Encode(kQuerySample,
             [&](gob::StructWriter& w) {
               w.Uint(0, s.Query);
               w.String(1, s.Db);
               w.String(2, s.User);
               w.String(3, s.Origin);
               w.String(4, s.ApplicationName);
               w.Uint(5, s.Host);
               w.Uint(6, s.Ts);
               w.Float(7, s.Latency);
               w.String(8, s.Text);
               w.Bool(9, s.Truncated);
               w.String(10, s.SampleError);
               w.Uint(11, s.SampleWarnings);
               // 12, Plan: never sent.
               w.StructSlice(13, s.FailedRules.size(), [&](std::size_t i, gob::StructWriter& r) {
                 r.String(0, s.FailedRules[i].Id);
                 r.String(1, s.FailedRules[i].Message);
               });
               if (s.ExplainErr) {
                 w.Struct(14, [&](gob::StructWriter& e) {
                   e.Int(0, s.ExplainErr->Code);
                   e.String(1, s.ExplainErr->CodeStr);
                   e.String(2, s.ExplainErr->Message);
                 });
               }
               w.String(15, s.ConnectionId);
               w.StringMap(16, s.Internal);
               w.String(17, s.TextEmptyReason);
             },
             out);
}

void EncodeMetricAgentData(gob::Encoder& enc, const tcp::MetricAgentData& d, std::string& out) {
  enc.Encode(kMetricAgentData,
             [&](gob::StructWriter& w) {
               w.Uint(0, d.Type);
               w.String(1, d.Name);
               w.String(2, d.Value);
             },
             out);
}

Result<tcp::MetricAgentData> MetricAgentDataFromValue(const gob::Value& v) {
  if (v.kind != Kind::Struct) return Error("gob: MetricAgentData is not a struct");
  tcp::MetricAgentData d;
  for (std::size_t k = 0; k < v.fields.size(); ++k) {
    const std::string& name = v.fieldNames[k];
    const gob::Value& f = v.fields[k];
    Status st;
    if (name == "Type") {
      st = getUint(f, name, d.Type);
    } else if (name == "Name") {
      if (st = want(f, name, Kind::String); st) d.Name = f.s;
    } else if (name == "Value") {
      if (st = want(f, name, Kind::String); st) d.Value = f.s;
    }
    if (!st) return st.error();
  }
  return d;
}

Result<api::QuerySample> QuerySampleFromValue(const gob::Value& v) {
  if (v.kind != Kind::Struct) return Error("gob: QuerySample is not a struct");
  api::QuerySample s;
  for (std::size_t k = 0; k < v.fields.size(); ++k) {
    const std::string& name = v.fieldNames[k];
    const gob::Value& f = v.fields[k];
    Status st;
    auto text = [&](std::string& out) {
      if (st = want(f, name, Kind::String); st) out = f.s;
    };
    if (name == "Query") {
      st = getUint(f, name, s.Query);
    } else if (name == "Database") {
      text(s.Db);
    } else if (name == "User") {
      text(s.User);
    } else if (name == "Origin") {
      text(s.Origin);
    } else if (name == "ApplicationName") {
      text(s.ApplicationName);
    } else if (name == "Host") {
      st = getUint(f, name, s.Host);
    } else if (name == "Ts") {
      st = getUint(f, name, s.Ts);
    } else if (name == "Latency") {
      if (st = want(f, name, Kind::Float); st) s.Latency = f.f;
    } else if (name == "Text") {
      text(s.Text);
    } else if (name == "Truncated") {
      if (st = want(f, name, Kind::Bool); st) s.Truncated = f.b;
    } else if (name == "SampleError") {
      text(s.SampleError);
    } else if (name == "SampleWarnings") {
      st = getUint(f, name, s.SampleWarnings);
    } else if (name == "FailedRules") {
      if (st = want(f, name, Kind::Slice); !st) return st.error();
      for (const auto& e : f.elems) {
        if (e.kind != Kind::Struct) return Error("gob: FailedRules element is not a struct");
        api::RuleResult r;
        if (const auto* id = e.field("Id")) r.Id = id->s;
        if (const auto* m = e.field("Message")) r.Message = m->s;
        s.FailedRules.push_back(std::move(r));
      }
    } else if (name == "ExplainError") {
      if (st = want(f, name, Kind::Struct); !st) return st.error();
      api::ExplainError e;
      if (const auto* c = f.field("Code")) {
        if (auto cs = want(*c, "Code", Kind::Int); !cs) return cs.error();
        if (c->i < std::numeric_limits<int>::min() || c->i > std::numeric_limits<int>::max())
          return Error("gob: value for \"Code\" out of range");
        e.Code = static_cast<int>(c->i);
      }
      if (const auto* c = f.field("CodeStr")) e.CodeStr = c->s;
      if (const auto* m = f.field("Message")) e.Message = m->s;
      s.ExplainErr = e;
    } else if (name == "ConnectionId") {
      text(s.ConnectionId);
    } else if (name == "Internal") {
      if (st = want(f, name, Kind::Map); !st) return st.error();
      for (std::size_t e = 0; e + 1 < f.elems.size(); e += 2) s.Internal[f.elems[e].s] = f.elems[e + 1].s;
    } else if (name == "TextEmptyReason") {
      text(s.TextEmptyReason);
    }
    if (!st) return st.error();
  }
  return s;
}

}  // namespace bf::peer
