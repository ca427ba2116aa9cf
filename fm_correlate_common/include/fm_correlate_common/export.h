// Symbol visibility of the library's exported classes.
#ifndef FM_CORRELATE_COMMON_EXPORT_H_
#define FM_CORRELATE_COMMON_EXPORT_H_

#define FMCC_EXPORT __attribute__((visibility("default")))

#endif  // FM_CORRELATE_COMMON_EXPORT_H_
