// The formal rules of a conversion batch, held in a few flat arrays while
// the batch is parsed and turned into formal rules at its end.
//
// Keeping each rule's lists and strings as the batch goes would put small
// allocations that live on between the XML library's large per-document
// reader buffers; the heap then grows and shrinks around every document.
// Flat arrays grow rarely, and the formal rules are built in one go.
//
// One batch serves one conversion at a time; it holds no lock.
#ifndef FM_CORRELATE_COMMON_SRC_RULE_CONTENT_BATCH_H_
#define FM_CORRELATE_COMMON_SRC_RULE_CONTENT_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "fm_correlate_common/correlate_rule.h"
#include "fm_correlate_common/rule_content.h"

namespace Orvafm {

class RuleContentBatch {
 public:
  // The batch will hold about `rules` rules: room for them is made at once,
  // and for their entries once the first rule shows its size (at most
  // kMaxReserveBytes per array; beyond that the arrays grow as they must).
  void Expect(std::size_t rules);

  // Starts the next formal rule, with the identity fields of `rule`; the
  // objects, conditions and actions added next belong to it.
  void AddRule(const CorrelateRule_t& rule);
  // REQUIRES: AddRule() before.
  void AddObject(const RuleObject_t& object);
  void AddCondition(const RuleCondition_t& condition);
  void AddAction(const RuleAction_t& action);

  // Appends the formal rules, in the order they were started, to `formal`
  // and empties the batch.
  void MoveTo(std::list<RuleFormal_t>& formal);

 private:
  struct Text {
    std::size_t offset;
    std::size_t size;
  };
  struct Condition {
    int32_t object1;
    int32_t object2;
    int32_t fieldId;
    int32_t operationId;
    Text propName1;
    Text propName2;
    Text value;
  };
  struct Action {
    int32_t actionId;
    int32_t objectId;
    int32_t reserved;
    Text value;
  };
  struct Rule {
    int32_t ruleId;
    int32_t priority;
    signed char load;
    int32_t period;
    Text name;
    std::size_t objects = 0;  // counts of this rule's entries
    std::size_t conditions = 0;
    std::size_t actions = 0;
  };

  static constexpr std::size_t kMaxReserveBytes = std::size_t{16} << 20;

  // Room for the expected rules, each the size of the first.
  void ReserveLikeFirst();
  Text Keep(const std::string& text);
  std::string Get(const Text& text) const;

  std::size_t expected_ = 0;
  std::vector<Rule> rules_;
  std::vector<RuleObject_t> objects_;
  std::vector<Condition> conditions_;
  std::vector<Action> actions_;
  std::string texts_;  // every text of the batch, one after the other
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_SRC_RULE_CONTENT_BATCH_H_
