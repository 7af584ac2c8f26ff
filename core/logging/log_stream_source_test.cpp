#include "core/logging/log_stream_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/clock.h"

#include "platform/logstream/sim/fake_log_stream_launcher.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using Lines = LogStreamSource::Lines;

const double T = testing::utcDate(2024, 3, 1, 8, 0, 0);

// The tool's time stamp of a date, in UTC.
std::string stamp(double date) {
  const double unixTime = date + kReferenceDateOffset;
  const auto seconds = static_cast<std::time_t>(unixTime);
  const auto micros = static_cast<long>((unixTime - static_cast<double>(seconds)) * 1e6 + 0.5);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06ld+0000", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros);
  return text;
}

std::string event(double date, const std::string& message, const std::string& subsystem = "com.example.kit",
                  std::uint64_t thread = 5, const std::string& type = "logEvent") {
  nlohmann::json json{{"timestamp", stamp(date)}, {"subsystem", subsystem}, {"threadID", thread},
                      {"eventMessage", message}, {"eventType", type}};
  return json.dump() + "\n";
}

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<LogStreamSource::Event> list;
  LogStreamSource::Deliver deliver() {
    return [this](LogStreamSource::Event e) {
      std::lock_guard guard(mutex);
      list.push_back(std::move(e));
      changed.notify_all();
    };
  }
  std::vector<Lines> lines() {
    std::lock_guard guard(mutex);
    std::vector<Lines> out;
    for (const auto& e : list) {
      if (auto* l = std::get_if<Lines>(&e)) out.push_back(*l);
    }
    return out;
  }
  std::optional<std::string> ended() {
    std::lock_guard guard(mutex);
    for (const auto& e : list) {
      if (auto* end = std::get_if<LogStreamSource::Ended>(&e)) return end->reason;
    }
    return std::nullopt;
  }
};

struct ScopedEnv {
  std::string name;
  std::optional<std::string> previous;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* old = std::getenv(name.c_str())) previous = old;
    value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
  }
  ~ScopedEnv() { previous ? ::setenv(name.c_str(), previous->c_str(), 1) : ::unsetenv(name.c_str()); }
};

TEST(LogStreamSource, ParsesTheToolsTimeStamps) {
  struct Case {
    std::string text;
    std::optional<double> date;
  };
  const Case cases[] = {
      {"2024-03-01 00:00:00.500000+0100", testing::utcDate(2024, 2, 29, 23, 0, 0.5)},
      {"2024-02-29 23:30:00.000000-0130", testing::utcDate(2024, 3, 1, 1, 0, 0)},
      {"1999-12-31 23:59:59.999999+0000", testing::utcDate(1999, 12, 31, 23, 59, 59.999999)},
      {"2024-03-01 00:00:00.500000+010", std::nullopt},    // 30 bytes
      {"2024-03-01 00:00:0x.500000+0100", std::nullopt},   // a letter in a digit field
      {"2024/03/01T00:00:00.500000+0100", testing::utcDate(2024, 2, 29, 23, 0, 0.5)},  // separators unchecked
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = LogStreamSource::parseTimestamp(c.text);
    ASSERT_EQ(parsed.has_value(), c.date.has_value()) << c.text;
    if (parsed) {
      EXPECT_NEAR(*parsed, *c.date, 1e-6) << c.text;
    }
  }
}

TEST(LogStreamSource, DecodesEntriesLeniently) {
  EXPECT_EQ(LogStreamSource::decodeEntry(R"({"eventMessage":"m","threadID":12,"extra":[1]})"),
            (LogStreamSource::Entry{.threadID = 12, .eventMessage = "m"}));
  EXPECT_EQ(LogStreamSource::decodeEntry(R"({"subsystem":null})"), LogStreamSource::Entry{});
  EXPECT_FALSE(LogStreamSource::decodeEntry(R"({"threadID":-1})"));       // not an unsigned number
  EXPECT_FALSE(LogStreamSource::decodeEntry(R"({"eventMessage":5})"));    // wrong type
  EXPECT_FALSE(LogStreamSource::decodeEntry(R"({"eventMessage":"m")"));   // cut short
  EXPECT_FALSE(LogStreamSource::decodeEntry(R"(["eventMessage"])"));
}

