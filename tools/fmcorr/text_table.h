// A table for people: a header row and rows of cells, printed with columns
// padded to their widest cell (by bytes) and two blanks between columns.
// Numeric columns are right-aligned.
#ifndef FMCORR_TEXT_TABLE_H_
#define FMCORR_TEXT_TABLE_H_

#include <string>
#include <vector>

namespace fmcorr {

class TextTable {
 public:
  explicit TextTable(std::vector<std::string> header);
  // Marks column `index` as numeric (right-aligned).
  void AlignRight(size_t index);
  // REQUIRES: as many cells as header columns.
  void AddRow(std::vector<std::string> cells);
  size_t rows() const { return rows_.size(); }
  // The table, each line ending in "\n"; no trailing blanks.
  std::string Render() const;

 private:
  std::vector<std::string> header_;
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace fmcorr

#endif  // FMCORR_TEXT_TABLE_H_
