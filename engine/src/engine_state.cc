/*
 * Decides for each alarm record what the rules make of it, marks it and passes it on. A raise is
 * related to open root episodes, held while a root may still come, or finished at once: it opens
 * its own episodes and is counted by the intermittent and frequency rules. Updates and clears
 * follow the mark kept for their raise under its CSN. Time is the highest record time seen or the
 * time given to Advance, and moving it releases holds and ends intermittent episodes. Results
 * gather in out_ until Flush hands them over. Nothing here locks, so calls must come one at a
 * time.
 */
#include "engine_state.h"

#include <algorithm>

#include "field_value.h"
#include "fmcorr_engine/result.h"
#include "fmcorr_engine/rule_check.h"
#include "fmhost/alm_record.h"

namespace fmengine {

namespace {

// Record times are held within +-10^15 ms (some 31,000 years around 1970).
constexpr int64_t kTimeLimitMs = 1000000000000000;
// Exact windows keep this many times beyond their threshold, for records
// that come out of order within the lateness.
constexpr size_t kSpareTimes = 64;

// The number is an index into the table, and any number outside 1 to 7 gives the plain word
// "field", so an explanation can be written for any value.
const char* FieldName(int32_t f) {
  static const char* const kNames[] = {"",          "GroupID",    "AlarmID",
                                       "NeType",    "Severity",   "Location",
                                       "AckStatus", "ClearStatus"};
  return f >= 1 && f <= 7 ? kNames[f] : "field";
}

const char* OpName(int32_t op) {
  static const char* const kNames[] = {"",        "Equal", "NotEqual",
                                       "Greater", "Less",  "Contains"};
  return op >= 1 && op <= 5 ? kNames[op] : "operator";
}

std::string Side(const FieldValue& v) {
  return v.present ? "'" + v.text + "'" : "(missing)";
}

std::string RuleText(const AdvancedRule& r) {
  return "advanced rule " + std::to_string(r.id) + " (" + r.name + ")";
}

}  // namespace

// Group and alarm share one 64-bit seed, the group in the high half: group 1, alarm 2 gives
// 4294967298. The casts through uint32_t keep a negative alarm from spreading its sign bits over
// the group.
size_t EngineState::KeyHash::operator()(const Key& k) const {
  return static_cast<size_t>(
      StableHash(k.location,
                 (static_cast<uint64_t>(static_cast<uint32_t>(k.group)) << 32) |
                     static_cast<uint32_t>(k.alarm)));
}

// The shared buffer of this engine number is fetched only when no output callback is given. Later
// code tells the two ways of delivery apart by buffer_ being null or by options_.output being set.
// explaining_ is fixed here so that explanation texts are not built when nobody listens.
EngineState::EngineState(const EngineOptions& options)
    : options_(options),
      explaining_(static_cast<bool>(options.explain)),
      rules_(RuleSet::Empty()) {
  if (!options_.output)
    buffer_ = Orvafm::CCorrelateBuff::Instance(options_.engine);
}

EngineState::~EngineState() = default;

void EngineState::SetMark(AlmCorrelation_t* m, int32_t kind, int32_t id,
                          int32_t result, bool hasRoot, int32_t root,
                          bool suppressed, int32_t count) {
  m->ruleKind = kind;
  m->ruleId = id;
  m->result = result;
  m->hasRoot = hasRoot;
  // A root passed with hasRoot false is dropped, so rootCsn can be read as 0 whenever there is no
  // root.
  m->rootCsn = hasRoot ? root : 0;
  m->suppressed = suppressed;
  m->count = count;
}

// For the frequency and intermittent rules. Callers use it only while the record has no decision,
// so a late mark does not replace one made by another rule.
void EngineState::MarkLate(AlmRecord_t& r, int64_t t, int32_t kind,
                           int32_t id) {
  SetMark(r.mutableCorrelation(), kind, id, kLate, false, 0, false, 0);
  ++stats_.late;
  if (explaining_)
    Explain(r, t, kind, id,
            std::string(RuleKindName(kind)) + " rule " + std::to_string(id) +
                ": late; its window is no longer kept");
}

// The kind sits in the high 32 bits of the key and the id in the low 32, so kind 2, id 7 is
// 8589934599. Stats takes the key apart the same way. The entry is created on first use.
RuleFigures& EngineState::Fig(int32_t kind, int32_t id) {
  return figures_[(static_cast<uint64_t>(static_cast<uint32_t>(kind)) << 32) |
                  static_cast<uint32_t>(id)];
}

void EngineState::Explain(const AlmRecord_t& r, int64_t t, int32_t kind,
                          int32_t id, const std::string& text) {
  if (!options_.explain) return;
  Explanation e;
  e.csn = static_cast<int32_t>(r.getCsn());
  e.recordKind = r.getKind();
  e.timeMs = t;
  e.ruleKind = kind;
  e.ruleId = id;
  e.text = text;
  options_.explain(e);
}

void EngineState::Flush() {
  if (out_.empty()) return;
  if (options_.output) {
    options_.output(out_);
    out_.clear();
  } else {
    Orvafm::CCorrelateBuff::AddOutRecords(std::move(out_));
    // A moved-from list is valid but its content is unspecified, so it is emptied before it is
    // filled again.
    out_.clear();
  }
}

// ---------------------------------------------------------------------------
// Rule changes

void EngineState::SetRules(std::shared_ptr<const RuleSet> rules) {
  if (!rules) rules = RuleSet::Empty();
  // Handing over the set already in use changes no state and is not counted as a change.
  if (rules == rules_) return;
  rules_ = std::move(rules);
  // The first set is where the engine starts, not a change.
  if (rulesTaken_) ++stats_.ruleChanges;
  rulesTaken_ = true;
  std::map<int32_t, const AdvancedRule*> ids;
  // Prune looks up periods by rule id, so this map must be rebuilt together with rules_.
  periodOf_.clear();
  for (const auto& r : rules_->advanced()) {
    ids[r->id] = r.get();
    periodOf_[r->id] = r->periodMs;
  }
  // Episodes survive as long as a rule with their id exists. From here on they are judged by the
  // conditions and period of the new rule of that id.
  for (auto it = episodes_.begin(); it != episodes_.end();)
    it = ids.count(it->first) == 0 ? episodes_.erase(it) : std::next(it);
  // Held alarms keep the rules that still exist; those left with none are
  // released as they were.
  std::vector<int32_t> orphans;
  for (int32_t csn : holdOrder_) {
    Tracked& a = alarms_[csn];
    const std::vector<int32_t> was = a.holdRules;
    a.holdRules.clear();
    for (int32_t id : was)
      if (ids.count(id) != 0) a.holdRules.push_back(id);
    if (a.holdRules.empty()) {
      // The old list is put back because Release takes the rule it names in the mark and the
      // figures from the front of holdRules.
      a.holdRules = was;
      orphans.push_back(csn);
    }
  }
  // Done after the loop above, since Release removes the CSN from holdOrder_, which that loop is
  // walking. The released raises are finished under the new rules.
  for (int32_t csn : orphans) Release(csn, nullptr, nullptr, 0);
  for (auto it = frequency_.begin(); it != frequency_.end();) {
    const SimpleRule* r =
        rules_->SimpleRuleOf(1, it->first.group, it->first.alarm);
    // One identity has at most one rule of each simple kind, so the id tells whether the count
    // still belongs to the rule in force.
    if (r == nullptr || r->id != it->second.ruleId)
      it = frequency_.erase(it);
    else
      ++it;
  }
  for (auto it = intermittent_.begin(); it != intermittent_.end();) {
    const SimpleRule* r =
        rules_->SimpleRuleOf(2, it->first.group, it->first.alarm);
    if (r == nullptr || r->id != it->second.ruleId) {
      // The episode is ended before its state goes, so that an alarm still raised and suppressed
      // in it is entered again.
      if (it->second.inEpisode) EndIntermittent(it->first, it->second, clock_);
      it = intermittent_.erase(it);
    } else {
      ++it;
    }
  }
  Flush();
}

// ---------------------------------------------------------------------------
// Records

void EngineState::Process(std::list<AlmRecordPtr>* in) {
  // Null entries are passed over. The caller's list is empty on return, and what the batch
  // produced is handed over in one Flush at the end, apart from the flushes a release makes.
  for (const AlmRecordPtr& r : *in) {
    if (r.get() == nullptr) continue;
    OnRecord(r);
  }
  in->clear();
  Flush();
}

// Moves the clock, then sends the record by kind: a raise to OnRaise, a record that follows a
// raise to OnFollowUp, and the rest on unmarked.
void EngineState::OnRecord(const AlmRecordPtr& r) {
  ++stats_.records;
  int64_t t = r->getOccurTime();
  // A record without a time counts as happening now, or at 0 when no time has been seen yet.
  if (t == 0) t = clock_ == INT64_MIN ? 0 : clock_;
  // Times beyond any real one are held to a range in which the sums of
  // windows, periods and the lateness cannot overflow.
  t = std::clamp(t, -kTimeLimitMs, kTimeLimitMs);
  // The clock only moves forward. Expire runs before the record is judged, so holds that ended
  // earlier are released ahead of it. The first record gets here whatever its time, because the
  // clamp keeps t above INT64_MIN, and so the subtraction for lateness cannot overflow.
  if (t > clock_) {
    clock_ = t;
    Expire();
  }
  // With a lateness of 10000 and the clock at 100000, a record at 90000 is on time and one at
  // 89999 is late.
  const bool late = t < clock_ - rules_->options().latenessMs;
  // Prune walks all counters and episodes, so it waits for 4096 records and for a clock second to
  // pass. INT64_MIN means it has not run yet and is tested first, since subtracting it would
  // overflow.
  if (++sincePrune_ >= 4096 &&
      (lastPrune_ == INT64_MIN || clock_ - lastPrune_ >= 1000))
    Prune();
  const int kind = r->getKind();
  if (kind == kAlmKindNew)
    OnRaise(r, t, late);
  else if (AlmKindFollowsRaise(kind))
    OnFollowUp(r, t, late);
  else
    Emit(r);
}

// Starts fresh state for the CSN, replacing what an earlier raise with the same CSN left. The new
// seq is what tells the two apart: entries in alarmOrder_ and clearChildren carry the seq they
// were made for and are ignored when it no longer matches.
EngineState::Tracked& EngineState::Track(int32_t csn, const AlmRecordPtr& r,
                                         int64_t t) {
  Tracked& a = alarms_[csn];
  a = Tracked();
  a.raise = r;
  a.t = t;
  a.seq = ++seq_;
  alarmOrder_.emplace_back(csn, a.seq);
  const size_t max = rules_->options().maxTrackedAlarms;
  while (alarms_.size() > max && !alarmOrder_.empty()) {
    const auto [c, s] = alarmOrder_.front();
    alarmOrder_.pop_front();
    auto it = alarms_.find(c);
    if (it == alarms_.end() || it->second.seq != s || c == csn) continue;
    if (it->second.held) {
      alarmOrder_.emplace_back(c, s);  // let go once released
      continue;
    }
    alarms_.erase(it);
    ++stats_.forgotten;
  }
  // Alarms that are cleared leave their entries behind in alarmOrder_. It is rebuilt once stale
  // entries dominate, for 1000 tracked alarms above 3024 entries, so the cost is spread over many
  // raises.
  if (alarmOrder_.size() > 2 * alarms_.size() + 1024) {
    std::deque<std::pair<int32_t, uint64_t>> kept;
    for (const auto& e : alarmOrder_) {
      auto it = alarms_.find(e.first);
      if (it != alarms_.end() && it->second.seq == e.second) kept.push_back(e);
    }
    alarmOrder_.swap(kept);
  }
  return alarms_[csn];
}

// First half of a raise: relate it to an episode, mark it late, or hold it. Unless it is held,
// FinishRaise does the rest. A raise whose identity no rule names is not tracked, so its
// follow-ups pass through unmarked as well.
void EngineState::OnRaise(const AlmRecordPtr& r, int64_t t, bool late) {
  const int32_t csn = static_cast<int32_t>(r->getCsn());
  const int32_t g = static_cast<int32_t>(r->getGroupId());
  const int32_t al = static_cast<int32_t>(r->getAlarmId());
  auto held = alarms_.find(csn);
  if (held != alarms_.end() && held->second.held) {
    // The alarm is held: whatever comes for it waits behind it.
    if (buffer_ == nullptr || buffer_->AddNoCorRecords(r)) {
      // With the buffer in use, the buffer has the record too and delivers it itself. The entry
      // here lets Release treat the record once the raise is decided.
      held->second.behind.push_back(r);
      return;
    }
  }
  if (!rules_->Names(g, al)) {
    if (explaining_)
      Explain(*r, t, 0, 0,
              "no rule names the alarm identity (" + std::to_string(g) + ", " +
                  std::to_string(al) + ")");
    Emit(r);
    return;
  }
  Tracked& a = Track(csn, r, t);
  bool decided = false;
  // The correlative side is judged before the root side, so an alarm that can be both is marked as
  // correlated when a root is already there. FinishRaise still opens its own episodes.
  if (const std::vector<int>* cor = rules_->CorrelativeRulesOf(g, al)) {
    const auto& adv = rules_->advanced();
    for (int i : *cor) ++Fig(kAdvancedRule, adv[i]->id).matched;
    const Episode* ep = nullptr;
    const AdvancedRule* rule = nullptr;
    int32_t cobj = 0;
    if (FindEpisode(*r, t, *cor, &ep, &rule, &cobj)) {
      ApplyCorrelated(*r, a, csn, *ep, *rule, cobj);
      decided = true;
    } else if (late) {
      // The rule list runs from the highest priority down, so the front rule is the one named in
      // the mark.
      const AdvancedRule& first = *adv[cor->front()];
      SetMark(r->mutableCorrelation(), kAdvancedRule, first.id, kLate, false, 0,
              false, 0);
      a.mark = r->getCorrelation();
      ++stats_.late;
      if (explaining_)
        Explain(*r, t, kAdvancedRule, first.id,
                RuleText(first) +
                    ": late, and no episode it belongs to is still kept");
      decided = true;
    } else {
      int64_t hold = 0;
      // The raise waits as long as the most patient of its rules. When every hold is 0 it is not
      // held and goes on undecided.
      for (int i : *cor) hold = std::max(hold, adv[i]->holdMs);
      if (hold > 0) {
        Hold(csn, a, *cor);
        // Nothing is emitted yet, and the simple rules have not counted the raise. Both happen in
        // FinishRaise when Release calls it.
        return;
      }
    }
  }
  FinishRaise(r, csn, t, late, decided);
}

// The end is measured from the raise's own time, not the clock: raised at 50000 with holds of 5000
// and 30000 it waits until 80000. holdOrder_ keeps the order of arrival for TakeHeld and Finish,
// while holdEnds_ is ordered by time for Expire.
void EngineState::Hold(int32_t csn, Tracked& a, const std::vector<int>& rules) {
  const auto& adv = rules_->advanced();
  int64_t hold = 0;
  for (int i : rules) {
    hold = std::max(hold, adv[i]->holdMs);
    a.holdRules.push_back(adv[i]->id);
  }
  a.held = true;
  a.holdUntil = a.t + hold;
  holdOrder_.push_back(csn);
  holdEnds_.emplace(a.holdUntil, csn);
  // Tells the buffer that records of this CSN must wait. Release undoes it with DelCorrAlmCsn.
  if (buffer_ != nullptr) buffer_->AddCorrAlmCsn(csn);
  // The hold is counted once, for the highest-priority rule, though several rules may share it.
  ++Fig(kAdvancedRule, a.holdRules.front()).held;
  if (explaining_)
    Explain(*a.raise, a.t, kAdvancedRule, a.holdRules.front(),
            RuleText(*adv[rules.front()]) + ": no root yet; held for up to " +
                std::to_string(hold) + " ms");
}

// Second half of a raise, run at once or on release. The order is root episodes, intermittent
// rule, frequency rule. `decided` says that the mark is set: later rules still update their state
// and counts but leave the mark alone, so the first decision wins.
void EngineState::FinishRaise(const AlmRecordPtr& r, int32_t csn, int64_t t,
                              bool late, bool decided) {
  const int32_t g = static_cast<int32_t>(r->getGroupId());
  const int32_t al = static_cast<int32_t>(r->getAlarmId());
  const RuleSetOptions& opt = rules_->options();
  auto found = alarms_.find(csn);
  if (found == alarms_.end()) {
    Emit(r);
    return;
  }
  Tracked& a = found->second;
  // Roots: an episode of every rule whose root object it is and whose
  // conditions on that object alone hold.
  std::vector<std::pair<const AdvancedRule*, Episode>> opened;
  if (const std::vector<int>* roots = rules_->RootRulesOf(g, al)) {
    for (int i : *roots) {
      const AdvancedRule& rule = *rules_->advanced()[i];
      ++Fig(kAdvancedRule, rule.id).matched;
      // The same limit at which FindEpisode drops an episode. With a period of 60000, a lateness
      // of 10000 and the clock at 200000, a raise at 130000 still opens one and a raise at 129999
      // does not.
      if (t + rule.periodMs + opt.latenessMs < clock_) {
        if (explaining_)
          Explain(*r, t, kAdvancedRule, rule.id,
                  RuleText(rule) + ": too late to open an episode");
        continue;
      }
      for (const AdvancedObject& o : rule.objects) {
        if (!o.root || o.group != g || o.alarm != al) continue;
        std::string why;
        if (!Filters(rule, o.objectId, *r, explaining_ ? &why : nullptr)) {
          if (explaining_)
            Explain(*r, t, kAdvancedRule, rule.id,
                    RuleText(rule) + ": object " + std::to_string(o.objectId) +
                        " " + why);
          continue;
        }
        Episode ep;
        ep.rootCsn = csn;
        ep.rootObject = o.objectId;
        ep.t = t;
        ep.root = r;
        opened.emplace_back(&rule, ep);
        // One episode per rule is enough, so the first root object that fits is taken and the
        // others are not tried.
        break;
      }
    }
  }
  // The conditions on all rules were judged in the loop above, before any severity is changed
  // here, so one rule's action does not alter whether the next rule's episode opens. Each rule
  // gets its episode, but only the first one sets the mark and the severity.
  for (auto& [rule, ep] : opened) {
    episodes_[rule->id].push_back(ep);
    a.root = true;
    RuleFigures& f = Fig(kAdvancedRule, rule->id);
    ++f.episodes;
    if (!decided) {
      const auto it = rule->actions.find(ep.rootObject);
      if (it != rule->actions.end() && it->second.raiseSeverity)
        r->setSeverity(static_cast<char>(it->second.severity));
      SetMark(r->mutableCorrelation(), kAdvancedRule, rule->id, kRoot, false, 0,
              false, 0);
      ++f.correlated;
      decided = true;
    }
    if (explaining_)
      Explain(*r, t, kAdvancedRule, rule->id,
              RuleText(*rule) + ": root; an episode of " +
                  std::to_string(rule->periodMs / 1000) + " s opened");
  }
  // Both simple rules count per group, alarm and location text, so the same alarm at two locations
  // has two separate counts.
  const Key key{g, al, r->getLocation()};
  if (const SimpleRule* inter = rules_->SimpleRuleOf(2, g, al)) {
    RuleFigures& f = Fig(kIntermittentRule, inter->id);
    ++f.matched;
    auto it = intermittent_.find(key);
    // A late raise leaves the state alone and does not become the open alarm of its key.
    if (late) {
      if (!decided) {
        MarkLate(*r, t, kIntermittentRule, inter->id);
        decided = true;
      }
    } else {
      if (it == intermittent_.end()) {
        IntermittentState s;
        s.ruleId = inter->id;
        // The counter gets room for the threshold plus the spare, so 69 times for a threshold of
        // 5.
        s.cycles =
            WindowCounter(inter->bucketed, inter->windowMs,
                          static_cast<size_t>(inter->times) + kSpareTimes);
        it = intermittent_.emplace(key, std::move(s)).first;
      }
      IntermittentState& s = it->second;
      // Remembers which alarm of this key is raised, since EndIntermittent may have to enter it
      // again. Cycles are not counted here but when the alarm clears.
      s.hasOpen = true;
      s.openCsn = csn;
      if (s.inEpisode && !decided) {
        SetMark(r->mutableCorrelation(), kIntermittentRule, inter->id,
                kFlapping, true, s.rootCsn, true, s.episodeCycles);
        ++f.correlated;
        ++f.suppressed;
        decided = true;
        if (explaining_)
          Explain(*r, t, kIntermittentRule, inter->id,
                  "intermittent rule " + std::to_string(inter->id) +
                      ": within the episode of root " +
                      std::to_string(s.rootCsn) + "; suppressed");
      }
    }
  }
  if (const SimpleRule* freq = rules_->SimpleRuleOf(1, g, al)) {
    RuleFigures& f = Fig(kFrequencyRule, freq->id);
    ++f.matched;
    auto name = [&] { return "frequency rule " + std::to_string(freq->id); };
    if (late) {
      if (!decided) {
        MarkLate(*r, t, kFrequencyRule, freq->id);
        decided = true;
      }
    } else {
      auto it = frequency_.find(key);
      if (it == frequency_.end()) {
        FrequencyState s;
        s.ruleId = freq->id;
        s.raises =
            WindowCounter(freq->bucketed, freq->windowMs,
                          static_cast<size_t>(freq->times) + kSpareTimes);
        it = frequency_.emplace(key, std::move(s)).first;
      }
      FrequencyState& s = it->second;
      const int64_t n = s.raises.Add(t);
      const int32_t count =
          static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
      auto counted = [&] {
        return name() + ": " + std::to_string(n) + " raises in " +
               std::to_string(freq->windowMs / 1000) + " s, threshold " +
               std::to_string(freq->times);
      };
      // With a threshold of 3, the first two raises are below it, the third is marked frequent and
      // becomes the root of a run, and the fourth refers to the third. Falling below the threshold
      // ends the run, so reaching it again makes a new root.
      if (n < freq->times) {
        s.inRun = false;
        if (explaining_)
          Explain(*r, t, kFrequencyRule, freq->id, counted() + "; below it");
      } else if (!s.inRun) {
        s.inRun = true;
        // Set even when another rule has decided the mark, since later raises of the run need a
        // root to refer to.
        s.rootCsn = csn;
        ++f.episodes;
        if (!decided) {
          SetMark(r->mutableCorrelation(), kFrequencyRule, freq->id, kFrequent,
                  false, 0, false, count);
          ++f.correlated;
          decided = true;
        }
        if (explaining_)
          Explain(*r, t, kFrequencyRule, freq->id, counted() + "; frequent");
      } else if (!decided) {
        // Strategy 1 only marks a repeat and lets it through. Any other value folds it, which also
        // suppresses it. Both name the root of the run.
        const bool fold = freq->strategy != 1;
        SetMark(r->mutableCorrelation(), kFrequencyRule, freq->id,
                fold ? kFolded : kRepeat, true, s.rootCsn, fold, count);
        ++f.correlated;
        ++f.folded;
        if (fold) ++f.suppressed;
        decided = true;
        if (explaining_)
          Explain(*r, t, kFrequencyRule, freq->id,
                  counted() + (fold ? "; folded into " : "; a repeat of ") +
                      std::to_string(s.rootCsn));
      }
    }
  }
  // The copy must come after the last change to the mark, because follow-ups take their decision
  // from it.
  a.mark = r->getCorrelation();
  Emit(r);
  // Runs after Emit so that the root goes out before the alarms that waited for it. A released
  // alarm goes through FinishRaise itself and may open episodes that take further held alarms. The
  // episodes passed are the local copies, so changes to the stored lists do not touch them.
  for (auto& [rule, ep] : opened) TakeHeld(*rule, ep);
}

// A follow-up of an untracked alarm passes unmarked. One whose raise is held must wait, or it
// would overtake the raise.
void EngineState::OnFollowUp(const AlmRecordPtr& r, int64_t t, bool late) {
  const int32_t csn = static_cast<int32_t>(r->getCsn());
  auto it = alarms_.find(csn);
  if (it == alarms_.end()) {
    if (explaining_)
      Explain(*r, t, 0, 0, "no rule tracks the alarm of this CSN");
    Emit(r);
    return;
  }
  if (it->second.held) {
    if (buffer_ == nullptr || buffer_->AddNoCorRecords(r)) {
      it->second.behind.push_back(r);
      return;
    }
  }
  HandleFollowUp(r, t, late, true);
}

// `emit` is false when the buffer delivers the record itself: the record is then only marked here.
// Clears made for children are emitted in either case.
void EngineState::HandleFollowUp(const AlmRecordPtr& r, int64_t t, bool late,
                                 bool emit) {
  const int32_t csn = static_cast<int32_t>(r->getCsn());
  auto it = alarms_.find(csn);
  if (it == alarms_.end()) {
    if (emit) Emit(r);
    return;
  }
  Tracked& a = it->second;
  const int kind = r->getKind();
  bool decided = false;
  std::vector<AlmRecordPtr> made;
  if (kind == kAlmKindClear) {
    // The raise's identity and location are used, not those of the clear, because the counters
    // were keyed by the raise.
    const AlmRecord_t& raise = *a.raise;
    const int32_t g = static_cast<int32_t>(raise.getGroupId());
    const int32_t al = static_cast<int32_t>(raise.getAlarmId());
    if (const SimpleRule* inter = rules_->SimpleRuleOf(2, g, al)) {
      const Key key{g, al, raise.getLocation()};
      auto s = intermittent_.find(key);
      RuleFigures& f = Fig(kIntermittentRule, inter->id);
      ++f.matched;
      auto name = [&] {
        return "intermittent rule " + std::to_string(inter->id);
      };
      if (s != intermittent_.end()) {
        IntermittentState& st = s->second;
        // A newer raise of the same key may have become the open one, and clearing the older alarm
        // must not close it.
        if (st.hasOpen && st.openCsn == csn) st.hasOpen = false;
        // A cycle is a raise and its clear no further apart than the window. With a window of
        // 10000, a raise at 1000 cleared at 11000 counts and one cleared at 11001 does not.
        const bool cycle = !late && t - a.t <= inter->windowMs;
        if (cycle) {
          const int64_t n = st.cycles.Add(t);
          const int32_t count =
              static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
          if (st.inEpisode) {
            st.lastCycle = std::max(st.lastCycle, t);
            st.episodeCycles = std::max(st.episodeCycles, count);
            // Each cycle adds a later end without removing the earlier one. Expire recognises the
            // outdated ends by lastCycle, which the max keeps from going back when clears come out
            // of order.
            intermittentEnds_.emplace(st.lastCycle + inter->windowMs, key);
            SetMark(r->mutableCorrelation(), kIntermittentRule, inter->id,
                    kFlapping, true, st.rootCsn, true, count);
            ++f.correlated;
            ++f.suppressed;
            decided = true;
            if (explaining_)
              Explain(*r, t, kIntermittentRule, inter->id,
                      name() + ": a cycle within the episode of root " +
                          std::to_string(st.rootCsn) + "; suppressed");
          } else if (n >= inter->times) {
            st.inEpisode = true;
            st.rootCsn = csn;
            st.lastCycle = t;
            st.episodeCycles = count;
            intermittentEnds_.emplace(t + inter->windowMs, key);
            ++f.episodes;
            ++f.correlated;
            // The clear that completes the last cycle needed becomes the root of the episode. It
            // names its own CSN as root and is not suppressed, so it goes out as the sign that the
            // episode began.
            SetMark(r->mutableCorrelation(), kIntermittentRule, inter->id,
                    kIntermittent, true, csn, false, count);
            decided = true;
            if (explaining_)
              Explain(*r, t, kIntermittentRule, inter->id,
                      name() + ": " + std::to_string(n) + " cycles in " +
                          std::to_string(inter->windowMs / 1000) + " s reach " +
                          std::to_string(inter->times) +
                          "; an intermittent episode begins");
          } else {
            if (explaining_)
              Explain(*r, t, kIntermittentRule, inter->id,
                      name() + ": cycle " + std::to_string(n) + " of " +
                          std::to_string(inter->times));
          }
        } else if (st.inEpisode && a.mark.suppressed) {
          // The clear did not count as a cycle, but its raise was suppressed, so it is suppressed
          // as well and carries the episode's count unchanged.
          SetMark(r->mutableCorrelation(), kIntermittentRule, inter->id,
                  kFlapping, true, st.rootCsn, true, st.episodeCycles);
          decided = true;
        }
      }
      // A late clear cannot be counted as a cycle: its window is no longer
      // kept. It follows a raise that was suppressed or attached; otherwise
      // it is passed on marked late.
      if (late && !decided && !a.mark.suppressed && !a.mark.hasRoot) {
        MarkLate(*r, t, kIntermittentRule, inter->id);
        decided = true;
      }
    }
    // Alarms attached with ClearWithRoot are cleared with their root.
    for (const auto& [child, seq] : a.clearChildren) {
      auto c = alarms_.find(child);
      // The CSN may have been raised again since it was attached. Another seq means a different
      // alarm, which is not this root's to clear.
      if (c == alarms_.end() || c->second.seq != seq || c->second.held)
        continue;
      // The clear is built from the child's raise and takes the time of the root's clear. It keeps
      // the child's rule, root and suppression, with only the result and the count changed.
      AlmRecordPtr clear(new AlmRecord_t(*c->second.raise));
      clear->setKind(kAlmKindClear);
      clear->setClearStatus(1);
      clear->setOccurTime(t);
      AlmCorrelation_t m = c->second.mark;
      m.result = kClearedWithRoot;
      m.count = 0;
      clear->setCorrelation(m);
      ++Fig(m.ruleKind, m.ruleId).generated;
      if (explaining_)
        Explain(*clear, t, m.ruleKind, m.ruleId,
                "cleared with its root " + std::to_string(csn));
      made.push_back(clear);
      // The child is done with. If its own clear arrives later, it finds no tracked alarm and
      // passes unmarked.
      alarms_.erase(c);
    }
    // A root's clear ends its episodes: those of the rules it is a root of.
    if (a.root) {
      if (const std::vector<int>* roots = rules_->RootRulesOf(g, al)) {
        for (int i : *roots) {
          auto it = episodes_.find(rules_->advanced()[i]->id);
          if (it == episodes_.end()) continue;
          std::deque<Episode>& list = it->second;
          // Alarms that come after the root's clear find no episode of this root any more, even if
          // their own time lies before the clear.
          list.erase(std::remove_if(
                         list.begin(), list.end(),
                         [&](const Episode& e) { return e.rootCsn == csn; }),
                     list.end());
        }
      }
    }
  }
  // A record without a decision of its own repeats its raise's mark with the result kFollowUp, so
  // whoever suppressed the raise sees its updates and clear suppressed too. Marks set above for a
  // cycle or a late clear stay.
  if (!decided && (a.mark.suppressed || a.mark.hasRoot) &&
      a.mark.result != kReentered) {
    AlmCorrelation_t m = a.mark;
    m.result = kFollowUp;
    r->setCorrelation(m);
    ++stats_.followUps;
    if (explaining_)
      Explain(*r, t, m.ruleKind, m.ruleId,
              std::string("follows its raise (") + ResultName(a.mark.result) +
                  (m.hasRoot ? ", root " + std::to_string(m.rootCsn) : "") +
                  (m.suppressed ? ", suppressed" : "") + ")");
  }
  if (kind == kAlmKindClear) {
    // Ends the life of `a`, which must not be used below this line. The generated clears are
    // already in `made` and go out after the root's own clear.
    alarms_.erase(csn);
  }
  if (emit) Emit(r);
  for (const AlmRecordPtr& m : made) Emit(m);
}

// ---------------------------------------------------------------------------
// Advanced rules

bool EngineState::Filters(const AdvancedRule& rule, int32_t object,
                          const AlmRecord_t& r, std::string* why) const {
  // All conditions on the object alone must hold, and an object without any passes. `why` is
  // filled for the first condition that fails. A null `why` skips building the text.
  auto it = rule.filters.find(object);
  if (it == rule.filters.end()) return true;
  for (int i : it->second) {
    const CompiledCondition& c = rule.conditions[i];
    const FieldValue v = ReadField(r, c.field, c.prop1);
    const FieldValue k = ConstantValue(c.value);
    if (!CompareValues(c.op, v, k)) {
      if (why == nullptr) return false;
      *why = "condition " + std::to_string(c.index) + " (" +
             FieldName(c.field) + (c.prop1.empty() ? "" : " " + c.prop1) + " " +
             OpName(c.op) + " '" + c.value + "') does not hold: " + Side(v);
      return false;
    }
  }
  return true;
}

// True when the alarm fits a correlative object of the rule, with that object in *cobj. Objects
// are tried in the rule's order and the first that fits wins. When none does, `why` speaks of the
// last one that failed a condition.
bool EngineState::Relates(const AdvancedRule& rule, const Episode& ep,
                          const AlmRecord_t& r, int64_t t, int32_t* cobj,
                          std::string* why) const {
  // Both ends are included. For a root at 100000 with a hold of 30000 and a period of 60000,
  // alarms from 70000 to 160000 belong. The span before the root matches how long a correlative
  // may have waited for it.
  if (t < ep.t - rule.holdMs || t > ep.t + rule.periodMs) {
    if (why != nullptr)
      *why = "outside the episode of root " + std::to_string(ep.rootCsn);
    return false;
  }
  const int32_t g = static_cast<int32_t>(r.getGroupId());
  const int32_t al = static_cast<int32_t>(r.getAlarmId());
  for (const AdvancedObject& o : rule.objects) {
    if (o.root || o.group != g || o.alarm != al) continue;
    if (!Filters(rule, o.objectId, r, why)) continue;
    bool holds = true;
    auto it = rule.between.find({ep.rootObject, o.objectId});
    // Without conditions between the two objects, the time span and the identity are enough to
    // relate them.
    if (it != rule.between.end()) {
      for (int i : it->second) {
        const CompiledCondition& c = rule.conditions[i];
        // The root is the left side with prop1 and the correlative the right side with prop2. This
        // order matters for Greater, Less and Contains.
        const FieldValue left = ReadField(*ep.root, c.field, c.prop1);
        const FieldValue right = ReadField(r, c.field, c.prop2);
        if (!CompareValues(c.op, left, right)) {
          holds = false;
          if (why == nullptr) break;
          *why = "condition " + std::to_string(c.index) + " (" +
                 FieldName(c.field) +
                 (c.prop1.empty() && c.prop2.empty()
                      ? ""
                      : " " + c.prop1 + "/" + c.prop2) +
                 " " + OpName(c.op) + ") does not hold with root " +
                 std::to_string(ep.rootCsn) + ": " + Side(left) + " vs " +
                 Side(right);
          holds = false;
          break;
        }
      }
    }
    if (holds) {
      *cobj = o.objectId;
      return true;
    }
  }
  return false;
}

// Rules are tried by priority and their episodes in the order they were opened, and the first
// match is taken. *ep points into the stored list, so it is good only until that list changes. The
// caller uses it at once.
bool EngineState::FindEpisode(const AlmRecord_t& r, int64_t t,
                              const std::vector<int>& rules, const Episode** ep,
                              const AdvancedRule** rule, int32_t* cobj) {
  const int64_t lateness = rules_->options().latenessMs;
  for (int i : rules) {
    const AdvancedRule& rl = *rules_->advanced()[i];
    auto it = episodes_.find(rl.id);
    if (it == episodes_.end() || it->second.empty()) {
      if (explaining_)
        Explain(r, t, kAdvancedRule, rl.id, RuleText(rl) + ": no open episode");
      continue;
    }
    std::deque<Episode>& list = it->second;
    while (!list.empty() && list.front().t + rl.periodMs + lateness < clock_)
      list.pop_front();
    bool any = false;
    for (const Episode& e : list) {
      // Episodes are stored in the order they were opened, not by root time, since roots may come
      // out of order. An expired one can therefore stand behind a younger one, where trimming the
      // front does not reach it.
      if (e.t + rl.periodMs + lateness < clock_) continue;
      std::string why;
      int32_t o = 0;
      if (Relates(rl, e, r, t, &o, explaining_ ? &why : nullptr)) {
        *ep = &e;
        *rule = &rl;
        *cobj = o;
        return true;
      }
      any = true;
      if (explaining_)
        Explain(r, t, kAdvancedRule, rl.id, RuleText(rl) + ": " + why);
    }
    if (!any)
      if (explaining_)
        Explain(r, t, kAdvancedRule, rl.id, RuleText(rl) + ": no open episode");
  }
  return false;
}

// Marks a correlative with its root and carries out the actions of its object. An object without
// actions is still marked as correlated, neither suppressed nor changed in severity.
void EngineState::ApplyCorrelated(AlmRecord_t& r, Tracked& a, int32_t csn,
                                  const Episode& ep, const AdvancedRule& rule,
                                  int32_t cobj) {
  ObjectActions acts;
  auto it = rule.actions.find(cobj);
  if (it != rule.actions.end()) acts = it->second;
  if (acts.raiseSeverity) r.setSeverity(static_cast<char>(acts.severity));
  SetMark(r.mutableCorrelation(), kAdvancedRule, rule.id, kCorrelated, true,
          ep.rootCsn, acts.suppress, 0);
  a.mark = r.getCorrelation();
  RuleFigures& f = Fig(kAdvancedRule, rule.id);
  ++f.correlated;
  if (acts.suppress) ++f.suppressed;
  if (acts.clearWithRoot) {
    auto root = alarms_.find(ep.rootCsn);
    // Comparing the record pointers makes sure the tracked alarm is the very raise that opened the
    // episode and not a later one with the same CSN. The child's seq is stored for the same check
    // when the root clears.
    if (root != alarms_.end() && root->second.raise.get() == ep.root.get())
      root->second.clearChildren.emplace_back(csn, a.seq);
  }
  std::string what;
  if (acts.suppress) what += ", suppressed";
  if (acts.attach || acts.suppress || acts.clearWithRoot) what += ", attached";
  if (acts.raiseSeverity)
    what += ", severity " + std::to_string(static_cast<int>(acts.severity));
  if (acts.clearWithRoot) what += ", cleared with the root";
  if (explaining_)
    Explain(r, a.t, kAdvancedRule, rule.id,
            RuleText(rule) + ": correlated with root " +
                std::to_string(ep.rootCsn) + " (object " +
                std::to_string(cobj) + ")" + what);
}

// Works in two passes because Release changes holdOrder_. The matches are collected first, in
// order of arrival, then released. One release can lead to another through new episodes, so each
// alarm is checked again for being held.
void EngineState::TakeHeld(const AdvancedRule& rule, const Episode& ep) {
  std::vector<std::pair<int32_t, int32_t>> taken;  // csn, object
  for (int32_t csn : holdOrder_) {
    auto it = alarms_.find(csn);
    if (it == alarms_.end() || !it->second.held) continue;
    const Tracked& a = it->second;
    if (std::find(a.holdRules.begin(), a.holdRules.end(), rule.id) ==
        a.holdRules.end())
      continue;
    std::string why;
    int32_t o = 0;
    if (Relates(rule, ep, *a.raise, a.t, &o, explaining_ ? &why : nullptr))
      taken.emplace_back(csn, o);
    else if (explaining_)
      Explain(*a.raise, a.t, kAdvancedRule, rule.id,
              RuleText(rule) + ": " + why);
  }
  for (const auto& [csn, o] : taken) {
    auto it = alarms_.find(csn);
    if (it != alarms_.end() && it->second.held) Release(csn, &ep, &rule, o);
  }
}

// Ends a hold, either with the episode that was found or, when `ep` is null, without a root. A
// call for an alarm that is not held does nothing. The order sent out is the raise, then what
// waited behind it, then the clears made for children.
void EngineState::Release(int32_t csn, const Episode* ep,
                          const AdvancedRule* rule, int32_t cobj) {
  auto it = alarms_.find(csn);
  if (it == alarms_.end() || !it->second.held) return;
  // Copies: the episode may live in a list the release changes.
  std::unique_ptr<Episode> episode;
  if (ep != nullptr) episode = std::make_unique<Episode>(*ep);
  Tracked& a = it->second;
  // Cleared before FinishRaise, whose new episodes look through the held alarms and must not find
  // this one again.
  a.held = false;
  holdOrder_.remove(csn);
  const AlmRecordPtr raise = a.raise;
  const int64_t t = a.t;
  if (episode) {
    ApplyCorrelated(*raise, a, csn, *episode, *rule, cobj);
  } else {
    const int32_t id = a.holdRules.empty() ? 0 : a.holdRules.front();
    // FinishRaise is called with `decided` true, so this mark stays. The simple rules still count
    // the raise.
    SetMark(raise->mutableCorrelation(), kAdvancedRule, id, kReleased, false, 0,
            false, 0);
    a.mark = raise->getCorrelation();
    ++Fig(kAdvancedRule, id).released;
    if (explaining_)
      Explain(*raise, t, kAdvancedRule, id,
              "no root came within the hold; released as it was");
  }
  std::vector<AlmRecordPtr> behind;
  // Taken out of the tracked alarm because a clear among these records erases that alarm while the
  // loop below is still running.
  behind.swap(a.behind);
  // It was on time when it came (a late raise is never held).
  FinishRaise(raise, csn, t, false, true);
  // The raise goes first; what was held behind it follows.
  Flush();
  for (const AlmRecordPtr& f : behind) {
    // A second raise of the same CSN that came during the hold is passed on without being judged.
    // With the buffer in use, the buffer sends it.
    if (f->getKind() == kAlmKindNew) {
      if (options_.output) Emit(f);
      continue;
    }
    const int64_t ft = f->getOccurTime() != 0 ? f->getOccurTime() : clock_;
    HandleFollowUp(f, ft, false, options_.output != nullptr);
  }
  if (buffer_ != nullptr) {
    // The records made for the follow-ups come after them.
    std::list<AlmRecordPtr> made;
    made.swap(out_);
    buffer_->DelCorrAlmCsn(csn);
    out_.swap(made);
  }
  Flush();
}

// ---------------------------------------------------------------------------
// The clock

void EngineState::Advance(int64_t nowMs) {
  // Lets holds and intermittent episodes end when no records arrive. A time behind the clock has
  // no effect beyond the Flush.
  nowMs = std::clamp(nowMs, -kTimeLimitMs, kTimeLimitMs);
  if (nowMs > clock_) {
    clock_ = nowMs;
    Expire();
  }
  Flush();
}

void EngineState::Expire() {
  // A hold lasts through its last millisecond: one until 80000 is released once the clock passes
  // 80000, so a root at exactly 80000 can still take the alarm.
  while (!holdEnds_.empty() && holdEnds_.begin()->first < clock_) {
    const auto [until, csn] = *holdEnds_.begin();
    holdEnds_.erase(holdEnds_.begin());
    auto it = alarms_.find(csn);
    // Ends of alarms that were released early stay in holdEnds_ until their time comes and are
    // passed over here.
    if (it != alarms_.end() && it->second.held && it->second.holdUntil == until)
      Release(csn, nullptr, nullptr, 0);
  }
  while (!intermittentEnds_.empty() &&
         intermittentEnds_.begin()->first <= clock_) {
    const int64_t at = intermittentEnds_.begin()->first;
    const Key key = intermittentEnds_.begin()->second;
    intermittentEnds_.erase(intermittentEnds_.begin());
    auto it = intermittent_.find(key);
    if (it == intermittent_.end() || !it->second.inEpisode) continue;
    const SimpleRule* r = rules_->SimpleRuleOf(2, key.group, key.alarm);
    // Only the end set by the last cycle counts. With a window of 10000, cycles at 5000 and 8000
    // leave ends at 15000 and 18000: the first is skipped and the second ends the episode.
    if (r == nullptr || it->second.lastCycle + r->windowMs != at) continue;
    EndIntermittent(key, it->second, at);
  }
}

// Closes the episode but leaves the state in the map, since callers may be walking it. The cycles
// are cleared, so a new episode needs the full number again.
void EngineState::EndIntermittent(const Key& key, IntermittentState& s,
                                  int64_t at) {
  s.inEpisode = false;
  s.cycles.Clear();
  if (!s.hasOpen) return;
  auto it = alarms_.find(s.openCsn);
  if (it == alarms_.end() || !it->second.mark.suppressed) return;
  Tracked& a = it->second;
  // The alarm is still raised but its raise was suppressed, so a copy goes out unsuppressed, dated
  // at the end of the episode or at the raise if that is later.
  AlmRecordPtr again(new AlmRecord_t(*a.raise));
  again->setOccurTime(std::max(at, a.t));
  AlmCorrelation_t m;
  SetMark(&m, kIntermittentRule, s.ruleId, kReentered, false, 0, false,
          s.episodeCycles);
  again->setCorrelation(m);
  // The tracked mark changes with it. Without this, the alarm's later updates and clear would
  // still be suppressed like the first raise.
  a.mark = m;
  ++Fig(kIntermittentRule, s.ruleId).generated;
  if (explaining_)
    Explain(*again, at, kIntermittentRule, s.ruleId,
            "intermittent rule " + std::to_string(s.ruleId) +
                ": the episode ended with the alarm raised; entered again");
  (void)key;
  Emit(again);
}

// Frees what can no longer affect a decision. With a window of 60000, a lateness of 10000 and the
// clock at 1000000, a frequency key whose newest raise lies before 930000 is dropped.
void EngineState::Prune() {
  lastPrune_ = clock_;
  sincePrune_ = 0;
  const int64_t lateness = rules_->options().latenessMs;
  for (auto it = frequency_.begin(); it != frequency_.end();) {
    const SimpleRule* r =
        rules_->SimpleRuleOf(1, it->first.group, it->first.alarm);
    const int64_t w = r != nullptr ? r->windowMs : 0;
    it->second.raises.Prune(clock_ - w - lateness);
    if (it->second.raises.newest() < clock_ - w - lateness)
      it = frequency_.erase(it);
    else
      ++it;
  }
  for (auto it = intermittent_.begin(); it != intermittent_.end();) {
    const SimpleRule* r =
        rules_->SimpleRuleOf(2, it->first.group, it->first.alarm);
    const int64_t w = r != nullptr ? r->windowMs : 0;
    IntermittentState& s = it->second;
    s.cycles.Prune(clock_ - w - lateness);
    // Kept while an episode runs or an alarm is raised, since EndIntermittent needs both the root
    // and the open CSN.
    if (!s.inEpisode && s.cycles.newest() < clock_ - w - lateness && !s.hasOpen)
      it = intermittent_.erase(it);
    else
      ++it;
  }
  for (auto& [id, list] : episodes_) {
    const auto p = periodOf_.find(id);
    const int64_t period = p == periodOf_.end() ? 0 : p->second;
    // The whole list is searched because the episodes are not sorted by time.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Episode& e) {
                                return e.t + period + lateness < clock_;
                              }),
               list.end());
  }
}

