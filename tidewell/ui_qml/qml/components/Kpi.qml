import QtQuick
import QtQuick.Controls.Basic as C
import tw

// A key figure: title, big value with its unit, and a detail line.
Rectangle {
    id: kpi
    property string title: ""
    property string value: "—"
    property string unit: ""
    property string detail: ""
    property color valueColor: Theme.text
    implicitWidth: 180
    implicitHeight: 116
    radius: Theme.rMd
    color: Theme.card
    border.width: 1
    border.color: Theme.border
    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 6
        Text {
            text: kpi.title
            color: Theme.muted
            font.family: Theme.font
            font.pixelSize: 11
            font.bold: true
            font.letterSpacing: 1.2
        }
        Row {
            spacing: 4
            Text {
                id: valueText
                objectName: "kpiValue"
                text: kpi.value
                color: kpi.valueColor
                font.family: Theme.font
                font.pixelSize: 28
                font.bold: true
            }
            Text {
                text: kpi.unit
                visible: kpi.value !== "—"
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 13
                anchors.baseline: valueText.baseline
            }
        }
        Text {
            width: parent.width
            text: kpi.detail
            color: Theme.faint
            // Two lines before anything is cut, and the whole text on hover.
            id: detailText
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            HoverHandler { id: detailHover }
            C.ToolTip.visible: detailHover.hovered && detailText.truncated
            C.ToolTip.text: kpi.detail
            font.family: Theme.font
            font.pixelSize: 11
        }
    }
}
