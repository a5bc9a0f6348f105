import QtQuick
import tw

// Unlocked badges, shown one at a time for 3.6 s; a click skips ahead.
Rectangle {
    id: pop
    property var queue: []
    property var current: null
    function enqueue(badge) {
        queue = queue.concat([badge])
        if (!current) advance()
    }
    function advance() {
        if (queue.length === 0) {
            current = null
            return
        }
        current = queue[0]
        queue = queue.slice(1)
        hold.restart()
    }
    visible: current !== null
    width: Math.max(300, col.implicitWidth + 40)
    height: col.implicitHeight + 28
    radius: Theme.rMd
    color: Theme.cardHi
    border.width: 1
    border.color: current?.color ?? Theme.accent
    Timer {
        id: hold
        interval: 3600
        onTriggered: pop.advance()
    }
    Column {
        id: col
        anchors.centerIn: parent
        spacing: 4
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "CONQUISTA DESBLOQUEADA"
            color: Theme.muted
            font.family: Theme.font
            font.pixelSize: 11
            font.bold: true
            font.letterSpacing: 2
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: pop.current?.label ?? ""
            color: pop.current?.color ?? Theme.accent
            font.family: Theme.font
            font.pixelSize: 20
            font.bold: true
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: pop.current?.desc ?? pop.current?.description ?? ""
            visible: text !== ""
            color: Theme.text
            font.family: Theme.font
            font.pixelSize: 13
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: { hold.stop(); pop.advance() }
    }
}
