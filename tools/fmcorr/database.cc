// The database helpers of commands.h.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "commands.h"
#include "fm_correlate_common/result_code.h"
#include "fmhost/db_maintain.h"

namespace fmcorr {

// An empty result means "not known to be missing". Only ENOENT counts, so a file that exists but
// cannot be reached is left to the general error; errno is read only after stat has failed.
std::string MissingDatabase() {
  const std::string file = Orvafmdb::CDBMaintain::sqliteFile();
  struct stat st;
  if (file.empty() || ::stat(file.c_str(), &st) == 0 || errno != ENOENT)
    return std::string();
  return "the database " + file + " does not exist; run 'fmcorr init'";
}

void OpenDatabaseOrThrow() {
  auto* db = Orvafmdb::CDBMaintain::instance();
  if (db->Init(5) == Orvafm::kResultOk) return;
  // Checked after Init has failed, and ahead of its error text, because this message tells the
  // user what to run.
  const std::string missing = MissingDatabase();
  if (!missing.empty()) throw CommandError(missing);
  const std::string why = db->initError();
  throw CommandError(why.empty() ? std::string("cannot open the database")
                                 : why);
}

std::string DatabaseSaid() {
  const std::string cause = Orvafmdb::CFMDBTools::lastError();
  return cause.empty() ? std::string() : "; the database said: " + cause;
}

}  // namespace fmcorr
