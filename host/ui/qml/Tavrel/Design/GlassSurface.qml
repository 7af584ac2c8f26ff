import QtQuick

// The glass look of chrome and containers: a rounded shape filled with a translucent material.
// Where the scene graph runs shaders and a `backdrop` is given (an item drawn before the
// surface, beside it rather than its ancestor), what lies behind shows through blurred;
// otherwise (the software renderer, a missing effects module, reduced transparency) the
// surface is a plain tinted fill. Put it behind content, e.g. as the first child, filling.
Item {
    id: surface
    property real radius: Design.radius.card
    // Hover feedback for surfaces the pointer acts on.
    property bool interactive: false
    property Item backdrop: null
    property color tint: "transparent"
    readonly property bool blurs: blurLoader.status === Loader.Ready
    readonly property bool hovered: hover.hovered

    Loader {
        id: blurLoader
        anchors.fill: parent
        active: surface.backdrop !== null && GraphicsInfo.api !== GraphicsInfo.Software
                && GraphicsInfo.api !== GraphicsInfo.Unknown && !Design.reduceTransparency
        source: "GlassBlur.qml"
        onLoaded: { item.backdrop = Qt.binding(() => surface.backdrop); item.radius = Qt.binding(() => surface.radius) }
    }
    Rectangle {
        anchors.fill: parent
        radius: Math.min(surface.radius, Math.min(width, height) / 2)
        color: Design.reduceTransparency ? Design.controlBackground
             : surface.blurs ? Design.thinMaterial : Design.material
        border.width: 1
        border.color: Design.withOpacity(Design.separator, 0.6)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: surface.tint
        }
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            visible: surface.interactive && hover.hovered
            color: Design.withOpacity(Design.primary, 0.05)
        }
    }
    HoverHandler { id: hover; enabled: surface.interactive }
}
