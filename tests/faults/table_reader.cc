/*
 * Turns rules from memory and rows from the database into the same text form, so that tests can
 * compare them as strings. Simple rows are first read back into a rule and go through Render,
 * while advanced rows are written out directly from their columns. A change to the advanced format
 * therefore has to be made in both Render and AdvancedRows.
 */
#include "faults/table_reader.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/simple_rule_row.h"

namespace fmcc_fault {

std::string Render(const Orvafm::SimpleCorRule& r) {
  std::ostringstream out;
  out << "rule " << r.RuleID << " g" << r.GroupID << " a" << r.AlarmID << " e"
      << r.Enabled << " st" << r.SecondTimes << " t" << r.Times << " s"
      << r.Strategy << " ac" << r.AlarmCategory << " [" << r.Comments << "]";
  return out.str();
}

std::string Render(const Orvafm::CorrelateRule_t& r) {
  std::ostringstream out;
  out << "adv " << r.id.getRuleID() << " p" << r.rulePriority << " l"
      << static_cast<int>(r.ruleLoad) << " d" << r.rulePeriod << " ["
      << r.ruleName << "] [" << r.xmlRule << "] [" << r.hmRule << "] [";
  // Each pair ends in a comma, the last one too: group 201 with alarm 57 gives "201-57,". The
  // result has to equal the AlmInfos column character for character.
  for (const auto& a : r.almInfos) out << a.groupId << "-" << a.alarmId << ",";
  out << "]";
  return out.str();
}

// The template is defined in this source file, so only the methods here can use it. The connection
// lives inside the try block and is gone when Read returns.
template <typename F>
void TableReader::Read(const std::string& sql, F onRow) {
  try {
    SAConnection conn;
    conn.Connect(connectString_);
    SACommand cmd(&conn, sql);
    cmd.setOption("PreFetchRows", 200L);
    cmd.Execute();
    while (cmd.FetchNext()) onRow(cmd);
  } catch (const SAException& e) {
    ADD_FAILURE() << "cannot read the table: " << sql << ": " << e.ErrText();
  }
}

std::vector<std::string> TableReader::SimpleRows(int kind, int group) {
  std::string sql =
      "select RuleID, GroupID, AlarmID, Enabled, SecondTimes, Times, "
      "Strategy, AlarmCategory, Comments from tbl_simple_correlation "
      "where CorelationCategory = " +
      std::to_string(kind);
  if (group != 0) sql += " and GroupID = " + std::to_string(group);
  // The sort makes the result comparable with a list: within one group the rows come by alarm, the
  // order SimpleWorker::Check expects.
  sql += " order by GroupID, AlarmID";
  std::vector<std::string> out;
  Read(sql, [&out](SACommand& cmd) {
    out.push_back(Render(fmcc_test::SimpleRuleFromRow(cmd)));
  });
  return out;
}

std::map<long, std::string> TableReader::AdvancedRows() {
  std::map<long, std::string> out;
  Read(
      "select RuleId, RulePriority, RuleLoad, RulePeriod, RuleName, "
      "XmlRule, HmRule, AlmInfos from tbl_cor_rule",
      [&out](SACommand& cmd) {
        // The field numbers follow the column order of the query above, so the two must change
        // together.
        std::ostringstream row;
        row << "adv " << cmd.Field(0).asLong() << " p" << cmd.Field(1).asLong()
            << " l" << cmd.Field(2).asLong() << " d" << cmd.Field(3).asLong()
            << " [" << cmd.Field(4).asString() << "] ["
            << cmd.Field(5).asString() << "] [" << cmd.Field(6).asString()
            << "] [" << cmd.Field(7).asString() << "]";
        out[cmd.Field(0).asLong()] = row.str();
      });
  return out;
}

long TableReader::Count(const std::string& table, const std::string& where) {
  long n = -1;
  Read("select count(*) from " + table + " where " + where,
       [&n](SACommand& cmd) { n = cmd.Field(0).asLong(); });
  return n;
}

}  // namespace fmcc_fault
