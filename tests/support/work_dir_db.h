// Test support: a statement run on the database of an fmcorr working
// directory through the host's database layer, the way the program opens
// it.
#ifndef FMCC_TESTS_SUPPORT_WORK_DIR_DB_H_
#define FMCC_TESTS_SUPPORT_WORK_DIR_DB_H_

#include <filesystem>
#include <string>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fmhost/db_maintain.h"
#include "fmhost/setting.h"
#include "fmhost/sqlapi.h"

namespace fmcc_test {

using TextRow = std::vector<std::string>;

// Runs `sql` on `dir`/fmcorr.db in a transaction of its own and returns
// the rows it gives, each column as text. The process's settings point at
// that database and the trace file `trace` afterwards; the database layer
// is started for the call and destroyed after it. False, with "no db" or
// "SAException <text>" in `error`, when the database cannot be opened or
// the statement fails. REQUIRES: nothing else in the process uses the
// database layer meanwhile.
inline bool WorkDirRows(const std::filesystem::path& dir,
                        const std::filesystem::path& trace,
                        const std::string& sql, std::vector<TextRow>* rows,
                        std::string* error) {
  auto* s = OrvaSetting::Setting::instance();
  s->setParamValue("/orva/ifms/trace/file", trace.string());
  s->setParamValue("/orva/ifms/fmdb/connection",
                   "sqlite3://db=" + (dir / "fmcorr.db").string());
  Orvafmdb::CDBMaintain::destroy();
  bool ok = false;
  try {
    if (Orvafmdb::CDBMaintain::instance()->Init(1) != Orvafm::kResultOk) {
      *error = "no db";
    } else {
      FMAutoTransaction tran(Orvafmdb::CDBMaintain::instance()->GetDBPool(),
                             1000);
      SAPooledConnection conn = tran.getConn();
      SACommand cmd(conn.ptr(), sql);
      cmd.Execute();
      while (cmd.isResultSet() && cmd.FetchNext()) {
        TextRow row;
        for (long i = 0; i < cmd.FieldCount(); ++i)
          row.push_back(std::string(cmd.Field(static_cast<int>(i)).asString()));
        rows->push_back(row);
      }
      ok = true;
    }
  } catch (const SAException& e) {
    *error = std::string("SAException ") + e.what();
  }
  Orvafmdb::CDBMaintain::destroy();
  return ok;
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_WORK_DIR_DB_H_
