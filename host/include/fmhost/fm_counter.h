// Process-wide named counts. Each holder adds to the count of its name and
// gives everything it added back when it is destroyed, so the count of a
// name tells how much the live holders of that name hold together.
//
//   CFMCounter c("Job", 0);
//   if (c.addCount(1) > 1) return;  // another holder of "Job" is live
//
// Thread-safe: all counts share one mutex.
#ifndef FMHOST_FM_COUNTER_H_
#define FMHOST_FM_COUNTER_H_

#include <string>

#include "fmhost/export.h"

class FMHOST_EXPORT CFMCounter {
 public:
  // Adds `initial` to the count of `name`.
  CFMCounter(const std::string& name, long initial);
  // Takes back everything this holder added.
  ~CFMCounter();
  CFMCounter(const CFMCounter&) = delete;
  CFMCounter& operator=(const CFMCounter&) = delete;

  // Adds `n` to the count of the name and returns the count afterwards.
  long addCount(long n);

  // The current count of `name` (0 when no holder has added to it).
  static long getCount(const std::string& name);

 private:
  std::string m_strName;
  long m_lHeld;
};

#endif  // FMHOST_FM_COUNTER_H_
