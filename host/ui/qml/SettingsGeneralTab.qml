import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Tavrel.Design
import Tavrel.Settings
import Tavrel.Host

// The General page: how this computer is reachable, the switches for when a device connects
// and for staying reachable, and how this computer presents itself. Every row reads
// `SettingsPages.general` and calls `SettingsPages`; the page stores nothing. The Name field
// edits a draft that is handed over on Return, when the field loses focus and when the page
// goes, and only when it fits.
SettingsPage {
    id: page
    readonly property var g: SettingsPages.general
    readonly property string storedName: g.customName
    // The Name field's text, kept here so that it can still be committed as the page goes.
    property string draft

    function commitName() {
        if (SettingsPages.nameTooLong(draft)) return
        SettingsPages.commitName(draft)
        // The field shows exactly what was stored (trimmed, or empty).
        if (g.customName !== draft && nameField) nameField.text = g.customName
    }
    function badgeColour(name) {
        return ({ secondary: Design.secondary, yellow: "#e6b400", green: Design.green, red: Design.red })[name]
               || Design.secondary
    }

    Component.onCompleted: {
        SettingsPages.generalShown()
        nameField.text = storedName
    }
    Component.onDestruction: commitName()
    // A name a device gave this computer shows unless the field is being edited.
    onStoredNameChanged: if (!nameField.activeFocus) nameField.text = storedName
    Connections {
        target: Window.window
        function onVisibleChanged() { if (!Window.window.visible) page.commitName() }
    }

    // What went wrong with the last button that opens another program, and the way out.
    FailureLine {}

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
                    PushButton { objectName: "offerNotNow"; text: "Not Now"; onClicked: SettingsPages.dismissKeepActiveOffer() }
                    PushButton {
                        objectName: "offerKeepActive"
                        text: "Keep Active"
                        highlighted: true
                        onClicked: SettingsPages.acceptKeepActiveOffer()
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
                model: SettingsPages.generalProblems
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
            PushButton { objectName: "setUp"; text: "Set Up Tavrel…"; onClicked: SettingsPages.setUp() }
        }
        SettingsRow {
            visible: g.showsLocalNetwork
            title: "Let Tavrel through this computer’s firewall"
            PushButton { objectName: "openFirewall"; text: "Open Settings"; onClicked: SettingsPages.openFirewallSettings() }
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
            onToggled: (on) => SettingsPages.setCurtain(on)
        }
        SettingToggle {
            objectName: "blockInput"
            title: "Also Block This Computer’s Keyboard and Mouse"
            isIndented: true
            enabled: g.blockInput.enabled
            caption: g.blockInput.caption
            info: g.blockInput.info
            isOn: g.blockInput.on
            onToggled: (on) => SettingsPages.setBlockInput(on)
        }
        SettingToggle {
            objectName: "hideNames"
            title: "Don’t Name Devices on the Hidden Screen"
            isIndented: true
            info: g.hideNames.info
            isOn: g.hideNames.on
            onToggled: (on) => SettingsPages.setHideNames(on)
        }
        SettingToggle {
            objectName: "keepSilent"
            title: "Keep Silent"
            iconSymbol: "speaker.slash.fill"
            iconTint: "#ff2d55"
            caption: g.keepSilent.caption
            isOn: g.keepSilent.on
            onToggled: (on) => SettingsPages.setKeepSilent(on)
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
            captionTint: g.keepActive.unavailable ? Design.orange : Design.secondary
            info: g.keepActive.info
            isOn: g.keepActive.on
            onToggled: (on) => SettingsPages.setKeepActive(on)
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
            onToggled: (on) => SettingsPages.setOpenAtLogin(on)
        }
        SettingsRow {
            visible: g.showsLoginApproval
            title: "Approve Tavrel in Startup Applications"
            PushButton { objectName: "openStartup"; text: "Open Settings"; onClicked: SettingsPages.openStartupSettings() }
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
                FieldTextField {
                    id: nameField
                    objectName: "nameField"
                    Accessible.name: "Name"
                    width: 280
                    placeholderText: g.computerName
                    onTextChanged: page.draft = text
                    onAccepted: page.commitName()
                    onActiveFocusChanged: if (!activeFocus) page.commitName()
                }
            }
            PlainText {
                objectName: "nameTooLong"
                visible: SettingsPages.nameTooLong(page.draft)
                text: "That name is too long."
                color: Design.red
                font.pixelSize: 12
            }
            SettingsRow {
                title: "Type"
                FieldComboBox {
                    objectName: "kind"
                    Accessible.name: "Type"
                    width: 200
                    model: g.kinds
                    currentIndex: g.kind
                    onActivated: (index) => {
                        SettingsPages.setKind(index)
                        currentIndex = Qt.binding(() => page.g.kind)
                    }
                }
            }
            SettingsRow {
                visible: g.screens.length >= 2
                title: "Computer Screen"
                FieldComboBox {
                    objectName: "macScreen"
                    Accessible.name: "Computer Screen"
                    width: 280
                    model: g.screens
                    textRole: "label"
                    currentIndex: g.activeScreen
                    onActivated: (index) => {
                        SettingsPages.selectScreen(page.g.screens[index].id)
                        currentIndex = Qt.binding(() => page.g.activeScreen)
                    }
                }
            }
            SettingsRow {
                title: g.versionLine
                FieldCheckBox {
                    id: automatic
                    objectName: "checkAutomatically"
                    Accessible.name: text
                    text: "Check Automatically"
                    checked: g.checkAutomatically
                    ToolTip.visible: hovered
                    ToolTip.delay: 700
                    ToolTip.text: g.checkAutomaticallyHelp
                    onToggled: {
                        SettingsPages.setCheckAutomatically(checked)
                        checked = Qt.binding(() => page.g.checkAutomatically)
                    }
                }
                PushButton {
                    objectName: "checkForUpdates"
                    text: "Check for Updates…"
                    enabled: g.canCheck
                    onClicked: SettingsPages.checkForUpdates()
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
