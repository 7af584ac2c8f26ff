import QtQuick

// A capsule naming a transport, Wi-Fi or Remote, and how available it is: "available",
// "unavailable", "looking" (its symbol animates) or "unknown".
Item {
    id: pill
    property bool isLocal: true
    property string availability: "unknown"

    readonly property bool looking: availability === "looking"
    readonly property color ink: availability === "unavailable" ? Design.secondary
                                : availability === "available" ? Design.transport.ink(isLocal)
                                : Design.withOpacity(Design.transport.ink(isLocal), 0.75)
    readonly property color fill: availability === "unavailable" ? Design.withOpacity(Design.secondary, 0.08)
                                 : availability === "available" ? Design.withOpacity(Design.transport.tint(isLocal), 0.14)
                                 : Design.withOpacity(Design.transport.tint(isLocal), 0.1)
    readonly property string title: Design.transport.title(isLocal)
    readonly property string spokenState: availability === "available" ? qsTr("available")
                                        : availability === "unavailable" ? qsTr("not available")
                                        : availability === "looking" ? qsTr("looking") : ""

    implicitWidth: row.implicitWidth + 14
    implicitHeight: row.implicitHeight + 6
    width: implicitWidth
    height: implicitHeight
    Accessible.role: Accessible.StaticText
    readonly property string spokenText: spokenState.length > 0 ? title + ", " + spokenState : title
    Accessible.name: spokenText

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: pill.fill
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Symbol {
            objectName: "transportSymbol"
            name: Design.transport.glyph(pill.isLocal)
            color: pill.ink
            size: Design.type.caption2
            weight: 1.4
            animating: pill.looking
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: pill.title
            textFormat: Text.PlainText
            color: pill.ink
            font.pixelSize: Design.type.caption2
            font.weight: Font.DemiBold
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
