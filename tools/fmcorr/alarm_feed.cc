/*
 * Feeds queued records to JetStream from one worker thread. Add puts a record on its partition's
 * queue, Run sends the front record of each idle partition, and OnAck only stores the answer for
 * Run to apply. Answered then drops the front record or sets the time of its next try, so queues
 * shrink on the worker alone. Finish lets the worker drain the queues, while Abandon ends it with
 * records left.
 */
#include "alarm_feed.h"

#include <algorithm>
#include <utility>

namespace fmcorr {

FeedPublisher::FeedPublisher(JetStream* js, const FeedOptions& o)
    : js_(js), o_(o), parts_(static_cast<size_t>(o.partitions)) {
  // Started in the body, once every member Run uses is initialised.
  thread_ = std::thread([this] { Run(); });
}

FeedPublisher::~FeedPublisher() { Abandon(); }

void FeedPublisher::Abandon() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After Finish, stop_ is already set, so the destructor's call changes nothing and finds no
    // thread to join.
    if (!stop_) abandon_ = true;
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::string FeedPublisher::MessageId(const std::string& feedName, long line) {
  return feedName + ":" + std::to_string(line);
}

void FeedPublisher::Add(long line, int partition, std::string body) {
  std::unique_lock<std::mutex> lock(mu_);
  space_.wait(lock, [this] { return queued_ < o_.maxQueued; });
  Record r;
  r.line = line;
  r.body = std::move(body);
  parts_[static_cast<size_t>(partition)].queue.push_back(std::move(r));
  ++queued_;
  work_.notify_one();
}

void FeedPublisher::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void FeedPublisher::OnAck(const PublishAck& ack) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.push_back(ack);
  work_.notify_one();
}

FeedCounts FeedPublisher::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

void FeedPublisher::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    std::vector<PublishAck> answers;
    answers.swap(answers_);
    for (const PublishAck& a : answers) {
      // An answer to an attempt given up (no answer in time) is passed
      // over: its record has been sent again.
      const auto it = inFlight_.find(a.msgId);
      if (it == inFlight_.end()) continue;
      const int p = it->second;
      inFlight_.erase(it);
      Answered(p, a.ok, a.duplicate, a.error);
    }
    // Checked after the answers are applied, since the last of them may have brought queued_ to 0.
    if (stop_ && (abandon_ || queued_ == 0)) break;

    const Clock::time_point now = Clock::now();
    Clock::time_point wake = now + std::chrono::milliseconds(200);
    bool sent = false;
    for (size_t i = 0; i < parts_.size(); ++i) {
      Partition& part = parts_[i];
      const int p = static_cast<int>(i);
      if (part.queue.empty()) continue;
      if (part.inFlight) {
        const Clock::time_point limit = part.sentAt + o_.answerLimit;
        if (now >= limit) {
          inFlight_.erase(part.inFlightId);
          Answered(p, false, false, "no answer in time");
        } else {
          wake = std::min(wake, limit);
        }
        continue;
      }
      if (now < part.retryAt) {
        wake = std::min(wake, part.retryAt);
        continue;
      }
      Record& r = part.queue.front();
      const std::string id = MessageId(o_.feedName, r.line);
      // firstSent is set on the first try only, so retryFor spans all tries of the record.
      if (r.tries == 0) {
        ++counts_.published;
        r.firstSent = now;
      } else {
        ++counts_.retries;
      }
      ++r.tries;
      part.inFlight = true;
      part.inFlightId = id;
      part.sentAt = now;
      inFlight_[id] = p;
      const std::string body = r.body;
      const std::string line = std::to_string(r.line);
      // The client is called without the lock: its callback takes it.
      lock.unlock();
      std::string error;
      const bool ok = js_->PublishAsync(
          AlarmSubject(p), body, id,
          {{"Fm-Feed", o_.feedName}, {"Fm-Line", line}}, &error);
      lock.lock();
      // With the id erased, an answer the callback may also have queued for this failed call is
      // passed over at the top of the loop.
      if (!ok && inFlight_.erase(id) > 0) Answered(p, false, false, error);
      sent = true;
    }
    // Answers that came while the lock was released have already spent their notify, so waiting
    // now would delay them. A timeout above may also have given up the last record, and then the
    // loop must end.
    if (!sent && answers_.empty() && !(stop_ && queued_ == 0))
      work_.wait_until(lock, wake);
  }
  space_.notify_all();
}

void FeedPublisher::Answered(int p, bool ok, bool duplicate,
                             const std::string& error) {
  Partition& part = parts_[static_cast<size_t>(p)];
  part.inFlight = false;
  Record& r = part.queue.front();
  if (ok) {
    ++counts_.acknowledged;
    if (duplicate) ++counts_.duplicates;
  } else if (Clock::now() - r.firstSent < o_.retryFor) {
    // With the defaults the waits are 100, 200, 400, 800 and 1600 ms; the sixth doubles to 3200
    // and is cut to 2000.
    auto wait = o_.firstBackOff;
    for (int i = 1; i < r.tries && wait < o_.maxBackOff; ++i) wait *= 2;
    part.retryAt = Clock::now() + std::min(wait, o_.maxBackOff);
    // The record stays at the front and counted in queued_, holding back the later ones of its
    // partition.
    return;
  } else {
    ++counts_.failed;
    if (counts_.failures.size() < kKeptFailures)
      counts_.failures.push_back("line " + std::to_string(r.line) + ": " +
                                 error + " (" + std::to_string(r.tries) +
                                 " tries)");
  }
  part.queue.pop_front();
  --queued_;
  space_.notify_one();
}

}  // namespace fmcorr
