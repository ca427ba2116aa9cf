/*
 * Puts a mutex around one EngineState, so callers on several threads take turns. SetRules only
 * parks a rule set. Process, AdvanceClock and Finish install it before they do their own work, so
 * rules change between batches and not within one.
 */
#include "fmcorr_engine/correlation_engine.h"

#include "engine_state.h"

namespace fmengine {

CorrelationEngine::CorrelationEngine(const EngineOptions& options)
    : state_(std::make_unique<EngineState>(options)) {}

CorrelationEngine::~CorrelationEngine() = default;

void CorrelationEngine::SetRules(std::shared_ptr<const RuleSet> rules) {
  std::lock_guard<std::mutex> l(mu_);
  // Null stands for the empty set. A set still waiting here is replaced, so only the last one
  // given before the next batch takes effect.
  pending_ = rules ? std::move(rules) : RuleSet::Empty();
  hasPending_ = true;
}

// REQUIRES: mu_ held.
void CorrelationEngine::TakeRules() {
  if (!hasPending_) return;
  hasPending_ = false;
  std::shared_ptr<const RuleSet> r = std::move(pending_);
  pending_.reset();
  state_->SetRules(std::move(r));
}

void CorrelationEngine::Process(std::list<AlmRecordPtr>* in) {
  std::lock_guard<std::mutex> l(mu_);
  TakeRules();
  state_->Process(in);
}

void CorrelationEngine::AdvanceClock(int64_t nowMs) {
  std::lock_guard<std::mutex> l(mu_);
  TakeRules();
  state_->Advance(nowMs);
}

void CorrelationEngine::Finish() {
  std::lock_guard<std::mutex> l(mu_);
  TakeRules();
  state_->Finish();
}

bool CorrelationEngine::Holding() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_->holding();
}

int64_t CorrelationEngine::clock() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_->clock();
}

EngineStats CorrelationEngine::Stats() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_->Stats();
}

}  // namespace fmengine
