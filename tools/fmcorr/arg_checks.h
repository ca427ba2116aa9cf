// Checks of command-line values for fmcorr's options, and the options that
// several commands share. A value they refuse is a usage error (exit 2);
// the message names the option and the values it takes in plain numbers,
// e.g. "--ago: -5 is not 0 or more".
#ifndef FMCORR_ARG_CHECKS_H_
#define FMCORR_ARG_CHECKS_H_

#include <CLI/CLI.hpp>

#include <string>

namespace fmcorr {

// A whole number from `lo` to `hi`, both included.
CLI::Validator InRange(long lo, long hi);

// A number from `lo` to `hi`, both included (fractions allowed).
CLI::Validator InRange(double lo, double hi);

// A whole number of `lo` or more.
CLI::Validator AtLeast(long lo);

// A dotted IPv4 address ("127.0.0.1").
CLI::Validator Ipv4Address();

// HOST:PORT with a non-empty host and a decimal port of at most 65535.
bool IsHostPort(const std::string& text);
CLI::Validator HostPort();

// A name in a JetStream cluster (a stream, a bucket, a process): 1 to 64
// bytes of A-Z, a-z, 0-9, '_' and '-' (no '.', wildcard, blank or path
// separator, which the servers give meanings of their own).
bool IsNatsName(const std::string& text);
CLI::Validator NatsName();

// Adds --engines to `command`: the correlation engines of a run, 1..5.
// `*engines` is left as it is (0: the setting) unless the option is given.
CLI::Option* AddEnginesOption(CLI::App* command, int* engines);

}  // namespace fmcorr

#endif  // FMCORR_ARG_CHECKS_H_
