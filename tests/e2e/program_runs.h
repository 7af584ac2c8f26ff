#pragma once

// The host program and the reference client program as the end-to-end tests run them: each a
// separate process whose output lands in files of the test's folder, read as it is written.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/folder_watch.h"

namespace tavrel::testing {

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// How long a test waits for a program to say what it waits for. Only a failing wait lasts this
// long. A sanitizer build of the host spends some 3 s of processor time before main (the loader
// binds ~40,000 symbols across ~170 libraries, then the sanitizers start), which a machine
// running a test per core and more stretches past half a minute.
inline constexpr std::chrono::seconds kProgramWait{90};

// The control port from the host's "listening on port N" line, once the line is whole.
inline std::optional<std::uint16_t> listeningPort(const std::string& log) {
  const std::string marker = "listening on port ";
  const auto at = log.find(marker);
  if (at == std::string::npos || log.find('\n', at) == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(log.substr(at + marker.size())));
}

inline std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// How a HostProgram runs. Outside the class, so that it may hold default member initializers
// and still be the constructor's default argument.
struct HostProgramOptions {
  std::vector<std::string> arguments;
  // The DISPLAY it sees; none leaves DISPLAY unset.
  std::optional<std::string> display;
  // The desktop application (tray item and windows, on `display`) instead of the terminal
  // host alone; the terminal still shows the pairing prompt.
  bool windowed = false;
  // Words run before the program ("ip netns exec NAME"), and variables set on top of the
  // test's own (replacing those of the same name).
  std::vector<std::string> prefix;
  EnvironmentOverrides environment;
  // Another host program (a benchmark's other build, an installed copy); none: this build's.
  std::optional<std::string> program;
};

// The host program on loopback with a private home: its terminal output and log in files, its
// standard input a FIFO the test types answers into. No system bus, so it advertises nowhere
// beyond the test.
class HostProgram {
 public:
  using Options = HostProgramOptions;

  HostProgram(const std::filesystem::path& home, const std::filesystem::path& folder, const Options& options = {})
      : out_(folder / "host.out"), log_(folder / "host.log"), input_(folder / "host.in"), watch_(folder) {
    std::filesystem::create_directories(home);
    std::filesystem::remove(out_);
    std::filesystem::remove(log_);
    std::filesystem::remove(input_);
    ::mkfifo(input_.c_str(), 0600);
    // Read-write, so neither end waits for the other to open.
    inputFd_ = ::open(input_.c_str(), O_RDWR);
    std::string command = options.display ? "" : "unset DISPLAY; ";
    command += "exec";
    for (const auto& word : options.prefix) command += " " + shellQuoted(word);
    // The terminal host unless windowed: most runs drive its prompt, with or without a display.
    command += " " + shellQuoted(options.program.value_or(TAVREL_HOST_PROGRAM)) +
               (options.windowed ? "" : " --headless");
    for (const auto& argument : options.arguments) command += " " + shellQuoted(argument);
    command += " <" + shellQuoted(input_.string()) + " >" + shellQuoted(out_.string()) + " 2>" +
               shellQuoted(log_.string());
    EnvironmentOverrides environment{"TAVREL_HOME=" + home.string(), "TAVREL_LOG_STDERR=1",
                                     "TAVREL_LISTEN_HOST=127.0.0.1", "TAVREL_P2P_HOST=127.0.0.1",
                                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string()};
    if (options.display) environment.push_back("DISPLAY=" + *options.display);
    for (const auto& variable : options.environment) {
      const std::string name = variable.substr(0, variable.find('=') + 1);
      std::erase_if(environment, [&](const std::string& kept) { return kept.starts_with(name); });
      environment.push_back(variable);
    }
    process_ = ChildProcess::start({"sh", "-c", command}, environment);
  }
  ~HostProgram() {
    if (inputFd_ >= 0) ::close(inputFd_);
  }
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  bool started() const { return process_.has_value() && inputFd_ >= 0; }
  std::string log() const { return readFile(log_); }
  std::string out() const { return readFile(out_); }

