#include "host/ui/display_arrangement_canvas_model.h"

#include <QObject>
#include <QQmlEngine>
#include <QRectF>
#include <QVariant>

#include "core/design/display_arrangement.h"
#include "core/design/display_arrangement_canvas_layout.h"

namespace tavrel {

namespace {

MacDisplayEntry arrangementEntry(const QVariantMap& map) {
  MacDisplayEntry d;
  d.displayID = static_cast<std::uint32_t>(map.value("displayID").toDouble());
  d.name = map.value("name").toString().toStdString();
  d.x = map.value("x").toDouble();
  d.y = map.value("y").toDouble();
  d.width = map.value("width").toDouble();
  d.height = map.value("height").toDouble();
  d.kindRaw = static_cast<std::uint8_t>(map.value("kindRaw").toUInt());
  d.number = static_cast<std::uint16_t>(map.value("number").toUInt());
  d.flags = static_cast<std::uint8_t>(map.value("flags").toUInt());
  return d;
}

QVariantMap rectMap(const Rect& r) {
  return {{"x", r.origin.x}, {"y", r.origin.y}, {"width", r.size.width}, {"height", r.size.height}};
}

// The QML-facing model; every change of displays, canvas size or arrangement recomputes the
// layout once and announces it with one signal.
class ArrangementModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList displays READ displays WRITE setDisplays NOTIFY changed)
  Q_PROPERTY(double canvasWidth READ canvasWidth WRITE setCanvasWidth NOTIFY changed)
  Q_PROPERTY(double canvasHeight READ canvasHeight WRITE setCanvasHeight NOTIFY changed)
  Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)
  // Changes only with the displays, so that the view keeps its tiles (and their focus) while
  // the arrangement changes.
  Q_PROPERTY(int tileCount READ tileCount NOTIFY displaysChanged)
  Q_PROPERTY(double scale READ scale NOTIFY changed)
  Q_PROPERTY(bool hasBar READ hasBar NOTIFY changed)
  Q_PROPERTY(QRectF mainRect READ mainRect NOTIFY changed)
  Q_PROPERTY(double mainID READ mainID NOTIFY changed)
  Q_PROPERTY(double chosenMainID READ chosenMainID NOTIFY changed)
  Q_PROPERTY(QVariantMap origins READ origins NOTIFY changed)

 public:
  using QObject::QObject;

  QVariantList displays() const { return displayMaps_; }
  void setDisplays(const QVariantList& displays) {
    displayMaps_ = displays;
    displays_.clear();
    for (const auto& display : displays) displays_.push_back(arrangementEntry(display.toMap()));
    Q_EMIT displaysChanged();
    relayout();
  }
  double canvasWidth() const { return canvas_.width; }
  void setCanvasWidth(double width) {
    if (canvas_.width == width) return;
    canvas_.width = width;
    relayout();
  }
  double canvasHeight() const { return canvas_.height; }
  void setCanvasHeight(double height) {
    if (canvas_.height == height) return;
    canvas_.height = height;
    relayout();
  }

  QVariantList tiles() const {
    QVariantList out;
    for (const auto& display : displays_) {
      const auto found = layout_.rects.find(display.displayID);
      if (found == layout_.rects.end()) continue;
      QVariantMap tile = rectMap(layout_.toCanvas(found->second));
      tile["displayID"] = static_cast<double>(display.displayID);
      tile["name"] = QString::fromStdString(display.name);
      tile["kindRaw"] = display.kindRaw;
      tile["draggable"] = display.kindRaw != 0;
      tile["isMain"] = display.displayID == layout_.mainID;
      out.push_back(tile);
    }
    return out;
  }
  int tileCount() const { return static_cast<int>(tiles().size()); }
  double scale() const { return layout_.scale; }
  bool hasBar() const { return layout_.mainOnCanvas().has_value(); }
  QRectF mainRect() const {
    const auto main = layout_.mainOnCanvas();
    if (!main) return {};
    return {main->origin.x, main->origin.y, main->size.width, main->size.height};
  }
  double mainID() const { return layout_.mainID; }
  double chosenMainID() const { return arrangement_.chosenMainID ? static_cast<double>(*arrangement_.chosenMainID) : -1; }
  QVariantMap origins() const {
    QVariantMap out;
    for (const auto& [id, origin] : arrangement_.origins) {
      out[QString::number(id)] = QVariantMap{{"x", origin.x}, {"y", origin.y}};
    }
    return out;
  }

  // A tile dragged by (dx, dy) canvas points and dropped.
  Q_INVOKABLE void dropTile(double displayID, double dx, double dy) {
    apply(layout_.afterTileDrop(arrangement_, static_cast<std::uint32_t>(displayID), {dx, dy}));
  }
  // The menu bar dropped at (x, y) on the canvas.
  Q_INVOKABLE void dropBar(double x, double y) { apply(layout_.afterBarDrop(arrangement_, {x, y})); }
  // Back to the displays' own places and main display.
  Q_INVOKABLE void reset() { apply({}); }
  Q_INVOKABLE QVariantList changedPlacements() const {
    QVariantList out;
    for (const auto& placement : arrangement_.changedPlacements(displays_)) {
      out.push_back(QVariantMap{
          {"displayID", static_cast<double>(placement.displayID)}, {"x", placement.x}, {"y", placement.y}});
    }
    return out;
  }

 Q_SIGNALS:
  void changed();
  void displaysChanged();

 private:
  void apply(DisplayArrangement arrangement) {
    if (arrangement == arrangement_) return;
    arrangement_ = std::move(arrangement);
    relayout();
  }
  void relayout() {
    layout_ = DisplayArrangementCanvasLayout::make(arrangement_, displays_, canvas_);
    Q_EMIT changed();
  }

  QVariantList displayMaps_;
  std::vector<MacDisplayEntry> displays_;
  Size canvas_;
  DisplayArrangement arrangement_;
  DisplayArrangementCanvasLayout layout_;
};

}  // namespace

void DisplayArrangementCanvasModel::registerType(const char* uri) {
  qmlRegisterType<ArrangementModel>(uri, 1, 0, "ArrangementModel");
}

}  // namespace tavrel

#include "display_arrangement_canvas_model.moc"
