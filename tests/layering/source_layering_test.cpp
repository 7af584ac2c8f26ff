// The layering of the source tree, checked on every test run: base <- platform <- core <- host
// (and tools, beside host), relay and relauncher on platform and base only, models <- protocol
// <- logging/media <- design inside core, the operating system reached only from platform/
// (and base/'s runtime), and host/session reaching platform's backends only through their
// interfaces.
//
// The scanner reads every .h and .cpp file, drops comments, and looks at include lines and at
// a short list of system calls and paths. An include is resolved to the project file it names
// whatever its form (quoted from the root, angle-bracket, or relative to the including file)
// before any rule looks at it. Tests (`*_test.cpp`, `*_test_support.h`, `*_fixture.h`, and the
// test benches in `testing/` folders) may use the OS directly: they set up what the code under
// test must cope with (file modes, unreadable files, child processes, sockets) and are never
// part of a program.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

struct Violation {
  std::string file;  // relative to the root, with '/'
  int line = 0;
  std::string what;
  bool operator==(const Violation&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Violation& v) {
  return out << v.file << ":" << v.line << ": " << v.what;
}

bool endsWith(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

bool isTestFile(std::string_view file) {
  const std::string_view name = file.substr(file.rfind('/') + 1);
  return endsWith(name, "_test.cpp") || name.find("test_support") != std::string_view::npos ||
         endsWith(name, "_fixture.h") || file.starts_with("tests/") ||
         file.find("/testing/") != std::string_view::npos;
}

// The text with comments blanked out (line ends kept, so line numbers stay); string and
// character literals are kept as they are, since a path in one is what some rules look for.
std::string withoutComments(const std::string& code) {
  std::string out = code;
  enum class State { code, line, block, string, character } state = State::code;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    const char next = i + 1 < code.size() ? code[i + 1] : '\0';
    switch (state) {
      case State::code:
        if (c == '/' && next == '/') {
          state = State::line;
          out[i] = ' ';
        } else if (c == '/' && next == '*') {
          state = State::block;
          out[i] = ' ';
        } else if (c == '"') {
          state = State::string;
        } else if (c == '\'') {
          state = State::character;
        }
        break;
      case State::line:
        if (c == '\n') {
          state = State::code;
        } else {
          out[i] = ' ';
        }
        break;
      case State::block:
        if (c == '*' && next == '/') {
          out[i] = out[i + 1] = ' ';
          ++i;
          state = State::code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
      case State::string:
      case State::character:
        if (c == '\\') {
          ++i;
        } else if ((state == State::string && c == '"') || (state == State::character && c == '\'') || c == '\n') {
          state = State::code;
        }
        break;
    }
  }
  return out;
}

// What the top-level folder of `file` may include from the project's own folders.
const std::map<std::string, std::set<std::string>>& allowedLayers() {
  static const std::map<std::string, std::set<std::string>> layers = {
      {"base", {"base"}},
      {"platform", {"base", "platform"}},
      {"core", {"base", "platform", "core"}},
      {"host", {"base", "platform", "core", "host"}},
      {"tools", {"base", "platform", "core", "tools"}},
      {"relay", {"base", "platform", "relay"}},
      {"relauncher", {"base", "platform", "relauncher"}},
  };
  return layers;
}

// Inside core: what each folder may include from core.
const std::map<std::string, std::set<std::string>>& allowedCoreFolders() {
  static const std::map<std::string, std::set<std::string>> folders = {
      {"models", {"models"}},
      {"protocol", {"models", "protocol"}},
      {"logging", {"models", "protocol", "logging"}},
      {"media", {"models", "protocol", "logging", "media"}},
      {"design", {"models", "protocol", "logging", "media", "design"}},
  };
  return folders;
}

// The one log call of the system: every part of core writes through it.
constexpr std::string_view kLogSink = "core/logging/tavrel_log_sink.h";

// Known exceptions to core's inner stacking, each with its way out.
const std::set<std::pair<std::string, std::string>> kCoreStackingExceptions = {
    // The data-saver and audio policies read the shared tuning constants, which live with the
    // protocol's labels; they leave once the constants that are not wire labels move to models.
    {"core/models/data_saver_mode.cpp", "core/protocol/tavrel_constants.h"},
    {"core/models/audio_stream_types.cpp", "core/protocol/tavrel_constants.h"},
};

// Inside host: what each folder may include from host. ports is the lowest layer; capture,
// input, services, transport and displays each implement ports and reach neither each other
// nor session or app; session calls them through ports only; ui, the application shell's
// windows and tray item, reads the session and its services; app, the composition root, wires
// everything. A new folder (media) needs its place here before the scan accepts it.
const std::map<std::string, std::set<std::string>>& allowedHostFolders() {
  static const std::map<std::string, std::set<std::string>> folders = {
      {"ports", {"ports"}},
      {"capture", {"ports", "capture"}},
      {"input", {"ports", "input"}},
      {"services", {"ports", "services"}},
      {"transport", {"ports", "transport"}},
      {"displays", {"ports", "displays"}},
      {"session", {"ports", "session"}},
      {"ui", {"ports", "services", "session", "ui"}},
      {"app", {"ports", "capture", "input", "services", "transport", "displays", "session", "ui", "app"}},
  };
  return folders;
}

// Known exceptions to host's inner stacking, as (folder, file it may include), each with its
// way out. Keep this short: a new one is a port missing.
const std::set<std::pair<std::string, std::string>> kHostStackingExceptions = {
    // A client's pipeline crops every picture to the client's view with displays' cropper, a
    // stateless function on pixels that no port would stand behind; capture is its only user,
    // so the way out is moving it into capture.
    {"host/capture", "host/displays/frame_cropper.h"},
    // The network service keeps the machine awake for a dialling client with services'
    // HostPower; the way out is a power port in host/ports.
    {"host/transport", "host/services/host_power.h"},
};

// Tests that join two layers on purpose, as (folder, file its tests may include): the capture
// manager's tests run the manager on capture's real surface, through the adapter that
// implements the capture port, to see real capture failures and X11 frames reach it; and its
// Fill the Screen tests run the host's own Fill the Screen over simulated virtual displays, to
// see a display linger, be given back and be adopted as the session drives it.
const std::set<std::pair<std::string, std::string>> kHostTestStackingExceptions = {
    {"host/session", "host/capture/capture_surface_adapter.h"},
    {"host/session", "host/capture/host_capture_surface.h"},
    {"host/session", "host/capture/screen_capture_error.h"},
    {"host/session", "host/displays/host_fit_screen_session.h"},
};

// The top-level folders of the project: an include whose first part is one of them names a
// project file wherever it is written from.
const std::set<std::string>& projectFolders() {
  static const std::set<std::string> folders = {"base", "platform", "core", "host", "tools", "relay",
                                                "relauncher", "tests", "bench", "fuzz"};
  return folders;
}

std::string firstPart(std::string_view path) { return std::string(path.substr(0, path.find('/'))); }
std::string secondPart(std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return {};
  const auto rest = path.substr(slash + 1);
  const auto end = rest.find('/');
  return end == std::string_view::npos ? std::string() : std::string(rest.substr(0, end));
}

// One `#include` line as written.
struct IncludeLine {
  bool angle = false;   // <...> rather than "..."
  std::string spelled;  // between the delimiters
};

std::optional<IncludeLine> includeLine(const std::string& code) {
  static const std::regex include(R"re(^\s*#\s*include\s*([<"])([^>"]+)[>"])re");
  if (code.find("include") == std::string::npos) return std::nullopt;
  std::smatch match;
  if (!std::regex_search(code, match, include)) return std::nullopt;
  return IncludeLine{match[1].str() == "<", match[2].str()};
}

// The project path an include names, relative to the root with '/', found as the compiler
// finds it: an angle-bracket include names a project file when its first part is a project
// folder; a quoted one is rooted the same way, and otherwise looked for beside the including
// file ("x.h", "./x.h", "../y/x.h", "linux/x.h"). Empty: a system or library header. A path
// that climbs out of the root keeps its leading "..".
std::string resolveInclude(const std::string& file, const IncludeLine& include) {
  const std::string first = firstPart(include.spelled);
  if (projectFolders().count(first)) return fs::path(include.spelled).lexically_normal().generic_string();
  if (include.angle) return {};
  return (fs::path(file).parent_path() / include.spelled).lexically_normal().generic_string();
}

// Tests follow host's stacking too, but may include any folder's test helpers (the fakes of
// ports, test benches).
void checkHostFolders(const std::string& file, int line, const std::string& target, bool test,
                      std::vector<Violation>& out) {
  if (firstPart(file) != "host" || firstPart(target) != "host") return;
  const std::string from = secondPart(file);
  const std::string to = secondPart(target);
  const auto rules = allowedHostFolders().find(from);
  // A folder without a place in the stack is reported once, by the scan of the tree.
  if (from == to || rules == allowedHostFolders().end() || !allowedHostFolders().count(to)) return;
  if (rules->second.count(to) || (test && isTestFile(target)) ||
      kHostStackingExceptions.count({"host/" + from, target}) ||
      (test && kHostTestStackingExceptions.count({"host/" + from, target}))) {
    return;
  }
  out.push_back({file, line, "host/" + from + "/ includes " + target + ", a folder it must not reach"});
}

// The folders of host/ that reach the desktop only through platform's interfaces: which
// backend stands behind one (an area's linux/ or sim/ folder, or the X11 helpers they share) is
// host/app's choice, so that the session runs the same on every desktop and in the simulator.
// Their tests may set up a real backend.
const std::set<std::string>& backendFreeFolders() {
  static const std::set<std::string> folders = {"host/session"};
  return folders;
}

// platform/x11/ and platform/<area>/linux/ or /sim/.
bool isPlatformBackend(const std::string& target) {
  if (firstPart(target) != "platform") return false;
  const std::string area = secondPart(target);
  if (area == "x11") return true;
  const std::string rest = target.substr(std::string("platform/").size() + area.size() + 1);
  const std::string folder = firstPart(rest);
  return folder != rest && (folder == "linux" || folder == "sim");
}

void checkBackendUse(const std::string& file, int line, const std::string& target, bool test,
                     std::vector<Violation>& out) {
  if (test || !isPlatformBackend(target)) return;
  const std::string folder = firstPart(file) + "/" + secondPart(file);
  if (backendFreeFolders().count(folder)) {
    out.push_back({file, line, folder + "/ includes " + target + ", a platform backend, not an interface"});
  }
}

void checkInclude(const std::string& file, int line, const std::string& target, bool test,
                  std::vector<Violation>& out) {
  if (target.starts_with("../")) {
    out.push_back({file, line, "includes " + target + ", outside the source tree"});
    return;
  }
  const std::string from = firstPart(file);
  const std::string to = firstPart(target);
  const auto layer = allowedLayers().find(from);
  if (layer == allowedLayers().end()) return;
  const bool ownLayer = layer->second.count(to) > 0;
  // Tests may use the shared test helpers; the host's tests drive it with the reference client.
  const bool testHelper = test && (to == "tests" || (from == "host" && to == "tools"));
  if (allowedLayers().count(to) + (to == "tests" ? 1 : 0) > 0 && !ownLayer && !testHelper) {
    out.push_back({file, line, from + "/ includes " + target + ", a layer it must not reach"});
    return;
  }
  if (from == "core" && to == "core" && !test && target != kLogSink &&
      !kCoreStackingExceptions.count({file, target})) {
    const auto rules = allowedCoreFolders().find(secondPart(file));
    const std::string folder = secondPart(target);
    if (rules != allowedCoreFolders().end() && allowedCoreFolders().count(folder) && !rules->second.count(folder)) {
      out.push_back({file, line, "core/" + rules->first + "/ includes " + target + ", a folder above it"});
    }
  }
  checkHostFolders(file, line, target, test, out);
  checkBackendUse(file, line, target, test, out);
}

bool scansForTheSystem(const std::string& file) {
  const std::string top = firstPart(file);
  return (top == "core" || top == "host" || top == "tools" || top == "relay" || top == "relauncher") &&
         !isTestFile(file);
}

// The operating system's headers, and those of the desktop and system services that only a
// platform backend talks to.
bool isSystemHeader(std::string_view header) {
  static constexpr std::string_view kHeaders[] = {
      "unistd.h",  "fcntl.h",   "dirent.h",  "syslog.h",  "poll.h",      "pthread.h", "dlfcn.h",
      "signal.h",  "termios.h", "pwd.h",     "grp.h",     "spawn.h",     "netdb.h",   "ifaddrs.h",
      "sched.h",   "mqueue.h",  "utmpx.h",   "glob.h",    "wordexp.h",   "libgen.h",  "execinfo.h",
      "malloc.h",  "link.h",    "elf.h",     "ucontext.h", "semaphore.h",
  };
  static constexpr std::string_view kFolders[] = {
      "sys/",    "linux/", "asm/",      "arpa/",         "netinet/",      "net/",     "X11/",  "xcb/",
      "spa/",    "pulse/", "pipewire/", "pipewire-0.3/", "avahi-client/", "avahi-common/",
      "systemd/", "dbus/", "atspi/",    "xkbcommon/",
  };
  return std::ranges::find(kHeaders, header) != std::end(kHeaders) ||
         std::ranges::any_of(kFolders, [&](std::string_view folder) { return header.starts_with(folder); });
}

void checkSystemUse(const std::string& file, int line, const std::string& code,
                    const std::optional<IncludeLine>& include, std::vector<Violation>& out) {
  static const std::regex getenvCall(R"((^|[^\w])(std::|::)?(secure_)?getenv\s*\()");
  static const std::regex openCall(R"((^|[^\w:>.])::(open|openat|openat2)\s*\()");
  static const std::regex systemPath(R"re("/(proc|sys)(/|"))re");
  if (include && include->angle && isSystemHeader(include->spelled)) {
    out.push_back({file, line, "includes <" + include->spelled + ">; the OS is platform/'s business"});
  }
  const std::string top = firstPart(file);
  const bool asio =
      include && include->angle && (include->spelled == "asio.hpp" || include->spelled.starts_with("asio/"));
  if ((top == "host" || top == "tools") && endsWith(file, ".h") && asio) {
    out.push_back({file, line, "includes asio in a header; sockets sit behind platform/net"});
  }
  // Each pattern is searched only on lines that can hold it: the scan reads thousands of files.
  if (code.find("getenv") != std::string::npos && std::regex_search(code, getenvCall)) {
    out.push_back({file, line, "reads an environment variable"});
  }
  if (code.find("open") != std::string::npos && std::regex_search(code, openCall)) {
    out.push_back({file, line, "opens a file through the OS"});
  }
  if ((code.find("\"/proc") != std::string::npos || code.find("\"/sys") != std::string::npos) &&
      std::regex_search(code, systemPath)) {
    out.push_back({file, line, "reads /proc or /sys"});
  }
}

// An include of a project file, resolved.
struct Include {
  std::string file;
  int line = 0;
  std::string target;
};

// The violations of one file; its project includes go to `includes` when given, for the rules
// that look at the whole tree.
std::vector<Violation> scanFile(const std::string& file, const std::string& text,
                                std::vector<Include>* includes = nullptr) {
  std::vector<Violation> out;
  const bool test = isTestFile(file);
  const bool system = scansForTheSystem(file);
  std::istringstream lines(withoutComments(text));
  std::string code;
  for (int number = 1; std::getline(lines, code); ++number) {
    const auto include = includeLine(code);
    if (include) {
      if (const std::string target = resolveInclude(file, *include); !target.empty()) {
        checkInclude(file, number, target, test, out);
        if (includes) includes->push_back({file, number, target});
      }
    }
    if (system) checkSystemUse(file, number, code, include, out);
  }
  return out;
}

// Every folder of core/ and host/ has a place in its stack, so that a new one is placed on
// purpose rather than left free of every rule.
std::vector<Violation> unplacedFolders(const fs::path& root) {
  const std::pair<std::string, const std::map<std::string, std::set<std::string>>*> stacks[] = {
      {"core", &allowedCoreFolders()},
      {"host", &allowedHostFolders()},
  };
  std::vector<Violation> out;
  for (const auto& [top, rules] : stacks) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::directory_iterator(root / top)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() && !rules->count(name)) {
        out.push_back({top + "/" + name, 0, top + "/" + name + "/ has no place in " + top + "/'s stack"});
      }
    }
  }
  return out;
}

