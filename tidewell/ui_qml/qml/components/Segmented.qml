pragma ComponentBehavior: Bound
import QtQuick
import tw

// A row of mutually exclusive choices; `picked` reports the chosen value.
Rectangle {
    id: seg
    property var options: []   // [{ label, id }]
    property var current
    signal picked(var value)
    implicitWidth: row.implicitWidth + 8
    implicitHeight: 34
    radius: Theme.rSm
    color: Theme.surface
    border.width: 1
    border.color: Theme.border

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 2
        Repeater {
            model: seg.options
            delegate: Rectangle {
                id: option
                required property var modelData
                readonly property bool on: option.modelData.id === seg.current
                width: lbl.implicitWidth + 24
                height: 26
                radius: Theme.rXs + 2
                color: on ? Theme.accentBg : "transparent"
                border.width: on ? 1 : 0
                border.color: Theme.accentA(0.6)
                Text {
                    id: lbl
                    anchors.centerIn: parent
                    text: option.modelData.label
                    color: parent.on ? Theme.accent : Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 12
                    font.bold: true
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: seg.picked(option.modelData.id)
                }
            }
        }
    }
}
