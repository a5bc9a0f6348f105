pragma ComponentBehavior: Bound
import QtQuick
import tw

// The current path as hops (label, sub, ping) joined by flow lines.
Item {
    id: diagram
    property var hops: []       // [{ label, sub, ping }]
    property bool flowing: false
    property bool animate: true
    implicitWidth: 640
    implicitHeight: 110

    Row {
        anchors.centerIn: parent
        spacing: 0
        Repeater {
            model: diagram.hops
            delegate: Row {
                id: hopRow
                required property var modelData
                required property int index
                spacing: 0
                FlowLine {
                    visible: hopRow.index > 0
                    width: Math.max(30, (diagram.width - diagram.hops.length * 110) / Math.max(1, diagram.hops.length - 1))
                    height: 8
                    y: 26
                    flowing: diagram.flowing
                    animate: diagram.animate
                    color: (hopRow.modelData.ping ?? -1) < 0 ? Theme.borderHi : Theme.pingColor(hopRow.modelData.ping)
                }
                Column {
                    width: 110
                    spacing: 4
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 60
                        height: 60
                        radius: 30
                        color: Theme.cardHi
                        border.width: 2
                        border.color: (hopRow.modelData.ping ?? -1) < 0 ? Theme.borderHi : Theme.pingColor(hopRow.modelData.ping)
                        Text {
                            anchors.centerIn: parent
                            text: (hopRow.modelData.ping ?? -1) < 0 ? "—" : Math.round(hopRow.modelData.ping) + "ms"
                            color: (hopRow.modelData.ping ?? -1) < 0 ? Theme.muted : Theme.pingColor(hopRow.modelData.ping)
                            font.family: Theme.font
                            font.pixelSize: 13
                            font.bold: true
                        }
                    }
                    FitText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: hopRow.modelData.label ?? ""
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 13
                        font.bold: true
                    }
                    FitText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: hopRow.modelData.sub ?? ""
                        color: Theme.muted
                        font.family: Theme.font
                        font.pixelSize: 11
                    }
                }
            }
        }
    }
}
