import QtQuick
import QtQuick.Layouts
import Tavrel.DesignModels

// Every shared view on one page, for people working on the design and for the pictures the
// tests leave in the build folder.
Rectangle {
    id: gallery
    width: 960
    height: 820
    color: Design.windowBackground

    function setDark(on) { Design.dark = on }
    // The tokens, for tests to read and set.
    function design() { return Design }

    component Heading: Text {
        textFormat: Text.PlainText
        color: Design.secondary
        font.pixelSize: Design.type.caption
        font.bold: true
        font.capitalization: Font.AllUppercase
    }

    // Something colourful behind the glass, so that its translucency shows.
    Item {
        id: backdrop
        x: 24; y: 24; width: 440; height: 170
        Rectangle { anchors.fill: parent; radius: Design.radius.card; gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Design.teal }
            GradientStop { position: 0.5; color: Design.indigo }
            GradientStop { position: 1; color: Design.orange }
        } }
        Repeater {
            model: 6
            Rectangle { x: 20 + index * 70; y: 18 + (index % 2) * 60; width: 44; height: 44; radius: 22; color: Design.withOpacity(Design.white, 0.55) }
        }
    }
    GlassSurface {
        objectName: "galleryGlass"
        x: 44; y: 44; width: 190; height: 130
        radius: Design.radius.card
        backdrop: backdrop
        Text { anchors.centerIn: parent; text: qsTr("Glass"); color: Design.primary; font.pixelSize: Design.type.title3; font.bold: true }
    }
    Card {
        x: 254; y: 44; width: 190; height: 130
        emphasized: true
        backdrop: backdrop
        Column {
            spacing: Design.space.tight
            Text { text: qsTr("Emphasized card"); color: Design.primary; font.pixelSize: Design.type.body; font.bold: true }
            Text { text: qsTr("Accent tint, stronger border"); color: Design.secondary; font.pixelSize: Design.type.caption }
        }
    }

    ColumnLayout {
        x: 24; y: 212; width: 440
        spacing: Design.space.base

        Heading { text: qsTr("Buttons") }
        GlassGroup {
            GlassButton { text: qsTr("Show Pairing Code") }
            GlassButton { text: qsTr("Continue"); prominent: true }
            GlassButton { text: qsTr("Disabled"); enabled: false }
        }
        Heading { text: qsTr("Cards") }
        RowLayout {
            spacing: Design.space.base
            Repeater {
                model: 3
                Reveal {
                    objectName: "reveal-" + modelData
                    index: modelData
                    Card {
                        width: 136; height: 64
                        emphasized: modelData === 1
                        radius: Design.radius.row
                        Text { text: qsTr("Row %1").arg(modelData + 1); color: Design.primary; font.pixelSize: Design.type.body }
                    }
                }
            }
        }
        Heading { text: qsTr("Status") }
        GridLayout {
            columns: 4
            columnSpacing: Design.space.roomy
            rowSpacing: Design.space.snug
            Repeater {
                model: Design.statusTones
                StatusChip { objectName: "chip-" + modelData; tone: modelData; text: modelData.charAt(0).toUpperCase() + modelData.slice(1) }
            }
            Repeater {
                model: Design.statusTones
                StatusChip { objectName: "compactChip-" + modelData; tone: modelData; text: modelData; compact: true }
            }
        }
        Heading { text: qsTr("Transports") }
        GridLayout {
            columns: 4
            columnSpacing: Design.space.snug
            rowSpacing: Design.space.snug
            Repeater {
                model: {
                    const out = []
                    for (const local of [true, false])
                        for (const availability of ["available", "unavailable", "looking", "unknown"])
                            out.push({ local: local, availability: availability })
                    return out
                }
                TransportPill {
                    objectName: "pill-" + (modelData.local ? "local" : "remote") + "-" + modelData.availability
                    isLocal: modelData.local
                    availability: modelData.availability
                }
            }
        }
        Heading { text: qsTr("Steps") }
        Row {
            spacing: Design.space.snug
            Repeater {
                model: [1, 2, 3, 12]
                StepMedallion { objectName: "medallion-" + modelData; number: modelData }
            }
        }
    }

    ColumnLayout {
        x: 496; y: 24; width: 440
        spacing: Design.space.base

        Heading { text: qsTr("Tokens") }
        Flow {
            Layout.fillWidth: true
            spacing: Design.space.tight
            Repeater {
                model: ["green", "orange", "red", "teal", "indigo", "blue", "accent", "secondary", "primary", "separator"]
                Rectangle {
                    width: 40; height: 40; radius: Design.radius.chip
                    color: Design[modelData]
                    border.width: 1; border.color: Design.withOpacity(Design.primary, 0.1)
                }
            }
        }
        Row {
            spacing: Design.space.snug
            Repeater {
                model: ["hair", "tight", "snug", "base", "roomy", "section", "hero", "touchTarget"]
                Rectangle { width: Design.space[modelData]; height: 12; color: Design.accent; anchors.bottom: parent.bottom }
            }
        }
        Row {
            spacing: Design.space.snug
            Repeater {
                model: ["chip", "thumb", "row", "card", "medallion"]
                Rectangle { width: 44; height: 44; radius: Design.radius[modelData]; color: "transparent"; border.width: 2; border.color: Design.accent }
            }
        }
        Row {
            spacing: Design.space.base
            Repeater {
                model: ["caption2", "caption", "footnote", "body", "title3", "title2", "title"]
                Text { text: "Aa"; color: Design.primary; font.pixelSize: Design.type[modelData]; anchors.baseline: parent.bottom }
            }
        }
        Heading { text: qsTr("Arrange displays") }
        DisplayArrangementCanvas {
            id: canvas
            objectName: "galleryCanvas"
            Layout.fillWidth: true
            Layout.preferredHeight: 200
            model: ArrangementModel {
                displays: [
                    { displayID: 1, name: "Built-in Display", x: 0, y: 0, width: 1512, height: 982, kindRaw: 0, number: 0, flags: 1 },
                    { displayID: 7, name: "Tavrel Display 1", x: 1512, y: 0, width: 1180, height: 820, kindRaw: 1, number: 1, flags: 0 },
                    { displayID: 8, name: "Tavrel Display 2", x: -1024, y: 200, width: 1024, height: 768, kindRaw: 2, number: 2, flags: 0 }
                ]
            }
        }
        Text {
            text: canvas.hint
            color: Design.secondary
            font.pixelSize: Design.type.caption
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Heading { text: qsTr("Support") }
        RowLayout {
            spacing: Design.space.section
            Layout.fillWidth: true
            ContactSupportButton {
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 200
                appLabel: "Tavrel (Linux)"; deviceLabel: "Studio"
                title: qsTr("Report a Problem\u2026"); kind: "issue"
                footnote: qsTr("Attaches recent logs \u2014 nothing about your screen.")
            }
            ContactSupportButton {
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 200
                appLabel: "Tavrel (Linux)"; deviceLabel: "Studio"
                title: qsTr("Suggest a Feature\u2026"); kind: "suggestion"
                footnote: qsTr("Just your message, no logs.")
            }
        }
        DiagnosticsLogControls { style: "compact"; appLabel: "Tavrel (Linux)"; deviceLabel: "Studio"; Layout.fillWidth: true }
        DiagnosticsLogControls { style: "rows"; appLabel: "Tavrel (Linux)"; deviceLabel: "Studio"; Layout.fillWidth: true }
    }
}
