import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
Window {
    id: help
    title: "Tavrel Help"
    width: 760
    height: 560
    minimumWidth: 660
    minimumHeight: 460
    color: "#f5f5f7"
    property string topic: "howTavrelConnects"
    readonly property var topics: [
        { id: "howTavrelConnects", title: "How Tavrel Connects" },
        { id: "atThisMac", title: "At This Mac" },
        { id: "about", title: "About Tavrel" }
    ]
    readonly property var pages: ({
        howTavrelConnects: [
            { header: "Two Ways to Connect",
              rows: [["Wi\u2011Fi", "A device on the same network as this Mac \u2014 the fastest way."],
                     ["Remote", "From anywhere else \u2014 cellular, a hotel, the office."]],
              footer: "The device picks: Wi\u2011Fi when it\u2019s here, Remote when it isn\u2019t. Nothing on this Mac has to change." },
            { header: "Set Up Once",
              rows: [["1  Add a Device on this Mac", "Click Tavrel\u2019s icon in the menu bar \u2014 a laptop beside a phone \u2014 and choose Add a Device. This Mac is ready to pair for a few minutes."],
                     ["2  Pick this Mac on the device", "Open Tavrel there. On this Wi\u2011Fi, this Mac appears by name \u2014 select it and check the six-digit code matches. With a pairing code, scan it in Add Mac on an iPhone or iPad, or copy and paste it on a Mac or Apple Vision Pro."],
                     ["3  Connect any time after", "Open Tavrel on the device and choose this Mac in My Macs. It can connect until you remove it in Settings \u2192 Devices."]],
              footer: "" },
            { header: "When It Won\u2019t Connect",
              rows: [["A device can\u2019t find this Mac", "Leave Tavrel running \u2014 it stays in the menu bar, and Quit is what stops sharing. On Wi\u2011Fi both need the same network, and Local Network must be on for Tavrel in System Settings \u2192 Privacy & Security."],
                     ["Remote can\u2019t reach this Mac when you\u2019re away", "A sleeping Mac can\u2019t answer Remote. Turn on Keep Active in the menu bar before you leave, and Open at Login so Tavrel opens again when you log in. After a restart a Mac waits at the login window \u2014 unless it logs you in by itself, which FileVault turns off."],
                     ["It connects, but the screen stays black", "Tavrel needs Screen & System Audio Recording and Accessibility. Settings \u2192 Privacy shows both, with a button to each switch in System Settings."],
                     ["A device that worked before can\u2019t connect", "Check it is still in Settings \u2192 Devices \u2014 removed devices can\u2019t connect. If this Mac\u2019s identity was reset (Settings \u2192 Privacy \u2192 Reset Identity) or Tavrel was set up from scratch, add the device again. Renaming this Mac changes nothing: devices know it by its identity, not its name."]],
              footer: "Settings \u2192 General shows whether Wi\u2011Fi and Remote are working on this Mac, and why not when one isn\u2019t." },
            { header: "",
              rows: [["", "Everything is encrypted. Not even we can see your screen. Tavrel\u2019s server, which some connections go through, carries only encrypted data and keeps no logs."]],
              footer: "" }
        ],
        atThisMac: [
            { header: "While a Device Is Connected",
              rows: [["Hide Screen", "Blanks this Mac\u2019s screen while a device is connected, so nobody here can watch. The device still sees everything. Settings \u2192 General has the switch, and a device can ask for it too."],
                     ["Keep Silent", "Keeps this Mac\u2019s speakers quiet while a device is connected. Using this Mac gives its sound back."]],
              footer: "" },
            { header: "Staying Reachable",
              rows: [["Keep Active", "Stops this Mac sleeping while Tavrel is open, so Remote can reach it after you leave. The screen can still turn off. In the menu bar and Settings \u2192 General."],
                     ["After a restart", "Open at Login opens Tavrel when you log in. A Mac that restarts waits at the login window until somebody logs in \u2014 unless automatic login is on, which FileVault turns off \u2014 and until then no device can reach it."],
                     ["Quit stops sharing", "There is no on and off switch: Tavrel shares this Mac while it is open. Quit it from the menu bar to stop \u2014 paired devices stay paired."]],
              footer: "" }
        ]
    })
    RowLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.preferredWidth: 200
            Layout.fillHeight: true
            color: "#ececf0"
            Column {
                x: 8; y: 12; width: 184
                spacing: 2
                Repeater {
                    model: help.topics
                    Rectangle {
                        width: 184; height: 28; radius: 6
                        color: help.topic === modelData.id ? "#d8d6f2" : "transparent"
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
                        PlainText { visible: modelData.header.length > 0; text: modelData.header; color: "#6e6e73"; font.bold: true }
                        Repeater {
                            model: modelData.rows
                            ColumnLayout {
                                spacing: 2
                                Layout.fillWidth: true
                                PlainText { visible: modelData[0].length > 0; text: modelData[0]; font.bold: true }
                                PlainText { text: modelData[1]; color: "#3a3a3c"; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                            }
                        }
                        PlainText { visible: modelData.footer.length > 0; text: modelData.footer; color: "#8e8e93"; font.pixelSize: 11; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                    }
                }
            }
        }
    }
}
