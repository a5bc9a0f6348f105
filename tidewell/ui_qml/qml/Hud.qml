import QtQuick
import tw

// The in-game overlay: a small pill with latency, the direct path it beats,
// loss, FPS, the first earned badge and the monogram.
Rectangle {
    id: hud
    objectName: "hud"

    // No relay figure while the game server answers none of the relayed connections.
    readonly property real latency: Backend.noServerReply ? -1 : Fmt.num(Backend.latency, -1)
    readonly property real loss: Fmt.num(Backend.loss, -1)
    readonly property real fps: Fmt.num(Backend.fps, 0)
    readonly property bool boosting: Backend.boosting
    readonly property real direct: {
        const v = Backend.session.direct_ms
        return Fmt.valid(v) ? v : -1
    }
    readonly property list<var> earned: Backend.earnedBadges
    readonly property var badge: earned.length > 0 ? earned[0] : null
    readonly property color dotColor: latency < 0 ? "#8A8F98" : (latency < 50 ? Theme.good : (latency < 100 ? Theme.warn : Theme.bad))

    width: Math.ceil(row.implicitWidth) + 28
    height: 36
    radius: 18
    color: Qt.rgba(0.05, 0.04, 0.035, 0.84)
    border.width: 1
    border.color: Theme.accentA(0.45)

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 14

        Row {
            spacing: 6
            anchors.verticalCenter: parent.verticalCenter
            Rectangle {
                objectName: "hudDot"
                width: 7
                height: 7
                radius: 3.5
                color: hud.dotColor
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "hudLatency"
                text: hud.latency < 0 ? "--" : Math.round(hud.latency) + "ms"
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 13
                font.bold: true
            }
        }
        Text {
            objectName: "hudDirect"
            visible: hud.boosting && hud.direct >= 0
            anchors.verticalCenter: parent.verticalCenter
            text: "direto " + Math.round(hud.direct) + "ms"
            font.strikeout: true
            color: Theme.muted
            font.family: Theme.font
            font.pixelSize: 12
        }
        Text {
            objectName: "hudLoss"
            anchors.verticalCenter: parent.verticalCenter
            text: hud.loss < 0 ? "—" : Fmt.decimal(hud.loss, 1) + "%"
            color: hud.loss > 2 ? Theme.bad : Theme.muted
            font.family: Theme.font
            font.pixelSize: 12
        }
        Text {
            objectName: "hudFps"
            visible: hud.fps >= 1
            anchors.verticalCenter: parent.verticalCenter
            text: Math.round(hud.fps) + "fps"
            color: Theme.accent
            font.family: Theme.font
            font.pixelSize: 13
            font.bold: true
        }
        Icon {
            objectName: "hudBadge"
            visible: hud.badge !== null
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            name: "star"
            color: hud.badge?.color ?? Theme.accent2
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "TW"
            color: Theme.accent
            opacity: 0.8
            font.family: Theme.font
            font.pixelSize: 9
            font.bold: true
        }
    }
}