  // `find` asked again each time the host writes, until it answers or the deadline passes.
  template <class F>
  auto until(F find, std::chrono::seconds deadline = kProgramWait) const -> decltype(find()) {
    return watch_.until(find, deadline);
  }
  // The control port once the host listens.
  std::optional<std::uint16_t> port() const {
    return until([&] { return listeningPort(log()); });
  }
  bool outShows(const std::string& text) const {
    return until([&] { return out().find(text) != std::string::npos; });
  }
  bool logShows(const std::string& text) const {
    return until([&] { return log().find(text) != std::string::npos; });
  }
  void type(const std::string& line) {
    const std::string withNewline = line + "\n";
    ASSERT_EQ(::write(inputFd_, withNewline.data(), withNewline.size()), static_cast<ssize_t>(withNewline.size()));
  }
  // SIGTERM; the exit code (-1 when it did not exit by itself).
  int terminate() { return process_->terminate(); }
  // SIGKILL, as a crash ends it: none of its own ending runs.
  void kill() {
    ::kill(process_->pid(), SIGKILL);
    process_->stop(0.0);
  }
  // The host's process id (the shell execs into it).
  pid_t pid() const { return process_->pid(); }
  // The host's user and system CPU seconds so far.
  double cpuSeconds() const {
    return cpuSecondsOfStat(readFile("/proc/" + std::to_string(process_->pid()) + "/stat"));
  }

  // The CPU seconds of the program's live threads named `name`.
  double cpuSecondsOfThreads(const std::string& name) const {
    const std::filesystem::path tasks = "/proc/" + std::to_string(process_->pid()) + "/task";
    std::error_code error;
    double seconds = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      const std::string stat = readFile(task.path() / "stat");
      const auto open = stat.find('(');
      const auto close = stat.rfind(')');
      if (open != std::string::npos && close != std::string::npos && stat.substr(open + 1, close - open - 1) == name) {
        seconds += cpuSecondsOfStat(stat);
      }
    }
    return seconds;
  }

 private:
  // User and system time from a /proc stat line. The name sits in brackets and may hold
  // spaces; state is the first field after it, the times the 12th and 13th.
  static double cpuSecondsOfStat(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / ::sysconf(_SC_CLK_TCK);
  }

  std::filesystem::path out_, log_, input_;
  FolderWatch watch_;
  int inputFd_ = -1;
  std::optional<ChildProcess> process_;
};

// One run of the reference client program; its output and exit status land in a file.
// One picture the reference client reports decoding: when, its size ("WxH") and the colour
// at each probe it was asked for, in the order given.
struct DecodedPicture {
  double decodedAt = 0;  // monotonic seconds
  std::string size;
  std::vector<std::uint32_t> colours;
};

// The pictures in the client's output ("picture WxH ... #rrggbb ... t=SECONDS" lines).
inline std::vector<DecodedPicture> decodedPictures(const std::string& clientOut) {
  std::vector<DecodedPicture> pictures;
  std::istringstream lines(clientOut);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("picture ")) continue;
    const auto t = line.find(" t=");
    if (t == std::string::npos) continue;
    DecodedPicture picture;
    picture.decodedAt = std::strtod(line.c_str() + t + 3, nullptr);
    picture.size = line.substr(8, line.find(' ', 8) - 8);
    for (auto hash = line.find('#'); hash != std::string::npos; hash = line.find('#', hash + 1)) {
      picture.colours.push_back(static_cast<std::uint32_t>(std::strtoul(line.substr(hash + 1, 6).c_str(), nullptr, 16)));
    }
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

// Two 0xRRGGBB colours close enough after HEVC's chroma subsampling and quantisation.
inline bool coloursNear(std::uint32_t a, std::uint32_t b) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 24) return false;
  }
  return true;
}

class ClientProgram {
 public:
  // `prefix`: words run before the program ("ip netns exec NAME").
  ClientProgram(const std::filesystem::path& out, const std::vector<std::string>& arguments,
                const std::vector<std::string>& prefix = {})
      : out_(out), watch_(out.parent_path()) {
    std::string command;
    for (const auto& word : prefix) command += shellQuoted(word) + " ";
    command += std::string(TAVREL_CLIENT_PROGRAM);
    for (const auto& argument : arguments) command += " " + shellQuoted(argument);
    // In the background only to learn its process id for stop(); the shell still waits for it.
    command += " >" + shellQuoted(out_.string()) + " 2>&1 & echo $! >" + shellQuoted(pidFile().string()) +
               "; wait $!; echo \"exit=$?\" >>" + shellQuoted(out_.string());
    process_ = ChildProcess::start({"sh", "-c", command});
  }
  std::string out() const { return readFile(out_); }
  std::vector<DecodedPicture> pictures() const { return decodedPictures(out()); }