void EngineState::Finish() {
  while (!holdOrder_.empty()) Release(holdOrder_.front(), nullptr, nullptr, 0);
  // Held alarms have been released by now, each Release taking its CSN off holdOrder_. Episodes
  // still running end at the current clock, which enters their suppressed, still raised alarms
  // again. Tracked alarms and frequency counts stay.
  for (auto& [key, s] : intermittent_)
    if (s.inEpisode) EndIntermittent(key, s, clock_);
  intermittentEnds_.clear();
  episodes_.clear();
  Flush();
}

// Works on a copy. The totals per kind are summed afresh from the figures per rule, and the counts
// of open things are read from the live containers, so they show this moment and not a running
// total.
EngineStats EngineState::Stats() const {
  EngineStats s = stats_;
  s.byKind.clear();
  for (const auto& [key, f] : figures_) {
    const auto kind = static_cast<int32_t>(key >> 32);
    const auto id = static_cast<int32_t>(key & 0xffffffffu);
    s.byRule[{kind, id}] = f;
    s.byKind[kind].Add(f);
  }
  s.trackedAlarms = static_cast<long>(alarms_.size());
  s.openKeys = static_cast<long>(frequency_.size() + intermittent_.size());
  long episodes = 0;
  for (const auto& [id, list] : episodes_)
    episodes += static_cast<long>(list.size());
  s.openEpisodes = episodes;
  s.holding = static_cast<long>(holdOrder_.size());
  return s;
}

}  // namespace fmengine
