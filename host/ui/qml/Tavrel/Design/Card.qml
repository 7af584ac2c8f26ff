import QtQuick

// A card: content on a rounded surface. Under reduced transparency it is opaque (the accent
// tint when emphasized, the control background otherwise, with a faint outline); otherwise it
// is glass, tinted with the accent when emphasized, its border stronger when emphasized.
Item {
    id: card
    property real radius: Design.radius.card
    property bool emphasized: false
    property real padding: Design.space.roomy
    property Item backdrop: null
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width + 2 * padding
    implicitHeight: holder.childrenRect.height + 2 * padding

    GlassSurface {
        anchors.fill: parent
        visible: !Design.reduceTransparency
        radius: card.radius
        backdrop: card.backdrop
        tint: card.emphasized ? Design.withOpacity(Design.accent, 0.18) : "transparent"
    }
    Rectangle {
        anchors.fill: parent
        visible: !Design.reduceTransparency
        radius: Math.min(card.radius, Math.min(width, height) / 2)
        color: "transparent"
        border.width: 1
        border.color: Design.withOpacity(Design.separator, card.emphasized ? 0.9 : 0.45)
    }
    Rectangle {
        anchors.fill: parent
        visible: Design.reduceTransparency
        radius: Math.min(card.radius, Math.min(width, height) / 2)
        color: card.emphasized ? Design.withOpacity(Design.accent, 0.18) : Design.controlBackground
        border.width: 1
        border.color: Design.withOpacity(Design.primary, 0.12)
    }
    Item {
        id: holder
        x: card.padding
        y: card.padding
        width: Math.max(0, card.width - 2 * card.padding)
        height: Math.max(0, card.height - 2 * card.padding)
    }
}