  // SIGTERM to the client, which ends its run at once as if its time were up: for a test that
  // has seen what it waited for and needs only the exit status.
  void stop() const {
    const auto pid = until([&]() -> std::optional<pid_t> {
      const std::string text = readFile(pidFile());
      if (text.empty() || text.back() != '\n') return std::nullopt;
      return static_cast<pid_t>(std::stol(text));
    }, std::chrono::seconds(10));
    ASSERT_TRUE(pid) << "the client's process id";
    ::kill(*pid, SIGTERM);
  }

  // `find` asked again each time the client writes, until it answers or the deadline passes.
  template <class F>
  auto until(F find, std::chrono::seconds deadline = kProgramWait) const -> decltype(find()) {
    return watch_.until(find, deadline);
  }
  bool shows(const std::string& text, std::chrono::seconds deadline = kProgramWait) const {
    return until([&] { return out().find(text) != std::string::npos; }, deadline);
  }
  // The exit status once it ended.
  std::optional<int> exitCode(std::chrono::seconds deadline = kProgramWait + std::chrono::seconds(30)) const {
    return until([&]() -> std::optional<int> {
      const std::string text = out();
      const auto at = text.rfind("exit=");
      if (at == std::string::npos || text.find('\n', at) == std::string::npos) return std::nullopt;
      return std::stoi(text.substr(at + 5));
    }, deadline);
  }
  // The message kinds received, in order, from lines "received KIND[ (sealed)][: WHAT IT SAYS]".
  std::vector<std::string> received(bool sealedOnly) const {
    std::vector<std::string> kinds;
    std::istringstream lines(out());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("received ")) continue;
      const auto end = line.find_first_of(" :", 9);
      const std::string kind = line.substr(9, end == std::string::npos ? std::string::npos : end - 9);
      const bool sealed = line.compare(9 + kind.size(), 9, " (sealed)") == 0;
      if (sealedOnly && !sealed) continue;
      kinds.push_back(kind);
    }
    return kinds;
  }
  // The events of a run with --json, one object a line, in order (a line that is not whole yet
  // is left out).
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(this->out());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("{")) continue;
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded()) out.push_back(std::move(event));
    }
    return out;
  }
  // The first event of that name whose fields hold `match`, once the client printed it.
  std::optional<nlohmann::json> event(const std::string& name, const nlohmann::json& match = nlohmann::json::object(),
                                      std::chrono::seconds deadline = kProgramWait) const {
    return until([&]() -> std::optional<nlohmann::json> {
      for (auto& event : events()) {
        if (event.value("event", "") != name) continue;
        bool fits = true;
        for (const auto& [key, value] : match.items()) fits = fits && event.contains(key) && event[key] == value;
        if (fits) return event;
      }
      return std::nullopt;
    }, deadline);
  }

 private:
  std::filesystem::path pidFile() const { return out_.string() + ".pid"; }

  std::filesystem::path out_;
  FolderWatch watch_;
  std::optional<ChildProcess> process_;
};

// Pairs the identity file `identity` nearby with the host program listening on `port`,
// answering on the host's terminal; the pairing client's output lands in `out`.
inline void pairNearby(HostProgram& host, std::uint16_t port, const std::filesystem::path& identity,
                       const std::filesystem::path& out) {
  ClientProgram pairing(out, {"127.0.0.1", std::to_string(port), "--identity", identity.string(), "--pair", "--name",
                              "Test Phone", "--seconds", "30"});
  ASSERT_TRUE(pairing.shows("pairing code ")) << pairing.out() << host.log();
  const std::string text = pairing.out();
  const auto at = text.find("pairing code ");
  const std::string code = text.substr(at + 13, text.find('\n', at) - at - 13);
  ASSERT_TRUE(host.outShows("Code: " + code)) << host.out();
  host.type("a");
  ASSERT_EQ(pairing.exitCode(), std::optional<int>(0)) << pairing.out() << host.log();
  // The transport's "drop — Nearby pairing complete" is no failure: the host says so.
  ASSERT_TRUE(host.logShows("TavrelMac: pairing succeeded — Test Phone is trusted now")) << host.log();
}

}  // namespace tavrel::testing
