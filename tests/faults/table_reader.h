// The rule tables as the fault test compares them: each row as a text, read
// on a connection of the reader's own, beside the stores' pool.
#ifndef FMCC_TESTS_FAULTS_TABLE_READER_H_
#define FMCC_TESTS_FAULTS_TABLE_READER_H_

#include <map>
#include <string>
#include <vector>

#include "fm_correlate_common/correlate_rule.h"
#include "fm_correlate_common/simple_cor_rule.h"
#include "fmhost/sqlapi.h"

namespace fmcc_fault {

// A rule as a text holding every field the tables keep, so that two rules
// are the same text exactly when their rows are the same.
std::string Render(const Orvafm::SimpleCorRule& r);
std::string Render(const Orvafm::CorrelateRule_t& r);

// Reads rows with a connection of its own, opened for each read; a read
// that fails is a test failure and gives what was read before it. Not
// shared between threads.
class TableReader {
 public:
  explicit TableReader(std::string connectString)
      : connectString_(std::move(connectString)) {}

  // The simple rules of `kind` (of `group` when not 0), by (GroupID,
  // AlarmID).
  std::vector<std::string> SimpleRows(int kind, int group = 0);
  // The advanced rules, by RuleId.
  std::map<long, std::string> AdvancedRows();
  // The rows of `table` that match `where`, -1 when the read fails.
  long Count(const std::string& table, const std::string& where);

 private:
  template <typename F>
  void Read(const std::string& sql, F onRow);

  std::string connectString_;
};

}  // namespace fmcc_fault

#endif  // FMCC_TESTS_FAULTS_TABLE_READER_H_
