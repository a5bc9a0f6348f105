import QtQuick
import tw

// A small text action inside rows and chips.
Rectangle {
    id: btn
    property string text: ""
    property color tint: Theme.muted
    signal clicked()
    implicitWidth: label.implicitWidth + 18
    implicitHeight: 26
    radius: Theme.rXs
    color: area.containsMouse ? Theme.cardTop : Theme.cardHi
    opacity: enabled ? 1 : 0.45
    Text {
        id: label
        anchors.centerIn: parent
        text: btn.text
        color: area.containsMouse ? Theme.text : btn.tint
        font.family: Theme.font
        font.pixelSize: 12
        font.bold: true
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: btn.clicked()
    }
}
