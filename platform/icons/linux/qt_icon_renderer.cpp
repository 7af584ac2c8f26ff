#include "platform/icons/linux/qt_icon_renderer.h"

#include <QBuffer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <tuple>

namespace tavrel {

namespace {

namespace fs = std::filesystem;

// Qt's icon lookup and the application object are process-wide.
std::mutex& qtIconMutex() {
  static std::mutex mutex;
  return mutex;
}

// The theme this desktop's Qt named before any renderer set one; empty without a desktop.
QString& platformThemeName() {
  static QString name;
  return name;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::vector<fs::path> splitFolders(const std::string& list) {
  std::vector<fs::path> out;
  std::stringstream stream(list);
  std::string part;
  while (std::getline(stream, part, ':')) {
    if (!part.empty() && part.front() == '/') out.emplace_back(part);
  }
  return out;
}

// A GUI application for the pictures: the program's, else one of ours on the offscreen
// platform, never destroyed (Qt cannot make a second one).
bool ensureApplication() {
  if (QCoreApplication::instance()) return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
  static int argc = 3;
  static char name[] = "tavrel-host";
  static char option[] = "-platform";
  static char platform[] = "offscreen";
  static char* argv[] = {name, option, platform, nullptr};
  // Qt takes the environment's locale; number formatting here stays as it was.
  const std::string locale = std::setlocale(LC_ALL, nullptr);
  new QGuiApplication(argc, argv);
  std::setlocale(LC_ALL, locale.c_str());
  return true;
}

QStringList qtPaths(const std::vector<fs::path>& folders) {
  QStringList out;
  for (const auto& folder : folders) out.append(QString::fromStdString(folder.string()));
  return out;
}

// One key of one group of an INI-style file; empty when absent.
std::string iniValue(const fs::path& file, std::string_view group, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  bool inGroup = false;
  for (int lines = 0; lines < 10'000 && std::getline(in, line); ++lines) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.starts_with('[')) {
      inGroup = line.substr(1, line.size() - 2) == group;
      continue;
    }
    const auto equals = line.find('=');
    if (!inGroup || equals == std::string::npos) continue;
    std::string name = line.substr(0, equals);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name != key) continue;
    std::string value = line.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

// Icon names written with a file extension, as some entries do, name the same icon without it.
QString lookupName(const std::string& icon) {
  QString name = QString::fromStdString(icon);
  for (const char* extension : {".png", ".svg", ".svgz", ".xpm"}) {
    if (name.endsWith(QLatin1String(extension), Qt::CaseInsensitive)) {
      name.chop(static_cast<int>(std::string_view(extension).size()));
      break;
    }
  }
  return name;
}

// The picture at `pixels` square: smaller ones scaled up, others fitted, centred on clear.
QImage squared(const QImage& source, int pixels) {
  QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (image.width() == pixels && image.height() == pixels) return image;
  const QImage scaled = image.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QImage canvas(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  painter.drawImage((pixels - scaled.width()) / 2, (pixels - scaled.height()) / 2, scaled);
  painter.end();
  return canvas;
}

}  // namespace

QtIconRenderer::Folders QtIconRenderer::standardFolders() {
  const std::string home = environment("HOME");
  std::vector<fs::path> data = splitFolders(environment("XDG_DATA_HOME"));
  if (data.empty() && !home.empty()) data.emplace_back(fs::path(home) / ".local/share");
  std::vector<fs::path> shared = splitFolders(environment("XDG_DATA_DIRS"));
  if (shared.empty()) shared = {"/usr/local/share", "/usr/share"};
  data.insert(data.end(), shared.begin(), shared.end());

  Folders folders;
  if (!home.empty()) folders.themes.emplace_back(fs::path(home) / ".icons");
  for (const auto& folder : data) folders.themes.push_back(folder / "icons");
  for (const auto& folder : data) folders.unthemed.push_back(folder / "pixmaps");
  const auto config = splitFolders(environment("XDG_CONFIG_HOME"));
  folders.config = !config.empty() ? config.front() : home.empty() ? fs::path() : fs::path(home) / ".config";
  return folders;
}

std::string chosenIconTheme(const fs::path& config) {
  if (config.empty()) return {};
  for (const auto& [file, group, key] : {std::tuple{"kdeglobals", "Icons", "Theme"},
                                         std::tuple{"gtk-3.0/settings.ini", "Settings", "gtk-icon-theme-name"},
                                         std::tuple{"gtk-4.0/settings.ini", "Settings", "gtk-icon-theme-name"}}) {
    std::string value = iniValue(config / file, group, key);
    if (!value.empty()) return value;
  }
  return {};
}

std::string QtIconRenderer::themeName() {
  const QString& platform = platformThemeName();
  if (!platform.isEmpty() && platform != QLatin1String("hicolor")) return platform.toStdString();
  std::string chosen = chosenIconTheme(folders_.config);
  return chosen.empty() ? std::string("hicolor") : chosen;
}

std::expected<Bytes, IconRenderError> QtIconRenderer::renderPNG(const std::string& icon, int pixels) {
  if (icon.empty() || pixels <= 0) return std::unexpected(IconRenderError::notFound);
  std::lock_guard lock(qtIconMutex());
  static const bool ready = [] {
    if (!ensureApplication()) return false;
    platformThemeName() = QIcon::themeName();
    return true;
  }();
  if (!ready) return std::unexpected(IconRenderError::unavailable);

  // Set only when changed: each change makes Qt look every icon up again.
  const QStringList themes = qtPaths(folders_.themes);
  if (QIcon::themeSearchPaths() != themes) QIcon::setThemeSearchPaths(themes);
  const QStringList unthemed = qtPaths(folders_.unthemed);
  if (QIcon::fallbackSearchPaths() != unthemed) QIcon::setFallbackSearchPaths(unthemed);
  const QString theme = QString::fromStdString(themeName());
  if (QIcon::themeName() != theme) QIcon::setThemeName(theme);

  QIcon found;
  if (fs::path(icon).is_absolute()) {
    if (!QFileInfo(QString::fromStdString(icon)).isFile()) return std::unexpected(IconRenderError::notFound);
    found = QIcon(QString::fromStdString(icon));
  } else {
    found = QIcon::fromTheme(lookupName(icon));
    if (found.isNull()) return std::unexpected(IconRenderError::notFound);
  }
  const QPixmap pixmap = found.pixmap(QSize(pixels, pixels), 1.0);
  if (pixmap.isNull()) return std::unexpected(IconRenderError::unreadable);
  const QImage image = squared(pixmap.toImage(), pixels);

  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return std::unexpected(IconRenderError::unreadable);
  return Bytes(png.begin(), png.end());
}

}  // namespace tavrel
