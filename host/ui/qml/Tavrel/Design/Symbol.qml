import QtQuick

// A small symbol drawn by name, in one colour, so that it looks the same on every desktop
// whatever icon theme or fonts are installed. `weight` thickens the strokes (bold 1.4).
// While `animating`, the layered symbols light their layers one after the other.
Canvas {
    id: symbol
    property string name
    property color color: Design.primary
    property real size: 12
    property real weight: 1.0
    property bool animating: false
    // Layers lit while animating: 0 to 3, then again.
    property int phase: 3

    implicitWidth: size
    implicitHeight: size
    width: implicitWidth
    height: implicitHeight
    renderStrategy: Canvas.Immediate
    Accessible.ignored: true

    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onSizeChanged: requestPaint()
    onWeightChanged: requestPaint()
    onPhaseChanged: requestPaint()
    onAnimatingChanged: { phase = 3; requestPaint() }

    Timer {
        interval: 300
        repeat: true
        running: symbol.animating && !Design.reduceMotion && symbol.visible
        onTriggered: symbol.phase = (symbol.phase + 1) % 4
    }

    function layerAlpha(layer) {
        return (!animating || phase > layer) ? 1.0 : 0.3
    }

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const s = Math.min(width, height)
        if (s <= 0) return
        ctx.save()
        ctx.translate((width - s) / 2, (height - s) / 2)
        ctx.scale(s / 24, s / 24)
        ctx.strokeStyle = color
        ctx.fillStyle = color
        ctx.lineWidth = 2 * weight
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        const circle = (x, y, r) => { ctx.beginPath(); ctx.arc(x, y, r, 0, 2 * Math.PI) }
        switch (name) {
        case "wifi":
            for (let i = 0; i < 3; ++i) {
                ctx.globalAlpha = layerAlpha(i + 1)
                ctx.beginPath()
                ctx.arc(12, 19, 5 + i * 5, -Math.PI * 0.75, -Math.PI * 0.25)
                ctx.stroke()
            }
            ctx.globalAlpha = layerAlpha(0)
            circle(12, 19, 2); ctx.fill()
            break
        case "globe":
            circle(12, 12, 9); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(3, 12); ctx.lineTo(21, 12); ctx.stroke()
            ctx.beginPath(); ctx.ellipse(8, 3, 8, 18); ctx.stroke()
            break
        case "clock":
            circle(12, 12, 9); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(12, 7); ctx.lineTo(12, 12); ctx.lineTo(16, 14); ctx.stroke()
            break
        case "exclamationmark.triangle.fill":
            ctx.beginPath(); ctx.moveTo(12, 2.5); ctx.lineTo(22.5, 21); ctx.lineTo(1.5, 21); ctx.closePath()
            ctx.fill(); ctx.stroke()
            ctx.globalCompositeOperation = "destination-out"
            ctx.beginPath(); ctx.moveTo(12, 9); ctx.lineTo(12, 14.5); ctx.stroke()
            circle(12, 18, 1.3); ctx.fill()
            break
        case "moon.zzz":
            circle(10, 13, 8); ctx.fill()
            ctx.globalCompositeOperation = "destination-out"
            circle(15, 9, 7); ctx.fill()
            ctx.globalCompositeOperation = "source-over"
            ctx.lineWidth = 1.5 * weight
            ctx.beginPath(); ctx.moveTo(15, 3); ctx.lineTo(20, 3); ctx.lineTo(15, 8); ctx.lineTo(20, 8); ctx.stroke()
            break
        case "dot.radiowaves.left.and.right":
            circle(12, 12, 2.5); ctx.fill()
            for (let i = 0; i < 2; ++i) {
                const r = 6 + i * 4.5
                ctx.beginPath(); ctx.arc(12, 12, r, -Math.PI / 4, Math.PI / 4); ctx.stroke()
                ctx.beginPath(); ctx.arc(12, 12, r, Math.PI * 0.75, Math.PI * 1.25); ctx.stroke()
            }
            break
        case "ellipsis":
            for (let i = 0; i < 3; ++i) { circle(5 + i * 7, 12, 2); ctx.fill() }
            break
        case "lightbulb":
            ctx.beginPath(); ctx.arc(12, 9.5, 6.5, Math.PI * 0.8, Math.PI * 2.2); ctx.lineTo(15, 17); ctx.lineTo(9, 17); ctx.closePath(); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(9.5, 20.5); ctx.lineTo(14.5, 20.5); ctx.stroke()
            break
        case "envelope":
            ctx.beginPath(); ctx.rect(3, 5.5, 18, 13); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(3.5, 6.5); ctx.lineTo(12, 13); ctx.lineTo(20.5, 6.5); ctx.stroke()
            break
        case "square.and.arrow.up":
            ctx.beginPath(); ctx.moveTo(8, 10); ctx.lineTo(5, 10); ctx.lineTo(5, 21); ctx.lineTo(19, 21); ctx.lineTo(19, 10); ctx.lineTo(16, 10); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(12, 15); ctx.lineTo(12, 3); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(8.5, 6.5); ctx.lineTo(12, 3); ctx.lineTo(15.5, 6.5); ctx.stroke()
            break
        case "trash":
            ctx.beginPath(); ctx.moveTo(3.5, 6); ctx.lineTo(20.5, 6); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(9, 6); ctx.lineTo(9, 3); ctx.lineTo(15, 3); ctx.lineTo(15, 6); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(5.5, 6); ctx.lineTo(7, 21); ctx.lineTo(17, 21); ctx.lineTo(18.5, 6); ctx.stroke()
            break
        case "info.circle":
            circle(12, 12, 9.5); ctx.stroke()
            circle(12, 7.5, 1.3); ctx.fill()
            ctx.beginPath(); ctx.moveTo(12, 11); ctx.lineTo(12, 17); ctx.stroke()
            break
        case "bolt.fill":
            ctx.beginPath(); ctx.moveTo(14, 2); ctx.lineTo(5, 14); ctx.lineTo(11, 14); ctx.lineTo(10, 22)
            ctx.lineTo(19, 10); ctx.lineTo(13, 10); ctx.closePath(); ctx.fill(); ctx.stroke()
            break
        case "power":
            ctx.beginPath(); ctx.arc(12, 13, 8, -Math.PI * 0.3, Math.PI * 1.3); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(12, 3); ctx.lineTo(12, 12); ctx.stroke()
            break
        case "bell.badge":
        case "bell.badge.fill":
            ctx.beginPath(); ctx.moveTo(4, 18); ctx.lineTo(6, 15); ctx.lineTo(6, 10); ctx.arc(12, 10, 6, Math.PI, 0)
            ctx.lineTo(18, 15); ctx.lineTo(20, 18); ctx.closePath()
            if (name === "bell.badge.fill") ctx.fill(); else ctx.stroke()
            circle(12, 20.5, 1.8); ctx.fill()
            circle(19, 5, 3); ctx.fill()
            break
        case "speaker.slash":
        case "speaker.slash.fill":
        case "speaker.wave.2":
            ctx.beginPath(); ctx.moveTo(3, 9); ctx.lineTo(7, 9); ctx.lineTo(12, 4); ctx.lineTo(12, 20); ctx.lineTo(7, 15)
            ctx.lineTo(3, 15); ctx.closePath()
            if (name === "speaker.slash.fill") ctx.fill(); else ctx.stroke()
            if (name === "speaker.wave.2") {
                ctx.beginPath(); ctx.arc(12, 12, 4, -Math.PI / 3, Math.PI / 3); ctx.stroke()
                ctx.beginPath(); ctx.arc(12, 12, 8, -Math.PI / 3, Math.PI / 3); ctx.stroke()
            } else {
                ctx.beginPath(); ctx.moveTo(2, 2); ctx.lineTo(22, 22); ctx.stroke()
            }
            break
        case "eye.slash.fill":
            ctx.beginPath(); ctx.moveTo(2, 12); ctx.quadraticCurveTo(12, 2, 22, 12); ctx.quadraticCurveTo(12, 22, 2, 12)
            ctx.fill()
            ctx.globalCompositeOperation = "destination-out"
            circle(12, 12, 3); ctx.fill()
            ctx.beginPath(); ctx.moveTo(3, 3); ctx.lineTo(21, 21); ctx.lineWidth = 4 * weight; ctx.stroke()
            ctx.globalCompositeOperation = "source-over"
            ctx.lineWidth = 2 * weight
            ctx.beginPath(); ctx.moveTo(3, 3); ctx.lineTo(21, 21); ctx.stroke()
            break
        case "gearshape":
            for (let i = 0; i < 8; ++i) {
                const a = i * Math.PI / 4
                ctx.beginPath(); ctx.moveTo(12 + 6 * Math.cos(a), 12 + 6 * Math.sin(a))
                ctx.lineTo(12 + 10 * Math.cos(a), 12 + 10 * Math.sin(a)); ctx.stroke()
            }
            circle(12, 12, 6.5); ctx.stroke()
            circle(12, 12, 2.5); ctx.stroke()
            break
        case "hand.raised":
            ctx.beginPath(); ctx.moveTo(7, 13); ctx.lineTo(7, 6); ctx.moveTo(10, 12); ctx.lineTo(10, 3.5)
            ctx.moveTo(13, 12); ctx.lineTo(13, 4); ctx.moveTo(16, 12.5); ctx.lineTo(16, 6.5); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(16, 12.5); ctx.lineTo(18.5, 10); ctx.moveTo(7, 13); ctx.quadraticCurveTo(7, 21, 12, 21)
            ctx.quadraticCurveTo(16, 21, 18.5, 14); ctx.stroke()
            break
        case "waveform.path.ecg":
            ctx.beginPath(); ctx.moveTo(2, 12); ctx.lineTo(7, 12); ctx.lineTo(9, 5); ctx.lineTo(12, 19); ctx.lineTo(15, 9)
            ctx.lineTo(17, 12); ctx.lineTo(22, 12); ctx.stroke()
            break
        case "ipad.and.iphone":
        case "laptopcomputer.and.iphone":
            if (name === "ipad.and.iphone") {
                ctx.beginPath(); ctx.rect(2, 3, 13, 18); ctx.stroke()
            } else {
                ctx.beginPath(); ctx.rect(3, 5, 13, 9); ctx.stroke()
                ctx.beginPath(); ctx.moveTo(1, 17); ctx.lineTo(15, 17); ctx.stroke()
            }
            ctx.beginPath(); ctx.rect(17, 9, 5.5, 11); ctx.stroke()
            break
        case "rectangle.on.rectangle":
            ctx.beginPath(); ctx.rect(7, 3, 14, 11); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(3, 8); ctx.lineTo(3, 20); ctx.lineTo(16, 20); ctx.lineTo(16, 17); ctx.stroke()
            break
        case "keyboard":
            ctx.beginPath(); ctx.rect(2, 6, 20, 12); ctx.stroke()
            for (let k = 0; k < 4; ++k) { ctx.fillRect(5 + k * 4, 9, 2, 2) }
            ctx.beginPath(); ctx.moveTo(7, 14.5); ctx.lineTo(17, 14.5); ctx.stroke()
            break
        case "waveform":
            ctx.beginPath()
            const bars = [[3, 10, 14], [7, 6, 18], [11, 3, 21], [15, 7, 17], [19, 10, 14]]
            for (const b of bars) { ctx.moveTo(b[0] + 1, b[1]); ctx.lineTo(b[0] + 1, b[2]) }
            ctx.stroke()
            break
        case "list.bullet.rectangle":
            ctx.beginPath(); ctx.rect(2, 4, 20, 16); ctx.stroke()
            for (let r = 0; r < 3; ++r) {
                circle(7, 8.5 + r * 3.5, 1); ctx.fill()
                ctx.beginPath(); ctx.moveTo(10, 8.5 + r * 3.5); ctx.lineTo(18, 8.5 + r * 3.5); ctx.stroke()
            }
            break
        case "network":
            circle(12, 5, 2.5); ctx.stroke()
            circle(5, 19, 2.5); ctx.stroke()
            circle(19, 19, 2.5); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(12, 7.5); ctx.lineTo(12, 12); ctx.moveTo(5, 16.5); ctx.lineTo(5, 12)
            ctx.lineTo(19, 12); ctx.lineTo(19, 16.5); ctx.stroke()
            break
        case "internaldrive.fill":
            ctx.beginPath(); ctx.rect(2, 7, 20, 10); ctx.fill()
            ctx.globalCompositeOperation = "destination-out"
            circle(18, 12, 1.5); ctx.fill()
            ctx.beginPath(); ctx.moveTo(5, 12); ctx.lineTo(12, 12); ctx.stroke()
            ctx.globalCompositeOperation = "source-over"
            break
        default:
            circle(12, 12, 3); ctx.fill()
        }
        ctx.restore()
    }
}
