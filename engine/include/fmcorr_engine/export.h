// Symbol visibility of the engines' exported classes and functions: the
// library is built with hidden visibility, and only what is marked with
// FMCORR_ENGINE_EXPORT leaves it.
#ifndef FMCORR_ENGINE_EXPORT_H_
#define FMCORR_ENGINE_EXPORT_H_

#define FMCORR_ENGINE_EXPORT __attribute__((visibility("default")))

#endif  // FMCORR_ENGINE_EXPORT_H_
