import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrel.Design
import Tavrel.Settings

// The Notifications page: forwarding this computer's notifications to the devices while nobody
// is here, with the permission it needs, and a notice here when a device connects. Every row
// reads `settings.notifications` and acts through `settings.act`. Showing the page asks the
// desktop again whether it shows the host's notifications.
SettingsPage {
    id: page
    readonly property var n: settings.notifications

    Component.onCompleted: settings.act("notificationsShown")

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
            onToggled: (on) => settings.act("forwarding", on)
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
            onToggled: (on) => settings.act("focusPark", on)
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
            onToggled: (on) => settings.act("notifyOnConnect", on)
        }
        SettingsRow {
            objectName: "notificationsOff"
            visible: n.refused
            title: "Notifications are off for Tavrel"
            isIndented: true
            Button {
                objectName: "openNotificationSettings"
                text: "Open Settings"
                onClicked: settings.act("openNotificationSettings")
            }
        }
    }
}
