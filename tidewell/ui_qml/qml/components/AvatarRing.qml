import QtQuick
import tw

// A round avatar: the picture when there is one, else the initial, inside
// a ring that turns slowly on a 40 ms tick while `animate` is set.
Item {
    id: av
    property string source: ""
    property string initial: ""
    property color ringColor: Theme.accent
    property bool animate: true
    property real angle: 0
    // The item is on a window that is shown: `visible` stays true while the
    // window is hidden to the tray or minimised.
    readonly property bool onScreen: visible && Window.visibility !== Window.Hidden && Window.visibility !== Window.Minimized
    implicitWidth: 72
    implicitHeight: 72
    Timer {
        objectName: "ambientTimer"
        interval: 40
        repeat: true
        running: av.animate && av.onScreen
        onTriggered: { av.angle = (av.angle + 1.2) % 360; ring.requestPaint() }
    }
    Canvas {
        id: ring
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const cx = width / 2, cy = height / 2, r = Math.min(width, height) / 2 - 2
            const a = av.angle * Math.PI / 180
            ctx.lineWidth = 2.5
            ctx.lineCap = "round"
            ctx.strokeStyle = av.ringColor
            ctx.beginPath(); ctx.arc(cx, cy, r, a, a + Math.PI * 1.3); ctx.stroke()
            ctx.strokeStyle = Qt.rgba(av.ringColor.r, av.ringColor.g, av.ringColor.b, 0.3)
            ctx.beginPath(); ctx.arc(cx, cy, r, a + Math.PI * 1.45, a + Math.PI * 1.9); ctx.stroke()
        }
        Component.onCompleted: requestPaint()
    }
    Rectangle {
        anchors.centerIn: parent
        width: parent.width - 12
        height: width
        radius: width / 2
        color: Theme.cardTop
        clip: true
        Image {
            anchors.fill: parent
            source: av.source
            visible: status === Image.Ready
            fillMode: Image.PreserveAspectCrop
        }
        Text {
            anchors.centerIn: parent
            visible: av.source === ""
            text: av.initial
            color: Theme.text
            font.family: Theme.font
            font.pixelSize: parent.width * 0.4
            font.bold: true
        }
    }
}