// platform/'s areas may include each other (a shared area below several is fine) as long as
// no include leads back: each cycle is reported once, with the include that makes each step.
// Tests count: a lower area's test that reaches a higher area ties the two as firmly.
std::vector<Violation> platformAreaCycles(const std::vector<Include>& includes) {
  using Steps = std::map<std::string, Include>;  // the area included, and the first include that does
  std::map<std::string, Steps> graph;
  for (const auto& include : includes) {
    if (firstPart(include.file) != "platform" || firstPart(include.target) != "platform") continue;
    const std::string from = secondPart(include.file);
    const std::string to = secondPart(include.target);
    if (!from.empty() && !to.empty() && from != to) graph[from].emplace(to, include);
  }
  const auto stepsOf = [&](const std::string& area) -> const Steps& {
    static const Steps none;
    const auto found = graph.find(area);
    return found == graph.end() ? none : found->second;
  };
  // Depth first: a step onto an area on the current path closes a cycle. This finds at least
  // one cycle in every tangle, which is what the rule needs.
  enum class Mark { unseen, onPath, done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::set<std::vector<std::string>> cycles;  // each starting at its least area, so found once
  std::function<void(const std::string&)> visit = [&](const std::string& area) {
    marks[area] = Mark::onPath;
    path.push_back(area);
    for (const auto& [next, include] : stepsOf(area)) {
      if (marks[next] == Mark::onPath) {
        std::vector<std::string> cycle(std::find(path.begin(), path.end(), next), path.end());
        std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
        cycles.insert(cycle);
      } else if (marks[next] == Mark::unseen) {
        visit(next);
      }
    }
    path.pop_back();
    marks[area] = Mark::done;
  };
  for (const auto& [area, steps] : graph) {
    if (marks[area] == Mark::unseen) visit(area);
  }
  std::vector<Violation> out;
  for (const auto& cycle : cycles) {
    std::string areas = cycle.front();
    std::string steps;
    for (std::size_t i = 0; i < cycle.size(); ++i) {
      const Include& step = stepsOf(cycle[i]).at(cycle[(i + 1) % cycle.size()]);
      areas += " -> " + cycle[(i + 1) % cycle.size()];
      steps += (i == 0 ? "" : "; ") + step.file + ":" + std::to_string(step.line) + " includes " + step.target;
    }
    const Include& first = stepsOf(cycle[0]).at(cycle[1]);
    out.push_back({first.file, first.line, "platform/ areas include each other in a cycle, " + areas + ": " + steps});
  }
  return out;
}

std::vector<Violation> scanTree(const fs::path& root, int* scanned = nullptr) {
  std::vector<Violation> out = unplacedFolders(root);
  std::vector<Include> includes;
  for (const auto& [top, allowed] : allowedLayers()) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const auto extension = entry.path().extension();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (scanned) ++*scanned;
      auto found = scanFile(fs::relative(entry.path(), root).generic_string(), text.str(), &includes);
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  const auto cycles = platformAreaCycles(includes);
  out.insert(out.end(), cycles.begin(), cycles.end());
  std::sort(out.begin(), out.end(), [](const Violation& a, const Violation& b) {
    return std::tie(a.file, a.line, a.what) < std::tie(b.file, b.line, b.what);
  });
  return out;
}

// Every folder and file that a rule or an exception names, so that one outliving what it names
// is noticed rather than left to match nothing.
std::set<std::string> namedPaths() {
  std::set<std::string> out(projectFolders().begin(), projectFolders().end());
  for (const auto& [top, allowed] : allowedLayers()) {
    out.insert(top);
    out.insert(allowed.begin(), allowed.end());
  }
  for (const auto& [folder, allowed] : allowedCoreFolders()) {
    for (const auto& name : allowed) out.insert("core/" + name);
    out.insert("core/" + folder);
  }
  for (const auto& [folder, allowed] : allowedHostFolders()) {
    for (const auto& name : allowed) out.insert("host/" + name);
    out.insert("host/" + folder);
  }
  out.insert(std::string(kLogSink));
  out.insert(backendFreeFolders().begin(), backendFreeFolders().end());
  out.insert("platform/x11");
  for (const auto& exceptions : {kCoreStackingExceptions, kHostStackingExceptions, kHostTestStackingExceptions}) {
    for (const auto& [from, to] : exceptions) {
      out.insert(from);
      out.insert(to);
    }
  }
  return out;
}

std::vector<Violation> staleRuleEntries(const fs::path& root) {
  std::vector<Violation> out;
  for (const auto& path : namedPaths()) {
    const bool file = fs::path(path).has_extension();
    if (file ? !fs::is_regular_file(root / path) : !fs::is_directory(root / path)) {
      const std::string kind = file ? "file" : "folder";
      out.push_back({path, 0, kind + " named by the layering rules is not in the tree"});
    }
  }
  return out;
}

TEST(SourceLayering, FindsEveryKindOfViolationInOneFile) {
  struct Case {
    const char* file;
    const char* code;
    std::vector<int> lines;  // the lines reported
  };
  const Case cases[] = {
      {"platform/x/a.cpp", "#include \"base/clock.h\"\n#include \"core/models/geometry.h\"", {2}},
      {"platform/x/a.cpp", "#include \"host/app/x.h\"", {1}},
      {"base/a.cpp", "#include \"platform/storage/storage_paths.h\"", {1}},
      {"core/logging/a.cpp", "#include \"host/ports/host_client_id.h\"", {1}},
      {"core/models/a.h", "#include \"core/protocol/tavrel_message.h\"\n#include \"core/models/geometry.h\"", {1}},
      {"core/protocol/a.h", "#include \"core/media/viewport_math.h\"\n#include \"core/logging/merged_log_file.h\"", {1, 2}},
      {"core/models/a.cpp", "#include \"core/logging/tavrel_log_sink.h\"", {}},
      {"core/media/a.cpp", "#include \"core/logging/hot_path_counter.h\"\n#include \"core/protocol/link_seal.h\"", {}},
      {"core/models/a_test.cpp", "#include \"core/protocol/tavrel_constants.h\"\n#include \"tests/support/temp_dir.h\"", {}},
      {"core/models/a.cpp", "#include \"tests/support/temp_dir.h\"", {1}},
      {"host/x/a_test.cpp", "#include \"tools/tavrel-client/tavrel_client.h\"", {}},
      {"host/x/a.cpp", "#include \"tools/tavrel-client/tavrel_client.h\"", {1}},
      {"tools/x/a.cpp", "#include \"host/app/x.h\"", {1}},
      {"core/logging/a.cpp", "#include <syslog.h>\n#include <unistd.h>\n#include <string>", {1, 2}},
      {"core/models/a.cpp", "#include <sys/stat.h>\n# include <fcntl.h>\n#include <dirent.h>\n#include <linux/openat2.h>", {1, 2, 3, 4}},
      {"host/x/a.cpp", "const char* v = std::getenv(\"HOME\");\nauto w = getenv(\"X\");", {1, 2}},
      {"tools/x/a.cpp", "int fd = ::open(p.c_str(), 0);\nauto b = crypto.open(blob);\nauto c = Seal::open(s);", {1}},
      {"core/media/a.cpp", "read(\"/sys/class/dmi/id/product_name\");\nread(\"/proc/self/stat\");\nread(\"/system\");", {1, 2}},
      {"host/x/a.h", "#include <asio.hpp>", {1}},
      {"host/x/a.cpp", "#include <asio.hpp>", {}},
      {"host/session/testing/bench.h", "#include \"tests/support/temp_dir.h\"", {}},
      {"core/logging/a_test.cpp", "#include <unistd.h>\nsetenv(\"A\", \"1\", 1); getenv(\"A\");", {}},
      {"platform/storage/a.cpp", "#include <unistd.h>\nstd::getenv(\"HOME\");", {}},
      {"core/logging/a.cpp", "// getenv(\"X\") and ::open( in a comment\n/* \"/proc\" */ int x;", {}},
      // relay/ stands on platform/ and base/ only, and reaches the OS through platform/.
      {"relay/a.cpp",
       "#include \"core/models/geometry.h\"\n#include \"platform/p2p/relay_protocol.h\"\n#include \"base/clock.h\"\n"
       "#include \"host/app/x.h\"\n#include \"tools/x/y.h\"\n#include \"relay/relay_core.h\"",
       {1, 4, 5}},
      {"relay/a.cpp", "#include <sys/socket.h>\nauto t = std::getenv(\"X\");\nint fd = ::open(p, 0);", {1, 2, 3}},
      {"relay/a_test.cpp", "#include \"tests/support/pump.h\"\n#include <poll.h>", {}},
      {"core/models/a.cpp", "#include \"relay/relay_core.h\"", {1}},
      // relauncher/ too: a program of its own that links nothing of the host.
      {"relauncher/a.cpp",
       "#include \"core/logging/tavrel_log_sink.h\"\n#include \"platform/system/process_table.h\"\n"
       "#include \"host/services/x.h\"\n#include \"relauncher/relaunch_watcher.h\"",
       {1, 3}},
      {"relauncher/a.cpp", "#include <sys/wait.h>\nint fd = ::open(p, 0);", {1, 2}},
      {"host/services/a.cpp", "#include \"relauncher/relaunch_watcher.h\"", {1}},
      // Every form of include names the file it resolves to.
      {"core/models/a.h", "#include <core/protocol/tavrel_message.h>\n#include <core/models/geometry.h>", {1}},
      {"base/a.cpp", "#include <platform/storage/storage_paths.h>", {1}},
      {"core/models/a.h", "#include \"../protocol/tavrel_message.h\"\n#include \"../models/./geometry.h\"", {1}},
      {"core/protocol/a.h", "#include \"./b.h\"\n#include \"b.h\"\n#include \"../models/geometry.h\"", {}},
      {"core/models/a.h", "#include \"./../media/viewport_math.h\"\n#include \"geometry.h\"", {1}},
      {"platform/x/linux/a.cpp", "#include \"../../../core/models/geometry.h\"\n#include \"../x.h\"", {1}},
      {"base/a.cpp", "#include \"../../x.h\"", {1}},
      {"core/models/a.h", "#include <models/geometry.h>\n#include <protocol/tavrel_message.h>", {}},
      // OS headers beyond <unistd.h> and <sys/...>; their lookalikes and the standard's own are fine.
      {"host/x/a.cpp",
       "#include <arpa/inet.h>\n#include <netinet/in.h>\n#include <net/if.h>\n#include <poll.h>\n"
       "#include <pthread.h>\n#include <X11/Xlib.h>\n#include <xcb/xcb.h>\n#include <dlfcn.h>\n"
       "#include <signal.h>\n#include <termios.h>\n#include <pwd.h>\n#include <spawn.h>\n#include <netdb.h>",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"core/x/a.cpp",
       "#include <csignal>\n#include <network/x.h>\n#include <fmt/format.h>\n#include <zip.h>\n#include <time.h>\n"
       "#include \"signal.h\"\n#include <my_pthread.h>",
       {}},
      {"tools/x/a.cpp", "#include <termios.h>", {1}},
      {"platform/net/a.cpp", "#include <arpa/inet.h>\n#include <X11/Xlib.h>", {}},
      {"base/a.cpp", "#include <pthread.h>\n#include <signal.h>", {}},
      // host's folders stack: ports <- capture, input, services, transport, displays <- session <- app.
      {"host/ports/a.h",
       "#include \"host/session/x.h\"\n#include \"host/capture/x.h\"\n#include \"host/ports/y.h\"\n"
       "#include \"core/models/geometry.h\"\n#include \"platform/net/net_endpoint.h\"",
       {1, 2}},
      {"host/capture/a.cpp",
       "#include \"host/session/x.h\"\n#include \"host/app/x.h\"\n#include \"host/input/keyboard_layout_map.h\"\n"
       "#include \"host/ports/y.h\"\n#include \"host/capture/z.h\"\n#include \"../transport/media_route.h\"",
       {1, 2, 3, 6}},
      {"host/displays/a.cpp", "#include \"host/capture/host_capture.h\"\n#include <host/session/x.h>", {1, 2}},
      {"host/transport/a.h",
       "#include \"host/services/host_power.h\"\n#include \"host/services/clipboard_sync_service.h\"\n"
       "#include \"host/session/host_session_service.h\"",
       {2, 3}},
      {"host/capture/a.cpp",
       "#include \"host/input/input_injection_service.h\"\n#include \"host/displays/frame_cropper.h\"",
       {1}},
      {"host/services/a.cpp", "#include \"host/input/input_injection_service.h\"", {1}},
      {"host/session/a.cpp",
       "#include \"host/transport/host_network_service.h\"\n#include \"host/capture/host_capture_surface.h\"\n"
       "#include \"host/app/x.h\"\n#include \"host/ports/y.h\"\n#include \"host/input/x.h\"",
       {1, 2, 3, 5}},
      // The capture manager's tests may run it on capture's real surface; its code may not.
      {"host/session/a_test.cpp", "#include \"host/capture/host_capture_surface.h\"", {}},
      {"host/app/a.cpp",
       "#include \"host/ports/a.h\"\n#include \"host/capture/a.h\"\n#include \"host/input/a.h\"\n"
       "#include \"host/services/a.h\"\n#include \"host/transport/a.h\"\n#include \"host/displays/a.h\"\n"
       "#include \"host/session/a.h\"",
       {}},
      {"host/capture/a_test.cpp",
       "#include \"host/session/testing/fake_desktop_services.h\"\n"
       "#include \"host/input/input_injection_test_support.h\"\n#include \"host/session/client_session_handlers.h\"",
       {3}},
      {"host/session/testing/bench.h", "#include \"host/app/host_backends.h\"", {1}},
      {"host/capture/a.cpp", "#include \"host/session/testing/fake_desktop_services.h\"", {1}},
      // The session reaches the desktop through platform's interfaces only; its tests and
      // host/app may name a backend.
      {"host/session/a.cpp",
       "#include \"platform/display/linux/randr_display_registry.h\"\n#include \"platform/x11/x11_errors.h\"\n"
       "#include \"platform/display/display_registry.h\"\n#include <platform/capture/sim/sim_screen_capture.h>\n"
       "#include \"../../platform/keys/linux/x11_key_monitors.h\"\n#include \"platform/linux/x.h\"",
       {1, 2, 4, 5}},
      {"host/session/a_test.cpp",
       "#include \"platform/display/linux/randr_display_registry.h\"\n#include \"platform/x11/x11_errors.h\"", {}},
      {"host/session/testing/bench.h", "#include \"platform/display/sim/sim_display_registry.h\"", {}},
      {"host/app/a.cpp", "#include \"platform/display/linux/randr_display_registry.h\"\n#include \"platform/x11/x.h\"", {}},
  };
  for (const auto& c : cases) {
    std::vector<int> lines;
    for (const auto& v : scanFile(c.file, c.code)) lines.push_back(v.line);
    EXPECT_EQ(lines, c.lines) << c.file << "\n" << c.code;
  }
}

// A planted violation in a tree on disk is found, with the file and the line.
TEST(SourceLayering, FindsAPlantedViolationInATree) {
  testing::TempDir root;
  fs::create_directories(root / "core" / "protocol");
  fs::create_directories(root / "platform" / "storage");
  std::ofstream(root / "core" / "protocol" / "clean.cpp") << "#include \"core/models/geometry.h\"\n";
  std::ofstream(root / "platform" / "storage" / "file.cpp") << "#include <unistd.h>\n";
  std::ofstream(root / "core" / "protocol" / "planted.cpp") << "#include <string>\n\nauto home = getenv(\"HOME\");\n";
  int scanned = 0;
  EXPECT_EQ(scanTree(root.path(), &scanned),
            (std::vector<Violation>{{"core/protocol/planted.cpp", 3, "reads an environment variable"}}));
  EXPECT_EQ(scanned, 3);
}

// The rules that look at the whole tree, each shown on a planted tree.
TEST(SourceLayering, FindsEveryTreeRuleInAPlantedTree) {
  struct Case {
    const char* rule;
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    std::vector<Violation> found;
  };
  const Case cases[] = {
      {"a folder of host/ or core/ outside its stack",
       {{"host/capture/a.cpp", ""}, {"host/gadgets/a.cpp", ""}, {"core/models/a.h", ""}, {"core/extras/a.h", ""}},
       {{"core/extras", 0, "core/extras/ has no place in core/'s stack"},
        {"host/gadgets", 0, "host/gadgets/ has no place in host/'s stack"}}},
      {"relay/ is scanned",
       {{"relay/a.cpp", "#include \"core/models/geometry.h\"\n"}},
       {{"relay/a.cpp", 1, "relay/ includes core/models/geometry.h, a layer it must not reach"}}},
      {"host's folders, through a relative include",
       {{"host/ports/a.h", "#include \"../session/b.h\"\n"}, {"host/session/b.h", "#include \"host/ports/a.h\"\n"}},
       {{"host/ports/a.h", 1, "host/ports/ includes host/session/b.h, a folder it must not reach"}}},
      {"platform/ areas in a cycle, whatever the include's form",
       {{"platform/a/a.h", "#include \"platform/b/b.h\"\n"},
        {"platform/b/linux/b.cpp", "#include \"../../c/c.h\"\n"},
        {"platform/c/c.h", "#include <string>\n#include <platform/a/a.h>\n"},
        {"platform/d/d.h", "#include \"platform/a/a.h\"\n"}},
       {{"platform/a/a.h", 1,
         "platform/ areas include each other in a cycle, a -> b -> c -> a: platform/a/a.h:1 includes "
         "platform/b/b.h; platform/b/linux/b.cpp:1 includes platform/c/c.h; platform/c/c.h:2 includes "
         "platform/a/a.h"}}},
      {"two cycles, each named once",
       {{"platform/a/a.h", "#include \"platform/b/b.h\"\n"},
        {"platform/b/b.h", "#include \"platform/a/a.h\"\n"},
        {"platform/c/c.h", "#include \"platform/d/d.h\"\n"},
        {"platform/d/sim/d.cpp", "\n#include \"platform/c/c.h\"\n"},
        {"platform/d/d.h", "#include \"platform/b/b.h\"\n"}},
       {{"platform/a/a.h", 1,
         "platform/ areas include each other in a cycle, a -> b -> a: platform/a/a.h:1 includes platform/b/b.h; "
         "platform/b/b.h:1 includes platform/a/a.h"},
        {"platform/c/c.h", 1,
         "platform/ areas include each other in a cycle, c -> d -> c: platform/c/c.h:1 includes platform/d/d.h; "
         "platform/d/sim/d.cpp:2 includes platform/c/c.h"}}},
      {"a shared area below the others is no cycle",
       {{"platform/base/x.h", "#include \"base/clock.h\"\n"},
        {"platform/a/a.h", "#include \"platform/base/x.h\"\n#include \"../base/x.h\"\n"},
        {"platform/b/b.h", "#include \"platform/base/x.h\"\n#include \"platform/a/a.h\"\n"},
        {"platform/c/c.h", "#include \"platform/b/b.h\"\n#include \"platform/a/a.h\"\n#include \"c_impl.h\"\n"}},
       {}},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    for (const auto& [path, text] : c.files) {
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path) << text;
    }
    EXPECT_EQ(scanTree(root.path()), c.found) << c.rule;
  }
}

