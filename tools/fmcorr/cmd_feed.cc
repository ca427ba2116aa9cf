// fmcorr feed: alarm records of the replay format published into the alarm
// stream of a JetStream cluster, one partition for each source.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "alarm_feed.h"
#include "alarm_partition.h"
#include "arg_checks.h"
#include "commands.h"
#include "jetstream.h"
#include "replay_csv.h"

namespace fmcorr {

namespace {

// Publishes the records of a replay-format file or of standard input to a JetStream stream and
// waits for the acknowledgements. AddFeedCommand only binds the options and stores an action;
// RunFeed does the work when that action is called. It connects and settles the stream first,
// because the stream's partition count decides where a record goes, then reads line by line into
// the FeedPublisher, whose answers come back through the connection's onAck callback. The figures
// gather in one FeedReport, which PrintReport writes as JSON or text before unacknowledged records
// turn the run into an error.
struct FeedArgs {
  std::string file;
  std::string nats;
  std::string stream = "FM_ALARMS";
  std::string name;
  int partitions = 12;
  int replicas = 3;
  int retrySeconds = 60;
  // Taken from the options' counts after parsing: the value 12 alone cannot tell the default from
  // a typed --partitions 12, and only a typed one has to match an existing stream.
  bool partitionsGiven = false;
  bool replicasGiven = false;
};

// Refused lines kept for the report; more are counted only.
constexpr size_t kKeptRefusals = 1000;

// RunFeed fills `read`, `refused` and `refusals` while it reads and takes `counts` from the
// publisher after Finish. `refused` counts every malformed line, while `refusals` stops growing at
// kKeptRefusals texts.
struct FeedReport {
  std::string source;
  std::string feedName;
  std::string stream;
  AlarmStreamInfo info;
  long read = 0;
  long refused = 0;
  std::vector<std::string> refusals;
  FeedCounts counts;
};

void PrintReport(const Globals& g, const FeedReport& r) {
  const FeedCounts& c = r.counts;
  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Field("source", r.source);
    w.Field("feed", r.feedName);
    w.Field("stream", r.stream);
    w.Field("stream_created", r.info.created);
    w.Field("partitions", r.info.partitions);
    w.Field("replicas", r.info.replicas);
    w.Field("read", r.read);
    w.Field("published", c.published);
    w.Field("acknowledged", c.acknowledged);
    w.Field("duplicates", c.duplicates);
    w.Field("retries", c.retries);
    w.Field("not_acknowledged", c.failed);
    w.Key("not_acknowledged_lines");
    w.BeginArray();
    for (const std::string& f : c.failures) w.String(f);
    w.EndArray();
    // The full count, which exceeds the length of the array after it once more than kKeptRefusals
    // lines were refused.
    w.Field("refused", r.refused);
    w.Key("refused_lines");
    w.BeginArray();
    for (const std::string& e : r.refusals) w.String(e);
    w.EndArray();
    w.EndObject();
    PrintJson(w);
    return;
  }
  std::printf(
      "feed %s: read %ld records, published %ld, acknowledged %ld (%ld of "
      "them duplicates, %ld sends retried), %ld not acknowledged, %ld lines "
      "refused; stream %s (%s, %d partitions, %d replicas)\n",
      r.source.c_str(), r.read, c.published, c.acknowledged, c.duplicates,
      c.retries, c.failed, r.refused, r.stream.c_str(),
      r.info.created ? "created" : "found", r.info.partitions, r.info.replicas);
  for (const std::string& e : r.refusals)
    std::printf("refused %s\n", e.c_str());
  // With 1200 refused lines, 1000 are listed above and this line says 200 more. The cast keeps the
  // comparison between signed numbers.
  if (r.refused > static_cast<long>(r.refusals.size()))
    std::printf("... and %ld more refused lines\n",
                r.refused - static_cast<long>(r.refusals.size()));
  for (const std::string& f : c.failures)
    std::printf("not acknowledged %s\n", f.c_str());
  if (c.failed > static_cast<long>(c.failures.size()))
    std::printf("... and %ld more records not acknowledged\n",
                c.failed - static_cast<long>(c.failures.size()));
}

void RunFeed(const Globals& g, const FeedArgs& a) {
  std::vector<std::string> urls;
  std::string error;
  if (!ParseNatsUrls(a.nats, &urls, &error))
    throw UsageError("--nats: " + error);

  std::ifstream file;
  std::istream* in = &std::cin;
  FeedReport r;
  r.stream = a.stream;
  if (a.file == "-") {
    r.source = "stdin";
  } else {
    file.open(a.file, std::ios::binary);
    if (!file) throw CommandError("cannot open " + a.file);
    in = &file;
    r.source = a.file;
  }
  // Empty means --name was not given, as PrintableName refuses an empty value. The name is part of
  // each Nats-Msg-Id, so a repeated run needs the same name for the stream to recognise its
  // messages as duplicates.
  r.feedName = !a.name.empty() ? a.name : r.source;

  // Declared before `js` because locals are destroyed in reverse order: after an exception
  // stopFirst runs first, then the connection goes, then the publisher. It stays empty until the
  // partition count is known, which is why the callback captures this pointer variable and not the
  // object.
  std::unique_ptr<FeedPublisher> publisher;
  JetStream::Options jo;
  jo.urls = urls;
  jo.onAck = [&publisher](const PublishAck& ack) {
    // Answers come only to what the publisher sent, so it exists.
    publisher->OnAck(ack);
  };
  std::unique_ptr<JetStream> js = JetStream::Connect(jo, &error);
  if (!js) throw CommandError(error);
  if (!js->EnsureAlarmStream(a.stream, a.partitions, a.partitionsGiven,
                             a.replicas, a.replicasGiven, &r.info, &error))
    throw CommandError(error);

  FeedOptions fo;
  fo.feedName = r.feedName;
  // The stream's own count, not the option's: without --partitions, a stream found with 6
  // partitions is fed as 6 although the default is 12. The AlarmPartition call below must use the
  // same number.
  fo.partitions = r.info.partitions;
  fo.retryFor = std::chrono::seconds(a.retrySeconds);
  publisher = std::make_unique<FeedPublisher>(js.get(), fo);

  ReplayCsvReader reader(*in);
  bool reading = true;
  // On a failure the publisher stops sending before the connection goes,
  // and outlives it: the client may still call back.
  struct StopFirst {
    FeedPublisher* p;
    ~StopFirst() { p->Abandon(); }
  };
  const StopFirst stopFirst{publisher.get()};
  while (reading) {
    switch (reader.Next()) {
      case ReplayCsvReader::kRecord: {
        ++r.read;
        const ReplayRecord& rec = reader.record();
        publisher->Add(reader.lineNumber(),
                       AlarmPartition(rec.location, r.info.partitions),
                       FormatReplayLine(rec, true));
        break;
      }
      case ReplayCsvReader::kRefused:
        ++r.refused;
        if (r.refusals.size() < kKeptRefusals)
          r.refusals.push_back(reader.error());
        break;
      case ReplayCsvReader::kBadHeader:
        // Without a usable header no line can be read as a record, so this ends the run instead of
        // counting one refusal.
        throw CommandError(r.source + ": " + reader.error());
      case ReplayCsvReader::kEnd:
        reading = false;
        break;
    }
  }
  // Must come before the counts are read: records handed to Add may still be waiting for an answer
  // or a retry.
  publisher->Finish();
  r.counts = publisher->counts();
  // The connection goes before the publisher its callback reaches.
  js.reset();
  // Catches input that ended before any header, such as an empty file. A header with no records
  // after it passes and reports 0 read.
  if (!reader.headerSeen())
    throw CommandError(r.source + ": no header line (" + kReplayHeader +
                       ", optionally followed by ,time)");
  // Printed before the check below, so a run that fails still shows which records were not
  // acknowledged.
  PrintReport(g, r);
  if (r.counts.failed > 0)
    throw CommandError(std::to_string(r.counts.failed) +
                       " records not acknowledged by stream " + a.stream);
}

CLI::Validator PrintableName() {
  return CLI::Validator(
      [](std::string& in) {
        const bool ok = !in.empty() && in.size() <= 128 &&
                        std::all_of(in.begin(), in.end(), [](char c) {
                          // Accepts the bytes 0x21 to 0x7e. Read as unsigned, a byte such as 0xc3
                          // is 195 and fails the upper bound, whether or not plain char is signed.
                          return static_cast<unsigned char>(c) > 0x20 &&
                                 static_cast<unsigned char>(c) < 0x7f;
                        });
        // To CLI11 an empty string means the value is accepted; other text is the error shown.
        return ok ? std::string()
                  : "must be 1 to 128 printable bytes without blanks";
      },
      "NAME");
}

}  // namespace

