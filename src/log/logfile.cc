#include "log/logfile.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <re2/re2.h>

namespace bf::log::logfile {

Result<std::unique_ptr<Writer>> Writer::New(std::string fileName, Options options) {
  std::unique_ptr<Writer> w(new Writer(std::move(fileName), options));
  if (auto st = w->checkFile(0, Time::now()); !st) return st.error();
  return w;
}

Writer::~Writer() {
  (void)Close();
}

Status Writer::Close() {
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error(std::strerror(errno));
  }
  return {};
}

Result<std::size_t> Writer::Write(std::string_view bytes) {
  return WriteAt(bytes, Time::now());
}

Result<std::size_t> Writer::WriteAt(std::string_view bytes, Time now) {
  if (auto st = checkFile(bytes.size(), now); !st) return st.error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write " + fileName_ + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status Writer::checkFile(std::size_t n, Time now) {
  if (fd_ >= 0) {
    struct stat st {};
    if (::stat(fileName_.c_str(), &st) != 0) {
      // Removed or moved away by someone else: start a new file.
      (void)Close();
    } else if (opts_.MaxSize > 0 && st.st_size + static_cast<std::int64_t>(n) > opts_.MaxSize) {
      (void)Close();
      rotate(now);
    }
  }
  if (fd_ < 0) {
    fd_ = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd_ < 0) return Error("open " + fileName_ + ": " + std::strerror(errno));
  }
  return {};
}

std::string Writer::backupName(const BackupInfo& b) const {
  std::string name = fileName_ + "." + b.ts;
  if (b.index > 0) name += "." + std::to_string(b.index);
  return name;
}

std::vector<BackupInfo> Writer::listBackups() const {
  std::vector<BackupInfo> out;
  const std::string pattern = fileName_ + ".????????.????*";
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) != 0) {
    globfree(&g);
    return out;
  }
  static const RE2 kSuffix(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  const std::string prefix = fileName_ + ".";
  for (std::size_t i = 0; i < g.gl_pathc; ++i) {
    std::string path = g.gl_pathv[i];
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = path.substr(prefix.size());
    if (!RE2::FullMatch(rest, kSuffix)) continue;
    BackupInfo b;
    b.ts = rest.substr(0, 13);
    if (rest.size() > 13) b.index = std::atoi(rest.c_str() + 14);
    out.push_back(b);
  }
  globfree(&g);
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

void Writer::rotate(Time t) {
  std::vector<BackupInfo> listed;
  bool haveList = false;
  if (opts_.MaxBackups >= 1) {
    listed = listBackups();
    haveList = true;
    if (static_cast<int>(listed.size()) >= opts_.MaxBackups) {
      for (std::size_t i = static_cast<std::size_t>(opts_.MaxBackups - 1); i < listed.size(); ++i)
        (void)::unlink(backupName(listed[i]).c_str());
    }
  }
  const std::string ts = t.formatUtc("%Y%m%d.%H%M");
  std::string newName = fileName_ + "." + ts;
  if (!haveLastBackup_) {
    if (!haveList) listed = listBackups();
    if (!listed.empty())
      lastBackup_ = listed.front();
    else
      lastBackup_ = BackupInfo{};
    haveLastBackup_ = true;
  }
  if (ts == lastBackup_.ts) {
    ++lastBackup_.index;
    newName += "." + std::to_string(lastBackup_.index);
  } else {
    lastBackup_ = BackupInfo{ts, 0};
  }
  (void)std::rename(fileName_.c_str(), newName.c_str());
}

}  // namespace bf::log::logfile
