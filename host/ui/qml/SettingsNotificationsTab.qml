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
            info: "While you’re away from this Mac, its notifications — messages, reminders, calendar alerts — also show up on your devices, a few seconds after they arrive here. They go only to your own devices, and they’re encrypted on the way."
            isOn: n.forwarding.on
            onToggled: (on) => settings.act("forwarding", on)
        }
        PermissionSettingRow {
            objectName: "fullDiskAccess"
            title: "Full Disk Access"
            permissionState: n.readable ? "granted" : "missing"
            caption: "Forwarding needs it."
            info: n.fullDiskAccessInfo
            showsPill: true
            offersSettings: true
            onOpenSettings: settings.act("openFullDiskAccess")
        }
        SettingToggle {
            objectName: "focusPark"
            title: "Include the App in Front"
            isIndented: true
            enabled: n.focusPark.enabled
            info: "Your Mac doesn’t send notifications from the app you were last using. With this on, while you’re away Tavrel quietly switches away from that app, so its notifications come through too. Everything is put back the moment you touch the keyboard or mouse."
            isOn: n.focusPark.on
            onToggled: (on) => settings.act("focusPark", on)
        }
    }

    SettingsSection {
        header: "On This Mac"
        SettingToggle {
            objectName: "notifyOnConnect"
            title: "Notify When a Device Connects"
            iconSymbol: "bell.badge.fill"
            iconTint: SettingsPalette.accent
            caption: n.notifyOnConnect.caption
            captionTint: n.notifyOnConnect.orange ? Design.orange : Design.secondary
            info: "Shows a notification on this Mac whenever one of your devices connects to it — at home or from anywhere — so you always know when this Mac is being used. A device that reconnects within five minutes doesn’t show it again."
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
                text: "Open System Settings"
                onClicked: settings.act("openNotificationSettings")
            }
        }
    }
}
