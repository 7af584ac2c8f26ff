import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrel.Design

// One permission of this computer with its state and the button that fixes it.
// `title`; `iconSymbol`/`iconTint` (empty: no icon, and the text is indented);
// `permissionState`: "granted", "missing", "refused" or "unknown"; `caption`: shown in every
// state but granted; `grantedCaption`: shown while granted; `info`: the (i) explanation;
// `showsPill`: the Granted / Not known yet pill; `isBusy`: an operation runs, the button waits;
// `offersGrant` with `grant()`, `offersSettings` with `openSettings()`: the two actions, each
// left out when not offered.
Item {
    id: permission
    property string title
    property string iconSymbol
    property color iconTint: SettingsPalette.accent
    property string permissionState: "unknown"
    property string caption
    property string grantedCaption
    property string info
    property bool showsPill: true
    property bool isBusy: false
    property bool offersGrant: false
    property bool offersSettings: false
    signal grant()
    signal openSettings()

    readonly property bool granted: permissionState === "granted"
    readonly property string stateWord: ({ granted: "granted", missing: "not granted", refused: "refused",
                                           unknown: "not known yet" })[permissionState] || "not known yet"
    // What the trailing button does now: "grant", "settings" or "".
    readonly property string button: permissionState === "missing" && offersGrant ? "grant"
                                   : (permissionState === "missing" || permissionState === "refused") && offersSettings
                                     ? "settings" : ""

    Layout.fillWidth: true
    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    Accessible.role: Accessible.Grouping

    SettingsRow {
        id: row
        width: permission.width
        title: permission.title
        caption: permission.granted ? permission.grantedCaption : permission.caption
        captionTint: permission.permissionState === "refused" ? Design.orange : Design.secondary
        iconSymbol: permission.iconSymbol
        iconTint: permission.iconTint
        isIndented: permission.iconSymbol.length === 0
        labelName: permission.showsPill ? permission.title + ", " + permission.stateWord : permission.title

        InfoButton {
            objectName: permission.objectName.length > 0 ? permission.objectName + "Info" : ""
            title: permission.title
            text: permission.info
            actionTitle: permission.permissionState === "unknown" && permission.offersSettings ? "Open Settings" : ""
            onActionTriggered: permission.openSettings()
            anchors.verticalCenter: parent.verticalCenter
        }
        StatusPill {
            objectName: permission.objectName.length > 0 ? permission.objectName + "Pill" : ""
            visible: permission.showsPill && (permission.granted || permission.permissionState === "unknown")
            text: permission.granted ? "Granted" : "Not known yet"
            tint: permission.granted ? Design.green : Design.secondary
            anchors.verticalCenter: parent.verticalCenter
        }
        PushButton {
            objectName: permission.objectName.length > 0 ? permission.objectName + "Button" : ""
            visible: permission.button.length > 0
            enabled: !permission.isBusy
            text: permission.button === "grant" ? "Grant" : "Open Settings"
            anchors.verticalCenter: parent.verticalCenter
            onClicked: permission.button === "grant" ? permission.grant() : permission.openSettings()
        }
    }
}