// A rule or exception naming a folder or file that is gone is reported, and only that one.
TEST(SourceLayering, FindsTheRuleEntriesThatNameNothing) {
  testing::TempDir root;
  for (const auto& path : namedPaths()) {
    if (fs::path(path).has_extension()) {
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path) << "";
    } else {
      fs::create_directories(root / path);
    }
  }
  EXPECT_EQ(staleRuleEntries(root.path()), std::vector<Violation>{});
  fs::remove_all(root / "host" / "ports");
  fs::remove(root / std::string(kLogSink));
  fs::remove(root / "host/displays/frame_cropper.h");
  fs::create_directories(root / "host/displays/frame_cropper.h");  // a folder where the file should be
  EXPECT_EQ(staleRuleEntries(root.path()),
            (std::vector<Violation>{
                {"core/logging/tavrel_log_sink.h", 0, "file named by the layering rules is not in the tree"},
                {"host/displays/frame_cropper.h", 0, "file named by the layering rules is not in the tree"},
                {"host/ports", 0, "folder named by the layering rules is not in the tree"},
            }));
}

TEST(SourceLayering, TheSourceTreeKeepsItsLayers) {
  const fs::path root = testing::sourceRoot();
  ASSERT_TRUE(fs::exists(root / "base" / "check.h")) << root;
  int scanned = 0;
  for (const auto& violation : scanTree(root, &scanned)) ADD_FAILURE() << violation;
  EXPECT_GT(scanned, 100);
}

TEST(SourceLayering, EveryRuleNamesWhatIsInTheTree) {
  for (const auto& violation : staleRuleEntries(testing::sourceRoot())) ADD_FAILURE() << violation;
}

}  // namespace
}  // namespace tavrel
