// The value of an alarm field as a condition compares it, and the
// comparison of two values by a condition's operator.
#ifndef FMCORR_ENGINE_FIELD_VALUE_H_
#define FMCORR_ENGINE_FIELD_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "fmhost/alm_record.h"

namespace fmengine {

struct FieldValue {
  bool present = false;  // false: a property the location does not have
  bool isNumber = false;
  int64_t number = 0;
  std::string text;
};

// The field `field` of `record`; for the location, the property `prop` of
// it (read with the process's location parser) or, when `prop` is empty,
// the whole text.
FieldValue ReadField(const AlmRecord_t& record, int32_t field,
                     const std::string& prop);

// A condition's Value as the other side of a comparison.
FieldValue ConstantValue(const std::string& value);

// Whether `left op right` holds; false when either side is not present or
// the operator is not one of the engines'.
bool CompareValues(int32_t op, const FieldValue& left, const FieldValue& right);

// A property of a location (the location parser's list mode); false when
// the location has none of that name.
bool LocationProperty(const std::string& location, const std::string& prop,
                      std::string* value);

// A hash of bytes that is the same on every run and machine.
uint64_t StableHash(std::string_view bytes, uint64_t seed = 0);

}  // namespace fmengine

#endif  // FMCORR_ENGINE_FIELD_VALUE_H_
