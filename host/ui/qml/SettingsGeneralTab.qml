import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Tavrel.Design
import Tavrel.Settings

// The General page: how this computer is reachable, the switches for when a device connects
// and for staying reachable, and how this computer presents itself. Every row reads
// `settings.general` and acts through `settings.act`; the page stores nothing. The Name field
// edits a draft that is handed over on Return, when the field loses focus and when the page
// goes, and only when it fits.
SettingsPage {
    id: page
    readonly property var g: settings.general
    readonly property string storedName: g.customName
    // The Name field's text, kept here so that it can still be committed as the page goes.
    property string draft

    function commitName() {
        if (settings.nameTooLong(draft)) return
        settings.act("commitName", draft)
        // The field shows exactly what was stored (trimmed, or empty).
        if (g.customName !== draft && nameField) nameField.text = g.customName
    }
    function badgeColour(name) {
        return ({ secondary: Design.secondary, yellow: "#e6b400", green: Design.green, red: Design.red })[name]
               || Design.secondary
    }

    Component.onCompleted: {
        settings.act("generalShown")
        nameField.text = storedName
    }
    Component.onDestruction: commitName()
    // A name a device gave this computer shows unless the field is being edited.
    onStoredNameChanged: if (!nameField.activeFocus) nameField.text = storedName
    Connections {
        target: Window.window
        function onVisibleChanged() { if (!Window.window.visible) page.commitName() }
    }

    // The keep-active offer.
    SettingsSection {
        visible: g.offerVisible
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            spacing: 12
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: "bolt.fill"
                color: Design.orange
                size: 18
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                PlainText { text: g.offerTitle; font.weight: Font.DemiBold; color: Design.primary }
                PlainText {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    color: Design.secondary
                    text: g.keepActive.info
                }
                RowLayout {
                    Layout.alignment: Qt.AlignRight
                    Button { objectName: "offerNotNow"; text: "Not Now"; onClicked: settings.act("offerNotNow") }
                    Button {
                        objectName: "offerKeepActive"
                        text: "Keep Active"
                        highlighted: true
                        onClicked: settings.act("offerKeepActive")
                    }
                }
            }
        }
    }

    // The status card.
    SettingsSection {
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            spacing: 12
            Accessible.role: Accessible.StaticText
            Accessible.name: g.macName + ", " + g.wifiBadge.text + ", " + g.remoteBadge.text + ", " + g.summary
            Rectangle {
                width: 40
                height: 40
                radius: 10
                color: SettingsPalette.accent
                Accessible.ignored: true
                Symbol { anchors.centerIn: parent; name: "laptopcomputer.and.iphone"; color: Design.white; size: 22 }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                PlainText {
                    objectName: "macName"
                    text: g.macName
                    color: Design.primary
                    font.pixelSize: Design.type.title3
                    font.weight: Font.DemiBold
                }
                // Fixed items (and a model for the problems below), so that none is remade as
                // the page changes: the layout may be reading them as it polishes.
                Row {
                    spacing: 4
                    Badge { badge: g.wifiBadge }
                    Dot {}
                    Badge { badge: g.remoteBadge }
                    Dot {}
                    PlainText { text: g.summary; color: Design.secondary; font.pixelSize: 12 }
                }
            }
        }
        // A positioner, not a layout: it lets go of a problem's row at once as it clears.
        Column {
            id: problemRows
            visible: problemRepeater.count > 0
            Layout.fillWidth: true
            spacing: 18
            Repeater {
                id: problemRepeater
                model: settings.generalProblems
                delegate: RowLayout {
                    required property string row
                    width: problemRows.width
                    spacing: 8
                    Symbol { Layout.alignment: Qt.AlignTop; name: "exclamationmark.triangle.fill"; color: Design.orange; size: 14 }
                    PlainText { Layout.fillWidth: true; text: row; wrapMode: Text.WordWrap; font.pixelSize: 12 }
                }
            }
        }
        SettingsRow {
            visible: g.showsFinishSetup
            title: "Finish setting up Tavrel"
            Button { objectName: "setUp"; text: "Set Up Tavrel…"; onClicked: settings.act("setUp") }
        }
        SettingsRow {
            visible: g.showsLocalNetwork
            title: "Let Tavrel through this computer’s firewall"
            Button { text: "Open Settings"; onClicked: settings.act("openPrivacy") }
        }
    }

    SettingsSection {
        header: "When a Device Connects"
        SettingToggle {
            objectName: "hideScreen"
            title: "Hide Screen"
            iconSymbol: "eye.slash.fill"
            iconTint: SettingsPalette.accent
            caption: g.hideScreen.caption
            info: g.hideScreen.info
            isOn: g.hideScreen.on
            onToggled: (on) => settings.act("curtain", on)
        }
        SettingToggle {
            objectName: "blockInput"
            title: "Also Block This Computer’s Keyboard and Mouse"
            isIndented: true
            enabled: g.blockInput.enabled
            caption: g.blockInput.caption
            info: g.blockInput.info
            isOn: g.blockInput.on
            onToggled: (on) => settings.act("blockInput", on)
        }
        SettingToggle {
            objectName: "hideNames"
            title: "Don’t Name Devices on the Hidden Screen"
            isIndented: true
            info: g.hideNames.info
            isOn: g.hideNames.on
            onToggled: (on) => settings.act("hideNames", on)
        }
        SettingToggle {
            objectName: "keepSilent"
            title: "Keep Silent"
            iconSymbol: "speaker.slash.fill"
            iconTint: "#ff2d55"
            caption: g.keepSilent.caption
            isOn: g.keepSilent.on
            onToggled: (on) => settings.act("keepSilent", on)
        }
        RowLayout {
            visible: g.muteNote.length > 0
            Layout.fillWidth: true
            spacing: 6
            Symbol { Layout.alignment: Qt.AlignTop; name: "speaker.slash"; color: Design.orange; size: 14 }
            PlainText {
                objectName: "muteNote"
                Layout.fillWidth: true
                text: g.muteNote
                color: Design.orange
                wrapMode: Text.WordWrap
                font.pixelSize: 12
            }
        }
    }

    SettingsSection {
        header: "Stay Reachable"
        SettingToggle {
            objectName: "keepActive"
            title: "Keep Active"
            iconSymbol: "bolt.fill"
            iconTint: Design.orange
            caption: g.keepActive.caption
            info: g.keepActive.info
            isOn: g.keepActive.on
            onToggled: (on) => settings.act("keepActive", on)
        }
        SettingToggle {
            objectName: "openAtLogin"
            title: "Open at Login"
            iconSymbol: "power"
            iconTint: Design.green
            caption: g.openAtLogin.caption
            captionTint: g.openAtLogin.failed ? Design.red : Design.secondary
            info: g.openAtLogin.info
            isOn: g.openAtLogin.on
            onToggled: (on) => settings.act("openAtLogin", on)
        }
        SettingsRow {
            visible: g.showsLoginApproval
            title: "Approve Tavrel in Startup Applications"
            Button { text: "Open Settings"; onClicked: settings.act("openLoginItems") }
        }
    }

    // This computer.
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 4
            PlainText { text: "This Computer"; font.weight: Font.DemiBold; color: Design.primary }
            Item { Layout.fillWidth: true }
            InfoButton { objectName: "thisMacInfo"; title: "This Computer"; text: g.thisMacInfo }
        }
        SettingsSection {
            SettingsRow {
                title: "Name"
                TextField {
                    id: nameField
                    objectName: "nameField"
                    width: 280
                    placeholderText: g.computerName
                    onTextChanged: page.draft = text
                    onAccepted: page.commitName()
                    onActiveFocusChanged: if (!activeFocus) page.commitName()
                }
            }
            PlainText {
                objectName: "nameTooLong"
                visible: settings.nameTooLong(page.draft)
                text: "That name is too long."
                color: Design.red
                font.pixelSize: 12
            }
            SettingsRow {
                title: "Type"
                ComboBox {
                    objectName: "kind"
                    width: 200
                    model: g.kinds
                    currentIndex: g.kind
                    onActivated: (index) => {
                        settings.act("kind", index)
                        currentIndex = Qt.binding(() => page.g.kind)
                    }
                }
            }
            SettingsRow {
                visible: g.screens.length >= 2
                title: "Computer Screen"
                ComboBox {
                    objectName: "macScreen"
                    width: 280
                    model: g.screens
                    textRole: "label"
                    currentIndex: g.activeScreen
                    onActivated: (index) => {
                        settings.act("display", page.g.screens[index].id)
                        currentIndex = Qt.binding(() => page.g.activeScreen)
                    }
                }
            }
            SettingsRow {
                title: g.versionLine
                CheckBox {
                    id: automatic
                    objectName: "checkAutomatically"
                    text: "Check Automatically"
                    checked: g.checkAutomatically
                    ToolTip.visible: hovered
                    ToolTip.delay: 700
                    ToolTip.text: g.checkAutomaticallyHelp
                    onToggled: {
                        settings.act("checkAutomatically", checked)
                        checked = Qt.binding(() => page.g.checkAutomatically)
                    }
                }
                Button {
                    objectName: "checkForUpdates"
                    text: "Check for Updates…"
                    enabled: g.canCheck
                    onClicked: settings.act("checkForUpdates")
                }
            }
        }
    }

    component Badge: Row {
        property var badge
        spacing: 4
        Rectangle {
            width: 7
            height: 7
            radius: 3.5
            anchors.verticalCenter: parent.verticalCenter
            color: page.badgeColour(badge.colour)
        }
        PlainText { text: badge.text; color: Design.secondary; font.pixelSize: 12 }
    }

    component Dot: PlainText { text: "·"; color: Design.withOpacity(Design.secondary, 0.6); font.pixelSize: 12 }
}
