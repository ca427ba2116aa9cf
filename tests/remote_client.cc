// A command-line client of the remote rule interface, run by the tests as a
// separate process so that calls really go over the wire.
//
//   remote_client CORBALOC KEYFILE USER [calls=N] get CATEGORY
//   remote_client CORBALOC KEYFILE USER [calls=N] set OP RULE...
//
// KEYFILE is read for the access key; "-" sends an empty key and a path
// starting with "wrong:" sends the rest of the argument as the key. A USER
// of the form "C*N" (one character, a star, a number) sends N characters C,
// for names longer than a command line takes. "calls=N" makes the same call
// N times over one connection, each with its own output. Each
// RULE is "Category:RuleID:GroupID:AlarmID:SecondTimes:Comments". Output:
// "rc=<result>" then, for get, one line per rule:
// "RuleID GroupID AlarmID Enabled SecondTimes Times Strategy Category
// AlarmCategory Comments". A refused call prints "NO_PERMISSION" and exits
// with 3; any other failure exits with 2.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fmhost_idl/simple_correlation.hh"

namespace {

// "C*N" as N characters C; any other text as it is.
std::string UserName(const std::string& given) {
  if (given.size() > 2 && given[1] == '*' &&
      given.find_first_not_of("0123456789", 2) == std::string::npos)
    return std::string(std::strtoul(given.c_str() + 2, nullptr, 10), given[0]);
  return given;
}

std::string ReadKey(const std::string& source) {
  if (source == "-") return "";
  if (source.rfind("wrong:", 0) == 0) return source.substr(6);
  std::ifstream in(source);
  std::string key;
  std::getline(in, key);
  return key;
}

bool ParseRule(const std::string& text, FmIdl::SimpleCorrelation& rule) {
  std::istringstream in(text);
  std::string field[6];
  for (int i = 0; i < 5; ++i)
    if (!std::getline(in, field[i], ':')) return false;
  std::getline(in, field[5]);
  rule.CorelationCategory = std::atoi(field[0].c_str());
  rule.RuleID = std::atoi(field[1].c_str());
  rule.GroupID = std::atoi(field[2].c_str());
  rule.AlarmID = std::atoi(field[3].c_str());
  rule.SecondTimes = std::atoi(field[4].c_str());
  rule.Enabled = 1;
  rule.Times = 3;
  rule.Strategy = 4;
  rule.AlarmCategory = 1;
  rule.Comments = CORBA::string_dup(field[5].c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: remote_client CORBALOC KEYFILE USER get|set ...\n";
    return 2;
  }
  int calls = 1;
  const std::string calling = argv[4];
  if (calling.rfind("calls=", 0) == 0) {
    calls = std::atoi(calling.c_str() + 6);
    for (int i = 4; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
    if (argc < 6) {
      std::cerr << "usage: remote_client CORBALOC KEYFILE USER get|set ...\n";
      return 2;
    }
  }
  int orbArgc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, nullptr);
  int rc = 2;
  FmIdl::SimpleCorrelationMgr_var mgr;
  try {
    CORBA::Object_var obj = orb->string_to_object(argv[1]);
    mgr = FmIdl::SimpleCorrelationMgr::_narrow(obj);
    if (CORBA::is_nil(mgr)) throw CORBA::OBJECT_NOT_EXIST();
  } catch (const CORBA::Exception& e) {
    std::cerr << "CORBA exception " << e._name() << "\n";
    orb->destroy();
    return 2;
  }
  FmIdl::SecurityToken token;
  token.UserName = CORBA::string_dup(UserName(argv[3]).c_str());
  std::string key = ReadKey(argv[2]);
  token.AccessKey = CORBA::string_dup(key.c_str());
  const std::string command = argv[4];
  FmIdl::SimpleCorrelationSeq batch;
  if (command == "set") {
    batch.length(static_cast<CORBA::ULong>(argc - 6));
    for (int i = 6; i < argc; ++i)
      if (!ParseRule(argv[i], batch[static_cast<CORBA::ULong>(i - 6)])) {
        std::cerr << "bad rule " << argv[i] << "\n";
        orb->destroy();
        return 2;
      }
  }
  for (int call = 0; call < calls; ++call) {
    try {
      if (command == "get") {
        FmIdl::SimpleCorrelationSeq_var rules;
        CORBA::Long result =
            mgr->getRules(token, std::atoi(argv[5]), rules.out());
        std::cout << "rc=" << result << "\n";
        for (CORBA::ULong i = 0; i < rules->length(); ++i) {
          const FmIdl::SimpleCorrelation& r = rules[i];
          std::cout << r.RuleID << " " << r.GroupID << " " << r.AlarmID << " "
                    << r.Enabled << " " << r.SecondTimes << " " << r.Times
                    << " " << r.Strategy << " " << r.CorelationCategory << " "
                    << r.AlarmCategory << " " << r.Comments.in() << "\n";
        }
        rc = 0;
      } else if (command == "set") {
        CORBA::Long result = mgr->setRules(token, std::atoi(argv[5]), batch);
        std::cout << "rc=" << result << "\n";
        rc = 0;
      }
    } catch (const CORBA::NO_PERMISSION&) {
      std::cout << "NO_PERMISSION\n";
      rc = 3;
    } catch (const CORBA::Exception& e) {
      std::cerr << "CORBA exception " << e._name() << "\n";
      rc = 2;
    }
  }
  std::cout.flush();
  orb->destroy();
  return rc;
}
