// The access key of the remote rule interface.
//
// The key lives in a file named by the setting "/orva/ifms/remote/KeyFile":
// one line holding the key (64 hexadecimal digits when made by
// SetUpKeyFile). Only its owner may read it (mode 0600). Callers of the
// remote interface send the key in their SecurityToken; the server compares
// it with the file's in constant time. The key is never traced, printed or
// logged by any function here.
#ifndef FMHOST_REMOTE_KEY_H_
#define FMHOST_REMOTE_KEY_H_

#include <string>

#include "fmhost/export.h"

namespace Orvaremote {

// The setting that names the key file.
FMHOST_EXPORT extern const char kKeyFileSetting[];

// Host set-up: makes sure that `path` holds a key. When the file exists and
// holds a key and `replace` is false, it is kept. Otherwise a fresh key of
// 32 bytes from /dev/urandom is written, as hex text, to a new file of mode
// 0600 that then replaces `path` in one step. Returns 0, or non-zero with a
// level-5 trace; on failure no key file is left behind beyond what was
// there before.
FMHOST_EXPORT int SetUpKeyFile(const std::string& path, bool replace = false);

// Reads the key of the file `path` into `key` (trailing blanks and line ends
// dropped). Returns 0, or non-zero with a level-5 trace when the file cannot
// be read or holds no key; then `key` is empty.
FMHOST_EXPORT int ReadKeyFile(const std::string& path, std::string& key);

// True when `offered` equals the key in the file that kKeyFileSetting names.
// False (level-5 trace, never naming a key) when the setting is unset or the
// file cannot be read or holds no key: without a key file nobody gets in.
// The file is read on every call, so replacing it (SetUpKeyFile(path,
// true)) rotates the key without a restart.
FMHOST_EXPORT bool CheckAccessKey(const std::string& offered);

// Compares two keys in time that depends on their lengths only.
FMHOST_EXPORT bool KeysEqual(const std::string& a, const std::string& b);

}  // namespace Orvaremote

#endif  // FMHOST_REMOTE_KEY_H_
