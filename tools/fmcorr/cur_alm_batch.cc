/*
 * Folds alarm records into one pending change per Csn and writes the result to tbl_cur_alm with
 * multi-row statements. Add finds or creates the alarm's entry in changes_ through the index
 * byCsn_ and merges the record into it. Apply sorts the entries by kind, cuts each group into
 * chunks, fetches a cached command of that size, binds the values by position and executes it. The
 * binding order in the three Apply helpers must therefore match the column order in StatementText.
 * The pending changes are cleared after the last statement has succeeded.
 */
#include "cur_alm_batch.h"

#include <algorithm>

namespace fmcorr {

namespace {

// These values index kMaxRows and kColumns and form half of the key of statements_. Change::Kind
// numbers the same three names differently (kPut is 0 there), so the two enums must not be mixed.
enum Which { kRemove = 0, kPut = 1, kModify = 2 };

// Rows per statement at most: removes name one value a row, puts nine,
// modifies five. A batch's rest goes in statements of 2^k rows, so that
// each kind has a few statement texts, each prepared once.
constexpr size_t kMaxRows[] = {64, 16, 16};
constexpr int kColumns[] = {1, 9, 5};

// The rows of the statements that `n` items take, largest first.
std::vector<size_t> Chunks(size_t n, size_t max) {
  // With n = 77 and max = 64 this gives 64, 8, 4, 1; n = 0 gives no chunks. `max` must be a power
  // of two: the remainder is below it, so taking each smaller power at most once uses it up. With
  // another maximum some items could be left out.
  std::vector<size_t> out;
  for (; n >= max; n -= max) out.push_back(max);
  for (size_t p = max / 2; p > 0; p /= 2)
    if (n >= p) {
      out.push_back(p);
      n -= p;
    }
  return out;
}

// Two rows of two columns without casts give "(:r0c0, :r0c1), (:r1c0, :r1c1)". The callers bind by
// index, with row k, column c at k * columns + c, so the names must appear in that order.
std::string Placeholders(size_t rows, int columns, const char* const* casts) {
  std::string sql;
  for (size_t k = 0; k < rows; ++k) {
    if (k > 0) sql += ", ";
    sql += "(";
    for (int c = 0; c < columns; ++c) {
      if (c > 0) sql += ", ";
      const std::string name =
          ":r" + std::to_string(k) + "c" + std::to_string(c);
      sql += casts != nullptr ? "cast(" + name + " as " + casts[c] + ")" : name;
    }
    sql += ")";
  }
  return sql;
}

std::string StatementText(int which, size_t rows) {
  switch (which) {
    case kRemove: {
      // A Csn without a row matches nothing, so removing an alarm that was never stored is no
      // error.
      std::string sql = "delete from tbl_cur_alm where Csn in (";
      for (size_t k = 0; k < rows; ++k) {
        if (k > 0) sql += ", ";
        sql += ":c" + std::to_string(k);
      }
      return sql + ")";
    }
    // `excluded` is the row that was to be inserted, so a conflict overwrites all columns but the
    // key. PostgreSQL refuses such a statement when two of its rows share a Csn; the folding in
    // Add rules that out.
    case kPut:
      // Inserted, or over the row of the same Csn.
      return "insert into tbl_cur_alm (Csn, GroupId, AlarmId, Severity, "
             "AckStatus, ClearStatus, AckUtcTime, Location, NeType) values " +
             Placeholders(rows, kColumns[kPut], nullptr) +
             " on conflict (Csn) do update set GroupId = excluded.GroupId, "
             "AlarmId = excluded.AlarmId, Severity = excluded.Severity, "
             "AckStatus = excluded.AckStatus, ClearStatus = "
             "excluded.ClearStatus, AckUtcTime = excluded.AckUtcTime, "
             "Location = excluded.Location, NeType = excluded.NeType";
    default: {
      // (Csn, set the acknowledgement, its time, set the severity, the
      // severity); the values are typed, as the columns of a list of
      // values have no type of their own on PostgreSQL.
      static const char* const kCasts[] = {"integer", "integer", "bigint",
                                           "integer", "integer"};
      // One text serves an acknowledgement, a severity change or both: a flag other than 1 keeps
      // the column's old value. The join on Csn finds nothing for an alarm without a row, so no
      // row is created.
      return "update tbl_cur_alm set AckStatus = case when v.column2 = 1 then "
             "1 else AckStatus end, AckUtcTime = case when v.column2 = 1 then "
             "v.column3 else AckUtcTime end, Severity = case when v.column4 = "
             "1 then v.column5 else Severity end from (values " +
             Placeholders(rows, kColumns[kModify], kCasts) +
             ") as v where tbl_cur_alm.Csn = v.column1";
    }
  }
}

}  // namespace

CurAlmBatch::CurAlmBatch() = default;
CurAlmBatch::~CurAlmBatch() = default;

void CurAlmBatch::Add(const AlmRecord_t& r) {
  if (r.getCorrelation().suppressed) return;
  const int kind = r.getKind();
  if (kind != kAlmKindNew && !AlmKindFollowsRaise(kind)) return;
  const int32_t csn = static_cast<int32_t>(r.getCsn());
  auto it = byCsn_.find(csn);
  Change* c = it == byCsn_.end() ? nullptr : &changes_[it->second];
  if (c == nullptr) {
    // The size is read before the entry is appended, so it is the new entry's position. Positions
    // are stored rather than pointers because growth of the vector moves the entries.
    byCsn_.emplace(csn, changes_.size());
    changes_.emplace_back();
    c = &changes_.back();
    c->csn = csn;
    // Until a raise or clear is seen, the row is assumed to be in the table already, if anywhere.
    c->kind = Change::kModify;
  }
  switch (kind) {
    // A raise overrides whatever came before it, a clear included: clear then raise becomes one
    // put, which replaces any old row. The flags are reset because the put carries the complete
    // row.
    case kAlmKindNew:
      c->kind = Change::kPut;
      c->groupId = static_cast<int32_t>(r.getGroupId());
      c->alarmId = static_cast<int32_t>(r.getAlarmId());
      c->neType = static_cast<int32_t>(r.getNeType());
      c->severity = r.getSeverity();
      c->ackStatus = r.getAckStatus();
      c->clearStatus = r.getClearStatus();
      c->ackUtcTime = r.getAckUtcTime();
      c->location = r.getLocation();
      c->setAck = c->setSeverity = false;
      break;
    case kAlmKindClear:
      // Even after a raise in the same batch this stays a delete and does not cancel out, since
      // the table may hold an older row of this Csn.
      c->kind = Change::kRemove;
      c->location.clear();
      c->setAck = c->setSeverity = false;
      break;
    case kAlmKindAck:
      // The row is gone by this point of the sequence, so a late acknowledgement must not turn the
      // removal back into an update.
      if (c->kind == Change::kRemove) break;
      // In a put these fields go straight into the row to insert. In a modify the flag makes the
      // update use the time, and the status 1 comes from the statement's text.
      c->ackStatus = 1;
      c->ackUtcTime = r.getAckUtcTime();
      c->setAck = true;
      break;
    case kAlmKindChange:
      if (c->kind == Change::kRemove) break;
      c->severity = r.getSeverity();
      c->setSeverity = true;
      break;
  }
}

void CurAlmBatch::Clear() {
  // Both go together, as byCsn_ holds positions in changes_.
  changes_.clear();
  byCsn_.clear();
}

void CurAlmBatch::Forget() {
  // The commands were made on conn_ and are destroyed first. With conn_ null, the next Apply on a
  // connection prepares its statements anew.
  statements_.clear();
  conn_ = nullptr;
}

SACommand& CurAlmBatch::Statement(int which, size_t rows) {
  // A missing key gets a null slot. If making the command throws, the slot stays null and the next
  // call tries again.
  auto& slot = statements_[{which, rows}];
  if (!slot)
    slot = std::make_unique<SACommand>(conn_, StatementText(which, rows));
  return *slot;
}

void CurAlmBatch::Apply(SAConnection* conn) {
  // Only the addresses are compared, so a new connection at the old one's address would look the
  // same; Forget must be called before a connection is freed.
  if (conn != conn_) {
    Forget();
    conn_ = conn;
  }
  // These point into changes_, which must not grow before the helpers are done.
  std::vector<const Change*> removes, puts, modifies;
  for (const Change& c : changes_) {
    switch (c.kind) {
      case Change::kRemove:
        removes.push_back(&c);
        break;
      case Change::kPut:
        puts.push_back(&c);
        break;
      case Change::kModify:
        modifies.push_back(&c);
        break;
    }
  }
  // Each alarm has one change, so the order of the three does not matter.
  ApplyRemoves(removes);
  ApplyPuts(puts);
  ApplyModifies(modifies);
  // Not reached when a statement throws. Repeating the whole Apply then is harmless, since the
  // deletes, upserts and updates set absolute states.
  Clear();
}

void CurAlmBatch::ApplyRemoves(const std::vector<const Change*>& removes) {
  size_t at = 0;
  for (size_t n : Chunks(removes.size(), kMaxRows[kRemove])) {
    SACommand& cmd = Statement(kRemove, n);
    for (size_t k = 0; k < n; ++k)
      cmd.ParamByIndex(static_cast<int>(k)).setAsLong() = removes[at + k]->csn;
    cmd.Execute();
    at += n;
  }
}

void CurAlmBatch::ApplyPuts(const std::vector<const Change*>& puts) {
  size_t at = 0;
  for (size_t n : Chunks(puts.size(), kMaxRows[kPut])) {
    SACommand& cmd = Statement(kPut, n);
    for (size_t k = 0; k < n; ++k) {
      const Change& c = *puts[at + k];
      // For the third row (k = 2) base is 18, so its Severity is parameter 21.
      const int base = static_cast<int>(k) * kColumns[kPut];
      cmd.ParamByIndex(base + 0).setAsLong() = c.csn;
      cmd.ParamByIndex(base + 1).setAsLong() = c.groupId;
      cmd.ParamByIndex(base + 2).setAsLong() = c.alarmId;
      cmd.ParamByIndex(base + 3).setAsLong() = c.severity;
      cmd.ParamByIndex(base + 4).setAsLong() = c.ackStatus;
      cmd.ParamByIndex(base + 5).setAsLong() = c.clearStatus;
      cmd.ParamByIndex(base + 6).setAsLong() = static_cast<long>(c.ackUtcTime);
      cmd.ParamByIndex(base + 7).setAsString() = c.location;
      cmd.ParamByIndex(base + 8).setAsLong() = c.neType;
    }
    cmd.Execute();
    at += n;
  }
}

void CurAlmBatch::ApplyModifies(const std::vector<const Change*>& modifies) {
  size_t at = 0;
  for (size_t n : Chunks(modifies.size(), kMaxRows[kModify])) {
    SACommand& cmd = Statement(kModify, n);
    for (size_t k = 0; k < n; ++k) {
      const Change& c = *modifies[at + k];
      const int base = static_cast<int>(k) * kColumns[kModify];
      cmd.ParamByIndex(base + 0).setAsLong() = c.csn;
      cmd.ParamByIndex(base + 1).setAsLong() = c.setAck ? 1 : 0;
      // Bound even when setAck is false; the statement then ignores it. The same holds for the
      // severity below.
      cmd.ParamByIndex(base + 2).setAsLong() = static_cast<long>(c.ackUtcTime);
      cmd.ParamByIndex(base + 3).setAsLong() = c.setSeverity ? 1 : 0;
      cmd.ParamByIndex(base + 4).setAsLong() = c.severity;
    }
    cmd.Execute();
    at += n;
  }
}

}  // namespace fmcorr
