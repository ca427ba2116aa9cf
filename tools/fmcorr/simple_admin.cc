#include "simple_admin.h"

#include "commands.h"
#include "simple_rules.h"

namespace fmcorr {

SimpleAdmin::SimpleAdmin(const std::string& remote) : remote_(remote) {
  if (!remote_.empty())
    throw CommandError("--remote is not available in this build");
}

SimpleAdmin::~SimpleAdmin() { DestroySimpleStores(); }

long SimpleAdmin::List(int kind, std::vector<Orvafm::SimpleCorRule>* rules) {
  Orvafm::SimpleCorRuleCfg* store = SimpleStore(kind);
  if (store == nullptr) return 33021;
  store->getAllRules(*rules);
  return 33000;
}

long SimpleAdmin::Apply(int kind, int op,
                        std::vector<Orvafm::SimpleCorRule>* rules) {
  Orvafm::SimpleCorRuleCfg* store = SimpleStore(kind);
  if (store == nullptr) return 33021;
  long first = 33000;
  bool same = true;
  size_t failed = 0;
  for (size_t i = 0; i < rules->size(); ++i) {
    long id = 0;
    const int rc = store->setRule(
        static_cast<Orvafm::SimpleCorRuleCfg::Operation>(op), (*rules)[i], id);
    if (i == 0) first = rc;
    if (rc != first) same = false;
    if (rc == 33000)
      (*rules)[i].RuleID = static_cast<int32_t>(id);
    else
      ++failed;
  }
  if (same || rules->size() == 1) return first;
  return failed == rules->size() ? 33002 : 33001;
}

}  // namespace fmcorr
