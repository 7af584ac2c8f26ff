pragma Singleton
import QtQuick
import Tavrel.Design

// The host's two own colours. `accent`: the settings accent callers pass as a fill or an icon
// tint; `tileIcon`: tile icons only, a lighter violet in dark appearance.
QtObject {
    readonly property color accent: Qt.rgba(83 / 255, 74 / 255, 183 / 255, 1)
    readonly property color tileIcon: Design.dark ? Qt.rgba(175 / 255, 169 / 255, 236 / 255, 1) : accent
}
