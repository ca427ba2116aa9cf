// TEST-ONLY SWITCH of the SQL client layer (sqlapi.h): loses the answer of
// one statement that the database has done.
//
// A client cannot tell whether a write whose connection broke before the
// answer came was done or not; the stores keep such a write "in doubt" and
// settle it before their next change. On a server this happens when the
// connection breaks after the server committed; an SQLite file has no such
// moment, so tests make it with this switch, on either backend:
//
//   fmhost_test::ArmLostAnswer("insert into tbl_simple_correlation");
//   store->setRule(...);             // the row is inserted and committed,
//                                    // the call hears a lost connection
//   EXPECT_TRUE(fmhost_test::LostAnswerFired());
//
// Once armed, the next statement of the process whose text contains the
// armed text (SACommand::Execute), or the next commit when the armed text
// is "COMMIT" (SAConnection::Commit), runs as usual. When it succeeds, its
// connection is closed (isConnected() is false from then on, and the pool
// reopens it before lending it again) and the call throws SAException as
// the connection's loss would: the database has done the work, the caller
// hears only that the connection is gone. Outside a transaction the
// statement's work is committed; inside one it is lost with the connection,
// so the commit is what to arm for a write made in a transaction. The
// switch fires once and is then disarmed; a statement that fails leaves it
// armed.
//
// Nothing in the libraries or the host programs arms it: disarmed, it costs
// each statement one atomic load. Thread-safe.
#ifndef FMHOST_LOST_ANSWER_H_
#define FMHOST_LOST_ANSWER_H_

#include <string>

#include "fmhost/export.h"

namespace fmhost_test {

// Arms the switch for `text`, replacing an earlier arming, and clears
// LostAnswerFired(). An empty text disarms it.
FMHOST_EXPORT void ArmLostAnswer(const std::string& text);

// Disarms the switch; LostAnswerFired() keeps its value.
FMHOST_EXPORT void DisarmLostAnswer();

// True when the switch fired since it was last armed.
FMHOST_EXPORT bool LostAnswerFired();

}  // namespace fmhost_test

#endif  // FMHOST_LOST_ANSWER_H_
