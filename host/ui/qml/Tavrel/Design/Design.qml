pragma Singleton
import QtQuick

// The design tokens every window draws with: spacings, radii, the colours of light and dark
// appearance, the type scale, the transports' colours, symbols and titles, the status tones
// and the motion vocabulary. No state of its own beyond the appearance and the accessibility
// settings, which the shell (or a test) sets; everything else follows from them.
QtObject {
    id: design

    // --- Appearance and accessibility ---------------------------------------------------
    readonly property SystemPalette systemPalette: SystemPalette {}
    // The desktop's colour scheme as its settings say it ("dark", "light"); empty when they say
    // nothing, and the platform theme's window colour decides. The shell sets it.
    property string colorScheme: ""
    // Dark when the desktop prefers dark, or its window colour is dark; writable, so that a
    // window or a test can force one appearance.
    property bool dark: colorScheme === "dark" || (colorScheme === "" && systemPalette.window.hslLightness < 0.5)
    // Read by every evaluation that depends on them: a change takes effect at once.
    property bool reduceMotion: false
    property bool reduceTransparency: false
    // The user's text size relative to the standard one.
    property real textScale: 1.0

    readonly property real diagnosticsScrimOpacity: reduceTransparency ? 0.96 : 0.68

    // --- Space (points) ------------------------------------------------------------------
    readonly property QtObject space: QtObject {
        readonly property int hair: 2
        readonly property int tight: 4
        readonly property int snug: 8
        readonly property int base: 12
        readonly property int roomy: 16
        readonly property int section: 24
        readonly property int hero: 32
        readonly property int touchTarget: 44
    }

    // --- Radius (points) -----------------------------------------------------------------
    readonly property QtObject radius: QtObject {
        readonly property int chip: 7
        readonly property int thumb: 10
        readonly property int row: 14
        readonly property int card: 18
        readonly property int medallion: 22
        readonly property int pill: 999
    }

    // --- Type scale (pixel sizes at the user's text size) ---------------------------------
    readonly property QtObject type: QtObject {
        readonly property real caption2: Math.round(11 * design.textScale)
        readonly property real caption: Math.round(12 * design.textScale)
        readonly property real footnote: Math.round(13 * design.textScale)
        readonly property real body: Math.round(14 * design.textScale)
        readonly property real headline: Math.round(14 * design.textScale)
        readonly property real title3: Math.round(17 * design.textScale)
        readonly property real title2: Math.round(20 * design.textScale)
        readonly property real title: Math.round(24 * design.textScale)
    }

    // --- Semantic colours, light and dark -------------------------------------------------
    readonly property color green: dark ? "#3ccf68" : "#2a9d4b"
    readonly property color orange: dark ? "#ff9f2e" : "#e07b00"
    readonly property color red: dark ? "#ff5a52" : "#d93025"
    readonly property color teal: dark ? "#4cc7d6" : "#2aa7b8"
    readonly property color indigo: dark ? "#7e74ec" : "#534ab7"
    readonly property color blue: dark ? "#3d95ff" : "#1a73e8"
    readonly property color white: "#ffffff"
    readonly property color primary: dark ? "#f2f2f5" : "#1d1d1f"
    readonly property color secondary: dark ? "#a1a1a8" : "#6e6e73"
    readonly property color accent: indigo
    readonly property color separator: dark ? "#4a4a50" : "#c7c7cc"
    readonly property color windowBackground: dark ? "#1f1f22" : "#f5f5f7"
    readonly property color controlBackground: dark ? "#2c2c30" : "#ffffff"
    // The fill of a glass surface without a blurred backdrop: translucent, lighter in light
    // appearance and darker in dark, so text on it keeps its contrast.
    readonly property color material: dark ? Qt.rgba(0.17, 0.17, 0.19, 0.78) : Qt.rgba(1, 1, 1, 0.72)
    readonly property color thinMaterial: dark ? Qt.rgba(0.17, 0.17, 0.19, 0.55) : Qt.rgba(1, 1, 1, 0.5)

    function withOpacity(c, opacity) { return Qt.rgba(c.r, c.g, c.b, c.a * opacity) }

    // --- Transports ------------------------------------------------------------------------
    readonly property QtObject transport: QtObject {
        readonly property color local: design.teal
        readonly property color remote: design.indigo
        function tint(isLocal) { return isLocal ? local : remote }
        function glyph(isLocal) { return isLocal ? "wifi" : "globe" }
        // The titles are shown as they are, so they are localisation keys; U+2011 keeps
        // "Wi-Fi" on one line.
        function title(isLocal) { return isLocal ? qsTr("Wi\u2011Fi") : qsTr("Remote") }
        // The colour a transport's text and symbol take: the local teal is darkened in light
        // appearance to read on a light background.
        function ink(isLocal) {
            if (!isLocal) return remote
            if (design.dark) return local
            return Qt.rgba(local.r * 0.6, local.g * 0.6, local.b * 0.6, local.a)
        }
    }

    // --- Chrome toggles --------------------------------------------------------------------
    readonly property QtObject chromeToggle: QtObject {
        readonly property color on: design.blue
        readonly property color liveMic: design.red
        readonly property color label: design.white
    }

    // --- Status tones: live, waiting, attention, idle ----------------------------------------
    readonly property var statusTones: ["live", "waiting", "attention", "idle"]
    function toneColor(tone) {
        switch (tone) {
        case "live": return green
        case "waiting": return orange
        case "attention": return red
        default: return secondary
        }
    }
    function toneGlyph(tone) {
        switch (tone) {
        case "live": return "dot.radiowaves.left.and.right"
        case "waiting": return "clock"
        case "attention": return "exclamationmark.triangle.fill"
        default: return "moon.zzz"
        }
    }

    // --- Motion ----------------------------------------------------------------------------
    // Durations in milliseconds: ease-out normally, zero (and linear) under reduce motion.
    readonly property int stateDuration: reduceMotion ? 0 : 220
    readonly property int revealDuration: reduceMotion ? 0 : 320
    readonly property int motionEasing: reduceMotion ? Easing.Linear : Easing.OutCubic
    // Seconds before item `index` of a list starts its reveal.
    function stagger(index) { return reduceMotion ? 0 : Math.min(index * 0.045, 0.27) }
    // How far a panel moves in from its edge while it fades in; none under reduce motion.
    readonly property int panelTravel: reduceMotion ? 0 : 24
    // An animation's duration as given, or zero under reduce motion.
    function honoring(duration) { return reduceMotion ? 0 : duration }
}
