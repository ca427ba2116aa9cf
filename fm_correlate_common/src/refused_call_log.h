// What refused remote calls leave behind, bounded: the caller's texts are cut
// to a fixed length, and each peer gets at most one record a second.
//
//   RefusedCallLog log([](const RefusedCallLog::Entry& e) { Write(e); });
//   log.Refused(peer, userName, "setRules");   // every refused call
//   ...
//   log.Flush();   // the calls counted but not yet written
//
// The first refused call of a peer is written at once. Calls from the same
// peer within a second of its last record are only counted; the next call
// after that second is written as one entry standing for itself and every
// call counted since. The refusal itself never waits for this: the log
// decides what is written, not what is refused.
//
// At most kMaxPeers peers are told apart; when the table is full, a peer not
// in it is counted under kOtherPeers. Thread-safe; `write` is called without
// the log's lock held, on the thread of the call it writes.
#ifndef FM_CORRELATE_COMMON_SRC_REFUSED_CALL_LOG_H_
#define FM_CORRELATE_COMMON_SRC_REFUSED_CALL_LOG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Orvafm {

// The longest user name of a refused call that is audited or traced, in
// bytes. A longer one keeps its first bytes, cut at a character boundary,
// and ends in "...".
constexpr size_t kMaxRefusedUserNameBytes = 64;

// `text` (null: empty) cut to at most `max` bytes as above; `cut` tells
// whether it was. REQUIRES: max >= 4.
std::string CutCallerText(const char* text, size_t max, bool* cut);

class RefusedCallLog {
 public:
  struct Entry {
    std::string peer;      // the peer, or kOtherPeers
    std::string userName;  // of the newest call it stands for (already cut)
    std::string call;      // the operation of that call
    unsigned long calls;   // the refused calls it stands for, >= 1
  };
  using Writer = std::function<void(const Entry&)>;
  // Milliseconds of a monotonic clock.
  using Clock = std::function<int64_t()>;

  static constexpr int64_t kIntervalMs = 1000;
  static constexpr size_t kMaxPeers = 256;
  static const char kOtherPeers[];

  // `now` defaults to the steady clock.
  explicit RefusedCallLog(Writer write, Clock now = Clock());

  // Counts one refused call of `peer`, and writes it (with those counted
  // before) when the peer's last record is kIntervalMs old or there is none.
  void Refused(const std::string& peer, const std::string& userName,
               const std::string& call);

  // Writes one entry for each peer with calls counted but not written; each
  // such peer's second starts anew.
  void Flush();

  // Refused calls counted since construction.
  unsigned long refusedCount() const;

 private:
  struct Peer {
    bool written = false;
    int64_t lastWrite = 0;
    unsigned long pending = 0;
    std::string userName;
    std::string call;
  };
  int64_t Now() const;
  // The table entry for `peer`. REQUIRES: mu_ held.
  Peer& Slot(const std::string& peer, int64_t now, std::string* key);

  const Writer write_;
  const Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, Peer> peers_;
  unsigned long refused_ = 0;
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_SRC_REFUSED_CALL_LOG_H_
