import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Settings
import Tavrel.Host

// The Notifications page: forwarding this computer's notifications to the devices while nobody
// is here, with the permission it needs, and a notice here when a device connects. Every row
// reads `SettingsPages.notifications` and calls `SettingsPages`. Showing the page asks the
// desktop again whether it shows the host's notifications.
SettingsPage {
    id: page
    readonly property var n: SettingsPages.notifications

    Component.onCompleted: SettingsPages.notificationsShown()

    FailureLine {}

    SettingsSection {
        header: "To Your Devices"
        SettingToggle {
            objectName: "forwarding"
            title: "Forward Notifications"
            iconSymbol: "bell.badge.fill"
            iconTint: Design.red
            enabled: n.forwarding.enabled
            caption: n.forwarding.caption
            info: n.forwardingInfo
            isOn: n.forwarding.on
            onToggled: (on) => SettingsPages.setForwarding(on)
        }
        PermissionSettingRow {
            objectName: "notificationReading"
            title: "Reading Notifications"
            permissionState: n.readable ? "granted" : "missing"
            caption: "Forwarding needs it."
            info: n.fullDiskAccessInfo
            showsPill: true
        }
        SettingToggle {
            objectName: "focusPark"
            title: "Include the App in Front"
            isIndented: true
            enabled: n.focusPark.enabled
            info: n.focusPark.info
            isOn: n.focusPark.on
            onToggled: (on) => SettingsPages.setFocusPark(on)
        }
    }

    SettingsSection {
        header: "On This Computer"
        SettingToggle {
            objectName: "notifyOnConnect"
            title: "Notify When a Device Connects"
            iconSymbol: "bell.badge.fill"
            iconTint: SettingsPalette.accent
            caption: n.notifyOnConnect.caption
            captionTint: n.notifyOnConnect.orange ? Design.orange : Design.secondary
            info: n.notifyOnConnect.info
            isOn: n.notifyOnConnect.on
            onToggled: (on) => SettingsPages.setNotifyOnConnect(on)
        }
        SettingsRow {
            objectName: "notificationsOff"
            visible: n.refused
            title: "Notifications are off for Tavrel"
            isIndented: true
            PushButton {
                objectName: "openNotificationSettings"
                text: "Open Settings"
                onClicked: SettingsPages.openNotificationSettings()
            }
        }
    }
}
