#pragma once

#include <string>
#include <vector>

#include "pgsql/query.h"

namespace bf::analytics::testing {

/// A query event with plain fields, for feeding analytics code in tests.
class FakeEvent : public query::QueryEvent {
public:
  std::string action = "query";
  std::uint64_t affectedRows = 0;
  std::string applicationName;
  std::string connectionId;
  std::string database = "db";
  std::string digest = "select ?";
  bf::Duration duration = 5 * kMillisecond;
  std::string error;
  bool cursorOp = false;
  std::string origin = "127.0.0.1";
  std::uint64_t queryId = 1;
  std::vector<digest::Tag> tags;
  std::string text = "select 1";
  std::string textEmptyReason;
  bf::Time timestamp;
  std::string user = "u";
  std::string verb = "select";
  std::uint32_t warnings = 0;

  const std::string& Action() const override { return action; }
  std::uint64_t AffectedRows() const override { return affectedRows; }
  const std::string& ApplicationName() const override { return applicationName; }
  bool BadIndexFlag() const override { return false; }
  std::string ConnectionId() const override { return connectionId; }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return false; }
  bf::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  std::uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return cursorOp; }
  bf::Duration LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return origin; }
  std::uint64_t QueryID() const override { return queryId; }
  bool SlowQueryFlag() const override { return false; }
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  const std::string& Text() override { return text; }
  const std::string& TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override { return text.empty(); }
  bf::Time Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  std::uint32_t Warnings() const override { return warnings; }
};

}  // namespace bf::analytics::testing
