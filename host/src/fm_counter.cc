/*
 * Keeps running totals by name for the whole process. Counter objects add their share to a total
 * and take it back when destroyed, all under one mutex.
 */
#include "fmhost/fm_counter.h"

#include <map>
#include <mutex>

namespace {

struct Counts {
  std::mutex mu;
  std::map<std::string, long> byName;
};

// Never destroyed: holders may outlive static destruction.
Counts& TheCounts() {
  static Counts* counts = new Counts;
  return *counts;
}

// REQUIRES: c.mu held. A total that reaches zero is removed, and v is copied first because the
// erase destroys it.
long AddLocked(Counts& c, const std::string& name, long n) {
  long& v = c.byName[name];
  v += n;
  const long now = v;
  if (now == 0) c.byName.erase(name);
  return now;
}

}  // namespace

CFMCounter::CFMCounter(const std::string& name, long initial)
    : m_strName(name), m_lHeld(initial) {
  Counts& c = TheCounts();
  std::lock_guard<std::mutex> l(c.mu);
  AddLocked(c, m_strName, initial);
}

CFMCounter::~CFMCounter() {
  Counts& c = TheCounts();
  std::lock_guard<std::mutex> l(c.mu);
  // A counter created with 2 and raised by 3 takes back 5 here.
  AddLocked(c, m_strName, -m_lHeld);
}

long CFMCounter::addCount(long n) {
  Counts& c = TheCounts();
  std::lock_guard<std::mutex> l(c.mu);
  m_lHeld += n;
  return AddLocked(c, m_strName, n);
}

long CFMCounter::getCount(const std::string& name) {
  Counts& c = TheCounts();
  std::lock_guard<std::mutex> l(c.mu);
  auto it = c.byName.find(name);
  return it == c.byName.end() ? 0 : it->second;
}
