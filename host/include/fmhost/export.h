// Symbol visibility for the host layer and the library.
#ifndef FMHOST_EXPORT_H_
#define FMHOST_EXPORT_H_

#define FMHOST_EXPORT __attribute__((visibility("default")))

#endif  // FMHOST_EXPORT_H_
