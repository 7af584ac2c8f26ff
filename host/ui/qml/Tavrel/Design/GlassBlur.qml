import QtQuick
import Qt5Compat.GraphicalEffects

// What lies behind a glass surface, blurred and cut to its rounded shape. Loaded only where
// the scene graph runs shaders; when this module is missing the loader fails and the surface
// keeps its plain tint.
Item {
    id: blur
    property Item backdrop: null
    property real radius: 0
    ShaderEffectSource {
        id: behind
        anchors.fill: parent
        visible: false
        sourceItem: blur.backdrop
        sourceRect: blur.backdrop ? blur.mapToItem(blur.backdrop, 0, 0, blur.width, blur.height) : Qt.rect(0, 0, 0, 0)
    }
    FastBlur {
        id: blurred
        anchors.fill: parent
        source: behind
        radius: 32
        visible: false
    }
    Rectangle {
        id: shape
        anchors.fill: parent
        radius: Math.min(blur.radius, Math.min(width, height) / 2)
        visible: false
    }
    OpacityMask {
        anchors.fill: parent
        source: blurred
        maskSource: shape
    }
}
