// Bringing a process-wide simple-rule store in step with its table.
//
// A store of the simple rules loads its kind from tbl_simple_correlation
// when it is created. When another process changes the table, this one's
// store is reloaded in place by the store's own load (the operation its
// creation runs): the set of rules is replaced by the rows of the kind
// under the store's write lock, and its next add id follows the highest
// RuleID read, so that an add after another process's add takes a new id.
// The intermittent store's load also reads its long-rule thresholds and
// counts its long rules again. Nothing is written to the table, so a reload
// announces no change of its own.
//
// A load that fails leaves the store as the load left it (empty without a
// connection, the rows read so far after a failed fetch), as at creation;
// the caller reads the kind again later.
//
// Threads: any thread, while the stores exist (the store's lock keeps its
// readers and writers out while it loads).
#ifndef FMCORR_STORE_RELOAD_H_
#define FMCORR_STORE_RELOAD_H_

namespace fmcorr {

// Reloads the process-wide store of simple kind `kind` (1 frequency, 2
// intermittent, 3 acknowledged-not-cleared), creating it first when it does
// not exist yet. kResultOk (33000), or the load's code: kResultFailed
// (33002) without a connection, kResultLoadFailed (33031) when the
// statement or a fetch failed; kResultInvalidArgument (33021) for another
// kind.
int ReloadSimpleStore(int kind);

}  // namespace fmcorr

#endif  // FMCORR_STORE_RELOAD_H_
