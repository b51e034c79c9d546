#pragma once

// The rotating log file: size-based rotation into dated backups, bounded in number.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"

namespace bf::log::logfile {

struct Options {
  std::int64_t MaxSize = 0;  ///< bytes; 0 or less disables rotation
  int MaxBackups = 0;        ///< 0 or less keeps every backup
};

/// One backup's rotation time ("YYYYMMDD.hhmm") and its index within that minute.
struct BackupInfo {
  std::string ts;
  int index = 0;
};

/// Appends to one file, rotates it by size into dated backups, keeps a bounded
/// number of backups and re-creates the file when it is removed while in use.
/// Not locked: the logger serialises all writes.
class Writer {
public:
  /// Opens (or creates, mode 0640) the file at once.
  static Result<std::unique_ptr<Writer>> New(std::string fileName, Options options);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Appends the bytes whole, rotating first when they would overflow MaxSize.
  Result<std::size_t> Write(std::string_view bytes);
  /// Like Write, with the rotation time given (tests).
  Result<std::size_t> WriteAt(std::string_view bytes, Time now);
  Status Close();

  /// Backups of the file, newest first.
  std::vector<BackupInfo> listBackups() const;
  const std::string& fileName() const { return fileName_; }

private:
  Writer(std::string fileName, Options options) : fileName_(std::move(fileName)), opts_(options) {}
  Status checkFile(std::size_t n, Time now);
  void rotate(Time t);
  std::string backupName(const BackupInfo& b) const;

  std::string fileName_;
  int fd_ = -1;
  Options opts_;
  bool haveLastBackup_ = false;
  BackupInfo lastBackup_;
};

}  // namespace bf::log::logfile
