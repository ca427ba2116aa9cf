/*
 * Collects a header and rows of text cells and formats them only in Render, since a column's width
 * depends on every row: it measures first, then passes header and rows through one line formatter.
 */
#include "text_table.h"

#include <algorithm>

namespace fmcorr {

TextTable::TextTable(std::vector<std::string> header)
    : header_(std::move(header)), right_(header_.size(), false) {}

void TextTable::AlignRight(size_t index) {
  if (index < right_.size()) right_[index] = true;
}

void TextTable::AddRow(std::vector<std::string> cells) {
  // Short rows gain empty cells and surplus cells are cut, so Render can index width and right_ by
  // any cell's column.
  cells.resize(header_.size());
  rows_.push_back(std::move(cells));
}

std::string TextTable::Render() const {
  std::vector<size_t> width(header_.size());
  for (size_t c = 0; c < header_.size(); ++c) width[c] = header_[c].size();
  for (const auto& row : rows_)
    for (size_t c = 0; c < row.size(); ++c)
      width[c] = std::max(width[c], row[c].size());
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    std::string l;
    for (size_t c = 0; c < cells.size(); ++c) {
      if (c > 0) l += "  ";
      const std::string pad(width[c] - cells[c].size(), ' ');
      l += right_[c] ? pad + cells[c] : cells[c] + pad;
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l;
    out += '\n';
  };
  line(header_);
  for (const auto& row : rows_) line(row);
  return out;
}

}  // namespace fmcorr