TEST(LogStreamSource, IngestsChunksIntoBatches) {
  Events events;
  FakeLogStreamLauncher launcher;
  auto source = LogStreamSource::make(events.deliver(), "/opt/tool", launcher);

  // A line split across two chunks is parsed once its newline arrives.
  const std::string first = event(T, "split line");
  source->ingest(first.substr(0, 20));
  EXPECT_TRUE(events.lines().empty());
  source->ingest(first.substr(20) + event(T + 1, "next").substr(0, 10));
  ASSERT_EQ(events.lines().size(), 1u);
  EXPECT_EQ(events.lines()[0], (Lines{{{T, 5, "split line"}}, 1, 0}));

  // The rest of "next", then own, noise, framework, a repeat of it, another type, no message.
  source->ingest(event(T + 1, "next").substr(10) + event(T + 2, "Tavrel: own", "quolm.tavrel") +
                 event(T + 3, "played feedback <x>") + event(T + 4, "kit line") + event(T + 4, "kit line") +
                 event(T + 5, "activity", "com.example.kit", 5, "activityCreateEvent") +
                 R"({"timestamp":")" + stamp(T + 6) + R"(","eventType":"logEvent"})" + "\nnot json\n");
  ASSERT_EQ(events.lines().size(), 2u);
  EXPECT_EQ(events.lines()[1], (Lines{{{T + 1, 5, "next"}, {T + 4, 5, "kit line"}}, 5, 1}));

  // Plain text delivers nothing; only own lines deliver an empty batch that proves life.
  source->ingest("plain text\nmore\n");
  EXPECT_EQ(events.lines().size(), 2u);
  source->ingest(event(T + 7, "Tavrel: own", "quolm.tavrel"));
  ASSERT_EQ(events.lines().size(), 3u);
  EXPECT_EQ(events.lines()[2], (Lines{{}, 1, 0}));

  // The repeat check spans chunks; with a line between, both are delivered.
  source->ingest(event(T + 8, "x"));
  source->ingest(event(T + 8, "x"));
  source->ingest(event(T + 9, "y") + event(T + 8, "x"));
  const auto all = events.lines();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3].batch.size(), 1u);
  EXPECT_TRUE(all[4].batch.empty());
  EXPECT_EQ(all[5].batch.size(), 2u);
}

TEST(LogStreamSource, UIKitEventChatterIsNoiseOnlyFromUIKit) {
  Events events;
  FakeLogStreamLauncher launcher;
  auto source = LogStreamSource::make(events.deliver(), "/opt/tool", launcher);
  source->ingest(event(T, "Sending UIEvent type: 0", "com.apple.UIKit") +
                 event(T + 1, "Sending UIEvent type: 0", "com.example.kit"));
  ASSERT_EQ(events.lines().size(), 1u);
  EXPECT_EQ(events.lines()[0], (Lines{{{T + 1, 5, "Sending UIEvent type: 0"}}, 2, 1}));
}

TEST(LogStreamSource, ALineWithoutEndIsCappedAndTheStreamRecovers) {
  Events events;
  FakeLogStreamLauncher launcher;
  auto source = LogStreamSource::make(events.deliver(), "/opt/tool", launcher);
  const std::string block(256 * 1024, 'x');
  for (int i = 0; i < 5; ++i) source->ingest(block);  // 1.25 MiB with no newline
  EXPECT_EQ(source->droppedLines(), 1u);
  source->ingest(block + "tail of the long line\n" + event(T, "after"));
  EXPECT_EQ(source->droppedBytes(), 6u * block.size() + std::string("tail of the long line\n").size());
  ASSERT_EQ(events.lines().size(), 1u);
  EXPECT_EQ(events.lines()[0].batch, (std::vector<SystemLogLine>{{T, 5, "after"}}));
}

TEST(LogStreamSource, StartStoresTheChildAndStopEndsItQuietly) {
  testing::ScopedTavrelHome home;
  Events events;
  FakeLogStreamLauncher launcher;
  auto source = LogStreamSource::make(events.deliver(), "/opt/tool", launcher);
  ASSERT_TRUE(source->start());
  const auto child = launcher.lastChild();
  EXPECT_EQ(child->program(), "/opt/tool");
  EXPECT_EQ(child->arguments(), (std::vector<std::string>{"stream", "--process", std::to_string(::getpid()), "--style",
                                                          "ndjson", "--level", "default"}));
  EXPECT_EQ(UserDefaults().integerValue(LogStreamSource::pidKey), child->pid());
  EXPECT_FALSE(source->start());  // at most once

  source->stop();
  EXPECT_TRUE(child->wasTerminated());
  EXPECT_FALSE(child->isRunning());
  EXPECT_FALSE(UserDefaults().contains(LogStreamSource::pidKey));
  EXPECT_FALSE(events.ended());
}

TEST(LogStreamSource, AChildThatEndsReportsItsStatusAndErrorTail) {
  testing::ScopedTavrelHome home;
  Events events;
  FakeLogStreamLauncher launcher;
  auto source = LogStreamSource::make(events.deliver(), "/opt/tool", launcher);
  ASSERT_TRUE(source->start());
  const auto child = launcher.lastChild();
  child->writeError(std::string(500, 'e') + "\n");
  child->writeError("\xff\xfe");  // not UTF-8: dropped
  child->writeError("  last words \n");
  child->exit(SIGTERM);
  EXPECT_EQ(events.ended(), "exit 15 — " + std::string(385, 'e') + "\n  last words");
  EXPECT_FALSE(UserDefaults().contains(LogStreamSource::pidKey));
}

