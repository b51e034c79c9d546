// The records of the peer link in the gob stream: QuerySample to the peer,
// MetricAgentData from it.
#pragma once

#include <string>

#include "api/records.h"
#include "common/result.h"
#include "gob/gob.h"
#include "tcp/handler.h"

namespace bf::peer {

/// The described type of a sample, with the peer's field names. `Plan` is an
/// interface field that is declared but never sent: a plan would need a
/// concrete type the peer has registered.
const gob::Type& QuerySampleType();
/// The described type of the peer's message.
const gob::Type& MetricAgentDataType();

/// Appends one sample (and, first time on this stream, its type descriptions).
void EncodeQuerySample(gob::Encoder& enc, const api::QuerySample& s, std::string& out);
/// Appends one peer message (tests and tools stand in for the peer with it).
void EncodeMetricAgentData(gob::Encoder& enc, const tcp::MetricAgentData& d, std::string& out);

/// The peer's message from a decoded value. A `Type` above 255 is out of
/// range, a field of another kind than described is an error; fields the
/// record does not have are ignored.
Result<tcp::MetricAgentData> MetricAgentDataFromValue(const gob::Value& v);
/// A sample from a decoded value (the inverse of EncodeQuerySample).
Result<api::QuerySample> QuerySampleFromValue(const gob::Value& v);

}  // namespace bf::peer
