/*
 * Counts refused calls per peer and thins out the entries written about them: a peer's first
 * refusal is written at once, and those that follow within the interval are added up for a later
 * entry. The mutex guards the peer table and the counts, and the writer runs after it is released.
 */
#include "refused_call_log.h"

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace Orvafm {

const char RefusedCallLog::kOtherPeers[] = "(other peers)";

// REQUIRES: max >= 3. With max 8, a ten-letter ASCII text keeps 5 bytes plus the marker; null
// gives an empty string with *cut false.
std::string CutCallerText(const char* text, size_t max, bool* cut) {
  const size_t length = text ? std::strlen(text) : 0;
  *cut = length > max;
  if (!*cut) return std::string(text ? text : "", length);
  // Room for the marker; never end inside a UTF-8 sequence.
  size_t keep = max - 3;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
    --keep;
  return std::string(text, keep) + "...";
}

RefusedCallLog::RefusedCallLog(Writer write, Clock now)
    : write_(std::move(write)), now_(std::move(now)) {}

int64_t RefusedCallLog::Now() const {
  // A supplied clock must count in milliseconds too, since its values are compared with
  // kIntervalMs.
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Call with mu_ held. The shared kOtherPeers slot is added even to a full table, which can thus
// reach kMaxPeers + 1 entries.
RefusedCallLog::Peer& RefusedCallLog::Slot(const std::string& peer, int64_t now,
                                           std::string* key) {
  *key = peer;
  auto it = peers_.find(peer);
  if (it != peers_.end()) return it->second;
  if (peers_.size() >= kMaxPeers) {
    // A peer with nothing counted whose second is over would be written at
    // once anyway: forgetting it changes nothing.
    for (auto p = peers_.begin(); p != peers_.end();) {
      if (p->second.pending == 0 && now - p->second.lastWrite >= kIntervalMs)
        p = peers_.erase(p);
      else
        ++p;
    }
    if (peers_.size() >= kMaxPeers) *key = kOtherPeers;
  }
  return peers_[*key];
}

void RefusedCallLog::Refused(const std::string& peer,
                             const std::string& userName,
                             const std::string& call) {
  const int64_t now = Now();
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++refused_;
    Peer& p = Slot(peer, now, &entry.peer);
    ++p.pending;
    p.userName = userName;
    p.call = call;
    // If one refusal is written and two more fall within the interval, the next one after it is
    // written with calls 3 and its own user name and call.
    if (p.written && now - p.lastWrite < kIntervalMs) return;
    p.written = true;
    p.lastWrite = now;
    entry.userName = p.userName;
    entry.call = p.call;
    entry.calls = p.pending;
    p.pending = 0;
  }
  // Threads can get here at the same time, so the writer must cope with concurrent calls.
  write_(entry);
}

// Writes held-back counts without waiting for the interval; otherwise they would stay until the
// same peer is refused again.
void RefusedCallLog::Flush() {
  const int64_t now = Now();
  std::vector<Entry> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [peer, p] : peers_) {
      if (p.pending == 0) continue;
      due.push_back({peer, p.userName, p.call, p.pending});
      p.pending = 0;
      p.lastWrite = now;
    }
  }
  for (const Entry& e : due) write_(e);
}

unsigned long RefusedCallLog::refusedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

}  // namespace Orvafm