TEST(LogStreamSource, AStaleChildIsEndedOnlyWhenItRunsTheSameProgram) {
  testing::ScopedTavrelHome home;
  struct Case {
    std::int64_t stored;
    std::optional<std::string> runs;
    bool signalled;
  };
  const Case cases[] = {
      {321, "/opt/tool", true},
      {321, "/usr/bin/other", false},
      {321, std::nullopt, false},
      {std::int64_t{1} << 33, "/opt/tool", false},  // outside the process-id range
  };
  for (const auto& c : cases) {
    FakeLogStreamLauncher launcher;
    if (c.runs) launcher.setExecutable(static_cast<int>(c.stored & 0x7fffffff), *c.runs);
    ASSERT_TRUE(UserDefaults().setInteger(LogStreamSource::pidKey, c.stored));
    Events events;
    auto source = LogStreamSource::make(events.deliver(), "/opt/tool", launcher);
    ASSERT_TRUE(source->start());
    EXPECT_EQ(!launcher.signalled().empty(), c.signalled) << c.stored;
    EXPECT_EQ(UserDefaults().integerValue(LogStreamSource::pidKey), launcher.lastChild()->pid());
    source->stop();
  }
}

TEST(LogStreamSource, LaunchErrorsAreReturned) {
  testing::ScopedTavrelHome home;
  Events events;
  FakeLogStreamLauncher launcher;
  launcher.failLaunches(std::make_error_code(std::errc::no_such_file_or_directory));
  auto source = LogStreamSource::make(events.deliver(), "/opt/tool", launcher);
  const auto started = source->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(UserDefaults().contains(LogStreamSource::pidKey));
}

TEST(LogStreamSource, AvailabilityFollowsTheEnvironment) {
  testing::TempDir dir;
  const fs::path tool = dir / "tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  ::chmod(tool.c_str(), 0700);
  const fs::path plain = dir / "plain";
  std::ofstream(plain) << "x";
  struct Case {
    const char* toolVariable;
    const char* stream;
    const char* sandbox;
    bool available;
  };
  const std::string toolText = tool.string(), plainText = plain.string();
  const Case cases[] = {
      {toolText.c_str(), nullptr, nullptr, true},
      {toolText.c_str(), "on", nullptr, true},
      {toolText.c_str(), "off", nullptr, false},
      {toolText.c_str(), nullptr, "container", false},
      {nullptr, nullptr, nullptr, false},  // no tool configured: no live stream
      {"", nullptr, nullptr, false},
      {"relative/tool", nullptr, nullptr, false},
      {plainText.c_str(), nullptr, nullptr, false},  // not executable
      {"/nonexistent/tool", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    ScopedEnv toolEnv("TAVREL_LOG_STREAM_TOOL", c.toolVariable);
    ScopedEnv streamEnv("TAVREL_LOG_STREAM", c.stream);
    ScopedEnv sandboxEnv("APP_SANDBOX_CONTAINER_ID", c.sandbox);
    EXPECT_EQ(LogStreamSource::isAvailable(), c.available)
        << (c.toolVariable ? c.toolVariable : "(unset)") << " " << (c.stream ? c.stream : "") << " "
        << (c.sandbox ? c.sandbox : "");
  }
}

// The whole road with a real child: a script that prints the tool's format and exits.
TEST(LogStreamSource, ReadsARealToolScript) {
  testing::ScopedTavrelHome home;
  testing::TempDir dir;
  const fs::path tool = dir / "fake-log-tool";
  {
    std::ofstream script(tool);
    script << "#!/bin/bash\n"
           << "[ \"$1 $2 $4 $5\" = \"stream --process --style ndjson\" ] || exit 9\n"
           << "cat <<'EOF'\n"
           << event(T, "from the script") << event(T + 1, "Tavrel: own", "quolm.tavrel") << "EOF\n"
           << "echo 'bye' >&2\n"
           << "exit 0\n";
  }
  ::chmod(tool.c_str(), 0700);

  Events events;
  auto source = LogStreamSource::make(events.deliver(), tool);
  ASSERT_TRUE(source->start());
  {
    std::unique_lock lock(events.mutex);
    ASSERT_TRUE(events.changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(events.list.begin(), events.list.end(),
                         [](const auto& e) { return std::holds_alternative<LogStreamSource::Ended>(e); });
    }));
  }
  std::vector<SystemLogLine> delivered;
  std::int64_t received = 0;
  for (const auto& lines : events.lines()) {
    delivered.insert(delivered.end(), lines.batch.begin(), lines.batch.end());
    received += lines.received;
  }
  EXPECT_EQ(delivered, (std::vector<SystemLogLine>{{T, 5, "from the script"}}));
  EXPECT_EQ(received, 2);
  EXPECT_EQ(events.ended(), "exit 0 — bye");
  EXPECT_FALSE(UserDefaults().contains(LogStreamSource::pidKey));
}

}  // namespace
}  // namespace tavrel