void AddFeedCommand(CLI::App& app, Globals& g) {
  // Shared because the options write into it during parsing and the action reads it later, both
  // after this function has returned. The copy held by the callback keeps it alive.
  auto a = std::make_shared<FeedArgs>();
  auto* sub = app.add_subcommand(
      "feed",
      "Publish the alarm records of FILE (replay format, see replay) into "
      "a JetStream stream, each on subject fm.alarms.<partition>, where the "
      "partition is FNV-1a 64-bit of the record's location text modulo the "
      "stream's partition count: every source stays in one partition, in "
      "file order. Waits for the stream to acknowledge every record and "
      "retries what it refuses or leaves unanswered; exits 1 unless every "
      "record is acknowledged. A malformed line is reported with its number "
      "and skipped. The stream is created when missing");
  sub->add_option("FILE", a->file, "The CSV file ('-': standard input)")
      ->required();
  sub->add_option("--nats", a->nats,
                  "The NATS servers, URL[,URL...] (nats://HOST:PORT)")
      ->required();
  sub->add_option("--stream", a->stream, "The stream (default FM_ALARMS)")
      ->check(PrintableName());
  sub->add_option("--name", a->name,
                  "The feed's name, in every message's Fm-Feed header and "
                  "Nats-Msg-Id (default: FILE as given, 'stdin' for -)")
      ->check(PrintableName());
  auto* partitions =
      sub->add_option("--partitions", a->partitions,
                      "Partitions of a stream this creates (default 12); "
                      "given, it must match an existing stream's")
          ->check(InRange(1L, 1024L));
  auto* replicas =
      sub->add_option("--replicas", a->replicas,
                      "Replicas of a stream this creates (default 3, or 1 "
                      "when the server is not clustered)")
          ->check(InRange(1L, 5L));
  sub->add_option("--retry-seconds", a->retrySeconds,
                  "How long a record the stream refuses or leaves unanswered "
                  "is sent again before it is reported not acknowledged "
                  "(default 60)")
      ->check(InRange(1L, 86400L));
  sub->callback([&g, a, partitions, replicas] {
    a->partitionsGiven = partitions->count() > 0;
    a->replicasGiven = replicas->count() > 0;
    g.action = [&g, a] { RunFeed(g, *a); };
  });
}

}  // namespace fmcorr
