// An SQLite database file of the fault test whose modes it changes.
#ifndef FMCC_TESTS_FAULTS_SQLITE_FILE_H_
#define FMCC_TESTS_FAULTS_SQLITE_FILE_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace fmcc_fault {

// A directory with a database file; the modes of the file and its -wal and
// -shm can be changed. The file is made writable again and the directory
// removed at the end. One thread uses an object at a time.
class SqliteFile {
 public:
  SqliteFile() = default;
  ~SqliteFile() { SetMode(0644); }
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  bool ok() const { return dir_.ok(); }
  std::string path() const { return (dir_ / "fault.db").string(); }
  std::string ConnectString() const { return "sqlite3://db=" + path(); }

  void SetMode(mode_t mode) {
    for (const char* suffix : {"", "-wal", "-shm"})
      ::chmod((path() + suffix).c_str(), mode);
  }
  // True when the file modes bind this process.
  bool ModesBind() const {
    const int fd = ::open(path().c_str(), O_RDWR);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }

 private:
  fmcc_test::TempDir dir_{"fmcc-fault-sqlite."};
};

}  // namespace fmcc_fault

#endif  // FMCC_TESTS_FAULTS_SQLITE_FILE_H_
