#include "tools/tavrel-client/viewer_setup.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "platform/system/standard_output.h"

namespace tavrel {
namespace {

std::optional<ClientViewer::Point> point(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  ClientViewer::Point out;
  std::string_view x = text.substr(0, comma);
  std::string_view y = text.substr(comma + 1);
  out.percent = x.ends_with('%');
  if (out.percent != y.ends_with('%')) return std::nullopt;
  if (out.percent) {
    x.remove_suffix(1);
    y.remove_suffix(1);
  }
  auto [xEnd, xError] = std::from_chars(x.data(), x.data() + x.size(), out.x);
  auto [yEnd, yError] = std::from_chars(y.data(), y.data() + y.size(), out.y);
  if (xError != std::errc() || yError != std::errc() || xEnd != x.data() + x.size() || yEnd != y.data() + y.size() ||
      out.x < 0 || out.y < 0 || (out.percent && (out.x > 100 || out.y > 100))) {
    return std::nullopt;
  }
  return out;
}

std::expected<std::string, std::string> readScript(const std::string& path) {
  std::ostringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
    return text.str();
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("cannot read the input script " + path);
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::optional<bool> ViewerArguments::take(int argc, char** argv, int& i) {
  const std::string_view option = argv[i];
  const bool hasValue = i + 1 < argc;
  if (option == "--decode-check") {
    decodeCheck = true;
    return true;
  }
  if (option == "--local-cursor") {
    localCursor = true;
    return true;
  }
  if (option != "--video" && option != "--input" && option != "--pixel" && option != "--backdrop") return std::nullopt;
  if (!hasValue) return false;
  const std::string value = argv[++i];
  if (value.empty()) return false;
  if (option == "--video") {
    video = value;
  } else if (option == "--input") {
    input = value;
  } else if (option == "--backdrop") {
    backdrop = value;
  } else {
    auto probe = point(value);
    if (!probe) return false;
    probes.push_back(*probe);
    decodeCheck = true;
  }
  return true;
}

std::expected<ViewerSetup, std::string> ViewerSetup::prepare(const ViewerArguments& arguments) {
  ViewerSetup setup;
  setup.wanted_ = arguments.wanted();
  setup.decode_ = arguments.decodeCheck;
  setup.probes_ = arguments.probes;
  setup.localCursor_ = arguments.localCursor;
  setup.backdrop_ = arguments.backdrop;
  if (arguments.input) {
    auto text = readScript(*arguments.input);
    if (!text) return std::unexpected(text.error());
    // A file the script names (an image to paste) lies beside the script when its path is relative.
    const std::filesystem::path folder =
        *arguments.input == "-" ? std::filesystem::path() : std::filesystem::path(*arguments.input).parent_path();
    const InputScript::ReadFile beside = [folder](const std::filesystem::path& file) {
      return InputScript::readWholeFile(file.is_relative() ? folder / file : file);
    };
    auto script = InputScript::parse(*text, beside);
    if (!script) return std::unexpected("input script " + *arguments.input + ", " + script.error().description());
    setup.input_ = std::move(*script);
  }
  if (arguments.video) {
    std::FILE* stream = nullptr;
    if (*arguments.video == "-") {
      auto diverted = StandardOutput::divertForData();
      if (!diverted) return std::unexpected("cannot write video to standard output: " + diverted.error());
      stream = *diverted;
    } else {
      stream = std::fopen(arguments.video->c_str(), "wb");
      if (!stream) return std::unexpected("cannot write the video file " + *arguments.video);
    }
    StandardOutput::ignoreBrokenPipes();
    setup.video_ = std::shared_ptr<std::FILE>(stream, [](std::FILE* file) { std::fclose(file); });
  }
  return setup;
}

std::shared_ptr<ClientViewer> ViewerSetup::makeViewer(Executor& events, QueueFactory& decoderQueues,
                                                      std::function<void(const TavrelMessage&)> send,
                                                      std::function<void()> onVideoOutputFailed,
                                                      ClientReport& report) const {
  if (!wanted_) return nullptr;
  ClientViewer::Options options;
  if (video_) {
    options.writeVideo = [file = video_](ByteView bytes) {
      // Flushed per frame: a player reading the pipe shows each picture as it comes.
      return std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() && std::fflush(file.get()) == 0;
    };
  }
  options.decode = decode_;
  options.probes = probes_;
  options.input = input_;
  options.localCursor = localCursor_;
  options.backdropFile = backdrop_;
  ClientViewer::Callbacks callbacks;
  callbacks.send = std::move(send);
  callbacks.report = [&report](const ClientEvent& event) { report.print(event); };
  callbacks.onVideoOutputFailed = std::move(onVideoOutputFailed);
  callbacks.onInputFinished = [&report] { report.print({"inputFinished", {}, "input script finished"}); };
  callbacks.onInputStopped = [&report](int line, const std::string& reason) {
    report.print({"inputStopped",
                  {{"line", line}, {"reason", reason}},
                  "input script stopped at line " + std::to_string(line) + ": " + reason});
  };
  return ClientViewer::make(events, decoderQueues, std::move(options), std::move(callbacks));
}

}  // namespace tavrel
