import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Tavrel.Design
Window {
    id: help
    title: "Tavrel Help"
    width: 760
    height: 560
    minimumWidth: 660
    minimumHeight: 460
    color: Design.windowBackground
    property string topic: "howTavrelConnects"
    Shortcut { sequence: "Escape"; onActivated: help.close() }
    readonly property var topics: [
        { id: "howTavrelConnects", title: "How Tavrel Connects" },
        { id: "atThisMac", title: "At This Computer" },
        { id: "about", title: "About Tavrel" }
    ]
    readonly property var pages: ({
        howTavrelConnects: [
            { header: "Two Ways to Connect",
              rows: [["Wi\u2011Fi", "A device on the same network as this computer \u2014 the fastest way."],
                     ["Remote", "From anywhere else \u2014 cellular, a hotel, the office."]],
              footer: "The device picks: Wi\u2011Fi when it\u2019s here, Remote when it isn\u2019t. Nothing on this computer has to change." },
            { header: "Set Up Once",
              rows: [["1  Add a Device on this computer", "Click Tavrel\u2019s icon in the system tray \u2014 a laptop beside a phone \u2014 and choose Add a Device. This computer is ready to pair for a few minutes."],
                     ["2  Pick this computer on the device", "Open Tavrel there. On this Wi\u2011Fi, this computer appears by name \u2014 select it and check the six-digit code matches. With a pairing code, scan it as you add a computer on an iPhone or iPad, or copy and paste it on a Mac or Apple Vision Pro."],
                     ["3  Connect any time after", "Open Tavrel on the device and choose this computer in its list. It can connect until you remove it in Settings \u2192 Devices."]],
              footer: "" },
            { header: "When It Won\u2019t Connect",
              rows: [["A device can\u2019t find this computer", "Leave Tavrel running \u2014 it stays in the system tray, and Quit is what stops sharing. On Wi\u2011Fi both need the same network, and this computer\u2019s firewall must let Tavrel\u2019s port through."],
                     ["Remote can\u2019t reach this computer when you\u2019re away", "A sleeping computer can\u2019t answer Remote. Turn on Keep Active in Tavrel\u2019s menu before you leave, and Open at Login so Tavrel opens again when you log in. After a restart a computer waits at the login screen \u2014 unless it logs you in by itself, which disk encryption usually rules out."],
                     ["It connects, but the screen stays black", "Tavrel needs to see this screen and to use its keyboard and mouse. Settings \u2192 Privacy shows both, with the step that fixes each, as Add a Device does."],
                     ["A device that worked before can\u2019t connect", "Check it is still in Settings \u2192 Devices \u2014 removed devices can\u2019t connect. If this computer\u2019s identity was reset (Settings \u2192 Privacy \u2192 Reset Identity) or Tavrel was set up from scratch, add the device again. Renaming this computer changes nothing: devices know it by its identity, not its name."]],
              footer: "Settings \u2192 General shows whether Wi\u2011Fi and Remote are working on this computer, and why not when one isn\u2019t." },
            { header: "",
              rows: [["", "Everything is encrypted. Not even we can see your screen. Tavrel\u2019s server, which some connections go through, carries only encrypted data and keeps no logs."]],
              footer: "" }
        ],
        atThisMac: [
            { header: "While a Device Is Connected",
              rows: [["Hide Screen", "Blanks this computer\u2019s screen while a device is connected, so nobody here can watch. The device still sees everything. Settings \u2192 General has the switch, and a device can ask for it too."],
                     ["Keep Silent", "Keeps this computer\u2019s speakers quiet while a device is connected. Using this computer gives its sound back."]],
              footer: "" },
            { header: "Staying Reachable",
              rows: [["Keep Active", "Stops this computer sleeping while Tavrel is open, so Remote can reach it after you leave. The screen can still turn off. In Tavrel\u2019s menu and Settings \u2192 General."],
                     ["After a restart", "Open at Login opens Tavrel when you log in. A computer that restarts waits at the login screen until somebody logs in \u2014 unless automatic login is on, which disk encryption usually rules out \u2014 and until then no device can reach it."],
                     ["Quit stops sharing", "There is no on and off switch: Tavrel shares this computer while it is open. Quit it from Tavrel\u2019s menu to stop \u2014 paired devices stay paired."]],
              footer: "" }
        ]
    })
    RowLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.preferredWidth: 200
            Layout.fillHeight: true
            color: Design.dark ? "#29292d" : "#ececf0"
            Column {
                x: 8; y: 12; width: 184
                spacing: 2
                Repeater {
                    model: help.topics
                    Rectangle {
                        objectName: "topic-" + modelData.id
                        width: 184; height: 28; radius: 6
                        color: help.topic === modelData.id ? Design.withOpacity(Design.accent, Design.dark ? 0.45 : 0.2)
                                                           : "transparent"
                        activeFocusOnTab: true
                        border.width: activeFocus ? 2 : 0
                        border.color: Design.withOpacity(Design.accent, 0.6)
                        Accessible.role: Accessible.PageTab
                        Accessible.name: modelData.title
                        Accessible.selected: help.topic === modelData.id
                        Accessible.onPressAction: help.topic = modelData.id
                        Keys.onSpacePressed: help.topic = modelData.id
                        Keys.onReturnPressed: help.topic = modelData.id
                        PlainText { x: 10; anchors.verticalCenter: parent.verticalCenter; text: modelData.title }
                        MouseArea { anchors.fill: parent; onClicked: help.topic = modelData.id }
                    }
                }
            }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ColumnLayout {
                x: 28; y: 28
                width: 520
                spacing: 14
                PlainText {
                    text: help.topics.find(t => t.id === help.topic).title
                    font.pixelSize: 20; font.bold: true
                }
                AboutContent { visible: help.topic === "about"; Layout.fillWidth: true }
                Repeater {
                    model: help.topic === "about" ? [] : help.pages[help.topic]
                    ColumnLayout {
                        spacing: 6
                        Layout.fillWidth: true
                        PlainText { visible: modelData.header.length > 0; text: modelData.header; color: Design.secondary; font.bold: true }
                        Repeater {
                            model: modelData.rows
                            ColumnLayout {
                                spacing: 2
                                Layout.fillWidth: true
                                PlainText { visible: modelData[0].length > 0; text: modelData[0]; font.bold: true }
                                PlainText { text: modelData[1]; color: Design.primary; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                            }
                        }
                        PlainText { visible: modelData.footer.length > 0; text: modelData.footer; color: Design.secondary; font.pixelSize: 11; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                    }
                }
            }
        }
    }
}
