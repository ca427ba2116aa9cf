/*
 * Builds the CLI11 validators that options attach with check(), so that a bad value is refused
 * while the command line is parsed. Each one is a lambda that returns an empty string to accept a
 * value and a message to refuse it, paired with a short description of the values it takes. The
 * numeric ones share one strict parse and keep copies of their bounds, since they run after the
 * function that made them has returned. The name and host checks are plain predicates wrapped in a
 * validator.
 */
#include "arg_checks.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fmcorr {

namespace {

// The value as a number, or false when it is not one.
bool ReadNumber(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The number must use up the whole text, so "5s" is refused. NaN is refused here because every
  // comparison with it is false, so it would pass the callers' bound checks.
  if (end != text.c_str() + text.size() || std::isnan(v)) return false;
  *out = v;  // out of the double range: +-HUGE_VAL, refused by any bound
  return true;
}

// %g drops trailing zeros: 0.5 reads "0.5", where std::to_string gives "0.500000". It keeps six
// significant digits.
std::string Text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

}  // namespace

CLI::Validator InRange(long lo, long hi) {
  const std::string range = std::to_string(lo) + " to " + std::to_string(hi);
  return CLI::Validator(
      [lo, hi, range](std::string& in) {
        double v = 0;
        if (!ReadNumber(in, &v)) return "'" + in + "' is not a number";
        if (v < static_cast<double>(lo) || v > static_cast<double>(hi))
          return in + " is not in range " + range;
        return std::string();
      },
      range);
}

CLI::Validator InRange(double lo, double hi) {
  const std::string range = Text(lo) + " to " + Text(hi);
  return CLI::Validator(
      [lo, hi, range](std::string& in) {
        double v = 0;
        if (!ReadNumber(in, &v)) return "'" + in + "' is not a number";
        if (v < lo || v > hi) return in + " is not in range " + range;
        return std::string();
      },
      range);
}

CLI::Validator AtLeast(long lo) {
  const std::string range = std::to_string(lo) + " or more";
  return CLI::Validator(
      [lo, range](std::string& in) {
        double v = 0;
        if (!ReadNumber(in, &v)) return "'" + in + "' is not a number";
        if (v < static_cast<double>(lo)) return in + " is not " + range;
        return std::string();
      },
      range);
}

CLI::Validator Ipv4Address() {
  return CLI::Validator(
      [](std::string& in) {
        in_addr addr;
        // inet_pton returns 1 only for four decimal parts, so "10.1" is refused. The parsed
        // address itself is not used.
        return inet_pton(AF_INET, in.c_str(), &addr) == 1
                   ? std::string()
                   : "'" + in + "' is not an IPv4 address";
      },
      "IPv4");
}

bool IsNatsName(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

CLI::Validator NatsName() {
  return CLI::Validator(
      [](std::string& in) {
        return IsNatsName(in) ? std::string()
                              : "'" + in +
                                    "' is not 1 to 64 letters, digits, '_' "
                                    "or '-'";
      },
      "NAME");
}

bool IsHostPort(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string port = text.substr(colon + 1);
  // The length test comes before the conversion, so atol cannot overflow: "h:65535" passes,
  // "h:65536" fails on its value and "h:100000" on its length.
  return !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string::npos &&
         std::atol(port.c_str()) <= 65535;
}

CLI::Validator HostPort() {
  return CLI::Validator(
      [](std::string& in) {
        return IsHostPort(in) ? std::string()
                              : "must be HOST:PORT, not '" + in + "'";
      },
      "HOST:PORT");
}

CLI::Option* AddEnginesOption(CLI::App* command, int* engines) {
  // The L suffixes pick the long overload of InRange; plain ints convert equally well to long and
  // double, and the call would be ambiguous.
  return command
      ->add_option("--engines", *engines,
                   "Correlation engines, 1..5 (default: the setting)")
      ->check(InRange(1L, 5L));
}

}  // namespace fmcorr
