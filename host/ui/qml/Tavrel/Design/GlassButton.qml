import QtQuick

// The buttons of the setup and pairing windows: a glass capsule, or filled with the accent when
// `prominent`. Sized to its title and optional symbol; keyboard: Space or Return presses it.
FocusScope {
    id: button
    property string text
    property string symbol
    property bool prominent: false
    property Item backdrop: null
    signal clicked()

    readonly property bool pressed: tap.pressed
    property color foreground: prominent ? Design.white : Design.accent
    implicitWidth: row.implicitWidth + 2 * Design.space.roomy
    implicitHeight: Math.max(28, row.implicitHeight + 2 * 6)
    opacity: enabled ? 1 : 0.45
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) button.clicked()

    GlassSurface {
        anchors.fill: parent
        visible: !button.prominent
        radius: height / 2
        interactive: true
        backdrop: button.backdrop
    }
    Rectangle {
        anchors.fill: parent
        visible: button.prominent
        radius: height / 2
        color: Qt.darker(Design.accent, button.pressed ? 1.2 : hover.hovered ? 1.08 : 1.0)
    }
    Rectangle {
        anchors.fill: parent
        anchors.margins: -2
        radius: height / 2
        color: "transparent"
        border.width: 2
        border.color: Design.withOpacity(Design.accent, 0.6)
        visible: button.activeFocus
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: Design.space.tight + 2
        Symbol {
            visible: button.symbol.length > 0
            name: button.symbol
            size: label.font.pixelSize
            color: button.foreground
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: label
            text: button.text
            textFormat: Text.PlainText
            color: button.foreground
            font.pixelSize: Design.type.body
            font.weight: button.prominent ? Font.DemiBold : Font.Medium
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    HoverHandler { id: hover }
    TapHandler { id: tap; enabled: button.enabled; onTapped: button.clicked() }
    Keys.onSpacePressed: if (enabled) button.clicked()
    Keys.onReturnPressed: if (enabled) button.clicked()
}
