#pragma once

// Plain query events whose every answer a test sets, for feeding analytics code.

#include <string>
#include <vector>

#include "query/query_event.h"

namespace bf::analytics::testing {

struct TestEvent : query::QueryEvent {
  std::string action = "query";
  std::uint64_t affectedRows = 0;
  std::string applicationName;
  bool badIndex = false;
  std::string connectionId;
  std::string database;
  std::string digest = "select ?";
  bool truncated = false;
  // Written with its namespace because inside this class the plain name Duration finds the getter,
  // not the type.
  bf::Duration duration = 150 * kMicrosecond;
  std::string error;
  std::uint64_t examinedRows = 0;
  bool blacklisted = false;
  bool cursorOp = false;
  bf::Duration lockTime;
  bool noIndex = false;
  std::string origin;
  std::uint64_t queryId = 0x1f;
  bool slow = false;
  std::vector<bf::digest::Tag> tags;
  std::string text = "select 1";
  std::string textEmptyReason;
  bf::Time timestamp;
  std::string user;
  std::string verb = "select";
  std::uint32_t warnings = 0;

  const std::string& Action() const override { return action; }
  std::uint64_t AffectedRows() const override { return affectedRows; }
  const std::string& ApplicationName() const override { return applicationName; }
  bool BadIndexFlag() const override { return badIndex; }
  std::string ConnectionId() const override { return connectionId; }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  bf::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  std::uint64_t ExaminedRows() const override { return examinedRows; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursorOp; }
  bf::Duration LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return noIndex; }
  const std::string& Origin() const override { return origin; }
  std::uint64_t QueryID() const override { return queryId; }
  bool SlowQueryFlag() const override { return slow; }
  const std::vector<bf::digest::Tag>& Tags() const override { return tags; }
  const std::string& Text() override { return text; }
  const std::string& TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override { return text.empty(); }
  bf::Time Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  std::uint32_t Warnings() const override { return warnings; }
  bool Abandoned() const override { return action == "abandoned"; }
};

/// A test event with a user, a database, a client and a duration of its own.
struct FakeEvent : TestEvent {
  // Inherited fields cannot go in a member initialiser list, so the body overwrites the defaults
  // once TestEvent is built: the duration goes from 150 microseconds to 5 milliseconds, the query
  // id from 0x1f to 1.
  FakeEvent() {
    database = "db";
    duration = 5 * kMillisecond;
    origin = "127.0.0.1";
    queryId = 1;
    user = "u";
  }
};

}  // namespace bf::analytics::testing
