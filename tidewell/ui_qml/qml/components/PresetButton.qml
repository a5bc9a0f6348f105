import QtQuick
import tw

// A selectable profile tile with a title and a short description.
Rectangle {
    id: tile
    property string title: ""
    property string description: ""
    property bool selected: false
    signal clicked()
    implicitWidth: 200
    implicitHeight: col.implicitHeight + 28
    radius: Theme.rMd
    color: selected ? Theme.accentBg : (area.containsMouse ? Theme.cardHi : Theme.card)
    border.width: 1
    border.color: selected ? Theme.accent : Theme.border
    Column {
        id: col
        anchors.fill: parent
        anchors.margins: 14
        spacing: 4
        Text {
            text: tile.title
            color: tile.selected ? Theme.accent : Theme.text
            font.family: Theme.font
            font.pixelSize: 15
            font.bold: true
        }
        Text {
            width: parent.width
            text: tile.description
            color: Theme.muted
            wrapMode: Text.WordWrap
            font.family: Theme.font
            font.pixelSize: 12
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.clicked()
    }
}
